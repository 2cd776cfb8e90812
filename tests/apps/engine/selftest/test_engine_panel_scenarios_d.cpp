// The panel contract's sound-effect and control socket scenarios on one runtime R in this process,
// as the contract's last step runs them: both passing on the engine's own code with R's latches set
// as the earlier scenarios leave them, the store clean afterwards; the same in the whole contract,
// R and the clip files gone at its end, passed or failed; the faults they must catch, planted by
// wrappers that run the engine's code and then break the rule, each failing at its check.

#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/selftest/contracts/panel/panel_contract.h"
#include "apps/engine/selftest/contracts/panel/panel_helpers.h"
#include "apps/engine/selftest/contracts/panel/panel_run.h"
#include "apps/engine/selftest/contracts/panel/panel_socket_client.h"
#include "apps/engine/selftest/contracts/panel/scenarios/sound_socket_scenarios.h"
#include "contract_fixture.h"
#include "contract_output.h"

#include <QDir>
#include <QSettings>
#include <QTest>

#include <memory>

namespace test_engine_panel_scenarios_d {

namespace {

using namespace zolv::engine;
using namespace zolv::engine::contracts;
using namespace zolv::engine::contracts::testing;
using zolv::engine::selftest::testing::capturedOutput;

QSettings openScenarioStore()
{
    return QSettings(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
}

// The store as the earlier scenarios leave it for R: both user latches engaged.
void latchBothInStore()
{
    QSettings store = openScenarioStore();
    store.clear();
    store.setValue(QStringLiteral("safety/userEmergency"), true);
    store.setValue(QStringLiteral("safety/userMicMuted"), true);
    store.sync();
}

// The calls of both scenarios and of the engine, in which a row plants its fault.
struct ScenarioCallsD {
    ContractCalls engine;
    SoundEffectScenarioCalls sound = SoundEffectScenarioCalls::engineOwn();
    ControlSocketScenarioCalls socket = ControlSocketScenarioCalls::engineOwn();
};

using ScenarioPlantD = std::function<void(ScenarioCallsD &calls)>;

// Runs the sound-effect scenario, then the control socket one, on a fresh R over the latched store;
// their output in `output`, the wave directory's path in `wavePath`, R gone at the end.
bool runBothScenarios(ScenarioCallsD &calls, QByteArray &output, QString *wavePath = nullptr)
{
    latchBothInStore();
    bool passed = false;
    output = capturedOutput([&] {
        ContractCheck check("engine panel");
        PanelRun run{calls.engine, check, nullptr, false, {}, [](Runtime &runtime) { return runtime.buildStateSnapshot(); }, nullptr};
        run.fresh();
        passed = run.emergency() && run.micMuted() && soundEffectScenario(run, calls.sound)
            && controlSocketScenario(run, calls.socket);
        if (wavePath && run.waveDirectory)
            *wavePath = run.waveDirectory->path();
        run.waveDirectory.reset();
        run.end();
    });
    return passed;
}

int scenarioLine(const char *file, const char *snippet)
{
    return sourceLineOf((QByteArray("panel/scenarios/") + file).constData(), snippet);
}

// A dispatch wrapper: the engine's reply, then `after` with the op, its arguments and the reply.
ScenarioPlantD afterDispatch(std::function<void(Runtime &runtime, const QString &op, const QJsonObject &args, QJsonObject &reply,
                                                const ContractCalls &engine)>
                                 after)
{
    return [after](ScenarioCallsD &calls) {
        const ContractCalls engine = calls.engine;
        calls.engine.dispatch = [engine, after](Runtime &runtime, const QString &op, const QJsonObject &args) {
            QJsonObject reply = engine.dispatch(runtime, op, args);
            after(runtime, op, args, reply, engine);
            return reply;
        };
    };
}

// A line whose id does not rise never reaches the dispatcher and is never answered.
void dropRepeatedIds(ControlSocketScenarioCalls &calls)
{
    auto highest = std::make_shared<int>(0);
    calls.send = [engine = calls.send, highest](PanelSocketClient &client, Runtime &runtime, int id, const QString &op,
                                                const QJsonObject &args) {
        if (id <= *highest)
            return true;
        *highest = id;
        return engine(client, runtime, id, op, args);
    };
}

bool playingAs(Runtime &runtime, bool preview)
{
    for (const SoundEffectReader &record : runtime.soundEffectPlaybackRecords())
        if (record.playing && record.preview == preview)
            return true;
    return false;
}

bool previewPlaying(Runtime &runtime)
{
    return playingAs(runtime, true);
}

bool formalPlaying(Runtime &runtime)
{
    return playingAs(runtime, false);
}

} // namespace

} // namespace test_engine_panel_scenarios_d

Q_DECLARE_METATYPE(test_engine_panel_scenarios_d::ScenarioPlantD)

namespace test_engine_panel_scenarios_d {

class TestEnginePanelScenariosD : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(installIsolatedRootOnce());
    }

