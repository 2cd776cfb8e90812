#include "fixtures/allocation_counter.h"
#include "fixtures/pulse_playback_world.h"
#include "fixtures/test_shard.h"
#include "fixtures/test_services.h"
#include "platform/host/audio/interfaces/audio_loopback.h"
#include "platform/host/pulse/streams/pulse_stream.h"
#include "platform/host/timing/clock.h"
#include "platform/host/vocabulary/wave_format.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <QProcess>
#include <QTest>
#include <QThread>

#include <memory>

namespace test_pulse_process_following {

using namespace zolv::platform::host;
using namespace zolv::testing;

namespace {

constexpr int kRate = PulseTestWorld::kRate;
constexpr double kHeardHz = 440;
constexpr double kOtherHz = 660;
// Each judgement looks at the last 100 ms, every 10 ms.
constexpr std::size_t kWindowFrames = kRate / 10;
constexpr std::size_t kHopFrames = kRate / 100;
// A 440 Hz tone at the players' amplitude reads -12 dBFS over a whole window: one that fills half a window or
// more reads above this; an absent one reads far below kAbsentDb over a whole recording.
constexpr double kPresentDb = -18.0;
constexpr double kAbsentDb = -60.0;
constexpr qint64 kHeardWithinNs = 100 * kNanosecondsPerMillisecond;

qint64 now()
{
    return monotonicNanoseconds();
}

// Interleaved stereo frames with the time each stretch arrived at the test, and the tone's
// presence in the last 100 ms at every 10 ms of it: a plain Goertzel filter, not the code under test.
class TimedRecording
{
public:
    void reserve(std::size_t frames)
    {
        m_samples.reserve(frames * 2);
        m_arrivals.reserve(frames / 64);
    }
    // Never allocates while the reserve lasts.
    void append(const float *samples, std::size_t frames, qint64 arrivedNs)
    {
        if (m_samples.size() + frames * 2 > m_samples.capacity() || m_arrivals.size() == m_arrivals.capacity())
            return;
        m_samples.insert(m_samples.end(), samples, samples + frames * 2);
        m_arrivals.push_back({m_samples.size() / 2, arrivedNs});
    }
    void appendBytes(const QByteArray &bytes, qint64 arrivedNs)
    {
        m_pending += bytes;
        const std::size_t frames = std::size_t(m_pending.size()) / (2 * sizeof(float));
        if (frames == 0)
            return;
        append(reinterpret_cast<const float *>(m_pending.constData()), frames, arrivedNs);
        m_pending.remove(0, qsizetype(frames * 2 * sizeof(float)));
    }
    std::size_t frames() const { return m_samples.size() / 2; }
    const std::vector<float> &samples() const { return m_samples; }

