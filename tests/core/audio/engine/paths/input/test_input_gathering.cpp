#include "core/audio/engine/engine_data.h"
#include "../../fake_session_graph.h"
#include "platform/host/timing/virtual_services.h"
#include "platform/host/vocabulary/wave_format.h"
#include "tests/fixtures/allocation_counter.h"

#include <QTest>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace test_input_gathering {

using namespace zolv::engine;
using zolv::engine::testing::FakeSessionGraph;
namespace host = zolv::platform::host;

namespace {

constexpr std::uint64_t kMicrophone = 1;
constexpr std::uint64_t kLine = 9;
constexpr std::uint64_t kMonitorMix = 30;
constexpr std::uint64_t kLiveMix = 40;
constexpr std::uint64_t kOtherMix = 50;

// An engine record with an input plan of one capture on a bare, running input path whose ring the
// test fills by hand: what the capture thread would have delivered.
class GatherEngine
{
public:
    GatherEngine(std::uint32_t rate, std::uint16_t channels, std::uint32_t period,
                 host::Services &services = host::realServices())
        : data(makeEngineData(&privacy, services))
        , path(makeInputPath(QString(), 0))
        , channels(channels)
        , rate(rate)
    {
        path->stream->format = host::makeWaveFormat(rate, channels, true, 32, 32, false).release();
        path->stream->periodFrames = period;
        path->running.store(1);
        path->captureWanted.store(1);
        plan.paths.push_back(path);
        plan.captures.push_back(makeInputCapture(path));
        data->currentInputPlan = &plan;
        data->microphoneSourceKey = kMicrophone;
        data->mixSettings = zolv::engine::testing::openMixSettings();
    }
    ~GatherEngine()
    {
        data->installedGraph = nullptr;
        data->currentOutputPlan = nullptr;
        data->currentInputPlan = nullptr;
    }

    InputCapture &capture() { return *plan.captures.front(); }
    InputLane &lane(std::size_t i) { return *capture().lanes[i]; }

