// Microphone to headphones on a private sound server, measured the way test_sound_server_run
// measures it: speech with noise fed to the microphone, the microphone's feed and the speakers'
// monitor recorded in this process on one time line, the delay of every half second found by
// cross-correlation. Either the engine carries the microphone to the speakers (the default
// session's monitor mix), in this process or as the ZolvEngine program that a user runs (in isolated
// storage, started over its control socket as the desktop starts it: the microphone to the speakers,
// the headset as output), or the server's own module-loopback does. scripts/bench_monitor_delay.sh
// runs it; it prints one line of figures.
//
//   monitor_delay_probe engine <seconds>
//   monitor_delay_probe program <seconds>
//   monitor_delay_probe loopback <seconds> <latency_msec>
//
// Once the run settled it prints "measuring <engine pid> <server pid>" (the engine's pid is this
// process's but for the program) and measures for <seconds>.

#include "engine_run.h"

#include "apps/engine/control/control_test_client.h"

#include "core/audio/graph/engine_binding/session_graph_binding.h"
#include "fixtures/monitor_probe.h"
#include "fixtures/noisy_speech.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/server_engine.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform::host;
using namespace zolv::testing;

namespace {

constexpr double kSpeechScale = 0.2;
constexpr double kMatchingCorrelation = 0.85;
// A dropout: a stretch of digital silence from 0.5 to 50 ms with sound within 10 ms on both sides
// (the feed's noise never falls silent, so a gap of exact zeros in the played track is a frame run
// that never came).
constexpr std::size_t kShortestGap = 24;
constexpr std::size_t kLongestGap = 2400;
constexpr std::size_t kGapEdge = 480;
constexpr double kEdgeLevel = 1e-4; // -80 dBFS

double rms(const std::vector<float> &samples, std::size_t begin, std::size_t end)
{
    double energy = 0.0;
    for (std::size_t i = begin; i < end; ++i)
        energy += double(samples[i]) * samples[i];
    return end > begin ? std::sqrt(energy / double(end - begin)) : 0.0;
}

// The dropouts in the played track from `from` on: where each begins (frame) and how long it is.
struct Dropout {
    std::size_t at = 0;
    std::size_t frames = 0;
};

std::vector<Dropout> findDropouts(const std::vector<float> &played, std::size_t from)
{
    std::vector<Dropout> dropouts;
    std::size_t i = std::max(from, kGapEdge);
    while (i + kGapEdge < played.size()) {
        if (played[i] != 0.0f) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < played.size() && played[end] == 0.0f)
            ++end;
        const std::size_t length = end - i;
        if (length >= kShortestGap && length <= kLongestGap && end + kGapEdge <= played.size()
            && rms(played, i - kGapEdge, i) > kEdgeLevel && rms(played, end, end + kGapEdge) > kEdgeLevel)
            dropouts.push_back({i, length});
        i = end;
    }
    return dropouts;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return -1.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(share * double(values.size())))];
}

// A member's number; "a.b" reads member b of object a.
double number(const QJsonObject &object, const char *key)
{
    const char *dot = std::strchr(key, '.');
    if (dot)
        return number(object.value(QLatin1String(key, dot - key)).toObject(), dot + 1);
    // (64-bit counters come as decimal strings.)
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString().toDouble() : value.toDouble();
}

// The engine's counters that tell a dropout's cause, as the status report names them (the input,
// the monitor, the engine), and the lane target (the monitor's low device fill shows there): the
// timeline prints them as they change.
struct CounterName {
    const char *object;
    const char *key;
};
constexpr CounterName kCounters[] = {
    {"input", "underrunFrames"},     {"input", "rebufferCount"},      {"input", "backlogTrimCount"},
    {"monitor", "underrunFrames"},   {"monitor", "starvedFrames"},    {"monitor", "discontinuities"},
    {"monitor", "rebufferCount"},    {"monitor", "backlogTrimCount"}, {"monitor", "sharedHardResetCount"},
    {"monitor", "primingSilentFrames"}, {"monitor", "softwareTargetFrames"}, {"engine", "deadlineMisses"},
    // Each input underrun's own record, and whether the engine held a cycle back for the capture.
    {"input", "lastShortSupply.availableNativeFrames"}, {"input", "lastShortSupply.packetAgeUs"},
    {"engine", "inputScheduledDeferrals.bursts"}, {"engine", "inputScheduledDeferrals.expiredWaits"},
};

