/*
 * Exercises the monitor output stage, which adds a delayed side input to the main input and runs
 * the sum through a look-ahead limiter. The tests call processOutputLimiter on a MonitorStage and
 * then read the stage's own fields, so they pin its internal state as well as its samples. The
 * limiter's oversampled counter is the main witness: it advances by four per processed frame and
 * returns to zero on a reset, which tells a continued limiter from a restarted one. The last tests
 * pass running state on, to another mix key by handover and to another stage by transfer.
 */
#include "core/audio/engine/block/monitor_stage.h"
#include "core/session/graph/graph_spec.h"

#include <QTest>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace test_monitor_stage {

using namespace zolv::engine::private_audio;
using zolv::session::GraphMix;

namespace {

// Counted in frames, not samples. A side delay of exactly this length is still accepted; one frame
// more is refused.
constexpr std::uint32_t kDelayCapacity = 4096;
// Both keys are nonzero because a stage that has processed nothing holds key 0, which is how a
// refused call is told from an accepted one.
constexpr std::uint64_t kMixA = 11;
constexpr std::uint64_t kMixB = 12;

// Blocks are interleaved stereo: 64 frames give 128 floats, with frame i at indices 2i and 2i + 1.
std::vector<float> constantBlock(std::uint32_t frames, float value)
{
    return std::vector<float>(std::size_t(frames) * 2, value);
}

// Whether the last call reset the limiter: its oversampled counter then covers this block only.
bool resetInLastCall(const MonitorStage &stage, std::uint32_t frames)
{
    // After two blocks of 64 frames the counter is 512 if the limiter ran on, but 256 if the
    // second call began with a reset. The answer only means something once the stage has processed
    // an earlier block, because the first block of a new stage looks just like a reset.
    return stage.limiter.oversampledCount == 4ull * frames;
}

// All three arguments are floats, so swapping them compiles without a warning: the order is
// ceiling, release, look-ahead. Other fields of the mix keep their defaults.
GraphMix mixWith(float ceilingDb, float releaseMs, float lookaheadMs)
{
    GraphMix mix;
    mix.limiterCeilingDb = ceilingDb;
    mix.limiterReleaseMs = releaseMs;
    mix.limiterLookaheadMs = lookaheadMs;
    return mix;
}

} // namespace

// Each test function builds its own stages, so the tests can run singly or in any order. Qt Test
// pairs a slot with its table through the _data suffix, so the two names must change together.
class TestMonitorStage : public QObject
{
    Q_OBJECT

private slots:
    void parametersFollowTheMix_data();
    void parametersFollowTheMix();
    void constructedStageHasTheDefaults();
    void refusesImpossibleCalls_data();
    void refusesImpossibleCalls();
    void risingBypassResetsOnce();
    void heldMuteResetsOnceAndIsSilent();
    void sideInputAddsWithItsDelay();
    void delayedSideSumsAcrossBlocks();
    void changedDelayClearsLineButKeepsLimiter();
    void nonFiniteInputBecomesSilence();
    void limitsToTheCeiling();
    void handoverFramesAndLimit();
    void transferCarriesStateAndLines();
};

// The expected latency is the look-ahead in frames at 48 kHz plus 32: 2 ms is 96 frames and gives
// 128, 5 ms is 240 frames and gives 272. The expected ceiling is 10^(dB/20), so -6 dB gives
// 0.50119, while 0 dB would give 1.0 and is capped.
void TestMonitorStage::parametersFollowTheMix_data()
{
    QTest::addColumn<float>("ceilingDb");
    QTest::addColumn<float>("lookaheadMs");
    QTest::addColumn<float>("ceiling");
    QTest::addColumn<int>("latency");

    QTest::newRow("0 dB is held at 0.95") << 0.0f << 2.0f << 0.95f << 128;
    QTest::newRow("-6 dB") << -6.0f << 2.0f << 0.50119f << 128;
    QTest::newRow("0.5 ms look-ahead uses 2 ms") << -1.0f << 0.5f << 0.89125f << 128;
    QTest::newRow("5 ms look-ahead") << -1.0f << 5.0f << 0.89125f << 272;
}

