/*
 * Drives a fixed sequence of pulls through two output writers and checks each 240-frame packet
 * against a separate run of the same converter. An adapter class puts both writers behind one set
 * of calls (publish, pull, backlog, counters), so a single scenario function serves both and
 * branches only where their behaviour differs. For a modelled packet, the converter state is
 * copied before the pull and run afterwards over the same number of source frames. Each stage
 * starts from the queue depth, fade state and missing count left by the one before, so stages
 * cannot be reordered or run alone. The first failed step ends that writer's run.
 */
#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/envelope_fixture_paths.h"
#include "apps/engine/selftest/fixtures/output_owners.h"
#include "apps/engine/selftest/fixtures/lane_feed.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/ownership/audio_stop_context.h"
#include "core/audio/engine/paths/output/render_step.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

// Group 37: the output envelope scenario on two writers at 48000 Hz, the session writer (an output
// path pulled through its timeline) and the legacy writer (the engine's own live output). Full
// packets are bit for bit the converter's output over the source; a partial packet fades its last
// 96 frames out to exactly 0, counts the missing frames and arms a fade-in that the recovery
// applies; the session writer first re-primes (its priming packet plays the restarted converter's
// onset as it comes, the fade-in follows from the next packet), the legacy writer recovers at once.
// A positive result (S_FALSE) keeps the carry of a partial packet; E_FAIL cancels it at once
// without touching the queue or the missing count.

namespace zolv::engine::selftest {

namespace {

constexpr std::uint32_t kScenarioRate = 48000;
constexpr std::uint32_t kScenarioPeriod = 240;
constexpr std::uint32_t kScenarioBuffer = 480;
// Three packets of 240 take about 720 of these frames and leave roughly 304, enough to drain down
// to kWarmBacklog afterwards.
constexpr std::uint32_t kSourceFrames = 1024;
constexpr std::uint32_t kPacket = 240;
// The fade width at 48000 Hz: ceil(48000 / 500) = 96 frames.
constexpr std::uint32_t kWindow = 96;
// Just under one packet: with the ratio close to 1, 235 queued frames cannot fill 240 output
// frames, yet they yield more than the 96 that the fade-out needs.
constexpr std::uint32_t kWarmBacklog = 235;
constexpr std::uint32_t kFreshFrames = 256;
constexpr std::uint64_t kScenarioFlushCount = 7;
constexpr platform::host::HRESULT kPositiveResult = 1;
// Tolerance for samples scaled by a fade gain. Samples at full gain get none and are compared bit
// for bit.
constexpr float kOracleError = 1e-7f;

// Each frame holds the same stereo pair, so a push may start at the head of the pattern whatever
// was pushed before, and the signal stays continuous. The model likewise needs only the number of
// frames taken, not their position.
std::array<float, 2 * kSourceFrames> sourcePattern()
{
    std::array<float, 2 * kSourceFrames> frames{};
    for (std::uint32_t i = 0; i < kSourceFrames; ++i) {
        frames[2 * i] = kReferenceLeft;
        frames[2 * i + 1] = kReferenceRight;
    }
    return frames;
}

// One writer of the scenario and what it consumes through; released on every exit.
class EnvelopeWriter
{
public:
    explicit EnvelopeWriter(bool session) : m_session(session), m_source(sourcePattern()) {}
    ~EnvelopeWriter()
    {
        // The running flag that make() raised is cleared before the engine goes, and the engine
        // goes before the paths.
        if (m_engine) {
            m_engine->running.store(0);
            m_engine.reset();
        }
        m_path.reset();
        m_monitorPath.reset();
    }
    // make() passes addresses of members to the fixtures, so an instance stays where it was
    // constructed.
    EnvelopeWriter(const EnvelopeWriter &) = delete;
    EnvelopeWriter &operator=(const EnvelopeWriter &) = delete;

    const char *name() const { return m_session ? "session" : "legacy"; }
    bool session() const { return m_session; }
    // Gives each writer its own number range: step 12 is 3712 for the session writer and 3762 for
    // the legacy one. The ranges stay apart as long as steps are below 50.
    int check(int step) const { return (m_session ? 3700 : 3750) + step; }

