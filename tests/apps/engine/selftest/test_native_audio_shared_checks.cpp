/*
 * Drives two shared checks, the monitor volume ramp and the input conversion refill, on engine
 * data assembled by hand. For the ramp, a helper object wires a five-mix graph, one constant input
 * and two output paths together and runs blocks on the calling thread until the monitor has
 * settled. Standard error is redirected around the ramp check, so a passing run must stay silent
 * and a failing one must print its exact step. The refill test instead fills an input path with
 * leftovers from an earlier run and checks that they have no effect.
 */
#include "apps/engine/selftest/shared_checks.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/graph/session_graph.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/vocabulary/wave_format.h"

#include <QTest>

#include <cmath>
#include <cstdio>
#include <vector>

// The checks several groups of the native audio contract share, run on engines built for them.

namespace test_native_audio_shared_checks {

using namespace zolv::engine;
using namespace zolv::engine::selftest;
using namespace zolv::platform::host;
using zolv::session::GraphSpec;
using zolv::session::SessionGraph;

namespace {

// The graph's source and RampEngine's input lane both carry this key, which ties the constant
// block to the graph.
constexpr std::uint64_t kSource = 2;
constexpr std::uint64_t kChannel = 12;

// Source 2 through channel 12 into mixes 20 to 24 at send gains 0, 0.25, 0.5, 0.75 and 1.
GraphSpec fiveMixSession()
{
    GraphSpec spec;
    spec.sources.push_back({.id = kSource});
    zolv::session::GraphChannel channel;
    channel.id = kChannel;
    channel.sourceIds = {kSource};
    spec.channels.push_back(channel);
    for (std::uint64_t i = 0; i < 5; ++i) {
        zolv::session::GraphMix mix;
        mix.id = 20 + i;
        spec.mixes.push_back(mix);
        zolv::session::GraphSend send;
        send.id = 30 + i;
        send.channelId = kChannel;
        send.mixId = 20 + i;
        // For i = 3 this is 0.75 on the send into mix 23, so an input of 0.6 arrives there as
        // 0.45; mix 24 has gain 1 and keeps 0.6. The ramp rows expect these two levels.
        send.gain = 0.25f * float(i);
        spec.sends.push_back(send);
    }
    return spec;
}

// An engine without a thread whose blocks carry a constant 0.6 on source 2: the monitor plays mix
// `monitorMix`, the live output mix 21.
class RampEngine
{
public:
    explicit RampEngine(std::uint64_t monitorMix) : data(makeEngineData(&privacy)), audio(WasapiAudio::borrow(*data))
    {
        graph = SessionGraph::create(fiveMixSession(), 48000, 1024);
        if (!graph)
            qFatal("graph not built");
        WasapiAudio::Data &d = *data;
        d.sessionOnly.store(1);
        d.mixSettings.micMuted = false;
        d.mixSettings.emergency = false;
        d.voiceChain = std::make_shared<zolv::audio::VoiceChain>(48000);
        d.mainMonitorStage = std::make_shared<private_audio::MonitorStage>(kMainMonitorDelayFrames);
        // A plain pointer to the stage that mainMonitorStage owns, so replacing that stage means
        // setting this one again.
        d.monitorStage = d.mainMonitorStage.get();
        d.graphBlock = &sessionGraphBlockOperations();
        d.installedGraph = graph.get();
        d.installedGraphKey.store(1);
        d.monitorMixKey = monitorMix;
        d.liveMixKey = 21;
        auto lane = std::make_unique<InputLane>();
        lane->sourceKey = kSource;
        lane->block.fill(0.6f);
        auto capture = std::make_unique<InputCapture>();
        capture->lanes.push_back(std::move(lane));
        inputs.captures.push_back(std::move(capture));
        d.currentInputPlan = &inputs;
        for (auto &path : paths) {
            path.running.store(1);
            path.startFlag.store(1);
        }
        // The first path carries the monitor's mix and the second the live mix, with the same keys
        // as monitorMixKey and liveMixKey above.
        outputs.lanes = {{&paths[0], monitorMix, 1, 0}, {&paths[1], 21, 0, 0}};
        d.currentOutputPlan = &outputs;
    }
    ~RampEngine()
    {
        // The engine data holds plain pointers to the plans and the graph, which are members
        // declared after it and so destroyed before it. They are taken out first, so stop() and
        // the later destruction of the data no longer find them.
        data->currentInputPlan = nullptr;
        data->currentOutputPlan = nullptr;
        data->installedGraph = nullptr;
        data->stop();
    }
    // Blocks until the monitor's limiter delay has passed.
    bool settle()
    {
        // Sixteen blocks of 256 frames make 4096 frames. Nothing here plays the two output paths,
        // so their queued frames are dropped after each block to keep them from piling up. The
        // first block that fails ends the run with false.
        for (int i = 0; i < 16; ++i) {
            if (!data->processBlock(256))
                return false;
            for (auto &path : paths)
                path.lane.dropQueued();
        }
        return true;
    }