void TestMonitorStage::parametersFollowTheMix()
{
    QFETCH(float, ceilingDb);
    QFETCH(float, lookaheadMs);
    QFETCH(float, ceiling);
    QFETCH(int, latency);

    MonitorStage stage(kDelayCapacity);
    const GraphMix mix = mixWith(ceilingDb, 50.0f, lookaheadMs);
    auto block = constantBlock(64, 0.1f);
    QVERIFY(processOutputLimiter(stage, block.data(), nullptr, block.data(), 64, kMixA, 0, 0, &mix));
    QCOMPARE(stage.mixKey, kMixA);
    // The table rounds the ceilings to five decimals, so an exact comparison would fail.
    QVERIFY(std::fabs(stage.ceiling - ceiling) < 1e-4f);
    QCOMPARE(stage.reportedLatency, latency);
    // The stage keeps its look-ahead in oversampled steps, four per frame: a latency of 128 means
    // 96 frames, stored as 384.
    QCOMPARE(stage.lookahead, std::uint32_t(4 * (latency - 32)));
    // The release is a one-pole coefficient per frame, not per oversampled step: 50 ms is 2,400
    // frames, so the value is 1 - exp(-1/2400), about 0.000417.
    QCOMPARE(stage.release, 1.0f - std::exp(-1.0f / (50.0f * 0.001f * 48000.0f)));
}

void TestMonitorStage::constructedStageHasTheDefaults()
{
    const MonitorStage stage(kDelayCapacity);
    QCOMPARE(stage.ceiling, 0.95f);
    // This is about what the formula in parametersFollowTheMix gives for 80 ms, 1 - exp(-1/3840),
    // in float precision.
    QCOMPARE(stage.release, 0.00026035308837890625f);
    QCOMPARE(stage.lookahead, 4u * 96u);
    QCOMPARE(stage.reportedLatency, 128);
    // A new stage counts as already muted and already bypassed, so a first call with either bit
    // set is not a rising edge. The delay length of -1 differs from every accepted delay,
    // including 0.
    QCOMPARE(stage.muted, std::uint8_t(1));
    QCOMPARE(stage.previousBypass, std::uint8_t(1));
    QCOMPARE(stage.sideDelayLength, -1);
    const MonitorLimiterParameters defaults = monitorLimiterParameters(nullptr);
    QCOMPARE(defaults.lookaheadFrames, 96u);
}

// The rows sit on both sides of each limit: 1024 frames pass and 1025 do not, and delays from 0 to
// 4096 pass while -1 and 4097 do not.
void TestMonitorStage::refusesImpossibleCalls_data()
{
    QTest::addColumn<std::uint32_t>("frames");
    QTest::addColumn<bool>("withOutput");
    QTest::addColumn<int>("delay");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("1024 frames") << 1024u << true << 0 << true;
    QTest::newRow("1025 frames") << 1025u << true << 0 << false;
    QTest::newRow("no output") << 64u << false << 0 << false;
    QTest::newRow("negative delay") << 64u << true << -1 << false;
    QTest::newRow("delay of the full line") << 64u << true << int(kDelayCapacity) << true;
    QTest::newRow("delay beyond the line") << 64u << true << int(kDelayCapacity) + 1 << false;
}

