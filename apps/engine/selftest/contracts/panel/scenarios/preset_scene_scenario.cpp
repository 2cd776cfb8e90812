// On R: panel presets, the built-in scenes and the voice copy between the mix targets.

#include "apps/engine/selftest/contracts/panel/panel_run.h"
#include "apps/engine/selftest/contracts/panel/scenarios/command_guard_scenarios.h"

#include "apps/engine/scenes/panel_scene_document.h"

namespace zolv::engine::contracts {

namespace {

// Keys a preset may not carry: targets it has no say over and the safety latches.
const char *const kRefusedPresetKeys[] = {"return", "record", "routing", "emergency", "micMuted"};
const char *const kBuiltInScenes[] = {"singing", "chat", "gaming", "sales", "radio"};
const char *const kUnknownScenes[] = {"folk", "acapella"};

// Read anew from the runtime at each call, so a value kept from before a command can be compared
// with one taken after it.
QJsonObject presetMonitorTarget(PanelRun &run)
{
    return mixSettingsJson(run.current().mixSettings().monitor);
}

QJsonObject presetLiveTarget(PanelRun &run)
{
    return mixSettingsJson(run.current().mixSettings().live);
}

// Both latches must be set already when the scenario starts. Nothing here sets them, so a preset
// or scene that released either one would fail the check that follows it.
bool presetLatchesSet(PanelRun &run)
{
    return run.emergency() && run.micMuted();
}

QJsonObject presetPathValue(const char *path, const QJsonValue &value)
{
    return {{QStringLiteral("path"), QLatin1String(path)}, {QStringLiteral("value"), value}};
}

} // namespace

// On entry `run.keptState` must equal the runtime's present snapshot, since each refused preset is
// compared with it. It is not used again once a preset has been accepted, because the scene name
// and the mixes change from there on.
bool presetsScenesScenario(PanelRun &run)
{
    ContractCheck &check = run.check;
    // Built from the runtime's own current mixes, so it is a valid preset and each variant below
    // differs from it by one addition.
    const QJsonObject preset{{QStringLiteral("version"), 4},
                             {QStringLiteral("monitor"), presetMonitorTarget(run)},
                             {QStringLiteral("live"), presetLiveTarget(run)}};

    // Refused whole: the state stays exactly as it was.
    for (const char *key : kRefusedPresetKeys) {
        // A fresh copy for each key: a refusal is then due to that key alone, not to one left from
        // an earlier pass.
        QJsonObject forbidden = preset;
        forbidden.insert(QLatin1String(key), QJsonObject());
        if (!check(!run.accepted(QStringLiteral("preset"), forbidden) && run.snapshot() == run.keptState))
            return false;
    }
    // The loop above adds keys at the top level; this one puts an extra key inside the "live"
    // target, which must refuse the whole preset as well.
    QJsonObject withGuest = preset;
    QJsonObject guestLive = presetLiveTarget(run);
    guestLive.insert(QStringLiteral("guest"), 0.5);
    withGuest.insert(QStringLiteral("live"), guestLive);
    if (!check(!run.accepted(QStringLiteral("preset"), withGuest) && run.snapshot() == run.keptState))
        return false;

    if (!check(run.accepted(QStringLiteral("preset"), preset) && presetLatchesSet(run)
               && run.current().sceneName() == QStringLiteral("custom")))
        return false;
    if (!check(run.accepted(QStringLiteral("sceneSave"))))
        return false;
    for (const char *scene : kBuiltInScenes) {
        if (!check(run.accepted(QStringLiteral("scene"), {{QStringLiteral("name"), QLatin1String(scene)}}) && presetLatchesSet(run)))
            return false;
    }
    // Only the refusal is checked here; the state is not compared, as `run.keptState` is out of
    // date by now.
    for (const char *scene : kUnknownScenes) {
        if (!check(!run.accepted(QStringLiteral("scene"), {{QStringLiteral("name"), QLatin1String(scene)}})))
            return false;
    }

    // A mute on the target and a gain on the source prepare the copy below: the first must survive
    // it, the second must arrive.
    if (!check(run.accepted(QStringLiteral("set"), presetPathValue("monitor.systemMuted", true))))
        return false;
    if (!check(run.accepted(QStringLiteral("set"), presetPathValue("live.voice.gain", 2))))
        return false;
    // Taken after both settings and before the copy. Taken any earlier, the live voice would lack
    // the gain of 2 and the comparison with the copied voice would fail.
    const QJsonObject monitorBefore = presetMonitorTarget(run);
    const QJsonObject liveBefore = presetLiveTarget(run);
    // The voice chain and the duck settings are copied, the target's own mutes are not.
    if (!check(run.accepted(QStringLiteral("copyVoice"), {{QStringLiteral("from"), QStringLiteral("live")},
                                                           {QStringLiteral("to"), QStringLiteral("monitor")}})))
        return false;
    const QJsonObject monitorAfter = presetMonitorTarget(run);
    // The voice and duck values must match the live mix, while "systemMuted" must match the
    // monitor's own earlier value. The gain is also read from the mix settings directly; 2 is
    // exact in a float, so it can be compared without a tolerance.
    if (!check(monitorAfter.value(QStringLiteral("voice")) == liveBefore.value(QStringLiteral("voice"))
               && monitorAfter.value(QStringLiteral("duck")) == liveBefore.value(QStringLiteral("duck"))
               && monitorAfter.value(QStringLiteral("duckAttenuationDb")) == liveBefore.value(QStringLiteral("duckAttenuationDb"))
               && monitorAfter.value(QStringLiteral("systemMuted")) == monitorBefore.value(QStringLiteral("systemMuted"))
               && run.current().mixSettings().monitor.voice.gain == 2.0f && run.emergency()))
        return false;
    // "live" is a valid mix target, so the refusal here rests on "return", which is not accepted
    // as a source of the copy.
    return check(!run.accepted(QStringLiteral("copyVoice"), {{QStringLiteral("from"), QStringLiteral("return")},
                                                              {QStringLiteral("to"), QStringLiteral("live")}}));
}

} // namespace zolv::engine::contracts
