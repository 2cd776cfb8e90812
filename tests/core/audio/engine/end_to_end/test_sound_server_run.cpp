// The engine's own paths on the desktop's sound server: a private PulseAudio server's microphone
// (fed with speech) through the default session's voice chain to its speakers, heard back from the
// speakers' monitor, with the measured microphone-to-speakers delay and the engine's own latency
// report printed. A run in real time judged by real-time rules: it runs by hand on a quiet machine,
// ZOLV_SOUND_SERVER_RUN_SECONDS=60 for the full minute, and skips otherwise (and when pulseaudio is
// not installed).

#include "engine_run.h"

#include "core/audio/graph/engine_binding/session_graph_binding.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_validation.h"
#include "core/session/graph/session_graph.h"

#include "fixtures/monitor_probe.h"
#include "fixtures/noisy_speech.h"
#include "fixtures/pactl_listing.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/test_services.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"
#include "platform/host/timing/wait_result.h"

#include <QJsonDocument>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace test_sound_server_run {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform::host;
using zolv::testing::kProbeRate;
using zolv::testing::kDelayWindowFrames;
using zolv::testing::kDelaySettleSeconds;
using zolv::testing::kMicrophoneFeedLatencyMs;
using zolv::testing::kDelayMaxLagFrames;

namespace {

constexpr double kSpeechScale = 0.2;
// The drift laws' largest rate correction, and how far the lag search may miss by.
constexpr double kMaxCorrection = 0.002;
constexpr double kLagSearchFrames = 4.0;
const std::u16string kSpeakers = u"pulse:sink:speakers";
const std::u16string kMicrophone = u"pulse:source:microphone";

// The server's own figures are read once a second over the last seconds of the run.
constexpr int kServerReadings = 5;
// The delay's course over the run is printed in stretches of this length.
constexpr std::size_t kStretchWindows = 10; // 5 s

double median(std::vector<double> values)
{
    if (values.empty())
        return -1.0;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// What the server holds on the path, in milliseconds, as pactl lists it: the microphone's record
// stream (its buffer on the server and the source's latency) and the speakers' playback stream
// (its queue on the server and the sink's latency), with the two devices' configured latencies.
struct ServerFigures {
    std::vector<double> recordBufferMs, sourceMs, sourceConfiguredMs;
    std::vector<double> playbackBufferMs, sinkMs, sinkConfiguredMs;

    void read(const zolv::testing::PulseAudioTestServer &server)
    {
        using zolv::testing::listingEntry;
        using zolv::testing::microsecondsAfter;
        QString sources, sinks, outputs, inputs, shortSources;
        if (!server.pactl({QStringLiteral("list"), QStringLiteral("sources")}, &sources)
            || !server.pactl({QStringLiteral("list"), QStringLiteral("sinks")}, &sinks)
            || !server.pactl({QStringLiteral("list"), QStringLiteral("source-outputs")}, &outputs)
            || !server.pactl({QStringLiteral("list"), QStringLiteral("sink-inputs")}, &inputs)
            || !server.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")}, &shortSources))
            return;
        const auto add = [](std::vector<double> &to, double microseconds) {
            if (microseconds >= 0.0)
                to.push_back(microseconds / 1000.0);
        };
        const QString microphone = listingEntry(sources, QStringLiteral("Source #"), QStringLiteral("Name: microphone\n"));
        add(sourceConfiguredMs, microsecondsAfter(microphone, QStringLiteral("usec, configured")));
        const QString speakers = listingEntry(sinks, QStringLiteral("Sink #"), QStringLiteral("Name: speakers\n"));
        add(sinkConfiguredMs, microsecondsAfter(speakers, QStringLiteral("usec, configured")));
        // The engine's record stream is the one on the microphone (the probe's are on monitors).
        QString microphoneIndex;
        for (const QString &line : shortSources.split(u'\n'))
            if (line.section(u'\t', 1, 1) == QStringLiteral("microphone"))
                microphoneIndex = line.section(u'\t', 0, 0);
        if (!microphoneIndex.isEmpty()) {
            const QString record = listingEntry(outputs, QStringLiteral("Source Output #"),
                                                QStringLiteral("Source: %1\n").arg(microphoneIndex));
            add(recordBufferMs, microsecondsAfter(record, QStringLiteral("Buffer Latency:")));
            add(sourceMs, microsecondsAfter(record, QStringLiteral("Source Latency:")));
        }
        const QString playback = listingEntry(inputs, QStringLiteral("Sink Input #"), QStringLiteral("media.name = \"Zolv\""));
        add(playbackBufferMs, microsecondsAfter(playback, QStringLiteral("Buffer Latency:")));
        add(sinkMs, microsecondsAfter(playback, QStringLiteral("Sink Latency:")));
    }
};
// The engine's account of the microphone-to-speakers delay from its status, in milliseconds: the
// microphone stream's latency, what the input queue holds, the two converters, the monitor mix's
// processing, what the monitor lane holds, the speakers' endpoint fill (what a frame written in
// the last write waits on average: the mean of the queue before and after it) and the speakers
// stream's latency. The queues are taken as they stand, not at their targets: the monitor lane's
// target of two engine periods and headroom lies some 5 ms above what the lane holds at a 5 ms
// period.
struct EngineReport {
    double inputStreamMs = 0.0, inputQueueMs = 0.0, inputConverterMs = 0.0, monitorProcessingMs = 0.0;
    double monitorLaneMs = 0.0, monitorConverterMs = 0.0, endpointFillMs = 0.0, monitorStreamMs = 0.0;

    double totalMs() const
    {
        return inputStreamMs + inputQueueMs + inputConverterMs + monitorProcessingMs + monitorLaneMs
            + monitorConverterMs + endpointFillMs + monitorStreamMs;
    }

    static EngineReport of(const QJsonObject &status)
    {
        QJsonObject input;
        for (const QJsonValue entry : status.value(u"inputs").toArray())
            if (entry.toObject().value(u"source").toString() == QString::number(EngineRun::roleKey(u"source-mic")))
                input = entry.toObject();
        const QJsonObject monitor = status.value(u"monitor").toObject();
        const QJsonObject converters = status.value(u"resamplerLatencyMs").toObject();
        const double rate = monitor.value(u"sampleRate").toDouble();
        EngineReport report;
        report.inputStreamMs = input.value(u"driverLatencyMs").toDouble();
        report.inputQueueMs = input.value(u"softwareBufferedMs").toDouble();
        report.inputConverterMs = converters.value(u"input").toDouble();
        report.monitorProcessingMs = monitor.value(u"dspLatencyMs").toDouble();
        report.monitorLaneMs = monitor.value(u"softwareBufferedMs").toDouble();
        report.monitorConverterMs = converters.value(u"monitor").toDouble();
        report.endpointFillMs = rate > 0.0 ? (monitor.value(u"endpointQueuedBeforeFrames").toDouble()
                                              + monitor.value(u"endpointQueuedAfterFrames").toDouble())
                / 2.0 * 1000.0 / rate
                                           : 0.0;
        report.monitorStreamMs = monitor.value(u"driverLatencyMs").toDouble();
        return report;
    }

    // Each figure's median over the readings (the queues move from reading to reading).
    static EngineReport medianOf(const std::vector<EngineReport> &reports)
    {
        const auto middle = [&reports](double EngineReport::*figure) {
            std::vector<double> values;
            for (const EngineReport &report : reports)
                values.push_back(report.*figure);
            return median(values);
        };
        EngineReport report;
        for (double EngineReport::*figure :
             {&EngineReport::inputStreamMs, &EngineReport::inputQueueMs, &EngineReport::inputConverterMs,
              &EngineReport::monitorProcessingMs, &EngineReport::monitorLaneMs, &EngineReport::monitorConverterMs,
              &EngineReport::endpointFillMs, &EngineReport::monitorStreamMs})
            report.*figure = middle(figure);
        return report;
    }
};
// How far the measured delay may lie from the engine's report.
constexpr double kReportToleranceMs = 5.0;

// A half second counts as speech when speech fills at least this share of it (50 ms).
constexpr double kSpeechWindowShare = 0.1;

int runSeconds()
{
    return qEnvironmentVariableIntValue("ZOLV_SOUND_SERVER_RUN_SECONDS");
}

std::size_t searchLag(const std::vector<float> &reference, const std::vector<float> &output, std::size_t begin,
                      std::size_t end)
{
    return zolv::engine::testing::searchLag(reference, output, kDelayMaxLagFrames, begin, end);
}

// How much of the half second from `begin`, heard `lag` frames earlier, is speech: its energy
// against the speech's power while it speaks.
double speechShareAt(const std::vector<float> &heard, std::size_t begin, std::size_t lag, double speechPower)
{
    double energy = 0.0;
    for (std::size_t n = begin - lag; n < begin - lag + kDelayWindowFrames; ++n)
        energy += double(heard[n]) * heard[n];
    return energy / (speechPower * double(kDelayWindowFrames));
}

// The monitor mix of the default session rendered offline from what the microphone heard, in the
// engine thread's 5 ms blocks: the level the voice chain gives this speech, which the real devices
// must keep. Left channel; empty when the graph cannot be built.
std::vector<float> offlineMonitor(const std::vector<float> &heard)
{
    constexpr std::uint64_t kBlock = 240;
    zolv::session::GraphSpec description;
    QString error;
    if (!zolv::session::validateSessionDocument(zolv::session::defaultSessionDocument(), description, error))
        return {};
    const std::unique_ptr<zolv::session::SessionGraph> graph =
        zolv::session::SessionGraph::create(description, std::uint32_t(kProbeRate), kBlock);
    if (!graph)
        return {};
    const std::uint64_t microphone = EngineRun::roleKey(u"source-mic");
    const std::uint64_t monitor = EngineRun::roleKey(u"mix-monitor");
    std::vector<float> block(2 * kBlock);
    std::vector<float> out;
    out.reserve(heard.size());
    for (std::size_t start = 0; start + kBlock <= heard.size(); start += kBlock) {
        for (std::size_t i = 0; i < kBlock; ++i)
            block[2 * i] = block[2 * i + 1] = heard[start + i];
        const zolv::session::SourceInput input{microphone, block.data(), 1};
        const float *mixed = graph->render(&input, 1, kBlock, 0) ? graph->mixOutputBuffer(monitor) : nullptr;
        if (!mixed)
            return {};
        for (std::size_t i = 0; i < kBlock; ++i)
            out.push_back(mixed[2 * i]);
    }
    out.resize(heard.size(), 0.0f);
    return out;
}

} // namespace

class TestSoundServerRun : public QObject
{
    Q_OBJECT

private slots:
    void speechThroughTheVoiceChainToTheSpeakers()
    {
        const int seconds = runSeconds();
        if (seconds <= 0)
            QSKIP("runs by hand: ZOLV_SOUND_SERVER_RUN_SECONDS=60");
        zolv::testing::PulseTestWorld world;
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        const std::size_t totalFrames = std::size_t((seconds + kDelaySettleSeconds + 2) * kProbeRate);

        // The microphone hears speech, looped for the whole run.
        const zolv::testing::NoisySpeech speech = zolv::testing::makeNoisySpeech(int(kProbeRate), 8, 60.0);
        std::vector<float> feed(2 * totalFrames);
        for (std::size_t i = 0; i < totalFrames; ++i)
            feed[2 * i] = feed[2 * i + 1] = float(kSpeechScale * speech.speech[i % speech.speech.size()]);
        // A microphone delivers period by period: the feed asks its sink for a short block.
        QVERIFY(world.startFeeding(QStringLiteral("micfeed"), feed, kMicrophoneFeedLatencyMs));

        PulseEndpointDevices devices;
        QVERIFY2(devices.connect(&error), qPrintable(error));
        PulseEndpointDevices probeDevices;
        QVERIFY2(probeDevices.connect(&error), qPrintable(error));
        zolv::testing::MonitorProbe probe;
        QVERIFY(probe.start(probeDevices, totalFrames));

        bindSessionGraphLibrary();
        SoundServerEngine engine;
        QVERIFY2(engine.start(devices, kSpeakers, kMicrophone, error), qPrintable(error));

        const int readings = std::min(kServerReadings, seconds);
        QTest::qWait((seconds + kDelaySettleSeconds - readings) * 1000);
        ServerFigures server;
        std::vector<EngineReport> reports;
        for (int reading = 0; reading < readings; ++reading) {
            server.read(world.server());
            reports.push_back(EngineReport::of(engine.audio->status()));
            QTest::qWait(1000);
        }
        const QJsonObject status = engine.audio->status();
        engine.stop();
        probe.stop();
        world.stopFeeding();

        // Both tracks on one time line, each on the clock by its own rate (the null sinks' clocks
        // run some hundred ppm off the system's, and apart from each other).
        const std::vector<float> &heard = probe.heard.left;
        const std::vector<float> out = probe.playedOnHeardTimeLine();
        const auto clockPpm = [](const zolv::testing::MonitorProbe::Track &track) {
            return -track.clockLine().slide * track.rate / 10.0;
        };
        qInfo("clocks against the system's: microphone's feed %+.0f ppm, speakers %+.0f ppm", clockPpm(probe.heard),
              clockPpm(probe.played));

        const QJsonObject monitorStatus = status.value(u"monitor").toObject();
        QJsonObject input;
        for (const QJsonValue entry : status.value(u"inputs").toArray())
            if (entry.toObject().value(u"source").toString() == QString::number(EngineRun::roleKey(u"source-mic")))
                input = entry.toObject();
        const EngineReport report = EngineReport::medianOf(reports);
        const double reportedMs = report.totalMs();

        // Every half second with speech: the delay at which the speakers match the microphone best
        // (searched anew each time), and how well they match there. Whether a half second has speech
        // is judged at the delay the speakers settle at (the median over the half seconds with speech
        // at every delay the search spans): a pause there, with a word's edge further back, only
        // matches the edge to the reverb's tail.
        const std::size_t firstWindow = std::size_t(kDelaySettleSeconds * kProbeRate);
        QVERIFY(out.size() > firstWindow + 4 * kDelayWindowFrames);
        // The speech's power while it speaks, as the microphone hears it.
        double activeEnergy = 0.0;
        std::size_t activeFrames = 0;
        for (std::size_t i = 0; i < speech.speech.size(); ++i)
            if (speech.speechActive[i]) {
                activeEnergy += kSpeechScale * kSpeechScale * speech.speech[i] * speech.speech[i];
                ++activeFrames;
            }
        QVERIFY(activeFrames > 0);
        const double speechPower = activeEnergy / double(activeFrames);
        std::vector<std::size_t> windowLags;
        std::vector<std::size_t> settlingLags;
        for (std::size_t begin = firstWindow; begin + kDelayWindowFrames <= out.size(); begin += kDelayWindowFrames) {
            windowLags.push_back(searchLag(heard, out, begin, begin + kDelayWindowFrames));
            if (std::min(speechShareAt(heard, begin, 0, speechPower), speechShareAt(heard, begin, kDelayMaxLagFrames, speechPower))
                >= kSpeechWindowShare)
                settlingLags.push_back(windowLags.back());
        }
        QVERIFY2(!settlingLags.empty(), "the microphone never spoke");
        std::nth_element(settlingLags.begin(), settlingLags.begin() + std::ptrdiff_t(settlingLags.size() / 2),
                         settlingLags.end());
        const std::size_t settledLag = settlingLags[settlingLags.size() / 2];
        std::vector<std::size_t> lags;
        std::vector<std::size_t> lagBegins; // where each of those half seconds starts
        std::size_t windows = 0;
        double heardEnergy = 0.0, outEnergy = 0.0;
        for (std::size_t index = 0; index < windowLags.size(); ++index) {
            const std::size_t begin = firstWindow + index * kDelayWindowFrames;
            if (speechShareAt(heard, begin, settledLag, speechPower) < kSpeechWindowShare)
                continue; // a pause
            ++windows;
            const std::size_t lag = windowLags[index];
            const double score = correlationAt(heard, out, lag, begin, begin + kDelayWindowFrames);
            if (score <= 0.85) {
                qInfo("at %.1f s: correlation %.3f at %.1f ms", begin / kProbeRate, score, lag / 48.0);
                continue;
            }
            lags.push_back(lag);
            lagBegins.push_back(begin);
            for (std::size_t n = begin; n < begin + kDelayWindowFrames; ++n) {
                heardEnergy += double(heard[n - lag]) * heard[n - lag];
                outEnergy += double(out[n]) * out[n];
            }
        }
        // The delay's course: the median of each stretch's half seconds of speech.
        QString course;
        for (std::size_t first = 0; first < windowLags.size(); first += kStretchWindows) {
            std::vector<double> stretch;
            for (std::size_t index = first; index < std::min(first + kStretchWindows, windowLags.size()); ++index)
                if (speechShareAt(heard, firstWindow + index * kDelayWindowFrames, settledLag, speechPower) >= kSpeechWindowShare)
                    stretch.push_back(double(windowLags[index]) / 48.0);
            course += stretch.empty() ? QStringLiteral(" -") : QStringLiteral(" %1").arg(median(stretch), 0, 'f', 1);
        }
        qInfo("delay over the run (ms, every %.0f s):%s", double(kStretchWindows * kDelayWindowFrames) / kProbeRate,
              qPrintable(course));
        // Where the delay comes from: the server's part (pactl) and the engine's (its status).
        const auto number = [](const QJsonObject &object, const char *key) { return object.value(QLatin1String(key)).toDouble(); };
        qInfo("server: microphone record buffer %.1f ms, source latency %.1f ms (configured %.1f); speakers playback "
              "queue %.1f ms, sink latency %.1f ms (configured %.1f)",
              median(server.recordBufferMs), median(server.sourceMs), median(server.sourceConfiguredMs),
              median(server.playbackBufferMs), median(server.sinkMs), median(server.sinkConfiguredMs));
        qInfo("engine: input period %.1f ms, stream latency %.1f ms, ring %.1f ms (target %.1f); monitor period %.1f ms, "
              "buffer %.1f ms, stream latency %.1f ms, lane %.1f ms (target %.1f), endpoint queue after a write %.1f ms",
              number(input, "periodMs"), number(input, "driverLatencyMs"), number(input, "softwareBufferedMs"),
              number(input, "softwareTargetMs"), number(monitorStatus, "periodMs"), number(monitorStatus, "bufferMs"),
              number(monitorStatus, "driverLatencyMs"), number(monitorStatus, "softwareBufferedMs"),
              number(monitorStatus, "softwareTargetMs"), number(monitorStatus, "endpointQueuedAfterMs"));
        // A late engine thread leaves the input's frames of the periods it skipped queued, which the
        // rate correction (at most 2000 ppm) then works off: the delay steps up and slides back.
        const QJsonObject timer = status.value(u"timingEvidence").toObject().value(u"scheduledTimer").toObject();
        // Every wake of a real timer comes after its due time (the kernel never fires one early), so
        // late wakes count nearly every wake; their share and the worst lateness tell whether any mattered.
        qInfo("engine thread: %g late wakes of %g timer wakes (period %g us, worst %g us late, %g over a period "
              "late), %g skipped periods, %g deadline misses, real-time class %s; monitor underrun frames %g, "
              "priming silence %g frames, rebuffers %g, trims %g",
              timer.value(u"lateWakes").toDouble(), timer.value(u"wakeSamples").toDouble(),
              timer.value(u"periodUs").toDouble(), timer.value(u"worstWakeLatenessUs").toDouble(),
              timer.value(u"wakesOverPeriodLate").toDouble(), timer.value(u"skippedNominalPeriods").toDouble(),
              status.value(u"deadlineMisses").toDouble(), status.value(u"mmcss").toBool() ? "yes" : "no",
              number(monitorStatus, "underrunFrames"),
              number(monitorStatus, "primingSilentFrames"), number(monitorStatus, "rebufferCount"),
              number(monitorStatus, "backlogTrimCount"));
        // What the microphone's last short block found, and how often the engine held cycles back
        // for the capture (a cycle waits at most two capture periods for its frames).
        if (input.value(u"rebufferCount").toDouble() > 0.0)
            qInfo("input: last short block %s; cycles held back %s",
                  QJsonDocument(input.value(u"lastShortSupply").toObject()).toJson(QJsonDocument::Compact).constData(),
                  QJsonDocument(status.value(u"inputScheduledDeferrals").toObject()).toJson(QJsonDocument::Compact).constData());
        QVERIFY(windows >= std::size_t(seconds));
        QVERIFY2(!lags.empty(), "the speakers never carried the microphone");
        // Both drift laws hold their ratios within 0.998..1.002, so between two half seconds of speech
        // k windows apart the delay moves by at most 2 x 0.002 x k windows (plus a frame or two of the
        // search); anything more is a gap, a trim or a rebuffer.
        std::size_t worstStep = 0, worstStepAt = 0;
        double worstExcess = -1e9;
        for (std::size_t i = 1; i < lags.size(); ++i) {
            const double apart = double(lagBegins[i] - lagBegins[i - 1]) / double(kDelayWindowFrames);
            const std::size_t step = lags[i] > lags[i - 1] ? lags[i] - lags[i - 1] : lags[i - 1] - lags[i];
            const double excess = double(step) - (2.0 * kMaxCorrection * apart * double(kDelayWindowFrames) + kLagSearchFrames);
            if (excess > worstExcess) {
                worstExcess = excess;
                worstStep = step;
                worstStepAt = lagBegins[i];
            }
        }
        // The level the chain gives this speech, rendered offline at the delay the offline graph has.
        const std::vector<float> offline = offlineMonitor(heard);
        QVERIFY2(!offline.empty(), "the default session does not render offline");
        std::vector<std::size_t> offlineLags;
        for (std::size_t i = 0; i < std::min<std::size_t>(lagBegins.size(), 5); ++i)
            offlineLags.push_back(searchLag(heard, offline, lagBegins[i], lagBegins[i] + kDelayWindowFrames));
        std::sort(offlineLags.begin(), offlineLags.end());
        const std::size_t offlineLag = offlineLags[offlineLags.size() / 2];
        double offlineEnergy = 0.0, offlineHeardEnergy = 0.0;
        for (const std::size_t begin : lagBegins)
            for (std::size_t n = begin; n < begin + kDelayWindowFrames; ++n) {
                offlineEnergy += double(offline[n]) * offline[n];
                offlineHeardEnergy += double(heard[n - offlineLag]) * heard[n - offlineLag];
            }
        const double offlineDb = 10.0 * std::log10(offlineEnergy / offlineHeardEnergy);
        std::sort(lags.begin(), lags.end());
        const double medianMs = double(lags[lags.size() / 2]) / 48.0;
        const double levelDb = 10.0 * std::log10(outEnergy / heardEnergy);
        const double underruns = input.value(u"underrunFrames").toDouble();
        const double trims = input.value(u"backlogTrimCount").toDouble();
        const double rebuffers = input.value(u"rebufferCount").toDouble();
        qInfo("microphone to speakers: %.1f ms measured (median; %.1f..%.1f over %zu of %zu windows), engine report "
              "%.1f ms (median of %zu readings: input stream %.1f, input queue %.1f, converters %.1f + %.1f, monitor "
              "processing %.1f, monitor lane %.1f, endpoint fill %.1f, monitor stream %.1f); level %.2f dB (offline "
              "%.2f dB); largest step between half seconds %zu frames at %.1f s; "
              "input underrun frames %g, trims %g, rebuffers %g; rate correction input %g ppm, monitor %g ppm",
              medianMs, lags.front() / 48.0, lags.back() / 48.0, lags.size(), windows, reportedMs, reports.size(),
              report.inputStreamMs, report.inputQueueMs, report.inputConverterMs, report.monitorConverterMs,
              report.monitorProcessingMs, report.monitorLaneMs, report.endpointFillMs, report.monitorStreamMs, levelDb,
              offlineDb, worstStep, worstStepAt / kProbeRate, underruns, trims, rebuffers, input.value(u"correctionPpm").toDouble(),
              monitorStatus.value(u"correctionPpm").toDouble());

        QCOMPARE(probe.heard.discontinuities, std::uint64_t(0));
        QCOMPARE(probe.played.discontinuities, std::uint64_t(0));
        // The devices keep the chain's level.
        QVERIFY2(std::abs(levelDb - offlineDb) <= 1.0,
                 qPrintable(QStringLiteral("%1 dB against %2 offline").arg(levelDb).arg(offlineDb)));
        // The engine's report tells the delay: the streams' latencies, the queues, the converters
        // and the processing add up to what is heard. The speakers' monitor carries each block as
        // the sink renders it, the sink's latency before the sink plays it: heard from the
        // speakers, the delay is the measured one and that latency.
        const double heardMs = medianMs + report.monitorStreamMs;
        QVERIFY2(std::abs(heardMs - reportedMs) <= kReportToleranceMs,
                 qPrintable(QStringLiteral("%1 ms heard (%2 ms measured), %3 ms reported").arg(heardMs).arg(medianMs).arg(reportedMs)));
        // Every half second of speech matches, the delay moving only as fast as the drift laws move
        // it, with no underrun, trim or rebuffer on either side of the engine (the monitor's silent
        // frames count its start too, so its rebuffers stand for its underruns).
        QCOMPARE(lags.size(), windows);
        QVERIFY2(worstExcess <= 0.0, qPrintable(QStringLiteral("a step of %1 frames at %2 s").arg(worstStep).arg(worstStepAt / kProbeRate)));
        QCOMPARE(underruns, 0.0);
        QCOMPARE(trims, 0.0);
        QCOMPARE(rebuffers, 0.0);
        QCOMPARE(number(monitorStatus, "rebufferCount"), 0.0);
        QCOMPARE(number(monitorStatus, "backlogTrimCount"), 0.0);
    }
};

} // namespace test_sound_server_run

QTEST_GUILESS_MAIN(test_sound_server_run::TestSoundServerRun)
#include "test_sound_server_run.moc"