void TestMonitorStage::refusesImpossibleCalls()
{
    QFETCH(std::uint32_t, frames);
    QFETCH(bool, withOutput);
    QFETCH(int, delay);
    QFETCH(bool, accepted);

    MonitorStage stage(kDelayCapacity);
    // Both buffers hold 1025 frames, so even the oversized row stays within them should the call
    // be accepted by mistake. The 7.0 in the output is a marker that processing an input of 0.25
    // would not leave in place.
    auto input = constantBlock(1025, 0.25f);
    auto output = constantBlock(1025, 7.0f);
    QCOMPARE(processOutputLimiter(stage, input.data(), nullptr, withOutput ? output.data() : nullptr, frames, kMixA,
                                  delay, 0, nullptr),
             accepted);
    if (!accepted) {
        QCOMPARE(output[0], 7.0f); // nothing written
        QCOMPARE(stage.mixKey, std::uint64_t(0));
    }
}

// The reset hangs on the edge, not the level, of the bypass bit. With blocks of 64 the counter
// reads 512 after two plain calls, 256 after the first bypassed one, 512 after the second and 768
// once bypass is released.
void TestMonitorStage::risingBypassResetsOnce()
{
    MonitorStage stage(kDelayCapacity);
    auto block = constantBlock(64, 0.5f);
    QVERIFY(processOutputLimiter(stage, block.data(), nullptr, block.data(), 64, kMixA, 0, 0, nullptr));
    QVERIFY(processOutputLimiter(stage, block.data(), nullptr, block.data(), 64, kMixA, 0, 0, nullptr));
    QVERIFY(!resetInLastCall(stage, 64));

    QVERIFY(processOutputLimiter(stage, block.data(), nullptr, block.data(), 64, kMixA, 0, kMonitorBypassBit, nullptr));
    QVERIFY(resetInLastCall(stage, 64));
    QVERIFY(processOutputLimiter(stage, block.data(), nullptr, block.data(), 64, kMixA, 0, kMonitorBypassBit, nullptr));
    QVERIFY(!resetInLastCall(stage, 64));
    // Falling is not a reset either.
    QVERIFY(processOutputLimiter(stage, block.data(), nullptr, block.data(), 64, kMixA, 0, 0, nullptr));
    QVERIFY(!resetInLastCall(stage, 64));
}

void TestMonitorStage::heldMuteResetsOnceAndIsSilent()
{
    MonitorStage stage(kDelayCapacity);
    auto block = constantBlock(64, 0.5f);
    QVERIFY(processOutputLimiter(stage, block.data(), nullptr, block.data(), 64, kMixA, 0, 0, nullptr));
    QCOMPARE(stage.muted, std::uint8_t(0));
    const std::uint64_t countBeforeMute = stage.limiter.oversampledCount;
    // Without a nonzero count here, the zero expected under mute would prove nothing.
    QVERIFY(countBeforeMute > 0);

    for (int i = 0; i < 3; ++i) {
        // The block is refilled on each pass because the call works in place: reusing it would
        // feed in the silence written by the pass before, and the check for zeros would hold
        // trivially.
        auto loud = constantBlock(64, 0.5f);
        QVERIFY(processOutputLimiter(stage, loud.data(), nullptr, loud.data(), 64, kMixA, 0, kMonitorMuteBit, nullptr));
        QCOMPARE(stage.muted, std::uint8_t(1));
        QCOMPARE(stage.limiter.oversampledCount, std::uint64_t(0)); // reset, then nothing processed
        for (float sample : loud)
            QCOMPARE(sample, 0.0f);
    }
    auto resumed = constantBlock(64, 0.5f);
    QVERIFY(processOutputLimiter(stage, resumed.data(), nullptr, resumed.data(), 64, kMixA, 0, 0, nullptr));
    QCOMPARE(stage.muted, std::uint8_t(0));
    QVERIFY(resetInLastCall(stage, 64)); // resumes from the reset state
}

