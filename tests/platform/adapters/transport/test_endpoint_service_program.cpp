// The transport against the stand-in service running as a program of its own: the pipe's server is
// another process, found through the pid the service registers. Real clock; only start results and
// the link's eventual state are checked, never a timing.

#include "platform/adapters/transport/endpoint_transport.h"

#include "virtual_endpoint_machine.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include <chrono>
#include <thread>

using namespace zolv::platform;
using zolv::testing::VirtualEndpointMachine;

class TestEndpointServiceProgram : public QObject
{
    Q_OBJECT
private slots:
    void startAgainstTheProgram_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("registered");   // the registry names the program's pid (else ours)
        QTest::addColumn<bool>("started");
        QTest::addColumn<int>("protocol");
        QTest::addColumn<quint32>("errorCode"); // after the start, or once the link has ended
        QTest::newRow("full grant") << QStringList{} << true << true << 2 << 0u;
        QTest::newRow("live slot only") << QStringList{"--grant-live-only"} << true << true << 1 << 0u;
        QTest::newRow("another process is the service") << QStringList{} << false << false << 0 << 5u;
        QTest::newRow("hello cut short") << QStringList{"--short-write"} << true << false << 0 << 13u;
        QTest::newRow("status from the service") << QStringList{"--status", "1167"} << true << true << 2 << 1167u;
        QTest::newRow("wrong echo") << QStringList{"--wrong-echo-after", "1"} << true << true << 2 << 13u;
    }
    void startAgainstTheProgram()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, registered);
        QFETCH(bool, started);
        QFETCH(int, protocol);
        QFETCH(quint32, errorCode);
        VirtualEndpointMachine machine;
        QProcess program;
        program.setProgram(QStringLiteral(ZOLV_STAND_IN_PATH));
        program.setArguments(arguments);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start();
        QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));
        QVERIFY(program.waitForReadyRead(10000));
        // The program tells its service record, as a service control manager would hold it.
        const QJsonObject record = QJsonDocument::fromJson(program.readLine()).object();
        QCOMPARE(record.value("name").toString(), kEndpointServiceName);
        QCOMPARE(record.value("startAccount").toString(), QStringLiteral("LocalSystem"));
        const auto pid = std::uint32_t(record.value("pid").toInt());
        QCOMPARE(qint64(pid), program.processId());
        if (registered)
            machine.registerService(pid);

        std::atomic<std::uint8_t> latch{0};
        EndpointTransport transport(&latch, nullptr);
        QString error;
        QCOMPARE(transport.start(1, &error), started);
        if (started) {
            QCOMPARE(transport.status().value("protocol").toInt(), protocol);
            QCOMPARE(transport.status().value("slotMask").toInt(), protocol == 2 ? 0x1F : 1);
        }
        if (started && errorCode != 0) {
            for (int waited = 0; waited < 10000 && transport.isRunning(); waited += 5)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            QVERIFY(!transport.isRunning());
        }
        QCOMPARE(transport.errorCode(), errorCode);
        transport.stop();
        program.closeWriteChannel();
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestEndpointServiceProgram)
#include "test_endpoint_service_program.moc"
