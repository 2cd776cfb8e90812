// An application source on a private sound server, rendered in real time as the engine renders it:
// it plays while its application plays, says that it waits once nothing of the application has
// played for 2 s, and plays the application's next stream, opened by a child started later, within
// 100 ms of its first sound on the sink (told by the sink's own monitor, an independent recorder).

#include "core/audio/engine/external/external_music.h"
#include "core/audio/engine/external/source_descriptor.h"
#include "platform/adapters/application_scan.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_catalog.h"
#include "fixtures/allocation_counter.h"
#include "fixtures/installed_host_system.h"
#include "fixtures/pulse_playback_world.h"
#include "fixtures/test_services.h"
#include "platform/host/timing/clock.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

namespace test_external_music_server {

using namespace zolv::engine;
using namespace zolv::platform::host;
using namespace zolv::testing;

namespace {

constexpr int kRate = PulseTestWorld::kRate;
constexpr double kHz = 440;
constexpr std::uint32_t kBlockFrames = 480;
constexpr std::size_t kWindowFrames = kRate / 10;
// Half a window of the tone or more (see test_pulse_process_following).
constexpr double kPresentDb = -18.0;
constexpr qint64 kHeardWithinNs = 100 * kNanosecondsPerMillisecond;
constexpr qint64 kRunNs = 10 * kNanosecondsPerSecond;
const QString kNewHint = QStringLiteral("所选音源已超过 2 秒没有播放音频，等待其重新播放");

// Stereo frames as they arrived, each stretch with its arrival time.
struct Timeline {
    std::vector<float> samples;
    std::vector<std::pair<std::size_t, qint64>> arrivals; // frames so far, time
    void reserve(std::size_t frames)
    {
        samples.reserve(2 * frames);
        arrivals.reserve(frames / 64);
    }
    void append(const float *data, std::size_t frames, qint64 timeNs)
    {
        if (samples.size() + 2 * frames > samples.capacity() || arrivals.size() == arrivals.capacity())
            return;
        samples.insert(samples.end(), data, data + 2 * frames);
        arrivals.emplace_back(samples.size() / 2, timeNs);
    }
    // The longest stretch after `fromNs` in which the tone is absent from every 20 ms window.
    qint64 longestAbsenceNs(qint64 fromNs) const
    {
        constexpr std::size_t kShortWindow = kRate / 50;
        qint64 longest = 0, absentSince = -1;
        std::size_t arrival = 0;
        for (std::size_t end = kShortWindow; end <= samples.size() / 2; end += kShortWindow) {
            while (arrivals[arrival].first < end)
                ++arrival;
            const qint64 at = arrivals[arrival].second;
            if (at < fromNs)
                continue;
            const std::vector<float> window(samples.begin() + std::ptrdiff_t(2 * (end - kShortWindow)),
                                            samples.begin() + std::ptrdiff_t(2 * end));
            if (goertzelDbfs(window, kHz) > kPresentDb)
                absentSince = -1;
            else if (absentSince < 0)
                absentSince = at;
            if (absentSince >= 0)
                longest = std::max(longest, at - absentSince + qint64(kShortWindow) * kNanosecondsPerSecond / kRate);
        }
        return longest;
    }
    // The times at which the tone came up over the last 100 ms, judged every 10 ms.
    std::vector<qint64> onsets() const
    {
        std::vector<qint64> times;
        bool before = false;
        std::size_t arrival = 0;
        for (std::size_t end = kWindowFrames; end <= samples.size() / 2; end += kRate / 100) {
            while (arrivals[arrival].first < end)
                ++arrival;
            const std::vector<float> window(samples.begin() + std::ptrdiff_t(2 * (end - kWindowFrames)),
                                            samples.begin() + std::ptrdiff_t(2 * end));
            const bool present = goertzelDbfs(window, kHz) > kPresentDb;
            if (present && !before)
                times.push_back(arrivals[arrival].second);
            before = present;
        }
        return times;
    }
};

struct Seen {
    qint64 timeNs;
    QString status;
    QString hint;
};

// What a source rendered (a block every 10 ms, on deadlines that keep real time, as the engine
// thread renders it), what the sink's own monitor recorded meanwhile, and the source's statuses.
struct SourceRun {
    qint64 startedNs = 0;
    Timeline rendered;
    Timeline recorded;
    std::vector<Seen> statuses;
    std::size_t renderAllocations = 0;
};

SourceRun runSource(ExternalMusic &source, QProcess &detector, qint64 runNs)
{
    SourceRun run;
    run.startedNs = monotonicNanoseconds();
    run.rendered.reserve(std::size_t(runNs / kNanosecondsPerSecond + 2) * kRate);
    run.recorded.reserve(std::size_t(runNs / kNanosecondsPerSecond + 2) * kRate);
    std::atomic<bool> done{false};
    std::thread engine([&] {
        std::vector<float> block(2 * kBlockFrames);
        auto deadline = std::chrono::steady_clock::now();
        while (!done.load()) {
            deadline += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(deadline);
            const AllocationScope scope;
            source.render(block.data(), kBlockFrames);
            run.rendered.append(block.data(), kBlockFrames, monotonicNanoseconds());
            run.renderAllocations += scope.allocations();
        }
    });
    QByteArray pending;
    while (monotonicNanoseconds() - run.startedNs < runNs) {
        QThread::msleep(20);
        detector.waitForReadyRead(0);
        pending += detector.readAllStandardOutput();
        const std::size_t frames = std::size_t(pending.size()) / (2 * sizeof(float));
        run.recorded.append(reinterpret_cast<const float *>(pending.constData()), frames, monotonicNanoseconds());
        pending.remove(0, qsizetype(frames * 2 * sizeof(float)));
        const QJsonObject status = source.status();
        run.statuses.push_back({monotonicNanoseconds(), status.value("status").toString(), status.value("hint").toString()});
    }
    done.store(true);
    engine.join();
    return run;
}

} // namespace

class TestExternalMusicServer : public QObject
{
    Q_OBJECT

private:
    PulsePlaybackWorld world;
    QProcess application;

private slots:
    void initTestCase()
    {
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
    }

