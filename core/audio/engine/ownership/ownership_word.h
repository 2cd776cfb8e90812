#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace zolv::engine {

// The audio ownership word: one 64-bit word, shared by pointer, by which the runtime, the audio
// start and the engine hand device ownership over. Flags in bits 0-7, the owner token in bits 8-31
// (0 never issued, 1..0xFFFFFE valid, 0xFFFFFF exhausted), the epoch in bits 32-63 (0xFFFFFFFF
// poisoned). Every change is a compare-and-swap; nobody stores into it plainly.
using AudioOwnershipWord = std::atomic<std::uint64_t>;

namespace ownership {
inline constexpr std::uint8_t kRotationMark = 0x01;
inline constexpr std::uint8_t kLatched = 0x02;
inline constexpr std::uint8_t kStopHold = 0x04;
inline constexpr std::uint8_t kDeviceHold = 0x08;
inline constexpr std::uint8_t kAdvanceHold = 0x10;
inline constexpr std::uint8_t kClientResetMark = 0x20;
inline constexpr std::uint8_t kControlHold = 0x40;
inline constexpr std::uint8_t kReserved = 0x80;
// State bits survive a narrowing transition; hold bits come back to the holder as its release mask.
inline constexpr std::uint8_t kStateBits = 0xA3;
inline constexpr std::uint8_t kHoldBits = 0x5C;
inline constexpr std::uint32_t kLastValidToken = 0xFFFFFE;
inline constexpr std::uint32_t kExhaustedToken = 0xFFFFFF;
inline constexpr std::uint32_t kPoisonedEpoch = 0xFFFFFFFF;
// The runtime creates the word with the stop hold set, token 0, epoch 0.
inline constexpr std::uint64_t kInitialWord = kStopHold;

inline constexpr std::uint8_t flagsOf(std::uint64_t word) { return std::uint8_t(word & 0xFF); }
inline constexpr std::uint32_t tokenOf(std::uint64_t word) { return std::uint32_t((word >> 8) & 0xFFFFFF); }
inline constexpr std::uint32_t epochOf(std::uint64_t word) { return std::uint32_t(word >> 32); }
inline constexpr std::uint64_t composeWord(std::uint8_t flags, std::uint32_t token, std::uint32_t epoch)
{
    return std::uint64_t(epoch) << 32 | std::uint64_t(token & 0xFFFFFF) << 8 | flags;
}
inline constexpr bool isValidToken(std::uint32_t token) { return token >= 1 && token <= kLastValidToken; }
inline constexpr bool isSaturated(std::uint64_t word)
{
    return tokenOf(word) == kExhaustedToken || epochOf(word) == kPoisonedEpoch;
}
// epoch + 1, except that a poisoned epoch stays poisoned.
inline constexpr std::uint32_t nextEpoch(std::uint32_t epoch) { return epoch == kPoisonedEpoch ? epoch : epoch + 1; }
} // namespace ownership

// What a transition hands its caller; all zero when it failed.
struct AudioOwnershipResult {
    std::uint32_t ownerToken = 0;
    std::uint32_t epoch = 0;
    std::uint8_t mask = 0;

    bool succeeded() const { return ownerToken != 0 || epoch != 0 || mask != 0; }
    bool operator==(const AudioOwnershipResult &) const = default;
};

// The one general transition: issues a fresh owner token (or, at the last valid token, exhausts
// it), ORs `setFlags` in, and with `narrow` keeps only the state bits of the old flags. A given
// expected epoch must match. A forcing transition (state bits in setFlags, or reportSaturated) still
// marks a saturated word latched. Thread use: any thread.
AudioOwnershipResult transitionAudioOwnership(AudioOwnershipWord &word, std::uint8_t setFlags, bool narrow,
                                              std::optional<std::uint32_t> expectedEpoch, bool reportSaturated);

// Latches the word (latched flag, epoch + 1) while it is unlatched and still carries this token and
// epoch; false otherwise.
bool latchAudioOwnership(AudioOwnershipWord &word, std::uint32_t ownerToken, std::uint32_t epoch);

// Release kinds: 0 (and above 4) plain, 1 also clears the rotation mark, 2 unlatches, 3 clears the
// client reset mark, 4 both. Clears `mask` (every bit of which must be set) while the word carries
// the stamp's token and epoch, is unsaturated and meets the kind's precondition.
bool advanceAudioOwnership(AudioOwnershipWord &word, std::uint32_t ownerToken, std::uint32_t epoch,
                           std::uint8_t mask, std::uint32_t kind);

// Sets the poisoned epoch and the latched flag; token and other flags stay. Terminal.
void poisonAudioOwnership(AudioOwnershipWord &word);

// The engine's step latch: latched flag and epoch + 1 while the word carries `ownerToken`; it does
// not look at the latched flag, so every step latch advances the epoch again.
bool stepLatchAudioOwnership(AudioOwnershipWord &word, std::uint32_t ownerToken);

} // namespace zolv::engine
