/*
 * Turns the packets of a capture device into interleaved floats and queues them in captureRing.
 * drainPackets hands each packet to storePacket, which converts it chunk by chunk with
 * convertSampleToFloat; an error from the packet loop ends in failCapture. Where frames went
 * missing, resyncMark moves to the ring's write position, so the reader can tell audio before the
 * break from audio after it.
 */
#include "core/audio/engine/paths/input/input_path.h"

#include <cmath>
#include <cstring>

namespace zolv::engine {

using namespace platform::host;

float convertSampleToFloat(const std::uint8_t *sample, const StreamClient &stream)
{
    if (stream.isFloat) {
        float value;
        std::memcpy(&value, sample, sizeof value);
        // A NaN or infinity from the device becomes silence here, before it can reach the ring.
        return std::isfinite(value) ? value : 0.0f;
    }
    switch (stream.containerBytes) {
    case 2: {
        const auto value = std::int16_t(std::uint16_t(sample[0] | sample[1] << 8));
        return float(value) * 0x1p-15f;
    }
    case 3: {
        // Sign-extend from bit 23 by placing the bytes at the top of a 32-bit word.
        const auto value = std::int32_t(std::uint32_t(sample[0]) << 8 | std::uint32_t(sample[1]) << 16
                                        | std::uint32_t(sample[2]) << 24)
            >> 8;
        // The bytes 00 00 C0 become 0xC0000000, the shift leaves -4194304, and the result is -0.5.
        return float(value) * 0x1p-23f;
    }
    default: {
        std::int32_t value;
        std::memcpy(&value, sample, sizeof value);
        return float(double(value) * 0x1p-31);
    }
    }
}

void InputPath::storePacket(const std::uint8_t *data, std::uint32_t frames, std::uint32_t flags)
{
    if (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) {
        stream->discontinuities.fetch_add(1, std::memory_order_relaxed);
        // The mark is set before this packet's own frames are written, so they count as audio
        // after the gap. It moves even when the packet is then dropped below.
        resyncMark.store(captureRing.writePosition.load(std::memory_order_relaxed), std::memory_order_release);
    }
    const std::uint32_t channels = stream->format ? stream->format->nChannels : 0;
    if (frames == 0 || channels == 0 || !captureWanted.load(std::memory_order_acquire))
        return;
    const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
    const std::uint32_t sampleBytes = stream->containerBytes;
    const std::uint32_t frameBytes = sampleBytes * channels;
    // Rounding the division down keeps chunk times channels within kCaptureScratchFloats for every
    // channel count.
    const auto chunkLimit = std::uint32_t(std::min<std::size_t>(kCaptureChunkFrames, kCaptureScratchFloats / channels));
    for (std::uint32_t done = 0; done < frames && captureWanted.load(std::memory_order_acquire);) {
        const std::uint32_t chunk = std::min(chunkLimit, frames - done);
        const std::size_t samples = std::size_t(chunk) * channels;
        if (silent) {
            std::fill_n(scratch.begin(), samples, 0.0f);
        } else {
            const std::uint8_t *from = data + std::size_t(done) * frameBytes;
            for (std::size_t i = 0; i < samples; ++i)
                scratch[i] = convertSampleToFloat(from + i * sampleBytes, *stream);
        }
        if (!captureRing.write(reinterpret_cast<const std::uint8_t *>(scratch.data()), samples * sizeof(float))) {
            // The reader must not see a silent splice: it drops what came before the mark.
            overflowCount.fetch_add(1, std::memory_order_relaxed);
            resyncMark.store(captureRing.writePosition.load(std::memory_order_relaxed), std::memory_order_release);
        }
        // A chunk the ring refused is not tried again; the packet goes on with the next one.
        done += chunk;
    }
}

void InputPath::failCapture(HRESULT failure)
{
    const HRESULT code = failed(failure) ? failure : E_FAIL;
    // Stored before the flags drop, so a thread that reads running as 0 with acquire order also
    // finds the cause.
    lastResult.store(code, std::memory_order_release);
    running.store(0, std::memory_order_release);
    started.store(0, std::memory_order_release);
    recordOwnerFault(ownerState.get(), code, &failureCode);
}

bool InputPath::drainPackets(CaptureClient &capture, const Clock &clock)
{
    const HRESULT hr = takeCapturePackets(capture, [&](const CapturePacket &packet) {
        storePacket(packet.data, packet.frames, packet.flags);
        // Counts what the device delivered, including frames storePacket dropped because capture
        // was not wanted or the ring refused them.
        stream->framesTransferred.fetch_add(packet.frames, std::memory_order_relaxed);
        const qint64 now = clock.qpc();
        const qint64 frequency = clock.qpcFrequency();
        if (packet.frames > 0) {
            captureTiming.record(packet.frames, packet.flags, packet.devicePosition, packet.qpc100ns, now, frequency);
            captureTiming.notePacket(packet.frames, now, frequency);
        }
        return S_OK;
    });
    if (succeeded(hr))
        return true;
    failCapture(hr);
    return false;
}

} // namespace zolv::engine
