// The "plugin…" ops of the control channel.

#include "apps/engine/plugin_control/runtime_plugin_control.h"

#include "apps/engine/plugin_control/plugin_editor_owner.h"
#include "apps/engine/plugin_control/jobs/plugin_job_rules.h"
#include "apps/engine/plugin_control/plugin_session_effects.h"
#include "apps/engine/prepared_changes/plugin_parameter_snapshot.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "core/session/document/session_operations.h"

#include <QJsonArray>

#include <cmath>

namespace zolv::engine {

namespace {

const QString kNoInstance = QStringLiteral("VST3 实例不存在");
const QString kEditorChanged = QStringLiteral("插件编辑器实例已更改，旧关闭或保存操作已取消");
const QString kBusy = QStringLiteral("插件控制操作繁忙，请稍后重试");

QJsonObject opResult(bool ok, const QString &error = QString())
{
    return QJsonObject{{"ok", ok}, {"error", error}};
}

// Exact match in any order: a missing key and an extra key both fail, so callers must strip
// optional keys before they ask.
bool keysAre(const QJsonObject &args, QStringList keys)
{
    QStringList present = args.keys();
    present.sort();
    keys.sort();
    return present == keys;
}

// The upper bound is exclusive. With `below` 64, 0 and 63 pass, while 64, -1, 3.5 and a text "5"
// fail.
bool wholeNumberIn(const QJsonValue &value, double below)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && number >= 0 && number < below && std::floor(number) == number;
}

} // namespace

// Routes one op. The order of the checks matters: scans touch no instance, so they come before the
// capture gate and the id check, and recovery comes before the job path because it must work for
// an instance whose plug-in is gone.
QJsonObject RuntimePluginControl::pluginCommand(const QString &op, const QJsonObject &args)
{
    if (op == QLatin1String("pluginScan"))
        return startPluginScan(args);
    if (op == QLatin1String("pluginScanCancel"))
        return cancelPluginScan(args);
    if (m_runtime.isCapturePending()) {
        // Closing an editor is let through during a capture. The comparison needs a real JSON
        // false, so a missing "open" does not count as closing.
        const bool closing = op == QLatin1String("pluginEditor") && args.value(QStringLiteral("open")) == QJsonValue(false);
        if (!closing)
            return opResult(false, QStringLiteral("正在捕获插件状态，请等待保存完成"));
    }
    if (!args.value(QStringLiteral("id")).isString())
        return opResult(false, kNoInstance);
    if (op == QLatin1String("pluginRecover"))
        return recoverPlugin(args);
    return pluginJobOp(op, args);
}

