// The panel contract's scenarios of hosted plug-in copies, refused commands, application selections
// and presets, called in this process in their order on real runtimes: the plug-in bundle the build
// puts beside the programs, the scenarios passing silently on the engine's own code with every
// plug-in worker gone at the end, and the faults they must catch, planted by wrappers in the call
// table that run the engine's code and then break the rule.

#include "apps/engine/plugin_control/jobs/plugin_job_rules.h"
#include "apps/engine/selftest/contracts/panel/panel_contract.h"
#include "apps/engine/selftest/contracts/panel/panel_run.h"
#include "apps/engine/selftest/contracts/panel/scenarios/command_guard_scenarios.h"
#include "contract_fixture.h"
#include "contract_output.h"

#include <QAudioDevice>
#include <QDir>
#include <QFileInfo>
#include <QMediaDevices>
#include <QSettings>
#include <QTest>

#include <unistd.h>

namespace test_engine_panel_scenarios_c {

namespace {

using namespace zolv::engine;
using namespace zolv::engine::contracts;
using namespace zolv::engine::contracts::testing;
using zolv::engine::selftest::testing::capturedOutput;

const QString kBundleBinary =
    QStringLiteral("/plugin-test-fixtures/zolv_test_process.vst3/Contents/x86_64-linux/zolv_test_process.so");

// The store as the panel contract's first phase leaves it: the user's latches engaged.
void engageStoredLatches()
{
    QSettings store(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
    store.clear();
    store.setValue(QStringLiteral("safety/userEmergency"), true);
    store.setValue(QStringLiteral("safety/userMicMuted"), true);
    store.sync();
}

// The processes whose parent is this one.
int childProcesses()
{
    int children = 0;
    const QString self = QString::number(getpid());
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": the fields after the last parenthesis.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        children += fields.size() > 1 && fields.at(1) == self.toLatin1() ? 1 : 0;
    }
    return children;
}

int scenarioLine(const char *file, const char *snippet)
{
    return sourceLineOf((QByteArray("panel/scenarios/") + file).constData(), snippet);
}

} // namespace

} // namespace test_engine_panel_scenarios_c

