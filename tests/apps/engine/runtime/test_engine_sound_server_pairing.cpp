// The ZolvEngine executable on a private sound server, over its real control socket, started the
// desktop's way ("start" from the test world's microphone to its speakers, the headset as output):
// the lone primary microphone and the main monitor both run on the ultra-low shared period and the
// engine paces its cycles by them (96 frames), whether the player on the microphone's feed asked
// the server for a short latency or a long one (a null sink then renders far ahead, and the
// microphone's first packet must still come within the start-up cadence check). The speakers'
// monitor, recorded with the server's own tools, carries the microphone's tone without a gap (the
// feed's monitor, recorded beside it, tells the feeding player's own gaps apart); the feed's sink is
// not started over under a player that has been heard.
//
// Tests run side by side with servers of their own, and a server catching up after a stall (one of
// them stops its server on purpose) keeps every processor busy at the servers' shared real-time
// priority for milliseconds: this server then holds the microphone's packets back longer than the
// engine's queue lasts. A record stream of the test's own on the microphone, at the engine's
// fragment and priority, witnesses such stalls. The host may also hold the engine's own threads
// (another real-time thread on their processor, the kernel's work on a kernel without preemption)
// while the server runs on time: a thread of the test's own at the engine's priority, waking on the
// engine's cycle, witnesses those (and a record stream on the headset the start, before the
// microphone's own witness may run), and the kernel's account of the engine's audio threads tells a
// hold that only they met on their processor (the microphone's thread in its start-up check, before
// it joins the real-time class, among them). A short block, a starved monitor, a gap on the speakers, a
// microphone left on the default period by its start-up check or a pairing given up counts as the
// engine's fault unless a witness saw a stall long enough for it, and every gap heard is one the
// engine counted or the feeding player left.
//
// The fast monitor's latency as a user hears it: clicks fed into the microphone, timed on the
// microphone and on the speakers' monitor by one client of the test's own (one timeline), each
// heard once and in order; the delay, less the server's listed latencies, is what the engine
// reports queued.

#include "apps/engine/control/control_test_client.h"
#include "fixtures/host_stalls.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/pulse_timed_recorder.h"
#include "fixtures/server_engine.h"
#include "fixtures/test_services.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace test_engine_sound_server_pairing {

using fixture::ServerEngine;
using zolv::testing::HostStall;
using zolv::testing::hostStalls;
using zolv::testing::PulseDeliveryWitness;
using zolv::testing::PulseTestWorld;
using zolv::testing::PulseTimedRecorder;
using zolv::testing::RealtimeWakeWitness;
using zolv::testing::ThreadRunDelayWitness;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr double kToneHz = 1000.0;
constexpr float kToneAmplitude = 0.25f;
constexpr int kPairedFrames = 96; // 2 ms at 48 kHz: the world's endpoints' smallest shared period
constexpr int kRunMs = 4000;
constexpr int kCheckedMs = 3000; // the end of the run, where the tone must run without a gap
constexpr std::size_t kZeroRunFrames = 3; // exact zeros in a row that mark a dropout
// The input queue the engine keeps for a microphone paired at 96 frames: a block's need (96 frames
// and 0.2 %) with a quarter block of margin, and a whole packet above it (219 frames). A packet held
// back longer than that may leave a block short whatever the engine does.
constexpr double kPairedQueueMs = (97.0 + 24.0 + 2.0 + 96.0) * 1000.0 / 48000.0;
// What a paired monitor's device queue holds against a stall: a packet and a quarter block (120
// frames). The fill also keeps the server stream's wake slack of a period (216 frames in all), but
// that period goes on the client's own wake, which comes a wake after the sink's read: at the
// client's wake the sink has taken a period and 120 frames are left. A server held up longer than
// that may run its sink past the engine's frames.
constexpr double kPairedDeviceFillMs = (96.0 + 24.0) * 1000.0 / 48000.0;
// The shortest stall that may leave a paired block short: that queue holds what two blocks need
// (2 x 97 frames) but not three, so the packet due within the cycle after a block may come one cycle
// late before the block after next finds the queue short, wherever the packets' arrival stands
// between the engine's wakes. An input queue's whole length is how late a packet may come only
// where it is due just before a block.
constexpr double kPairedShortBlockStallMs = kPairedFrames * 1000.0 / 48000.0;
// Four cycles of the pair, and the engine's cycle without it (5 ms).
constexpr double kFallbackStallMs = 4 * kPairedFrames * 1000.0 / 48000.0;
constexpr int kDefaultCycleFrames = 240;
// The start-up check of an endpoint's ultra-low period wants 80 % of real time's frames from the
// first transfer on, within 80 ms of its start, and is not tried again (the endpoint then runs on
// the default period): a stall of a fifth of that budget leaves it short whenever it comes.
constexpr double kCadenceStallMs = 80.0 / 5;
constexpr int kSpeakersSlot = 0;
constexpr int kFeedSlot = 1;

QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

double verifiedFastPeriod(const QJsonObject &stream)
{
    return stream.value(u"periodCapabilities").toObject().value(u"verifiedFastPeriodFrames").toDouble();
}

double counter(const QJsonObject &stream, const char16_t *name)
{
    return stream.value(QStringView(name)).toDouble();
}

// Runs of exact zeros in the left channel over the last `milliseconds` of a stereo recording (a
// sine sampled at 48 times its frequency has at most one in a row).
std::size_t zeroRunsAtTheEnd(const std::vector<float> &samples, int milliseconds)
{
    const std::size_t frames = samples.size() / 2;
    const auto checked = std::size_t(milliseconds) * PulseTestWorld::kRate / 1000;
    std::size_t runs = 0;
    for (std::size_t at = frames > checked ? frames - checked : 0, run = 0; at < frames; ++at) {
        run = samples[2 * at] == 0.0f ? run + 1 : 0;
        if (run == kZeroRunFrames)
            ++runs;
    }
    return runs;
}

// The impulse train of the latency run: one click every 250 ms, each 12 frames (an eighth of the
// paired period) later in its 250 ms than the one before, so that eight in a row meet the engine's
// cycle at eight phases. A click is a 5 ms sweep from 500 Hz to 4 kHz under a Hann window: short and
// broad enough to time to a frame, and voice-like enough to pass the microphone's processing (a
// single-sample impulse comes out of it at a level that depends on its phase).
constexpr int kImpulseSpacingFrames = PulseTestWorld::kRate / 4;
constexpr int kImpulsePhaseStepFrames = kPairedFrames / 8;
constexpr int kImpulsePhases = 8;
constexpr int kClickFrames = PulseTestWorld::kRate / 200;
constexpr double kClickLevel = 0.4;
constexpr int kLatencyRecordedMs = 3500;
// What the engine may add to a click before the next one could be mistaken for it.
constexpr double kLongestHeardDelayMs = 100.0;
// Everything above this share of the highest energy within 20 ms is one click heard.
constexpr double kClickEnergyShare = 0.3;
constexpr double kClickGroupMs = 20.0;

std::vector<float> clickShape()
{
    std::vector<float> click(kClickFrames);
    for (int i = 0; i < kClickFrames; ++i) {
        const double t = double(i) / PulseTestWorld::kRate;
        const double span = double(kClickFrames) / PulseTestWorld::kRate;
        const double phase = 2.0 * std::numbers::pi * (500.0 * t + 0.5 * (4000.0 - 500.0) / span * t * t);
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (kClickFrames - 1));
        click[std::size_t(i)] = float(kClickLevel * window * std::sin(phase));
    }
    return click;
}

std::vector<float> clickTrain(int seconds)
{
    const std::vector<float> click = clickShape();
    std::vector<float> samples(std::size_t(seconds) * PulseTestWorld::kRate * 2, 0.0f);
    for (std::size_t n = 0;; ++n) {
        const std::size_t frame = n * kImpulseSpacingFrames + (n % kImpulsePhases) * kImpulsePhaseStepFrames;
        if (2 * (frame + click.size()) > samples.size())
            break;
        for (std::size_t i = 0; i < click.size(); ++i)
            samples[2 * (frame + i)] = samples[2 * (frame + i) + 1] = click[i];
    }
    return samples;
}