// Checks an op against the instance's current state, then hands it to the control thread as a job.
// The reply carries the job's number, not its result, except for a close that finds the editor
// already closed, which is answered at once.
QJsonObject RuntimePluginControl::pluginJobOp(const QString &op, const QJsonObject &args)
{
    const QString id = args.value(QStringLiteral("id")).toString();
    const auto found = instances().find(id);
    if (found == instances().end())
        return opResult(false, kNoInstance);
    PluginInstance &instance = found->second;
    if (!instance.plugin)
        return opResult(false, instance.error.isEmpty() ? QStringLiteral("插件仍在准备") : instance.error);
    const bool close = op == QLatin1String("pluginEditor") && args.value(QStringLiteral("open")) == QJsonValue(false);
    // Optional guard keys are removed from this copy as they are verified, so that the exact key
    // checks below see the op's own arguments; `args` keeps them.
    QJsonObject checked = args;
    if (args.contains(QStringLiteral("expectedEditor"))) {
        if (op != QLatin1String("pluginStateSave") && !close)
            return opResult(false, kEditorChanged);
        // A close is matched against the session the instance recorded, if it has one, so an
        // editor opened under an earlier session can still be closed. A state save is matched
        // against the current session.
        const std::uint64_t session = close && instance.sessionGeneration ? *instance.sessionGeneration : m_sessionGeneration;
        if (!editorIdentityMatches(args.value(QStringLiteral("expectedEditor")), instance.instanceNumber, session,
                                   instance.editorState))
            return opResult(false, kEditorChanged);
        checked.remove(QStringLiteral("expectedEditor"));
    }
    // An instance holds at most one running and one queued job, so a filled queue refuses even a
    // close.
    if (instance.control && instance.control->queuedJob)
        return opResult(false, QStringLiteral("插件控制队列已占用，请等待当前操作完成"));
    if (instance.control && instance.control->currentJob) {
        const QString &running = instance.control->currentJob->kind;
        // What may queue behind a running job: a close behind any; a parameter change, state save
        // or editor op behind a parameter refresh; a state save behind a reconfigure or resume. A
        // parameter change behind another parameter change is refused, for example.
        const bool mayFollow = close
            || (running == QLatin1String("parameterRefresh")
                && (op == QLatin1String("pluginParameter") || op == QLatin1String("pluginStateSave")
                    || op == QLatin1String("pluginEditor")))
            || (op == QLatin1String("pluginStateSave")
                && (running == QLatin1String("reconfigure") || running == QLatin1String("resume")));
        if (!mayFollow)
            return opResult(false, QStringLiteral("插件控制操作尚未完成，请稍后重试"));
    }

    if (op == QLatin1String("pluginEditor")) {
        if (!keysAre(checked, {"id", "open", "owner"}) || !checked.value(QStringLiteral("open")).isBool()
            || !checked.value(QStringLiteral("owner")).isString())
            return opResult(false, QStringLiteral("插件编辑器参数无效"));
        // Opening ties the native window to an owner, so the owner is checked against the
        // connected client's process. A close skips this check but must still pass the key and
        // type checks above.
        if (!close
            && !editorOwnerBelongsToClient(checked.value(QStringLiteral("owner")),
                                           localSocketPeerPid(m_runtime.connectedControlClient()), m_windowClientPid))
            return opResult(false, QStringLiteral("编辑器必须属于当前控制面板窗口"));
    } else if (op == QLatin1String("pluginParameter")) {
        if (checked.contains(QStringLiteral("target"))) {
            // The target reads "session/instance": session 7 and instance 3 give "7/3". After a
            // session change or a rebuild the text differs, and a late parameter change is refused
            // instead of reaching another instance.
            const QString target = QString::number(m_sessionGeneration) + QLatin1Char('/') + QString::number(instance.instanceNumber);
            if (checked.value(QStringLiteral("target")) != QJsonValue(target))
                return opResult(false, QStringLiteral("插件实例已更改，旧参数操作已取消"));
            checked.remove(QStringLiteral("target"));
        }
        const QJsonValue value = checked.value(QStringLiteral("value"));
        const bool valueValid = value.isDouble() && std::isfinite(value.toDouble()) && value.toDouble() >= 0
            && value.toDouble() <= 1.0;
        // The parameter id must fit 32 bits, the value lies in 0 to 1 with both ends included, and
        // the offset is a whole number from 0 to 63.
        if (!keysAre(checked, {"id", "offset", "parameter", "value"})
            || !wholeNumberIn(checked.value(QStringLiteral("parameter")), 4294967296.0) || !valueValid
            || !wholeNumberIn(checked.value(QStringLiteral("offset")), 64.0))
            return opResult(false, QStringLiteral("自动化参数、值或块内位置无效"));
        const double parameter = checked.value(QStringLiteral("parameter")).toDouble();
        bool writable = false;
        for (const QJsonValue &entry : instance.editorState.value(QStringLiteral("parameters")).toArray()) {
            const QJsonObject described = entry.toObject();
            // The parameter must be listed in the last known editor state with an explicit
            // `readOnly` false; an entry without that member counts as not writable.
            if (described.value(QStringLiteral("id")).toDouble() == parameter
                && described.value(QStringLiteral("readOnly")) == QJsonValue(false))
                writable = true;
        }
        if (!writable)
            return opResult(false, QStringLiteral("插件参数不存在或只读"));
        QJsonObject parameters = instance.parameters;
        QJsonObject values = parameters.value(QStringLiteral("values")).toObject();
        // Values are keyed by the decimal id, so parameter 12 is stored under "12" and a repeated
        // change replaces the earlier value.
        values.insert(QString::number(std::uint64_t(parameter)), value);
        parameters.insert(QStringLiteral("values"), values);
        // A trial run on a copy: the session operation must accept the new values before the
        // plug-in is asked to change. The session document itself is not modified here.
        QJsonObject scratch = m_runtime.sessionDocument();
        QString error;
        if (!session::applySessionOperation(scratch, QStringLiteral("effect.update"),
                                            buildEffectParameterPatch(scratch, id, parameters), error))
            return opResult(false, error);
    } else if (op == QLatin1String("pluginStateSave")) {
        if (!keysAre(checked, {"id"}))
            return opResult(false, QStringLiteral("保存插件状态参数无效"));
    } else {
        return opResult(false, QStringLiteral("未知插件操作"));
    }

    const int status = instance.plugin->status();
    const bool servable = status >= 1 && status <= 3;
    // Shortcut for a close with a verified identity whose editor is already closed. It needs a
    // healthy, idle instance whose control still belongs to this plug-in, and no capture or
    // engaged audio device; if one condition fails, the close goes through the ordinary job. The
    // test reads `args`, because the key was removed from `checked`.
    if (close && args.contains(QStringLiteral("expectedEditor"))
        && instance.editorState.value(QStringLiteral("editorOpen")) != QJsonValue(true) && !m_runtime.isCapturePending()
        && !m_runtime.m_seams.deviceWork->isAudioEngaged() && instance.control && !instance.control->currentJob
        && instance.control->worker && instance.control->plugin.lock() == instance.plugin && instance.error.isEmpty()
        && !pluginInstanceUnavailable(instance.plugin, instance.runSafety, instance.disabled, instance.error) && servable) {
        const std::uint64_t session = instance.sessionGeneration.value_or(m_sessionGeneration);
        QJsonObject reply{{"ok", true},
                          {"committedRevision", double(m_runtime.m_control.stateRevision)},
                          {"nativeEditorState",
                           QJsonObject{{"instance", QString::number(instance.instanceNumber)},
                                       {"session", QString::number(session)},
                                       {"generation", instance.editorState.value(QStringLiteral("editorGeneration"))},
                                       {"open", false}}}};
        // Tells the client that the closed editor belonged to a session that has since been
        // replaced.
        if (instance.sessionGeneration && *instance.sessionGeneration != m_sessionGeneration)
            reply.insert(QStringLiteral("editorSessionRetired"), true);
        return reply;
    }
    if (!dispatchPluginJob(instance, op, args))
        return opResult(false, kBusy);
    m_runtime.publishState(true);
    // If the op was queued behind a running job, the queued one is the job just dispatched, so its
    // number is returned in preference to the running one.
    const std::shared_ptr<PluginJob> job =
        instance.control->queuedJob ? instance.control->queuedJob : instance.control->currentJob;
    return QJsonObject{{"ok", true}, {"pendingPluginJob", double(job ? job->number : 0)}};
}