    struct Hop {
        qint64 timeNs;
        bool present;
    };
    std::vector<Hop> presence(double hz) const
    {
        std::vector<Hop> hops;
        std::size_t arrival = 0;
        for (std::size_t end = kWindowFrames; end <= frames(); end += kHopFrames) {
            while (m_arrivals[arrival].frames < end)
                ++arrival;
            const std::vector<float> window(m_samples.begin() + std::ptrdiff_t(2 * (end - kWindowFrames)),
                                            m_samples.begin() + std::ptrdiff_t(2 * end));
            hops.push_back({m_arrivals[arrival].timeNs, goertzelDbfs(window, hz) > kPresentDb});
        }
        return hops;
    }

private:
    struct Arrival {
        std::size_t frames;
        qint64 timeNs;
    };
    std::vector<float> m_samples;
    std::vector<Arrival> m_arrivals;
    QByteArray m_pending;
};

// The times at which a tone came up (absent before, present now).
std::vector<qint64> onsets(const std::vector<TimedRecording::Hop> &hops)
{
    std::vector<qint64> times;
    for (std::size_t i = 1; i < hops.size(); ++i)
        if (hops[i].present && !hops[i - 1].present)
            times.push_back(hops[i].timeNs);
    return times;
}

// Whether the capture had the tone at some time in [from, to].
bool presentBetween(const std::vector<TimedRecording::Hop> &hops, qint64 from, qint64 to)
{
    return std::any_of(hops.begin(), hops.end(),
                       [&](const TimedRecording::Hop &hop) { return hop.present && hop.timeNs >= from && hop.timeNs <= to; });
}

// The share of the detector's present hops while the capture ran, each more than 100 ms after an
// onset, at which the capture had the tone within 20 ms (the two arrive at the test by different
// paths).
double heardShare(const std::vector<TimedRecording::Hop> &detector, const std::vector<TimedRecording::Hop> &capture)
{
    if (capture.empty())
        return 0.0;
    const std::vector<qint64> starts = onsets(detector);
    int judged = 0;
    int heard = 0;
    for (const TimedRecording::Hop &hop : detector) {
        if (!hop.present || hop.timeNs < capture.front().timeNs || hop.timeNs > capture.back().timeNs)
            continue;
        const bool settling = std::any_of(starts.begin(), starts.end(), [&](qint64 start) {
            return hop.timeNs >= start && hop.timeNs - start <= kHeardWithinNs;
        });
        if (settling)
            continue;
        ++judged;
        heard += presentBetween(capture, hop.timeNs - 20 * kNanosecondsPerMillisecond,
                                hop.timeNs + 20 * kNanosecondsPerMillisecond);
    }
    return judged ? double(heard) / judged : 1.0;
}

// The times the threads of this process named `name` slept and were woken so far (their voluntary
// context switches, as the kernel counts them).
std::uint64_t followingThreadWakes(const QByteArray &name)
{
    std::uint64_t wakes = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name)
            continue;
        QFile status(tasks.filePath(task + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:"))
                wakes += line.mid(int(sizeof("voluntary_ctxt_switches:")) - 1).trimmed().toULongLong();
    }
    return wakes;
}

} // namespace

class TestPulseProcessFollowing : public QObject
{
    Q_OBJECT

private:
    PulsePlaybackWorld world;
    QProcess heard; // the player the capture must hear, as the scenario has it
    QProcess other; // a player it must not hear, playing throughout
    QProcess elsewhere; // a player on a sink the capture does not record

    QString player(double hz, const QString &sink = QStringLiteral("speakers")) { return world.player(hz, sink); }
    void startShell(QProcess &process, const QString &script) { QVERIFY(world.startShell(process, script)); }
    int streamOf(QProcess &process) { return world.streamOf(process); }
    std::unique_ptr<AudioClient> activate(QProcess &root, LoopbackMode mode, std::u16string_view recordedSink = {})
    {
        auto activation = std::make_shared<LoopbackActivation>();
        if (world.loopback().activateProcessLoopback(std::uint32_t(root.processId()), mode, recordedSink, activation) != S_OK
            || activation->result.load() != S_OK)
            return nullptr;
        return std::move(activation->client);
    }

