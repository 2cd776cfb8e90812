#pragma once

#include "core/audio/engine/ownership/ownership_word.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace zolv::engine {

// One hand-over of the audio ownership word as its holder sees it. Any later transition by anybody
// issues a new owner token, so a holder can always tell whether the word has moved on since.
// A value type, copied whole.
struct AudioOwnershipStamp {
    std::uint64_t sequence = 0;   // the claim's generation when the stamp was made; 0: no stamp
    std::uint32_t ownerToken = 0; // the token the transition issued
    std::uint32_t epoch = 0;      // the word's epoch at the transition
    std::uint8_t mask = 0;        // hold bits the transition set; what a release clears
    bool expectLatched = false;   // a start taken over a latched word (start after a fault)
    bool controlClaim = false;    // a pending control claim (resume)
    bool ownsResetMarker = false; // the start took over a set client reset mark
    bool mayBeExhausted = false;  // an advanced (stop) stamp: it may carry the exhausted token
    std::uint8_t origin = 0;      // see claim::kOrigin*

    // A stamp still worth presenting: it has a sequence, and a valid token unless it is an advanced one.
    bool isHeld() const
    {
        return sequence != 0 && (mayBeExhausted || ownership::isValidToken(ownerToken));
    }
    bool operator==(const AudioOwnershipStamp &) const = default;
};

namespace claim {
// Where a stamp came from.
inline constexpr std::uint8_t kOriginStart = 0;         // first start claim
inline constexpr std::uint8_t kOriginRestart = 1;       // start claim after a start was released before
inline constexpr std::uint8_t kOriginControl = 2;       // pending control claim
inline constexpr std::uint8_t kOriginAdvance = 3;       // stop or halt advance
// The claim's state.
inline constexpr std::uint32_t kStateUnused = 0;        // no word: every operation refuses
inline constexpr std::uint32_t kStateIdle = 1;          // created, or a stop finished
inline constexpr std::uint32_t kStateStartHeld = 2;     // a start claim is held
inline constexpr std::uint32_t kStateStartReleased = 3; // the held start was released (committed)
inline constexpr std::uint32_t kStateStopping = 4;      // advanced for a stop
// The last generation value; a claim that reaches it poisons the word.
inline constexpr std::uint64_t kExhaustedGeneration = ~std::uint64_t(0);
} // namespace claim

// The Runtime's view of the audio ownership word: the shared word, its own 64-bit generation (one
// step per issued stamp), the current stamp and whether a stop has advanced it.
//
// Every operation that refuses returns an all-zero stamp or false. Exhausting the generation
// poisons the word for good.
//
// Thread use: the object belongs to the main thread; only the word is shared with the device work
// and audio threads, and every change of it is a compare-and-swap.
class AudioOwnershipClaim
{
public:
    // A fresh word (stop hold set, token 0, epoch 0), state idle.
    AudioOwnershipClaim();
    // Works on a given word, as it stands; without a word the claim is unused and refuses everything.
    explicit AudioOwnershipClaim(std::shared_ptr<AudioOwnershipWord> word);
    // One claim per word: a copy would issue stamps from a second generation counter.
    AudioOwnershipClaim(const AudioOwnershipClaim &) = delete;
    AudioOwnershipClaim &operator=(const AudioOwnershipClaim &) = delete;

    // Stop or halt: rotates the token narrowing to stop and advance holds (a saturated word is still
    // reported), marks the claim stopping and returns the active stamp. While stopping it returns
    // the same stamp again.
    AudioOwnershipStamp advance();

    // A control claim to take audio back (resume): refused while any stamp is held, while stopping,
    // and on a latched word or one with the reserved bit. Sets the control hold.
    AudioOwnershipStamp tryClaim();

    // Rotates the owner token. While stopping: the stop stamp with the word's current token and
    // epoch. A pending control claim is dropped (its control hold cleared). Otherwise empty.
    AudioOwnershipStamp stamp();

