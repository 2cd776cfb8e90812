/*
 * Drives one runtime at a time through the scene settings steps, over a settings store that is
 * snapshotted, emptied and finally put back. State passes between steps through the store and the
 * SceneRun: a master level set in one step is read back several steps and restarts later, so the
 * steps depend on their order. Restarts destroy the runtime, so each step fetches its settings
 * reference anew. The later workspace and legacy phases are called from here and clear the store
 * for themselves.
 */
#include "apps/engine/selftest/contracts/scene_settings_contract.h"

#include "apps/engine/devices/classification/device_names.h"
#include "apps/engine/devices/discovery/device_discovery.h"
#include "apps/engine/selftest/contracts/isolation_check.h"
#include "apps/engine/selftest/contracts/scene_run.h"
#include "apps/engine/selftest/contracts/store_snapshot.h"

#include <QJsonDocument>

#include <cmath>

namespace zolv::engine {

namespace contracts {

namespace {

const QString kWorkspace = QStringLiteral("workspace");
const QString kSceneBindingsKey = QStringLiteral("panelScenes/inputBindingsV1/workspace");
const QString kMonoMarkerKey = QStringLiteral("routing/micMonoV39/workspace");
const QString kBeforeMonoKey = QStringLiteral("routing/beforeMicMonoV39/workspace");
const QString kGlobalBindingsKey = QStringLiteral("devices/inputBindingsV1");
const QString kGlobalOwnerKey = QStringLiteral("devices/inputBindingsSceneV1");
const QString kPreviewLiveKey = QStringLiteral("devices/previewLiveV1");

// A USB endpoint of the desktop mixer whose microphone input is one channel, named by the first
// token the engine's migration looks for.
QString fixtureEndpointId()
{
    const QString name = QStringLiteral("FixtureUSBAudio:Fixture Maker:")
        + desktopMixerMonoMicrophoneTokens().constFirst() + QStringLiteral(":fixture");
    return inventoryDeviceId(name.toLatin1());
}

// The binding asks for channels 0 and 1 although the endpoint has a single input channel.
// Migration has to turn the right channel from 1 into 0, which is what loadedRight reports.
QString fixtureBindingText()
{
    const QJsonArray bindings{QJsonObject{{QStringLiteral("sourceId"), QStringLiteral("source-mic")},
                                          {QStringLiteral("endpointId"), fixtureEndpointId()},
                                          {QStringLiteral("left"), 0},
                                          {QStringLiteral("right"), 1}}};
    return QString::fromUtf8(QJsonDocument(bindings).toJson(QJsonDocument::Compact));
}

// The first loaded binding's right channel after a load for "workspace"; -1 when the load failed.
int loadedRight(SceneRun &run, bool preferGlobal)
{
    RestoredInputs loaded;
    QString error;
    if (!run.calls.loadInputBindings(run.current(), kWorkspace, run.document(), loaded, error, preferGlobal))
        return -1;
    // An empty binding list also gives -1, because at(0) is then undefined and toInt falls back to
    // its default.
    return loaded.inputBindings.at(0).toObject().value(QStringLiteral("right")).toInt(-1);
}

// A missing key fails for either expected value, so a stored false is told apart from nothing
// stored.
bool keptValueIs(SceneRun &run, const QString &key, bool expected)
{
    const QVariant value = run.store().value(key);
    return value.isValid() && value.toBool() == expected;
}

bool monoMigration(SceneRun &run)
{
    ContractCheck &check = run.check;
    const QString text = fixtureBindingText();
    // First load: the stored right channel 1 comes back as 0, and the text from before the change
    // is kept word for word under the backup key.
    run.store().setValue(kSceneBindingsKey, text);
    run.store().sync();
    if (!check(loadedRight(run, false) == 0 && run.store().value(kBeforeMonoKey).toString() == text))
        return false;
    // The same stereo text is stored again while the marker from the first load is still there.
    // The right channel now stays 1, so a pair chosen after the migration is not folded a second
    // time.
    run.store().setValue(kSceneBindingsKey, text);
    run.store().sync();
    if (!check(loadedRight(run, false) == 1))
        return false;
    // Removing the marker lets the migration run again, this time on the global copy, which names
    // this scene as its owner and is preferred by the load.
    run.store().remove(kMonoMarkerKey);
    run.store().setValue(kGlobalOwnerKey, kWorkspace);
    run.store().setValue(kGlobalBindingsKey, text);
    run.store().sync();
    if (!check(loadedRight(run, true) == 0))
        return false;
    // After that load both stored copies must hold the same text; otherwise a load without the
    // global preference could bring back the old right channel.
    const QVariant global = run.store().value(kGlobalBindingsKey);
    if (!check(loadedRight(run, false) == 0 && global.isValid()
               && global.toString() == run.store().value(kSceneBindingsKey).toString()))
        return false;
    // All five keys go, so the steps that follow start without bindings or a migration marker in
    // the store.
    for (const QString &key : {kSceneBindingsKey, kMonoMarkerKey, kBeforeMonoKey, kGlobalBindingsKey, kGlobalOwnerKey})
        run.store().remove(key);
    run.store().sync();
    return true;
}

bool deviceSettingsAndSwitching(SceneRun &run)
{
    ContractCheck &check = run.check;
    // This 0.37 belongs to the workspace scene. It must survive the visit to "chat" below and both
    // restarts in persistenceAcrossRestarts.
    if (!check(run.set(QStringLiteral("live.master"), 0.37)))
        return false;
    if (!check(run.set(QStringLiteral("previewLive"), true) && keptValueIs(run, kPreviewLiveKey, true)))
        return false;
    // Both are device settings, so the panel scene must not carry them; a scene switch could
    // otherwise change them.
    const QJsonObject panel = run.current().panelSceneJson();
    if (!check(!panel.contains(QStringLiteral("previewLive")) && !panel.contains(QStringLiteral("sidechainAudition"))))
        return false;
    if (!check(run.set(QStringLiteral("monitor.voice.eqHz"), QJsonArray{120, 200, 500, 1500, 4000, 10000})))
        return false;
    if (!check(run.scene(QStringLiteral("chat")) && run.channelCount() == 3))
        return false;
    if (!check(run.scene(kWorkspace) && liveMasterIs(run, 0.37f) && run.channelCount() == 3))
        return false;
    if (!check(run.scene(QStringLiteral("singing")) && run.channelCount() == 3))
        return false;
    // Stored for "singing" just before leaving it. persistenceAcrossRestarts reads 0.61 back at
    // its end, while workspace must still show 0.37.
    if (!check(run.set(QStringLiteral("live.master"), 0.61)))
        return false;
    return check(run.scene(kWorkspace));
}

// What a fresh start has to look like, even when the store says the live preview was on: the
// stored choice is kept but not acted upon.
bool quietAfterStart(SceneRun &run)
{
    const session::MixSettings &settings = run.settings();
    return !settings.previewLive && !settings.micMuted && !settings.emergency
        && !ContractAccess::audioRunning(run.current());
}

bool persistenceAcrossRestarts(SceneRun &run)
{
    ContractCheck &check = run.check;
    run.restart();
    if (!check(run.activeScene() == kWorkspace && liveMasterIs(run, 0.37f) && quietAfterStart(run) && run.channelCount() == 3))
        return false;
    // Both are copies taken before the preview is toggled. Comparing them after the second restart
    // shows that the toggles changed neither the session nor the panel scene.
    const QJsonObject document = run.document();
    const QJsonObject panel = run.current().panelSceneJson();
    // The stored value is still true although the runtime started with the preview off, so
    // starting up must not overwrite the stored choice.
    if (!check(keptValueIs(run, kPreviewLiveKey, true) && run.set(QStringLiteral("previewLive"), true)))
        return false;
    if (!check(run.set(QStringLiteral("previewLive"), false) && keptValueIs(run, kPreviewLiveKey, false)))
        return false;
    run.restart();
    if (!check(run.activeScene() == kWorkspace && quietAfterStart(run) && run.document() == document
               && run.current().panelSceneJson() == panel))
        return false;
    return check(run.scene(QStringLiteral("singing")) && liveMasterIs(run, 0.61f) && run.channelCount() == 3);
}

bool invalidSceneAndReset(SceneRun &run)
{
    ContractCheck &check = run.check;
    // Starts from a valid panel scene and changes one value, so the refusal of "gaming" can be put
    // down to the master level of 99.
    QJsonObject invalid = run.current().panelSceneJson();
    QJsonObject live = invalid.value(QStringLiteral("live")).toObject();
    live.insert(QStringLiteral("master"), 99);
    invalid.insert(QStringLiteral("live"), live);
    run.store().setValue(QStringLiteral("panelScenes/v4/gaming"),
                         QString::fromUtf8(QJsonDocument(invalid).toJson(QJsonDocument::Compact)));
    run.store().sync();
    // Taken before the attempt: a refused switch must leave both the panel values and the active
    // scene, "singing", as they were.
    const QJsonObject kept = run.current().panelSceneJson();
    if (!check(!run.scene(QStringLiteral("gaming")) && run.current().panelSceneJson() == kept
               && run.activeScene() == QStringLiteral("singing")))
        return false;
    const session::MixSettings &settings = run.settings();
    // The master was 0.61 from the earlier step, so reading 0.8 shows that the reset took effect.
    // Exact comparison works because both sides are 32-bit floats.
    return check(run.accepted(QStringLiteral("sceneReset"), QJsonObject()) && settings.live.master == 0.8f
                 && !settings.micMuted && !settings.emergency && run.channelCount() == 3);
}

} // namespace

// Both sides are widened from 32-bit floats: 0.37 set as a double is stored as 0.37f, which
// differs from the double by about 1e-8, well within the tolerance.
bool liveMasterIs(SceneRun &run, float expected)
{
    return std::abs(double(run.settings().live.master) - double(expected)) <= 1e-6;
}

bool sceneBindingsAndSwitching(SceneRun &run)
{
    ContractCheck &check = run.check;
    // Refers into the first runtime, so it may be used only before the steps below, which restart
    // and destroy that runtime.
    const session::MixSettings &settings = run.settings();
    if (!check(run.activeScene() == kWorkspace && run.channelCount() == 3 && !settings.previewLive
               && !run.store().contains(kPreviewLiveKey)))
        return false;
    return monoMigration(run) && deviceSettingsAndSwitching(run) && persistenceAcrossRestarts(run)
        && invalidSceneAndReset(run);
}

bool runSceneSettingsContract(const ContractCalls &calls)
{
    ContractCheck check("scene settings");
    // The whole store is cleared below: only ever inside the isolated root.
    if (!check(isolatedStorageInstalled()))
        return false;
    QSettings handle(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Zolv"), QStringLiteral("Engine"));
    // The snapshot is taken before the clear. As this guard is declared before the SceneRun, it is
    // destroyed after it, so the last runtime is gone before the old contents return and cannot
    // write over them.
    const StoreRestoreGuard restore(handle, snapshotOf(handle));
    handle.clear();
    handle.sync();
    // The runtime is made after the clear, so the first steps see the defaults of an empty store.
    SceneRun run{calls, check, handle, calls.makeRuntime()};
    return sceneBindingsAndSwitching(run) && workspaceSessionSteps(run) && legacySceneSteps(run);
}

} // namespace contracts

bool runSceneSettingsContract()
{
    return contracts::runSceneSettingsContract(contracts::ContractCalls::engineOwn());
}

} // namespace zolv::engine