    static void scenarios()
    {
        QTest::addColumn<QString>("scenario");
        for (const char *scenario : {"late", "reopening", "moved"})
            QTest::newRow(scenario) << QString::fromLatin1(scenario);
    }
    void hearsStreamsAsTheyCome(LoopbackMode loopbackMode)
    {
        const int mode = int(loopbackMode);
        QFETCH(QString, scenario);
        const bool include = LoopbackMode(mode) == LoopbackMode::IncludeTree;
        QProcess &target = include ? heard : other;
        qint64 runNs = 0;
        const QString played = player(kHeardHz);
        if (scenario == u"late") {
            startShell(heard, QStringLiteral("sleep 5; exec ") + played);
            runNs = 8 * kNanosecondsPerSecond;
        } else if (scenario == u"reopening") {
            // 2.8 s of sound and 0.5 s of silence: every stream's first sound stands out.
            startShell(heard, QStringLiteral("while :; do %1 & p=$!; sleep 2.8; kill $p; wait $p; sleep 0.5; done").arg(played));
            runNs = 12 * kNanosecondsPerSecond;
        } else {
            startShell(heard, QStringLiteral("exec ") + played);
            runNs = 5 * kNanosecondsPerSecond;
        }
        startShell(other, QStringLiteral("exec ") + player(kOtherHz));
        QTRY_VERIFY_WITH_TIMEOUT(streamOf(other) >= 0, 10000);
        if (scenario != u"late")
            QTRY_VERIFY_WITH_TIMEOUT(streamOf(heard) >= 0, 10000);

        std::unique_ptr<QProcess> speakersDetector = world.startMonitorRecorder(QStringLiteral("speakers"));
        std::unique_ptr<QProcess> headsetDetector = world.startMonitorRecorder(QStringLiteral("headset"));
        QVERIFY(speakersDetector->waitForStarted() && headsetDetector->waitForStarted());
        const std::unique_ptr<AudioClient> client = activate(target, LoopbackMode(mode));
        QVERIFY(client);
        std::unique_ptr<CaptureClient> capture;
        QCOMPARE(startLoopbackCapture(*client, capture), S_OK);

        TimedRecording captured;
        TimedRecording onSpeakers;
        TimedRecording onHeadset;
        const auto frames = std::size_t(runNs / kNanosecondsPerSecond + 2) * kRate;
        for (TimedRecording *recording : {&captured, &onSpeakers, &onHeadset})
            recording->reserve(frames);
        const qint64 startedNs = now();
        // While nothing is captured the client delivers nothing: the recording counts that as
        // silence, as the engine plays it, so that it keeps time with the detectors.
        const std::vector<float> silence(2 * kRate, 0.0f);
        const auto keepTime = [&] {
            const auto due = std::size_t((now() - startedNs) * kRate / kNanosecondsPerSecond);
            if (captured.frames() + 5 * kHopFrames < due)
                captured.append(silence.data(), std::min(due - kHopFrames - captured.frames(), std::size_t(kRate)), now());
        };
        bool moved = false;
        std::size_t allocations = 0;
        HRESULT hr = S_OK;
        while (now() - startedNs < runNs && succeeded(hr)) {
            QThread::msleep(5);
            if (scenario == u"moved" && !moved && now() - startedNs > 2 * kNanosecondsPerSecond) {
                moved = true;
                QVERIFY(world.world().server().pactl({QStringLiteral("move-sink-input"), QString::number(streamOf(heard)),
                                              QStringLiteral("headset")}));
            }
            for (auto [detector, recording] : {std::pair{speakersDetector.get(), &onSpeakers},
                                               std::pair{headsetDetector.get(), &onHeadset}}) {
                detector->waitForReadyRead(0);
                recording->appendBytes(detector->readAllStandardOutput(), now());
            }
            const AllocationScope scope;
            hr = drainPackets(*capture, [&](const float *samples, std::uint32_t packetFrames) {
                captured.append(samples, packetFrames, now());
            });
            allocations += scope.allocations();
            keepTime();
        }
        client->stop();
        for (QProcess *detector : {speakersDetector.get(), headsetDetector.get()}) {
            detector->kill();
            detector->waitForFinished();
        }
        QCOMPARE(hr, S_OK);
        QCOMPARE(allocations, std::size_t(0));
        QVERIFY2(captured.frames() > std::size_t(runNs / kNanosecondsPerSecond - 1) * kRate,
                 qPrintable(QStringLiteral("%1 frames captured").arg(captured.frames())));

        const auto capture440 = captured.presence(kHeardHz);
        const auto speakers440 = onSpeakers.presence(kHeardHz);
        const auto headset440 = onHeadset.presence(kHeardHz);
        std::vector<qint64> firstSounds = onsets(speakers440);
        if (scenario == u"moved")
            firstSounds = onsets(headset440);
        // The late player's one sound, the reopening player's three or more, the moved stream's
        // first on the sink it moved to (its first on the speakers came before the capture).
        QVERIFY2(firstSounds.size() >= (scenario == u"reopening" ? 3u : 1u),
                 qPrintable(QStringLiteral("%1 onsets on the sinks").arg(firstSounds.size())));
        for (const qint64 firstSound : firstSounds) {
            const auto heardAt = std::find_if(capture440.begin(), capture440.end(), [&](const TimedRecording::Hop &hop) {
                return hop.present && hop.timeNs >= firstSound - kHeardWithinNs;
            });
            if (heardAt != capture440.end())
                qInfo("first sound at %lld ms, heard %lld ms after it", (firstSound - startedNs) / kNanosecondsPerMillisecond,
                      (heardAt->timeNs - firstSound) / kNanosecondsPerMillisecond);
            QVERIFY2(presentBetween(capture440, firstSound, firstSound + kHeardWithinNs),
                     qPrintable(QStringLiteral("not heard within 100 ms of its first sound at %1 ms")
                                    .arg((firstSound - startedNs) / kNanosecondsPerMillisecond)));
        }
        // And heard on while it plays, on either sink.
        QVERIFY2(heardShare(speakers440, capture440) > 0.95, qPrintable(QString::number(heardShare(speakers440, capture440))));
        QVERIFY2(heardShare(headset440, capture440) > 0.95, qPrintable(QString::number(heardShare(headset440, capture440))));
        QVERIFY2(goertzelDbfs(captured.samples(), kOtherHz) < kAbsentDb,
                 qPrintable(QStringLiteral("%1 Hz at %2 dB").arg(kOtherHz).arg(goertzelDbfs(captured.samples(), kOtherHz))));
    }

private slots:
    void init() { ZOLV_SKIP_OUTSIDE_SHARD(); }
    void initTestCase()
    {
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
    }

