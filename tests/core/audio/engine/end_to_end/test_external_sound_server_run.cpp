// An application's playback on a private sound server, captured by an external source (the
// server's process loopback of the player), played by the engine on the server's speakers and
// recorded from their monitor with the server's own tool: the tone comes out at its level, within
// the speed corrections' limits, and (at the engine's rate) without the pitch modulation of
// steering on the raw queues; for a player at the engine's rate and one at 44.1 kHz; the spectrum,
// the pitch range, underruns, trims and the speakers' rebuffers are reported. Each row runs
// kQuickSeconds in real time; ZOLV_SOUND_SERVER_RUN_SECONDS sets a longer run (300 for five minutes,
// by hand on two quiet dedicated cores, with QTEST_FUNCTION_TIMEOUT=900000), which also holds the
// source to no underrun or trim after its first second and every second's pitch to within 0.05 % of
// the tone's once the drift laws have settled. (On cores shared with a loaded machine the source's
// ring still runs dry now and then: the quick run only reports those figures.) Skips without
// pulseaudio.

#include "engine_run.h"

#include "core/audio/engine/external/external_music.h"
#include "core/audio/graph/engine_binding/session_graph_binding.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/test_services.h"
#include "platform/host/host_system.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"
#include "platform/host/pulse/loopback/pulse_audio_loopback.h"
#include "tests/fixtures/goertzel.h"
#include "tests/fixtures/installed_host_system.h"
#include "tests/fixtures/tone_breaks.h"
#include "tests/fixtures/tone_spectrum.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <cmath>

namespace test_external_sound_server_run {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform::host;

namespace {

constexpr int kQuickSeconds = 20;
constexpr float kToneAmplitude = 0.5f;
// The player is sent like the default music source: 0.5 into the monitor mix of level 0.8.
constexpr double kSourceToMonitor = 0.5 * 0.8;
constexpr int kPlayerLatencyMs = 50;
const std::u16string kSpeakers = u"pulse:sink:speakers";
// The pitch of a second may stand 0.05 % off the tone's (0.5 Hz at 997 Hz) once the drift laws have
// settled. Both laws (the source's ring and the speakers' queue) have a time constant of 10 s; at the
// start the speakers' queue stands a push above its target (a prime keeps one), which its law takes
// that long to work off, the pitch up to 0.06 % high meanwhile. Seconds are counted from the
// recording's start, 1.5 s after the source first played.
constexpr double kLargestPitchOffset = 0.0005;
constexpr int kSettledSeconds = 10;

int runSeconds()
{
    const int seconds = qEnvironmentVariableIntValue("ZOLV_SOUND_SERVER_RUN_SECONDS");
    return seconds > 0 ? seconds : kQuickSeconds;
}

// The long run by hand, on cores of its own.
bool longRun()
{
    return qEnvironmentVariableIntValue("ZOLV_SOUND_SERVER_RUN_SECONDS") > 0;
}

double speakersRebuffers(WasapiAudio &audio)
{
    return audio.status().value("monitor").toObject().value("rebufferCount").toDouble();
}

// The gaps the server filled on the speakers' stream where the engine's frames came too late.
double speakersGaps(WasapiAudio &audio)
{
    return audio.status().value("monitor").toObject().value("discontinuities").toDouble();
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(u' ', 0, 2) : QString();
}

} // namespace

class TestExternalSoundServerRun : public QObject
{
    Q_OBJECT

private slots:
    void capturedPlayerKeepsItsPitch_data()
    {
        QTest::addColumn<int>("playerRate");
        QTest::addColumn<double>("toneHz");
        QTest::addColumn<bool>("judgeSpectrum");
        // At the engine's rate the server converts nothing, so the spectrum is the engine's own.
        QTest::newRow("10 kHz at 48 kHz") << 48000 << 10000.0 << true;
        QTest::newRow("997 Hz at 44.1 kHz") << 44100 << 997.0 << false;
    }

