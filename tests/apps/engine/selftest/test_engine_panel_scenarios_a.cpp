// The panel contract's Qt path scenarios on real runtimes in this process: the output flush matrix,
// the stand-alone voice chain and the Qt path's levels and source guards pass on the engine's own
// code, and the faults they must catch, planted by a wrapper of the call table's dispatch that runs
// the engine's command and then breaks the rule, fail them at their own check.

#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/selftest/contracts/panel/panel_contract.h"
#include "apps/engine/selftest/contracts/panel/scenarios/qt_path_scenarios.h"
#include "contract_fixture.h"
#include "core/audio/engine/external/external_music.h"

#include <QTest>

#include <functional>

namespace test_engine_panel_scenarios_a {

namespace {

using namespace zolv::engine;
using namespace zolv::engine::contracts;
using namespace zolv::engine::contracts::testing;

using Scenario = std::function<bool(PanelRun &run)>;
// A wrapper of the dispatch: after the engine's reply to `op` it may break the rule on the runtime.
using DispatchPlant = std::function<void(Runtime &runtime, const QString &op, const QJsonObject &args)>;

int scenarioLine(const char *file, const char *snippet)
{
    return sourceLineOf((QByteArray("panel/scenarios/") + file).constData(), snippet);
}

// The scenario run on the engine's calls with the plant after every command; the failed check's
// line, 0 when it passed.
int failedScenarioLine(const Scenario &scenario, const DispatchPlant &plant)
{
    ContractCalls calls = ContractCalls::engineOwn();
    if (plant)
        calls.dispatch = [engine = calls.dispatch, plant](Runtime &runtime, const QString &op, const QJsonObject &args) {
            const QJsonObject reply = engine(runtime, op, args);
            plant(runtime, op, args);
            return reply;
        };
    const PanelContractCalls panel = PanelContractCalls::engineOwn();
    ContractCheck check("engine panel");
    PanelRun run{calls, check, nullptr, false, panel.effectTelemetry, panel.stateSnapshot};
    const bool passed = scenario(run);
    run.end();
    return passed ? 0 : (check.failedLine() != 0 ? check.failedLine() : -1);
}

} // namespace

} // namespace test_engine_panel_scenarios_a

Q_DECLARE_METATYPE(test_engine_panel_scenarios_a::Scenario)
Q_DECLARE_METATYPE(test_engine_panel_scenarios_a::DispatchPlant)

namespace test_engine_panel_scenarios_a {

class TestEnginePanelScenariosA : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(installIsolatedRootOnce()); }

    void scenarios_data()
    {
        QTest::addColumn<Scenario>("scenario");
        QTest::addColumn<DispatchPlant>("plant");
        QTest::addColumn<int>("line"); // the check that must fail; 0: the scenario passes
        const Scenario flush = outputFlushScenario;
        const Scenario routing = voiceChainRoutingScenario;
        const Scenario levels = qtPathLevelsScenario;
        QTest::newRow("output flushes pass") << flush << DispatchPlant() << 0;
        QTest::newRow("voice chain routing passes") << routing << DispatchPlant() << 0;
        QTest::newRow("qt path levels pass") << levels << DispatchPlant() << 0;
        // A preview's stop that flushes the live output too.
        QTest::newRow("preview stop flushes live")
            << flush
            << DispatchPlant([](Runtime &runtime, const QString &op, const QJsonObject &args) {
                   if (op == QLatin1String("effectStop") && args.value(QStringLiteral("preview")).toBool())
                       ContractAccess::qtAudioPath(runtime).requestFlush(false, true);
               })
            << scenarioLine("output_flush_scenario.cpp", "QStringLiteral(\"effectStop\")");
        // "panic" that leaves the system source capturing.
        QTest::newRow("panic keeps the system source")
            << levels
            << DispatchPlant([](Runtime &runtime, const QString &op, const QJsonObject &) {
                   if (op != QLatin1String("panic"))
                       return;
                   zolv::platform::LoopbackCapture::Target target;
                   target.processCapture = true;
                   target.processId = 101;
                   ContractAccess::inlineSource(runtime, 1)->prepareDelivery(
                       target, QJsonObject{{QStringLiteral("mode"), QStringLiteral("process")}}, false);
               })
            << scenarioLine("qt_path_levels_scenario.cpp", "run.accepted(QStringLiteral(\"panic\")) &&");
    }

    void scenarios()
    {
        QFETCH(Scenario, scenario);
        QFETCH(DispatchPlant, plant);
        QFETCH(int, line);
        QVERIFY(line >= 0);
        QCOMPARE(failedScenarioLine(scenario, plant), line);
    }
};

} // namespace test_engine_panel_scenarios_a

QTEST_GUILESS_MAIN(test_engine_panel_scenarios_a::TestEnginePanelScenariosA)
#include "test_engine_panel_scenarios_a.moc"
