#include "apps/engine/base/audio_ownership_claim.h"

namespace zolv::engine {

using namespace ownership;

namespace {

// Release kinds of advanceAudioOwnership.
constexpr std::uint32_t kReleasePlain = 0;
constexpr std::uint32_t kReleaseRotationMark = 1;
constexpr std::uint32_t kReleaseLatch = 2;
constexpr std::uint32_t kReleaseResetMark = 3;
constexpr std::uint32_t kReleaseLatchAndResetMark = 4;

std::uint32_t startReleaseKind(const AudioOwnershipStamp &stamp)
{
    if (stamp.ownsResetMarker)
        return stamp.expectLatched ? kReleaseLatchAndResetMark : kReleaseResetMark;
    return stamp.expectLatched ? kReleaseLatch : kReleasePlain;
}

} // namespace

AudioOwnershipClaim::AudioOwnershipClaim()
    : AudioOwnershipClaim(std::make_shared<AudioOwnershipWord>(kInitialWord))
{
}

AudioOwnershipClaim::AudioOwnershipClaim(std::shared_ptr<AudioOwnershipWord> word)
    : m_word(std::move(word))
    , m_state(m_word ? claim::kStateIdle : claim::kStateUnused)
{
}

std::uint64_t AudioOwnershipClaim::wordValue() const
{
    return m_word ? m_word->load() : 0;
}

bool AudioOwnershipClaim::stepGeneration()
{
    // The last two values are never issued by a claim: running into them ends ownership for good.
    if (m_generation >= claim::kExhaustedGeneration - 1) {
        poisonAudioOwnership(*m_word);
        return false;
    }
    ++m_generation;
    return true;
}

AudioOwnershipStamp AudioOwnershipClaim::issuedStamp(const AudioOwnershipResult &result, std::uint8_t origin) const
{
    AudioOwnershipStamp stamp;
    stamp.sequence = m_generation;
    stamp.ownerToken = result.ownerToken;
    stamp.epoch = result.epoch;
    stamp.mask = result.mask;
    stamp.origin = origin;
    return stamp;
}

bool AudioOwnershipClaim::isCurrentStamp(const AudioOwnershipStamp &stamp) const
{
    return stamp.isHeld() && stamp.sequence == m_stamp.sequence && stamp.ownerToken == m_stamp.ownerToken;
}

AudioOwnershipStamp AudioOwnershipClaim::advance()
{
    if (!m_word)
        return {};
    if (m_stopping)
        return m_stamp;
    if (m_generation == claim::kExhaustedGeneration)
        return {};
    // Reporting saturation, the stop always gets its stamp, even from an exhausted word.
    const AudioOwnershipResult result
        = transitionAudioOwnership(*m_word, kStopHold | kAdvanceHold, true, std::nullopt, true);
    // A stop still gets the last generation; the word is poisoned on the way.
    if (!stepGeneration())
        m_generation = claim::kExhaustedGeneration;
    m_stamp = issuedStamp(result, claim::kOriginAdvance);
    m_stamp.mayBeExhausted = true;
    m_stopping = true;
    m_state = claim::kStateStopping;
    return m_stamp;
}

AudioOwnershipStamp AudioOwnershipClaim::tryClaim()
{
    if (!m_word || m_stamp.isHeld() || m_stopping)
        return {};
    if (flagsOf(m_word->load()) & (kReserved | kLatched))
        return {};
    const AudioOwnershipResult result = transitionAudioOwnership(*m_word, kControlHold, false, std::nullopt, false);
    if (!isValidToken(result.ownerToken))
        return {};
    if (!stepGeneration())
        return {};
    m_stamp = issuedStamp(result, claim::kOriginControl);
    m_stamp.controlClaim = true;
    return m_stamp;
}

AudioOwnershipStamp AudioOwnershipClaim::stamp()
{
    if (!m_word)
        return {};
    // The rotation mark is a state bit, so on a saturated word this still marks it latched.
    transitionAudioOwnership(*m_word, kRotationMark, false, std::nullopt, false);
    if (m_stopping) {
        refreshStoppingStamp();
        return m_stamp;
    }
    if (!m_stamp.controlClaim)
        return {};
    // Drop the pending claim: its control hold goes, but only while the word still carries the
    // rotation just made; anybody who moved it on since owns what is there now.
    std::uint64_t observed = m_word->load();
    const std::uint32_t rotatedToken = tokenOf(observed);
    while ((flagsOf(observed) & kRotationMark) && tokenOf(observed) == rotatedToken) {
        const std::uint64_t released = observed & ~std::uint64_t(kControlHold);
        if (m_word->compare_exchange_strong(observed, released))
            break;
    }
    m_stamp = AudioOwnershipStamp{};
    stepGeneration();
    return {};
}

bool AudioOwnershipClaim::withdraw(const AudioOwnershipStamp &observed)
{
    if (!m_word || !isCurrentStamp(observed) || !observed.controlClaim || !isValidToken(observed.ownerToken))
        return false;
    // Clears the stamp's holds and the rotation mark; refused on a latched or saturated word and
    // once the word carries another token or epoch.
    if (!advanceAudioOwnership(*m_word, observed.ownerToken, observed.epoch, observed.mask, kReleaseRotationMark))
        return false;
    m_stamp = AudioOwnershipStamp{};
    return true;
}

AudioOwnershipStamp AudioOwnershipClaim::claimForStart(std::optional<std::uint32_t> expectedEpoch,
                                                       bool allowResetTakeover)
{
    if (!m_word || m_state == claim::kStateUnused || m_stamp.isHeld() || m_stopping)
        return {};
    const std::uint64_t observed = m_word->load();
    if (isSaturated(observed))
        return {};
    const bool resetMark = flagsOf(observed) & kClientResetMark;
    if (resetMark && !allowResetTakeover)
        return {};
    const bool latched = flagsOf(observed) & kLatched;
    if (expectedEpoch ? !latched || epochOf(observed) != *expectedEpoch : latched)
        return {};
    // The epoch just read is expected, so a latch that lands in between refuses the start.
    const AudioOwnershipResult result
        = transitionAudioOwnership(*m_word, kDeviceHold | kControlHold, true, epochOf(observed), false);
    if (!isValidToken(result.ownerToken))
        return {};
    if (!stepGeneration())
        return {};
    m_stamp = issuedStamp(result, m_releasedSequence != 0 ? claim::kOriginRestart : claim::kOriginStart);
    m_stamp.expectLatched = expectedEpoch.has_value();
    m_stamp.ownsResetMarker = allowResetTakeover && resetMark;
    m_state = claim::kStateStartHeld;
    return m_stamp;
}

bool AudioOwnershipClaim::releaseStamp(const AudioOwnershipStamp &startStamp)
{
    if (!m_word || !isCurrentStamp(startStamp) || startStamp.controlClaim || m_state != claim::kStateStartHeld)
        return false;
    if (!advanceAudioOwnership(*m_word, startStamp.ownerToken, startStamp.epoch, startStamp.mask,
                               startReleaseKind(startStamp)))
        return false;
    m_releasedSequence = startStamp.sequence;
    m_stamp = AudioOwnershipStamp{};
    m_state = claim::kStateStartReleased;
    return true;
}

bool AudioOwnershipClaim::dropControlStamp(const AudioOwnershipStamp &controlStamp)
{
    if (!isCurrentStamp(controlStamp) || !controlStamp.controlClaim || !m_stamp.controlClaim)
        return false;
    m_stamp = AudioOwnershipStamp{};
    return true;
}

bool AudioOwnershipClaim::finishStop(const AudioOwnershipStamp &stopStamp)
{
    if (!m_word || !m_stopping || !stopStamp.mayBeExhausted || stopStamp.sequence != m_stamp.sequence
        || stopStamp.origin != m_stamp.origin)
        return false;
    // Whatever holds the stop left behind go; the stop hold stays for the next owner. The epoch is
    // not compared: a latch during the stop stays in the word.
    std::uint64_t observed = m_word->load();
    while (tokenOf(observed) == m_stamp.ownerToken) {
        const std::uint8_t flags = std::uint8_t((flagsOf(observed) & ~kHoldBits) | kStopHold);
        if (m_word->compare_exchange_strong(observed, composeWord(flags, tokenOf(observed), epochOf(observed))))
            break;
    }
    m_state = claim::kStateIdle;
    m_releasedSequence = 0;
    m_stopping = false;
    m_stamp = AudioOwnershipStamp{};
    return true;
}

void AudioOwnershipClaim::refreshStoppingStamp()
{
    if (!m_word || !m_stopping)
        return;
    const std::uint64_t current = m_word->load();
    m_stamp.ownerToken = tokenOf(current);
    m_stamp.epoch = epochOf(current);
}

PendingClaimGuard::~PendingClaimGuard()
{
    if (m_armed && !m_dismissed)
        m_claim.dropControlStamp(m_stamp);
}

void PendingClaimGuard::arm(const AudioOwnershipStamp &stamp)
{
    m_stamp = stamp;
    m_armed = true;
}

} // namespace zolv::engine
