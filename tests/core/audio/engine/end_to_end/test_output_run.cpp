// The engine renders a session to two simulated outputs: a looping sine clip on the sound-effect
// source goes through the default session's graph to a 48 kHz speaker (main monitor) and a 44.1 kHz
// headset (live mix) for ten seconds of device time; then the headset is unplugged mid-stream.

#include "engine_run.h"

#include "tests/fixtures/goertzel.h"
#include "tests/fixtures/tone_spectrum.h"

#include <QJsonArray>
#include <QTest>

#include <cmath>

namespace test_output_run {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform::host;

namespace {

constexpr double kToneHz = 1000.0;
// Peaks at -17 dBFS in the mixes: below where the live mix's protection starts to regulate.
constexpr float kToneAmplitude = 0.25f;
// The default session sends the sound effects at 0.7 into mixes of level 0.8.
constexpr double kEffectsToMix = 0.7 * 0.8;
constexpr int kRunSeconds = 10;

QJsonObject speaker(const QString &id, int rate, int period)
{
    QJsonObject description = endpointDescription(id, rate, period);
    description.insert("keptSeconds", kRunSeconds);
    return description;
}

OutputBinding bindingOf(const std::u16string &endpoint, const char16_t *mix, bool mainMonitor)
{
    OutputBinding binding;
    binding.endpointId = EngineRun::bindingId(endpoint);
    binding.mixKey = EngineRun::roleKey(mix);
    binding.mainMonitor = mainMonitor ? 1 : 0;
    return binding;
}

// The monitor mix on the speaker (main monitor), the live mix on the headset, and the tone looping
// on the sound-effect source.
bool playToneOnSpeakerAndHeadset(EngineRun &run, QString &error)
{
    return run.start(QJsonArray{speaker("speaker", 48000, 480), speaker("headset", 44100, 441)}, error)
        && run.audio->applyOutputBindings({bindingOf(u"speaker", u"mix-monitor", true),
                                           bindingOf(u"headset", u"mix-live", false)},
                                          error)
        // A session's blocks carry audio once its graph and both plans are in: a plan without inputs.
        && run.audio->applyInputBindings({}, error)
        && run.audio->playEffect(0, loopingToneClip(kToneHz, kToneAmplitude), error);
}

} // namespace

class TestOutputRun : public QObject
{
    Q_OBJECT

private slots:
    void sessionPlaysOnTwoOutputsAndSurvivesAnUnplug();
    void anOutputUnpluggedAfterItsBindingWentIsNoFault();
    void aToneKeepsItsSpectrum_data();
    void aToneKeepsItsSpectrum();
};

void TestOutputRun::sessionPlaysOnTwoOutputsAndSurvivesAnUnplug()
{
    EngineRun run;
    QString error;
    QVERIFY2(playToneOnSpeakerAndHeadset(run, error), qPrintable(error));

    // The clip reaches the devices within a few periods; from then on the run is measured.
    run.pass(200);
    run.pass(kRunSeconds * 1000);
    for (const std::u16string id : {u"speaker", u"headset"}) {
        const SimRenderStats stats = run.world.renderStats(id);
        QCOMPARE(stats.starvationEvents, 0u);
        QCOMPARE(stats.starts, 1u);
        QVERIFY(stats.periods >= std::uint64_t(100 * kRunSeconds));
        const std::vector<float> samples = run.world.renderedSamples(id);
        const std::uint32_t channels = run.world.streamChannels(id);
        const std::size_t rate = id == u"speaker" ? 48000 : 44100;
        QCOMPARE(samples.size(), std::size_t(kRunSeconds) * rate * channels);
        // Every second of the run has the tone at its level, on both channels: no gap, no glitch.
        for (int second = 0; second < kRunSeconds; ++second) {
            for (std::uint32_t channel = 0; channel < 2; ++channel) {
                const double rms = channelRms(samples, channels, channel, second * rate, rate);
                const double errorDb = 20.0 * std::log10(rms / (kToneAmplitude * kEffectsToMix / std::sqrt(2.0)));
                QVERIFY2(std::abs(errorDb) < 0.1, qPrintable(QStringLiteral("second %1: %2 dB").arg(second).arg(errorDb)));
                const int crossings = risingCrossings(samples, channels, channel, second * rate, rate);
                QVERIFY2(std::abs(crossings - int(kToneHz)) <= 1, qPrintable(QString::number(crossings)));
            }
        }
    }
    QCOMPARE(run.outputStatus(u"speaker").value(u"rebufferCount").toDouble(), 0.0);
    QCOMPARE(run.outputStatus(u"headset").value(u"rebufferCount").toDouble(), 0.0);
    QVERIFY(!run.audio->outputDeviceLost());
    QVERIFY(run.audio->currentBindingValid());

    // The headset goes away mid-stream: its path ends and publishes the loss under the owner; the
    // loss is reported as a lost output device, not as a path failure to recover from otherwise.
    // The published fault latches the ownership word, so the speaker goes on playing silence until
    // the owner arms the engine again.
    const SimRenderStats speakerBefore = run.world.renderStats(u"speaker");
    run.world.unplug(u"headset");
    run.pass(2500);
    QVERIFY(run.audio->outputDeviceLost());
    QVERIFY(!run.audio->confirmedPathFailure());
    QVERIFY(run.audio->currentBindingValid());
    const QJsonObject headset = run.outputStatus(u"headset");
    QCOMPARE(headset.value(u"connected").toBool(), false);
    QCOMPARE(std::uint32_t(headset.value(u"hresult").toDouble()), std::uint32_t(AUDCLNT_E_DEVICE_INVALIDATED));
    QCOMPARE(run.outputStatus(u"speaker").value(u"connected").toBool(), true);
    QVERIFY(ownership::flagsOf(run.ownerWord->load()) & ownership::kLatched);
    const SimRenderStats speakerAfter = run.world.renderStats(u"speaker");
    QCOMPARE(speakerAfter.starvationEvents, 0u);
    QVERIFY(speakerAfter.periods >= speakerBefore.periods + 250);
    QVERIFY(speakerAfter.silentFrames >= speakerBefore.silentFrames + 24000);

    // Stopping joins every thread: the engine's, the analyzer's and both render threads.
    run.audio->stop();
    QVERIFY(!run.audio->isRunning());
    QVERIFY(!run.data().engineThread.joinable());
    QVERIFY(run.data().outputPlans.empty());
}

// The headset's binding goes, and the headset is unplugged before the control thread has let go of
// the retired plan that still holds its path (a device pulled right after its group was removed,
// on a control thread that is late for its tick). Nothing plays through that path any more: its
// loss is no fault of the owner. The word stays clear, and the speaker plays the tone on.
void TestOutputRun::anOutputUnpluggedAfterItsBindingWentIsNoFault()
{
    EngineRun run;
    QString error;
    QVERIFY2(playToneOnSpeakerAndHeadset(run, error), qPrintable(error));
    run.pass(500);

    QVERIFY2(run.audio->applyOutputBindings({bindingOf(u"speaker", u"mix-monitor", true)}, error), qPrintable(error));
    QCOMPARE(run.data().outputPlans.size(), std::size_t(2)); // the retired plan is not collected yet
    run.world.unplug(u"headset");
    run.pass(2500);

    // The path did meet the loss: its thread ended with it.
    const OutputPath *headset = nullptr;
    for (const auto &[key, plan] : run.data().outputPlans)
        for (const auto &path : plan->paths)
            if (path->bindingId == EngineRun::bindingId(u"headset"))
                headset = path.get();
    QVERIFY(headset);
    QVERIFY(headset->threadEnded.load());
    QCOMPARE(std::uint32_t(headset->lastResult.load()), std::uint32_t(AUDCLNT_E_DEVICE_INVALIDATED));
    QCOMPARE(ownership::flagsOf(run.ownerWord->load()) & ownership::kLatched, 0);
    QVERIFY(run.audio->isRunning());
    QVERIFY(!run.audio->outputDeviceLost());
    QCOMPARE(run.audio->ownerConfirmationState(), OwnerClear);
    const std::vector<float> samples = run.world.renderedSamples(u"speaker");
    const std::uint32_t channels = run.world.streamChannels(u"speaker");
    const std::size_t lastSecond = samples.size() / channels - 48000;
    const double rms = channelRms(samples, channels, 0, lastSecond, 48000);
    const double errorDb = 20.0 * std::log10(rms / (kToneAmplitude * kEffectsToMix / std::sqrt(2.0)));
    QVERIFY2(std::abs(errorDb) < 0.1, qPrintable(QStringLiteral("%1 dB").arg(errorDb)));

    run.audio->collectRetired();
    QCOMPARE(run.data().outputPlans.size(), std::size_t(1));
    run.audio->stop();
}

// A 10 kHz tone on a device whose periods do not divide the engine's blocks: the queue the speed
// correction follows rises by a block and falls by a period, and steering on it unsmoothed would
// modulate the tone at the rates the two beat. After the correction has settled the tone comes out
// clean: THD+N and the sidebands 100 Hz off far below the tone.
void TestOutputRun::aToneKeepsItsSpectrum_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("period");
    QTest::newRow("48 kHz, 480-frame periods") << 48000 << 480;
    QTest::newRow("48 kHz, 441-frame periods") << 48000 << 441;
}

