// The routing safety contract's whole run on real runtimes in this process, on a simulated machine
// whose devices nothing may touch: it passes on the engine's own code, with its lines in order, the
// native suites after them, and one runtime at a time beside the dormant owner phase's second.

#include "apps/engine/selftest/contracts/routing_safety_contract.h"
#include "contract_fixture.h"
#include "contract_output.h"

#include <QTest>

namespace test_routing_safety_contract_run {

using namespace zolv::engine;
using namespace zolv::engine::contracts;
using namespace zolv::engine::contracts::testing;
using zolv::engine::selftest::testing::capturedOutput;

class TestRoutingSafetyContractRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(installIsolatedRootOnce()); }

    void passesWithItsLinesInOrderAndOneRuntimeAtATime()
    {
        const UntouchedMachine machine;
        int live = 0;
        int most = 0;
        ContractCalls calls = countedCalls(live, most);
        QList<int> liveAtGraphApplication;
        const auto applySessionGraph = calls.applySessionGraph;
        calls.applySessionGraph = [&](Runtime &runtime, const QJsonObject &document, QString &error) {
            liveAtGraphApplication.append(live);
            return applySessionGraph(runtime, document, error);
        };
        bool passed = false;
        const QByteArray output = capturedOutput([&] { passed = runRoutingSafetyContract(calls); });
        QVERIFY2(passed, output.right(2000).constData());
        QCOMPARE(failedLine(output, "routing safety"), 0);
        const QList<QByteArray> expected{
            "Windows directed cable inventory contracts passed; no native discovery/open.",
            "STARTUP_FEEDBACK_READINESS rejectedByStartGuard=1 snapshotReady=0 autoResolved=0 snapshotHasLoopError=1 "
            "preservedInputs=1 noPhysicalDevices=1",
            "STARTUP_FEEDBACK_READINESS physical replacement resolves safely; declared routes and graph remain unchanged; "
            "no physical devices opened.",
            "VB-CABLE shared feedback validator contracts passed; no native discovery/open.",
            "DORMANT_OUTPUT_OWNER monitor selection ignores deleted mix; no replacement popup or OS mutation."};
        const QList<QByteArray> lines = output.split('\n');
        QVERIFY(lines.size() > expected.size());
        for (qsizetype index = 0; index < expected.size(); ++index)
            QCOMPARE(lines.at(index), expected.at(index));
        // The native suites ran after them, for real: their own lines follow.
        QVERIFY(output.indexOf("SOURCE_") > output.indexOf("DORMANT_OUTPUT_OWNER"));
        QVERIFY(output.contains("OUTPUT_ENVELOPE_"));
        // The second runtime lived beside the contract's one only through the dormant owner phase.
        QCOMPARE(most, 2);
        QCOMPARE(liveAtGraphApplication, (QList<int>{2, 1}));
        QCOMPARE(live, 0);
        QCOMPARE(machine.calls(), 0);
    }
};

} // namespace test_routing_safety_contract_run

QTEST_GUILESS_MAIN(test_routing_safety_contract_run::TestRoutingSafetyContractRun)
#include "test_routing_safety_contract_run.moc"