    // The fixture: the writer's format and ownership (false when either failed).
    bool make()
    {
        // Both writers start from a fixture path. The session writer keeps using it, while the
        // legacy writer only takes its stream block.
        assignOutputPath(m_path,
                         makeEnvelopeFixturePath(&m_privacyA, &m_privacyB, OutputBindingEntry{}, kScenarioRate));
        if (!m_path)
            return false;
        // Set before the stream can be moved into the engine below, so the sizes hold for either
        // writer.
        m_path->stream->bufferFrames = kScenarioBuffer;
        m_path->stream->periodFrames = kScenarioPeriod;
        // One stop context serves either writer: as the path's cancel signal or as the engine's
        // preparation cancel.
        m_stop = std::make_shared<AudioStopContext>();
        if (m_session) {
            m_path->cancelSignal = m_stop;
            return true;
        }
        m_engine = makeEngineData(&m_privacyA);
        m_engine->outputHeld.store(0);
        m_engine->appliedGeneration.store(1);
        m_engine->running.exchange(1);
        m_engine->preparationCancel = m_stop;
        // From here the legacy writer's stream is reached through the engine, which is why
        // stream() selects by writer and path() is used for the session writer only.
        assignStreamBlock(m_engine->liveStream, std::move(m_path->stream));
        return true;
    }
    bool stopContextValid() const { return m_stop && m_stop->event && m_stop->event->isOpen(); }
    // After the preconditions: the converter at unity, the counters and the positive result.
    void arm()
    {
        if (m_session) {
            m_path->running.exchange(1);
            m_path->startFlag.exchange(1);
            initSincResampler(m_path->resampler, kEngineSampleRate, kScenarioRate);
            // The three counters get the same nonzero value. The scenario then requires a valid
            // snapshot with the confirmed counter still at 7 before it pulls anything.
            m_path->laneResetCounter.store(kScenarioFlushCount);
            m_path->seenCounter.store(kScenarioFlushCount);
            m_path->confirmedCounter.store(kScenarioFlushCount);
            // The positive result is in place before the first scenario pull, so the packets up to
            // fail() are rendered under it, and a check near the end can tell whether a pull
            // replaced it.
            m_path->lastResult.exchange(kPositiveResult);
        } else {
            initSincResampler(m_engine->liveResampler, kEngineSampleRate, kScenarioRate);
            m_engine->hresult.exchange(kPositiveResult);
        }
    }
    // The legacy writer's monitor output, checked once before its live output.
    bool monitorBitExact()
    {
        // A second fixture path is built for its stream block alone, because the first one's block
        // already serves the live output.
        assignOutputPath(m_monitorPath,
                         makeEnvelopeFixturePath(&m_privacyA, &m_privacyB, OutputBindingEntry{}, kScenarioRate));
        if (!m_monitorPath)
            return false;
        assignStreamBlock(m_engine->monitorStream, std::move(m_monitorPath->stream));
        initSincResampler(m_engine->monitorResampler, kEngineSampleRate, kScenarioRate);
        // Rendering advances the converter's state, so the copy for the model has to be taken
        // first.
        SincResampler copy = m_engine->monitorResampler;
        std::array<float, 2 * kPacket> model{};
        runReferenceConverter240(copy, model.data(), 1.0);
        if (m_engine->monitorFifo.freeSpace() < 512
            || !writeStereoRing(m_engine->monitorFifo, m_source.data(), kFreshFrames))
            return false;
        StreamClient &monitor = *m_engine->monitorStream;
        // The operands run left to right: the render fills the scratch that out() points to, and
        // only then is it compared. The live output renders into the same scratch, so the
        // comparison cannot wait until after a live pull. The monitor has its own queue, which
        // leaves the live backlog untouched.
        return m_engine->renderOutputFrames(monitor, true, kPacket, nullptr) == kPacket
            && std::memcmp(out(), model.data(), sizeof model) == 0 && monitor.silentFrames.load() == 0;
    }

