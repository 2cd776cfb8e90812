// The engine-thread half of ExternalMusic: one block out of the capture ring. Allocates nothing
// and takes no lock; every word it shares with the capture or control thread is atomic.

#include "core/audio/engine/external/external_music.h"
#include "platform/host/timing/clock.h"
#include "platform/host/timing/services.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zolv::engine {

namespace {

using platform::LoopbackCapture;

constexpr double kDriftScaleFrames = 480000.0;
// The fill rises by a whole packet when one arrives and falls by a block at every block; steering
// the speed on it directly would modulate the pitch at the rates the two beat, heard as sidebands
// around every tone. A sound server's capture also batches its packets for a second or so every few
// seconds (two at once, then none), which moves the fill's mean by a third of a packet and, through
// half-second stages, the pitch by 0.15 Hz in 1 kHz. The speed follows the fill through two one-pole
// stages of two seconds each: well below both rates, and still four times quicker than the drift
// law's own time constant (about 10 s), so the law keeps its damping.
constexpr double kFillSmoothingFrames = 96000.0;
// What the fill gained before the stream's rate was known is let go over a minute: steered off at
// that pace, 30 frames move the pitch by 10 ppm.
constexpr double kFillAllowanceLetGoFrames = 60.0 * 48000.0;
constexpr std::uint64_t kTrimMarginFrames = 64;
constexpr std::uint64_t kCapturedFillReachPackets = 4;
constexpr std::uint64_t kPrimeRoundingFrames = 479;
// Primed above its target (a whole packet may land on the prime) and fed in packets whose
// arrival the engine's blocks beat against, a ring settles some hundreds of frames off its target;
// steering that off would hold the pitch several hundred ppm high for some ten seconds. So the
// fill's mean over the first half second after a prime tells where it settled, and what stands
// above the target by more than a millisecond is skipped at once, bridged from the last frame.
// That half second also shows how far below its mean the fill swings (packets in bursts): the
// target rises, as far as the fill stands, so that the lowest fill stays a block and a margin
// above empty, and stays risen while the source is attached.
constexpr std::uint64_t kSettleFrames = 24000;
// Read at block starts, the fill counts a packet that came just before the block in full and one
// that comes just after it not at all: as the two clocks slide against each other the mean of those
// readings jumps by a block each time a packet's arrival crosses a block start, and the speed with
// it (by 300 ppm with blocks of 240 frames and the clocks 100 ppm apart). So the speed follows the
// fill averaged over the time between blocks: frames stored since the last block count for the
// share of that time they were there. A gap longer than this is no block interval.
constexpr std::int64_t kLongestSteeredGapNanoseconds = 100 * 1000 * 1000;
constexpr double kSettleSlackFrames = 48.0;
// The largest fill an underrun may teach, in quarters of the ring: a trim above it still finds room
// below the ring's end for its packet and block.
constexpr std::uint64_t kLargestLearntTargetShare = 3;
// Underruns this far apart are one pattern, not two accidents.
constexpr std::int64_t kRecurringUnderrunSeconds = 10;
constexpr float kBridgeSpan = float(ExternalMusic::kBridgeFrames - 1);

} // namespace

void ExternalMusic::clearBridge(CaptureRing &ring)
{
    for (std::size_t c = 0; c < 2; ++c) {
        ring.renderer.lastEmitted[c].store(0.0f, std::memory_order_relaxed);
        ring.renderer.bridgeStart[c].store(0.0f, std::memory_order_relaxed);
    }
    ring.renderer.bridgeCountdown.store(0, std::memory_order_relaxed);
}

void ExternalMusic::skipBridged(CaptureRing &ring, std::uint64_t frames)
{
    ring.readCount.fetch_add(frames, std::memory_order_acq_rel);
    for (std::size_t c = 0; c < 2; ++c)
        ring.renderer.bridgeStart[c].store(ring.renderer.lastEmitted[c].load(std::memory_order_relaxed),
                                           std::memory_order_relaxed);
    ring.renderer.bridgeCountdown.store(kBridgeFrames, std::memory_order_relaxed);
    resetSincResampler(m_resampler);
}

