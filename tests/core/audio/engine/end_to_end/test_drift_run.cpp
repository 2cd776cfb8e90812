// Device clocks that disagree: a tone on a simulated microphone goes through the default session to
// a simulated main monitor while either clock runs fast or slow by up to 1000 ppm, with 44.1 and
// 48 kHz on either side. The drift laws must hold both queues at their targets: no underrun, no short
// render, no trim once settled, neither queue's mean over a second under half its target, the tone
// in every 10 ms of the output without a click, and the delay the status report implies matching
// the one measured.
//
// Each row runs kQuickSeconds of device time; with ZOLV_DRIFT_FULL_TABLE=1 in the environment each
// runs ten minutes and the delay is checked too (the whole table then takes about 45 minutes of
// CPU; the quick table about 90 s).

#include "engine_run.h"
#include "tone_follower.h"

#include "core/session/document/default_session_document.h"

#include <QJsonArray>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>

namespace test_drift_run {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform::host;

namespace {

constexpr int kQuickSeconds = 20;
constexpr int kFullSeconds = 600;
constexpr int kSettleSeconds = 5;
// A measured second in steps of virtual milliseconds whose ends fall 3 ms apart modulo 10 ms: every
// millisecond of a 10 ms packet's and of a 5 ms engine block's span once.
constexpr int kReadingSteps[] = {103, 103, 103, 93, 103, 103, 93, 103, 103, 93};
// The delay settles with the drift laws' time constant (about 20 s): it is compared over the last
// seconds of a ten-minute row; a quick row only reports it.
constexpr int kDelaySeconds = 5;
// Low enough that its period (25 ms) leaves no doubt about the delay within +-12.5 ms; the tone is
// fitted by least squares in each 10 ms window.
constexpr double kToneHz = 40.0;
constexpr double kToneAmplitude = 0.25;
// The microphone's send is 0 dB, the monitor mix 0.8; the 10 Hz DC blocker takes a little off.
constexpr double kMixGain = 0.8;
constexpr double kDcBlockerCoefficient = 0.9986918594237979;

int rowSeconds()
{
    return qEnvironmentVariableIntValue("ZOLV_DRIFT_FULL_TABLE") == 1 ? kFullSeconds : kQuickSeconds;
}

// The default session with the monitor mix alone and no voice effects, so that the microphone
// reaches the monitor unchanged (and a ten-minute row stays cheap: every mix runs its own limiter
// and meters, whether or not an output plays it).
QJsonObject plainSession()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    QJsonArray mixes;
    for (const QJsonValue &mix : document.value(u"mixes").toArray())
        if (mix.toObject().value(u"id").toString() == u"mix-monitor")
            mixes.append(mix);
    QJsonArray sends;
    for (const QJsonValue &value : document.value(u"sends").toArray()) {
        QJsonObject send = value.toObject();
        if (send.value(u"mixId").toString() != u"mix-monitor")
            continue;
        send.insert(u"effects", QJsonArray{});
        sends.append(send);
    }
    document.insert(u"mixes", mixes);
    document.insert(u"sends", sends);
    return document;
}

// Gain and phase of the DC blocker y = R y' + (x - x') (R + 1) / 2 at f Hz of the engine rate.
std::pair<double, double> dcBlockerResponse(double hz)
{
    const double w = 2.0 * std::numbers::pi * hz / kEngineSampleRate;
    const double r = kDcBlockerCoefficient;
    const double numeratorRe = 1.0 - std::cos(w), numeratorIm = std::sin(w);
    const double denominatorRe = 1.0 - r * std::cos(w), denominatorIm = r * std::sin(w);
    const double gain = (r + 1.0) / 2.0 * std::hypot(numeratorRe, numeratorIm) / std::hypot(denominatorRe, denominatorIm);
    const double phase = std::atan2(numeratorIm, numeratorRe) - std::atan2(denominatorIm, denominatorRe);
    return {gain, phase};
}

// A queue's level and target over measured seconds: each second's mean, and over the run the
// lowest and highest of those and their mean.
struct QueueMeans {
    struct Second {
        double levelSum = 0.0;
        double targetSum = 0.0;
        int readings = 0;

