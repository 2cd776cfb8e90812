/*
 * Builds the plug-in part of the published state as JSON, reading the document and the live
 * instances without changing either. Three passes write the same "instances" object in order: a
 * plain entry for each vst3 effect of the document, then a full entry for each live instance that
 * replaces the plain one under the same key, then marks on the effects whose copies cannot play.
 * Inside an entry too, later inserts overwrite earlier ones, so the order of the statements
 * decides which status and error the user sees.
 */
#include "apps/engine/plugin_control/plugin_instance_status.h"

#include "apps/engine/plugin_control/jobs/isolated_hosted_plugin.h"
#include "apps/engine/plugin_control/plugin_session_effects.h"

#include <QFileInfo>
#include <QJsonArray>

namespace zolv::engine {

namespace {

using plugins::IsolatedPlugin;

// Applied to the status as well as to the fault reason. Codes 11 and 13 have a text in
// pluginFaultText but do not count here, so they do not by themselves clear
// automaticRecoveryQueued.
bool isStatusFault(std::uint32_t code)
{
    return code == 4 || code == 5 || code == 6 || code == 12;
}

QString statusName(std::uint32_t status)
{
    // Codes past 13 borrow the name of code 10, so 14 and 200 read the same and the lookup is not
    // asked about a larger value.
    return QString::fromLatin1(IsolatedPlugin::statusName(status > 13 ? 10 : status));
}

// An isolated plug-in hands over its full statistics. For another kind only the few values it
// reports about itself are filled in, and the rest, such as the worker and block figures, keep
// their defaults.
IsolatedPlugin::Statistics defaultStatistics(const HostedPlugin &plugin)
{
    if (const auto *isolated = dynamic_cast<const IsolatedHostedPlugin *>(&plugin))
        return isolated->isolated()->statistics();
    const HostedPlugin::Statistics own = plugin.statistics();
    IsolatedPlugin::Statistics statistics;
    statistics.status = std::uint32_t(own.status);
    statistics.faultReason = std::uint32_t(own.faultReason);
    statistics.controlAvailable = own.controlAvailable;
    statistics.terminationRequested = own.terminationRequested;
    statistics.stateGeneration = own.parameterRevision;
    statistics.streamGeneration = plugin.streamGeneration();
    return statistics;
}

// Text keeps 64-bit counters exact: as a double, 9007199254740993 would arrive as
// 9007199254740992.
QString decimal(std::uint64_t value)
{
    return QString::number(value);
}

void writeStatistics(QJsonObject &entry, const IsolatedPlugin::Statistics &statistics)
{
    entry.insert(QStringLiteral("workerPid"), double(statistics.workerPid));
    entry.insert(QStringLiteral("transportLatencyFrames"), double(statistics.transportLatencyFrames));
    entry.insert(QStringLiteral("pluginLatencyFrames"), double(statistics.pluginLatencyFrames));
    entry.insert(QStringLiteral("tailFrames"), double(statistics.tailFrames));
    entry.insert(QStringLiteral("lateBlocks"), double(statistics.lateBlocks));
    entry.insert(QStringLiteral("lateBlocksExact"), decimal(statistics.lateBlocks));
    entry.insert(QStringLiteral("restartFlags"), double(statistics.restartFlags));
    entry.insert(QStringLiteral("submittedBlocks"), decimal(statistics.submittedBlocks));
    entry.insert(QStringLiteral("processedBlocks"), decimal(statistics.processedBlocks));
    entry.insert(QStringLiteral("dueBlocks"), decimal(statistics.dueBlocks));
    entry.insert(QStringLiteral("missedCallbacks"), decimal(statistics.missedCallbacks));
    entry.insert(QStringLiteral("staleBlocks"), decimal(statistics.staleBlocks));
    entry.insert(QStringLiteral("callbackCount"), decimal(statistics.callbackCount));
    entry.insert(QStringLiteral("streamGeneration"), decimal(statistics.streamGeneration));
    entry.insert(QStringLiteral("sampleRate"), double(statistics.sampleRate));
    entry.insert(QStringLiteral("quantumFrames"), double(statistics.quantumFrames));
    entry.insert(QStringLiteral("maxBurstFrames"), double(statistics.maxBurstFrames));
    entry.insert(QStringLiteral("lastCallbackGap"), statistics.lastCallbackGap);
    const std::uint32_t reason = statistics.faultReason;
    // Reasons outside the four fault codes are written as "none", so a reason of 11 does not
    // appear here.
    entry.insert(QStringLiteral("faultReason"),
                 isStatusFault(reason) ? QString::fromLatin1(IsolatedPlugin::faultReasonName(reason)) : QStringLiteral("none"));
    entry.insert(QStringLiteral("controlAvailable"), statistics.controlAvailable);
    entry.insert(QStringLiteral("terminationRequested"), statistics.terminationRequested);
    entry.insert(QStringLiteral("terminationConfirmed"), statistics.terminationConfirmed);
    entry.insert(QStringLiteral("workerExitObserved"), statistics.workerExitObserved);
    entry.insert(QStringLiteral("workerExitCode"), double(statistics.workerExitCode));
    entry.insert(QStringLiteral("workerExitSignal"), double(statistics.workerExitSignal));
}

QJsonObject instanceEntry(const PluginStatusInputs &inputs, const QString &key, const PluginInstance &instance)
{
    // "missing" stands here for an instance without a plug-in, whether or not its file exists; a
    // running prepare turns it into "starting", and a held plug-in replaces it with its own
    // status. parameterTarget joins both generations: session 3 and instance 17 give "3/17".
    QJsonObject entry{{"status", instance.disabled ? QStringLiteral("disabled") : QStringLiteral("missing")},
                      {"error", instance.error},
                      {"automaticRecoveryAttempts", instance.automaticRecoveryAttempts},
                      {"automaticRecoveryPending", instance.automaticRecoveryPending},
                      {"automaticRecoveryQueued", instance.automaticLoadQueued},
                      {"parameterTarget", QString::number(inputs.sessionGeneration) + QLatin1Char('/')
                                              + QString::number(instance.instanceNumber)}};
    if (key == inputs.inspectedEffectId || inputs.pluginViewIds.contains(key))
        entry.insert(QStringLiteral("metadata"), instance.editorState);
    if (instance.editorState.contains(QStringLiteral("editorGeneration"))) {
        // Opening an editor stamps the instance with the session it belongs to, and a finished
        // prepare removes the stamp; without one the current session is used.
        const std::uint64_t session = instance.sessionGeneration.value_or(inputs.sessionGeneration);
        entry.insert(QStringLiteral("nativeEditorState"),
                     QJsonObject{{"instance", QString::number(instance.instanceNumber)},
                                 {"session", QString::number(session)},
                                 {"generation", instance.editorState.value(QStringLiteral("editorGeneration"))},
                                 {"open", instance.editorState.value(QStringLiteral("editorOpen"))}});
    }
    const PluginControl *control = instance.control.get();
    entry.insert(QStringLiteral("controlBusy"), control && control->currentJob != nullptr);
    if (control && control->queuedJob) {
        entry.insert(QStringLiteral("controlBusy"), true);
        if (control->queuedJob->kind == QLatin1String("pluginEditor"))
            entry.insert(QStringLiteral("closePending"), true);
        if (control->queuedJob->kind == QLatin1String("pluginStateSave"))
            entry.insert(QStringLiteral("stateSavePending"), true);
    }
    if (control && control->currentJob) {
        entry.insert(QStringLiteral("controlOperation"), control->currentJob->kind);
        if (control->currentJob->kind == QLatin1String("prepare"))
            entry.insert(QStringLiteral("status"), QStringLiteral("starting"));
    }
    if (!instance.plugin)
        return entry;
    const IsolatedPlugin::Statistics statistics =
        inputs.statisticsOf ? inputs.statisticsOf(*instance.plugin) : defaultStatistics(*instance.plugin);
    const bool guardFaulted = instance.runSafety && instance.runSafety->held();
    // Replaces the value written at the top, which was about a load waiting for capacity; with a
    // plug-in held the field is about a recovery waiting. A failed automatic recovery sets the
    // attempts to 2 and so fails the test for at most 1.
    entry.insert(QStringLiteral("automaticRecoveryQueued"),
                 inputs.audioActive && instance.automaticRecoveryQueuedAt > 0 && instance.automaticRecoveryAttempts <= 1
                     && !instance.disabled && !guardFaulted && !isStatusFault(statistics.status)
                     && !isStatusFault(statistics.faultReason));
    entry.insert(QStringLiteral("status"), statusName(statistics.status));
    writeStatistics(entry, statistics);
    // Written before the fault text so that a fault, when there is one, replaces this milder
    // message.
    if (!statistics.controlAvailable)
        entry.insert(QStringLiteral("error"),
                     QStringLiteral("插件快照控制未完成；健康音频继续，控制暂不可用，请明确恢复插件"));
    // One of the four fault codes as reason wins over the status. With reason 11 and status 13 the
    // text is that of 13; with reason 5 and status 13 it is that of 5.
    const QString fault = pluginFaultText(isStatusFault(statistics.faultReason) ? statistics.faultReason : statistics.status);
    if (!fault.isEmpty())
        entry.insert(QStringLiteral("error"), instance.error.isEmpty() ? fault : fault + QStringLiteral("：") + instance.error);
    return entry;
}

} // namespace

// An empty result means there is no fault to report for the code, which instanceEntry tests for
// before it touches the entry's error.
QString pluginFaultText(std::uint32_t code)
{
    switch (code) {
    case 4:
        return QStringLiteral("插件进程异常退出；当前路径保持静音，保留完整状态，请点击“恢复插件”重试");
    case 5:
        return QStringLiteral("插件音频通信数据异常；当前路径保持静音，保留完整状态，请点击“恢复插件”重试");
    case 6:
        return QStringLiteral("插件处理异常或未响应暂停；当前路径保持静音，保留完整状态，请点击“恢复插件”重试");
    case 11:
        return QStringLiteral("传输队列已暂停；当前路径保持静音，保留完整状态，请点击“恢复插件”重建");
    case 12:
        return QStringLiteral("插件持续未按时交付音频；已安全停用并保留完整状态，请点击“恢复插件”重试");
    case 13:
        return QStringLiteral("插件控制操作未完成；控制通道已停用，保留完整状态，请点击“恢复插件”重建");
    default:
        return {};
    }
}

QJsonObject pluginInstanceStatus(const PluginStatusInputs &inputs)
{
    QJsonObject instances;
    if (inputs.document) {
        for (const char *list : {"channels", "sends", "mixes"}) {
            for (const QJsonValue &owner : inputs.document->value(QLatin1String(list)).toArray()) {
                for (const QJsonValue &value : owner.toObject().value(QStringLiteral("effects")).toArray()) {
                    const QJsonObject effect = value.toObject();
                    if (effect.value(QStringLiteral("type")) != QJsonValue(QStringLiteral("vst3")))
                        continue;
                    const QString modulePath =
                        effect.value(QStringLiteral("parameters")).toObject().value(QStringLiteral("modulePath")).toString();
                    // Looks at the disk for each effect with a path on every call, so the entry
                    // follows a file that comes or goes.
                    const bool present = !modulePath.isEmpty() && QFileInfo::exists(modulePath);
                    instances.insert(effect.value(QStringLiteral("id")).toString(),
                                     present ? QJsonObject{{"status", "stopped"}, {"error", "随音频启动或明确恢复时加载"}}
                                             : QJsonObject{{"status", "missing"}, {"error", "插件文件缺失；保留原始状态"}});
                }
            }
        }
    }
    if (inputs.instances) {
        for (const auto &[key, instance] : *inputs.instances)
            instances.insert(key, instanceEntry(inputs, key, instance));
        // A loop of its own, because the mark goes into the entry of another key: in a single loop
        // an origin visited after its copy would overwrite the mark.
        for (const auto &[key, instance] : *inputs.instances) {
            const QString &effectId = instance.originEffectId;
            if (effectId.isEmpty() || effectId == key
                || !pluginInstanceUnavailable(instance.plugin, instance.runSafety, instance.disabled, instance.error))
                continue;
            // Read back from the result, so the marks of several copies add up in one entry,
            // though only the error text of the last one stays. An origin without an entry starts
            // from an empty object.
            QJsonObject effectEntry = instances.value(effectId).toObject();
            // completeJob sets replayRequired on the copies named in a recovery that succeeded:
            // the plug-in is back, but this copy still needs its sound played again.
            if (instance.replayRequired) {
                effectEntry.insert(QStringLiteral("replayRequired"), true);
                effectEntry.insert(QStringLiteral("error"),
                                   QStringLiteral("插件已恢复；当前音效路径仍保持静音，请停止并重新播放该音效"));
            } else {
                effectEntry.insert(QStringLiteral("recoveryRequired"), true);
                effectEntry.insert(QStringLiteral("error"),
                                   QStringLiteral("此效果器的音效播放路径已停止；请恢复插件后重新播放音效。")
                                       + instances.value(key).toObject().value(QStringLiteral("error")).toString());
            }
            instances.insert(effectId, effectEntry);
        }
    }
    return QJsonObject{{"available", inputs.workerAvailable},
                       {"scan", inputs.scan},
                       {"instances", instances},
                       {"captureBusy", inputs.captureBusy},
                       {"captureOperation", inputs.captureOperation}};
}

} // namespace zolv::engine
