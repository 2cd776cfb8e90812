/*
 * Gathers the state that describes a playing stream into one comparable record and decides whether
 * that record is valid. The stream gives the format and sample layout, the ownership word gives
 * token and epoch, and the owner record gives identity and phase. The two atomics are read one
 * after the other, not as a unit, so callers compare two snapshots to detect a change in between.
 */
#include "core/audio/engine/paths/device_stream/path_snapshot.h"

#include "core/audio/engine/ownership/owner_state.h"
#include "core/audio/engine/paths/device_stream/stream_client.h"

namespace zolv::engine {

bool armedQuietWith(const AudioOwnerState &record, std::uint32_t token)
{
    // Loaded once, so phase, step and token are judged from the same value even if another thread
    // changes the state meanwhile.
    const std::uint32_t state = record.state.load();
    return owner::phaseOf(state) == owner::kPhaseArmed && owner::stepOf(state) == owner::kStepQuiet
        && owner::tokenOf(state) == token;
}

void makePathSnapshot(PathSnapshot &snapshot, const StreamClient *stream, const void *owner, const void *buffer,
                      std::uint64_t reserved, const AudioOwnershipWord *ownershipWord,
                      const AudioOwnerState *ownerState, bool authorized, std::uint64_t laneCounter,
                      std::uint32_t left, std::uint32_t right)
{
    snapshot = PathSnapshot{};
    snapshot.owner = owner;
    snapshot.stream = stream;
    snapshot.buffer = buffer;
    snapshot.ownershipWord = ownershipWord;
    snapshot.ownerState = ownerState;
    snapshot.reserved = reserved;
    snapshot.laneCounter = laneCounter;
    snapshot.leftChannel = left;
    snapshot.rightChannel = right;
    if (stream) {
        snapshot.format = stream->format;
        if (const platform::host::WAVEFORMATEX *format = stream->format) {
            snapshot.sampleRate = format->nSamplesPerSec;
            snapshot.channels = format->nChannels;
            snapshot.bitsPerSample = format->wBitsPerSample;
            snapshot.blockAlign = format->nBlockAlign;
        }
        snapshot.containerBytes = stream->containerBytes;
        snapshot.validBits = stream->validBits;
        snapshot.isFloat = stream->isFloat;
        snapshot.exclusive = stream->exclusive;
    }
    // Without a stream or a format the rate is still 0 from the reset above, so the range test
    // also rejects those cases.
    bool valid = authorized && snapshot.sampleRate >= 8000 && snapshot.sampleRate <= 192000;
    std::uint32_t wordToken = 0;
    if (ownershipWord) {
        const std::uint64_t word = ownershipWord->load();
        wordToken = ownership::tokenOf(word);
        snapshot.token = wordToken;
        snapshot.generation = ownership::epochOf(word);
        valid = valid && ownership::flagsOf(word) == 0 && wordToken != ownership::kExhaustedToken
            && snapshot.generation != ownership::kPoisonedEpoch && ownerState && armedQuietWith(*ownerState, wordToken);
    }
    if (ownerState) {
        snapshot.ownerId = ownerState->ownerId;
        snapshot.ownerGeneration = ownerState->generation;
        // Without a word the record's own token is used, so the test comes down to armed and
        // quiet. With neither word nor record, validity rests on authorization and rate alone.
        const std::uint32_t token = ownershipWord ? wordToken : owner::tokenOf(ownerState->state.load());
        valid = valid && armedQuietWith(*ownerState, token);
    }
    snapshot.valid = valid ? 1 : 0;
}

} // namespace zolv::engine