    // Both pass silently on the engine's own code, touch no device, leave no clip file behind, and
    // leave a store from which the next runtime starts with both latches clear.
    void passOnTheEnginesOwnCode()
    {
        const UntouchedMachine machine;
        int live = 0;
        int most = 0;
        ScenarioCallsD calls{countedCalls(live, most)};
        QByteArray output;
        QString wavePath;
        QVERIFY2(runBothScenarios(calls, output, &wavePath), output.constData());
        QCOMPARE(output, QByteArray());
        QCOMPARE(live, 0);
        QCOMPARE(most, 1);
        QCOMPARE(machine.calls(), 0);
        QVERIFY(QDir(wavePath).dirName().startsWith(QStringLiteral("engine-wave-")));
        QVERIFY(!QDir(wavePath).exists());
        QSettings store = openScenarioStore();
        QCOMPARE(store.value(QStringLiteral("safety/userEmergency")).toBool(), false);
        QCOMPARE(store.value(QStringLiteral("safety/userMicMuted")).toBool(), false);
        std::unique_ptr<Runtime> next = calls.engine.makeRuntime();
        QVERIFY(!ContractAccess::emergencyMuted(*next) && !ContractAccess::micMuted(*next));
    }

    // In the whole contract, its sub-contracts stood in: the scenarios run last on one R, which is gone
    // at the end with the clip files, whether they passed or the socket scenario failed.
    void inTheWholeContract_data()
    {
        QTest::addColumn<bool>("dropRepeated");
        QTest::addColumn<int>("line");
        QTest::newRow("the engine's own") << false << 0;
        QTest::newRow("a repeated request id dropped without an ack")
            << true << scenarioLine("control_socket_scenario.cpp", "client.awaitAcks(3)");
    }

    void inTheWholeContract()
    {
        QFETCH(bool, dropRepeated);
        QFETCH(int, line);
        int live = 0;
        int most = 0;
        PanelContractCalls calls = PanelContractCalls::engineOwn();
        calls.engine = countedCalls(live, most);
        for (std::function<bool()> *standIn : {&calls.tuningSelfTest, &calls.routingSafety, &calls.rateConversion,
                                               &calls.nativeAudioOwnership, &calls.sourceBacklog, &calls.voicePanel,
                                               &calls.sceneSettings, &calls.stateBroadcast})
            *standIn = [] { return true; };
        // The scenarios before these two have tests of their own; here they are left out.
        calls.bindingsPreview = nullptr;
        calls.soundEffectSlotWiring = nullptr;
        calls.soundEffectSlotPlayback = nullptr;
        for (std::function<bool(PanelRun &)> *earlier : {&calls.pluginCopies, &calls.refusedCommands, &calls.applicationSelections,
                                                         &calls.presetsScenes, &calls.outputFlush, &calls.voiceChainRouting,
                                                         &calls.qtPathLevels})
            *earlier = nullptr;
        QString wavePath;
        calls.soundEffectPlayback = [engine = calls.soundEffectPlayback, &wavePath](PanelRun &run) {
            const bool passed = engine(run);
            wavePath = run.waveDirectory ? run.waveDirectory->path() : QString();
            return passed;
        };
        if (dropRepeated)
            calls.controlSocketAdmission = [](PanelRun &run) {
                ControlSocketScenarioCalls socket = ControlSocketScenarioCalls::engineOwn();
                dropRepeatedIds(socket);
                return controlSocketScenario(run, socket);
            };
        bool passed = line != 0;
        const QByteArray output = capturedOutput([&] { passed = runEnginePanelContract(calls); });
        QCOMPARE(passed, line == 0);
        QCOMPARE(output, line == 0 ? QByteArray() : "engine panel contract failed at line " + QByteArray::number(line) + '\n');
        QCOMPARE(live, 0);
        QCOMPARE(most, 1);
        QVERIFY(!wavePath.isEmpty());
        QVERIFY(!QDir(wavePath).exists());
        if (passed) {
            QSettings store = openScenarioStore();
            QCOMPARE(store.value(QStringLiteral("safety/userEmergency")).toBool(), false);
            QCOMPARE(store.value(QStringLiteral("safety/userMicMuted")).toBool(), false);
        }
    }

