#include "core/audio/engine/ownership/ownership_word.h"

namespace zolv::engine {

using namespace ownership;

AudioOwnershipResult transitionAudioOwnership(AudioOwnershipWord &word, std::uint8_t setFlags, bool narrow,
                                              std::optional<std::uint32_t> expectedEpoch, bool reportSaturated)
{
    const AudioOwnershipResult failure;
    const std::uint8_t mask = setFlags & kHoldBits;
    const bool forcing = (setFlags & kStateBits) != 0 || reportSaturated;
    std::uint64_t observed = word.load();
    if (expectedEpoch && epochOf(observed) != *expectedEpoch)
        return failure;
    for (;;) {
        const std::uint8_t flags = flagsOf(observed);
        const std::uint32_t token = tokenOf(observed);
        const std::uint32_t epoch = epochOf(observed);
        std::uint64_t replacement = 0;
        AudioOwnershipResult success;
        if (isSaturated(observed)) {
            if (!forcing)
                return failure;
            const std::uint8_t kept = reportSaturated ? (flags & (kStateBits & ~kLatched)) : flags;
            replacement = composeWord(kept | setFlags | kLatched, token, epoch);
            success = reportSaturated ? AudioOwnershipResult{token, epoch, mask} : failure;
        } else if (token == kLastValidToken) {
            replacement = composeWord(flags | setFlags | kLatched, kExhaustedToken, epoch + 1);
            success = reportSaturated ? AudioOwnershipResult{kExhaustedToken, epoch + 1, mask} : failure;
        } else {
            replacement = composeWord((narrow ? flags & kStateBits : flags) | setFlags, token + 1, epoch);
            success = AudioOwnershipResult{token + 1, epoch, mask};
        }
        if (word.compare_exchange_strong(observed, replacement))
            return success;
        if (expectedEpoch && epochOf(observed) != *expectedEpoch)
            return failure;
        if (!forcing && isSaturated(observed))
            return failure;
    }
}

bool latchAudioOwnership(AudioOwnershipWord &word, std::uint32_t ownerToken, std::uint32_t epoch)
{
    std::uint64_t observed = word.load();
    for (;;) {
        if ((flagsOf(observed) & kLatched) || tokenOf(observed) != ownerToken || epochOf(observed) != epoch)
            return false;
        const std::uint64_t latched = composeWord(flagsOf(observed) | kLatched, ownerToken, nextEpoch(epoch));
        if (word.compare_exchange_strong(observed, latched))
            return true;
    }
}

namespace {

// Whether the release kind may run on these flags, and which further bits it clears.
bool releasePrecondition(std::uint32_t kind, std::uint8_t flags, std::uint8_t &extraCleared)
{
    const bool latched = flags & kLatched;
    const bool resetMark = flags & kClientResetMark;
    switch (kind) {
    case 1:
        extraCleared = kRotationMark;
        return !latched;
    case 2:
        extraCleared = kLatched;
        return latched;
    case 3:
        extraCleared = kClientResetMark;
        return !latched && resetMark;
    case 4:
        extraCleared = kLatched | kClientResetMark;
        return latched && resetMark;
    default:
        extraCleared = 0;
        return !latched;
    }
}

} // namespace

bool advanceAudioOwnership(AudioOwnershipWord &word, std::uint32_t ownerToken, std::uint32_t epoch,
                           std::uint8_t mask, std::uint32_t kind)
{
    if (!isValidToken(ownerToken))
        return false;
    std::uint64_t observed = word.load();
    for (;;) {
        if (tokenOf(observed) != ownerToken || epochOf(observed) != epoch || isSaturated(observed))
            return false;
        const std::uint8_t flags = flagsOf(observed);
        std::uint8_t extraCleared = 0;
        if ((flags & mask) != mask || !releasePrecondition(kind, flags, extraCleared))
            return false;
        const std::uint8_t released = flags & std::uint8_t(~mask) & std::uint8_t(~extraCleared);
        if (word.compare_exchange_strong(observed, composeWord(released, ownerToken, epoch)))
            return true;
    }
}

void poisonAudioOwnership(AudioOwnershipWord &word)
{
    std::uint64_t observed = word.load();
    while (!word.compare_exchange_weak(observed,
                                       composeWord(flagsOf(observed) | kLatched, tokenOf(observed), kPoisonedEpoch))) {
    }
}

bool stepLatchAudioOwnership(AudioOwnershipWord &word, std::uint32_t ownerToken)
{
    if (ownerToken == 0)
        return false;
    std::uint64_t observed = word.load();
    while (tokenOf(observed) == ownerToken) {
        const std::uint64_t latched
            = composeWord(flagsOf(observed) | kLatched, ownerToken, nextEpoch(epochOf(observed)));
        if (word.compare_exchange_strong(observed, latched))
            return true;
    }
    return false;
}

} // namespace zolv::engine