void TestMonitorStage::sideInputAddsWithItsDelay()
{
    // An impulse on the side input reaches the output `delay` frames later than one on the main
    // input; both pass the limiter's own latency alike.
    const auto impulseAt = [](std::vector<float> &block, std::uint32_t frame) {
        // Both channels get the impulse, so looking at the left one is enough in firstPeak.
        block[2 * frame] = block[2 * frame + 1] = 0.25f;
    };
    const auto firstPeak = [](const std::vector<float> &block) {
        // Returns a frame index, not a sample index, so that differences can be compared with the
        // delay directly. The 0.05 threshold lies well under the 0.25 impulse.
        for (std::size_t i = 0; i < block.size() / 2; ++i)
            if (std::fabs(block[2 * i]) > 0.05f)
                return int(i);
        return -1;
    };
    for (int delay : {0, 100}) {
        MonitorStage mainOnly(kDelayCapacity);
        MonitorStage sideOnly(kDelayCapacity);
        std::vector<float> main(1024 * 2, 0.0f), side(1024 * 2, 0.0f), outMain(1024 * 2), outSide(1024 * 2);
        impulseAt(main, 10);
        impulseAt(side, 10);
        // The main-only stage is given the same delay, which shows that the delay acts on the side
        // input alone. These two calls also cover a null side and a null main input.
        QVERIFY(processOutputLimiter(mainOnly, main.data(), nullptr, outMain.data(), 1024, kMixA, delay, 0, nullptr));
        QVERIFY(processOutputLimiter(sideOnly, nullptr, side.data(), outSide.data(), 1024, kMixA, delay, 0, nullptr));
        // This guard is needed for the delay of 0: if neither impulse came through, both peaks
        // would be -1 and their difference would still match.
        QVERIFY2(firstPeak(outMain) >= 0, "the main impulse passes");
        QCOMPARE(firstPeak(outSide) - firstPeak(outMain), delay);
    }
}

// The side input, through its delay line, sums with the main input frame by frame across blocks
// of any length: the same as a stage given that sum as its main input alone.
void TestMonitorStage::delayedSideSumsAcrossBlocks()
{
    constexpr int kDelay = 100;
    MonitorStage delayed(kDelayCapacity);
    MonitorStage summed(kDelayCapacity);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> level(-0.4f, 0.4f);
    std::vector<float> sideSoFar;
    std::size_t frame = 0;
    // The lengths are shorter than, equal to and longer than the 100-frame delay, so the line is
    // wrapped at many positions, and within a single call by the blocks of 240.
    for (std::uint32_t frames : {240u, 100u, 37u, 1u, 240u, 99u, 100u, 240u}) {
        std::vector<float> main(2 * frames), side(2 * frames), sum(2 * frames), out(2 * frames), expected(2 * frames);
        for (std::size_t i = 0; i < main.size(); ++i) {
            main[i] = level(random);
            side[i] = level(random);
            // The history must hold the whole current block before the sums are formed: in the
            // first block of 240 frames, frame 100 already needs side frame 0 of that same block.
            sideSoFar.push_back(side[i]);
        }
        for (std::size_t i = 0; i < sum.size(); ++i) {
            const std::size_t at = 2 * frame + i;
            // Indices count samples, so 100 frames of delay are 200 entries back; until then the
            // line yields zero. Each input stays within 0.4, which keeps the summed samples under
            // the default ceiling of 0.95.
            sum[i] = (at >= 2 * std::size_t(kDelay) ? sideSoFar[at - 2 * kDelay] : 0.0f) + main[i];
        }
        QVERIFY(processOutputLimiter(delayed, main.data(), side.data(), out.data(), frames, kMixA, kDelay, 0, nullptr));
        QVERIFY(processOutputLimiter(summed, sum.data(), nullptr, expected.data(), frames, kMixA, 0, 0, nullptr));
        // Bitwise equality leaves no tolerance in which a small error in mixing or alignment could
        // hide.
        QVERIFY2(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)) == 0,
                 qPrintable(QString("block of %1 at frame %2").arg(frames).arg(frame)));
        frame += frames;
    }
}