void ExternalMusic::replayBridged(CaptureRing &ring, std::uint64_t frames)
{
    ring.readCount.fetch_sub(frames, std::memory_order_acq_rel);
    for (std::size_t c = 0; c < 2; ++c)
        ring.renderer.bridgeStart[c].store(ring.renderer.lastEmitted[c].load(std::memory_order_relaxed),
                                           std::memory_order_relaxed);
    ring.renderer.bridgeCountdown.store(kBridgeFrames, std::memory_order_relaxed);
    resetSincResampler(m_resampler);
}

void ExternalMusic::clearBridgeIfRing()
{
    if (m_ring)
        clearBridge(*m_ring);
}

void ExternalMusic::resetReader()
{
    m_ring->readCount.store(m_ring->writeCount.load(std::memory_order_acquire), std::memory_order_release);
    resetSincResampler(m_resampler);
    m_primed = false;
    m_fadeGain = 0.0f;
    m_lastOutput = {0.0f, 0.0f};
}

void ExternalMusic::fadeTail(float *output, std::uint32_t from, std::uint32_t to)
{
    for (std::uint32_t i = from; i < to; ++i) {
        m_fadeGain = std::max(0.0f, m_fadeGain - kFadeStep);
        output[2 * i] = m_fadeGain * m_lastOutput[0];
        output[2 * i + 1] = m_fadeGain * m_lastOutput[1];
    }
}

double ExternalMusic::averagedFill(const CaptureRing &ring, std::int64_t now, std::uint64_t written) const
{
    const std::int64_t interval = now - m_steeredTicks;
    const platform::host::Clock &clock = ring.services.clock();
    if (m_steeredTicks == 0 || interval <= 0
        || interval > kLongestSteeredGapNanoseconds * clock.qpcFrequency() / platform::host::kNanosecondsPerSecond)
        return double(ring.buffered());
    // The frames stored since the last block are taken as stored at once, at the last store.
    const std::int64_t stored = ring.lastWriteTicks.load(std::memory_order_relaxed);
    const double present = std::clamp(double(now - stored) / double(interval), 0.0, 1.0);
    return m_fillAfterSteered + double(written - m_writtenWhenSteered) * present;
}

bool ExternalMusic::capturedFill(const CaptureRing &ring, std::int64_t now, double &fill) const
{
    const std::uint64_t written = ring.writeCount.load(std::memory_order_acquire);
    const std::int64_t captured = ring.lastCapturedTicks.load(std::memory_order_relaxed);
    if (captured == 0 || ring.writeCount.load(std::memory_order_acquire) != written)
        return false;
    const double frequency = double(ring.services.clock().qpcFrequency());
    // A capture that stalls stops counting a little after its last packet, as the ring runs dry.
    const double longest = double(kCapturedFillReachPackets * std::max<std::uint64_t>(ring.largestWrite.load(std::memory_order_relaxed), 1));
    const double since = std::clamp(double(now - captured) / frequency * double(kSampleRate), 0.0, longest);
    fill = double(written) + since - double(ring.readCount.load(std::memory_order_relaxed));
    return true;
}

