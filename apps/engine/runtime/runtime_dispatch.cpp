// The command dispatcher: every control operation, from the client or from the engine itself, runs
// through the gates in a fixed order, then the operation table hands it to its handler, and the monitor
// mute takeover follows every operation, refusals included.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/commands/sound_effect_arguments.h"
#include "apps/engine/control/control_reply.h"
#include "apps/engine/qt_path/qt_audio_path.h"
#include "apps/engine/seams/settings_store.h"
#include "apps/engine/storage/storage_failure_cause.h"

#include <QSet>

#include <array>

namespace zolv::engine {

namespace {

using Names = std::initializer_list<const char *>;

bool isOneOf(const QString &op, Names names)
{
    for (const char *name : names) {
        if (op == QLatin1String(name))
            return true;
    }
    return false;
}

QJsonObject codedRefusal(const char *code, const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("code"), QLatin1String(code)}, {QStringLiteral("error"), error}};
}

QJsonObject lifecycleBusy(const QString &error)
{
    return codedRefusal("lifecycle_busy", error);
}

// "set" of one of the two safety switches.
bool isSafetySet(const QString &op, const QJsonObject &args)
{
    const QJsonValue path = args.value(QStringLiteral("path"));
    return op == QLatin1String("set") && (path == QJsonValue(QStringLiteral("micMuted")) || path == QJsonValue(QStringLiteral("emergency")));
}

const Names kInventoryOperations{"start", "audioRecover", "sessionBind", "sessionUnbind", "monitorSelect",
                                 "sourceInputBind", "sourceInputUnbind", "previewSelect", "workspaceImport",
                                 "windowsSystemRouteStart"};

const Names kRecoveryCancellingOperations{
    "start", "audioRecover", "stop", "panic", "shutdown", "set", "sessionEdit", "sessionCommit", "sourceTransfer",
    "sourceInputBind", "sourceInputUnbind", "sessionBind", "sessionUnbind", "monitorSelect", "previewSelect", "scene",
    "sceneReset", "preset", "pluginParameter", "pluginRecover", "effectProposal", "tuningApply", "sessionUndo",
    "sessionRedo", "effectAB", "copyVoice", "voicePatch", "tuningReset", "sourceAttach", "sourceSelect", "sourceDetach",
    "monitorCopyPolicy", "externalStart", "externalStop", "systemStart", "systemStop", "windowsSystemRouteStart",
    "windowsSystemRouteStop"};

const Names kRoutingOperations{"start", "monitorSelect", "sessionBind", "sessionUnbind", "sourceInputBind",
                               "sourceInputUnbind", "previewSelect", "sceneSave", "scene", "sceneReset"};

const Names kCommittingRefusedOperations{"sessionEdit", "sessionCommit", "sourceTransfer", "sessionUndo", "sessionRedo",
                                         "preset", "sceneReset", "voicePatch", "copyVoice", "effectProposal", "effectAB",
                                         "tuningReset"};

// How a row of the operation table answers.
enum class RowHandler {
    Command,          // settings, bindings, monitor, preview, inspection, preset and A/B (commands/)
    PluginCommand,    // the plug-in family
    TuningCommand,    // the tuning family
    EffectProposal,   // an analysis result applied to one effect
    EffectKeyCheck,   // checks the keys of "effect…" names; the chain goes on unless it refuses
    EffectPrepare,    // loads a sound-board clip for a cue
    EffectPlay,       // plays a loaded clip, formal or preview
    EffectStop,       // stops one cue
    EffectsStop,      // stops every sound-board clip
    SessionHistory,   // "sessionUndo" and "sessionRedo"
    SessionEdit,      // "sessionEdit" and "sessionCommit"
    SourceTransfer,
    Lifecycle,        // start, audioRecover, stop, panic and resume
    Shutdown,
    ApplicationSource, // the external sources' application source operations
    Devices,
    SessionCapture,   // the run after the plug-in state capture
    WorkspaceImport,  // the staged import of a whole workspace
    VoiceOrScene,     // "voicePatch", "copyVoice", the version 4 "preset" and the scene operations
    ExternalSource,    // the inline external sources' start and stop, and the listing
    SystemRoute,       // the system route takeover's start and stop
    RoutingResume,     // completes a routing write a previous engine left unfinished
    ObsCommand,        // the OBS check's connect, disconnect and refresh
    ResourceCommand,   // the resource store's install, retry, import, remove and cancel
};