void TestOutputRun::aToneKeepsItsSpectrum()
{
    QFETCH(int, rate);
    QFETCH(int, period);
    constexpr double kHighToneHz = 10000.0;
    constexpr int kSeconds = 30;
    EngineRun run;
    QString error;
    QJsonObject description = endpointDescription("speaker", rate, period);
    description.insert("keptSeconds", 3);
    QVERIFY2(run.start(QJsonArray{description}, error), qPrintable(error));
    QVERIFY2(run.audio->applyOutputBindings({bindingOf(u"speaker", u"mix-monitor", true)}, error), qPrintable(error));
    QVERIFY2(run.audio->applyInputBindings({}, error), qPrintable(error));
    QVERIFY2(run.audio->playEffect(0, loopingToneClip(kHighToneHz, kToneAmplitude), error), qPrintable(error));
    run.pass(kSeconds * 1000);
    const std::vector<float> samples = run.world.renderedSamples(u"speaker");
    QCOMPARE(run.world.streamChannels(u"speaker"), 2u);
    QVERIFY(samples.size() >= (std::size_t(1) << 17) * 2);
    const std::vector<float> last(samples.end() - (std::ptrdiff_t(1) << 17) * 2, samples.end());
    const double tone = zolv::testing::hannGoertzelDbfs(last, kHighToneHz);
    const double sideband = std::max(zolv::testing::hannGoertzelDbfs(last, kHighToneHz - 100.0),
                                     zolv::testing::hannGoertzelDbfs(last, kHighToneHz + 100.0))
        - tone;
    const double thdPlusNoise = zolv::testing::toneThdPlusNoiseDb(last, kHighToneHz);
    qInfo("tone %.1f dBFS, sidebands at +-100 Hz %.1f dB, THD+N %.1f dB", tone, sideband, thdPlusNoise);
    QVERIFY2(sideband < -70.0, qPrintable(QStringLiteral("%1 dB").arg(sideband)));
    QVERIFY2(thdPlusNoise < -60.0, qPrintable(QStringLiteral("%1 dB").arg(thdPlusNoise)));
    run.audio->stop();
}

} // namespace test_output_run

QTEST_GUILESS_MAIN(test_output_run::TestOutputRun)
#include "test_output_run.moc"
