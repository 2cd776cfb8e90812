/*
 * Fills plugin statistics by hand, turns them into the JSON run report and compares the members
 * with fixed expectations. The table-driven test covers how a status code and a fault reason
 * together become the reported cause, while the others pin the status names, the report of
 * untouched statistics and the path of each field into its member. No worker process is started,
 * and each test builds its own statistics, so order does not matter.
 */
#include "plugins/control/plugin_run_report.h"

#include <QJsonDocument>
#include <QTest>

#include <limits>

namespace test_plugin_run_report {

using zolv::plugins::IsolatedPlugin;
using zolv::plugins::pluginRunStatusJson;

// The run report is a stored format: every member, its JSON type, and the names of the statuses.
class PluginRunReportTest : public QObject
{
    Q_OBJECT

private slots:
    // The observed status follows the status code alone. The cause is the name of the fault reason
    // when that code is a fault (4, 5, 6 and 12 here), and otherwise the name of the status.
    void causeAndObservedStatus_data()
    {
        QTest::addColumn<quint32>("status");
        QTest::addColumn<quint32>("faultReason");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("observed");
        // The two members part here: the plugin is still ready, yet reason 12 names the cause.
        QTest::newRow("ready with a deadline overload") << 1u << 12u << "deadline-overload" << "ready";
        QTest::newRow("cancelled without a fault") << 8u << 1u << "cancelled" << "cancelled";
        // Code 7 has a name of its own, "restart-required", but does not count as a fault, so the
        // status "paused" stays the cause.
        QTest::newRow("reason that is no fault") << 2u << 7u << "paused" << "paused";
        QTest::newRow("crashed") << 4u << 4u << "crashed" << "crashed";
        QTest::newRow("late with a protocol error") << 3u << 5u << "protocol-error" << "late";
        QTest::newRow("processing error while starting") << 0u << 6u << "processing-error" << "starting";
        QTest::newRow("last name of the table") << 13u << 1u << "control-unresponsive" << "control-unresponsive";
        // The names end at code 13. A status beyond them is reported under the name of code 10,
        // for 14 as well as for the largest 32-bit value in the next row.
        QTest::newRow("status 14") << 14u << 1u << "history-invalidated" << "history-invalidated";
        QTest::newRow("status far out") << 0xffffffffu << 0u << "history-invalidated" << "history-invalidated";
        // An unknown reason is ignored and does not turn into "history-invalidated" as an unknown
        // status does.
        QTest::newRow("fault reason code out of the table") << 1u << 99u << "ready" << "ready";
    }
    void causeAndObservedStatus()
    {
        QFETCH(quint32, status);
        QFETCH(quint32, faultReason);
        QFETCH(QString, cause);
        QFETCH(QString, observed);
        IsolatedPlugin::Statistics statistics;
        statistics.status = status;
        statistics.faultReason = faultReason;
        const QJsonObject report = pluginRunStatusJson(statistics);
        QCOMPARE(report.value("cause").toString(), cause);
        QCOMPARE(report.value("observedStatus").toString(), observed);
    }

    // Every status name, in code order.
    void statusNames()
    {
        // The position in the list is the code, 0 to 13, so a name inserted or moved in the middle
        // shifts those after it and fails here.
        const QStringList names = {"starting", "ready", "paused", "late", "crashed", "protocol-error",
                                   "processing-error", "restart-required", "cancelled", "unsupported",
                                   "history-invalidated", "transport-held", "deadline-overload",
                                   "control-unresponsive"};
        for (int code = 0; code < names.size(); ++code)
            QCOMPARE(zolv::plugins::pluginRunStatusName(quint32(code)), names.at(code));
    }

