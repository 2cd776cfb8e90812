#pragma once

#include "core/audio/engine/ownership/ownership_word.h"
#include "platform/host/vocabulary/hresult.h"

#include <atomic>
#include <cstdint>

namespace zolv::engine {

// The result of every owner query and transition, from the state word alone.
enum OwnerResult : std::uint32_t {
    OwnerClear = 0,             // armed, step quiet
    OwnerPending = 1,           // armed, a publication in flight (publishing, blocked, retrying)
    OwnerPublished = 2,         // armed, the fault is published (the word latched)
    OwnerFaultBeforeArming = 3, // idle, but a fault was recorded
    OwnerUnavailable = 4,       // idle and quiet, closed, or no record at all
};

namespace owner {
// State word: phase in bits 0-1, step in bits 2-4, bits 5-7 zero, the 24-bit token in bits 8-31.
inline constexpr std::uint32_t kPhaseIdle = 0;
inline constexpr std::uint32_t kPhaseArmed = 1;
inline constexpr std::uint32_t kPhaseClosed = 2;
inline constexpr std::uint32_t kStepQuiet = 0;
inline constexpr std::uint32_t kStepPublishing = 1;
inline constexpr std::uint32_t kStepBlocked = 2;
inline constexpr std::uint32_t kStepRetrying = 3;
inline constexpr std::uint32_t kStepSettled = 4;
// The low byte of an armed owner whose retry a control thread has claimed.
inline constexpr std::uint32_t kRetryClaimedByte = kPhaseArmed | kStepRetrying << 2; // 0x0D

inline constexpr std::uint32_t phaseOf(std::uint32_t state) { return state & 0x3; }
inline constexpr std::uint32_t stepOf(std::uint32_t state) { return (state >> 2) & 0x7; }
inline constexpr std::uint32_t tokenOf(std::uint32_t state) { return state >> 8; }
inline constexpr std::uint32_t withStep(std::uint32_t state, std::uint32_t step)
{
    return (state & ~0xFCu) | step << 2;
}
inline constexpr std::uint32_t armedState(std::uint32_t token) { return token << 8 | kPhaseArmed; }

OwnerResult classify(std::uint32_t state);
// Combining owners keeps the highest-ranked result: pending, published, fault before arming,
// unavailable, then clear (clear only when every owner is clear).
OwnerResult combine(OwnerResult running, OwnerResult next);
} // namespace owner

// One owner's record (the engine's, or one device path's): whether it was armed with the runtime's
// owner token, and how far a fault it met has got in publishing itself into the ownership word.
// Every change is a compare-and-swap on `state`.
//
// Thread use: faults are reported from the engine, device and control threads; arming, re-stamping,
// closing and the queries come from control threads. No lock.
struct AudioOwnerState {
    std::uint64_t ownerId = 0;
    std::uint64_t generation = 0;
    std::atomic<std::uint32_t> state{0};

    // The one transition that publishes a fault: called with expected step 1 by the thread that has
    // just claimed a fault, with 3 by a control thread that has claimed a retry.
    OwnerResult advance(AudioOwnershipWord *word, std::uint32_t expectedStep);
    // The query that every control-side operation runs on each owner; retries a blocked
    // publication once (claiming it with the low byte 0x0D).
    OwnerResult retryPublication(AudioOwnershipWord *word);

    // Idle and untouched (exactly 0) to armed with `token`; false for an invalid token or any other word.
    bool arm(std::uint32_t token);
    // Replaces the token while the record is armed, keeping phase and step; false when not armed.
    bool restamp(std::uint32_t token);
    // Moves the record to closed, keeping step and token. Final.
    void close();
    // Blocked to retrying (0x0D) and then advance(word, 3); `claimed` tells whether the claim won.
    OwnerResult claimRetry(AudioOwnershipWord *word, bool &claimed);
};

// Reports a fault into an owner on the failing thread. With a word and a record: the first fault
// claims the record (quiet to publishing), stores `failure` into `failureCode` and publishes through
// advance; later faults change nothing. Without either, `safetyMuteLatch` (when given) is set to 1
// instead. Returns whether this call claimed the record.
bool reportOwnerFault(AudioOwnerState *record, AudioOwnershipWord *word, platform::host::HRESULT failure,
                      std::atomic<std::int32_t> *failureCode, std::uint8_t *safetyMuteLatch);

// The capture threads' form: records the fault on the path's own record (quiet, publishing,
// settled) without touching the word. Returns whether this call recorded it.
bool recordOwnerFault(AudioOwnerState *record, platform::host::HRESULT failure,
                      std::atomic<std::int32_t> *failureCode);

} // namespace zolv::engine
