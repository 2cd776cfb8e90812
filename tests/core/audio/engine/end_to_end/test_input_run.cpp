// A speech recording on a simulated 44.1 kHz microphone goes through the default session's voice
// chain to a 48 kHz main monitor for a minute of device time, while a second microphone, whose
// clock runs 200 ppm fast or slow, plays a tone into the same mix.

#include "engine_run.h"
#include "input_reference.h"

#include "core/session/document/default_session_document.h"
#include "core/session/document/session_records.h"
#include "fixtures/noisy_speech.h"
#include "platform/host/audio/codec/wav_writer.h"
#include "platform/host/timing/audio_thread_setup.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QDir>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

namespace test_input_run {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform::host;

namespace {

constexpr double kInputRate = 44100.0;
constexpr double kOutputRate = 48000.0;
constexpr int kRunSeconds = 60;
constexpr int kSettleSeconds = 5;
constexpr std::size_t kWindowFrames = 24000; // half a second of output
// The drift correctors change their ratio by at most 0.2 %: no more than that may move the delay.
constexpr double kCorrectionLimit = 0.002;
// The speech sits at -26 dBFS RMS while voiced; the microphone's send is 0 dB, the monitor mix 0.8.
constexpr double kSpeechScale = 0.2;
constexpr double kMixGain = 0.8;
// The second microphone's tone: above the speech band, so it does not disturb the correlation.
constexpr double kGuestToneHz = 7000.0;
constexpr double kGuestToneAmplitude = 0.005;

// The default session with a second microphone sent into the monitor mix at 0 dB.
QJsonObject sessionWithGuest()
{
    using namespace zolv::session;
    QJsonObject document = defaultSessionDocument();
    QJsonObject source = makeSourceRecord(QStringLiteral("source-guest"), QStringLiteral("guest"));
    source.insert("kind", "device");
    QJsonObject channel = makeChannelRecord(QStringLiteral("channel-guest"), QStringLiteral("guest"));
    channel.insert("sourceIds", QJsonArray{"source-guest"});
    QJsonObject send = makeSendRecord(QStringLiteral("send-guest-monitor"));
    send.insert("channelId", "channel-guest");
    send.insert("mixId", "mix-monitor");
    send.insert("gainDb", 0.0);
    for (const auto &[key, record] : {std::pair{"sources", source}, {"channels", channel}, {"sends", send}}) {
        QJsonArray list = document.value(QLatin1String(key)).toArray();
        list.append(record);
        document.insert(QLatin1String(key), list);
    }
    return document;
}

// The signal with the second microphone's tone taken out: two notches (RBJ, Q 7) at its frequency,
// 1 kHz wide, so that the drift corrector's 0.2 % on its pitch stays 30 dB down each.
std::vector<float> withoutGuestTone(const std::vector<float> &signal)
{
    const double w = 2.0 * std::numbers::pi * kGuestToneHz / kOutputRate;
    const double alpha = std::sin(w) / (2.0 * 7.0);
    const double a0 = 1.0 + alpha;
    const double b0 = 1.0 / a0, b1 = -2.0 * std::cos(w) / a0, b2 = 1.0 / a0;
    const double a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
    std::vector<double> work(signal.begin(), signal.end());
    for (int pass = 0; pass < 2; ++pass) {
        double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
        for (double &sample : work) {
            const double y = b0 * sample + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = sample;
            y2 = y1;
            y1 = y;
            sample = y;
        }
    }
    return std::vector<float>(work.begin(), work.end());
}

std::atomic<int> directRequests{0};
int countDirectRequest(int)
{
    directRequests.fetch_add(1);
    return 0;
}

// The threads of this process whose scheduling policy (the 41st field of their stat) is a
// real-time one.
QStringList realtimeThreads()
{
    QStringList found;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // Fields from the state (the 3rd) on: the policy is the 41st.
        if (fields.size() > 38 && fields[38].toInt() != 0) {
            QFile name(QStringLiteral("/proc/self/task/%1/comm").arg(task));
            found << (name.open(QIODevice::ReadOnly) ? QString::fromUtf8(name.readAll()).trimmed() : task);
        }
    }
    return found;
}

} // namespace