enum class RowMatch { Names, Prefix, Version5Preset };

struct OperationRow
{
    RowMatch match;
    Names names;
    RowHandler handler;
};

bool isVersion5Preset(const QJsonObject &args)
{
    return args.value(QStringLiteral("version")) == QJsonValue(5);
}

// The dispatch chain in its order; the first match answers. "preset" is tested twice: version 5 first,
// every other preset further down.
const std::array<OperationRow, 49> kOperationTable{{
    {RowMatch::Names, {"sessionCapture"}, RowHandler::SessionCapture},
    {RowMatch::Names, {"workspaceImport"}, RowHandler::WorkspaceImport},
    {RowMatch::Prefix, {"plugin"}, RowHandler::PluginCommand},
    {RowMatch::Prefix, {"tuning"}, RowHandler::TuningCommand},
    {RowMatch::Names, {"resourceCancel"}, RowHandler::ResourceCommand},
    {RowMatch::Names, {"resourceInstall", "resourceRetry", "resourceImport", "resourceRemove"}, RowHandler::ResourceCommand},
    {RowMatch::Names, {"monitorCopyPolicy"}, RowHandler::Command},
    {RowMatch::Names, {"previewGain", "previewMute"}, RowHandler::Command},
    {RowMatch::Names, {"effectProposal"}, RowHandler::EffectProposal},
    {RowMatch::Names, {"effectInspect"}, RowHandler::Command},
    {RowMatch::Names, {"effectAudition"}, RowHandler::Command},
    {RowMatch::Names, {"duckInspect"}, RowHandler::Command},
    {RowMatch::Names, {"sessionUndo", "sessionRedo"}, RowHandler::SessionHistory},
    {RowMatch::Names, {"effectAB"}, RowHandler::Command},
    {RowMatch::Names, {"obsConnect"}, RowHandler::ObsCommand},
    {RowMatch::Names, {"obsDisconnect"}, RowHandler::ObsCommand},
    {RowMatch::Names, {"obsRefresh"}, RowHandler::ObsCommand},
    {RowMatch::Names, {"audioMode"}, RowHandler::Command},
    {RowMatch::Names, {"routingResume"}, RowHandler::RoutingResume},
    {RowMatch::Names, {"previewSelect"}, RowHandler::Command},
    {RowMatch::Version5Preset, {"preset"}, RowHandler::Command},
    {RowMatch::Names, {"sessionSnapshot"}, RowHandler::Command},
    {RowMatch::Names, {"sessionBind", "sessionUnbind", "monitorSelect"}, RowHandler::Command},
    {RowMatch::Names, {"sourceInputBind", "sourceInputUnbind"}, RowHandler::Command},
    {RowMatch::Names, {"sourceAttach", "sourceSelect", "sourceDetach"}, RowHandler::ApplicationSource},
    {RowMatch::Names, {"sourceTransfer"}, RowHandler::SourceTransfer},
    {RowMatch::Names, {"sessionEdit", "sessionCommit"}, RowHandler::SessionEdit},
    {RowMatch::Prefix, {"effect"}, RowHandler::EffectKeyCheck},
    {RowMatch::Names, {"devices"}, RowHandler::Devices},
    {RowMatch::Names, {"externalSources"}, RowHandler::ExternalSource},
    {RowMatch::Names, {"windowsSystemRouteStart"}, RowHandler::SystemRoute},
    {RowMatch::Names, {"windowsSystemRouteStop"}, RowHandler::SystemRoute},
    {RowMatch::Names, {"externalStart", "systemStart"}, RowHandler::ExternalSource},
    {RowMatch::Names, {"externalStop", "systemStop"}, RowHandler::ExternalSource},
    {RowMatch::Names, {"audioRecover"}, RowHandler::Lifecycle},
    {RowMatch::Names, {"start"}, RowHandler::Lifecycle},
    {RowMatch::Names, {"stop"}, RowHandler::Lifecycle},
    {RowMatch::Names, {"panic", "resume"}, RowHandler::Lifecycle},
    {RowMatch::Names, {"set"}, RowHandler::Command},
    {RowMatch::Names, {"voicePatch"}, RowHandler::VoiceOrScene},
    {RowMatch::Names, {"copyVoice"}, RowHandler::VoiceOrScene},
    {RowMatch::Names, {"preset"}, RowHandler::VoiceOrScene},
    {RowMatch::Names, {"sceneSave"}, RowHandler::VoiceOrScene},
    {RowMatch::Names, {"scene", "sceneReset"}, RowHandler::VoiceOrScene},
    {RowMatch::Names, {"effectPrepare"}, RowHandler::EffectPrepare},
    {RowMatch::Names, {"effect"}, RowHandler::EffectPlay},
    {RowMatch::Names, {"effectStop"}, RowHandler::EffectStop},
    {RowMatch::Names, {"effectsStop"}, RowHandler::EffectsStop},
    {RowMatch::Names, {"shutdown"}, RowHandler::Shutdown},
}};

