// The engine program's --routing-safety-self-test in a fresh isolated root on a private sound
// server: its lines in order, exit 0, and no connection to the server at any time; without the
// isolated root it refuses before anything runs.

#include "engine_self_test_run.h"
#include "fixtures/pulse_audio_server.h"

#include <QProcess>
#include <QTest>

#include <algorithm>

namespace test_engine_routing_safety_self_test {

class TestEngineRoutingSafetySelfTest : public QObject
{
    Q_OBJECT

private slots:
    void passesWithoutTouchingTheSoundServer()
    {
        zolv::testing::PulseAudioTestServer server;
        QString error;
        QVERIFY2(server.start(error), qPrintable(error));
        // Every client that connects to the server while the engine runs is announced here.
        QProcess events;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_SERVER"), server.address());
        events.setProcessEnvironment(environment);
        // Line-buffered: pactl buffers what it writes into a pipe.
        events.start(QStringLiteral("stdbuf"), {QStringLiteral("-oL"), QStringLiteral("pactl"), QStringLiteral("subscribe")});
        QVERIFY(events.waitForStarted(5000));
        QByteArray announced;
        // A client of this test's own marks a point in the announcements: the server announces
        // clients in order, so once the mark's is read, every client before it has been. Its index
        // is the newest in its own listing.
        const auto mark = [&](int patienceMs) -> QByteArray {
            QString clients;
            if (!server.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("clients")}, &clients))
                return {};
            qlonglong newest = -1;
            for (const QString &line : clients.split(QLatin1Char('\n')))
                newest = std::max(newest, line.section(QLatin1Char('\t'), 0, 0).toLongLong());
            const QByteArray event = "'new' on client #" + QByteArray::number(newest) + '\n';
            for (int waited = 0; waited < patienceMs && !announced.contains(event); waited += 10) {
                events.waitForReadyRead(10);
                announced += events.readAllStandardOutput();
            }
            return announced.contains(event) ? event : QByteArray();
        };
        // The subscription is in force once a mark is announced.
        bool subscribed = false;
        for (int attempt = 0; attempt < 50 && !subscribed; ++attempt)
            subscribed = !mark(100).isEmpty();
        QVERIFY(subscribed);
        announced.clear();
        const fixture::SelfTestRun run =
            fixture::runEngineSelfTest(QStringLiteral("--routing-safety-self-test"), true, server.address());
        const QByteArray closing = mark(5000);
        QVERIFY(!closing.isEmpty());
        events.kill();
        events.waitForFinished(5000);
        // No client connected between the two marks.
        QCOMPARE(announced.count("'new' on client"), 1);
        QVERIFY(announced.contains(closing));

        QVERIFY(run.finished);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(fixture::withoutRealtimeNote(run.err), QByteArray());

        const QList<QByteArray> lines = run.out.split('\n');
        const QList<QByteArray> contractLines{
            "Windows directed cable inventory contracts passed; no native discovery/open.",
            "STARTUP_FEEDBACK_READINESS rejectedByStartGuard=1 snapshotReady=0 autoResolved=0 snapshotHasLoopError=1 "
            "preservedInputs=1 noPhysicalDevices=1",
            "STARTUP_FEEDBACK_READINESS physical replacement resolves safely; declared routes and graph remain unchanged; "
            "no physical devices opened.",
            "VB-CABLE shared feedback validator contracts passed; no native discovery/open.",
            "DORMANT_OUTPUT_OWNER monitor selection ignores deleted mix; no replacement popup or OS mutation."};
        QVERIFY(lines.size() > contractLines.size() + 3);
        QVERIFY(lines.first().startsWith("ISOLATION {"));
        for (qsizetype index = 0; index < contractLines.size(); ++index)
            QCOMPARE(lines.at(index + 1), contractLines.at(index));
        // The native suites' lines, then the verdict, which ends the output.
        QVERIFY(lines.at(contractLines.size() + 1).startsWith("SYSTEM_") || lines.at(contractLines.size() + 1).startsWith("SOURCE_"));
        QVERIFY(run.out.contains("\nOUTPUT_ENVELOPE_"));
        QVERIFY(run.out.endsWith("\nRouting safety self-test passed\n"));
        QCOMPARE(run.out.count("Routing safety self-test"), 1);
    }

    void refusesWithoutTheTestRoot()
    {
        const fixture::SelfTestRun run = fixture::runEngineSelfTest(QStringLiteral("--routing-safety-self-test"), false);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.startsWith("ISOLATION_ERROR "), run.err.constData());
        QCOMPARE(run.out, QByteArray());
    }
};

} // namespace test_engine_routing_safety_self_test

QTEST_GUILESS_MAIN(test_engine_routing_safety_self_test::TestEngineRoutingSafetySelfTest)
#include "test_engine_routing_safety_self_test.moc"
