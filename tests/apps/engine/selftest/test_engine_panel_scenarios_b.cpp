// The panel contract's preview and binding scenario and its sound-effect slot scenarios, called in
// this process as the contract calls them: passing on the engine's own code, once without a sound
// server (the captured-device steps skipped) and once on a private server whose default sink is a
// stereo null sink (they run); a "monitorSelect" that keeps the live binding when told to replace
// it is caught there, and only there, and so is a preview accepted on the captured device; a refusal
// that still stores a key is caught anywhere. The slot scenarios print their DC line once and pass.

#include "apps/engine/devices/discovery_sources/product_audio_outputs.h"
#include "apps/engine/selftest/contracts/contract_access.h"
#include "apps/engine/selftest/contracts/panel/scenarios/bindings_preview_scenario.h"
#include "apps/engine/selftest/contracts/panel/scenarios/sound_effect_slot_scenarios.h"
#include "contract_fixture.h"
#include "contract_output.h"
#include "fixtures/pulse_test_world.h"

#include <QJsonArray>
#include <QSettings>
#include <QTest>

namespace test_engine_panel_scenarios_b {

namespace {

using namespace zolv::engine;
using namespace zolv::engine::contracts;
using namespace zolv::engine::contracts::testing;
using zolv::engine::selftest::testing::capturedOutput;

// "monitorSelect" with `replace` that moves the monitor but keeps the live binding on the device.
ContractCalls keptLiveBinding()
{
    ContractCalls calls = ContractCalls::engineOwn();
    calls.dispatch = [engine = calls.dispatch](Runtime &runtime, const QString &op, const QJsonObject &args) {
        const QJsonArray before = ContractAccess::outputBindings(runtime);
        QJsonObject reply = engine(runtime, op, args);
        if (op != QLatin1String("monitorSelect") || !args.value(QStringLiteral("replace")).toBool())
            return reply;
        QJsonArray &outputs = ContractAccess::outputBindings(runtime);
        for (const QJsonValue &binding : before)
            if (binding.toObject().value(QStringLiteral("id")) == QJsonValue(QStringLiteral("binding-live")) && !outputs.contains(binding))
                outputs.append(binding);
        return reply;
    };
    return calls;
}

// The scenario run from a cleared store, as the contract clears it at its start; its failure output.
bool runFromAClearedStore(const ContractCalls &calls, QByteArray &output)
{
    {
        QSettings store(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
        store.clear();
        store.sync();
    }
    bool passed = false;
    output = capturedOutput([&] { passed = bindingsPreviewScenario(calls); });
    return passed;
}

int scenarioLine(const char *snippet)
{
    return sourceLineOf("panel/scenarios/bindings_preview_scenario.cpp", snippet);
}

} // namespace

class TestEnginePanelScenariosB : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(installIsolatedRootOnce()); }

    // Without a server the captured-device steps are skipped: the planted fault goes unseen.
    void bindingsPreviewWithoutAServer()
    {
        qputenv("PULSE_SERVER", "unix:/nonexistent/zolv-no-server");
        QVERIFY(productAudioOutputs().isEmpty());
        for (const ContractCalls &calls : {ContractCalls::engineOwn(), keptLiveBinding()}) {
            QByteArray output;
            QVERIFY2(runFromAClearedStore(calls, output), output.constData());
            QCOMPARE(output, QByteArray());
        }
        qunsetenv("PULSE_SERVER");
    }

    // On a server the first playback device is listed with its inventory id and opened by nothing;
    // the scenario passes on the engine's code and catches the kept live binding at its check.
    void bindingsPreviewOnAServer()
    {
        zolv::testing::PulseTestWorld world;
        QString error;
        if (!world.start(error))
            QSKIP(qPrintable(error));
        const QJsonArray devices = productAudioOutputs();
        QVERIFY(!devices.isEmpty());
        const QJsonObject first = devices.first().toObject();
        // The inventory's id of a sink: Base64 of its endpoint id.
        QVERIFY(QByteArray::fromBase64(first.value(QStringLiteral("id")).toString().toLatin1()).startsWith("pulse:sink:"));
        QCOMPARE(first.value(QStringLiteral("preferredFormat")).toObject().value(QStringLiteral("channels")).toInt(), 2);
        QByteArray output;
        QVERIFY2(runFromAClearedStore(ContractCalls::engineOwn(), output), output.constData());
        QCOMPARE(output, QByteArray());
        QVERIFY(!runFromAClearedStore(keptLiveBinding(), output));
        QCOMPARE(failedLine(output, "engine panel"), scenarioLine("return check(outputs.size() == 1"));
    }

    // A preview on the captured device that is accepted: caught at its refusal check, on the server.
    void aPreviewOnTheCapturedDeviceIsCaught()
    {
        zolv::testing::PulseTestWorld world;
        QString error;
        if (!world.start(error))
            QSKIP(qPrintable(error));
        ContractCalls calls = ContractCalls::engineOwn();
        calls.configureBindings = [engine = calls.configureBindings](Runtime &runtime, const QJsonArray &outputs, QString &text,
                                                                     const QJsonObject *preview, const QString &previewMix) {
            const bool accepted = engine(runtime, outputs, text, preview, previewMix);
            return accepted || (preview && preview->value(QStringLiteral("endpointId")).toString().startsWith(QStringLiteral("cHVsc2U6")));
        };
        QByteArray output;
        QVERIFY(!runFromAClearedStore(calls, output));
        QCOMPARE(failedLine(output, "engine panel"), scenarioLine("if (!check(!run.configure(previewBindingList(), &onCaptured)"));
    }

    // A refused preview output that stores itself all the same: caught at the first refusal, on the
    // store alone (the state does not show it).
    void aRefusalThatStoresIsCaught()
    {
        qputenv("PULSE_SERVER", "unix:/nonexistent/zolv-no-server");
        ContractCalls calls = ContractCalls::engineOwn();
        calls.configureBindings = [engine = calls.configureBindings](Runtime &runtime, const QJsonArray &outputs, QString &text,
                                                                     const QJsonObject *preview, const QString &previewMix) {
            const bool accepted = engine(runtime, outputs, text, preview, previewMix);
            if (!accepted && preview)
                ContractAccess::settings(runtime).setValue(QStringLiteral("devices/previewRefusedV1"), true);
            return accepted;
        };
        QByteArray output;
        QVERIFY(!runFromAClearedStore(calls, output));
        QCOMPARE(failedLine(output, "engine panel"), scenarioLine("&halfChannel) && run.taken() == before"));
        qunsetenv("PULSE_SERVER");
    }

    // The slot wiring and playback, the second on what the first left: one DC line, no failure.
    void soundEffectSlotScenariosPass()
    {
        SoundEffectSlotScenario scenario;
        bool passed = false;
        const QByteArray output = capturedOutput(
            [&] { passed = soundEffectSlotWiringScenario(scenario) && soundEffectSlotPlaybackScenario(scenario); });
        QVERIFY2(passed, output.constData());
        QVERIFY2(output.startsWith("soundboard protection DC monitor=0.2") && output.count('\n') == 1, output.constData());
        QVERIFY(output.contains(" live=0.12"));
    }
};

} // namespace test_engine_panel_scenarios_b

QTEST_GUILESS_MAIN(test_engine_panel_scenarios_b::TestEnginePanelScenariosB)
#include "test_engine_panel_scenarios_b.moc"