bool rowMatches(const OperationRow &row, const QString &op, const QJsonObject &args)
{
    switch (row.match) {
    case RowMatch::Names: return isOneOf(op, row.names);
    case RowMatch::Prefix: return op.startsWith(QLatin1String(*row.names.begin()));
    case RowMatch::Version5Preset: return isOneOf(op, row.names) && isVersion5Preset(args);
    }
    return false;
}

} // namespace

QJsonObject Runtime::dispatchControlCommand(const QString &op, const QJsonObject &args, bool internal)
{
    bool answered = false;
    QJsonObject reply;
    try {
        reply = runGates(op, args, internal, answered);
        if (!answered)
            reply = dispatchOperation(op, args, internal);
        if (op == QLatin1String("start"))
            settleInterruptedWriteChoice(reply.value(QStringLiteral("ok")) != QJsonValue(true));
    } catch (...) {
        // The endpoint mutes follow the settings however the command ended.
        syncMonitorMute();
        throw;
    }
    syncMonitorMute();
    return reply;
}

QJsonObject Runtime::executeCommand(const QString &op, const QJsonObject &args)
{
    return dispatchControlCommand(op, args, false);
}

QJsonObject Runtime::runGates(const QString &op, const QJsonObject &args, bool internal, bool &answered)
{
    Q_UNUSED(internal);
    answered = true;
    if (!m_discovery.inventoryReady && isOneOf(op, kInventoryOperations))
        return codedRefusal("device_inventory_pending", QStringLiteral("正在发现音频设备，请等待完整设备信息后重试"));

    const bool safetyMarker = m_workspaceImport && isSafetySet(op, args);
    if (!workspaceImportAdmits(op, args))
        return makeResult(false, QStringLiteral("工作区正在导入，请等待事务完成"));

    if (m_seams.deviceWork->isRecoveryArmed() && isOneOf(op, kRecoveryCancellingOperations))
        m_seams.deviceWork->cancelAudioRecovery(QStringLiteral("用户操作已取消待恢复请求"), true);

    if (m_power.wakeSnapshot) {
        const bool statesStillCarried = !m_power.wakeSnapshot->sessionPrepared && !m_power.wakeSnapshot->pluginStates.isEmpty();
        if (isOneOf(op, {"stop", "panic"})) {
            if (statesStillCarried)
                m_power.wakeSnapshot->restartAudio = false;
            else
                m_power.wakeSnapshot.reset();
        } else if (op == QLatin1String("shutdown")) {
            // The run after the save has its states saved; asking again would never end.
            if (statesStillCarried && !m_captureDone)
                return saveStateCommand(op, args);
            m_power.wakeSnapshot.reset();
        } else if (isOneOf(op, {"start", "audioRecover"})) {
            return lifecycleBusy(QStringLiteral("音频准备或清理尚未完成，请等待确认"));
        }
    }

    if (m_seams.deviceWork->isAudioEngaged()) {
        if (op == QLatin1String("tuningCompare") && args == QJsonObject{{QStringLiteral("mode"), QStringLiteral("off")}})
            return m_seams.tuning->tuningCommand(op, args);
        if (op == QLatin1String("sessionSnapshot"))
            return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("schemaVersion"), 5}, {QStringLiteral("document"), m_routing.sessionDocument}};
        if (op == QLatin1String("shutdown"))
            return shutdownWithoutSaving(QStringLiteral("退出继续；音频仍在准备或清理，未保存新的插件状态，保留最近确认状态"), true);
        if (!isOneOf(op, {"panic", "stop", "windowsSystemRouteStop"}) && !safetyMarker)
            return lifecycleBusy(QStringLiteral("休眠后的插件状态仍在保存或恢复，请等待完成后启动音频"));
    }

    settleInterruptedWriteChoice(false);
    if (op == QLatin1String("start")) {
        if (m_seams.deviceWork->isLifecycleBusy(false))
            return lifecycleBusy(QStringLiteral("音频配置工作尚未完成，请等待确认"));
        liftInterruptedWriteForChoice(args);
        const QJsonObject refused = preflightStart(args);
        if (!refused.isEmpty()) {
            settleInterruptedWriteChoice(true);
            return refused;
        }
    }

    if (!m_routing.bindingsUsable && isOneOf(op, kRoutingOperations))
        return makeResult(false, m_routing.bindingError);

    if (isSceneStoreRunning() && isOneOf(op, {"scene", "sceneReset"}))
        return makeResult(false, QStringLiteral("场景后台保存尚未完成，请等待后再切换或重置"));

    if (op == QLatin1String("shutdown") && !m_routing.bindingsUsable) {
        // Bindings that could not be stored for want of a writable store are no device fault: the
        // scenes cannot be stored either, so the shutdown says why and the engine stays.
        const QString cause = storageFailureCause(m_seams.settings->fileName());
        if (!cause.isEmpty())
            return makeResult(false, QStringLiteral("场景保存失败，当前设置保留在内存中") + cause);
        // Bindings lost during this run leave whole scenes behind: they are stored before the exit
        // (the routing keys stay as stored; the next start reads them again), or the engine stays.
        if (m_mixState.loadedWhole) {
            m_timers.sceneSave.stop();
            QString error;
            if (!savePanelScenes(error))
                return makeResult(false, error);
        }
        return shutdownWithoutSaving(QStringLiteral("退出继续；设备配置未通过验证，未保存新的插件状态，保留最近确认状态"), false);
    }

    if (!m_captureDone && isOneOf(op, {"sessionCapture", "sceneSave", "shutdown"}))
        return saveStateCommand(op, args);

    if (m_seams.commits->isCaptureCommitting()
        && (isOneOf(op, kCommittingRefusedOperations) || (op == QLatin1String("set") && !isSafetySet(op, args))))
        return makeResult(false, QStringLiteral("正在提交已捕获的场景，请等待保存确认"));

    answered = false;
    return {};
}