    // The order of these members matters: data is built with the address of privacy and audio
    // borrows from data, so each must be declared after what it uses.
    std::uint8_t privacy = 0;
    EngineDataPtr data;
    WasapiAudio audio;
    std::unique_ptr<SessionGraph> graph;
    InputPlan inputs;
    OutputPath paths[2];
    OutputPlan outputs;
};

// What standard error carried while `body` ran.
template <typename Body>
QByteArray capturedErrors(Body body)
{
    // Flushed before the switch so that text buffered earlier still goes to the real standard
    // error and not into the capture.
    std::fflush(stderr);
    FILE *file = std::tmpfile();
    const int saved = dup(2);
    dup2(fileno(file), 2);
    body();
    // Flushed again before descriptor 2 is restored, or buffered text of the body would miss the
    // file.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // The duplicated descriptor shares its offset with the file, which stands at the end after the
    // writes, so reading has to start over from the beginning.
    std::rewind(file);
    QByteArray text;
    char buffer[1024];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, qsizetype(n));
    std::fclose(file);
    return text;
}

} // namespace

class TestNativeAudioSharedChecks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void monitorVolumeRampHolds_data();
    void monitorVolumeRampHolds();
    void rampFailsAtItsStepOnABrokenVolume();
    void refillGathersFromTwoPushes();
};

void TestNativeAudioSharedChecks::initTestCase()
{
    processDiscoverySelection().beginRegressionInstall();
    processDiscoverySelection().completeRegressionInstall();
    QVERIFY(regressionDiscoveryInstalled());
}

void TestNativeAudioSharedChecks::monitorVolumeRampHolds_data()
{
    QTest::addColumn<quint64>("monitorMix");
    QTest::addColumn<float>("level");
    QTest::newRow("monitor at 0.6") << quint64(24) << 0.6f;
    QTest::newRow("monitor at 0.45") << quint64(23) << 0.45f;
}

void TestNativeAudioSharedChecks::monitorVolumeRampHolds()
{
    QFETCH(quint64, monitorMix);
    QFETCH(float, level);
    RampEngine engine(monitorMix);
    QVERIFY(engine.settle());
    // With two samples per frame, index 500 is the first channel of frame 250, near the end of the
    // last 256-frame block.
    QVERIFY(std::fabs(engine.data->monitorBlock[2 * 250] - level) < 1e-4f);
    // A failed QVERIFY in the lambda leaves only the lambda, so capturedErrors still restores
    // standard error.
    const QByteArray errors = capturedErrors([&] {
        QVERIFY(checkMonitorVolumeRamp({&engine.audio, engine.data.get(), engine.graph.get()}, level));
    });
    QVERIFY2(errors.isEmpty(), errors.constData());
    // Twice in a row: the check leaves the monitor at full volume.
    QVERIFY(checkMonitorVolumeRamp({&engine.audio, engine.data.get(), engine.graph.get()}, level));
}