    void cleanup()
    {
        world.stopTree(heard);
        world.stopTree(other);
        world.stopTree(elsewhere);
        world.world().server().pactl({QStringLiteral("set-default-sink"), QStringLiteral("speakers")});
        QTRY_COMPARE_WITH_TIMEOUT(world.playbackStreams(), 0, 20000);
    }

    // A capture that follows the server: a player started after the capture, a player that opens a
    // new stream (in a new child) every 3.3 s, and a stream moved to another sink, each heard within
    // 100 ms of its first sound on its sink, as the sinks' own monitors tell; in include mode the
    // heard player is the target tree, in exclude mode it is outside the excluded tree. The other
    // player, outside what is captured, is never heard.
    // The two modes are functions of their own, dealt to different shards.
    void hearsStreamsOfTheIncludedTree_data() { scenarios(); }
    void hearsStreamsOfTheIncludedTree() { hearsStreamsAsTheyCome(LoopbackMode::IncludeTree); }
    void hearsStreamsOutsideTheExcludedTree_data() { scenarios(); }
    void hearsStreamsOutsideTheExcludedTree() { hearsStreamsAsTheyCome(LoopbackMode::ExcludeTree); }

    // A record stream's first frame arrives within 100 ms of its start, though the player on the
    // sink asked for a long latency (a null sink then renders blocks of up to two seconds ahead),
    // and the frames keep coming: 90 % of the two seconds after the start are there by their end.
    void firstFrameWithin100Ms_data()
    {
        QTest::addColumn<int>("kind"); // 0 endpoint loopback, 1 include the tree
        QTest::newRow("endpoint") << 0;
        QTest::newRow("process") << 1;
    }
    void firstFrameWithin100Ms()
    {
        QFETCH(int, kind);
        startShell(heard, QStringLiteral("exec ") + player(kHeardHz));
        QTRY_VERIFY_WITH_TIMEOUT(streamOf(heard) >= 0, 10000);
        // Three starts, each after the sink went back to its long blocks: a fast one by chance is
        // one in twenty.
        for (int round = 0; round < 3; ++round) {
            QThread::msleep(700);
            std::unique_ptr<AudioClient> client;
            if (kind == 0)
                QCOMPARE(world.loopback().activateEndpointLoopback(u"pulse:sink:speakers", client), S_OK);
            else
                client = activate(heard, LoopbackMode::IncludeTree);
            QVERIFY(client);
            std::unique_ptr<CaptureClient> capture;
            const qint64 startedNs = now();
            QCOMPARE(startLoopbackCapture(*client, capture), S_OK);
            qint64 firstNs = 0;
            std::uint64_t frames = 0;
            while (now() - startedNs < 2 * kNanosecondsPerSecond) {
                QThread::msleep(1);
                QCOMPARE(drainPackets(*capture, [&](const float *, std::uint32_t packetFrames) {
                             if (firstNs == 0)
                                 firstNs = now();
                             frames += packetFrames;
                         }),
                         S_OK);
            }
            client->stop();
            QVERIFY(firstNs != 0);
            qInfo("first frame %lld ms after the start, %llu frames in 2 s", (firstNs - startedNs) / kNanosecondsPerMillisecond,
                  static_cast<unsigned long long>(frames));
            QVERIFY2(firstNs - startedNs <= kHeardWithinNs,
                     qPrintable(QStringLiteral("first frame after %1 ms").arg((firstNs - startedNs) / kNanosecondsPerMillisecond)));
            QVERIFY2(frames >= 2 * kRate * 9 / 10, qPrintable(QStringLiteral("%1 frames").arg(frames)));
        }
    }

