#include "fixtures/allocation_counter.h"
#include "fixtures/pulse_playback_world.h"
#include "fixtures/test_services.h"
#include "platform/host/audio/interfaces/audio_loopback.h"

#include <QProcess>
#include <QTest>
#include <QThread>

#include <functional>

#include <csignal>

namespace test_pulse_loopback {

using namespace zolv::platform::host;
using namespace zolv::testing;

namespace {

constexpr std::uint32_t kFlags =
    AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
// A tone played at the players' amplitude is about -12 dBFS; an absent one is far below.
constexpr double kPresentDb = -15.0;
constexpr double kAbsentDb = -70.0;

// Records half a second from a loopback client, after a second that lets every player get going;
// counts the heap calls of the capture steps.
std::vector<float> record(AudioClient &client, QString &failure, std::size_t &allocations,
                          const std::function<void()> &halfway = {})
{
    // Nothing here waits on the client's event; the loop polls.
    std::unique_ptr<CaptureClient> capture;
    HRESULT hr = startLoopbackCapture(client, capture);
    std::vector<float> samples;
    if (failed(hr)) {
        failure = QStringLiteral("set-up failed: 0x%1").arg(std::uint32_t(hr), 8, 16, QLatin1Char('0'));
        return samples;
    }
    constexpr std::size_t kSkipped = 48000 * 2;
    constexpr std::size_t kWanted = kSkipped + 48000 / 2 * 2;
    // Room for what one poll may add past the end, so that keeping the samples never allocates.
    samples.reserve(kWanted + 48000 * 2);
    allocations = 0;
    bool halfwayDone = false;
    for (int polls = 0; polls < 1000 && samples.size() < kWanted; ++polls) {
        QThread::msleep(10);
        if (halfway && !halfwayDone && samples.size() >= kSkipped / 2) {
            halfwayDone = true;
            halfway();
        }
        const AllocationScope scope;
        hr = drainPackets(*capture, [&samples](const float *values, std::uint32_t frames) {
            samples.insert(samples.end(), values, values + 2 * std::size_t(frames));
        });
        allocations += scope.allocations();
        if (failed(hr)) {
            break;
        }
    }
    client.stop();
    if (failed(hr))
        failure = QStringLiteral("capture failed: 0x%1").arg(std::uint32_t(hr), 8, 16, QLatin1Char('0'));
    if (samples.size() < kWanted) {
        failure += QStringLiteral(" only %1 samples").arg(samples.size());
        return {};
    }
    return std::vector<float>(samples.begin() + kSkipped, samples.begin() + kWanted);
}

// The median level of one frequency over tenths of a second.
double medianBlockDbfs(const std::vector<float> &recorded, double hz)
{
    constexpr std::size_t kBlock = 4800 * 2;
    std::vector<double> levels;
    for (std::size_t start = 0; start + kBlock <= recorded.size(); start += kBlock)
        levels.push_back(goertzelDbfs(std::vector<float>(recorded.begin() + start, recorded.begin() + start + kBlock), hz));
    if (levels.empty())
        return -240.0;
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

} // namespace

class TestPulseLoopback : public QObject
{
    Q_OBJECT

private:
    PulsePlaybackWorld world;
    QProcess tree;     // a shell playing 440 Hz and 660 Hz through two pacat children
    QProcess outsider; // 880 Hz, from another tree

    void startPlayers(const QString &sink)
    {
        QVERIFY(world.startShell(tree, world.player(440, sink) + QStringLiteral(" & ") + world.player(660, sink)
                                           + QStringLiteral(" & wait")));
        QVERIFY(world.startShell(outsider, QStringLiteral("exec ") + world.player(880, sink)));
    }
    void stopPlayers()
    {
        for (QProcess *process : {&tree, &outsider})
            world.stopTree(*process);
    }
    int playbackStreams() { return world.playbackStreams(); }

    // The players' streams as this client knows them, each with its process id.
    int playersKnown()
    {
        int known = 0;
        for (const PulseClientStream &stream : world.devices().liveConnection()->clientStreams())
            known += stream.isPlayback && stream.pid != 0;
        return known;
    }

private slots:
    void initTestCase()
    {
        // A sink at another rate: the loopback's 48 kHz is the server's conversion.
        world.world().server().addModule(QStringLiteral("module-null-sink sink_name=cd rate=44100 format=s16le"));
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
    }

    void cleanup()
    {
        stopPlayers();
        QTRY_COMPARE_WITH_TIMEOUT(playbackStreams(), 0, 20000);
    }

