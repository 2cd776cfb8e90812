/*
 * Decides from copied facts whether lifecycle work is in flight and whether audio may restart over
 * the session's hosted plug-ins. The recovery check first collects the ids of the enabled plug-ins
 * from the document, then tests the instances under those ids, then the "runtime:" instances that
 * serve them. A separate function records in the switch status that no device plan was found.
 * Nothing here waits or starts work; results go back through return values and reference
 * arguments.
 */
#include "apps/engine/device_work/lifecycle_gates.h"

#include <QJsonArray>
#include <QSet>

namespace zolv::engine {

namespace {

bool jobBlocks(const LifecycleJob &job, bool strict)
{
    // A "prepare" job without "enableIntent" passes when not strict; the same job with that key
    // blocks, whatever the key's value.
    return strict || job.kind != QLatin1StringView("prepare") || job.arguments.contains(QLatin1StringView("enableIntent"));
}

QSet<QString> enabledHostedPlugins(const QJsonObject &document)
{
    QSet<QString> ids;
    for (const char *list : {"channels", "sends", "mixes"}) {
        const bool sends = QLatin1StringView(list) == QLatin1StringView("sends");
        for (const QJsonValue &element : document.value(QLatin1StringView(list)).toArray()) {
            const QJsonObject entry = element.toObject();
            // Only a literal true mutes and, below, only a literal false disables, so an entry or
            // effect without these keys counts as active.
            if (entry.value(QLatin1StringView("muted")) == QJsonValue(true))
                continue;
            if (sends && entry.value(QLatin1StringView("enabled")) == QJsonValue(false))
                continue;
            for (const QJsonValue &effect : entry.value(QLatin1StringView("effects")).toArray()) {
                const QJsonObject object = effect.toObject();
                if (object.value(QLatin1StringView("type")) == QJsonValue(QStringLiteral("vst3"))
                    && object.value(QLatin1StringView("enabled")) != QJsonValue(false))
                    ids.insert(object.value(QLatin1StringView("id")).toString());
            }
        }
    }
    return ids;
}

const RecoveryPluginInstance *findInstance(const RecoveryPluginFacts &facts, const QString &key)
{
    for (const RecoveryPluginInstance &instance : facts.instances)
        if (instance.key == key)
            return &instance;
    return nullptr;
}

bool needsExplicitRecovery(const RecoveryPluginInstance &instance)
{
    return !instance.faultText.isEmpty() || instance.explicitRecovery || instance.runSafetyHold;
}

} // namespace

bool isLifecycleBusy(const LifecycleFacts &facts, bool strict)
{
    if (facts.pluginCapturePending)
        return true;
    // A null pointer means that there is no such task. With one, a value of 0 is still running and
    // 1 is finished.
    if (facts.storeTaskDone && (*facts.storeTaskDone & 1u) == 0)
        return true;
    if (facts.tuningRunning)
        return true;
    if (facts.tuningCaptureStatus == QLatin1StringView("environment") || facts.tuningCaptureStatus == QLatin1StringView("voice"))
        return true;
    if (strict
        && (facts.sceneSaveTimerActive || facts.effectLoadsRunning != 0 || facts.effectLoadsQueued != 0
            || facts.effectLoadCallbackSet || facts.pluginControlRunning || facts.pluginControlBusy))
        return true;
    for (const LifecycleJob &job : facts.pluginJobs)
        if (jobBlocks(job, strict))
            return true;
    for (const LifecycleJob &job : facts.instanceJobs)
        if (jobBlocks(job, strict))
            return true;
    return false;
}

bool isPluginReadyForRecovery(const RecoveryPluginFacts &facts, const QString &effectId,
                              const RecoveryPluginInstance &instance)
{
    if (instance.status >= 1 && instance.status <= 3)
        return true;
    if (instance.status != 10 || !facts.userMicMuted)
        return false;
    // The first acknowledgement for the effect decides; later ones are not looked at. It must
    // match the present owner generation and token as well as the plug-in and its configuration,
    // so one given before a change of owner or settings does not count. The null test keeps two
    // missing plug-ins from matching each other.
    for (const MicPrivacyAck &ack : facts.micPrivacyAcks)
        if (ack.effectId == effectId)
            return ack.ownerGeneration == facts.ownerGeneration && ack.ownerToken == facts.currentOwnerToken
                && ack.plugin && ack.plugin == instance.plugin && ack.configuration == instance.configuration;
    return false;
}

bool checkPluginsForAutomaticRecovery(const RecoveryPluginFacts &facts, bool &needsPreparation, QString &error)
{
    needsPreparation = false;
    const QSet<QString> ids = enabledHostedPlugins(facts.sessionDocument);
    QStringList ordered(ids.begin(), ids.end());
    // QSet has no fixed order; sorting makes the plug-in named in the error the same for the same
    // facts.
    ordered.sort();
    for (const QString &id : ordered) {
        const RecoveryPluginInstance *instance = findInstance(facts, id);
        if (!instance || !instance->hasPlugin) {
            // A missing plug-in normally just needs preparing, but one that left a fault or a hold
            // behind must not be brought back without the user.
            if (instance && needsExplicitRecovery(*instance)) {
                error = QStringLiteral("插件需要明确恢复，自动设备恢复已停止：") + id;
                return false;
            }
            // The loop goes on, because a later plug-in may still need the user. needsPreparation
            // can therefore already be true when the function returns with an error.
            needsPreparation = true;
            continue;
        }
        if (needsExplicitRecovery(*instance)) {
            error = QStringLiteral("插件需要明确恢复，自动设备恢复已停止：") + id;
            return false;
        }
        if (!isPluginReadyForRecovery(facts, id, *instance)) {
            error = QStringLiteral("插件处理状态未确认，自动设备恢复已停止：") + id;
            return false;
        }
    }
    for (const RecoveryPluginInstance &instance : facts.instances) {
        // Instances that serve an effect which is muted, disabled or no longer in the document do
        // not hold up the recovery.
        if (!instance.key.startsWith(QLatin1StringView("runtime:")) || !ids.contains(instance.servedEffectId))
            continue;
        if (needsExplicitRecovery(instance)) {
            error = QStringLiteral("音效插件需要明确恢复，自动设备恢复已停止");
            return false;
        }
        if (!instance.hasPlugin) {
            needsPreparation = true;
            continue;
        }
        // The acknowledgement is looked up under the instance's own "runtime:" key, not under the
        // effect it serves.
        if (!isPluginReadyForRecovery(facts, instance.key, instance)) {
            error = QStringLiteral("音效插件准备未确认，自动设备恢复已停止");
            return false;
        }
    }
    return !needsPreparation;
}

void reportNoSafeDevicePlan(DeviceSwitchStatus &switchStatus, const QString &message)
{
    // Repeating the same message leaves the sequence alone, so a reader that watches the number
    // sees no new event. A different message, or another status in between, counts as a new step.
    if (switchStatus.status.value(QLatin1StringView("status")) == QJsonValue(QStringLiteral("unavailable"))
        && switchStatus.status.value(QLatin1StringView("message")) == QJsonValue(message))
        return;
    ++switchStatus.sequence;
    switchStatus.status = QJsonObject{{QStringLiteral("sequence"), double(switchStatus.sequence)},
                                      {QStringLiteral("status"), QStringLiteral("unavailable")},
                                      {QStringLiteral("message"), message},
                                      {QStringLiteral("reason"), QStringLiteral("no-safe-device-plan")},
                                      {QStringLiteral("changes"), QJsonArray()}};
}

} // namespace zolv::engine
