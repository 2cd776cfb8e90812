// External sources in the running engine: a fake player's 440 Hz tone, captured from the simulated
// render graph by an external source, reaches the monitor endpoint through the default session's
// graph, once as an application source attached to its own session source and once in slot 0 (the
// music source). A detached source is destroyed right after the acknowledgement; the engine must
// never read it again (the AddressSanitizer build catches a late read).

#include "engine_run.h"

#include "core/audio/engine/external/external_music.h"
#include "core/session/document/default_session_document.h"
#include "platform/host/audio/sim_routing/sim_render_graph.h"
#include "platform/host/host_system.h"
#include "tests/fixtures/goertzel.h"
#include "tests/fixtures/installed_host_system.h"

#include <QJsonArray>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>

namespace test_external_run {

using namespace zolv::engine;
using namespace zolv::engine::testing;
using namespace zolv::platform;
using namespace zolv::platform::host;

namespace {

constexpr double kToneHz = 440.0;
constexpr float kToneAmplitude = 0.25f;
// The player's source is sent like the default music source: 0.5 into mixes of level 0.8.
constexpr double kSourceToMonitor = 0.5 * 0.8;
const std::u16string kPlayerEndpoint = u"{0.0.0.00000000}.{player}";
const SystemVersion kProcessLoopbackVersion{10, 0, 19045};

// A detached sleeper plays the tone on the render graph, not as a child of this test (the engine).
struct FakePlayer {
    qint64 pid = 0;
    FakePlayer() { QProcess::startDetached(QStringLiteral("/bin/sleep"), {QStringLiteral("120")}, QString(), &pid); }
    ~FakePlayer()
    {
        if (pid > 0)
            ::kill(pid_t(pid), SIGKILL);
    }
};

// The tone's level on the speaker over the last second, relative to the expected level: the median
// of its ten 100 ms windows (Hann), so that a pitch some hundred ppm off while the output settles is
// no loss of level (over one whole second it would read 0.8 dB low at 500 ppm).
double toneErrorDb(EngineRun &run)
{
    const std::vector<float> samples = run.world.renderedSamples(u"speaker");
    const std::uint32_t channels = run.world.streamChannels(u"speaker");
    if (samples.size() < 48000u * channels || channels != 2)
        return -1000.0;
    constexpr std::ptrdiff_t kWindowSamples = 4800 * 2;
    std::vector<double> levels;
    for (auto from = samples.end() - 48000 * 2; from < samples.end(); from += kWindowSamples)
        levels.push_back(zolv::testing::hannGoertzelDbfs({from, from + kWindowSamples}, kToneHz));
    std::nth_element(levels.begin(), levels.begin() + std::ptrdiff_t(levels.size() / 2), levels.end());
    return levels[levels.size() / 2] - 20.0 * std::log10(kToneAmplitude * kSourceToMonitor);
}

} // namespace

class TestExternalRun : public QObject
{
    Q_OBJECT

private slots:
    void playerReachesTheMonitor_data();
    void playerReachesTheMonitor();
};

void TestExternalRun::playerReachesTheMonitor_data()
{
    QTest::addColumn<bool>("applicationSource");
    QTest::addColumn<bool>("allowCopy");
    QTest::newRow("application source") << true << true;
    QTest::newRow("slot 0") << false << true;
    // Protected: no route evidence says the speaker is free of the player's own sound.
    QTest::newRow("application source, protected") << true << false;
    QTest::newRow("slot 0, protected") << false << false;
}

void TestExternalRun::playerReachesTheMonitor()
{
    QFETCH(bool, applicationSource);
    QFETCH(bool, allowCopy);
    FakePlayer player;
    QVERIFY(player.pid > 0);
    EngineRun run;
    QJsonObject speaker = endpointDescription("speaker", 48000, 480);
    speaker.insert("keptSeconds", 2);
    QString error;
    QVERIFY2(run.start(QJsonArray{speaker}, error, documentWithPlayerSource()), qPrintable(error));

    SimRenderGraph graph(run.services, *installedHostSystem().processes);
    HostSystem system = installedHostSystem();
    system.version = &kProcessLoopbackVersion;
    system.loopback = &graph;
    zolv::testing::InstalledHostSystem installed(system);
    graph.setEndpoints({kPlayerEndpoint});
    graph.play({std::uint32_t(player.pid), kPlayerEndpoint, kToneHz, kToneAmplitude});

    OutputBinding monitor;
    monitor.endpointId = EngineRun::bindingId(u"speaker");
    monitor.mixKey = EngineRun::roleKey(u"mix-monitor");
    monitor.mainMonitor = 1;
    QVERIFY2(run.audio->applyOutputBindings({monitor}, error), qPrintable(error));
    QVERIFY2(run.audio->applyInputBindings({}, error), qPrintable(error));
    // No route watch proves the speaker free of the player's own sound here: the copy is heard only
    // as the user allows it.
    QVERIFY2(run.audio->setMonitorCopyPolicy(allowCopy, error), qPrintable(error));

    // Started closed, attached, then admitted, as the application capture does it.
    auto source = std::make_unique<ExternalMusic>(run.services);
    QVERIFY2(source->start(QJsonObject{{"mode", "process"}, {"pid", double(player.pid)}}, {}, error, true, {}, false),
             qPrintable(error));
    const std::uint64_t key = EngineRun::roleKey(u"source-player");
    if (applicationSource)
        QVERIFY2(run.audio->attachAppSource(key, source.get(), error), qPrintable(error));
    else
        QVERIFY2(run.audio->setExternalCapture(0, source.get(), error), qPrintable(error));
    run.pass(300);
    QVERIFY(source->ring()->signalSeen.load());
    // Capturing but closed: nothing is written, so the status waits for audio.
    QCOMPARE(source->status().value("status").toString(), QStringLiteral("waiting"));
    QCOMPARE(source->status().value("admissionState").toString(), QStringLiteral("preparing"));
    QCOMPARE(source->ring()->writeCount.load(), 0u);
    source->admit();
    run.pass(3000);

    const QJsonObject status = source->status();
    QCOMPARE(status.value("status").toString(), QStringLiteral("playing"));
    QCOMPARE(status.value("captureState").toString(), QStringLiteral("capturing"));
    QCOMPARE(status.value("underruns").toDouble(), 0.0);
    const double errorDb = toneErrorDb(run);
    if (allowCopy)
        QVERIFY2(std::abs(errorDb) < 0.5, qPrintable(QString::number(errorDb)));
    else
        QVERIFY2(errorDb < -60.0, qPrintable(QString::number(errorDb)));

    // Detached with an acknowledged command, the source goes at once; the engine plays on.
    if (applicationSource)
        QVERIFY2(run.audio->attachAppSource(key, nullptr, error), qPrintable(error));
    else
        QVERIFY2(run.audio->setExternalCapture(0, nullptr, error), qPrintable(error));
    source.reset();
    run.pass(1500);
    QVERIFY(toneErrorDb(run) < -60.0);
    QVERIFY(run.audio->isRunning());
    run.audio->stop();
}

} // namespace test_external_run

QTEST_GUILESS_MAIN(test_external_run::TestExternalRun)
#include "test_external_run.moc"