void TestNativeAudioSharedChecks::rampFailsAtItsStepOnABrokenVolume()
{
    // The ramp is given the wrong level: the monitor never reaches a quarter of it.
    RampEngine engine(24);
    // Mix 24 carries 0.6, a quarter of which is 0.15, while a quarter of the 0.3 passed below is
    // 0.075.
    QVERIFY(engine.settle());
    bool passed = true;
    const QByteArray errors = capturedErrors(
        [&] { passed = checkMonitorVolumeRamp({&engine.audio, engine.data.get(), engine.graph.get()}, 0.3f); });
    QVERIFY(!passed);
    QCOMPARE(errors, QByteArray("native audio ownership contract failed at 9104\n"));
}

void TestNativeAudioSharedChecks::refillGathersFromTwoPushes()
{
    std::uint8_t privacy = 0;
    EngineDataPtr data = makeEngineData(&privacy);
    auto input = makeInputPath(QStringLiteral("synthetic-wired-mic"), 0);
    StreamClient &stream = *input->stream;
    // release() gives up the returned owner's hold, so the format is not freed at the end of this
    // statement while the stream points to it.
    stream.format = makeWaveFormat(44100, 2, true, 32, 32, false).release();
    // 441 frames are 10 ms at 44100 Hz, and the buffer holds two such periods.
    stream.periodFrames = 441;
    stream.bufferFrames = 882;
    input->running.store(1);
    InputPlan plan;
    plan.captures.push_back(makeInputCapture(input));
    InputCapture &group = *plan.captures.back();
    InputLane &lane = addInputLane(group, 1, 0, 1, true);
    data->currentInputPlan = &plan;
    // What an earlier run left: queued frames, counters, a converter for another rate.
    std::vector<float> stale(2 * 4410, 0.9f);
    // The ring counts bytes: 4410 stereo frames of two 4-byte floats are 35280 bytes.
    QVERIFY(input->captureRing.write(reinterpret_cast<const std::uint8_t *>(stale.data()), stale.size() * 4));
    group.primed = 1;
    group.ratio = 1.001;
    group.supply.rebufferCount.store(3);
    group.supply.underrunFrames.store(999);
    initSincResampler(lane.resampler, 48000, 48000);

    // A 1 kHz tone at 44.1 kHz, as the capture delivers 10 ms of it.
    std::vector<float> tone(2 * kRefillSourceFrames);
    for (std::uint32_t i = 0; i < kRefillSourceFrames; ++i)
        tone[2 * i] = tone[2 * i + 1] = 0.25f * float(std::sin(2.0 * M_PI * 1000.0 * i / 44100.0));
    QVERIFY(refillInputConversion({input.get(), &group, tone.data(), data.get()}));
    // The step is the number of source frames per engine frame, 0.91875 here; the converter set up
    // above for equal rates must have been replaced.
    QCOMPARE(lane.resampler.step, 44100.0 / 48000.0);
    QCOMPARE(group.supply.rebufferCount.load(), 0u);
    // The gathers took from the 882 fresh frames only (the stale 0.9 was dropped), at most what
    // 722 engine frames need at 44.1 kHz.
    const std::uint64_t left = input->captureRing.queued() / 8;
    // 722 engine frames x 0.91875 = 663.3, rounded up to 664 source frames, so at least 882 - 664
    // = 218 must remain. Fewer than 882 shows that something was taken.
    QVERIFY2(left < 882 && left >= 882 - 664, qPrintable(QString::number(left)));
    float peak = 0.0f;
    for (std::uint32_t i = 0; i < 242; ++i)
        peak = std::max(peak, std::fabs(lane.block[2 * i]));
    // The limit lies between the tone's amplitude of 0.25 and the stale 0.9, so old frames
    // reaching the block would show up.
    QVERIFY2(peak < 0.3f, qPrintable(QString::number(peak)));
    // The plan is destroyed before data, as it was declared later, so the pointer to it is cleared
    // first.
    data->currentInputPlan = nullptr;
}

} // namespace test_native_audio_shared_checks

QTEST_GUILESS_MAIN(test_native_audio_shared_checks::TestNativeAudioSharedChecks)

#include "test_native_audio_shared_checks.moc"