QJsonObject Runtime::dispatchOperation(const QString &op, const QJsonObject &args, bool internal)
{
    for (const OperationRow &row : kOperationTable) {
        if (!rowMatches(row, op, args))
            continue;
        switch (row.handler) {
        case RowHandler::Command:
            return commandRow(op, args, internal);
        case RowHandler::PluginCommand:
            return m_seams.plugins->pluginCommand(op, args);
        case RowHandler::TuningCommand:
            return m_seams.tuning->tuningCommand(op, args);
        case RowHandler::EffectProposal:
            return effectProposalCommand(args);
        case RowHandler::ResourceCommand: {
            const std::optional<QJsonObject> reply = m_seams.services->resourceCommand(op, args);
            if (!reply)
                return notAvailableReply(op);
            // A started or finished change shows in the state at once; a cancel shows when it ends.
            if (op != QLatin1String("resourceCancel") && reply->value(QStringLiteral("ok")) == QJsonValue(true))
                publishState(true);
            return *reply;
        }
        case RowHandler::EffectKeyCheck:
            if (const auto refusal = checkSoundEffectArguments(args))
                return *refusal;
            if (const auto refusal = m_seams.soundEffects->checkArgumentKeys(op, args))
                return *refusal;
            continue;
        case RowHandler::EffectPrepare:
            if (auto reply = m_seams.soundEffects->prepareEffect(args))
                return *reply;
            return notAvailableReply(op);
        case RowHandler::EffectPlay:
            return effectPlayCommand(args);
        case RowHandler::EffectStop:
            return effectStopCommand(args);
        case RowHandler::EffectsStop:
            return effectsStopCommand();
        case RowHandler::SessionHistory:
            return sessionHistoryStep(op == QLatin1String("sessionUndo"), args);
        case RowHandler::SessionEdit:
            return sessionEditCommand(op, args);
        case RowHandler::SourceTransfer:
            return transferSources(args);
        case RowHandler::Lifecycle:
            return lifecycleCommand(op, args);
        case RowHandler::ApplicationSource:
            if (auto reply = m_seams.externalSources->applicationSourceCommand(op, args))
                return *reply;
            return notAvailableReply(op);
        case RowHandler::ExternalSource:
            if (op == QLatin1String("externalSources"))
                refreshExternalSources();
            if (auto reply = systemRouteExternalGate(op, args))
                return *reply;
            if (auto reply = m_seams.externalSources->externalSourceCommand(op, args)) {
                // A stopped source leaves nothing of it queued in the fallback path's outputs.
                if ((op == QLatin1String("externalStop") || op == QLatin1String("systemStop"))
                    && reply->value(QStringLiteral("ok")).toBool())
                    m_audioState.qtPath->requestFlush(true, true);
                return *reply;
            }
            return notAvailableReply(op);
        case RowHandler::SystemRoute:
            return systemRouteCommand(op, args);
        case RowHandler::Shutdown:
            return shutdownCommand();
        case RowHandler::RoutingResume:
            return routingResumeCommand();
        case RowHandler::ObsCommand:
            if (auto reply = m_seams.services->obsCommand(op, args))
                return *reply;
            return notAvailableReply(op);
        case RowHandler::Devices:
            return devicesCommand();
        case RowHandler::SessionCapture:
            return sessionCaptureCommand();
        case RowHandler::WorkspaceImport:
            return prepareWorkspaceImport(args);
        case RowHandler::VoiceOrScene:
            return voiceOrSceneCommand(op, args);
        }
    }
    return makeResult(false, QStringLiteral("不支持的操作：") + op);
}