    void cleanupTestCase() { world.stopTree(application); }

    void followsTheApplicationAcrossStreams()
    {
        HostSystem host = installedHostSystem();
        host.processes = &world.processes();
        host.loopback = &world.loopback();
        const InstalledHostSystem installed(host);

        // A stream for 2 s, nothing for 4 s, then a new stream from a child started then.
        QVERIFY(world.startShell(application, QStringLiteral("%1 & p=$!; sleep 2; kill $p; wait $p; sleep 4; %1")
                                                  .arg(world.player(kHz))));
        const std::unique_ptr<QProcess> recorder = world.startMonitorRecorder(QStringLiteral("speakers"));
        QProcess &detector = *recorder;
        QVERIFY(detector.waitForStarted());

        ExternalMusic source;
        QString error;
        QVERIFY2(source.start(QJsonObject{{"mode", "process"}, {"pid", double(application.processId())}}, {}, error, false,
                              {}, false),
                 qPrintable(error));
        const SourceRun run = runSource(source, detector, kRunNs);
        source.reset();
        detector.kill();
        detector.waitForFinished();
        QCOMPARE(run.renderAllocations, std::size_t(0));
        const qint64 startedNs = run.startedNs;
        const std::vector<Seen> &statuses = run.statuses;
        const Timeline &rendered = run.rendered;
        const Timeline &recorded = run.recorded;

        const auto secondsIn = [&](double from, double to) {
            std::vector<Seen> seen;
            for (const Seen &entry : statuses)
                if (entry.timeNs - startedNs >= qint64(from * 1e9) && entry.timeNs - startedNs < qint64(to * 1e9))
                    seen.push_back(entry);
            return seen;
        };
        const auto any = [](const std::vector<Seen> &seen, const QString &status, const QString &hint = QString()) {
            return std::any_of(seen.begin(), seen.end(), [&](const Seen &entry) {
                return entry.status == status && (hint.isNull() || entry.hint == hint);
            });
        };
        // Playing while the first stream plays; waiting, and saying why, 2 s after it went.
        QVERIFY(any(secondsIn(0.5, 1.9), QStringLiteral("playing")));
        QVERIFY(!any(secondsIn(0.5, 1.9), QStringLiteral("waiting")));
        QVERIFY(any(secondsIn(4.6, 5.8), QStringLiteral("waiting"), kNewHint));
        QVERIFY(!any(secondsIn(4.6, 5.8), QStringLiteral("playing")));
        QVERIFY(any(secondsIn(7.0, 10.0), QStringLiteral("playing")));

        // The next stream is heard within 100 ms of its first sound.
        const std::vector<qint64> sounds = recorded.onsets();
        const std::vector<qint64> heard = rendered.onsets();
        QVERIFY2(sounds.size() >= 2, qPrintable(QStringLiteral("%1 onsets on the sink").arg(sounds.size())));
        const qint64 next = sounds[1];
        const auto heardAt = std::find_if(heard.begin(), heard.end(), [&](qint64 at) { return at >= next - kHeardWithinNs; });
        QVERIFY2(heardAt != heard.end(), "the next stream is never heard");
        qInfo("next stream heard %lld ms after its first sound", (*heardAt - next) / kNanosecondsPerMillisecond);
        QVERIFY(*heardAt - next <= kHeardWithinNs);
    }