class TestInputRun : public QObject
{
    Q_OBJECT

private slots:
    void speechThroughTheVoiceChainToTheMonitor_data();
    void speechThroughTheVoiceChainToTheMonitor();
    void threadsOnTheVirtualClockTakeNoRealtimeClass();
};

// Threads that step the virtual clock as fast as they compute take no real-time class: the engine's,
// the capture and the render thread never ask for it, and the simulated devices' pacer keeps its
// ordinary policy (where the system would grant one: as root), yet the engine reports its class as
// it would on the devices it simulates.
void TestInputRun::threadsOnTheVirtualClockTakeNoRealtimeClass()
{
    directRequests.store(0);
    installProAudioScheduling({&countDirectRequest, nullptr});
    QJsonObject microphone = endpointDescription("mic", int(kInputRate), 441);
    microphone.insert("flow", "capture");
    microphone.insert("capture", QJsonObject{{"source", "sine"}, {"frequency", 440.0}, {"amplitude", 0.1}});
    {
        EngineRun run;
        QString error;
        QVERIFY2(run.start(QJsonArray{endpointDescription("monitor", int(kOutputRate), 480), microphone}, error),
                 qPrintable(error));
        QVERIFY2(bindMicrophoneToMonitor(*run.audio, u"mic", u"monitor", error), qPrintable(error));
        run.pass(1000);
        QVERIFY(run.world.renderStats(u"monitor").periods >= 90);
        QVERIFY(run.inputStatus(u"source-mic").value(u"connected").toBool());
        QCOMPARE(directRequests.load(), 0);
        QCOMPARE(realtimeThreads().join(u' '), QString());
        QCOMPARE(run.audio->status().value(u"mmcss").toBool(), true);
    }
    installProAudioScheduling({});
}

void TestInputRun::speechThroughTheVoiceChainToTheMonitor_data()
{
    QTest::addColumn<double>("guestSkewPpm");
    QTest::newRow("second microphone fast") << 200.0;
    QTest::newRow("second microphone slow") << -200.0;
}