    // A worker that never started still gives all 20 members, with their types.
    void neverStartedWorkerHasEveryMember()
    {
        const QJsonObject report = pluginRunStatusJson(IsolatedPlugin::Statistics{});
        // Counters stand in quotes because the report stores them as texts; the numbers without
        // quotes are JSON numbers. Status 0 without a fault gives "starting" for both names.
        const QJsonObject expected = QJsonDocument::fromJson(R"({
            "version": 1, "cause": "starting", "observedStatus": "starting", "workerPid": 0,
            "workerExitObserved": false, "workerExitCode": 0, "workerExitSignal": 0, "sampleRate": 0,
            "maxBurstFrames": 0, "quantumFrames": 0, "transportLatencyFrames": 0,
            "streamGeneration": "0", "dueBlocks": "0", "lateBlocks": "0", "missedCallbacks": "0",
            "staleBlocks": "0", "callbackCount": "0", "lastCallbackGap": false,
            "terminationRequested": false, "terminationConfirmed": false})")
                                         .object();
        // Guards the expectation itself: text that fails to parse would give an empty object.
        QCOMPARE(expected.size(), 20);
        // Compares whole objects, so a surplus member fails as well as a missing one.
        QCOMPARE(report, expected);
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QCOMPARE(report.value(it.key()).type(), it.value().type());
    }

    // Each field lands in its own member; 64-bit counters as full decimal texts, 32-bit values exact.
    void fieldsAndWideCounters()
    {
        constexpr quint64 kMax = std::numeric_limits<quint64>::max();
        IsolatedPlugin::Statistics statistics;
        // Status and reason are both 4 here; how they combine is left to causeAndObservedStatus().
        statistics.status = 4;
        statistics.faultReason = 4;
        // 4294967294 lies above the signed 32-bit range, so a detour through a signed int would
        // turn it into -2.
        statistics.workerPid = 0xfffffffeu;
        statistics.workerExitObserved = true;
        statistics.workerExitCode = 3;
        statistics.workerExitSignal = 11;
        statistics.sampleRate = 48000;
        statistics.maxBurstFrames = 1024;
        statistics.quantumFrames = 256;
        statistics.transportLatencyFrames = 512;
        statistics.streamGeneration = kMax;
        // The small counters all differ, so two members filled from each other's field would show.
        statistics.dueBlocks = 1;
        statistics.lateBlocks = 2;
        statistics.missedCallbacks = 3;
        statistics.staleBlocks = 9007199254740993ull; // 2^53 + 1: a double would lose the last digit
        statistics.callbackCount = 5;
        statistics.lastCallbackGap = true;
        statistics.terminationRequested = true;
        // Kept false while the request is true, so that mixing up the two termination flags shows.
        statistics.terminationConfirmed = false;
        const QJsonObject report = pluginRunStatusJson(statistics);

        QCOMPARE(report.size(), 20);
        // toInteger() falls back to 0 for a value that is not a number, so a member stored as text
        // fails here too.
        QCOMPARE(report.value("workerPid").toInteger(), qint64(4294967294));
        QCOMPARE(report.value("workerExitObserved").toBool(), true);
        QCOMPARE(report.value("workerExitCode").toInteger(), qint64(3));
        QCOMPARE(report.value("workerExitSignal").toInteger(), qint64(11));
        QCOMPARE(report.value("sampleRate").toInteger(), qint64(48000));
        QCOMPARE(report.value("maxBurstFrames").toInteger(), qint64(1024));
        QCOMPARE(report.value("quantumFrames").toInteger(), qint64(256));
        QCOMPARE(report.value("transportLatencyFrames").toInteger(), qint64(512));
        // toString() gives an empty string for a JSON number, so this checks the text type along
        // with all 20 digits.
        QCOMPARE(report.value("streamGeneration").toString(), QStringLiteral("18446744073709551615"));
        QCOMPARE(report.value("dueBlocks").toString(), QStringLiteral("1"));
        QCOMPARE(report.value("lateBlocks").toString(), QStringLiteral("2"));
        QCOMPARE(report.value("missedCallbacks").toString(), QStringLiteral("3"));
        QCOMPARE(report.value("staleBlocks").toString(), QStringLiteral("9007199254740993"));
        QCOMPARE(report.value("callbackCount").toString(), QStringLiteral("5"));
        QCOMPARE(report.value("lastCallbackGap").toBool(), true);
        QCOMPARE(report.value("terminationRequested").toBool(), true);
        QCOMPARE(report.value("terminationConfirmed").toBool(), false);
        QCOMPARE(report.value("version").toInteger(), qint64(1));
        // The stored text keeps the counter whole.
        QVERIFY(QJsonDocument(report).toJson(QJsonDocument::Compact).contains("\"streamGeneration\":\"18446744073709551615\""));
    }
};

} // namespace test_plugin_run_report

QTEST_MAIN(test_plugin_run_report::PluginRunReportTest)
#include "test_plugin_run_report.moc"
