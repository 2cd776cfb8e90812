/*
 * Converts between the pipe's fixed byte layout and the engine's values. A request is first filled
 * whole by writeRequest, then gets its audio through requestBlock and its sequence and nonce
 * through stampRequest; the reply is judged by replyError against that same request, so the
 * request must stay unchanged until then. The functions hold no state and check no buffer lengths:
 * callers size their buffers with requestBytes and replyBytes.
 */
#include "platform/adapters/transport/endpoint_messages.h"

#include "platform/host/vocabulary/hresult.h"

#include <cstring>

namespace zolv::platform::endpoint_pipe {

std::uint32_t readU32(const std::uint8_t *bytes)
{
    // Assembled byte by byte, so the result depends on neither the machine's byte order nor the
    // alignment of the pointer.
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16
           | std::uint32_t(bytes[3]) << 24;
}

std::uint64_t readU64(const std::uint8_t *bytes)
{
    return std::uint64_t(readU32(bytes)) | std::uint64_t(readU32(bytes + 4)) << 32;
}

void writeU32(std::uint8_t *bytes, std::uint32_t value)
{
    // The lowest byte goes first: 480 is 0x1E0 and is written as E0 01 00 00.
    for (int i = 0; i < 4; ++i)
        bytes[i] = std::uint8_t(value >> (8 * i));
}

void writeU64(std::uint8_t *bytes, std::uint64_t value)
{
    writeU32(bytes, std::uint32_t(value));
    writeU32(bytes + 4, std::uint32_t(value >> 32));
}

std::size_t requestBytes(std::uint32_t kind)
{
    // Every kind other than the live-only one gets the multi-slot size; the kind is not validated
    // here.
    return kind == kLiveOnlyKind ? kLiveRequestBytes : kSlotsRequestBytes;
}

std::size_t replyBytes(std::uint32_t kind)
{
    return kind == kLiveOnlyKind ? kLiveReplyBytes : kSlotsReplyBytes;
}

void writeRequest(std::uint8_t *request, const Header &header, std::uint32_t slotMask)
{
    // Zeroing comes first because the fields below do not cover everything: header bytes 44 to 47,
    // the word after the slot mask and the unused tail of each block must not keep data from the
    // previous message.
    std::memset(request, 0, requestBytes(header.kind));
    writeU32(request, kMagic);
    writeU32(request + 4, header.kind);
    writeU32(request + 8, static_cast<std::uint32_t>(header.operation));
    writeU32(request + 12, header.frames);
    writeU64(request + kSequenceOffset, header.sequence);
    writeU64(request + kNonceOffset, header.nonce);
    writeU64(request + 32, header.marker);
    writeU32(request + 40, header.flags);
    // In a live-only request offset 48 is already the first audio block, so a mask written there
    // would end up as samples.
    if (header.kind == kMultiSlotKind)
        writeU32(request + kSlotMaskOffset, slotMask);
}

Header readHeader(const std::uint8_t *message)
{
    Header header;
    header.kind = readU32(message + 4);
    header.operation = static_cast<Operation>(readU32(message + 8));
    header.frames = readU32(message + 12);
    header.sequence = readU64(message + kSequenceOffset);
    header.nonce = readU64(message + kNonceOffset);
    header.marker = readU64(message + 32);
    header.flags = readU32(message + 40);
    return header;
}

void stampRequest(std::uint8_t *request, std::uint64_t sequence, std::uint64_t nonce)
{
    writeU64(request + kSequenceOffset, sequence);
    writeU64(request + kNonceOffset, nonce);
}

std::uint8_t *requestBlock(std::uint8_t *request, std::uint32_t kind, std::size_t index)
{
    // The index is not checked. For the multi-slot kind index 5 starts at 56 + 5 * 4096 = 20536
    // and ends at 24632, exactly the request's size.
    const std::size_t first = kind == kLiveOnlyKind ? kLiveBlocksOffset : kSlotBlocksOffset;
    return request + first + index * kBlockBytes;
}

const std::uint8_t *replyInputBlock(const std::uint8_t *reply, std::uint32_t kind)
{
    return reply + (kind == kLiveOnlyKind ? kLiveReplyInputOffset : kSlotsReplyInputOffset);
}

void writeDescriptor(std::uint8_t *bytes, const FormatDescriptor &d)
{
    const std::uint32_t fields[10] = {d.size,       d.version,  d.protocol,      d.endpointMask, d.flags,
                                      d.sampleRate, d.channels, d.frameCapacity, d.blockBytes,   d.capability};
    for (int i = 0; i < 10; ++i)
        writeU32(bytes + 4 * i, fields[i]);
}

FormatDescriptor readDescriptor(const std::uint8_t *bytes)
{
    FormatDescriptor d;
    // The order must stay the same as in writeDescriptor, since a field's position alone decides
    // its offset.
    std::uint32_t *fields[10] = {&d.size,       &d.version,  &d.protocol,      &d.endpointMask, &d.flags,
                                 &d.sampleRate, &d.channels, &d.frameCapacity, &d.blockBytes,   &d.capability};
    for (int i = 0; i < 10; ++i)
        *fields[i] = readU32(bytes + 4 * i);
    return d;
}

bool descriptorValid(const FormatDescriptor &d)
{
    constexpr std::uint32_t kAllowedEndpointBits = 0x7D;
    if (d.size != kDescriptorBytes || d.version != 2 || (d.protocol != 1 && d.protocol != 2))
        return false;
    // 0x7D leaves out bit 1, so a mask with that bit set is rejected, as is anything above bit 6.
    if ((d.endpointMask & ~kAllowedEndpointBits) != 0)
        return false;
    if (d.flags != 0 && d.flags != 2)
        return false;
    if (d.sampleRate != 48000 || d.channels != 2 || d.frameCapacity != 1024 || d.blockBytes != kBlockBytes)
        return false;
    if (d.capability > 1)
        return false;
    // The live-only protocol serves at most the live endpoint and announces no selective reset.
    if (d.protocol == 1 && (d.endpointMask > 7 || d.capability != 0))
        return false;
    return true;
}

std::uint32_t grantedSlotMask(std::uint32_t endpointMask)
{
    // Bit 0 maps to itself and endpoint bits 3 to 6 move down to slot bits 1 to 4; bit 2 has no
    // slot and is ignored. So 0x7D gives 0x1F, and 0x09 gives 3.
    std::uint32_t granted = endpointMask & 1u;
    for (std::uint32_t mix = 0; mix < 4; ++mix)
        if (endpointMask & (1u << (3 + mix)))
            granted |= 2u << mix;
    return granted;
}

std::uint32_t replyError(const std::uint8_t *request, const std::uint8_t *reply)
{
    const std::uint32_t status = readU32(reply + kStatusOffset);
    // Comparing the whole header also covers sequence and nonce, so a late reply to an earlier
    // request does not pass as the answer to this one.
    const bool accepted = std::memcmp(request, reply, kHeaderBytes) == 0 && status == 0
                          && readU32(reply + kStatusOffset + 4) == 0;
    if (accepted)
        return 0;
    return status != 0 ? status : host::ERROR_INVALID_DATA;
}

void blockToFloat(const std::uint8_t *block, float *interleaved)
{
    for (std::uint32_t i = 0; i < kFramesPerMessage * 2; ++i) {
        // The cast to a signed 16-bit value restores the sign: bytes 00 80 become -32768 and then
        // -1.0, while the largest sample, 32767, stays just below 1.0.
        const auto sample = static_cast<std::int16_t>(std::uint16_t(block[2 * i]) | std::uint16_t(block[2 * i + 1]) << 8);
        interleaved[i] = float(sample) / 32768.0f;
    }
}

} // namespace zolv::platform::endpoint_pipe
