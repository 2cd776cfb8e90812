#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The byte format of the virtual endpoint service's pipe: one fixed-size request from the engine, one
// fixed-size reply from the service, strictly alternating. All integers little-endian; audio is
// 48000 Hz stereo signed 16-bit, 480 frames per message.
namespace zolv::platform::endpoint_pipe {

inline constexpr std::uint32_t kMagic = 0x514D4252; // "RBMQ"
inline constexpr std::uint32_t kLiveOnlyKind = 1;
inline constexpr std::uint32_t kMultiSlotKind = 2;

enum class Operation : std::uint32_t { hello = 0, audio = 1, flush = 2, selectiveReset = 3 };

inline constexpr std::size_t kHeaderBytes = 48;
inline constexpr std::size_t kBlockBytes = 4096;
inline constexpr std::uint32_t kFramesPerMessage = 480;
inline constexpr std::size_t kBlockAudioBytes = kFramesPerMessage * 2 * sizeof(std::int16_t); // 1920
inline constexpr std::size_t kDescriptorBytes = 40;

inline constexpr std::size_t kLiveRequestBytes = kHeaderBytes + 2 * kBlockBytes;   // 8240
inline constexpr std::size_t kLiveReplyBytes = kHeaderBytes + 8 + kBlockBytes;     // 4152
inline constexpr std::size_t kSlotsRequestBytes = kHeaderBytes + 8 + 6 * kBlockBytes; // 24632
inline constexpr std::size_t kSlotsReplyBytes = kHeaderBytes + 8 + kDescriptorBytes + kBlockBytes; // 4192

// Offsets inside requests and replies.
inline constexpr std::size_t kSequenceOffset = 16;
inline constexpr std::size_t kNonceOffset = 24;
inline constexpr std::size_t kSlotMaskOffset = 48;           // kind 2 requests
inline constexpr std::size_t kLiveBlocksOffset = 48;         // kind 1 requests: live, then return
inline constexpr std::size_t kSlotBlocksOffset = 56;         // kind 2 requests: five slots, then return
inline constexpr std::size_t kStatusOffset = 48;             // replies
inline constexpr std::size_t kDescriptorOffset = 56;         // kind 2 replies
inline constexpr std::size_t kLiveReplyInputOffset = 56;     // kind 1 replies' app-input block
inline constexpr std::size_t kSlotsReplyInputOffset = 96;    // kind 2 replies' app-input block
inline constexpr std::size_t kReturnBlockIndex = 5;

// Header flags.
inline constexpr std::uint32_t kFlagAppInput = 1u;
inline constexpr std::uint32_t kFlagReturnStream = 2u;

// Slot mask bits of the engine: 1 live, 2..16 mix2..mix5.
inline constexpr std::uint32_t kSlotCount = 5;
inline constexpr std::uint32_t kAllSlotsMask = 0x1F;
inline constexpr std::uint32_t kLiveSlotMask = 1;

struct Header {
    std::uint32_t kind = kMultiSlotKind;
    Operation operation = Operation::hello;
    std::uint32_t frames = 0;
    std::uint64_t sequence = 0;
    std::uint64_t nonce = 0;
    std::uint64_t marker = 0;
    std::uint32_t flags = 0;
};

// The format descriptor of kind 2 replies.
struct FormatDescriptor {
    std::uint32_t size = 40;
    std::uint32_t version = 2;
    std::uint32_t protocol = 2;
    std::uint32_t endpointMask = 0x7D;
    std::uint32_t flags = 2;
    std::uint32_t sampleRate = 48000;
    std::uint32_t channels = 2;
    std::uint32_t frameCapacity = 1024;
    std::uint32_t blockBytes = 4096;
    std::uint32_t capability = 1;
    bool operator==(const FormatDescriptor &) const = default;
};
inline constexpr std::uint32_t kCapabilitySelectiveReset = 1u;

std::uint32_t readU32(const std::uint8_t *bytes);
std::uint64_t readU64(const std::uint8_t *bytes);
void writeU32(std::uint8_t *bytes, std::uint32_t value);
void writeU64(std::uint8_t *bytes, std::uint64_t value);

std::size_t requestBytes(std::uint32_t kind);
std::size_t replyBytes(std::uint32_t kind);

// Fills a whole request: header, the slot mask (kind 2) and all blocks zero.
void writeRequest(std::uint8_t *request, const Header &header, std::uint32_t slotMask);
Header readHeader(const std::uint8_t *message);
// Stamps the sequence number and session nonce into a filled request.
void stampRequest(std::uint8_t *request, std::uint64_t sequence, std::uint64_t nonce);

// The audio block at the given index of a request (kind 1: 0 live, 1 return; kind 2: 0..4 slots, 5
// return).
std::uint8_t *requestBlock(std::uint8_t *request, std::uint32_t kind, std::size_t index);
const std::uint8_t *replyInputBlock(const std::uint8_t *reply, std::uint32_t kind);

void writeDescriptor(std::uint8_t *bytes, const FormatDescriptor &descriptor);
FormatDescriptor readDescriptor(const std::uint8_t *bytes);
bool descriptorValid(const FormatDescriptor &descriptor);
// The engine's slot mask served by a descriptor's endpoint mask.
std::uint32_t grantedSlotMask(std::uint32_t endpointMask);

// 0 when the reply echoes the request's header and its two status words are 0; else the status
// word when non-zero, otherwise 13.
std::uint32_t replyError(const std::uint8_t *request, const std::uint8_t *reply);

// 480 frames of stereo 16-bit samples into float (sample / 32768).
void blockToFloat(const std::uint8_t *block, float *interleaved);

} // namespace zolv::platform::endpoint_pipe