// The clicks of a recording: where its energy over a click's length stands above the share of its
// highest, grouped within 20 ms; each is timed by the lag search, the frame within a click's length
// of the energy's peak where the recording matches the click best.
std::vector<std::size_t> clicksIn(const std::vector<float> &samples)
{
    const std::vector<float> click = clickShape();
    const std::size_t length = click.size();
    std::vector<double> sums(samples.size() + 1, 0.0);
    for (std::size_t at = 0; at < samples.size(); ++at)
        sums[at + 1] = sums[at] + double(samples[at]) * samples[at];
    const auto energyAt = [&](std::size_t at) { return sums[std::min(samples.size(), at + length)] - sums[at]; };
    double highest = 0.0;
    for (std::size_t at = 0; at < samples.size(); ++at)
        highest = std::max(highest, energyAt(at));
    std::vector<std::size_t> peaks;
    const auto group = std::size_t(kClickGroupMs * PulseTestWorld::kRate / 1000);
    for (std::size_t at = 0; at < samples.size(); ++at) {
        if (highest == 0.0 || energyAt(at) < kClickEnergyShare * highest)
            continue;
        if (!peaks.empty() && at - peaks.back() < group) {
            if (energyAt(at) > energyAt(peaks.back()))
                peaks.back() = at;
            continue;
        }
        peaks.push_back(at);
    }
    std::vector<std::size_t> found;
    for (const std::size_t peak : peaks) {
        std::size_t best = peak;
        double bestMatch = -1.0;
        for (std::size_t at = peak > length ? peak - length : 0; at <= peak + length && at + length <= samples.size(); ++at) {
            double match = 0.0;
            for (std::size_t i = 0; i < length; ++i)
                match += double(samples[at + i]) * click[i];
            if (match > bestMatch) {
                bestMatch = match;
                best = at;
            }
        }
        found.push_back(best);
    }
    return found;
}

// The server's own latency of a device as pactl lists it ("Latency: N usec"), in milliseconds; -1
// when it lists none.
double listedLatencyMs(PulseTestWorld &world, const QString &kind, const QString &name)
{
    QString listing;
    if (!world.server().pactl({QStringLiteral("list"), kind}, &listing))
        return -1.0;
    const qsizetype at = listing.indexOf(QStringLiteral("Name: ") + name + QLatin1Char('\n'));
    if (at < 0)
        return -1.0;
    const QRegularExpressionMatch latency =
        QRegularExpression(QStringLiteral("Latency: (\\d+) usec")).match(listing, at);
    return latency.hasMatch() ? latency.captured(1).toDouble() / 1000.0 : -1.0;
}

} // namespace