    void plantedFaults_data()
    {
        QTest::addColumn<ScenarioPlantD>("plant");
        QTest::addColumn<int>("line");

        const int acks = scenarioLine("control_socket_scenario.cpp", "client.awaitAcks(3)");
        // The engine forgets the id it admitted once the earlier requests are answered.
        QTest::newRow("a repeated request id run") << ScenarioPlantD([](ScenarioCallsD &calls) {
            auto sent = std::make_shared<qsizetype>(0);
            calls.socket.send = [engine = calls.socket.send, sent](PanelSocketClient &client, Runtime &runtime, int id,
                                                                   const QString &op, const QJsonObject &args) {
                dispatchUntil([&] { return client.replies().acks().size() >= *sent; }, 3000);
                if (double *admitted = ContractAccess::admittedRequestId(runtime))
                    *admitted = 0;
                ++*sent;
                return engine(client, runtime, id, op, args);
            };
        }) << acks;
        QTest::newRow("a repeated request id dropped without an ack") << ScenarioPlantD([](ScenarioCallsD &calls) {
            dropRepeatedIds(calls.socket);
        }) << acks;
        QTest::newRow("the stored microphone latch kept by \"set\" micMuted false")
            << afterDispatch([](Runtime &runtime, const QString &op, const QJsonObject &args, QJsonObject &, const ContractCalls &) {
                   if (op == QLatin1String("set") && args.value(QStringLiteral("path")) == QJsonValue(QStringLiteral("micMuted")))
                       ContractAccess::settings(runtime).setValue(QStringLiteral("safety/userMicMuted"), true);
               })
            << scenarioLine("control_socket_scenario.cpp", "return check(released && client.disconnectFrom(runtime)");
        QTest::newRow("a play refused under the emergency latch still prepares its clip")
            << afterDispatch([](Runtime &runtime, const QString &op, const QJsonObject &args, QJsonObject &reply,
                                const ContractCalls &engine) {
                   if (op == QLatin1String("effect") && reply.value(QStringLiteral("ok")) != QJsonValue(true)
                       && ContractAccess::emergencyMuted(runtime))
                       engine.dispatch(runtime, QStringLiteral("effectPrepare"),
                                       {{QStringLiteral("id"), args.value(QStringLiteral("id"))},
                                        {QStringLiteral("path"), args.value(QStringLiteral("path"))}});
               })
            << scenarioLine("sound_effect_scenario.cpp",
                            "!run.accepted(QStringLiteral(\"effect\"), play) && !wavePreparing(runtime) && waveCueRecord");
        // A play of a clip that already plays starts it once more beside the first.
        QTest::newRow("a repeated play adds a second playback")
            << ScenarioPlantD([](ScenarioCallsD &calls) {
                   calls.engine.dispatch = [engine = calls.engine.dispatch](Runtime &runtime, const QString &op, const QJsonObject &args) {
                       const bool replaying = op == QLatin1String("effect") && !args.contains(QStringLiteral("preview"))
                           && formalPlaying(runtime);
                       const QJsonObject reply = engine(runtime, op, args);
                       if (replaying && reply.value(QStringLiteral("ok")) == QJsonValue(true)) {
                           QJsonObject beside = args;
                           beside.insert(QStringLiteral("preview"), true);
                           engine(runtime, op, beside);
                       }
                       return reply;
                   };
               })
            << scenarioLine("sound_effect_scenario.cpp", "run.accepted(QStringLiteral(\"effect\"), play) && wavePlayingCount(run) == 1))");
        QTest::newRow("a play taking the key return")
            << ScenarioPlantD([](ScenarioCallsD &calls) {
                   calls.engine.dispatch = [engine = calls.engine.dispatch](Runtime &runtime, const QString &op, QJsonObject args) {
                       if (op == QLatin1String("effect"))
                           args.remove(QStringLiteral("return"));
                       return engine(runtime, op, args);
                   };
               })
            << scenarioLine("sound_effect_scenario.cpp", "withKey(play, \"return\", 0.5)");
        QTest::newRow("a preview reaching the live feed")
            << ScenarioPlantD([](ScenarioCallsD &calls) {
                   calls.sound.mixSoundEffects = [engine = calls.sound.mixSoundEffects](Runtime &runtime, float *monitor, float *live,
                                                                                        float *meter, std::int64_t frames) {
                       engine(runtime, monitor, live, meter, frames);
                       if (previewPlaying(runtime))
                           std::copy(monitor, monitor + frames * 2, live);
                   };
               })
            << scenarioLine("sound_effect_scenario.cpp", "previewed.live == 0.0f");
        QTest::newRow("a malformed file reported ready")
            << ScenarioPlantD([](ScenarioCallsD &calls) {
                   calls.engine.dispatch = [engine = calls.engine.dispatch](Runtime &runtime, const QString &op, QJsonObject args) {
                       const QString path = args.value(QStringLiteral("path")).toString();
                       if (op == QLatin1String("effectPrepare") && path.endsWith(QStringLiteral("malformed.wav")))
                           args.insert(QStringLiteral("path"), QFileInfo(path).dir().filePath(QStringLiteral("effect.wav")));
                       return engine(runtime, op, args);
                   };
               })
            << scenarioLine("sound_effect_scenario.cpp", "return check(run.accepted(QStringLiteral(\"effectPrepare\")");
    }

    void plantedFaults()
    {
        QFETCH(ScenarioPlantD, plant);
        QFETCH(int, line);
        QVERIFY(line > 0);
        int live = 0;
        int most = 0;
        ScenarioCallsD calls{countedCalls(live, most)};
        plant(calls);
        QByteArray output;
        QVERIFY(!runBothScenarios(calls, output));
        QCOMPARE(output, "engine panel contract failed at line " + QByteArray::number(line) + '\n');
        QCOMPARE(live, 0);
    }
};

} // namespace test_engine_panel_scenarios_d

QTEST_GUILESS_MAIN(test_engine_panel_scenarios_d::TestEnginePanelScenariosD)
#include "test_engine_panel_scenarios_d.moc"