    // What a loopback hears while a tree of two players and one other player play on one sink.
    void capturesWhatPlays_data()
    {
        QTest::addColumn<QString>("sink");
        QTest::addColumn<int>("kind"); // 0 endpoint, 1 include the tree, 2 exclude the tree
        QTest::addColumn<QList<double>>("present");
        QTest::addColumn<QList<double>>("absent");
        QTest::newRow("endpoint") << "speakers" << 0 << QList<double>{440, 660, 880} << QList<double>{};
        QTest::newRow("endpoint converted") << "cd" << 0 << QList<double>{440, 660, 880} << QList<double>{};
        QTest::newRow("include tree") << "speakers" << 1 << QList<double>{440, 660} << QList<double>{880};
        QTest::newRow("exclude tree") << "speakers" << 2 << QList<double>{880} << QList<double>{440, 660};
        QTest::newRow("include tree converted") << "cd" << 1 << QList<double>{440, 660} << QList<double>{880};
    }
    void capturesWhatPlays()
    {
        QFETCH(QString, sink);
        QFETCH(int, kind);
        QFETCH(QList<double>, present);
        QFETCH(QList<double>, absent);
        startPlayers(sink);
        QTRY_COMPARE_WITH_TIMEOUT(playbackStreams(), 3, 10000);
        std::unique_ptr<AudioClient> client;
        if (kind == 0) {
            QCOMPARE(world.loopback().activateEndpointLoopback(u"pulse:sink:" + sink.toStdU16String(), client), S_OK);
        } else {
            QTRY_COMPARE(playersKnown(), 3);
            auto activation = std::make_shared<LoopbackActivation>();
            const auto mode = kind == 1 ? LoopbackMode::IncludeTree : LoopbackMode::ExcludeTree;
            QCOMPARE(world.loopback().activateProcessLoopback(std::uint32_t(tree.processId()), mode, {}, activation), S_OK);
            QCOMPARE(activation->result.load(), S_OK);
            client = std::move(activation->client);
        }
        QVERIFY(client);
        QString failure;
        std::size_t allocations = 0;
        const std::vector<float> recorded = record(*client, failure, allocations);
        QVERIFY2(!recorded.empty(), qPrintable(failure));
        QCOMPARE(allocations, std::size_t(0));
        // Present: at its level in most tenths of a second (a test thread held up on a busy machine
        // loses a stretch now and then, and a gap anywhere lowers the level over the whole window).
        for (const double hz : present)
            QVERIFY2(medianBlockDbfs(recorded, hz) > kPresentDb,
                     qPrintable(QStringLiteral("%1 Hz at %2 dB").arg(hz).arg(medianBlockDbfs(recorded, hz))));
        for (const double hz : absent)
            QVERIFY2(goertzelDbfs(recorded, hz) < kAbsentDb,
                     qPrintable(QStringLiteral("%1 Hz at %2 dB").arg(hz).arg(goertzelDbfs(recorded, hz))));
    }

    // A player of the tree that ends while the capture runs falls silent; the other goes on being
    // heard and the capture keeps delivering.
    void aPlayerEndingMidCaptureFallsSilent()
    {
        startPlayers(QStringLiteral("speakers"));
        QTRY_COMPARE_WITH_TIMEOUT(playbackStreams(), 3, 10000);
        QTRY_COMPARE(playersKnown(), 3);
        auto activation = std::make_shared<LoopbackActivation>();
        QCOMPARE(world.loopback().activateProcessLoopback(std::uint32_t(tree.processId()), LoopbackMode::IncludeTree, {}, activation),
                 S_OK);
        QVERIFY(activation->client);
        std::vector<ProcessEntry> snapshot;
        world.processes().snapshot(snapshot);
        const std::vector<std::uint32_t> players = processTreeOf(snapshot, std::uint32_t(tree.processId()));
        QCOMPARE(players.size(), std::size_t(3)); // the shell and its two players
        QString failure;
        std::size_t allocations = 0;
        const std::vector<float> recorded = record(*activation->client, failure, allocations,
                                                   [&] { ::kill(pid_t(players[1]), SIGKILL); });
        QVERIFY2(!recorded.empty(), qPrintable(failure));
        const double low = medianBlockDbfs(recorded, 440);
        const double high = medianBlockDbfs(recorded, 660);
        QVERIFY2(std::max(low, high) > kPresentDb && std::min(low, high) < kAbsentDb,
                 qPrintable(QStringLiteral("440 Hz at %1 dB, 660 Hz at %2 dB").arg(low).arg(high)));
        QCOMPARE(playbackStreams(), 2);
    }

    // Loopback takes render endpoints only; a capture endpoint's client refuses the loopback flag.
    void refusals()
    {
        std::unique_ptr<AudioClient> client;
        QCOMPARE(world.loopback().activateEndpointLoopback(u"pulse:source:microphone", client), E_ELEMENT_NOT_FOUND);
        QCOMPARE(world.loopback().activateEndpointLoopback(u"pulse:sink:nothing", client), E_ELEMENT_NOT_FOUND);
        QCOMPARE(world.loopback().activateProcessLoopback(1, LoopbackMode::IncludeTree, {}, nullptr), E_POINTER);
        QCOMPARE(world.devices().activate(u"pulse:source:microphone", client), S_OK);
        const WaveFormatPtr format = makeWaveFormat(48000, 2, true, 32, 32, false);
        QCOMPARE(client->initialize(ShareMode::Shared, kFlags, 0, 0, format.get()), hresultValue(0x88890003u));
        // Without the conversion flag a loopback stream takes the sink's own format only.
        QCOMPARE(world.devices().activate(u"pulse:sink:cd", client), S_OK);
        QCOMPARE(client->initialize(ShareMode::Shared, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0, format.get()),
                 AUDCLNT_E_UNSUPPORTED_FORMAT);
    }
};

} // namespace test_pulse_loopback

QTEST_GUILESS_MAIN(test_pulse_loopback::TestPulseLoopback)
#include "test_pulse_loopback.moc"