    // This process's record streams on the server: the capture's monitors (the detectors are
    // processes of their own).
    int ownRecordStreams()
    {
        const auto connection = world.devices().liveConnection();
        if (!connection)
            return -1;
        const auto self = std::uint32_t(QCoreApplication::applicationPid());
        int count = 0;
        for (const PulseClientStream &stream : connection->clientStreams())
            count += !stream.isPlayback && stream.pid == self;
        return count;
    }

    // A capture of everything but a tree on the default sink opens no record stream and its
    // follower sleeps while no other process plays there, though one plays on another sink; a
    // player started on the default sink is heard within 100 ms of its first sound there, a paused
    // (corked) stream keeps a record stream open, once nothing plays there none is left, and the
    // player on the other sink is heard once that sink becomes the default.
    void sleepsUntilAStreamPlaysAndHearsItSoon()
    {
        startShell(other, QStringLiteral("exec sleep 60")); // the excluded tree, playing nothing
        startShell(elsewhere, QStringLiteral("exec ") + player(kOtherHz, QStringLiteral("headset")));
        QTRY_VERIFY_WITH_TIMEOUT(streamOf(elsewhere) >= 0, 10000);
        const std::unique_ptr<AudioClient> client = activate(other, LoopbackMode::ExcludeTree, kDefaultRenderEndpoint);
        QVERIFY(client);
        std::unique_ptr<CaptureClient> capture;
        QCOMPARE(startLoopbackCapture(*client, capture), S_OK);

        // Quiet: no monitor, and no pass on a clock.
        QThread::msleep(200);
        const std::uint64_t wakesBefore = followingThreadWakes("zolv-follow");
        std::uint64_t quietFrames = 0;
        for (int i = 0; i < 100; ++i) {
            QThread::msleep(10);
            QCOMPARE(drainPackets(*capture, [&](const float *, std::uint32_t frames) { quietFrames += frames; }), S_OK);
        }
        const std::uint64_t quietWakes = followingThreadWakes("zolv-follow") - wakesBefore;
        qInfo("follower woken %llu times in 1 s with nothing playing",
              static_cast<unsigned long long>(quietWakes));
        QCOMPARE(ownRecordStreams(), 0);
        QCOMPARE(quietFrames, std::uint64_t(0));
        QVERIFY2(quietWakes <= 2, qPrintable(QString::number(quietWakes)));

        // A player on the speakers: heard within 100 ms of its first sound there.
        std::unique_ptr<QProcess> detector = world.startMonitorRecorder(QStringLiteral("speakers"));
        QVERIFY(detector->waitForStarted());
        TimedRecording captured;
        TimedRecording onSpeakers;
        for (TimedRecording *recording : {&captured, &onSpeakers})
            recording->reserve(std::size_t(7) * kRate);
        const std::vector<float> silence(2 * kRate, 0.0f);
        const qint64 startedNs = now();
        startShell(heard, QStringLiteral("sleep 2; exec ") + player(kHeardHz));
        int playingRecordStreams = 0;
        int heardStream = -1;
        while (now() - startedNs < 5 * kNanosecondsPerSecond) {
            QThread::msleep(5);
            detector->waitForReadyRead(0);
            onSpeakers.appendBytes(detector->readAllStandardOutput(), now());
            QCOMPARE(drainPackets(*capture, [&](const float *samples, std::uint32_t frames) {
                         captured.append(samples, frames, now());
                     }),
                     S_OK);
            // Silence while nothing is captured, as the engine plays it, to keep time with the detector.
            const auto due = std::size_t((now() - startedNs) * kRate / kNanosecondsPerSecond);
            if (captured.frames() + 5 * kHopFrames < due)
                captured.append(silence.data(), std::min(due - kHopFrames - captured.frames(), std::size_t(kRate)), now());
            if (now() - startedNs > 4 * kNanosecondsPerSecond) {
                playingRecordStreams = std::max(playingRecordStreams, ownRecordStreams());
                heardStream = std::max(heardStream, streamOf(heard));
            }
        }
        detector->kill();
        detector->waitForFinished();
        const std::vector<qint64> firstSounds = onsets(onSpeakers.presence(kHeardHz));
        QVERIFY2(!firstSounds.empty(), "the player was not heard on the speakers");
        const auto capture440 = captured.presence(kHeardHz);
        const auto heardAt = std::find_if(capture440.begin(), capture440.end(), [&](const TimedRecording::Hop &hop) {
            return hop.present && hop.timeNs >= firstSounds.front() - kHeardWithinNs;
        });
        if (heardAt != capture440.end())
            qInfo("heard %lld ms after its first sound on its sink",
                  (heardAt->timeNs - firstSounds.front()) / kNanosecondsPerMillisecond);
        QVERIFY2(presentBetween(capture440, firstSounds.front(), firstSounds.front() + kHeardWithinNs),
                 qPrintable(QStringLiteral("not heard within 100 ms of its first sound at %1 ms")
                                .arg((firstSounds.front() - startedNs) / kNanosecondsPerMillisecond)));
        QCOMPARE(playingRecordStreams, 1);
        QVERIFY(heardStream >= 0);
        QVERIFY2(goertzelDbfs(captured.samples(), kOtherHz) < kAbsentDb,
                 qPrintable(QStringLiteral("%1 Hz at %2 dB").arg(kOtherHz).arg(goertzelDbfs(captured.samples(), kOtherHz))));

        // A paused stream (a corked one of this process, outside the excluded tree) keeps a record stream open after the player ended.
        const auto connection = world.devices().liveConnection();
        QVERIFY(connection);
        PulseDevice speakers;
        QVERIFY(connection->device(u"pulse:sink:speakers", speakers));
        auto paused = std::make_unique<PulseStream>(connection, speakers, systemClock());
        const WaveFormatPtr format = makeWaveFormat(kRate, 2, true, 32, 32, false);
        QCOMPARE(paused->connect(*format, kRate / 100, kRate / 10), S_OK);
        world.stopTree(heard);
        const auto heardStreamListed = [&] {
            const std::vector<PulseClientStream> streams = connection->clientStreams();
            return std::any_of(streams.begin(), streams.end(), [&](const PulseClientStream &stream) {
                return stream.isPlayback && int(stream.index) == heardStream;
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(!heardStreamListed(), 5000);
        QThread::msleep(500);
        QCOMPARE(ownRecordStreams(), 1);
        paused.reset();
        QTRY_COMPARE_WITH_TIMEOUT(ownRecordStreams(), 0, 2000);

        // The headset made the default: its player is heard.
        QVERIFY(world.world().server().pactl({QStringLiteral("set-default-sink"), QStringLiteral("headset")}));
        QTRY_COMPARE_WITH_TIMEOUT(ownRecordStreams(), 1, 5000);
        TimedRecording afterMove;
        afterMove.reserve(std::size_t(kRate));
        const qint64 movedNs = now();
        while (afterMove.frames() < std::size_t(kRate / 2) && now() - movedNs < 2 * kNanosecondsPerSecond) {
            QThread::msleep(10);
            QCOMPARE(drainPackets(*capture, [&](const float *samples, std::uint32_t frames) {
                         afterMove.append(samples, frames, now());
                     }),
                     S_OK);
        }
        QVERIFY2(goertzelDbfs(afterMove.samples(), kOtherHz) > kPresentDb,
                 qPrintable(QStringLiteral("%1 Hz at %2 dB").arg(kOtherHz).arg(goertzelDbfs(afterMove.samples(), kOtherHz))));
        client->stop();
    }

    // A capture says so once no stream of its target has been heard for 2 s, and no longer once
    // one plays again; while one plays, or before 2 s have passed, it does not.
    void reportsAbsentPlayback_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("include") << int(LoopbackMode::IncludeTree);
        QTest::newRow("exclude") << int(LoopbackMode::ExcludeTree);
    }
    void reportsAbsentPlayback()
    {
        QFETCH(int, mode);
        const bool include = LoopbackMode(mode) == LoopbackMode::IncludeTree;
        // Plays 1.5 s, is silent for 5 s, then plays again in a new child.
        const QString played = player(kHeardHz);
        startShell(heard, QStringLiteral("%1 & p=$!; sleep 1.5; kill $p; wait $p; sleep 5; %1").arg(played));
        startShell(other, QStringLiteral("exec sleep 60")); // an excluded tree that plays nothing
        QTRY_VERIFY_WITH_TIMEOUT(streamOf(heard) >= 0, 10000);
        const std::unique_ptr<AudioClient> client = activate(include ? heard : other, LoopbackMode(mode));
        QVERIFY(client);
        std::unique_ptr<CaptureClient> capture;
        QCOMPARE(startLoopbackCapture(*client, capture), S_OK);
        // The stream went between the last poll that saw it and the first that did not.
        qint64 lastPlayingNs = 0;
        qint64 wentNs = 0;
        qint64 absentNs = 0;
        qint64 backNs = 0;
        const qint64 startedNs = now();
        while (now() - startedNs < 9 * kNanosecondsPerSecond && backNs == 0) {
            QThread::msleep(10);
            QCOMPARE(drainPackets(*capture, [](const float *, std::uint32_t) {}), S_OK);
            const qint64 polledNs = now();
            const bool playing = streamOf(heard) >= 0;
            const bool absent = client->playbackAbsent();
            if (wentNs == 0) {
                if (playing)
                    lastPlayingNs = polledNs;
                else
                    wentNs = polledNs;
                QVERIFY2(!absent || !playing, "absent while its stream plays");
            } else if (absentNs == 0) {
                QVERIFY2(!absent || now() - lastPlayingNs >= 2 * kNanosecondsPerSecond - 5 * kNanosecondsPerMillisecond,
                         qPrintable(QStringLiteral("absent %1 ms after the stream was last seen")
                                        .arg((now() - lastPlayingNs) / kNanosecondsPerMillisecond)));
                if (absent)
                    absentNs = now();
            } else if (playing) {
                QTRY_VERIFY_WITH_TIMEOUT(!client->playbackAbsent(), 1000);
                backNs = now();
            }
        }
        client->stop();
        QVERIFY2(wentNs != 0 && absentNs != 0 && backNs != 0,
                 qPrintable(QStringLiteral("went %1, absent %2, back %3").arg(wentNs).arg(absentNs).arg(backNs)));
        qInfo("absent %lld ms after the stream went", (absentNs - wentNs) / kNanosecondsPerMillisecond);
        QVERIFY(absentNs - wentNs <= 3 * kNanosecondsPerSecond);
    }
};

} // namespace test_pulse_process_following

QTEST_GUILESS_MAIN(test_pulse_process_following::TestPulseProcessFollowing)
#include "test_pulse_process_following.moc"
