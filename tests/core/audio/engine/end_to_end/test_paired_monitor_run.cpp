// The fast monitor timing on the virtual clock: a main monitor and a microphone on endpoints that
// offer shared periods from 2 ms on a 1 ms grid (as the sound server offers them) are bound the way
// the program binds them, the monitor first, then the microphone. Once both ends run, the engine
// pairs them: it runs 2 ms cycles, and after 2 s of clean supply the monitor's device fill and lane
// target come down to the paired figures, while the microphone's tone plays without a gap.

#include "engine_run.h"

#include <QJsonArray>
#include <QTest>

#include <algorithm>
#include <cmath>

namespace test_paired_monitor_run {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform::host;

namespace {

constexpr int kRate = 48000;
constexpr int kRunSeconds = 6;
constexpr double kToneHz = 440.0;
constexpr double kToneAmplitude = 0.1;
// The paired path at 48 kHz on 2 ms periods (96 frames): the engine block is the period; the
// device fill is a quarter block of lead over the period (96 + 24); the lane keeps the block, a
// period of headroom for its drift law and the quarter block (96 + 96 + 24).
constexpr int kPairedBlock = 96;
constexpr double kPairedFillFrames = 96 + 24;
constexpr double kPairedLaneFrames = 96 + 96 + 24;

// Shared periods from 96 to 480 frames in steps of 48, the longest the default.
QJsonObject endpointOnTheServerGrid(const QString &id, bool capture)
{
    QJsonObject description = endpointDescription(id, kRate, 480);
    description.insert("fundamentalPeriod", 48);
    description.insert("minEnginePeriod", 96);
    description.insert("keptSeconds", kRunSeconds + 1);
    if (capture) {
        description.insert("flow", "capture");
        description.insert("capture", QJsonObject{{"source", "sine"}, {"frequency", kToneHz}, {"amplitude", kToneAmplitude}});
    }
    return description;
}

// How many 1 ms windows in [begin, end) fall below half the tone's RMS over the whole span: 0 when
// the tone never drops out.
std::size_t quietWindows(const std::vector<float> &left, std::size_t begin, std::size_t end)
{
    constexpr std::size_t kWindow = kRate / 1000;
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i)
        sum += double(left[i]) * left[i];
    const double level = std::sqrt(sum / double(end - begin));
    std::size_t quiet = 0;
    for (std::size_t from = begin; from + kWindow <= end; from += kWindow) {
        double window = 0.0;
        for (std::size_t i = from; i < from + kWindow; ++i)
            window += double(left[i]) * left[i];
        if (std::sqrt(window / double(kWindow)) < 0.5 * level)
            ++quiet;
    }
    return quiet;
}

} // namespace

class TestPairedMonitorRun : public QObject
{
    Q_OBJECT

private slots:
    void aLoneMicrophonePairsWithTheMainMonitor_data();
    void aLoneMicrophonePairsWithTheMainMonitor();
};

void TestPairedMonitorRun::aLoneMicrophonePairsWithTheMainMonitor_data()
{
    QTest::addColumn<bool>("microphone");
    QTest::addColumn<bool>("primary");
    QTest::addColumn<int>("block");
    QTest::newRow("the microphone as the primary input") << true << true << kPairedBlock;
    QTest::newRow("the microphone not the primary input") << true << false << 240;
    QTest::newRow("no microphone") << false << false << 240;
}

void TestPairedMonitorRun::aLoneMicrophonePairsWithTheMainMonitor()
{
    QFETCH(bool, microphone);
    QFETCH(bool, primary);
    QFETCH(int, block);
    EngineRun run;
    QString error;
    QVERIFY2(run.start(QJsonArray{endpointOnTheServerGrid("monitor", false), endpointOnTheServerGrid("mic", true)}, error),
             qPrintable(error));
    OutputBinding output;
    output.endpointId = EngineRun::bindingId(u"monitor");
    output.mixKey = EngineRun::roleKey(u"mix-monitor");
    output.mainMonitor = 1;
    QVERIFY2(run.audio->applyOutputBindings({output}, error), qPrintable(error));
    std::vector<InputBinding> inputs;
    if (microphone)
        inputs.push_back({EngineRun::roleKey(u"source-mic"), EngineRun::bindingId(u"mic"), 0, 1, std::uint8_t(primary)});
    QVERIFY2(run.audio->applyInputBindings(inputs, error), qPrintable(error));
    run.pass(kRunSeconds * 1000);

    // The main monitor asks for the ultra-low period whether or not a microphone is bound yet.
    const WasapiAudio::Data &data = run.data();
    QVERIFY(data.currentOutputPlan && data.currentOutputPlan->paths.size() == 1);
    const OutputPath &monitor = *data.currentOutputPlan->paths.front();
    QCOMPARE(monitor.stream->ultraLowPeriod, 96u);
    QCOMPARE(int(data.nominalBlockFrames.load()), block);
    QCOMPARE(int(monitor.pairingBlock.load()), block == kPairedBlock ? kPairedBlock : 0);
    const QJsonObject status = run.audio->status();
    QCOMPARE(status.value(u"fastMonitorTimingFallback").toBool(), false);
    const QJsonObject monitorStatus = run.outputStatus(u"monitor");
    if (block == kPairedBlock) {
        QCOMPARE(monitorStatus.value(u"softwareTargetFrames").toDouble(), kPairedLaneFrames);
        QVERIFY(monitor.fillTargets.active);
        QCOMPARE(monitor.renderTiming.framesToWrite + monitor.stream->paddingBefore.load(), kPairedFillFrames);
    } else {
        QVERIFY(!monitor.fillTargets.active);
    }
    for (const char16_t *counter : {u"starvedFrames", u"rebufferCount", u"backlogTrimCount"})
        QCOMPARE(monitorStatus.value(counter).toDouble(), 0.0);
    const SimRenderStats played = run.world.renderStats(u"monitor");
    QCOMPARE(played.starvationEvents, 0u);
    QCOMPARE(played.starts, 1u);
    if (!microphone)
        return;
    const QJsonObject input = run.inputStatus(u"source-mic");
    for (const char16_t *counter : {u"rebufferCount", u"underrunFrames", u"backlogTrimCount", u"overflowCount"})
        QCOMPARE(input.value(counter).toDouble(), 0.0);
    QCOMPARE(run.world.captureStats(u"mic").droppedFrames, 0u);
    // The tone plays throughout the last four seconds, the paired stretch included.
    const std::vector<float> left = leftChannel(run.world.renderedSamples(u"monitor"));
    QVERIFY(left.size() >= std::size_t(kRunSeconds - 1) * kRate);
    const std::size_t end = left.size();
    QCOMPARE(quietWindows(left, end - 4 * std::size_t(kRate), end), std::size_t(0));
}

} // namespace test_paired_monitor_run

QTEST_GUILESS_MAIN(test_paired_monitor_run::TestPairedMonitorRun)
#include "test_paired_monitor_run.moc"