    // Appends `frames` device frames; channel c of frame i is source(i, c).
    template <typename Source>
    void queue(std::uint64_t frames, Source &&source)
    {
        std::vector<float> frame(channels);
        for (std::uint64_t i = 0; i < frames; ++i) {
            for (std::uint16_t c = 0; c < channels; ++c)
                frame[c] = source(written, c);
            ++written;
            QVERIFY(path->captureRing.write(reinterpret_cast<const std::uint8_t *>(frame.data()), frame.size() * 4));
        }
    }
    void queueSine(std::uint64_t frames, double hz = 1000.0, double amplitude = 0.5)
    {
        queue(frames, [&](std::uint64_t i, std::uint16_t c) {
            return float(amplitude * (c % 2 == 0 ? 1.0 : 0.5) * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
        });
    }
    std::uint64_t queuedFrames() const { return path->captureRing.queued() / (channels * 4u); }

    void installGraph()
    {
        graph.spec.sources = {{kMicrophone, true}, {kLine, true}};
        graph.spec.mixes.resize(3);
        graph.spec.mixes[0].id = kMonitorMix;
        graph.spec.mixes[1].id = kLiveMix;
        graph.spec.mixes[2].id = kOtherMix;
        graph.spec.channels.resize(1);
        graph.spec.channels[0].id = 10;
        graph.spec.channels[0].sourceIds = {kMicrophone};
        graph.spec.sends.resize(1);
        graph.spec.sends[0].channelId = 10;
        graph.spec.sends[0].mixId = kMonitorMix;
        data->graphBlock = &zolv::engine::testing::fakeGraphOperations();
        data->installedGraph = graph.asSessionGraph();
    }

    std::uint8_t privacy = 0;
    EngineDataPtr data;
    std::shared_ptr<InputPath> path;
    InputPlan plan;
    FakeSessionGraph graph;
    std::uint16_t channels;
    std::uint32_t rate;
    std::uint64_t written = 0;
};

// An unprimed capture fed to one frame short of its target (as a 240-frame block reads it) stays
// silent; the last frame primes it.
void primeAtTheTarget(GatherEngine &engine)
{
    InputCapture &capture = engine.capture();
    engine.data->gatherInputs(240); // reads the target in force
    QCOMPARE(capture.primed, std::uint8_t(0));
    const std::uint64_t target = capture.softwareTargetFrames.load();
    engine.queueSine(target - engine.queuedFrames() - 1);
    engine.data->gatherInputs(240);
    QCOMPARE(capture.primed, std::uint8_t(0));
    engine.queueSine(1);
    engine.data->gatherInputs(240);
    QCOMPARE(capture.primed, std::uint8_t(1));
}

float peakOf(const InputLane &lane, std::size_t from, std::size_t to)
{
    float peak = 0.0f;
    for (std::size_t i = from; i < to; ++i)
        peak = std::max(peak, std::fabs(lane.block[2 * i]));
    return peak;
}

} // namespace

class TestInputGathering : public QObject
{
    Q_OBJECT

private slots:
    void primesAtTheQueueTarget_data();
    void primesAtTheQueueTarget();
    void overfullQueueIsTrimmedAndFadesIn();
    void ratioFollowsTheQueue_data();
    void ratioFollowsTheQueue();
    void skewIsLearntAndKeptThroughAnUnderrun();
    void packetStampsTeachTheSkewWithinASecond_data();
    void packetStampsTeachTheSkewWithinASecond();
    void agreeingStampsChangeNothing();
    void aHeldUpCaptureThreadLeavesTheSeededSkew();
    void settleSkipKeepsTheSeededSkew();
    void underrunRaisesTheTargetByTheLateness_data();
    void underrunRaisesTheTargetByTheLateness();
    void primeCutsAStartUpBacklog();
    void primesWhereTheWholeCycleIsServed_data();
    void primesWhereTheWholeCycleIsServed();
    void pairedLevelSurvivesAPacketCrossingTheWake();
    void settledExcessIsSkippedWithACrossfade_data();
    void settledExcessIsSkippedWithACrossfade();
    void resyncMarkDropsWhatCameBefore();
    void stopAndUnderrunReleaseTheCalibration();
    void otherLanesReplayTheConsumedFrames();
    void latencyTrimLowersTheTargetAfterTwoSeconds();
    void resetInputLaneRestartsTheOutputsItReaches();
    void gatheringDoesNotAllocate();
};

void TestInputGathering::primesAtTheQueueTarget_data()
{
    QTest::addColumn<std::uint32_t>("rate");
    QTest::addColumn<std::uint32_t>("period");
    QTest::addColumn<std::uint32_t>("pairingBlock");
    QTest::addColumn<std::uint32_t>("block");
    QTest::addColumn<quint64>("target");
    // The larger of a packet and need + margin + 2, and half a packet for the packets' swing.
    // need = ceil(1024 x 44100 / 48000 x 1.002) = 943, margin 89 (2 ms): 943 + 89 + 2 + 221.
    QTest::newRow("44.1 kHz, 10 ms") << 44100u << 441u << 0u << 1024u << quint64(1255);
    // need 481, margin 96: 579 above a packet, and 240.
    QTest::newRow("48 kHz, 10 ms, 480-frame blocks") << 48000u << 480u << 0u << 480u << quint64(819);
    // A long period: one packet dominates, and half of it.
    QTest::newRow("48 kHz, 40 ms period") << 48000u << 1920u << 0u << 240u << quint64(2880);
    // Paired with a 48-frame fast monitor: margin ceil(48000 x 12 / 48000) = 12; need 49: 63, and
    // a whole packet (the paired phase stands still, so the level drops by a packet at once).
    QTest::newRow("paired 1 ms capture") << 48000u << 48u << 48u << 48u << quint64(111);
    // The sound server's 2 ms pair: need 97, margin 24: 123 and a packet of 96.
    QTest::newRow("paired 2 ms capture") << 48000u << 96u << 96u << 96u << quint64(219);
    // A pairing block on a period above 3 ms keeps the 2 ms margin: 49 + 96 + 2 is below a packet.
    QTest::newRow("pairing ignored on a long period") << 48000u << 480u << 48u << 48u << quint64(720);
}

void TestInputGathering::primesAtTheQueueTarget()
{
    QFETCH(std::uint32_t, rate);
    QFETCH(std::uint32_t, period);
    QFETCH(std::uint32_t, pairingBlock);
    QFETCH(std::uint32_t, block);
    QFETCH(quint64, target);
    GatherEngine engine(rate, 2, period);
    engine.capture().pairingBlock = pairingBlock;
    addInputLane(engine.capture(), kMicrophone, 0, 1, true);

    engine.queueSine(target - 1);
    engine.data->gatherInputs(block);
    QCOMPARE(engine.capture().softwareTargetFrames.load(), std::uint64_t(target));
    QCOMPARE(engine.capture().primed, std::uint8_t(0));
    QCOMPARE(engine.capture().supply.primingFrames.load(), std::uint64_t(block));
    QCOMPARE(engine.queuedFrames(), std::uint64_t(target - 1)); // nothing consumed while priming
    QCOMPARE(peakOf(engine.lane(0), 0, block), 0.0f);

    engine.queueSine(1);
    engine.data->gatherInputs(block);
    QCOMPARE(engine.capture().primed, std::uint8_t(1));
    QVERIFY(engine.queuedFrames() < target);
    QCOMPARE(engine.capture().supply.rebufferCount.load(), std::uint64_t(0));
    QCOMPARE(engine.capture().priming.queuedFrames, std::uint64_t(target));
    QCOMPARE(engine.capture().priming.blockFrames, std::uint64_t(block));
}

void TestInputGathering::overfullQueueIsTrimmedAndFadesIn()
{
    {
        // Four times the target is still kept.
        GatherEngine full(48000, 2, 480);
        addInputLane(full.capture(), kMicrophone, 0, 1, true);
        full.queueSine(4 * 1365);
        full.data->gatherInputs(1024);
        QCOMPARE(full.capture().supply.backlogTrimCount.load(), std::uint64_t(0));
        QCOMPARE(full.capture().primed, std::uint8_t(1));
    }
    GatherEngine engine(48000, 2, 480);
    engine.installGraph();
    addInputLane(engine.capture(), kMicrophone, 0, 1, true);
    const std::uint64_t target = 1365; // need 1027 + 96 + 2 + half a 480-frame packet for 1024-frame blocks
    engine.queueSine(5 * target);
    engine.data->gatherInputs(1024);

    InputCapture &capture = engine.capture();
    QCOMPARE(capture.softwareTargetFrames.load(), target);
    QCOMPARE(capture.supply.backlogTrimCount.load(), std::uint64_t(1));
    QCOMPARE(capture.supply.backlogDroppedFrames.load(), 4 * target);
    QCOMPARE(engine.graph.restartedSources.load(), std::uint64_t(1)); // the lane's source restarted
    QCOMPARE(capture.primed, std::uint8_t(1)); // the trimmed queue is the target: primed at once
    // The first 384 output frames fade in from silence: frames 100 to 148 (one 1 kHz period) play
    // at gains of 0.26 to 0.39, the frames after the fade at full level.
    QCOMPARE(engine.lane(0).block[0], 0.0f);
    const float fading = peakOf(engine.lane(0), 100, 148);
    QVERIFY2(fading > 0.12f && fading < 0.2f, qPrintable(QString::number(fading)));
    QVERIFY(peakOf(engine.lane(0), 400, 1024) > 0.45f);
    QCOMPARE(capture.fadeInRemaining, 0u);
}

void TestInputGathering::ratioFollowsTheQueue_data()
{
    QTest::addColumn<std::uint32_t>("block");
    QTest::addColumn<qint64>("surplus");
    QTest::addColumn<double>("ratio");
    // 960 frames over the target at 48 kHz ask for the whole +0.002; the ratio moves by block / 4800.
    QTest::newRow("1024-frame block") << 1024u << qint64(960) << 1.0 + 0.002 * 1024.0 / 4800.0;
    QTest::newRow("480-frame block") << 480u << qint64(960) << 1.0 + 0.002 / 10.0;
    QTest::newRow("beyond the limit") << 480u << qint64(1500) << 1.0 + 0.002 / 10.0;
    // A quarter of the surplus: 5 ms of error over a capture's 5 s ask for 0.001, and the error's
    // integral over the block (5 ms x 10 ms x 0.01) adds to it.
    QTest::newRow("a quarter of the surplus") << 480u << qint64(240) << 1.0 + (0.001 + 0.01 * 0.005 * 0.01) / 10.0;
    QTest::newRow("at the target") << 480u << qint64(0) << 1.0;
}

void TestInputGathering::ratioFollowsTheQueue()
{
    QFETCH(std::uint32_t, block);
    QFETCH(qint64, surplus);
    QFETCH(double, ratio);
    GatherEngine engine(48000, 2, 480);
    addInputLane(engine.capture(), kMicrophone, 0, 1, true);
    const std::uint64_t target = block == 1024 ? 1365 : 819;
    // A primed capture (a surplus at the prime itself would be cut there).
    engine.capture().primed = 1;
    engine.queueSine(target + std::uint64_t(surplus));
    engine.data->gatherInputs(block);
    QCOMPARE(engine.capture().primed, std::uint8_t(1));
    QVERIFY(std::fabs(engine.capture().ratio - ratio) < 1e-12);
    QVERIFY(std::fabs(engine.capture().ratioPpm.load() - (ratio - 1.0) * 1e6) < 1e-6);
}

void TestInputGathering::skewIsLearntAndKeptThroughAnUnderrun()
{
    // A microphone 1000 ppm slow, its frames arriving evenly, read in 240-frame blocks. A ratio
    // proportional to the queue's error alone would settle 480 frames (10 ms) below the target;
    // the learnt skew brings the queue back to the target.
    GatherEngine engine(48000, 2, 480);
    addInputLane(engine.capture(), kMicrophone, 0, 1, true);
    InputCapture &capture = engine.capture();
    constexpr double kSkew = -0.001;
    constexpr std::uint64_t kTarget = 720; // a packet and half a packet
    double owed = 0.0;
    const auto runFor = [&](int blocks, double &meanQueue) {
        double sum = 0.0;
        for (int block = 0; block < blocks; ++block) {
            owed += 240.0 * (1.0 + kSkew);
            const auto arriving = std::uint64_t(owed);
            owed -= double(arriving);
            engine.queueSine(arriving);
            sum += double(engine.queuedFrames());
            engine.data->gatherInputs(240);
        }
        meanQueue = sum / blocks;
    };
    engine.queueSine(kTarget);
    double meanQueue = 0.0;
    runFor(30000, meanQueue); // 150 s
    runFor(2000, meanQueue);
    QCOMPARE(capture.softwareTargetFrames.load(), kTarget);
    QCOMPARE(capture.supply.rebufferCount.load(), std::uint64_t(0));
    QVERIFY2(std::abs(meanQueue - double(kTarget)) < 10.0, qPrintable(QString::number(meanQueue)));
    QVERIFY2(std::abs(capture.ratio - (1.0 + kSkew)) < 20e-6, qPrintable(QString::number(capture.ratio, 'g', 10)));

    // Running dry is no discontinuity: the capture primes again from the skew it learnt.
    engine.path->captureRing.skip((engine.queuedFrames() - 100) * 8);
    engine.data->gatherInputs(240);
    QCOMPARE(capture.supply.rebufferCount.load(), std::uint64_t(1));
    QCOMPARE(capture.primed, std::uint8_t(0));
    // It primes again at the target the underrun raised.
    primeAtTheTarget(engine);
    QVERIFY2(capture.ratio < 1.0 - 0.0009, qPrintable(QString::number(capture.ratio, 'g', 10)));

    // A resynchronisation is one: what was learnt goes.
    engine.path->resyncMark.store(engine.path->captureRing.writePosition.load());
    engine.data->gatherInputs(240);
    QCOMPARE(capture.drift.integral, 0.0);
    QCOMPARE(capture.ratio, 1.0);
}

namespace {

// A 48 kHz microphone `skew` off the engine's clock delivering 10 ms packets, each stamped with
// its device position and a time `jitterSeconds` off its true one at most (no stamps with
// `stamped` false), read in 240-frame blocks every 5 ms of engine time. Records the ratio and the
// law's integral after each block. With `underrunAt`, the queue runs dry before that block and
// `excessFrames` come in a burst (without stamps) ten blocks later.
struct SkewedMicrophone {
    double skew = 0.0;
    double jitterSeconds = 0.0;
    bool stamped = true;
    int underrunAt = 0;
    std::uint64_t excessFrames = 0;
    // A capture thread held up from `heldFrom` to `heldUntil` seconds, later and later (up to
    // `heldSeconds`) in queueing what it took with its stamp; then it catches up.
    double heldFrom = 0.0;
    double heldUntil = 0.0;
    double heldSeconds = 0.0;
    // With a clock: it reads the block's time, and each packet queued is noted as arriving then
    // (what the queue's trend watch spreads the level with).
    host::VirtualClock *clock = nullptr;