// Where the delay sits, once a second: each queue's level and target, the streams' latencies, the
// device fill and the drift laws' corrections, printed as medians by 30 s beside the delay.
constexpr CounterName kLevels[] = {
    {"input", "driverLatencyMs"},  {"input", "softwareBufferedMs"},  {"input", "softwareTargetMs"},
    {"input", "correctionPpm"},    {"monitor", "softwareBufferedMs"}, {"monitor", "softwareTargetMs"},
    {"monitor", "endpointFillMs"}, {"monitor", "driverLatencyMs"},    {"monitor", "correctionPpm"},
    {"monitor", "deviceMarginFrames"},
};

std::vector<double> levelsOf(const QJsonObject &status)
{
    QJsonObject input;
    for (const QJsonValue entry : status.value(u"inputs").toArray())
        input = entry.toObject();
    const QJsonObject monitor = status.value(u"monitor").toObject();
    const double rate = number(monitor, "sampleRate");
    std::vector<double> values;
    for (const CounterName &level : kLevels) {
        if (std::strcmp(level.key, "endpointFillMs") == 0)
            values.push_back(rate > 0.0 ? (number(monitor, "endpointQueuedBeforeFrames")
                                           + number(monitor, "endpointQueuedAfterFrames")) * 500.0 / rate
                                        : 0.0);
        else
            values.push_back(number(std::strcmp(level.object, "input") == 0 ? input : monitor, level.key));
    }
    return values;
}

std::vector<double> countersOf(const QJsonObject &status)
{
    QJsonObject input;
    for (const QJsonValue entry : status.value(u"inputs").toArray())
        input = entry.toObject();
    const QJsonObject monitor = status.value(u"monitor").toObject();
    std::vector<double> values;
    for (const CounterName &counter : kCounters)
        values.push_back(number(std::strcmp(counter.object, "input") == 0 ? input
                                : std::strcmp(counter.object, "monitor") == 0 ? monitor
                                                                              : status,
                                counter.key));
    return values;
}

// The newest state line waiting on the program's socket, parsed (older ones are passed over as
// text); empty when none waits.
QJsonObject newestWaitingState(ControlTestClient &client)
{
    QByteArray newest;
    while (client.socket().canReadLine()) {
        const QByteArray line = client.socket().readLine();
        if (line.contains("\"type\":\"state\""))
            newest = line;
    }
    return QJsonDocument::fromJson(newest).object().value(u"state").toObject();
}