        void read(const QJsonObject &status)
        {
            levelSum += status.value(u"softwareBufferedFrames").toDouble();
            targetSum += status.value(u"softwareTargetFrames").toDouble();
            ++readings;
        }
        double level() const { return levelSum / readings; }
        double target() const { return targetSum / readings; }
    };

    double lowest = 1e9;
    double highest = 0.0;
    double levelSum = 0.0;
    double targetSum = 0.0;
    int seconds = 0;

    void add(const Second &second)
    {
        lowest = std::min(lowest, second.level());
        highest = std::max(highest, second.level());
        levelSum += second.level();
        targetSum += second.target();
        ++seconds;
    }
    double mean() const { return seconds ? levelSum / seconds : 0.0; }
    double target() const { return seconds ? targetSum / seconds : 0.0; }
};

} // namespace

class TestDriftRun : public QObject
{
    Q_OBJECT

private slots:
    void skewedClocksPlayWithoutDropouts_data();
    void skewedClocksPlayWithoutDropouts();
};

void TestDriftRun::skewedClocksPlayWithoutDropouts_data()
{
    QTest::addColumn<int>("microphoneRate");
    QTest::addColumn<int>("monitorRate");
    QTest::addColumn<double>("microphoneSkewPpm");
    QTest::addColumn<double>("monitorSkewPpm");
    const std::pair<int, int> rates[] = {{44100, 48000}, {48000, 44100}};
    for (const auto &[microphoneRate, monitorRate] : rates) {
        const QString devices = QStringLiteral("%1 to %2 Hz").arg(microphoneRate).arg(monitorRate);
        for (double skew : {-1000.0, -500.0, -200.0, -50.0, 0.0, 200.0, 500.0, 1000.0})
            QTest::addRow("%s, microphone %+g ppm", qPrintable(devices), skew)
                << microphoneRate << monitorRate << skew << 0.0;
        for (double skew : {-1000.0, -500.0, 500.0, 1000.0})
            QTest::addRow("%s, monitor %+g ppm", qPrintable(devices), skew)
                << microphoneRate << monitorRate << 0.0 << skew;
    }
}