    // Drops the pending control claim described by `observed`, clearing its hold and the rotation
    // mark, while the word is unlatched, unsaturated and still carries the stamp's token and epoch.
    bool withdraw(const AudioOwnershipStamp &observed);
    // The name the resume completion uses for the same release.
    bool releaseControlClaim(const AudioOwnershipStamp &observed) { return withdraw(observed); }

    // The audio start's claim: device and control holds, narrowing, at the epoch it reads. With
    // `expectedEpoch` only a word latched at that epoch is taken; without, only an unlatched one. A
    // set client reset mark is taken over only with `allowResetTakeover`.
    AudioOwnershipStamp claimForStart(std::optional<std::uint32_t> expectedEpoch, bool allowResetTakeover);

    // Commits a held start: releases its holds (unlatching and clearing the reset mark as the stamp
    // took them over) and moves to start released. Only in start-held state, for the current stamp.
    bool releaseStamp(const AudioOwnershipStamp &startStamp);

    // Forgets the current control claim without touching the word.
    bool dropControlStamp(const AudioOwnershipStamp &controlStamp);

    // The end of a stop once retirement is done: when `stopStamp` is still the current advance, the
    // word (while it carries the claim's token) drops its holds and keeps only the stop hold for the
    // next owner; the claim goes back to idle. False when `stopStamp` is not the current stop.
    bool finishStop(const AudioOwnershipStamp &stopStamp);

    // While stopping, takes the word's current token and epoch into the stop stamp (a reset control
    // connection has just moved the word).
    void refreshStoppingStamp();

    const std::shared_ptr<AudioOwnershipWord> &word() const { return m_word; }
    // The word's value now (0 without a word).
    std::uint64_t wordValue() const;
    std::uint32_t state() const { return m_state; }
    std::uint64_t generation() const { return m_generation; }
    std::uint64_t releasedSequence() const { return m_releasedSequence; }
    const AudioOwnershipStamp &currentStamp() const { return m_stamp; }
    bool isStopping() const { return m_stopping; }
    // The current stamp is a pending control claim.
    bool hasPendingClaim() const { return m_stamp.controlClaim; }

    // Kept and cleared by the device work; the claim's own operations do not use it.
    std::uint64_t leaseMark() const { return m_leaseMark; }
    void setLeaseMark(std::uint64_t mark) { m_leaseMark = mark; }

    // Tests start the generation near its end to reach exhaustion.
    void startGenerationAt(std::uint64_t generation) { m_generation = generation; }

private:
    // Steps the generation for a new stamp; false (and the word poisoned) when it has run out.
    bool stepGeneration();
    // The stamp of a transition just made, at the current generation.
    AudioOwnershipStamp issuedStamp(const AudioOwnershipResult &result, std::uint8_t origin) const;
    // `stamp` is held and names the current stamp (same sequence and token).
    bool isCurrentStamp(const AudioOwnershipStamp &stamp) const;

    std::shared_ptr<AudioOwnershipWord> m_word;
    std::uint32_t m_state = claim::kStateUnused;
    std::uint64_t m_generation = 0;
    std::uint64_t m_releasedSequence = 0;
    std::uint64_t m_leaseMark = 0;
    AudioOwnershipStamp m_stamp;
    bool m_stopping = false;
};

// Clears a pending control claim that its operation took but did not see through: armed with the
// claim's stamp, it drops that stamp on destruction (the word is not touched) unless dismissed or
// the claim has moved on. Scope object, main thread.
class PendingClaimGuard
{
public:
    explicit PendingClaimGuard(AudioOwnershipClaim &claim) : m_claim(claim) {}
    ~PendingClaimGuard();
    PendingClaimGuard(const PendingClaimGuard &) = delete;
    PendingClaimGuard &operator=(const PendingClaimGuard &) = delete;

    void arm(const AudioOwnershipStamp &stamp);
    void dismiss() { m_dismissed = true; }

private:
    AudioOwnershipClaim &m_claim;
    AudioOwnershipStamp m_stamp;
    bool m_armed = false;
    bool m_dismissed = false;
};

} // namespace zolv::engine
