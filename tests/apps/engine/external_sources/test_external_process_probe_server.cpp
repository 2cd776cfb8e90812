// The process probe on a private sound server the test starts itself: a playing application's
// frames are counted from the start of the probe's two-second window, though its player asked for
// a long latency (the sink then renders far ahead of the clock).

#include "apps/engine/external_sources/external_process_probe.h"
#include "fixtures/installed_host_system.h"
#include "fixtures/pulse_test_world.h"
#include "platform/host/processes/linux_process_system.h"
#include "platform/host/pulse/pulse_audio_loopback.h"

#include <QFile>
#include <QProcess>
#include <QTest>

namespace test_external_process_probe_server {

using namespace zolv::platform::host;
using namespace zolv::testing;

class TestExternalProcessProbeServer : public QObject
{
    Q_OBJECT

private:
    PulseTestWorld world;
    QTemporaryDir folder;
    std::unique_ptr<PulseEndpointDevices> devices;
    LinuxProcessSystem processes;
    std::unique_ptr<PulseAudioLoopback> loopback;
    QProcess player;

private slots:
    void initTestCase()
    {
        QString error;
        if (!world.start(error))
            QSKIP(qPrintable(error));
        devices = std::make_unique<PulseEndpointDevices>();
        QVERIFY2(devices->connect(&error), qPrintable(error));
        loopback = std::make_unique<PulseAudioLoopback>(*devices, &processes);
    }

    void cleanupTestCase()
    {
        player.kill();
        player.waitForFinished();
    }

    void countsTheWholeWindow()
    {
        HostSystem host = installedHostSystem();
        host.processes = &processes;
        host.loopback = loopback.get();
        const InstalledHostSystem installed(host);
        const QString tone = folder.filePath(QStringLiteral("tone.raw"));
        QFile file(tone);
        const std::vector<float> samples = stereoSine(440, 0.25f, PulseTestWorld::kRate * 30);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char *>(samples.data()), qint64(samples.size() * sizeof(float)));
        file.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_SERVER"), world.server().address());
        player.setProcessEnvironment(environment);
        player.setStandardInputFile(tone);
        player.start(QStringLiteral("pacat"), {QStringLiteral("--raw"), QStringLiteral("--format=float32le"),
                                               QStringLiteral("--rate=48000"), QStringLiteral("--channels=2"),
                                               QStringLiteral("--device=speakers")});
        QVERIFY(player.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(devices->liveConnection()->clientStreams().begin(),
                                             devices->liveConnection()->clientStreams().end(),
                                             [](const PulseClientStream &stream) { return stream.isPlayback; }),
                                 10000);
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