    std::vector<double> ratios;
    std::vector<double> integrals;
    std::minstd_rand random{3};
    std::uint64_t packets = 0;
    int blocksRun = 0;

    // `blocks` more blocks.
    void run(GatherEngine &engine, int blocks)
    {
        std::uniform_real_distribution<double> jitter(-jitterSeconds, jitterSeconds);
        const double packetSeconds = 480.0 / (48000.0 * (1.0 + skew));
        for (const int last = blocksRun + blocks; blocksRun < last;) {
            const int block = ++blocksRun;
            const double now = block * 0.005;
            const auto held = [&](double at) {
                return at >= heldFrom && at < heldUntil ? heldSeconds * (at - heldFrom) / (heldUntil - heldFrom) : 0.0;
            };
            if (clock)
                clock->advance(std::chrono::nanoseconds(std::llround(now * 1e9)) - std::chrono::nanoseconds(clock->nanoseconds()));
            for (; (packets + 1) * packetSeconds + held((packets + 1) * packetSeconds) <= now + 1e-12; ++packets) {
                engine.queueSine(480);
                if (clock)
                    engine.path->captureTiming.notePacket(480, clock->qpc(), clock->qpcFrequency());
                const double stamp = double(packets) * packetSeconds + (jitterSeconds > 0.0 ? jitter(random) : 0.0);
                if (stamped)
                    engine.path->captureTiming.record(480, 0, packets * 480, std::uint64_t(std::llround(stamp * 1e7)), 0, 0);
            }
            if (block == underrunAt)
                engine.path->captureRing.skip((engine.queuedFrames() - 100) * 8);
            if (underrunAt != 0 && block == underrunAt + 10)
                engine.queueSine(excessFrames);
            engine.data->gatherInputs(240);
            ratios.push_back(engine.capture().ratio);
            integrals.push_back(engine.capture().drift.integral);
        }
    }
};

} // namespace

// The packets' stamps tell the drift law a microphone's skew about a second after the start,
// instead of the ten to twenty seconds it takes to learn it from the queue (which sinks or swells
// by most of its target meanwhile at 1000 ppm).
void TestInputGathering::packetStampsTeachTheSkewWithinASecond_data()
{
    QTest::addColumn<double>("skewPpm");
    QTest::newRow("1000 ppm slow") << -1000.0;
    QTest::newRow("1000 ppm fast") << 1000.0;
    QTest::newRow("400 ppm slow") << -400.0;
}

void TestInputGathering::packetStampsTeachTheSkewWithinASecond()
{
    QFETCH(double, skewPpm);
    GatherEngine engine(48000, 2, 480);
    addInputLane(engine.capture(), kMicrophone, 0, 1, true);
    SkewedMicrophone microphone;
    microphone.skew = skewPpm * 1e-6;
    microphone.run(engine, 2000); // 10 s
    // A second of stamps (and the bin that ends it) and the law stands at the ratio the skew asks
    // for; from there it refines it from the queue by some ten ppm a second at most, instead of
    // learning it.
    const std::size_t afterASecond = 230;
    QVERIFY2(std::abs(microphone.integrals[afterASecond] * 1e6 - skewPpm) < 1.0,
             qPrintable(QString::number(microphone.integrals[afterASecond] * 1e6)));
    for (std::size_t block = afterASecond; block < microphone.integrals.size(); ++block)
        QVERIFY2(std::abs(microphone.integrals[block] * 1e6 - skewPpm) < 120.0,
                 qPrintable(QStringLiteral("%1 ppm after block %2").arg(microphone.integrals[block] * 1e6).arg(block)));
    QCOMPARE(engine.capture().supply.rebufferCount.load(), std::uint64_t(0));
}

// Stamps of a microphone on the engine's own clock, scattered by a scheduler's wake, leave the
// drift law exactly as it runs without any stamps: no seed, no ratio change.
void TestInputGathering::agreeingStampsChangeNothing()
{
    GatherEngine stampedEngine(48000, 2, 480);
    addInputLane(stampedEngine.capture(), kMicrophone, 0, 1, true);
    SkewedMicrophone stamped;
    stamped.jitterSeconds = 0.3e-3;
    stamped.run(stampedEngine, 1000);
    QVERIFY(!stampedEngine.capture().drift.clock.collecting()); // the estimate ended: the clocks agree

    GatherEngine bareEngine(48000, 2, 480);
    addInputLane(bareEngine.capture(), kMicrophone, 0, 1, true);
    SkewedMicrophone bare;
    bare.stamped = false;
    bare.run(bareEngine, 1000);
    QCOMPARE(stamped.ratios, bare.ratios);
    QCOMPARE(stamped.integrals, bare.integrals);
}

// A capture thread held up more and more for four seconds after the seed (the level sinks 1.5 ms
// meanwhile, as it would at some 400 ppm) and then catching up: the packets' stamps said what the
// device's clock does, and the queue's slope over the watches after them does not overrule it.
void TestInputGathering::aHeldUpCaptureThreadLeavesTheSeededSkew()
{
    host::VirtualServices services;
    GatherEngine engine(48000, 2, 480, services);
    addInputLane(engine.capture(), kMicrophone, 0, 1, true);
    SkewedMicrophone microphone;
    microphone.clock = &services.clock();
    microphone.skew = -400e-6;
    microphone.heldFrom = 1.5;
    microphone.heldUntil = 5.5;
    microphone.heldSeconds = 1.5e-3;
    microphone.run(engine, 2400); // 12 s
    for (std::size_t block = 230; block < microphone.integrals.size(); ++block)
        QVERIFY2(std::abs(microphone.integrals[block] * 1e6 + 400.0) < 120.0,
                 qPrintable(QStringLiteral("%1 ppm after block %2").arg(microphone.integrals[block] * 1e6).arg(block)));
    QCOMPARE(engine.capture().supply.rebufferCount.load(), std::uint64_t(0));
}

// A capture that re-primed after running dry (0.9 s in) is seeded while its settle watch runs;
// the burst that then stands above its target is skipped, and with it only what the law took
// from the burst: the seeded skew stays.
void TestInputGathering::settleSkipKeepsTheSeededSkew()
{
    GatherEngine engine(48000, 2, 480);
    addInputLane(engine.capture(), kMicrophone, 0, 1, true);
    SkewedMicrophone microphone;
    microphone.skew = -1000e-6;
    microphone.underrunAt = 180;
    microphone.excessFrames = 240;
    microphone.run(engine, 179);
    const InputCapture &capture = engine.capture();
    const std::uint64_t skipsBefore = capture.supply.settleSkipCount.load();
    microphone.run(engine, 221); // to 2 s
    QCOMPARE(capture.supply.rebufferCount.load(), std::uint64_t(1));
    QCOMPARE(capture.supply.settleSkipCount.load(), skipsBefore + 1);
    QVERIFY2(std::abs(capture.drift.integral * 1e6 + 1000.0) < 30.0, qPrintable(QString::number(capture.drift.integral * 1e6)));
}

// A capture of 10 ms packets runs dry while its last packet is `ageMs` old: the target grows by
// the packet's lateness (its age beyond a period), or by what the block lacked when that was more,
// and the next prime waits for the raised target.
void TestInputGathering::underrunRaisesTheTargetByTheLateness_data()
{
    QTest::addColumn<double>("ageMs");
    QTest::addColumn<quint64>("leftInQueue");
    QTest::addColumn<quint64>("lowest"); // the margin learnt, at least
    QTest::addColumn<quint64>("highest"); // and at most
    // 6 ms late: 288 frames, more than the 141 frames or so that the block lacked.
    QTest::newRow("a packet 6 ms late") << 16.0 << quint64(100) << quint64(288) << quint64(300);
    // On time: what 100 frames could not give of the block's 241.
    QTest::newRow("on time") << 5.0 << quint64(100) << quint64(100) << quint64(241);
}

void TestInputGathering::underrunRaisesTheTargetByTheLateness()
{
    QFETCH(double, ageMs);
    QFETCH(quint64, leftInQueue);
    QFETCH(quint64, lowest);
    QFETCH(quint64, highest);
    GatherEngine engine(48000, 2, 480);
    addInputLane(engine.capture(), kMicrophone, 0, 1, true);
    InputCapture &capture = engine.capture();
    constexpr std::uint64_t kStart = 720; // a packet and half a packet
    engine.queueSine(kStart);
    engine.data->gatherInputs(240);
    QCOMPARE(capture.softwareTargetFrames.load(), kStart);
    QCOMPARE(capture.primed, std::uint8_t(1));

    engine.path->captureRing.skip((engine.queuedFrames() - leftInQueue) * 8);
    const host::Clock &clock = engine.data->services.clock();
    engine.path->captureTiming.lastPacketQpc.store(clock.qpc() - std::int64_t(ageMs * 1e-3 * double(clock.qpcFrequency())));
    engine.data->gatherInputs(240);
    QCOMPARE(capture.supply.rebufferCount.load(), std::uint64_t(1));
    QCOMPARE(capture.primed, std::uint8_t(0));
    engine.data->gatherInputs(240); // reads the raised target
    const std::uint64_t raised = capture.softwareTargetFrames.load();
    QVERIFY2(raised >= kStart + lowest && raised <= kStart + highest, qPrintable(QString::number(raised)));
    primeAtTheTarget(engine);
}

// A backlog that stood in the ring before the first block (under four times the target, so no
// trim) goes at the prime: the capture starts at its target, and plays the newest frames.
void TestInputGathering::primeCutsAStartUpBacklog()
{
    GatherEngine engine(48000, 2, 480);
    addInputLane(engine.capture(), kMicrophone, 0, 1, true);
    InputCapture &capture = engine.capture();
    constexpr std::uint64_t kTarget = 720;
    engine.queueSine(kTarget + 2000);
    engine.data->gatherInputs(240);
    QCOMPARE(capture.primed, std::uint8_t(1));
    QCOMPARE(capture.supply.backlogTrimCount.load(), std::uint64_t(0));
    QCOMPARE(capture.supply.primeSkippedFrames.load(), std::uint64_t(2000));
    QCOMPARE(capture.priming.queuedFrames, kTarget);
    // What is left is the target less one block's frames (the ratio stays at 1 at the target).
    const std::uint64_t left = engine.queuedFrames();
    QVERIFY2(left >= kTarget - 242 && left <= kTarget - 238, qPrintable(QString::number(left)));
    // A queue a packet above the target at the prime is not cut: the law moves that.
    GatherEngine near(48000, 2, 480);
    addInputLane(near.capture(), kMicrophone, 0, 1, true);
    near.queueSine(kTarget + 480);
    near.data->gatherInputs(240);
    QCOMPARE(near.capture().primed, std::uint8_t(1));
    QCOMPARE(near.capture().supply.primeSkipCount.load(), std::uint64_t(0));
}

// A 2 ms capture paired with the monitor, started while the engine owed a longer first cycle (240
// frames in blocks of 96, 96 and 48, as after the switch from 5 ms pacing): three packets are queued
// when that cycle runs, one more comes before each later cycle. The capture primes at the start of
// a cycle whose every block it can serve, and from then on every block finds its queue at the
// target (the model: a packet in and a block out per cycle), never short.
void TestInputGathering::primesWhereTheWholeCycleIsServed_data()
{
    QTest::addColumn<bool>("carried"); // part of the first cycle is carried over to the next one
    QTest::newRow("a long first cycle") << false;
    QTest::newRow("a first cycle held back in part") << true;
}

void TestInputGathering::primesWhereTheWholeCycleIsServed()
{
    QFETCH(bool, carried);
    constexpr std::uint32_t kPeriod = 96;
    constexpr std::uint64_t kTarget = 219;
    GatherEngine engine(48000, 2, kPeriod);
    engine.capture().pairingBlock = kPeriod;
    addInputLane(engine.capture(), kMicrophone, 0, 1, true);
    InputCapture &capture = engine.capture();
    WasapiAudio::Data &data = *engine.data;
    // One timer cycle of `frames` in blocks of at most 96, `after` more frames owed beyond it.
    const auto cycle = [&](std::uint32_t frames, std::uint64_t after) {
        for (std::uint32_t done = 0; done < frames;) {
            const std::uint32_t block = std::min(frames - done, kPeriod);
            data.cycleFramesBeforeBlock = done;
            data.cycleFramesAfterBlock = frames - done - block + after;
            data.gatherInputs(block);
            done += block;
        }
        data.cycleFramesBeforeBlock = data.cycleFramesAfterBlock = 0;
    };

    engine.queueSine(3 * kPeriod);
    if (carried)
        cycle(192, 48);
    else
        cycle(240, 0);
    QCOMPARE(capture.primed, std::uint8_t(0));
    engine.queueSine(kPeriod);
    cycle(carried ? 144 : 96, 0);
    QCOMPARE(capture.primed, std::uint8_t(1));
    QCOMPARE(capture.priming.queuedFrames, kTarget + (carried ? 48u : 0u));
    for (int i = 0; i < 200; ++i) {
        engine.queueSine(kPeriod);
        const std::uint64_t found = engine.queuedFrames();
        QVERIFY2(found + 2 >= kTarget && found <= kTarget + 2,
                 qPrintable(QStringLiteral("cycle %1: %2 frames queued").arg(i).arg(found)));
        cycle(kPeriod, 0);
    }
    QCOMPARE(capture.supply.rebufferCount.load(), std::uint64_t(0));
    QCOMPARE(capture.supply.underrunFrames.load(), std::uint64_t(0));
}

// Paired, a packet arrives a period apart and the engine wakes a period apart: the level a block
// finds stands at one end of a packet's span until the clocks' drift carries an arrival past the
// wake, and then it finds a whole packet less. Primed at the target, that block is still served.
void TestInputGathering::pairedLevelSurvivesAPacketCrossingTheWake()
{
    constexpr std::uint32_t kPeriod = 96;
    GatherEngine engine(48000, 2, kPeriod);
    engine.capture().pairingBlock = kPeriod;
    addInputLane(engine.capture(), kMicrophone, 0, 1, true);
    InputCapture &capture = engine.capture();
    engine.data->gatherInputs(kPeriod);
    const std::uint64_t target = capture.softwareTargetFrames.load();
    engine.queueSine(target);
    engine.data->gatherInputs(kPeriod);
    QCOMPARE(capture.primed, std::uint8_t(1));
    // Packets just before each wake, then one just after it: that block finds a packet less.
    for (int i = 0; i < 20; ++i) {
        engine.queueSine(kPeriod);
        engine.data->gatherInputs(kPeriod);
    }
    engine.data->gatherInputs(kPeriod);
    for (int i = 0; i < 20; ++i) {
        engine.queueSine(kPeriod);
        engine.data->gatherInputs(kPeriod);
    }
    QCOMPARE(capture.supply.rebufferCount.load(), std::uint64_t(0));
    QCOMPARE(capture.supply.underrunFrames.load(), std::uint64_t(0));
}

// A capture that primed and then stood `excess` frames above its target (the packets of a stall
// coming in at once): half a second later the excess goes at once, crossfaded. Against the model
// of the sine queued: no sample steps further than the sine's own slope and the crossfade's share,
// and the sine never fades through silence (its amplitude over every millisecond stays near the
// full one). The excess makes the sine's phase jump by about a sixth of a cycle (a plain skip would
// step by half the amplitude; a crossfade of two sines 60 degrees apart dips to cos 30 = 0.87).
void TestInputGathering::settledExcessIsSkippedWithACrossfade_data()
{
    QTest::addColumn<int>("excess");
    QTest::addColumn<bool>("skips");
    QTest::newRow("8.2 ms above the target") << 393 << true;
    QTest::newRow("0.9 ms above") << 43 << false;
}

void TestInputGathering::settledExcessIsSkippedWithACrossfade()
{
    QFETCH(int, excess);
    QFETCH(bool, skips);
    constexpr double kHz = 997.0;
    constexpr double kAmplitude = 0.5;
    GatherEngine engine(48000, 2, 480);
    addInputLane(engine.capture(), kMicrophone, 0, 1, true);
    InputCapture &capture = engine.capture();
    constexpr std::uint64_t kTarget = 720;
    engine.queueSine(kTarget, kHz, kAmplitude);
    engine.data->gatherInputs(240);
    QCOMPARE(capture.primed, std::uint8_t(1));
    engine.queueSine(std::uint64_t(excess), kHz, kAmplitude);
    std::vector<float> out;
    // The capture delivers what the blocks take: the queue stands where it was put until the skip.
    for (int block = 0; block < 150; ++block) {
        const std::uint64_t standing =
            kTarget - 240 + (capture.supply.settleSkipCount.load() == 0 ? std::uint64_t(excess) : 0);
        if (engine.queuedFrames() < standing + 240)
            engine.queueSine(standing + 240 - engine.queuedFrames(), kHz, kAmplitude);
        engine.data->gatherInputs(240);
        for (std::size_t i = 0; i < 240; ++i)
            out.push_back(engine.lane(0).block[2 * i]);
    }
    QCOMPARE(capture.supply.settleSkipCount.load(), std::uint64_t(skips ? 1 : 0));
    QCOMPARE(capture.supply.rebufferCount.load(), std::uint64_t(0));
    QCOMPARE(capture.supply.backlogTrimCount.load(), std::uint64_t(0));
    // The law's proportional term drains a few frames of the excess during the watch.
    if (skips)
        QVERIFY2(std::abs(std::int64_t(capture.supply.settleSkippedFrames.load()) - excess) <= 12,
                 qPrintable(QString::number(capture.supply.settleSkippedFrames.load())));
    const std::size_t settled = 960; // past the converter's and the DC blocker's start
    const double slope = 2.0 * std::numbers::pi * kHz / 48000.0 * kAmplitude;
    const double crossfadeShare = 2.0 * kAmplitude / 241.0;
    double worstStep = 0.0;
    for (std::size_t i = settled; i < out.size(); ++i)
        worstStep = std::max(worstStep, double(std::fabs(out[i] - out[i - 1])));
    QVERIFY2(worstStep <= 1.05 * slope + crossfadeShare, qPrintable(QString::number(worstStep)));
    double lowestPeak = kAmplitude;
    for (std::size_t from = settled; from + 48 <= out.size(); from += 48) {
        float peak = 0.0f;
        for (std::size_t i = from; i < from + 48; ++i)
            peak = std::max(peak, std::fabs(out[i]));
        lowestPeak = std::min(lowestPeak, double(peak));
    }
    QVERIFY2(lowestPeak > 0.8 * kAmplitude, qPrintable(QString::number(lowestPeak)));
}

void TestInputGathering::resyncMarkDropsWhatCameBefore()
{
    GatherEngine engine(48000, 2, 480);
    engine.installGraph();
    addInputLane(engine.capture(), kMicrophone, 0, 1, true);
    engine.queueSine(2000);
    engine.data->gatherInputs(480);
    QCOMPARE(engine.capture().primed, std::uint8_t(1));

    // The capture thread dropped a chunk: everything queued before the mark is stale.
    const std::uint64_t mark = engine.path->captureRing.writePosition.load();
    engine.queueSine(1200);
    engine.path->resyncMark.store(mark);
    engine.data->gatherInputs(480);
    QCOMPARE(engine.capture().seenResyncMark, mark);
    // Reading restarted at the mark: this block consumed one block's worth of the frames after it.
    const std::uint64_t consumedAfterMark = (engine.path->captureRing.readPosition.load() - mark) / 8;
    QVERIFY2(consumedAfterMark >= 470 && consumedAfterMark <= 490, qPrintable(QString::number(consumedAfterMark)));
    QCOMPARE(engine.capture().primed, std::uint8_t(1)); // 1200 frames are past the target again
    QCOMPARE(engine.graph.restartedSources.load(), std::uint64_t(1));
    QCOMPARE(engine.graph.lastSourceKey, kMicrophone);
    QVERIFY(engine.queuedFrames() < 1200);

    // A mark outside the queue only resets.
    engine.path->resyncMark.store(mark + 1000000);
    engine.data->gatherInputs(480);
    QCOMPARE(engine.capture().primed, std::uint8_t(0));
    QCOMPARE(engine.graph.restartedSources.load(), std::uint64_t(2));
}

void TestInputGathering::stopAndUnderrunReleaseTheCalibration()
{
    GatherEngine engine(48000, 2, 480);
    addInputLane(engine.capture(), kMicrophone, 0, 1, true);
    WasapiAudio::Data &d = *engine.data;
    const auto armCalibration = [&d] {
        d.calibrationSourceKey.store(kMicrophone);
        d.calibrationArmedKey.store(kMicrophone);
    };

    // Exactly the target: the first block primes; with the queue cut to 240 frames the second runs short.
    engine.queueSine(1059);
    d.gatherInputs(480);
    QCOMPARE(engine.capture().primed, std::uint8_t(1));
    engine.path->captureRing.skip((engine.queuedFrames() - 240) * 8);
    armCalibration();
    const std::uint64_t generation = d.calibrationGeneration.load();
    d.gatherInputs(480);
    InputCapture &capture = engine.capture();
    QCOMPARE(capture.primed, std::uint8_t(0));
    QCOMPARE(capture.supply.rebufferCount.load(), std::uint64_t(1));
    const std::uint64_t produced = capture.supply.lastShortSupply.producedEngineFrames.load();
    QVERIFY(produced < 480);
    QCOMPARE(capture.supply.underrunFrames.load(), 480 - produced);
    QCOMPARE(capture.supply.lastShortSupply.requestedEngineFrames.load(), std::uint64_t(480));
    QCOMPARE(capture.supply.lastShortSupply.sincePrime.requestedEngineFrames.load(), std::uint64_t(960));
    QCOMPARE(engine.queuedFrames(), std::uint64_t(0));
    QCOMPARE(d.calibrationSourceKey.load(), std::uint64_t(0));
    QCOMPARE(d.calibrationGeneration.load(), generation + 1);
    for (std::size_t i = produced; i < 480; ++i)
        QCOMPARE(engine.lane(0).block[2 * i], 0.0f);

    // A stopped path drops its queue and gives silence, and releases the calibration too.
    engine.queueSine(2000);
    d.gatherInputs(480);
    armCalibration();
    engine.path->running.store(0);
    d.gatherInputs(480);
    QCOMPARE(engine.queuedFrames(), std::uint64_t(0));
    QCOMPARE(capture.wasRunning, std::uint8_t(0));
    QCOMPARE(peakOf(engine.lane(0), 0, 480), 0.0f);
    QCOMPARE(engine.lane(0).peakLeft.load(), 0.0f);
    QCOMPARE(d.calibrationArmedKey.load(), std::uint64_t(0));
    QCOMPARE(d.calibrationGeneration.load(), generation + 2);
    // Another source's calibration is left alone.
    d.calibrationSourceKey.store(kLine);
    d.calibrationArmedKey.store(kLine);
    d.gatherInputs(480);
    QCOMPARE(d.calibrationArmedKey.load(), kLine);
}

void TestInputGathering::otherLanesReplayTheConsumedFrames()
{
    // Channels 2 and 3 carry half of channels 0 and 1: the second lane must deliver half the first.
    GatherEngine engine(44100, 4, 441);
    addInputLane(engine.capture(), kMicrophone, 0, 1, true);
    addInputLane(engine.capture(), kLine, 2, 3, false);
    const auto source = [&](std::uint64_t i, std::uint16_t c) {
        const double value = 0.6 * std::sin(2 * std::numbers::pi * (c % 2 == 0 ? 440.0 : 660.0) * double(i) / 44100.0);
        return float(c >= 2 ? value / 2 : value);
    };
    engine.queue(1500, source);
    const std::uint64_t before = engine.path->captureRing.readPosition.load();
    engine.data->gatherInputs(1024);
    const std::uint64_t consumed = (engine.path->captureRing.readPosition.load() - before) / 16;
    QVERIFY(consumed > 900 && consumed < 960); // one block's worth at 44.1 kHz, taken once
    for (int block = 0; block < 3; ++block) {
        engine.queue(941, source);
        engine.data->gatherInputs(1024);
        for (std::size_t i = 0; i < 2048; ++i)
            QVERIFY(std::fabs(engine.lane(1).block[i] - 0.5f * engine.lane(0).block[i]) < 1e-6f);
    }
    QVERIFY(engine.lane(0).peakLeft.load() > 0.5f);
    QVERIFY(std::fabs(engine.lane(1).peakLeft.load() - 0.5f * engine.lane(0).peakLeft.load()) < 1e-6f);

    // A block that runs dry: the second lane replays exactly the frames the first took, not one
    // more (what lies beyond them in the scratch is stale).
    std::fill(engine.capture().scratch.begin(), engine.capture().scratch.end(), 100.0f);
    engine.data->gatherInputs(1024);
    QCOMPARE(engine.capture().supply.rebufferCount.load(), std::uint64_t(1));
    for (std::size_t i = 0; i < 2048; ++i)
        QVERIFY2(std::fabs(engine.lane(1).block[i] - 0.5f * engine.lane(0).block[i]) < 1e-6f, qPrintable(QString::number(i)));
}

void TestInputGathering::latencyTrimLowersTheTargetAfterTwoSeconds()
{
    // A fixed-period capture paired with a 48-frame monitor, its queue kept 3 ms above the need.
    GatherEngine engine(48000, 2, 48);
    addInputLane(engine.capture(), kMicrophone, 0, 1, true);
    InputCapture &capture = engine.capture();
    capture.pairingBlock = 48;
    capture.fixedPeriodMark = 1;
    const std::uint64_t need = 49;
    // Sets the queue to exactly `surplus` frames above the need before a block.
    const auto keepSurplus = [&](std::uint64_t surplus) {
        const std::uint64_t queued = engine.queuedFrames();
        if (queued < need + surplus)
            engine.queueSine(need + surplus - queued);
        else
            engine.path->captureRing.skip((queued - need - surplus) * 8);
        engine.data->gatherInputs(48);
    };
    // While inactive a surplus must reach 2 ms + 2 frames (98) before the count starts: 1 ms + 2
    // (50) up to 97 for longer than 2 s starts nothing.
    for (std::uint64_t surplus : {std::uint64_t(50), std::uint64_t(97)})
        for (int block = 0; block < 2100; ++block) {
            keepSurplus(surplus);
            QVERIFY2(capture.surplusFrames == 0 && capture.surplusTrimActive == 0,
                     qPrintable(QStringLiteral("surplus %1: %2 frames counted").arg(surplus).arg(capture.surplusFrames)));
        }
    for (int block = 0; block < 1999; ++block) // 1999 x 48 = 95,952 frames: not yet 2 s
        keepSurplus(150);
    QVERIFY2(capture.surplusTrimActive == 0, qPrintable(QString::number(capture.surplusFrames)));
    keepSurplus(150);
    keepSurplus(150);
    QCOMPARE(capture.surplusTrimActive, std::uint8_t(1));
    // Once active, 1 ms above the need keeps it; less ends it.
    keepSurplus(51);
    QCOMPARE(capture.surplusTrimActive, std::uint8_t(1));
    keepSurplus(45);
    QCOMPARE(capture.surplusTrimActive, std::uint8_t(0));
    QCOMPARE(capture.surplusFrames, 0u);
}

void TestInputGathering::resetInputLaneRestartsTheOutputsItReaches()
{
    GatherEngine engine(48000, 2, 480);
    engine.installGraph();
    WasapiAudio::Data &d = *engine.data;
    d.monitorMixKey = kMonitorMix;
    d.liveMixKey = kLiveMix;
    OutputPath monitor;
    OutputPath live;
    OutputPath other;
    OutputPlan outputs;
    outputs.lanes = {{&monitor, kMonitorMix, 1, 0}, {&live, kLiveMix, 0, 0}, {&other, kOtherMix, 0, 0}};
    d.currentOutputPlan = &outputs;
    engine.graph.restartMixes.reset = {kOtherMix, 0, 0, 0, 0};

    // The microphone reaches the monitor mix by its route and the other mix by the graph's report.
    d.resetInputLane(kMicrophone, true);
    QCOMPARE(monitor.laneResetCounter.load(), std::uint64_t(1));
    QCOMPARE(live.laneResetCounter.load(), std::uint64_t(0));
    QCOMPARE(other.laneResetCounter.load(), std::uint64_t(1));
    QCOMPARE(engine.graph.restartedSources.load(), std::uint64_t(1));

    // A replaced input is forgotten, not restarted; its routes still restart the lanes.
    engine.graph.restartMixes = {};
    d.resetInputLane(kMicrophone, false);
    QCOMPARE(engine.graph.forgottenSources.load(), std::uint64_t(1));
    QCOMPARE(engine.graph.restartedSources.load(), std::uint64_t(1));
    QCOMPARE(monitor.laneResetCounter.load(), std::uint64_t(2));
    QCOMPARE(other.laneResetCounter.load(), std::uint64_t(1));

    // While the monitor previews the live mix, the main entry follows the live mix instead.
    d.mixSettings.previewLive = true;
    d.resetInputLane(kMicrophone, true);
    QCOMPARE(monitor.laneResetCounter.load(), std::uint64_t(2));

    // The calibration of the source is released even without a graph.
    d.installedGraph = nullptr;
    d.calibrationSourceKey.store(kMicrophone);
    d.calibrationArmedKey.store(kMicrophone);
    d.resetInputLane(kMicrophone, true);
    QCOMPARE(d.calibrationArmedKey.load(), std::uint64_t(0));
    QCOMPARE(d.calibrationSourceKey.load(), std::uint64_t(0));
}

void TestInputGathering::gatheringDoesNotAllocate()
{
    GatherEngine engine(44100, 4, 441);
    engine.installGraph();
    OutputPath monitor;
    OutputPlan outputs;
    outputs.lanes = {{&monitor, kMonitorMix, 1, 0}};
    engine.data->currentOutputPlan = &outputs;
    engine.data->mixSettings.microphoneNoiseGate = true;
    addInputLane(engine.capture(), kMicrophone, 0, 1, true);
    addInputLane(engine.capture(), kLine, 2, 3, false);
    engine.queueSine(5000); // trimmed at the first block
    std::size_t allocations = 0;
    for (int block = 0; block < 20; ++block) {
        engine.queueSine(block % 5 == 4 ? 100 : 941); // an underrun now and then
        allocations += zolv::testing::countAllocations([&] { engine.data->gatherInputs(1024); }).first;
    }
    engine.path->resyncMark.store(engine.path->captureRing.writePosition.load());
    allocations += zolv::testing::countAllocations([&] { engine.data->gatherInputs(1024); }).first;
    QCOMPARE(allocations, std::size_t(0));
    QVERIFY(engine.capture().supply.backlogTrimCount.load() >= 1);
    QVERIFY(engine.capture().supply.rebufferCount.load() >= 1);
    QVERIFY(monitor.laneResetCounter.load() >= 2);
}

} // namespace test_input_gathering

QTEST_GUILESS_MAIN(test_input_gathering::TestInputGathering)
#include "test_input_gathering.moc"
