#pragma once

#include "core/audio/engine/rings/bulk_ring.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace zolv::engine {

// Consumer side: skips `dropped` queued frames of interleaved float samples so that the first
// `crossfade` frames after the skip fade from the frames skipped into the frames kept (raised-cosine
// gains summing to one): no step in the signal, no kink at either end of the fade and no fade
// through silence. A frame is
// `frameBytes` bytes of 4-byte samples and may straddle the end of the storage. False, skipping
// nothing, unless the ring holds both runs (dropped + crossfade frames).
template <typename T, std::size_t Capacity>
bool crossfadeSkip(BulkRing<T, Capacity> &ring, std::uint64_t dropped, std::uint32_t frameBytes, std::uint32_t crossfade)
{
    constexpr std::uint64_t storageBytes = Capacity * sizeof(T);
    if (frameBytes == 0 || frameBytes % sizeof(T) != 0 || ring.queued() * sizeof(T) < (dropped + crossfade) * frameBytes)
        return false;
    auto *bytes = reinterpret_cast<std::uint8_t *>(ring.storage.data());
    const std::uint64_t read = ring.readPosition.load(std::memory_order_relaxed) * sizeof(T);
    const auto sampleAt = [&](std::uint64_t at) {
        std::uint8_t raw[sizeof(float)];
        for (std::size_t b = 0; b < sizeof(float); ++b)
            raw[b] = bytes[(at + b) % storageBytes];
        float value = 0.0f;
        std::memcpy(&value, raw, sizeof(value));
        return value;
    };
    const auto store = [&](std::uint64_t at, float value) {
        std::uint8_t raw[sizeof(float)];
        std::memcpy(raw, &value, sizeof(value));
        for (std::size_t b = 0; b < sizeof(float); ++b)
            bytes[(at + b) % storageBytes] = raw[b];
    };
    const std::uint32_t samples = frameBytes / std::uint32_t(sizeof(float));
    // From the last frame back: a skip shorter than the crossfade reads frames that an earlier
    // frame of the crossfade writes, and must read them before that.
    for (std::uint64_t i = crossfade; i-- > 0;) {
        const float kept = 0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * float(i + 1) / float(crossfade + 1));
        for (std::uint32_t c = 0; c < samples; ++c) {
            const std::uint64_t from = read + i * frameBytes + c * sizeof(float);
            const std::uint64_t to = read + (dropped + i) * frameBytes + c * sizeof(float);
            store(to, sampleAt(to) * kept + sampleAt(from) * (1.0f - kept));
        }
    }
    return ring.skip(std::size_t(dropped * frameBytes / sizeof(T)));
}

} // namespace zolv::engine
