#pragma once

#include "core/audio/engine/ownership/ownership_word.h"

#include <cstdint>

namespace zolv::platform::host {
struct WAVEFORMATEX;
}

namespace zolv::engine {

struct AudioOwnerState;
struct StreamClient;

// What identifies an output path's playing stream: the path, its stream and format, and the
// ownership under which it plays. Two equal valid snapshots around a device write mean that nothing
// changed during it. The cleared form is all zero except the channel pair (0, 1).
struct PathSnapshot {
    const void *owner = nullptr; // the output path (the engine record for the engine's own streams)
    const StreamClient *stream = nullptr;
    const void *buffer = nullptr; // the path's conversion buffer
    const AudioOwnershipWord *ownershipWord = nullptr;
    const AudioOwnerState *ownerState = nullptr;
    const platform::host::WAVEFORMATEX *format = nullptr;
    std::uint64_t reserved = 0;
    std::uint64_t ownerId = 0;
    std::uint64_t ownerGeneration = 0;
    std::uint64_t laneCounter = 0;
    std::uint32_t token = 0;
    std::uint32_t generation = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bitsPerSample = 0;
    std::uint32_t blockAlign = 0;
    std::uint32_t containerBytes = 0;
    std::uint32_t validBits = 0;
    std::uint32_t leftChannel = 0;
    std::uint32_t rightChannel = 1;
    std::uint8_t isFloat = 0;
    std::uint8_t exclusive = 0;
    std::uint8_t valid = 0;

    bool operator==(const PathSnapshot &) const = default;
};

// The owner record is armed, quiet and carries `token`.
bool armedQuietWith(const AudioOwnerState &record, std::uint32_t token);

// Fills a snapshot: pointers, lane counter and channel pair as given; rate, channels, bits and block
// align from the stream's format, sample layout and mode from the stream. Valid only when
// `authorized`, the rate lies in 8000 to 192000 Hz, and (with a word) the word is clear and current
// and the owner record is armed, quiet and under the word's token.
void makePathSnapshot(PathSnapshot &snapshot, const StreamClient *stream, const void *owner, const void *buffer,
                      std::uint64_t reserved, const AudioOwnershipWord *ownershipWord,
                      const AudioOwnerState *ownerState, bool authorized, std::uint64_t laneCounter,
                      std::uint32_t left, std::uint32_t right);

} // namespace zolv::engine