// Rebuilds an effect's instance by removing it and applying the unchanged session graph again. The
// removed instance is kept until the apply succeeds, so a failure can put it back.
QJsonObject RuntimePluginControl::recoverPlugin(const QJsonObject &args)
{
    if (!keysAre(args, {"id"}))
        return opResult(false, QStringLiteral("恢复插件参数无效"));
    const QString id = args.value(QStringLiteral("id")).toString();
    for (const auto &[key, instance] : instances()) {
        // Instances that stem from this effect under another key count too, since the rebuild may
        // touch them; one running job among them refuses the recovery.
        if ((key == id || instance.originEffectId == id) && instance.control && instance.control->currentJob)
            return opResult(false, QStringLiteral("插件控制操作尚未结束"));
    }
    const QJsonObject effect = findSessionEffect(m_runtime.sessionDocument(), id);
    if (effect.value(QStringLiteral("type")) != QJsonValue(QStringLiteral("vst3")))
        return opResult(false, kNoInstance);
    std::optional<PluginInstance> setAside;
    if (const auto found = instances().find(id); found != instances().end()) {
        // Moved out before the erase, so the graph is applied with no instance under this id while
        // the old one stays alive here.
        setAside = std::move(found->second);
        instances().erase(found);
    }
    m_recoveryTargets = QJsonObject();
    for (const auto &[key, instance] : instances()) {
        if (key == id || instance.originEffectId != id)
            continue;
        // Other instances of the same effect are listed for recovery when they are unavailable;
        // working ones are left out. The instance number goes along to tell which one was meant.
        if (pluginInstanceUnavailable(instance.plugin, instance.runSafety, instance.disabled, instance.error))
            m_recoveryTargets.insert(key, double(instance.instanceNumber));
    }
    // The retry target and the recovery list hold for this one apply and are cleared right after
    // it, whether it succeeds or fails, so that a later apply does not retry by accident.
    m_retryTarget = id;
    QString error;
    const bool applied = m_runtime.applySessionGraph(m_runtime.sessionDocument(), error);
    m_retryTarget.clear();
    m_recoveryTargets = QJsonObject();
    if (!applied) {
        // Overwrites whatever the failed apply may have left under this id.
        if (setAside)
            instances().insert_or_assign(id, std::move(*setAside));
        return opResult(false, error);
    }
    m_runtime.publishState(true);
    // Looked up afresh, because the earlier entry was erased and the apply decides whether a new
    // one exists.
    const auto rebuilt = instances().find(id);
    if (rebuilt == instances().end())
        return opResult(false, kNoInstance);
    if (rebuilt->second.control && rebuilt->second.control->currentJob)
        return QJsonObject{{"ok", true}, {"pendingPluginJob", double(rebuilt->second.control->currentJob->number)}};
    return opResult(rebuilt->second.plugin != nullptr, rebuilt->second.error);
}

} // namespace zolv::engine
