// The transport against the stand-in service running as a program of its own: the pipe's server is
// another process, found through the pid the service registers. Real clock: only what the start
// decides is checked, never a timing.

#include "platform/adapters/transport/endpoint_transport.h"

#include "virtual_endpoint_machine.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace test_endpoint_service_program {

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
        QTest::addColumn<quint32>("errorCode"); // of a refused start
        QTest::newRow("full grant") << QStringList{} << true << true << 2 << 0u;
        QTest::newRow("live slot only") << QStringList{"--grant-live-only"} << true << true << 1 << 0u;
        QTest::newRow("another process is the service") << QStringList{} << false << false << 0 << 5u;
        QTest::newRow("hello cut short") << QStringList{"--short-write"} << true << false << 0 << 13u;
        // Misbehaviour after the hello would race the real clock's 50 ms reply limit on a loaded
        // machine; the in-process tests cover it on the virtual clock.
        QTest::newRow("hello with a wrong echo") << QStringList{"--wrong-echo-after", "0"} << true << false << 0 << 13u;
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
        // A running link is not asked for its error: on a loaded machine it may already have
        // fallen behind its real-time grid.
        if (!started)
            QCOMPARE(transport.errorCode(), errorCode);
        transport.stop();
        program.closeWriteChannel();
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitCode(), 0);
    }
};

} // namespace test_endpoint_service_program

QTEST_GUILESS_MAIN(test_endpoint_service_program::TestEndpointServiceProgram)
#include "test_endpoint_service_program.moc"