    void capturedPlayerKeepsItsPitch()
    {
        QFETCH(int, playerRate);
        QFETCH(double, toneHz);
        QFETCH(bool, judgeSpectrum);
        const int seconds = runSeconds();
        zolv::testing::PulseTestWorld world;
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        QVERIFY(world.server().pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                      QStringLiteral("sink_name=player"), QStringLiteral("rate=48000"),
                                      QStringLiteral("format=float32le")}));
        QVERIFY(world.startFeeding(QStringLiteral("player"),
                                   zolv::testing::stereoSine(toneHz, kToneAmplitude, (seconds + 15) * playerRate, playerRate),
                                   kPlayerLatencyMs, playerRate));
        const qint64 player = world.feederPid();
        QVERIFY(player > 0);

        PulseEndpointDevices devices;
        QVERIFY2(devices.connect(&error), qPrintable(error));
        PulseAudioLoopback loopback(devices);
        HostSystem system = installedHostSystem();
        system.loopback = &loopback;
        zolv::testing::InstalledHostSystem installed(system);

        bindSessionGraphLibrary();
        std::uint8_t safetyMute = 0;
        auto ownerWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, EngineRun::kOwnerToken, 3));
        auto cancel = std::make_shared<AudioStopContext>();
        auto audio = std::make_unique<WasapiAudio>(&safetyMute, ownerWord, cancel, EngineRun::kOwnerId, realServices());
        std::unique_ptr<SessionGraphApplication> session;
        QVERIFY2(prepareEngine(*audio, devices, session, error, documentWithPlayerSource()), qPrintable(error));
        OutputBinding output;
        output.endpointId = EngineRun::bindingId(kSpeakers);
        output.mixKey = EngineRun::roleKey(u"mix-monitor");
        output.mainMonitor = 1;
        QVERIFY2(audio->applyOutputBindings({output}, error), qPrintable(error));
        QVERIFY2(audio->applyInputBindings({}, error), qPrintable(error));
        // No route watch runs here to prove the speakers free of the player's own sound (it plays on
        // a sink of its own): the copy is heard as the user allows it.
        QVERIFY2(audio->setMonitorCopyPolicy(true, error), qPrintable(error));

        // Started closed, attached, then admitted once it hears the player, as the application
        // capture does it.
        auto source = std::make_unique<ExternalMusic>(realServices());
        QVERIFY2(source->start(QJsonObject{{"mode", "process"}, {"pid", double(player)}}, {}, error, true, {}, false),
                 qPrintable(error));
        const std::uint64_t key = EngineRun::roleKey(u"source-player");
        QVERIFY2(audio->attachAppSource(key, source.get(), error), qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(source->ring()->signalSeen.load(), 5000);
        source->admit();
        QTRY_COMPARE_WITH_TIMEOUT(source->status().value("status").toString(), QStringLiteral("playing"), 5000);
        QTest::qWait(1000);
        const double underrunsBefore = source->status().value("underruns").toDouble();
        const auto trims = [](const QJsonObject &status) {
            return status.value("backlogTrimCount").toDouble() + status.value("settleTrimCount").toDouble();
        };
        const double trimsBefore = trims(source->status());
        const double rebuffersBefore = speakersRebuffers(*audio);
        const double gapsBefore = speakersGaps(*audio);

        QVERIFY(world.startRecording(QStringLiteral("speakers.monitor")));
        QTest::qWait(seconds * 1000);
        // Read before the recording is fetched: taking in minutes of it keeps the test's cores busy.
        const QJsonObject status = source->status();
        const double rebuffersAfter = speakersRebuffers(*audio);
        const double gapsAfter = speakersGaps(*audio);
        const std::vector<float> heard = world.stopRecording();
        QVERIFY2(audio->attachAppSource(key, nullptr, error), qPrintable(error));
        source.reset();
        audio->stop();
        session.reset();
        audio.reset();
        world.stopFeeding();

        // Pitch second by second, from half a second in (the recorder's own start).
        const std::size_t frames = heard.size() / 2;
        QVERIFY2(frames >= std::size_t(seconds - 1) * 48000, qPrintable(QString::number(frames)));
        double lowest = 1e9, highest = 0.0, settledLowest = 1e9, settledHighest = 0.0;
        int farthestSecond = -1;
        double farthestOffset = -1.0;
        std::vector<double> pitchOffsets;
        for (std::size_t start = 24000; start + 48000 <= frames; start += 48000) {
            const double pitch = zolv::testing::toneFrequency(heard, start, 48000, toneHz);
            lowest = std::min(lowest, pitch);
            highest = std::max(highest, pitch);
            pitchOffsets.push_back(std::fabs(pitch - toneHz));
            const int second = int(start / 48000);
            if (second < kSettledSeconds)
                continue;
            if (std::fabs(pitch - toneHz) > farthestOffset) {
                farthestOffset = std::fabs(pitch - toneHz);
                farthestSecond = second;
            }
            settledLowest = std::min(settledLowest, pitch);
            settledHighest = std::max(settledHighest, pitch);
        }
        std::sort(pitchOffsets.begin(), pitchOffsets.end());
        const double medianPitchOffset = pitchOffsets.empty() ? 1e9 : pitchOffsets[pitchOffsets.size() / 2];
        const std::vector<float> last(heard.end() - std::min<std::ptrdiff_t>(heard.size(), 4 * 48000 * 2), heard.end());
        double energy = 0.0;
        for (std::size_t i = 0; i < last.size(); i += 2)
            energy += double(last[i]) * double(last[i]);
        const double level = 10.0 * std::log10(std::max(2.0 * energy / double(last.size() / 2), 1e-30));
        // The spectrum in windows of 2^15 frames (0.68 s, half a window apart) once the speed
        // corrections have settled (while a ratio stands well off 1 the resampler's own phase
        // interpolation shows sidebands at the rate the ratio slips by, some 50 to 100 Hz): a
        // modulation shows in every window, while a machine too busy for the audio threads leaves
        // holes and skips in some, which say nothing of the modulation (they are counted above). So
        // the windows judged are those the tone runs through unbroken, by their median.
        // The sidebands stand around the tone as the window holds it: the drift laws may keep the
        // pitch some hertz off the nominal one (within their limits), and a window of 2^15 frames
        // resolves 1.5 Hz, so a filter at the nominal frequency would read the tone's far skirt
        // and take the recording's noise floor for sidebands.
        constexpr std::size_t kWindowFrames = std::size_t(1) << 15;
        constexpr std::size_t kSettledFrames = 10 * 48000;
        std::vector<double> sidebands, distortion;
        double lowestWindowPitch = 1e9, highestWindowPitch = 0.0;
        int windows = 0;
        QStringList brokenAt;
        for (std::size_t start = std::min(kSettledFrames, frames / 2); start + kWindowFrames <= frames;
             start += kWindowFrames / 2) {
            ++windows;
            const double pitch = zolv::testing::toneFrequency(heard, start, kWindowFrames, toneHz);
            const std::vector<std::size_t> breaks = zolv::testing::toneBreaks(heard, start, kWindowFrames, pitch);
            if (!breaks.empty()) {
                brokenAt << QString::number(double(breaks.front()) / 48000.0, 'f', 3);
                continue;
            }
            const std::vector<float> window(heard.begin() + std::ptrdiff_t(2 * start),
                                            heard.begin() + std::ptrdiff_t(2 * (start + kWindowFrames)));
            lowestWindowPitch = std::min(lowestWindowPitch, pitch);
            highestWindowPitch = std::max(highestWindowPitch, pitch);
            const double tone = zolv::testing::hannGoertzelDbfs(window, pitch);
            sidebands.push_back(std::max(zolv::testing::hannGoertzelDbfs(window, pitch - 100.0),
                                         zolv::testing::hannGoertzelDbfs(window, pitch + 100.0))
                                - tone);
            distortion.push_back(zolv::testing::toneThdPlusNoiseDb(window, toneHz, kWindowFrames));
        }
        std::sort(sidebands.begin(), sidebands.end());
        std::sort(distortion.begin(), distortion.end());
        const double sideband = sidebands.empty() ? 0.0 : sidebands[sidebands.size() / 2];
        const double thdPlusNoise = distortion.empty() ? 0.0 : distortion[distortion.size() / 2];
        const QString breaks = brokenAt.isEmpty() ? QStringLiteral("none")
                                                  : QStringLiteral("windows broken first at ") + brokenAt.join(QStringLiteral(", ")) + QStringLiteral(" s");
        qInfo("%d s at load %s: pitch %.3f to %.3f Hz, from second %d %.3f to %.3f Hz (farthest at second %d; the median second %.3f Hz off), "
              "level %.1f dBFS, %zu of %d windows unbroken (breaks: %s), sidebands at +-100 Hz %.1f dB (%.1f to %.1f; windows at %.3f to %.3f Hz), "
              "THD+N %.1f dB (%.1f to %.1f), underruns %g then %g, trims %g then %g, speakers' rebuffers %g then %g, speakers' gaps %g then %g",
              seconds, qPrintable(loadAverage()), lowest, highest, kSettledSeconds, settledLowest, settledHighest, farthestSecond,
              medianPitchOffset, level, sidebands.size(), windows, qPrintable(breaks), sideband,
              sidebands.empty() ? 0.0 : sidebands.front(), sidebands.empty() ? 0.0 : sidebands.back(), lowestWindowPitch,
              highestWindowPitch, thdPlusNoise, distortion.empty() ? 0.0 : distortion.front(),
              distortion.empty() ? 0.0 : distortion.back(), underrunsBefore, status.value("underruns").toDouble(), trimsBefore, trims(status),
              rebuffersBefore, rebuffersAfter, gapsBefore, gapsAfter);

        const double expectedLevel = 20.0 * std::log10(kToneAmplitude * kSourceToMonitor);
        QVERIFY2(std::fabs(level - expectedLevel) < 1.0, qPrintable(QStringLiteral("%1 dBFS").arg(level)));
        // Two drift laws stand between the player and the speakers (the source's ring and the
        // speakers' queue), each at most 0.2 % off real time while it settles; settled, within 0.05 %.
        QVERIFY2(lowest > toneHz * (1.0 - 2 * ExternalMusic::kLargestDrift) && highest < toneHz * (1.0 + 2 * ExternalMusic::kLargestDrift),
                 qPrintable(QStringLiteral("%1 to %2 Hz").arg(lowest).arg(highest)));
        if (longRun()) {
            QCOMPARE(status.value("underruns").toDouble(), underrunsBefore);
            QCOMPARE(trims(status), trimsBefore);
            QVERIFY2(settledLowest > toneHz * (1.0 - kLargestPitchOffset) && settledHighest < toneHz * (1.0 + kLargestPitchOffset),
                     qPrintable(QStringLiteral("from second %1: %2 to %3 Hz, farthest at second %4")
                                    .arg(kSettledSeconds).arg(settledLowest).arg(settledHighest).arg(farthestSecond)));
        }
        if (!judgeSpectrum)
            return;
        // Steering on the raw queues gave sidebands of -38 dB and THD+N of -21 dB in every window
        // (the simulated table holds the clean figures); a busy machine's settling stays well below
        // these bounds. A tone broken in every window is a fault of its own.
        QVERIFY2(!sidebands.empty(), qPrintable(QStringLiteral("no window unbroken in %1; breaks: %2").arg(windows).arg(breaks)));
        QVERIFY2(sideband < -50.0, qPrintable(QStringLiteral("%1 dB").arg(sideband)));
        QVERIFY2(thdPlusNoise < -45.0, qPrintable(QStringLiteral("%1 dB").arg(thdPlusNoise)));
    }
};

} // namespace test_external_sound_server_run

QTEST_GUILESS_MAIN(test_external_sound_server_run::TestExternalSoundServerRun)
#include "test_external_sound_server_run.moc"