    // A player whose tracks follow one another without a pause, each a stream of a new child: the
    // system source (everything but this program's own playback) replaces the part bound to the
    // ended stream at once, so it never falls silent for 300 ms (the sink itself pauses for the
    // few milliseconds the next player takes to start).
    void systemSourceCarriesAGaplessTrackChange()
    {
        // The server's sinks and their streams as the endpoints and sessions the plan reads.
        const PulseEndpointCatalog catalog(world.devices());
        HostSystem host = catalog.hostSystem(installedHostSystem());
        host.processes = &world.processes();
        host.loopback = &world.loopback();
        const InstalledHostSystem installed(host);
        std::u16string speakers;
        for (const zolv::platform::RenderEndpointEntry &entry : zolv::platform::listRenderEndpoints())
            if (QString::fromStdU16String(entry.id).endsWith(QStringLiteral("speakers")))
                speakers = entry.id;
        QVERIFY(!speakers.empty());

        // Outside this program's tree: a system source leaves out what this program plays.
        qint64 tracks = 0;
        QVERIFY(world.startDetachedShell(QStringLiteral("while :; do %1 & p=$!; sleep 1.5; kill $p; wait $p; done")
                                             .arg(world.player(kHz)),
                                         tracks));
        const auto stopTracks = qScopeGuard([&] { world.stopDetachedTree(tracks); });
        QTRY_VERIFY_WITH_TIMEOUT(world.streamOf(tracks) >= 0, 10000);
        const int firstStream = world.streamOf(tracks);
        const std::unique_ptr<QProcess> recorder = world.startMonitorRecorder(QStringLiteral("speakers"));
        QProcess &detector = *recorder;
        QVERIFY(detector.waitForStarted());

        ExternalMusic source;
        QString error;
        QVERIFY2(source.start(QJsonObject{{"mode", "system"}, {"deviceId", encodeDeviceId(speakers)}, {"riskAccepted", true}},
                              {}, error, false, {}, false),
                 qPrintable(error));
        constexpr qint64 kTracksNs = 8 * kNanosecondsPerSecond;
        const SourceRun run = runSource(source, detector, kTracksNs);
        const int lastStream = world.streamOf(tracks);
        source.reset();
        detector.kill();
        detector.waitForFinished();
        QCOMPARE(run.renderAllocations, std::size_t(0));
        // The tracks changed streams (each a new index on the server).
        QVERIFY2(lastStream > firstStream, qPrintable(QStringLiteral("stream %1, then %2").arg(firstStream).arg(lastStream)));

        // From a second in (the source's own start).
        const qint64 fromNs = run.startedNs + kNanosecondsPerSecond;
        const qint64 sinkGapMs = run.recorded.longestAbsenceNs(fromNs) / kNanosecondsPerMillisecond;
        const qint64 heardGapMs = run.rendered.longestAbsenceNs(fromNs) / kNanosecondsPerMillisecond;
        qInfo("longest silence: %lld ms on the sink, %lld ms in the source", sinkGapMs, heardGapMs);
        QVERIFY2(heardGapMs < 300, qPrintable(QString::number(heardGapMs)));
    }
};

} // namespace test_external_music_server

QTEST_GUILESS_MAIN(test_external_music_server::TestExternalMusicServer)
#include "test_external_music_server.moc"
