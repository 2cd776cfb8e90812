// The process probe on a private sound server the test starts itself: a playing application's
// frames are counted from the start of the probe's two-second window, though its player asked for
// a long latency (the sink then renders far ahead of the clock).

#include "apps/engine/external_sources/external_process_probe.h"
#include "fixtures/installed_host_system.h"
#include "fixtures/pulse_playback_world.h"
#include "fixtures/test_services.h"

#include <QProcess>
#include <QTest>

namespace test_external_process_probe_server {

using namespace zolv::platform::host;
using namespace zolv::testing;

class TestExternalProcessProbeServer : public QObject
{
    Q_OBJECT

private:
    PulsePlaybackWorld world;
    QProcess player;

private slots:
    void initTestCase()
    {
        QString error;
        if (!world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
    }

    void cleanupTestCase() { world.stopTree(player); }

    void countsTheWholeWindow()
    {
        HostSystem host = installedHostSystem();
        host.processes = &world.processes();
        host.loopback = &world.loopback();
        const InstalledHostSystem installed(host);
        QVERIFY(world.startShell(player, QStringLiteral("exec ") + world.player(440)));
        QTRY_VERIFY_WITH_TIMEOUT(world.streamOf(player) >= 0, 10000);
        // Two probes, each after the sink went back to its long blocks.
        for (int round = 0; round < 2; ++round) {
            QTest::qWait(700);
            const QJsonObject probe = zolv::engine::probeExternalProcess(std::uint32_t(player.processId()));
            QVERIFY2(probe.value("ok").toBool(), qPrintable(probe.value("error").toString()));
            const double frames = probe.value("frames").toDouble();
            qInfo("probe counted %.0f frames of its 2 s window", frames);
            // The window is 1999 ms; 90 % of its frames at least.
            QVERIFY2(frames >= 0.9 * 1.999 * PulseTestWorld::kRate, qPrintable(QString::number(frames)));
            QVERIFY(probe.value("nonZeroFrames").toDouble() > 0);
        }
    }
};

} // namespace test_external_process_probe_server

QTEST_GUILESS_MAIN(test_external_process_probe_server::TestExternalProcessProbeServer)
#include "test_external_process_probe_server.moc"