namespace test_engine_panel_scenarios_c {

class TestEnginePanelScenariosC : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(installIsolatedRootOnce());
        // Qt Multimedia's backend warns once per process when no sound server answers; said here,
        // not inside a scenario's captured output.
        QMediaDevices::audioInputs();
        overridePluginWorkerPath(QStringLiteral(ZOLV_PLUGIN_WORKER));
    }

    // The scenario hosts the bundle only when it is there: it must be, beside the program and beside
    // these tests, so that the plug-in copies never pass as skipped.
    void theBundleIsBesideThePrograms()
    {
        QVERIFY2(QFileInfo(QStringLiteral(ZOLV_ENGINE_DIR) + kBundleBinary).isFile(), ZOLV_ENGINE_DIR);
        QVERIFY(QFileInfo(QCoreApplication::applicationDirPath() + kBundleBinary).isFile());
    }

    void scenarios_data()
    {
        QTest::addColumn<ContractPlant>("plant");
        QTest::addColumn<int>("line");

        QTest::newRow("the engine's own") << ContractPlant() << 0;
        // Proves that the copies are hosted, not skipped: without a worker the fixture's scan, which
        // vouches for the module before it may run, already fails.
        QTest::newRow("no plug-in worker for the copies")
            << ContractPlant([](ContractCalls &calls) {
                   calls.makeRuntime = [make = calls.makeRuntime] {
                       overridePluginWorkerPath(QStringLiteral("/nonexistent/ZolvPluginWorker"));
                       std::unique_ptr<Runtime> runtime = make();
                       overridePluginWorkerPath(QStringLiteral(ZOLV_PLUGIN_WORKER));
                       return runtime;
                   };
               })
            << scenarioLine("plugin_copies_scenario.cpp", "check(copiesFixtureScanned(runtime))");
        QTest::newRow("a \"preset\" with emergency applies its targets, then refuses")
            << ContractPlant([](ContractCalls &calls) {
                   calls.dispatch = [engine = calls.dispatch](Runtime &runtime, const QString &op, const QJsonObject &args) {
                       if (op != QLatin1String("preset") || !args.contains(QStringLiteral("emergency")))
                           return engine(runtime, op, args);
                       QJsonObject targets = args;
                       targets.remove(QStringLiteral("emergency"));
                       engine(runtime, op, targets);
                       return QJsonObject{{QStringLiteral("ok"), false}};
                   };
               })
            << scenarioLine("preset_scene_scenario.cpp",
                            "check(!run.accepted(QStringLiteral(\"preset\"), forbidden) && run.snapshot() == run.keptState)");
        QTest::newRow("\"panic\" keeps a held sound-effect slot")
            << ContractPlant([](ContractCalls &calls) {
                   calls.dispatch = [engine = calls.dispatch](Runtime &runtime, const QString &op, const QJsonObject &args) {
                       const SoundEffectSlots held = ContractAccess::soundEffectSlots(runtime);
                       const QJsonObject reply = engine(runtime, op, args);
                       if (op == QLatin1String("panic"))
                           ContractAccess::soundEffectSlots(runtime) = held;
                       return reply;
                   };
               })
            << scenarioLine("refused_commands_scenario.cpp", "if (!check(kept.value(QStringLiteral(\"effectSlots\")).toArray().isEmpty()");
        QTest::newRow("a refused operation that still counts a session revision")
            << ContractPlant([](ContractCalls &calls) {
                   calls.dispatch = [engine = calls.dispatch](Runtime &runtime, const QString &op, const QJsonObject &args) {
                       const QJsonObject reply = engine(runtime, op, args);
                       if (op == QLatin1String("recordPause"))
                           ++ContractAccess::sessionRevision(runtime);
                       return reply;
                   };
               })
            << scenarioLine("refused_commands_scenario.cpp", "if (!check(!run.accepted(QLatin1String(op)) && run.snapshot() == kept))");
        QTest::newRow("the selection stays with the removed source's id")
            << ContractPlant([](ContractCalls &calls) {
                   calls.applySessionGraph = [engine = calls.applySessionGraph](Runtime &runtime, const QJsonObject &document,
                                                                                 QString &error) {
                       const QJsonObject before = ContractAccess::applicationSelections(runtime);
                       const bool applied = engine(runtime, document, error);
                       if (before.contains(QStringLiteral("application-contract")))
                           ContractAccess::applicationSelections(runtime) = before;
                       return applied;
                   };
               })
            << scenarioLine("application_selection_scenario.cpp",
                            "if (!check(selections.value(kRenamedSource) == QJsonValue(ownIdentity) && !selections.contains(kSelectedSource)))");
    }

    void scenarios()
    {
        QFETCH(ContractPlant, plant);
        QFETCH(int, line);
        engageStoredLatches();
        int live = 0;
        int most = 0;
        ContractCalls calls = countedCalls(live, most);
        if (plant) {
            QVERIFY(line > 0);
            plant(calls);
        }
        const PanelContractCalls panel = PanelContractCalls::engineOwn();
        bool passed = false;
        const QByteArray output = capturedOutput([&] {
            ContractCheck check("engine panel");
            PanelRun run{calls, check, nullptr, false, panel.effectTelemetry, panel.stateSnapshot};
            passed = panel.pluginCopies(run) && panel.refusedCommands(run) && panel.applicationSelections(run)
                && panel.presetsScenes(run);
            run.end();
        });
        if (line == 0) {
            QVERIFY2(passed, output.constData());
            QCOMPARE(output, QByteArray());
        } else {
            QVERIFY2(!passed, output.constData());
            QCOMPARE(output, "engine panel contract failed at line " + QByteArray::number(line) + '\n');
        }
        QCOMPARE(most, 1);
        QCOMPARE(live, 0);
        // Every plug-in worker went with its instance.
        QTRY_COMPARE_WITH_TIMEOUT(childProcesses(), 0, 5000);
    }
};

} // namespace test_engine_panel_scenarios_c

QTEST_GUILESS_MAIN(test_engine_panel_scenarios_c::TestEnginePanelScenariosC)
#include "test_engine_panel_scenarios_c.moc"