void ExternalMusic::estimateStreamRate(const CaptureRing &ring)
{
    if (!m_streamClock.collecting())
        return;
    // Frames the ring could not store leave the count short of what the stream delivered.
    const std::uint64_t dropped = ring.droppedFrames.load(std::memory_order_relaxed);
    if (dropped != m_droppedWhenEstimated) {
        m_droppedWhenEstimated = dropped;
        m_streamClock.restart();
        m_verdictRamp = {};
    }
    // The stamp read after the count is that write's or a later one's: late at times, never early.
    // When the frames were captured, where the device tells it; else when they were stored, which
    // adds the capture thread's own delays.
    const std::uint64_t written = ring.writeCount.load(std::memory_order_acquire);
    const std::int64_t captured = ring.lastCapturedTicks.load(std::memory_order_relaxed);
    const std::int64_t stamp = captured != 0 ? captured : ring.lastWriteTicks.load(std::memory_order_relaxed);
    const std::int64_t frequency = ring.services.clock().qpcFrequency();
    if (written == 0 || frequency <= 0)
        return;
    m_streamClock.note(double(stamp) / double(frequency), double(written), double(kSampleRate));
    double skew = 0.0;
    if (m_streamClock.takeSkew(skew) && std::abs(skew) <= kLargestStreamSkew) {
        m_streamSkew = skew;
        // What the fill gained by the stream's rate since the settle, as the stages hold it too.
        const VerdictRamp &ramp = m_verdictRamp;
        m_fillAllowance = skew * ramp.rendered - ramp.taken;
        for (std::size_t stage = 0; stage < m_smoothedFill.size(); ++stage)
            m_smoothedFill[stage] -= skew * ramp.renderedSmoothed[stage] - ramp.takenSmoothed[stage];
    }
}