    StreamClient &stream() { return m_session ? *m_path->stream : *m_engine->liveStream; }
    OutputPath &path() { return *m_path; }
    std::uint64_t backlog() const { return m_session ? m_path->laneQueueFrames() : m_engine->liveFifo.queued(); }
    std::uint64_t missing() { return stream().silentFrames.load(); }
    // Copies from the start of the pattern on each call, so n must not exceed kSourceFrames.
    bool publish(std::uint32_t n)
    {
        return m_session ? pushLaneFrames(*m_path, m_source.data(), n)
                         : writeStereoRing(m_engine->liveFifo, m_source.data(), n);
    }
    // The context is read anew for each session pull, so a result stored by fail() is seen by the
    // next one. A negative count from the engine becomes 0, and callers notice it as a shortfall
    // in produced frames.
    std::uint64_t pull(std::uint32_t n)
    {
        if (m_session)
            return m_path->renderTimeline(n, n, true, m_path->snapshot());
        const std::int64_t produced = m_engine->renderOutputFrames(*m_engine->liveStream, false, n, nullptr);
        return produced < 0 ? 0 : std::uint64_t(produced);
    }
    // Points into scratch that the next pull overwrites; compare a packet before pulling again.
    const float *out() const { return m_session ? m_path->scratch.data() : m_engine->deviceRateScratchBlock.data(); }
    SincResampler &converter() { return m_session ? m_path->resampler : m_engine->liveResampler; }
    // The converter ratio the last pull ran with. The session path publishes its own; for the
    // legacy writer it is recomputed from the backlog before the pull, since the pull has changed
    // the queue by now. With a period worth 240 engine frames, 1024 queued gives 1 + 784 / 480000,
    // about 1.00163, and 235 queued gives about 0.99999. The clamp at 0.002 is reached 960 frames
    // away from the period.
    double correction(std::uint64_t sourceBefore) const
    {
        if (m_session)
            return m_path->supply.ratio.load();
        const double periodEngineFrames = double(kScenarioPeriod) * kEngineSampleRate / kScenarioRate;
        const double inner = (double(sourceBefore) - periodEngineFrames) / 480000.0;
        return 1.0 + std::min(0.002, std::max(-0.002, inner));
    }
    platform::host::HRESULT result() const { return m_session ? m_path->lastResult.load() : m_engine->hresult.load(); }
    // Both operands are lvalues of one atomic type, so the conditional picks the object itself and
    // the exchange acts on the chosen writer's own result.
    void fail() { (m_session ? m_path->lastResult : m_engine->hresult).exchange(platform::host::E_FAIL); }
    bool contextValid()
    {
        return m_session ? m_path->snapshot().valid : makeOutputPacketContext(*m_engine, false).valid;
    }

private:
    bool m_session;
    std::array<float, 2 * kSourceFrames> m_source;
    // Declared ahead of the path and engine owners: members are destroyed in reverse order, so
    // these bytes outlive the objects that were given their addresses.
    std::uint8_t m_privacyA = 0;
    std::atomic<std::uint8_t> m_privacyB{0};
    std::shared_ptr<AudioStopContext> m_stop;
    std::unique_ptr<OutputPath> m_path;
    // Set only by monitorBitExact(); its stream block has moved to the engine, and the rest is
    // held until destruction.
    std::unique_ptr<OutputPath> m_monitorPath;
    EngineDataPtr m_engine;
};

// Prints its line on success as well as failure, so the log shows how far a writer got. failedAt
// is reached only when the check did not pass.
bool precondition(const EnvelopeWriter &w, const char *name, bool passed, int step)
{
    std::printf("OUTPUT_ENVELOPE_PRECONDITION writer=%s name=%s passed=%u\n", w.name(), name, passed ? 1u : 0u);
    return passed || failedAt(w.check(step));
}

// One 240-frame pull beside the converter's own run over the same source: the model.
struct Consumption {
    // Filled anew by consumeAndModel, although the model array is not cleared between packets
    // there: only its first rawProduced frames are meaningful.
    std::uint64_t produced = 0;
    std::uint64_t rawProduced = 0;
    std::array<float, 2 * kPacket> model{};
};

// Pulls one packet and builds the model for it. Pass reset when this pull is expected to prime the
// session path, because the path then restarts its converter and a copy with the old history would
// not match.
bool consumeAndModel(EnvelopeWriter &w, bool reset, Consumption &c, int step)
{
    const std::uint64_t sourceBefore = w.backlog();
    SincResampler copy = w.converter();
    if (reset)
        resetSincResampler(copy);
    c.produced = w.pull(kPacket);
    // An impossible count is reported before the model is built, so later code can index 240-frame
    // buffers with produced.
    if (c.produced > kPacket)
        return precondition(w, "consumer-result-in-bounds", false, step);
    const double ratio = w.correction(sourceBefore);
    std::uint64_t taken = 0;
    c.rawProduced = runSincResampler(
        copy,
        [&taken, sourceBefore](float &left, float &right) {
            // The model's source runs dry after exactly as many frames as were queued before the
            // pull, so a short packet is reproduced at the same length.
            if (taken >= sourceBefore)
                return false;
            left = kReferenceLeft;
            right = kReferenceRight;
            ++taken;
            return true;
        },
        c.model.data(), kPacket, ratio);
    const std::uint64_t sourceAfter = w.backlog();
    std::printf("OUTPUT_ENVELOPE_CONSUMER writer=%s requested=%zu produced=%zu rawProduced=%zu sourceBefore=%zu "
                "sourceAfter=%zu rawConsumed=%zu correction=%.12g\n",
                w.name(), std::size_t(kPacket), std::size_t(c.produced), std::size_t(c.rawProduced),
                std::size_t(sourceBefore), std::size_t(sourceAfter), std::size_t(taken), ratio);
    // Two conditions: the model yields the same number of frames, and the queue shrank by exactly
    // what the model consumed. If 235 were queued and the model took all of them, the queue must
    // now be empty.
    return precondition(w, "real-fifo-fir-consumption",
                        c.rawProduced == c.produced && sourceBefore == taken + sourceAfter, step);
}

// Compares the half-open frame range [from, to) by bytes, so even 0.0 and -0.0 differ. from must
// not exceed to, because the length is an unsigned difference.
bool sameFrames(const float *a, const float *b, std::uint32_t from, std::uint32_t to)
{
    return std::memcmp(a + 2 * std::size_t(from), b + 2 * std::size_t(from), 2 * std::size_t(to - from) * sizeof(float))
        == 0;
}

bool runScenario(bool sessionWriter)
{
    EnvelopeWriter w(sessionWriter);
    const bool made = w.make();
    if (!precondition(w, "qualified-format", made, 1) || !precondition(w, "valid-stop-context", w.stopContextValid(), 2))
        return false;
    w.arm();
    if (w.session()) {
        if (!precondition(w, "positive-epoch-real-consumer",
                          w.contextValid() && w.path().confirmedCounter.load() == kScenarioFlushCount, 3))
            return false;
    } else if (!precondition(w, "legacy-master-format", true, 4)
               || !precondition(w, "legacy-master-normal-bitexact", w.monitorBitExact(), 4)) {
        return false;
    }
    if (!precondition(w, "normal-source-published", w.publish(kSourceFrames), 5))
        return false;
    Consumption c;
    // The first session packet primes the path and restarts its converter, hence the reset for i
    // == 0; the legacy converter runs straight on from arm().
    for (int i = 0; i < 3; ++i) {
        if (!consumeAndModel(w, i == 0 && w.session(), c, 6))
            return false;
        const bool exact = c.produced == kPacket && sameFrames(w.out(), c.model.data(), 0, kPacket);
        if (!precondition(w, "normal-continuous-bitexact", exact && w.missing() == 0, 6))
            return false;
    }
    bool supplied = true;
    // One-frame pulls take about one source frame each, so the backlog comes to rest at 235 or
    // just below. The cap of 1024 ends the loop even if the queue stops shrinking.
    for (int i = 0; i < 1024 && w.backlog() >= kWarmBacklog + 1; ++i)
        supplied = supplied && w.pull(1) == 1;
    if (!precondition(w, "warm-condition-supplied", supplied, 7))
        return false;
    // Tops up whatever the drain overshot: with 234 left, one frame is published. The next check
    // requires exactly 235, and a session path that is still primed.
    if (w.backlog() <= kWarmBacklog - 1
        && !precondition(w, "condition-source-published", w.publish(std::uint32_t(kWarmBacklog - w.backlog())), 8))
        return false;
    if (!precondition(w, "warm-real-partial-supply",
                      w.backlog() == kWarmBacklog && (!w.session() || w.path().primed != 0), 9))
        return false;

    // The partial packet (nothing missing before it).
    const bool nothingMissing = w.missing() == 0;
    if (!consumeAndModel(w, false, c, 10))
        return false;
    const auto n = std::uint32_t(c.produced);
    // Kept for the rest of the scenario: later packets land in the same scratch, so out shows the
    // latest pull.
    const float *out = w.out();
    bool missingZero = true;
    for (std::uint32_t i = n; i < kPacket; ++i)
        missingZero = missingZero && out[2 * i] == 0.0f && out[2 * i + 1] == 0.0f;
    // Null for the legacy writer, which has no such counters here; they are printed as 0 and only
    // its missing count is checked.
    const OutputSupplyStats *supply = w.session() ? &w.path().supply : nullptr;
    std::printf("OUTPUT_ENVELOPE_PARTIAL writer=%s produced=%zu missing=%zu totalMissing=%llu sessionCounters=%u "
                "starved=%llu priming=%llu rebuffers=%llu missingZero=%u\n",
                w.name(), std::size_t(n), std::size_t(kPacket - n), static_cast<unsigned long long>(w.missing()),
                w.session() ? 1u : 0u, static_cast<unsigned long long>(supply ? supply->starvedFrames.load() : 0),
                static_cast<unsigned long long>(supply ? supply->primingSilentFrames.load() : 0),
                static_cast<unsigned long long>(supply ? supply->rebufferCount.load() : 0), missingZero ? 1u : 0u);
    // At least 96 produced frames keep n - kWindow from wrapping below zero in the tail check, and
    // fewer than 240 means that the packet really fell short.
    if (!precondition(w, "real-native-partial-N", nothingMissing && n >= kWindow && n < kPacket, 10))
        return false;
    bool counters = missingZero && w.missing() == kPacket - n;
    if (supply) {
        const OutputShortSupply &shortSupply = supply->lastShortSupply;
        // The shortfall must be booked as starved frames only, not as priming or unattached
        // silence. The session path must also have lost its primed state and counted one rebuffer.
        counters = counters && supply->starvedFrames.load() == kPacket - n && supply->primingSilentFrames.load() == 0
            && supply->unattachedSilentFrames.load() == 0 && supply->rebufferCount.load() == 1 && w.path().primed == 0
            && shortSupply.availableEngineFrames.load() == kWarmBacklog;
        if (!precondition(w, "real-partial-exact-counters", counters && shortSupply.producedNativeFrames.load() == n,
                          11))
            return false;
    } else if (!precondition(w, "real-partial-exact-counters", counters, 11)) {
        return false;
    }
    // The fade ends on the last produced frame, not on the last frame of the packet. If n were
    // 235, frame 139 would have gain 95/95 = 1 and frame 234 gain 0.
    float tailError = 0.0f;
    for (std::uint32_t t = 0; t < kWindow; ++t) {
        const std::uint32_t at = n - kWindow + t;
        const float gain = float(kWindow - 1 - t) / float(kWindow - 1);
        tailError = std::max({tailError, std::fabs(out[2 * at] - c.model[2 * at] * gain),
                              std::fabs(out[2 * at + 1] - c.model[2 * at + 1] * gain)});
    }
    const float tailL = out[2 * (n - 1)];
    const float tailR = out[2 * (n - 1) + 1];
    const bool tailOracle = tailError < kOracleError && tailL == 0.0f && tailR == 0.0f;
    // The unfaded model must still be at the pattern's level on the last frame; otherwise the zero
    // in the output could come from a silent converter instead of the fade.
    if (!precondition(w, "raw-partial-tail-is-settled-nonzero",
                      tailOracle && std::fabs(c.model[2 * (n - 1)] - kReferenceLeft) <= 1e-5f, 12))
        return false;

    // The recovery.
    if (!precondition(w, "fresh-recovery-source", w.publish(kFreshFrames), 13))
        return false;
    // Running total the missing count has to match: with n = 235 it starts at 5, and the session
    // writer's silent packet raises it to 245.
    std::uint64_t expectedMissing = kPacket - n;
    if (w.session()) {
        OutputPath &p = w.path();
        const std::uint64_t queued = w.backlog();
        // The 256 fresh frames do not yet prime the session path: the pull yields nothing, leaves
        // the queue as it was and writes a packet of zeros. Its 240 frames count as priming
        // silence, while the starved count stays at the earlier shortfall. The second push below
        // supplies enough for the next pull to prime.
        const bool silent = w.pull(kPacket) == 0;
        bool zeros = true;
        for (std::uint32_t i = 0; i < 2 * kPacket; ++i)
            zeros = zeros && out[i] == 0.0f;
        expectedMissing += kPacket;
        if (!precondition(w, "original-session-reprime-preserved",
                          silent && p.primed == 0 && w.backlog() == queued && p.supply.rebufferCount.load() == 1
                              && p.supply.starvedFrames.load() == kPacket - n
                              && p.supply.primingSilentFrames.load() == kPacket && w.missing() == expectedMissing && zeros,
                          14)
            || !precondition(w, "original-reserve-now-supplied", w.publish(kFreshFrames), 14))
            return false;
    }
    if (!consumeAndModel(w, w.session(), c, 15))
        return false;
    // The session writer's priming packet plays the restarted converter's onset as it comes; its
    // fade-in runs over the next packet.
    const bool fadedHere = !w.session();
    // Shared by both writers: the legacy one fills it from this packet, the session one from the
    // packet after it.
    float recoveryError = 0.0f;
    bool restExact = c.produced == kPacket;
    if (fadedHere) {
        for (std::uint32_t l = 0; l < kWindow; ++l) {
            // Gain rises from 0 at frame 0 through 19/95 = 0.2 at frame 19 to 1 at frame 95. From
            // frame 96 on the output must equal the model bit for bit.
            const float gain = float(l) / float(kWindow - 1);
            recoveryError = std::max({recoveryError, std::fabs(out[2 * l] - c.model[2 * l] * gain),
                                      std::fabs(out[2 * l + 1] - c.model[2 * l + 1] * gain)});
        }
        restExact = restExact && sameFrames(out, c.model.data(), kWindow, kPacket);
    } else {
        // The armed fade must still be whole after the priming packet; a smaller value would mean
        // that part of it had been spent on the converter's onset.
        restExact = restExact && sameFrames(out, c.model.data(), 0, kPacket) && w.stream().fadeRemaining == kWindow;
    }
    float headL = out[0];
    float headR = out[1];
    // Passes for the session writer for now, since its faded prefix has not been rendered yet; the
    // settled stage below replaces this value and both head samples.
    bool prefixOracle = !fadedHere || (recoveryError < kOracleError && headL == 0.0f && headR == 0.0f);
    const bool recoveredCounters = w.missing() == expectedMissing
        && (!w.session()
            || (w.path().primed != 0 && w.path().supply.rebufferCount.load() == 1
                && w.path().supply.starvedFrames.load() == kPacket - n));
    if (!precondition(w, "actual-full-recovery-original-counters",
                      restExact && prefixOracle && recoveredCounters
                          && (!w.session() || w.path().supply.primingSilentFrames.load() == kPacket),
                      15))
        return false;

    // The legacy writer has only about 16 frames left after its recovery packet, too few for
    // another full one.
    if (!precondition(w, "settled-source-published", w.publish(kFreshFrames), 16))
        return false;
    if (!consumeAndModel(w, false, c, 17))
        return false;
    bool settled = restExact && c.produced == kPacket && w.missing() == expectedMissing;
    if (fadedHere) {
        settled = settled && sameFrames(out, c.model.data(), 0, kPacket);
    } else {
        // The session writer's fade-in, over the packet after its priming packet.
        for (std::uint32_t l = 0; l < kWindow; ++l) {
            const float gain = float(l) / float(kWindow - 1);
            recoveryError = std::max({recoveryError, std::fabs(out[2 * l] - c.model[2 * l] * gain),
                                      std::fabs(out[2 * l + 1] - c.model[2 * l + 1] * gain)});
        }
        headL = out[0];
        headR = out[1];
        prefixOracle = recoveryError < kOracleError && headL == 0.0f && headR == 0.0f;
        settled = settled && sameFrames(out, c.model.data(), kWindow, kPacket) && w.stream().fadeRemaining == 0;
    }
    if (!precondition(w, "settled-original-pcm-bitexact", settled, 17))
        return false;
    std::printf("OUTPUT_ENVELOPE_RED writer=%s requested=240 produced=%zu missing=%zu tailL=%.9g tailR=%.9g "
                "tailWindow=96 tailMaxError=%.9g recovered=%zu headL=%.9g headR=%.9g recoveryWindow=96 "
                "recoveryMaxError=%.9g totalMissing=%llu sessionCounters=%u priming=%zu rebuffers=%llu tailOracle=%u "
                "prefixOracle=%u settledBitexact=%u\n",
                w.name(), std::size_t(n), std::size_t(kPacket - n), double(tailL), double(tailR), double(tailError),
                std::size_t(kPacket), double(headL), double(headR), double(recoveryError),
                static_cast<unsigned long long>(w.missing()), w.session() ? 1u : 0u,
                std::size_t(w.session() ? kPacket : 0),
                static_cast<unsigned long long>(w.session() ? w.path().supply.rebufferCount.load() : 0),
                tailOracle ? 1u : 0u, prefixOracle ? 1u : 0u, settled ? 1u : 0u);
    if (!precondition(w, "positive-success-hresult-full-consumer-oracles",
                      w.result() == kPositiveResult && tailOracle && settled && prefixOracle, 18))
        return false;

    // A positive result keeps the carry of a partial packet; a failure cancels it.
    const std::uint64_t missingBefore = w.missing();
    // Asks for 32 frames more than are queued, which forces another partial packet and arms the
    // fade again.
    const auto cancelRequested = std::uint32_t(w.backlog() + 32);
    const std::uint32_t pullLimit = w.session() ? kPathScratchFrames : kMaxBlockFrames;
    // A request beyond the writer's scratch size is not pulled at all. Setting produced equal to
    // requested then makes the next check fail, so the buffer is not overrun.
    const std::uint64_t cancelProduced = cancelRequested <= pullLimit ? w.pull(cancelRequested) : cancelRequested;
    if (!precondition(w, "positive-success-hresult-real-partial-carry",
                      cancelProduced < cancelRequested && w.stream().fadeRemaining == kWindow
                          && w.missing() == missingBefore + (cancelRequested - cancelProduced),
                      19))
        return false;
    const std::uint64_t queued = w.backlog();
    const std::uint64_t missingAtFailure = w.missing();
    w.fail();
    // The pull of 0 frames only gives the writer a chance to see the failed result: it consumes
    // nothing and adds nothing to the missing count, but must clear the armed fade. It has to come
    // before fadeRemaining is read, and the left-to-right order of && ensures that.
    const bool rejected = !w.contextValid() && w.pull(0) == 0 && w.stream().fadeRemaining == 0;
    if (!precondition(w, "negative-hresult-real-consumer-cancels-carry",
                      rejected && w.missing() == missingAtFailure && w.backlog() == queued, 20))
        return false;
    std::printf("OUTPUT_ENVELOPE_HRESULT writer=%s success=%ld actualTail96=%u actualRecovery96=%u settledBitexact=%u "
                "cancelRequested=%zu cancelProduced=%zu negative=%ld rejected=%u missingUnchanged=1 queuedUnchanged=1\n",
                w.name(), long(kPositiveResult), tailOracle ? 1u : 0u, prefixOracle ? 1u : 0u, settled ? 1u : 0u,
                std::size_t(cancelRequested), std::size_t(cancelProduced), long(platform::host::E_FAIL),
                rejected ? 1u : 0u);
    return true;
}

} // namespace

bool runOutputEnvelopeScenarios(RunnerFixtures &)
{
    // Both runs finish before the results are combined, so a failure of the session writer does
    // not keep the legacy writer from being checked and logged.
    const bool session = runScenario(true);
    const bool legacy = runScenario(false);
    return session && legacy;
}

} // namespace zolv::engine::selftest