class TestEngineSoundServerPairing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(QFileInfo(kEnginePath).isExecutable()); }

    void theDesktopsStartPairsTheMicrophoneWithTheMonitor_data()
    {
        // A null sink that nobody played on sleeps through blocks of 2 s and takes a new player's
        // latency only once it wakes: a feed just started is not heard yet when the engine starts,
        // one that played for longer than that block is.
        QTest::addColumn<int>("feedLatencyMs");
        QTest::addColumn<int>("playedBeforeMs");
        QTest::newRow("a player asking a long latency has just started on the microphone's feed") << 300 << 0;
        QTest::newRow("a player asking a long latency has played on the microphone's feed") << 300 << 2500;
        QTest::newRow("a player asking a short latency has just started on the microphone's feed") << 20 << 0;
    }

    void theDesktopsStartPairsTheMicrophoneWithTheMonitor()
    {
        QFETCH(int, feedLatencyMs);
        QFETCH(int, playedBeforeMs);
        PulseTestWorld world;
        QString reason;
        if (!world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);
        QVERIFY(world.startFeeding(QStringLiteral("micfeed"),
                                   zolv::testing::stereoSine(kToneHz, kToneAmplitude, 60 * PulseTestWorld::kRate),
                                   feedLatencyMs));
        QTest::qWait(playedBeforeMs);
        // The server's changes of the feed's sink from here on: a suspend and resume is one each.
        // A sink whose player has been heard is not started over under it.
        QString sinks;
        QVERIFY(world.server().pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}, &sinks));
        const QRegularExpressionMatch feedSink = QRegularExpression(QStringLiteral("^(\\d+)\\s+micfeed\\s"),
                                                                    QRegularExpression::MultilineOption)
                                                     .match(sinks);
        QVERIFY2(feedSink.hasMatch(), qPrintable(sinks));
        QProcess changes;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_SERVER"), world.server().address());
        changes.setProcessEnvironment(environment);
        changes.start(QStringLiteral("pactl"), {QStringLiteral("subscribe")});
        QVERIFY(changes.waitForStarted());
        RealtimeWakeWitness wakes;
        wakes.start(kPairedFrames * 1000000 / 48000);
        // The server's stalls at the start are witnessed on the headset, where no start-up check
        // runs: a record stream on the microphone would change the feed's sink under test.
        PulseDeliveryWitness startWitness;
        QVERIFY2(startWitness.start(world.server().address(), QStringLiteral("headset.monitor"), PulseTestWorld::kRate,
                                    kPairedFrames, reason),
                 qPrintable(reason));
        ServerEngine engine;
        QVERIFY2(engine.start(world.server().address(), reason), qPrintable(reason));
        // The kernel's account of the engine's audio threads: a thread of it kept from a processor,
        // which the witnesses' own threads on other processors need not meet.
        ThreadRunDelayWitness engineThreads;
        engineThreads.start(kPairedFrames * 1000000 / 48000, kPairedDeviceFillMs, pid_t(engine.process.processId()));
        std::unique_ptr<ControlTestClient> client = engine.connect();
        QVERIFY(client);
        QElapsedTimer startStretch;
        startStretch.start();
        const QJsonObject started = engine.startAudio(*client);
        QVERIFY2(started.value("ok").toBool(), qPrintable(text(started)));
        const QJsonObject running = ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return state.value("running").toBool()
                && state.value("audioIo").toObject().value("processBlockFrames").toObject().value("last").toDouble() > 0;
        });
        QVERIFY2(!running.isEmpty(), "audio did not start");
        // The start, where the endpoints' start-up checks ran.
        const std::int64_t startFromNs = startStretch.msecsSinceReference() * 1000000;
        const std::int64_t startToNs = startFromNs + startStretch.elapsed() * 1000000;
        startWitness.stop();
        PulseDeliveryWitness witness;
        QVERIFY2(witness.start(world.server().address(), QStringLiteral("microphone"), PulseTestWorld::kRate,
                               kPairedFrames, reason),
                 qPrintable(reason));
        // The speakers' sink runs on a thread of the server's own, which may be held while the
        // microphone's runs on time: it catches up on the held time at once, past the engine's frames.
        PulseDeliveryWitness speakersWitness;
        QVERIFY2(speakersWitness.start(world.server().address(), QStringLiteral("speakers.monitor"),
                                       PulseTestWorld::kRate, kPairedFrames, reason),
                 qPrintable(reason));

        // Record what the speakers play once the tone is there, and what the microphone's feed plays
        // beside it, then read the engine's report; the speakers' gaps the engine's device counted
        // are read at both ends of the checked stretch.
        QVERIFY(world.startRecording(QStringLiteral("micfeed.monitor"), kFeedSlot));
        QVERIFY(world.startRecording(QStringLiteral("speakers.monitor"), kSpeakersSlot));
        QVERIFY(ControlTestClient::spinUntil([&] { return world.recordedFrames() > std::size_t(PulseTestWorld::kRate); },
                                             20000));
        QTest::qWait(kRunMs - kCheckedMs);
        const QJsonObject before = client->newestState();
        QVERIFY(!before.isEmpty());
        QElapsedTimer checkedStretch;
        checkedStretch.start();
        QTest::qWait(kCheckedMs);
        const std::vector<float> samples = world.stopRecording(kSpeakersSlot);
        const std::vector<float> feed = world.stopRecording(kFeedSlot);
        changes.terminate();
        QVERIFY(changes.waitForFinished());
        const QString feedChange = QStringLiteral("Event 'change' on sink #%1\n").arg(feedSink.captured(1));
        const auto feedChanges = QString::fromUtf8(changes.readAllStandardOutput()).count(feedChange);
        // The newest state: the engine pushes while audio runs, and the oldest one waiting is from the start.
        const QJsonObject state = client->newestState();
        QVERIFY(!state.isEmpty());
        // The host's stalls over the whole run: those that may leave a block short, those longer
        // than the engine's input queue, and those longer than its device queue in the checked stretch.
        const qint64 checkedFromNs = checkedStretch.msecsSinceReference() * 1000000;
        witness.stop();
        speakersWitness.stop();
        wakes.stop();
        engineThreads.stop();
        const std::initializer_list<const PulseDeliveryWitness *> witnesses = {&witness, &speakersWitness};
        const std::vector<HostStall> blockStalls = hostStalls(witnesses, wakes, kPairedShortBlockStallMs, {&engineThreads});
        const std::vector<HostStall> stalls = hostStalls(witnesses, wakes, kPairedQueueMs, {&engineThreads});
        const std::vector<HostStall> shortStalls = hostStalls(witnesses, wakes, kPairedDeviceFillMs, {&engineThreads});
        // A stalled server's sink catches up on the whole stall at once and may run past the engine's
        // frames once per device queue the stall outlasted, while the engine's writes trickle in.
        std::size_t stallsAtTheEnd = 0;
        double gapsTheStallsAllow = 0.0;
        for (const HostStall &stall : shortStalls) {
            if (stall.atNs < checkedFromNs)
                continue;
            ++stallsAtTheEnd;
            gapsTheStallsAllow += std::ceil(stall.lateMs / kPairedDeviceFillMs);
        }
        const double startStallMs =
            zolv::testing::longestStallMs(hostStalls(startWitness, wakes, kCadenceStallMs, {&engineThreads}), startFromNs, startToNs);
        QString stallText;
        for (const HostStall &stall : shortStalls)
            stallText += QStringLiteral(" %1 ms").arg(stall.lateMs, 0, 'f', 1);
        // The engine's audio threads' longest hold, whichever witness also saw it.
        ThreadRunDelayWitness::Hold longestHold;
        for (const ThreadRunDelayWitness::Hold &hold : engineThreads.realtimeHolds())
            if (hold.heldMs > longestHold.heldMs)
                longestHold = hold;
        const QString holdText = longestHold.heldMs == 0.0
            ? QStringLiteral("none over %1 ms").arg(kPairedDeviceFillMs)
            : QStringLiteral("%1 ms at the longest (%2, %3 s before the end)")
                  .arg(longestHold.heldMs, 0, 'f', 1)
                  .arg(QString::fromStdString(longestHold.name))
                  .arg(double(checkedFromNs + kCheckedMs * 1000000LL - longestHold.endNs) / 1e9, 0, 'f', 3);
        const QJsonObject io = state.value("audioIo").toObject();
        const QJsonObject input = io.value("input").toObject();
        const QJsonObject monitor = io.value("monitor").toObject();
        const QJsonObject inputBefore = before.value("audioIo").toObject().value("input").toObject();
        const QJsonObject monitorBefore = before.value("audioIo").toObject().value("monitor").toObject();
        const double speakerGaps = counter(monitor, u"discontinuities") - counter(monitorBefore, u"discontinuities");
        const double inputRebuffersAtTheEnd = counter(input, u"rebufferCount") - counter(inputBefore, u"rebufferCount");
        const double monitorRebuffersAtTheEnd = counter(monitor, u"rebufferCount") - counter(monitorBefore, u"rebufferCount");
        qInfo("cycle %g frames (%g ms), fallback %d; input period %g frames (fast %g), monitor period %g frames (fast %g); "
              "input underrun %g rebuffers %g (%g at the end); monitor starved %g rebuffers %g (%g at the end), the speakers' gaps at "
              "the end %g; the feed's sink changed %d times; the witnesses (the server's real-time %d, %zu packets of the "
              "microphone and %zu of the speakers; a thread's real-time %d, %zu wakes) saw %zu stalls over %.1f ms, %zu over %.1f ms, %zu over %.1f ms (%zu at the "
              "end):%s; at the start a stall of %.1f ms; the engine's audio threads kept from a processor (the kernel's "
              "account %d): %s",
              io.value("nominalBlockFrames").toDouble(), io.value("periodMs").toDouble(),
              int(io.value("fastMonitorTimingFallback").toBool()), input.value("periodFrames").toDouble(),
              verifiedFastPeriod(input), monitor.value("periodFrames").toDouble(), verifiedFastPeriod(monitor),
              counter(input, u"underrunFrames"), counter(input, u"rebufferCount"), inputRebuffersAtTheEnd,
              counter(monitor, u"starvedFrames"), counter(monitor, u"rebufferCount"), monitorRebuffersAtTheEnd, speakerGaps,
              int(feedChanges),
              int(witness.realtime()), witness.packets(), speakersWitness.packets(), int(wakes.realtime()), wakes.wakes(), stalls.size(), kPairedQueueMs,
              shortStalls.size(), kPairedDeviceFillMs, blockStalls.size(), kPairedShortBlockStallMs, stallsAtTheEnd,
              qPrintable(stallText), startStallMs, int(engineThreads.available()), qPrintable(holdText));
        if (playedBeforeMs > 0)
            QCOMPARE(feedChanges, 0);

        // Both endpoints run on the ultra-low period and the engine's cycles follow them; an endpoint
        // runs on the default period only after a stall of the host's in its start-up check, and the
        // cycles then keep to the default period (a pair needs both).
        const bool inputPaired = verifiedFastPeriod(input) == double(kPairedFrames);
        const bool monitorPaired = verifiedFastPeriod(monitor) == double(kPairedFrames);
        for (const auto &[endpointPaired, name] : {std::pair{inputPaired, "microphone"}, std::pair{monitorPaired, "monitor"}}) {
            if (!endpointPaired) {
                QVERIFY2(startStallMs > kCadenceStallMs,
                         qPrintable(QStringLiteral("the %1's start-up check failed without a stall of %2 ms at the start")
                                        .arg(QLatin1String(name))
                                        .arg(kCadenceStallMs)));
            }
        }
        QCOMPARE(input.value("periodFrames").toDouble(), double(inputPaired ? kPairedFrames : kDefaultCycleFrames));
        QCOMPARE(monitor.value("periodFrames").toDouble(), double(monitorPaired ? kPairedFrames : kDefaultCycleFrames));
        const bool paired = inputPaired && monitorPaired;
        // Four late cycles in a row end the pairing (the engine falls back to its default cycle):
        // only a stall of the host's that long may have made them.
        double longestStall = 0.0;
        for (const HostStall &stall : stalls)
            longestStall = std::max(longestStall, stall.lateMs);
        if (io.value("fastMonitorTimingFallback").toBool()) {
            QVERIFY2(longestStall > kFallbackStallMs,
                     qPrintable(QStringLiteral("the pairing ended without a stall of %1 ms").arg(kFallbackStallMs)));
            QCOMPARE(io.value("nominalBlockFrames").toDouble(), double(kDefaultCycleFrames));
        } else {
            QCOMPARE(io.value("nominalBlockFrames").toDouble(), double(paired ? kPairedFrames : kDefaultCycleFrames));
        }
        // Without a short block on either side, but for one primed again after each stall of the
        // host's (the engine then keeps a larger queue); never an overflow.
        QVERIFY2(counter(input, u"overflowCount") == 0.0, qPrintable(text(input)));
        QVERIFY2(counter(input, u"rebufferCount") <= double(blockStalls.size()),
                 qPrintable(QStringLiteral("short blocks the host's stalls do not account for: ") + text(input)));
        QVERIFY2(counter(monitor, u"rebufferCount") <= double(stalls.size())
                     && (counter(monitor, u"starvedFrames") == 0.0 || !stalls.empty()),
                 qPrintable(QStringLiteral("a starved monitor the host's stalls do not account for: ") + text(monitor)));
        // Nor did the speakers run out of the engine's frames at the end, but in a stall of the host's.
        QVERIFY2(speakerGaps <= gapsTheStallsAllow,
                 qPrintable(QStringLiteral("the speakers' gaps at the end: %1, the host's stalls allow %2")
                                .arg(speakerGaps)
                                .arg(gapsTheStallsAllow)));

        // The speakers carry the tone at its level, with no run of exact zeros where the feed had
        // none (the feed's own gaps reach the speakers through any engine).
        const std::size_t frames = samples.size() / 2;
        const auto checked = std::size_t(kCheckedMs) * PulseTestWorld::kRate / 1000;
        QVERIFY(frames > checked);
        QVERIFY(feed.size() / 2 > checked);
        double energy = 0.0;
        for (std::size_t at = frames - checked; at < frames; ++at)
            energy += double(samples[2 * at]) * samples[2 * at];
        const double rms = std::sqrt(energy / double(checked));
        QVERIFY2(rms > 0.1 * kToneAmplitude, qPrintable(QStringLiteral("the speakers' level %1").arg(rms)));
        // Each gap heard is one the engine counted, a short block on either side or a gap of the
        // speakers' (the witnessed stalls above), or one the feeding player left (it reaches the
        // speakers through any engine). A stall of the host's at the end may split a counted gap of
        // the speakers' in two: the sink catching up runs past the engine's frames, a few of them
        // trickle in, and it runs past them again.
        const std::size_t heard = zeroRunsAtTheEnd(samples, kCheckedMs);
        const std::size_t fed = zeroRunsAtTheEnd(feed, kCheckedMs);
        const double accounted = inputRebuffersAtTheEnd + monitorRebuffersAtTheEnd + speakerGaps
            + double(std::min<std::size_t>(stallsAtTheEnd, std::size_t(speakerGaps))) + double(fed);
        qInfo("%zu gaps heard on the speakers at the end, %zu of them in the feed", heard, fed);
        QVERIFY2(double(heard) <= accounted,
                 qPrintable(QStringLiteral("%1 gaps on the speakers, %2 accounted for").arg(heard).arg(accounted)));
    }

    // The fast monitor's latency as heard: clicks at eight phases of the paired period fed into the
    // microphone's feed, the microphone and the speakers' monitor recorded on one timeline. Every
    // click is heard once, in order, and nothing else; the delay, less the server's own latencies
    // of the two devices, is what the engine reports queued between them. PipeWire's pulse server
    // lists no latencies of its graph (its quantum's buffering): there the delays are printed only.
    void clicksReachTheSpeakersOnceAndInOrder()
    {
        PulseTestWorld world;
        QString reason;
        if (!world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);
        QVERIFY(world.startFeeding(QStringLiteral("micfeed"), clickTrain(60), 20));
        ServerEngine engine;
        QVERIFY2(engine.start(world.server().address(), reason), qPrintable(reason));
        std::unique_ptr<ControlTestClient> client = engine.connect();
        QVERIFY(client);
        const QJsonObject started = engine.startAudio(*client);
        QVERIFY2(started.value("ok").toBool(), qPrintable(text(started)));
        const QJsonObject running = ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return state.value("running").toBool()
                && state.value("audioIo").toObject().value("processBlockFrames").toObject().value("last").toDouble() > 0;
        });
        QVERIFY2(!running.isEmpty(), "audio did not start");

        PulseTimedRecorder recorder;
        QVERIFY2(recorder.start(world.server().address(), {QStringLiteral("microphone"), QStringLiteral("speakers.monitor")},
                                PulseTestWorld::kRate, kPairedFrames, reason),
                 qPrintable(reason));
        const QJsonObject before = client->newestState();
        QVERIFY(!before.isEmpty());
        QTest::qWait(kLatencyRecordedMs);
        const QJsonObject state = client->newestState();
        QVERIFY(!state.isEmpty());
        recorder.stop();
        const double sourceLatencyMs = listedLatencyMs(world, QStringLiteral("sources"), QStringLiteral("microphone"));
        const double sinkLatencyMs = listedLatencyMs(world, QStringLiteral("sinks"), QStringLiteral("speakers"));

        // A short block or a starved monitor in the run may have taken a click away, and so may the
        // frames the engine skipped on purpose: a queue's excess after a prime or a stall, or a
        // backlog cut, crossfaded out (on PipeWire the microphone's settle skipped 1.4-1.8 ms in 3 of
        // 8 runs, a click inside it gone with it).
        const QJsonObject io = state.value("audioIo").toObject();
        const QJsonObject input = io.value("input").toObject();
        const QJsonObject monitor = io.value("monitor").toObject();
        const QJsonObject inputBefore = before.value("audioIo").toObject().value("input").toObject();
        const QJsonObject monitorBefore = before.value("audioIo").toObject().value("monitor").toObject();
        const double gapsCounted = counter(input, u"rebufferCount") - counter(inputBefore, u"rebufferCount")
            + counter(monitor, u"rebufferCount") - counter(monitorBefore, u"rebufferCount")
            + counter(monitor, u"discontinuities") - counter(monitorBefore, u"discontinuities");
        const double skipsCounted = counter(input, u"backlogTrimCount") - counter(inputBefore, u"backlogTrimCount")
            + counter(input, u"settleSkipCount") - counter(inputBefore, u"settleSkipCount")
            + counter(input, u"primeSkipCount") - counter(inputBefore, u"primeSkipCount")
            + counter(monitor, u"settleSkipCount") - counter(monitorBefore, u"settleSkipCount")
            + counter(monitor, u"primeSkipCount") - counter(monitorBefore, u"primeSkipCount")
            + counter(monitor, u"backlogTrimCount") - counter(monitorBefore, u"backlogTrimCount");

        // Each click fed whose hearing falls inside the speakers' recording is heard once within the
        // delay a queue may add, in order, and nothing else is heard.
        const std::vector<std::size_t> fed = clicksIn(recorder.samples(0));
        const std::vector<std::size_t> heard = clicksIn(recorder.samples(1));
        const double heardFromNs = recorder.frameNs(1, 0.0);
        const double heardToNs = recorder.frameNs(1, double(recorder.samples(1).size()));
        const double longestNs = kLongestHeardDelayMs * 1e6;
        std::vector<double> delaysMs;
        QString delayText;
        std::size_t next = 0;
        std::size_t missing = 0;
        std::size_t fedLate = 0; // fed too near the end to be judged
        std::size_t heardLate = 0; // heard after a gap, later than the longest delay
        for (const std::size_t frame : fed) {
            const double fedNs = recorder.frameNs(0, double(frame));
            if (fedNs + longestNs > heardToNs)
                ++fedLate;
            if (fedNs < heardFromNs || fedNs + longestNs > heardToNs)
                continue;
            // Heard before this click: only a click fed before the recordings began.
            while (next < heard.size() && recorder.frameNs(1, double(heard[next])) < fedNs) {
                // After a gap the engine counted, a click counted missing may still come, later than
                // a queue adds: it is that click, not one more.
                if (missing > 0 && gapsCounted > 0) {
                    ++heardLate;
                    ++next;
                    continue;
                }
                QVERIFY2(delaysMs.empty() && missing == 0 && recorder.frameNs(1, double(heard[next])) < heardFromNs + longestNs,
                         qPrintable(QStringLiteral("a click heard that was not fed, %1 ms into the recording (delays so far:%2; gaps counted %3)")
                                        .arg((recorder.frameNs(1, double(heard[next])) - heardFromNs) / 1e6)
                                        .arg(delayText)
                                        .arg(gapsCounted)));
                ++next;
            }
            const double heardNs = next < heard.size() ? recorder.frameNs(1, double(heard[next])) : heardToNs;
            if (heardNs - fedNs >= longestNs) {
                ++missing;
                delayText += QStringLiteral(" missing");
                continue;
            }
            delaysMs.push_back((heardNs - fedNs) / 1e6);
            delayText += QStringLiteral(" %1").arg(delaysMs.back(), 0, 'f', 2);
            ++next;
        }
        const std::size_t heardAfter = heard.size() - next;
        const double queuedMs = (input.value("softwareBufferedFrames").toDouble() + monitor.value("dspLatencyFrames").toDouble()
                                 + monitor.value("softwareBufferedFrames").toDouble()
                                 + monitor.value("endpointQueuedAfterFrames").toDouble())
                * 1000.0 / PulseTestWorld::kRate
            + io.value("resamplerLatencyMs").toObject().value("input").toDouble()
            + io.value("resamplerLatencyMs").toObject().value("monitor").toDouble();
        const double lastDelayMs = delaysMs.empty() ? 0.0 : delaysMs.back();
        qInfo("%zu clicks judged, %zu missing (%zu of them heard late), %zu heard after them; delays (ms):%s; the server's latencies: the microphone "
              "%.2f ms, the speakers %.2f ms; the engine (cycle %g frames) reports %.2f ms queued: the input %g frames, the "
              "monitor's protection %g, its queue %g and its device %g, two converters; the last delay less the server's is "
              "%.2f ms; gaps counted %g, skips %g",
              delaysMs.size(), missing, heardLate, heardAfter, qPrintable(delayText), sourceLatencyMs, sinkLatencyMs,
              io.value("nominalBlockFrames").toDouble(), queuedMs, input.value("softwareBufferedFrames").toDouble(),
              monitor.value("dspLatencyFrames").toDouble(), monitor.value("softwareBufferedFrames").toDouble(),
              monitor.value("endpointQueuedAfterFrames").toDouble(), lastDelayMs - sourceLatencyMs - sinkLatencyMs, gapsCounted, skipsCounted);
        QVERIFY2(delaysMs.size() + missing >= std::size_t(kImpulsePhases),
                 qPrintable(QStringLiteral("%1 clicks judged").arg(delaysMs.size() + missing)));
        QVERIFY2(missing == 0 || gapsCounted > 0 || skipsCounted > 0,
                 "a click missing on the speakers without a gap or a skip the engine counted");
        QVERIFY2(heardAfter <= fedLate, qPrintable(QStringLiteral("%1 clicks heard after the last judged, %2 fed after it")
                                                      .arg(heardAfter)
                                                      .arg(fedLate)));
        if (zolv::testing::PulseAudioTestServer::onPipeWire() || gapsCounted > 0 || delaysMs.empty())
            return;
        // Each of the two queues read at an instant stands up to a period off its mean.
        const double toleranceMs = 2.0 * monitor.value("periodMs").toDouble();
        QVERIFY2(sourceLatencyMs >= 0.0 && sinkLatencyMs >= 0.0, "the server lists no latency of the devices");
        QVERIFY2(std::fabs(lastDelayMs - sourceLatencyMs - sinkLatencyMs - queuedMs) <= toleranceMs,
                 qPrintable(QStringLiteral("heard %1 ms after the microphone, the server's latencies %2 ms, the engine's "
                                           "queues %3 ms")
                                .arg(lastDelayMs)
                                .arg(sourceLatencyMs + sinkLatencyMs)
                                .arg(queuedMs)));
    }
};

} // namespace test_engine_sound_server_pairing

QTEST_GUILESS_MAIN(test_engine_sound_server_pairing::TestEngineSoundServerPairing)
#include "test_engine_sound_server_pairing.moc"