void TestMonitorStage::changedDelayClearsLineButKeepsLimiter()
{
    MonitorStage stage(kDelayCapacity);
    auto side = constantBlock(256, 0.3f);
    auto out = constantBlock(256, 0.0f);
    QVERIFY(processOutputLimiter(stage, nullptr, side.data(), out.data(), 256, kMixA, 100, 0, nullptr));
    const std::uint64_t count = stage.limiter.oversampledCount;

    // 100 -> 101: the line starts empty again, the limiter continues.
    std::vector<float> silence(256 * 2, 0.0f);
    // Feeding silence means that a nonzero sample found in the line below can only be left over
    // from the 0.3 block.
    QVERIFY(processOutputLimiter(stage, nullptr, silence.data(), out.data(), 64, kMixA, 101, 0, nullptr));
    QCOMPARE(stage.sideDelayLength, 101);
    // The first call counted 4 * 256 = 1,024, so the counter must now read 1,280; a reset would
    // have left 256.
    QCOMPARE(stage.limiter.oversampledCount, count + 4 * 64);
    QCOMPARE(stage.sideDelayPosition, std::uint64_t(64));
    for (std::uint32_t i = 0; i < 2 * 101; ++i)
        QCOMPARE(stage.sideDelayLine()[i], 0.0f);
}

void TestMonitorStage::nonFiniteInputBecomesSilence()
{
    MonitorStage stage(kDelayCapacity);
    std::vector<float> main(512 * 2, std::numeric_limits<float>::quiet_NaN());
    std::vector<float> side(512 * 2, std::numeric_limits<float>::infinity());
    main[7] = -std::numeric_limits<float>::infinity();
    // The 512 frames exceed the default latency of 128, so the output has time to show what became
    // of the bad input. NaN and both infinities are covered, and the call writes over its own main
    // input.
    QVERIFY(processOutputLimiter(stage, main.data(), side.data(), main.data(), 512, kMixA, 0, 0, nullptr));
    for (float sample : main) {
        QVERIFY(std::isfinite(sample));
        QCOMPARE(sample, 0.0f);
    }
}

void TestMonitorStage::limitsToTheCeiling()
{
    MonitorStage stage(kDelayCapacity);
    const GraphMix mix = mixWith(-6.0f, 50.0f, 2.0f);
    float peak = 0.0f;
    for (int block = 0; block < 8; ++block) {
        std::vector<float> loud(1024 * 2);
        for (std::size_t i = 0; i < 1024; ++i)
            loud[2 * i] = loud[2 * i + 1] = 2.0f * float(std::sin(0.05 * double(block * 1024 + int(i))));
        QVERIFY(processOutputLimiter(stage, loud.data(), nullptr, loud.data(), 1024, kMixA, 0, 0, &mix));
        for (float sample : loud)
            peak = std::max(peak, std::fabs(sample));
    }
    QVERIFY2(peak <= 0.5012f, qPrintable(QString::number(peak)));
    // The lower bound rules out a stage that meets the ceiling merely by going silent.
    QVERIFY(peak > 0.3f);
}