void ExternalMusic::render(float *output, std::uint32_t frames)
{
    const std::uint32_t n = frames;
    std::memset(output, 0, std::size_t(n) * 2 * sizeof(float));
    if (!m_selected) {
        clearBridgeIfRing();
        return;
    }
    if (!m_ring || n == 0)
        return;
    CaptureRing &ring = *m_ring;

    // A reset request drops all that is buffered: nothing captured before it is heard, and the next
    // audio primes and fades in from silence.
    if (m_resetRequested.exchange(false, std::memory_order_acq_rel)) {
        resetReader();
        clearBridge(ring);
    }

    // A changed system selection starts over from an empty ring once it is applied.
    const std::uint64_t revision = m_capture.systemSelectionRevision();
    if (revision != m_lastSelectionRevision || !m_capture.systemSelectionReady()) {
        resetReader();
        clearBridge(ring);
        m_lastSelectionRevision = revision;
        if (!m_capture.systemSelectionReady()) {
            m_playbackState.store(Starting);
            return;
        }
    }
    if (n > kMaximumBlockFrames) {
        clearBridge(ring);
        m_playbackState.store(Error);
        return;
    }
    if (!ring.accepting.load()) {
        clearBridge(ring);
        m_playbackState.store(Starting);
        return;
    }
    const std::uint64_t generation = ring.epoch.load();
    if (ring.renderer.epochSeen != generation) {
        clearBridge(ring);
        ring.renderer.epochSeen = generation;
        m_steeringTarget = 0;
        m_underranBefore = false;
        m_steeringTargetFrames.store(0, std::memory_order_relaxed);
        m_streamClock.restart();
        m_streamSkew = 0.0;
        m_verdictRamp = {};
        m_fillAllowance = 0.0;
        m_droppedWhenEstimated = ring.droppedFrames.load(std::memory_order_relaxed);
    }
    const std::int32_t captureState = m_capture.state();
    switch (captureState) {
    case LoopbackCapture::Starting:
        clearBridge(ring);
        // An ingress capture delivers nothing until the route is confirmed: no stale backlog then.
        if (m_target.processCapture && !m_target.endpointId.empty())
            resetReader();
        m_playbackState.store(Starting);
        return;
    case LoopbackCapture::Failed:
    case LoopbackCapture::Ended:
        clearBridge(ring);
        m_playbackState.store(captureState == LoopbackCapture::Failed ? Error : Ended);
        fadeTail(output, 0, n);
        return;
    case LoopbackCapture::SinkRefused:
        clearBridge(ring);
        break;
    default:
        break;
    }

    const std::uint64_t need = std::uint64_t(std::ceil(double(n) * (1.0 + kLargestDrift)));
    const std::uint64_t largest = ring.largestWrite.load(std::memory_order_relaxed);
    const std::uint64_t target = std::max(kSmallestTargetFrames, largest + largest / 2);
    // What the source learnt to keep (its settle, its underruns) stands above the packet-size target:
    // a trim or a prime that went by the smaller one alone would undo it at once. The fill swings
    // as far above what it keeps as it learnt to keep below, so a backlog starts that much higher
    // (still short of the ring's end, so that a trim comes before the ring drops frames).
    const std::uint64_t packetKeep = std::max(need, target);
    const std::uint64_t keep = std::max(packetKeep, m_steeringTarget);
    const std::uint64_t swing = keep - packetKeep;
    const std::uint64_t backlogAbove = std::min(n + largest + kTrimMarginFrames + largest / 2 + keep + swing,
                                                std::max(ring.capacity - n, keep + swing + 1));
    const std::uint64_t buffered = ring.buffered();

    // Backlog trim: small blocks and packets let a backlog grow; drop it to what the source keeps and
    // bridge from the last emitted frame so the jump is not heard.
    if (captureState != LoopbackCapture::SinkRefused && largest > 0 && n + largest + kTrimMarginFrames <= kSmallestTargetFrames
        && buffered > backlogAbove && ring.accepting.load() && !m_resetRequested.load(std::memory_order_relaxed)
        && ring.epoch.load() == generation) {
        // Taken at the top of a swing, the trim leaves what the swing needs to reach its bottom.
        const std::uint64_t discard = std::min(ring.buffered(), buffered - (keep + swing));
        if (discard > 0) {
            skipBridged(ring, discard);
            m_primed = false;
            m_fadeGain = 1.0f;
            ring.renderer.skips.fetch_add(1);
            ring.renderer.skippedFrames.fetch_add(discard);
        }
    }

    if (!m_primed) {
        const std::uint64_t rounded = (n + largest + kPrimeRoundingFrames) / n * n;
        const std::uint64_t prime = ring.renderer.bridgeCountdown.load(std::memory_order_relaxed) > 0
            ? keep
            : std::max(keep, std::min(kLargestPrimeFrames, rounded));
        if (ring.buffered() < prime) {
            m_playbackState.store(Buffering);
            fadeTail(output, 0, n);
            return;
        }
        resetSincResampler(m_resampler);
        m_primed = true;
        // The fill just after a packet is no mean: the speed stays at 1 until the settle has one.
        m_smoothedFill.fill(double(std::max(target, m_steeringTarget)));
        m_fillAllowance = 0.0;
        m_verdictRamp = {};
        m_settleFillSum = 0.0;
        m_settleFrames = 0;
        m_settleLowestFill = ring.buffered();
        m_settleLeadSum = 0.0;
        m_settleLeadFrames = 0;
        m_followsCapturedFill = false;
        m_capturedFillLead = 0.0;
        m_steeredTicks = 0;
    }

    const std::int64_t now = ring.services.clock().qpc();
    const std::uint64_t written = ring.writeCount.load(std::memory_order_acquire);
    double fill = averagedFill(ring, now, written);
    if (m_settleFrames < kSettleFrames) {
        const std::uint64_t buffered = ring.buffered();
        m_settleFillSum += fill * double(n);
        m_settleFrames += n;
        m_settleLowestFill = std::min(m_settleLowestFill, buffered);
        if (double captured = 0.0; capturedFill(ring, now, captured)) {
            m_settleLeadSum += (captured - fill) * double(n);
            m_settleLeadFrames += n;
        }
        if (m_settleFrames >= kSettleFrames) {
            m_followsCapturedFill = m_settleLeadFrames == m_settleFrames;
            m_capturedFillLead = m_followsCapturedFill ? m_settleLeadSum / double(m_settleLeadFrames) : 0.0;
            // Packets that come in bursts swing the fill by more than a packet: the fill the speed
            // steers to keeps the lowest one seen a block and the margin above empty.
            const double mean = m_settleFillSum / double(m_settleFrames);
            const auto swingBelowMean = std::uint64_t(std::ceil(mean - double(m_settleLowestFill)));
            // Never above where the fill stands: steering up to it would hold the pitch low.
            const std::uint64_t learnt = std::max(target, std::min(swingBelowMean + n + kTrimMarginFrames, std::uint64_t(mean)));
            m_steeringTarget = std::max(m_steeringTarget, learnt);
            m_steeringTargetFrames.store(m_steeringTarget, std::memory_order_relaxed);
            const double excess = mean - double(m_steeringTarget);
            std::uint64_t discard = 0;
            if (excess > kSettleSlackFrames && buffered > keep && ring.accepting.load() && ring.epoch.load() == generation) {
                discard = std::min(buffered - keep, std::uint64_t(excess));
                skipBridged(ring, discard);
                ring.renderer.settleSkips.fetch_add(1);
                ring.renderer.settleSkippedFrames.fetch_add(discard);
                fill -= double(discard);
            }
            // Settled below the target (the prime came just as a packet landed, and blocks took it
            // down before the next): steering up to it would hold the pitch low by some hundred ppm
            // for tens of seconds. The frames just played are still in the ring: the reader steps
            // back over the shortfall at once, bridged, and the fill stands at the target. The
            // step leaves room above for a packet and a block the capture may be storing now.
            std::uint64_t replay = 0;
            const std::uint64_t busy = buffered + 2 * std::max<std::uint64_t>(largest, n) + kTrimMarginFrames;
            if (-excess > kSettleSlackFrames && busy < ring.capacity && ring.accepting.load() && ring.epoch.load() == generation) {
                replay = std::min({std::uint64_t(-excess), ring.capacity - busy, m_settleFrames / 2});
                replayBridged(ring, replay);
                ring.renderer.settleReplays.fetch_add(1);
                fill += double(replay);
            }
            m_smoothedFill.fill(mean - double(discard) + double(replay));
        }
    }

    // Steering through the fill alone, a new stream's rate takes the speed some ten seconds to find
    // (a relaunched application played 20-150 ppm flat of its player for the first 10-20 s): its
    // packets' arrivals tell it within a second or two, and the speed starts there. Arrivals are
    // taken once the first settle is over (what came at the start lies on no one line).
    if (m_settleFrames >= kSettleFrames)
        estimateStreamRate(ring);

    // Steer the fill towards the target, never more than 0.2 % off real time.
    const double smoothing = 1.0 - std::exp(-double(n) / kFillSmoothingFrames);
    const auto smooth = [smoothing](std::array<double, 2> &stages, double value) {
        stages[0] += smoothing * (value - stages[0]);
        stages[1] += smoothing * (stages[0] - stages[1]);
    };
    m_fillAllowance *= std::exp(-double(n) / kFillAllowanceLetGoFrames);
    double followed = fill;
    if (double captured = 0.0; m_followsCapturedFill && capturedFill(ring, now, captured))
        followed = captured - m_capturedFillLead;
    smooth(m_smoothedFill, followed - m_fillAllowance);
    const bool rampCounted = m_settleFrames >= kSettleFrames && m_streamClock.collecting();
    if (rampCounted) {
        smooth(m_verdictRamp.renderedSmoothed, m_verdictRamp.rendered);
        smooth(m_verdictRamp.takenSmoothed, m_verdictRamp.taken);
    }
    const double drift = m_streamSkew + (m_smoothedFill[1] - double(std::max(target, m_steeringTarget))) / kDriftScaleFrames;
    const double factor = drift > kLargestDrift ? 1.0 + kLargestDrift : 1.0 + std::max(drift, -kLargestDrift);
    if (rampCounted) {
        m_verdictRamp.rendered += double(n);
        m_verdictRamp.taken += (factor - 1.0) * double(n);
    }

    std::uint64_t readPosition = ring.readCount.load(std::memory_order_relaxed);
    std::uint64_t available = ring.writeCount.load(std::memory_order_acquire);
    const float *samples = ring.storage.get();
    auto next = [&](float &left, float &right) {
        if (readPosition == available) {
            available = ring.writeCount.load(std::memory_order_acquire);
            if (readPosition == available)
                return false;
        }
        const std::size_t slot = std::size_t(readPosition % ring.capacity) * 2;
        left = samples[slot];
        right = samples[slot + 1];
        ++readPosition;
        return true;
    };
    const std::uint64_t produced = runSincResampler(m_resampler, next, output, n, factor);
    ring.readCount.store(readPosition, std::memory_order_release);
    m_steeredTicks = now;
    m_writtenWhenSteered = written;
    m_fillAfterSteered = double(written) - double(readPosition);

    std::uint32_t bridge = ring.renderer.bridgeCountdown.load(std::memory_order_relaxed);
    const float bridgeLeft = ring.renderer.bridgeStart[0].load(std::memory_order_relaxed);
    const float bridgeRight = ring.renderer.bridgeStart[1].load(std::memory_order_relaxed);
    for (std::uint64_t i = 0; i < produced; ++i) {
        float *frame = output + 2 * i;
        m_lastOutput = {frame[0], frame[1]};
        m_fadeGain = std::min(1.0f, m_fadeGain + kFadeStep);
        frame[0] *= m_fadeGain;
        frame[1] *= m_fadeGain;
        if (bridge > 0) {
            const float w = float(kBridgeFrames - bridge) / kBridgeSpan;
            frame[0] = frame[0] * w + bridgeLeft * (1.0f - w);
            frame[1] = frame[1] * w + bridgeRight * (1.0f - w);
            m_lastOutput = {frame[0], frame[1]};
            --bridge;
        }
    }
    ring.renderer.bridgeCountdown.store(bridge, std::memory_order_relaxed);

    if (produced < n) {
        // Run dry again within seconds of the last time: packets come further apart than the fill
        // covers (a sound server that delivers in bursts on a loaded machine). Primed and trimmed
        // at the packet target alone it would run dry at every long gap, dropping much of what came;
        // from the second underrun on, the fill it keeps rises by a packet, within the ring, and
        // stays while the source is attached. A lone underrun primes as before.
        const std::int64_t recurring = kRecurringUnderrunSeconds * ring.services.clock().qpcFrequency();
        if (m_underranBefore && now - m_lastUnderrunTicks < recurring) {
            const std::uint64_t grown = std::max(target, m_steeringTarget) + std::max<std::uint64_t>(largest, n);
            m_steeringTarget = std::min(grown, ring.capacity * kLargestLearntTargetShare / 4);
            m_steeringTargetFrames.store(m_steeringTarget, std::memory_order_relaxed);
        }
        m_lastUnderrunTicks = now;
        m_underranBefore = true;
        m_underruns.fetch_add(1);
        m_primed = false;
        fadeTail(output, std::uint32_t(produced), n);
        m_playbackState.store(Buffering);
        ring.renderer.bridgeCountdown.store(0, std::memory_order_relaxed);
        for (auto &value : ring.renderer.bridgeStart)
            value.store(0.0f, std::memory_order_relaxed);
    } else {
        m_playbackState.store(Playing);
    }

    if (ring.accepting.load() && ring.epoch.load() == generation) {
        if (captureState != LoopbackCapture::SinkRefused) {
            ring.renderer.lastEmitted[0].store(output[2 * (n - 1)], std::memory_order_relaxed);
            ring.renderer.lastEmitted[1].store(output[2 * (n - 1) + 1], std::memory_order_relaxed);
        }
        return;
    }
    // Admission went away while this block was made: nothing of it may be heard.
    clearBridge(ring);
    std::memset(output, 0, std::size_t(n) * 2 * sizeof(float));
    m_fadeGain = 0.0f;
    m_lastOutput = {0.0f, 0.0f};
    resetSincResampler(m_resampler);
    m_primed = false;
}

} // namespace zolv::engine