bool Runtime::workspaceImportAdmits(const QString &op, const QJsonObject &args)
{
    if (!m_workspaceImport || op == QLatin1String("sessionSnapshot"))
        return true;
    if (isOneOf(op, {"stop", "panic", "shutdown"}) || isSafetySet(op, args)) {
        completeWorkspaceImport(false, QStringLiteral("用户安全操作已取消工作区导入"));
        return true;
    }
    return false;
}

QJsonObject Runtime::shutdownWithoutSaving(const QString &warning, bool withOwnership)
{
    m_timers.sceneSave.stop();
    stopAudio();
    quitInOrder();
    // The transition's reply names the ownership it leaves behind instead of an error text.
    QJsonObject reply = withOwnership ? QJsonObject{{QStringLiteral("ok"), true}} : makeResult(true, QString());
    reply.insert(QStringLiteral("accepted"), true);
    reply.insert(QStringLiteral("stateSaved"), false);
    reply.insert(QStringLiteral("warning"), warning);
    if (withOwnership) {
        reply.insert(QStringLiteral("pending"), true);
        reply.insert(QStringLiteral("generation"), QString::number(m_audioState.ownershipClaim.generation()));
        reply.insert(QStringLiteral("gateToken"), QString::number(ownership::tokenOf(m_audioState.ownershipClaim.wordValue())));
    }
    return reply;
}

} // namespace zolv::engine