// The newest state the program pushed: every message waiting is read, and one more is waited for
// when none was.
QJsonObject newestState(ControlTestClient &client)
{
    QJsonObject state;
    for (QJsonObject message = client.readMessage(1000); !message.isEmpty(); message = client.readMessage(50))
        if (message.value(u"type") == QLatin1String("state"))
            state = message.value(u"state").toObject();
    return state;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const bool engine = argc >= 3 && std::strcmp(argv[1], "engine") == 0;
    const bool program = argc >= 3 && std::strcmp(argv[1], "program") == 0;
    const bool loopback = argc >= 4 && std::strcmp(argv[1], "loopback") == 0;
    const int seconds = argc >= 3 ? std::atoi(argv[2]) : 0;
    if ((!engine && !program && !loopback) || seconds <= 0) {
        std::fprintf(stderr, "usage: %s engine <seconds> | program <seconds> | loopback <seconds> <latency_msec>\n", argv[0]);
        return 2;
    }
    zolv::testing::PulseTestWorld world;
    QString error;
    if (!world.start(error)) {
        std::fprintf(stderr, "no sound server: %s\n", qPrintable(error));
        return 1;
    }
    const std::size_t totalFrames = std::size_t((seconds + kDelaySettleSeconds + 2) * kProbeRate);
    const zolv::testing::NoisySpeech speech = zolv::testing::makeNoisySpeech(int(kProbeRate), 8, 20.0);
    std::vector<float> feed(2 * totalFrames);
    for (std::size_t i = 0; i < totalFrames; ++i)
        feed[2 * i] = feed[2 * i + 1] = float(kSpeechScale * speech.mixture[i % speech.mixture.size()]);
    if (!world.startFeeding(QStringLiteral("micfeed"), feed, kMicrophoneFeedLatencyMs)) {
        std::fprintf(stderr, "the feed did not start\n");
        return 1;
    }
    PulseEndpointDevices probeDevices;
    if (!probeDevices.connect(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    zolv::testing::MonitorProbe probe;
    if (!probe.start(probeDevices, totalFrames)) {
        std::fprintf(stderr, "the monitors do not record\n");
        return 1;
    }
    QElapsedTimer sinceRecording;
    sinceRecording.start();

    PulseEndpointDevices devices;
    std::uint8_t safetyMute = 0;
    std::unique_ptr<WasapiAudio> audio;
    std::unique_ptr<SessionGraphApplication> session;
    fixture::ServerEngine engineProgram;
    std::unique_ptr<ControlTestClient> client;
    qint64 enginePid = ::getpid();
    if (program) {
        if (!engineProgram.start(world.server().address(), error) || !(client = engineProgram.connect())) {
            std::fprintf(stderr, "the engine program did not start: %s\n", qPrintable(error));
            return 1;
        }
        const QJsonObject started = engineProgram.startAudio(*client);
        QJsonObject lastState;
        const QJsonObject running = fixture::ServerEngine::awaitState(*client, [&lastState](const QJsonObject &state) {
            lastState = state;
            return state.value(u"running").toBool();
        });
        if (!started.value(u"ok").toBool() || running.isEmpty()) {
            std::fprintf(stderr, "the engine program's audio did not start: %s\n",
                         QJsonDocument(started).toJson(QJsonDocument::Compact).constData());
            // The last state the program pushed says which step gave up.
            QJsonObject why;
            for (const char *key : {"error", "audioSafety", "audioHost", "deviceDiscovery"})
                why.insert(QLatin1String(key), lastState.value(QLatin1String(key)));
            std::fprintf(stderr, "its last state: %s\n", QJsonDocument(why).toJson(QJsonDocument::Compact).constData());
            return 1;
        }
        enginePid = engineProgram.process.processId();
    } else if (engine) {
        if (!devices.connect(&error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        bindSessionGraphLibrary();
        auto ownerWord = std::make_shared<AudioOwnershipWord>(ownership::composeWord(0, EngineRun::kOwnerToken, 3));
        audio = std::make_unique<WasapiAudio>(&safetyMute, ownerWord, std::make_shared<AudioStopContext>(),
                                              EngineRun::kOwnerId, realServices());
        if (!prepareEngine(*audio, devices, session, error)
            || !bindMicrophoneToMonitor(*audio, u"pulse:source:microphone", u"pulse:sink:speakers", error)) {
            std::fprintf(stderr, "the engine did not start: %s\n", qPrintable(error));
            return 1;
        }
    } else {
        const QString latency = QString::fromLatin1(argv[3]);
        if (!world.server().pactl({QStringLiteral("load-module"), QStringLiteral("module-loopback"),
                                   QStringLiteral("source=microphone"), QStringLiteral("sink=speakers"),
                                   QStringLiteral("latency_msec=") + latency})) {
            std::fprintf(stderr, "module-loopback did not load\n");
            return 1;
        }
    }
    // The engine's counters once a second from the start of the recording on, kept where they
    // changed, to set beside the dropouts found in the played track.
    std::vector<std::pair<double, std::vector<double>>> timeline;
    std::vector<std::pair<double, std::vector<double>>> levels;
    const auto noteCounters = [&] {
        QJsonObject now;
        if (audio)
            now = audio->status();
        else if (client)
            now = newestWaitingState(*client).value(u"audioIo").toObject();
        if (now.isEmpty())
            return;
        levels.emplace_back(double(sinceRecording.elapsed()) / 1000.0, levelsOf(now));
        std::vector<double> values = countersOf(now);
        if (timeline.empty() || timeline.back().second != values)
            timeline.emplace_back(double(sinceRecording.elapsed()) / 1000.0, std::move(values));
    };
    // Runs the event loop for `milliseconds` (the feeding process is a QProcess), noting counters.
    const auto waitNoting = [&](int milliseconds) {
        QElapsedTimer timer;
        timer.start();
        qint64 noted = -1000;
        while (timer.elapsed() < milliseconds) {
            if (timer.elapsed() - noted >= 1000 && (audio || client)) {
                noted = timer.elapsed();
                noteCounters();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(10);
        }
    };
    waitNoting(kDelaySettleSeconds * 1000);
    std::printf("measuring %lld %lld\n", static_cast<long long>(enginePid),
                static_cast<long long>(world.server().processId()));
    std::fflush(stdout);
    waitNoting(seconds * 1000);
    QJsonObject status;
    if (audio)
        status = audio->status();
    if (client)
        status = newestState(*client).value(u"audioIo").toObject();
    client.reset();
    if (engineProgram.process.state() != QProcess::NotRunning) {
        engineProgram.process.terminate();
        engineProgram.process.waitForFinished(3000);
    }
    session.reset();
    audio.reset();
    probe.stop();
    world.stopFeeding();

    const std::vector<float> &heard = probe.heard.left;
    const std::vector<float> out = probe.playedOnHeardTimeLine();
    const std::size_t firstWindow = std::size_t(kDelaySettleSeconds * kProbeRate);
    std::vector<double> delays;
    // The matched half seconds' delays by 30 s of the recording, for how the delay moved.
    constexpr std::size_t kStretchFrames = std::size_t(30 * kProbeRate);
    std::vector<std::vector<double>> stretches;
    // The same by 3 s over the first 30 s, for how the start settles.
    constexpr std::size_t kStartStretchFrames = std::size_t(3 * kProbeRate);
    std::vector<std::vector<double>> startStretches;
    std::size_t windows = 0;
    for (std::size_t begin = std::max(firstWindow, kDelayMaxLagFrames); begin + kDelayWindowFrames <= out.size(); begin += kDelayWindowFrames) {
        ++windows;
        const std::size_t lag = searchLag(heard, out, kDelayMaxLagFrames, begin, begin + kDelayWindowFrames);
        if (correlationAt(heard, out, lag, begin, begin + kDelayWindowFrames) > kMatchingCorrelation) {
            delays.push_back(double(lag) * 1000.0 / kProbeRate);
            stretches.resize(std::max(stretches.size(), begin / kStretchFrames + 1));
            stretches[begin / kStretchFrames].push_back(delays.back());
            if (begin < kStretchFrames) {
                startStretches.resize(std::max(startStretches.size(), begin / kStartStretchFrames + 1));
                startStretches[begin / kStartStretchFrames].push_back(delays.back());
            }
        }
    }
    std::printf("delay median by 30 s (ms):");
    for (const std::vector<double> &stretch : stretches)
        std::printf(" %.1f", percentile(stretch, 0.5));
    std::printf("\n");
    std::printf("delay median by 3 s over the first 30 s (ms):");
    for (const std::vector<double> &stretch : startStretches)
        std::printf(" %.1f", percentile(stretch, 0.5));
    std::printf("\n");
    // The levels by the same stretches as the delay (a second's sample each): by 30 s, and by 3 s
    // over the first 30 s.
    const auto printLevels = [&levels](double stretchSeconds, double untilSeconds, const char *by) {
        std::vector<std::vector<std::vector<double>>> levelStretches;
        for (const auto &[at, values] : levels) {
            if (at >= untilSeconds)
                continue;
            const auto stretch = std::size_t(at / stretchSeconds);
            levelStretches.resize(std::max(levelStretches.size(), stretch + 1));
            levelStretches[stretch].push_back(values);
        }
        for (std::size_t i = 0; i < std::size(kLevels); ++i) {
            std::printf("%s.%s median %s:", kLevels[i].object, kLevels[i].key, by);
            for (const std::vector<std::vector<double>> &stretch : levelStretches) {
                std::vector<double> column;
                for (const std::vector<double> &values : stretch)
                    column.push_back(values[i]);
                std::printf(" %.1f", percentile(column, 0.5));
            }
            std::printf("\n");
        }
    };
    printLevels(30.0, 1e30, "by 30 s");
    printLevels(3.0, 30.0, "by 3 s over the first 30 s");
    const std::vector<Dropout> dropouts = findDropouts(probe.played.left, firstWindow);
    // The dropouts and the counters on the recording's time line (the counters to a second, and as
    // late as the state reached the probe), for the cause of each.
    for (const Dropout &dropout : dropouts)
        std::printf("dropout at %.3f s: %zu frames\n", double(dropout.at) / kProbeRate, dropout.frames);
    for (const auto &[at, values] : timeline) {
        std::printf("counters at %.1f s:", at);
        for (std::size_t i = 0; i < values.size(); ++i)
            std::printf(" %s.%s=%.0f", kCounters[i].object, kCounters[i].key, values[i]);
        std::printf("\n");
    }

    QJsonObject input;
    for (const QJsonValue entry : status.value(u"inputs").toArray())
        input = entry.toObject();
    const QJsonObject monitor = status.value(u"monitor").toObject();
    const QJsonObject timer = status.value(u"timingEvidence").toObject().value(u"scheduledTimer").toObject();
    std::printf("mode=%s delay_median_ms=%.1f delay_min_ms=%.1f delay_max_ms=%.1f matched=%zu windows=%zu "
                "dropouts=%zu discontinuities=%llu",
                engine    ? "engine"
                : program ? "program"
                          : qPrintable(QStringLiteral("loopback-%1").arg(QString::fromLatin1(argv[3]))),
                percentile(delays, 0.5), percentile(delays, 0.0), percentile(delays, 1.0), delays.size(), windows,
                dropouts.size(), static_cast<unsigned long long>(probe.played.discontinuities + probe.heard.discontinuities));
    if (engine || program)
        std::printf(" worst_wake_us=%.0f late_wakes=%.0f wakes=%.0f wake_period_us=%.0f input_period_ms=%.1f "
                    "monitor_period_ms=%.1f cycle_frames=%.0f input_underrun_frames=%.0f monitor_underrun_frames=%.0f "
                    "monitor_starved_frames=%.0f monitor_device_gaps=%.0f input_target_frames=%.0f input_queued_frames=%.0f "
                    "lane_target_frames=%.0f device_queued_frames=%.0f monitor_dsp_ms=%.2f",
                    number(timer, "worstWakeLatenessUs"), number(timer, "lateWakes"), number(timer, "wakeSamples"),
                    number(timer, "periodUs"), number(input, "periodMs"), number(monitor, "periodMs"),
                    number(status, "nominalBlockFrames"), number(input, "underrunFrames"),
                    number(monitor, "underrunFrames"), number(monitor, "starvedFrames"), number(monitor, "discontinuities"),
                    number(input, "softwareTargetFrames"), number(input, "softwareBufferedFrames"),
                    number(monitor, "softwareTargetFrames"), number(monitor, "endpointQueuedAfterFrames"),
                    number(monitor, "dspLatencyMs"));
    std::printf("\n");
    return 0;
}
