// The run evidence sanitiser, one row per edge: each row changes a valid object through JSON text,
// so that the number forms (1.0, 48000.5) are the parser's own.
#include "plugins/isolation/isolated_plugin.h"
#include "plugins/run_safety/run_evidence.h"

#include <QJsonDocument>
#include <QTest>

using namespace zolv::engine;

namespace test_run_evidence {

// Returns the object that the rows alter. It holds neither the termination pair nor the worker
// members, so the "valid" row also shows that evidence may lack both. The block and callback
// counts are decimal text because a double can't hold each integer up to 18446744073709551615
// exactly.
QJsonObject validEvidence()
{
    return QJsonDocument::fromJson(R"({"version":1,"cause":"crashed","observedStatus":"crashed","sampleRate":48000,
        "maxBurstFrames":256,"quantumFrames":64,"transportLatencyFrames":640,"streamGeneration":"1",
        "dueBlocks":"100","lateBlocks":"3","missedCallbacks":"1","staleBlocks":"0","callbackCount":"25",
        "lastCallbackGap":false})")
        .object();
}

class TestRunEvidence : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before sanitize() and then calls sanitize() once for each row. The column
    // names and types must match the QFETCH lines there.
    void sanitize_data()
    {
        QTest::addColumn<QByteArray>("changes"); // members set over the valid object
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<bool>("passes");
        const auto row = [](const char *name, const char *changes, bool passes, QStringList removed = {}) {
            // The QByteArray conversion is needed: streaming a plain const char * into a row
            // stores a QString, which doesn't match the column's type.
            QTest::newRow(name) << QByteArray(changes) << removed << passes;
        };
        row("valid", "{}", true);
        row("version 1.0", R"({"version":1.0})", true);
        row("version \"1\"", R"({"version":"1"})", false);
        row("version 2", R"({"version":2})", false);
        row("no version", "{}", false, {"version"});
        row("cause in another case", R"({"cause":"Crashed"})", false);
        row("cause no status name", R"({"cause":"exploded"})", false);
        row("cause teardown-fault", R"({"cause":"teardown-fault"})", true);
        row("observedStatus not a string", R"({"observedStatus":4})", false);
        row("no lastCallbackGap", "{}", false, {"lastCallbackGap"});
        row("lastCallbackGap 0", R"({"lastCallbackGap":0})", false);
        row("sampleRate 48000.5", R"({"sampleRate":48000.5})", false);
        row("sampleRate -1", R"({"sampleRate":-1})", false);
        // 4294967296 is 2^32, one past the largest unsigned 32-bit value. The row for 4294967295
        // below pins the last value that passes.
        row("sampleRate 4294967296", R"({"sampleRate":4294967296})", false);
        row("sampleRate 0", R"({"sampleRate":0})", true);
        row("sampleRate 4294967295", R"({"sampleRate":4294967295})", true);
        row("sampleRate as text", R"({"sampleRate":"48000"})", false);
        row("no quantumFrames", "{}", false, {"quantumFrames"});
        // A count has one accepted spelling: digits alone, without leading zeros, though "0"
        // itself passes.
        row("dueBlocks 007", R"({"dueBlocks":"007"})", false);
        row("dueBlocks with a sign", R"({"dueBlocks":"+7"})", false);
        row("dueBlocks with a space", R"({"dueBlocks":" 7"})", false);
        row("dueBlocks empty", R"({"dueBlocks":""})", false);
        row("dueBlocks above 64 bits", R"({"dueBlocks":"18446744073709551616"})", false);
        // This has as many digits as the largest 64-bit value, so a check of the length alone
        // would let it through. Wrapped to 64 bits it would read as 7766279631452241919.
        row("dueBlocks 20 nines", R"({"dueBlocks":"99999999999999999999"})", false);
        row("dueBlocks as a number", R"({"dueBlocks":7})", false);
        row("dueBlocks 0", R"({"dueBlocks":"0"})", true);
        row("dueBlocks 18446744073709551615", R"({"dueBlocks":"18446744073709551615"})", true);
        row("callbackCount 18446744073709551615", R"({"callbackCount":"18446744073709551615"})", true);
        row("termination pair", R"({"terminationRequested":true,"terminationConfirmed":true})", true);
        // The two termination members come together or not at all, and a confirmation needs a
        // request.
        row("confirmed without request", R"({"terminationRequested":false,"terminationConfirmed":true})", false);
        row("only terminationRequested", R"({"terminationRequested":true})", false);
        // A worker ended by a signal has the exit code 128 + signal, here 128 + 9 = 137. The bare
        // signal number as the code, in the next row, is refused.
        row("signal 9 with code 137",
            R"({"workerExitObserved":true,"workerPid":4242,"workerExitSignal":9,"workerExitCode":137})", true);
        row("signal 9 with code 9",
            R"({"workerExitObserved":true,"workerPid":4242,"workerExitSignal":9,"workerExitCode":9})", false);
        row("not observed with code 1",
            R"({"workerExitObserved":false,"workerPid":4242,"workerExitSignal":0,"workerExitCode":1})", false);
        row("observed with pid 0",
            R"({"workerExitObserved":true,"workerPid":0,"workerExitSignal":0,"workerExitCode":0})", false);
        // 256 is 128 + 128, so the code agrees with the signal and the row turns on the signal's
        // range alone.
        row("signal 128", R"({"workerExitObserved":true,"workerPid":1,"workerExitSignal":128,"workerExitCode":256})",
            false);
        row("worker group without workerExitObserved", R"({"workerPid":4242})", false);
        row("note dropped", R"({"note":"kept out"})", true);
    }
    void sanitize()
    {
        QFETCH(QByteArray, changes);
        QFETCH(QStringList, removed);
        QFETCH(bool, passes);
        QJsonObject evidence = validEvidence();
        // The changes must be well-formed JSON: text that fails to parse gives an empty object,
        // and the row would test the valid object unchanged.
        const QJsonObject overlay = QJsonDocument::fromJson(changes).object();
        for (auto it = overlay.begin(); it != overlay.end(); ++it)
            evidence.insert(it.key(), it.value());
        for (const QString &key : removed)
            evidence.remove(key);
        const QJsonObject sanitized = sanitizeRunEvidence(evidence);
        // Refusal is total: one bad member empties the whole result, and no partial evidence comes
        // back.
        if (!passes) {
            QCOMPARE(sanitized, QJsonObject());
            return;
        }
        // Accepted evidence must return as it went in, except that an unknown member is dropped
        // and version 1.0 comes back as 1.
        QJsonObject expected = evidence;
        expected.remove(QStringLiteral("note"));
        expected.insert(QStringLiteral("version"), 1);
        QCOMPARE(sanitized, expected);
    }

    void faultCauses()
    {
        // Checked first because the indexes below reach 14; a failed QCOMPARE returns before they
        // are used.
        QCOMPARE(runStatusNames().size(), 15);
        // The first 14 are the isolated plug-in's own status names, in code order.
        for (std::uint32_t code = 0; code < 14; ++code)
            QCOMPARE(runStatusNames().at(code), QString::fromLatin1(zolv::plugins::IsolatedPlugin::statusName(code)));
        QCOMPARE(runStatusNames().at(14), QStringLiteral("teardown-fault"));
        QCOMPARE(runStatusNames().first(), QStringLiteral("starting"));
        QCOMPARE(runStatusNames().at(12), QStringLiteral("deadline-overload"));
        const QStringList causes = {"deadline-overload", "crashed", "protocol-error", "processing-error",
                                    "teardown-fault"};
        // This checks both directions: the names listed in causes must count as faults, and the
        // other status names must not.
        for (const QString &name : runStatusNames())
            QCOMPARE(isFaultCause(name), causes.contains(name));
        for (const char *name : {"cancelled", "late", "restart-required", "", "Crashed"})
            QVERIFY(!isFaultCause(QString::fromLatin1(name)));
    }
};

} // namespace test_run_evidence

QTEST_GUILESS_MAIN(test_run_evidence::TestRunEvidence)
#include "test_run_evidence.moc"