void TestMonitorStage::handoverFramesAndLimit()
{
    MonitorStage stage(kDelayCapacity);
    const GraphMix mix = mixWith(-1.0f, 80.0f, 2.0f);
    auto block = constantBlock(64, 0.1f);
    QVERIFY(processOutputLimiter(stage, block.data(), nullptr, block.data(), 64, kMixA, 100, 0, &mix));

    MonitorHandover possible = monitorHandoverFrames(stage, kMixA, kMixB, 100, 0, &mix);
    QVERIFY(possible.possible);
    // The count is made of the side delay of 100, the look-ahead of 96 (2 ms) and a fixed 304, so
    // 500 frames.
    QCOMPARE(possible.frames, 100u + 96u + 304u);
    QCOMPARE(stage.mixKey, kMixA); // the test changes nothing

    // Anything that would need a reset makes the handover impossible.
    const GraphMix other = mixWith(-2.0f, 80.0f, 2.0f);
    // Each refusal differs from the accepted call in one respect: ceiling, delay, a current key
    // the stage does not hold, a new key equal to the current one, mute and bypass.
    QVERIFY(!monitorHandoverFrames(stage, kMixA, kMixB, 100, 0, &other).possible);
    QVERIFY(!monitorHandoverFrames(stage, kMixA, kMixB, 101, 0, &mix).possible);
    QVERIFY(!monitorHandoverFrames(stage, kMixB, kMixA, 100, 0, &mix).possible);
    QVERIFY(!monitorHandoverFrames(stage, kMixA, kMixA, 100, 0, &mix).possible);
    QVERIFY(!monitorHandoverFrames(stage, kMixA, kMixB, 100, kMonitorMuteBit, &mix).possible);
    QVERIFY(!monitorHandoverFrames(stage, kMixA, kMixB, 100, kMonitorBypassBit, &mix).possible);

    const std::uint64_t count = stage.limiter.oversampledCount;
    // Takes the same arguments as the query, but moves the stage to the new key. The next block
    // must then arrive under kMixB with the same delay and mix values to go on without a reset.
    const MonitorHandover committed = commitMonitorHandover(stage, kMixA, kMixB, 100, 0, &mix);
    QVERIFY(committed.possible);
    QCOMPARE(stage.mixKey, kMixB);
    QVERIFY(processOutputLimiter(stage, block.data(), nullptr, block.data(), 64, kMixB, 100, 0, &mix));
    QCOMPARE(stage.limiter.oversampledCount, count + 4 * 64); // the new mix continues without a reset

    // 4,000 + 96 + 304 = 4,400 frames is not below 4,097.
    MonitorStage longDelay(kDelayCapacity);
    // Processing accepts this delay because it fits the 4096-frame line; only the handover turns
    // it down.
    QVERIFY(processOutputLimiter(longDelay, block.data(), nullptr, block.data(), 64, kMixA, 4000, 0, &mix));
    QVERIFY(!monitorHandoverFrames(longDelay, kMixA, kMixB, 4000, 0, &mix).possible);
}

void TestMonitorStage::transferCarriesStateAndLines()
{
    MonitorStage from(kDelayCapacity);
    const GraphMix mix = mixWith(-3.0f, 60.0f, 3.0f);
    auto block = constantBlock(128, 0.2f);
    QVERIFY(processOutputLimiter(from, block.data(), block.data(), block.data(), 128, kMixA, 50, 0, &mix));
    // Fetched before the transfer, since afterwards the source stage no longer owns this buffer.
    const float *fromLine = from.sideDelayLine();

    MonitorStage same(kDelayCapacity);
    transferMonitorStage(from, same);
    QCOMPARE(same.mixKey, kMixA);
    QCOMPARE(same.ceiling, from.ceiling);
    QCOMPARE(same.reportedLatency, 144 + 32);
    QCOMPARE(same.limiter.oversampledCount, from.limiter.oversampledCount);
    QCOMPARE(same.sideDelayLine(), fromLine); // the lines were exchanged
    QCOMPARE(same.sideDelayLength, 50);
    // The position wraps at the delay length, not at the capacity: 128 frames through a line of 50
    // leave it at 28.
    QCOMPARE(same.sideDelayPosition, std::uint64_t(128 % 50));

    // A delay of 50 frames would fit into 1024, yet the line is not carried over: the differing
    // capacity decides. The delay length falls back to -1 and the position to 0, while the mix key
    // still moves.
    MonitorStage smaller(1024);
    transferMonitorStage(same, smaller);
    QCOMPARE(smaller.sideDelayLength, -1);
    QCOMPARE(smaller.sideDelayPosition, std::uint64_t(0));
    QCOMPARE(smaller.mixKey, kMixA);
}

} // namespace test_monitor_stage

// The class with Q_OBJECT lives in this .cpp, so its generated .moc has to be included after it,
// or the meta-object code is missing at link time.
QTEST_GUILESS_MAIN(test_monitor_stage::TestMonitorStage)
#include "test_monitor_stage.moc"