void TestDriftRun::skewedClocksPlayWithoutDropouts()
{
    QFETCH(int, microphoneRate);
    QFETCH(int, monitorRate);
    QFETCH(double, microphoneSkewPpm);
    QFETCH(double, monitorSkewPpm);
    const int seconds = rowSeconds();

    QJsonObject monitor = endpointDescription("monitor", monitorRate, monitorRate / 100);
    monitor.insert("keptSeconds", 3);
    monitor.insert("clockSkewPpm", monitorSkewPpm);
    QJsonObject microphone = endpointDescription("mic", microphoneRate, microphoneRate / 100);
    microphone.insert("flow", "capture");
    microphone.insert("clockSkewPpm", microphoneSkewPpm);
    microphone.insert("capture", QJsonObject{{"source", "sine"}, {"frequency", kToneHz}, {"amplitude", kToneAmplitude}});

    EngineRun run;
    QString error;
    QVERIFY2(run.start(QJsonArray{monitor, microphone}, error, plainSession()), qPrintable(error));
    OutputBinding output;
    output.endpointId = EngineRun::bindingId(u"monitor");
    output.mixKey = EngineRun::roleKey(u"mix-monitor");
    output.mainMonitor = 1;
    QVERIFY2(run.audio->applyOutputBindings({output}, error), qPrintable(error));
    QVERIFY2(run.audio->applyInputBindings({{EngineRun::roleKey(u"source-mic"), EngineRun::bindingId(u"mic"), 0, 1, 1}},
                                           error),
             qPrintable(error));

    const auto [dcGain, dcPhase] = dcBlockerResponse(kToneHz);
    ToneFollower follower;
    // The monitor's frames pass at its skewed rate: the tone's real 40 Hz in output frames.
    follower.omega = 2.0 * std::numbers::pi * kToneHz / (double(monitorRate) * (1.0 + monitorSkewPpm * 1e-6));
    follower.window = std::size_t(monitorRate / 100);
    follower.expectedAmplitude = kToneAmplitude * kMixGain * dcGain;
    follower.stepLimit = follower.expectedAmplitude * follower.omega * 1.5 + 1e-4;
    const std::uint32_t channels = 2;
    std::uint64_t written = 0;
    const auto follow = [&] {
        // One copy: a period released between reading the count and the samples would splice the tone.
        SimRenderStats stats;
        const std::vector<float> kept = run.world.renderedSamples(u"monitor", &stats);
        const std::uint64_t fresh = stats.writtenFrames - written;
        QVERIFY(fresh * channels <= kept.size());
        follower.take(std::vector<float>(kept.end() - std::ptrdiff_t(fresh * channels), kept.end()), channels);
        written = stats.writtenFrames;
    };

    // Settling: the queues prime and the laws find the skew.
    for (int second = 0; second < kSettleSeconds; ++second) {
        run.pass(1000);
        follow();
    }
    const auto counters = [&run] {
        const QJsonObject input = run.inputStatus(u"source-mic");
        const QJsonObject output = run.outputStatus(u"monitor");
        return std::array<double, 6>{input.value(u"rebufferCount").toDouble(),
                                     input.value(u"underrunFrames").toDouble(),
                                     input.value(u"backlogTrimCount").toDouble(),
                                     output.value(u"rebufferCount").toDouble(),
                                     output.value(u"underrunFrames").toDouble(),
                                     output.value(u"backlogTrimCount").toDouble()};
    };
    const std::array<double, 6> settled = counters();
    const std::uint64_t starvedBefore = run.world.renderStats(u"monitor").starvationEvents;
    follower.measuring = true;
    follower.phaseSum = 0.0;
    follower.phases = 0;

    double lowestInput = 1e9, highestInput = 0.0, lowestOutput = 1e9, highestOutput = 0.0;
    QueueMeans inputMeans, outputMeans;
    for (int second = kSettleSeconds; second < seconds; ++second) {
        if (second == seconds - kDelaySeconds) {
            follower.phaseSum = 0.0; // the delay is taken over the last seconds only
            follower.phases = 0;
        }
        // Each queue's mean over the second, from readings spread over a packet's and an engine
        // block's phases (a whole number of packets apart, they would all find the same level). A
        // queue sinking towards empty fails before it runs dry: under half its target for a second.
        QueueMeans::Second inputSecond, outputSecond;
        for (int step : kReadingSteps) {
            run.pass(step);
            inputSecond.read(run.inputStatus(u"source-mic"));
            outputSecond.read(run.outputStatus(u"monitor"));
        }
        for (auto [name, reading, means] : {std::tuple{"input", &inputSecond, &inputMeans},
                                            std::tuple{"output", &outputSecond, &outputMeans}}) {
            means->add(*reading);
            QVERIFY2(reading->level() >= reading->target() / 2.0,
                     qPrintable(QStringLiteral("in the second to %1 s the %2 queue held %3 on average for a target of %4")
                                    .arg(second + 1).arg(name).arg(reading->level()).arg(reading->target())));
        }
        follow();
        QVERIFY2(follower.failure.isEmpty(), qPrintable(follower.failure));
        const QJsonObject input = run.inputStatus(u"source-mic");
        const QJsonObject output = run.outputStatus(u"monitor");
        const double inputQueue = input.value(u"softwareBufferedFrames").toDouble();
        const double inputTarget = input.value(u"softwareTargetFrames").toDouble();
        const double inputPacket = microphoneRate / 100.0;
        lowestInput = std::min(lowestInput, inputQueue);
        highestInput = std::max(highestInput, inputQueue);
        // Read after a block: at most a packet and a block below the target, never above it by more
        // than the packet that may just have come in, with a few milliseconds for the law.
        const double slack = microphoneRate * 0.004;
        QVERIFY2(inputQueue >= inputTarget - 2.0 * inputPacket - slack && inputQueue <= inputTarget + inputPacket + slack,
                 qPrintable(QStringLiteral("at %1 s the input queue holds %2 for a target of %3")
                                .arg(second + 1).arg(inputQueue).arg(inputTarget)));
        const double outputQueue = output.value(u"softwareBufferedFrames").toDouble();
        const double outputTarget = output.value(u"softwareTargetFrames").toDouble();
        lowestOutput = std::min(lowestOutput, outputQueue);
        highestOutput = std::max(highestOutput, outputQueue);
        QVERIFY2(outputQueue >= outputTarget - 2.0 * 480.0 - 192.0 && outputQueue <= outputTarget + 480.0 + 192.0,
                 qPrintable(QStringLiteral("at %1 s the output queue holds %2 for a target of %3")
                                .arg(second + 1).arg(outputQueue).arg(outputTarget)));
    }
    qInfo("input queue %g..%g, output queue %g..%g", lowestInput, highestInput, lowestOutput, highestOutput);
    qInfo("input queue's second means %.0f..%.0f (mean %.0f) for a target of %.0f; output's %.0f..%.0f (mean %.0f) for %.0f",
          inputMeans.lowest, inputMeans.highest, inputMeans.mean(), inputMeans.target(), outputMeans.lowest,
          outputMeans.highest, outputMeans.mean(), outputMeans.target());

    // Nothing ran short and nothing was trimmed once settled; the monitor never starved.
    const std::array<double, 6> after = counters();
    const char *names[] = {"input rebuffers", "input underrun frames", "input trims",
                           "output rebuffers", "output underrun frames", "output trims"};
    for (std::size_t i = 0; i < after.size(); ++i)
        QVERIFY2(after[i] == settled[i], qPrintable(QStringLiteral("%1: %2 -> %3").arg(names[i]).arg(settled[i]).arg(after[i])));
    QCOMPARE(run.world.renderStats(u"monitor").starvationEvents, starvedBefore);

    // The delay: the status report's queue targets (each level is read before a packet or period
    // is taken, so each holds half of one less on average), both converters, the monitor's
    // processing and its device period, against the tone's phase at the output.
    const QJsonObject status = run.audio->status();
    const QJsonObject input = run.inputStatus(u"source-mic");
    const QJsonObject monitorStatus = status.value(u"monitor").toObject();
    const QJsonObject converters = status.value(u"resamplerLatencyMs").toObject();
    const double expectedMs = input.value(u"softwareTargetMs").toDouble() - input.value(u"periodMs").toDouble() / 2.0
        + converters.value(u"input").toDouble() + monitorStatus.value(u"dspLatencyMs").toDouble()
        + monitorStatus.value(u"softwareTargetMs").toDouble() - monitorStatus.value(u"periodMs").toDouble() / 2.0
        + converters.value(u"monitor").toDouble() + monitorStatus.value(u"periodMs").toDouble();
    // Output frame k carries A sin(2 pi f (t_k - delay - microphone start) + DC blocker phase).
    const double leadMs = double(run.world.renderStats(u"monitor").lastStartNs - run.world.renderStats(u"mic").lastStartNs) / 1e6;
    const double phase = follower.phaseSum / follower.phases;
    const double periodMs = 1000.0 / kToneHz;
    const double measuredMs = leadMs + (dcPhase - phase) / (2.0 * std::numbers::pi) * periodMs;
    const double difference = std::remainder(measuredMs - expectedMs, periodMs);
    qInfo("delay %g ms (modulo %g ms), expected %g ms", expectedMs + difference, periodMs, expectedMs);
    if (seconds < kFullSeconds)
        return;
    QVERIFY2(std::abs(difference) <= 5.0,
             qPrintable(QStringLiteral("delay %1 ms (modulo %2 ms), expected %3 ms")
                            .arg(expectedMs + difference).arg(periodMs).arg(expectedMs)));
}

} // namespace test_drift_run

QTEST_GUILESS_MAIN(test_drift_run::TestDriftRun)
#include "test_drift_run.moc"