void TestInputRun::speechThroughTheVoiceChainToTheMonitor()
{
    QFETCH(double, guestSkewPpm);
    // The recording: speech-like words and pauses, made here and written as the microphone's file.
    const zolv::testing::NoisySpeech speech = zolv::testing::makeNoisySpeech(int(kInputRate), 8, 60.0);
    std::vector<float> recording(speech.speech.size());
    for (std::size_t i = 0; i < recording.size(); ++i)
        recording[i] = float(kSpeechScale * speech.speech[i]);
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString file = directory.filePath(QStringLiteral("speech.wav"));
    {
        WavWriter writer(file, std::uint32_t(kInputRate), 1);
        QVERIFY(writer.isOpen());
        writer.write(recording.data(), recording.size());
    }

    QJsonObject monitor = endpointDescription("monitor", int(kOutputRate), 480);
    monitor.insert("keptSeconds", kRunSeconds + kSettleSeconds + 5);
    QJsonObject microphone = endpointDescription("mic", int(kInputRate), 441);
    microphone.insert("flow", "capture");
    microphone.insert("capture", QJsonObject{{"source", "wav"}, {"wavFile", file}});
    QJsonObject guest = endpointDescription("guest-mic", int(kOutputRate), 480);
    guest.insert("flow", "capture");
    guest.insert("clockSkewPpm", guestSkewPpm);
    guest.insert("capture", QJsonObject{{"source", "sine"}, {"frequency", kGuestToneHz}, {"amplitude", kGuestToneAmplitude}});

    EngineRun run;
    QString error;
    QVERIFY2(run.start(QJsonArray{monitor, microphone, guest}, error, sessionWithGuest()), qPrintable(error));
    OutputBinding output;
    output.endpointId = EngineRun::bindingId(u"monitor");
    output.mixKey = EngineRun::roleKey(u"mix-monitor");
    output.mainMonitor = 1;
    QVERIFY2(run.audio->applyOutputBindings({output}, error), qPrintable(error));
    const std::vector<InputBinding> inputs{
        {EngineRun::roleKey(u"source-mic"), EngineRun::bindingId(u"mic"), 0, 1, 1},
        {EngineRun::roleKey(u"source-guest"), EngineRun::bindingId(u"guest-mic"), 0, 1, 0},
    };
    QVERIFY2(run.audio->applyInputBindings(inputs, error), qPrintable(error));

    // After settling, the skewed microphone's queue stays within a period of its target, with no
    // underrun or trim, at every ten-second mark of the minute.
    run.pass(kSettleSeconds * 1000);
    const QJsonObject settled = run.inputStatus(u"source-guest");
    for (int mark = 10; mark <= kRunSeconds; mark += 10) {
        run.pass(10000);
        const QJsonObject now = run.inputStatus(u"source-guest");
        const double target = now.value(u"softwareTargetFrames").toDouble();
        QVERIFY2(std::abs(now.value(u"softwareBufferedFrames").toDouble() - target) <= 480.0,
                 qPrintable(QString::number(now.value(u"softwareBufferedFrames").toDouble())));
        for (const char16_t *counter : {u"rebufferCount", u"underrunFrames", u"backlogTrimCount", u"overflowCount"})
            QCOMPARE(now.value(counter).toDouble(), settled.value(counter).toDouble());
    }
    const QJsonObject status = run.audio->status();
    const QJsonObject speaker = run.inputStatus(u"source-mic");
    for (const char16_t *counter : {u"rebufferCount", u"underrunFrames", u"backlogTrimCount", u"overflowCount"})
        QCOMPARE(speaker.value(counter).toDouble(), 0.0);

    const SimRenderStats played = run.world.renderStats(u"monitor");
    QCOMPARE(played.starvationEvents, 0u);
    QCOMPARE(played.starts, 1u);
    for (const char16_t *id : {u"mic", u"guest-mic"}) {
        QCOMPARE(run.world.renderStats(id).starts, 1u);
        QCOMPARE(run.world.captureStats(id).droppedFrames, 0u);
    }

    // The monitor plays the speech resampled and processed: every half second with speech matches
    // the input at one delay (normalised cross-correlation, each quarter second at the delay it has
    // reached), the delay moves no faster than the
    // drift correctors allow (no gap, no dropped or repeated block) and settles; the level stays
    // within the chain's gain; the second microphone's tone is there throughout.
    // The second microphone's tone is in the output only: notched out of both before they are compared
    // (the same filter on both keeps their delay), it cannot pass for a mismatch where speech is faint.
    const std::vector<float> monitorOut = leftChannel(run.world.renderedSamples(u"monitor"));
    QCOMPARE(monitorOut.size(), std::size_t(played.writtenFrames));
    const std::vector<float> out = withoutGuestTone(monitorOut);
    const std::vector<float> reference = withoutGuestTone(
        resampledInput(recording, played.lastStartNs - run.world.renderStats(u"mic").lastStartNs, out.size()));
    const std::size_t firstWindow = kSettleSeconds * std::size_t(kOutputRate);
    std::size_t lag = bestLag(reference, out, 0, 4800, firstWindow, firstWindow + kWindowFrames);
    std::size_t previousBegin = firstWindow;
    std::size_t windows = 0;
    std::size_t settledLow = SIZE_MAX, settledHigh = 0;
    double referenceEnergy = 0.0, outputEnergy = 0.0;
    for (std::size_t begin = firstWindow; begin + kWindowFrames <= out.size(); begin += kWindowFrames) {
        double energy = 0.0;
        for (std::size_t n = begin; n < begin + kWindowFrames; ++n)
            energy += double(reference[n - lag]) * reference[n - lag];
        if (energy < 1e-4 * double(kWindowFrames))
            continue; // a pause
        const auto reach = std::size_t(kCorrectionLimit * double(begin - previousBegin)) + 4;
        const std::size_t found = bestLag(reference, out, lag - reach - 8, lag + reach + 8, begin, begin + kWindowFrames);
        QVERIFY2((found > lag ? found - lag : lag - found) <= reach,
                 qPrintable(QStringLiteral("at %1 s the delay jumps from %2 to %3").arg(begin / 48000.0).arg(lag).arg(found)));
        lag = found;
        previousBegin = begin;
        // While the drift correctors settle the delay moves within the window too (up to their
        // limit): each half of it is matched at its own delay within that reach.
        const std::size_t half = kWindowFrames / 2;
        double score = 1.0;
        for (std::size_t from = begin; from < begin + kWindowFrames; from += half) {
            double halfEnergy = 0.0;
            for (std::size_t n = from; n < from + half; ++n)
                halfEnergy += double(reference[n - lag]) * reference[n - lag];
            if (halfEnergy < 1e-4 * double(half))
                continue; // a pause
            const std::size_t at = bestLag(reference, out, lag - reach / 2 - 2, lag + reach / 2 + 2, from, from + half);
            score = std::min(score, correlationAt(reference, out, at, from, from + half));
        }
        QVERIFY2(score > 0.85, qPrintable(QStringLiteral("at %1 s: correlation %2").arg(begin / 48000.0).arg(score)));
        for (std::size_t n = begin; n < begin + kWindowFrames; ++n) {
            referenceEnergy += double(reference[n - lag]) * reference[n - lag];
            outputEnergy += double(out[n]) * out[n];
        }
        if (begin >= out.size() - 15 * std::size_t(kOutputRate)) {
            settledLow = std::min(settledLow, lag);
            settledHigh = std::max(settledHigh, lag);
        }
        ++windows;
    }
    QVERIFY(windows >= 80);
    // Settled: the last 15 s keep their delay within a millisecond.
    QVERIFY2(settledHigh - settledLow <= 48, qPrintable(QStringLiteral("%1..%2").arg(settledLow).arg(settledHigh)));

    // The expected delay, from what the engine reports: the microphone's and the monitor's queue
    // targets (levels before a period is taken, so each holds half a period less on average), both
    // converters and the monitor's processing.
    const QJsonObject monitorStatus = status.value(u"monitor").toObject();
    const QJsonObject converters = status.value(u"resamplerLatencyMs").toObject();
    const double expectedMs = speaker.value(u"softwareTargetMs").toDouble() - 5.0
        + converters.value(u"input").toDouble() + monitorStatus.value(u"dspLatencyMs").toDouble()
        + monitorStatus.value(u"softwareTargetMs").toDouble() - 5.0 + converters.value(u"monitor").toDouble()
        + monitorStatus.value(u"periodMs").toDouble();
    const double settledMs = double(settledLow + settledHigh) / 2.0 / 48.0;
    QVERIFY2(std::abs(settledMs - expectedMs) <= 5.0,
             qPrintable(QStringLiteral("delay %1 ms, expected %2 ms").arg(settledMs).arg(expectedMs)));

    // Level: the microphone's send is 0 dB and the monitor mix 0.8; the compressor may take up to
    // 3 dB off the loudest syllables and the reverb adds a little.
    const double levelDb = 10.0 * std::log10(outputEnergy / referenceEnergy);
    const double chainDb = 20.0 * std::log10(kMixGain);
    QVERIFY2(levelDb > chainDb - 3.0 && levelDb < chainDb + 0.5, qPrintable(QString::number(levelDb)));

    // The second microphone's tone (a real 7 kHz, whatever its clock) in every 50 ms of the minute.
    // Its drift corrector may move the pitch by up to 0.2 % for a while, so the tone is looked for
    // within that band.
    for (std::size_t begin = firstWindow; begin + 2400 <= monitorOut.size(); begin += 2400) {
        double amplitude = 0.0;
        for (int step = -3; step <= 3; ++step)
            amplitude = std::max(amplitude, toneAmplitude(monitorOut, begin, 2400, kGuestToneHz * (1.0 + step * 0.002 / 3)));
        QVERIFY2(std::abs(20.0 * std::log10(amplitude / (kGuestToneAmplitude * kMixGain))) < 0.5,
                 qPrintable(QStringLiteral("at %1 s: tone %2").arg(begin / 48000.0).arg(amplitude)));
    }
}

} // namespace test_input_run

QTEST_GUILESS_MAIN(test_input_run::TestInputRun)
#include "test_input_run.moc"
