// The capture driver of a state save: budgets first (even while audio is engaged), then staleness,
// the awaited scene store, the exit path that re-applies the states kept over a system sleep, and
// one capture job per hosted plug-in, each written into the capture's working document. Every way
// out of a failure goes through the completion.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/prepared_changes/plugin_parameter_snapshot.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/state_save/state_save_state.h"
#include "core/session/document/session_operations.h"

#include <QJsonArray>

namespace zolv::engine {

namespace {

constexpr std::int64_t kShutdownBudgetMs = 3000;
constexpr std::int64_t kCaptureBudgetMs = 60000;
constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;

// Statuses with which a failed capture does not wait for the worker: ready, transport-held,
// deadline-overload and control-unresponsive. Any other leaves the worker to be cancelled.
bool captureMayLeaveWorker(int status)
{
    return status == HostedPlugin::kReady || status == 11 || status == 12 || status == 13;
}

// The writable values of a capture job's parameter list, keyed by the decimal id. Taken as the
// worker reported them: the driver does not validate the list.
QJsonObject capturedValues(const QJsonObject &result)
{
    QJsonObject values;
    for (const QJsonValue &entry : result.value(QStringLiteral("parameters")).toArray()) {
        const QJsonObject parameter = entry.toObject();
        if (parameter.value(QStringLiteral("readOnly")).toBool())
            continue;
        const std::uint64_t id = parameter.value(QStringLiteral("id")).toVariant().toULongLong();
        values.insert(QString::number(id), parameter.value(QStringLiteral("value")));
    }
    return values;
}

} // namespace

std::int64_t Runtime::stateCaptureElapsedMs(const PluginCapture &capture) const
{
    return (preparedState().steadyNow() - capture.startedNs) / kNanosecondsPerMillisecond;
}

void Runtime::finishPluginStateCapture()
{
    PreparedChangeState &prepared = preparedState();
    if (prepared.capture && isPreparedChangeKind(prepared.capture->kind)) {
        finishPreparedSessionChange();
        return;
    }
    const std::shared_ptr<PluginCapture> capture = prepared.capture;
    if (!capture)
        return;
    PluginCapture &c = *capture;
    const auto fail = [this](const QString &message) { capturePluginStateForSessionChange(false, message); };

    const std::int64_t elapsedMs = stateCaptureElapsedMs(c);
    if (c.kind == QLatin1String("shutdown") && elapsedMs >= kShutdownBudgetMs)
        return fail(QStringLiteral("退出保存已达到 3 秒预算；保留最近确认状态"));
    if (c.wakeStates && elapsedMs > kCaptureBudgetMs)
        return fail(QStringLiteral("退出状态保存超时，退出已取消；保留上次成功状态"));
    if (m_seams.deviceWork->isAudioEngaged())
        return;
    if (c.pluginGeneration != pluginGeneration() || (!c.sceneApplied && c.sessionRevision != m_routing.sessionRevision))
        return fail(QStringLiteral("会话在捕获期间已更改，未保存旧插件状态"));
    if (c.kind == QLatin1String("sessionCapture")
        && (m_routing.bindingRevision != c.bindingRevision || routingConfigurationJson() != c.routing))
        return fail(QStringLiteral("设备或监听配置在捕获期间已更改，未导出不一致的工作区"));
    if (elapsedMs > kCaptureBudgetMs)
        return fail(QStringLiteral("插件状态捕获超时，保留上次成功状态"));
    if (c.sceneStore) {
        if (c.sceneStore->isFinished())
            capturePluginStateForSessionChange(c.sceneStore->ok, c.sceneStore->error);
        return;
    }

    if (c.wakeStates && !c.applied) {
        if (!m_power.wakeSnapshot || m_power.wakeSnapshot->ownerGeneration != m_routing.ownerGeneration
            || m_power.wakeSnapshot->sessionRevision != m_routing.sessionRevision
            || m_power.wakeSnapshot->bindingRevision != m_routing.bindingRevision)
            return fail(QStringLiteral("退出保存期间连接或配置已改变，未应用旧插件状态"));
        QJsonObject document = m_routing.sessionDocument;
        QString error;
        if (!restorePluginStatesAfterWake(document, error))
            return fail(error);
        // The exit only needs the document to store; the running plug-ins already hold these states.
        const QJsonObject previous = std::exchange(m_routing.sessionDocument, document);
        ++m_routing.sessionRevision;
        c.document = document;
        c.sessionRevision = m_routing.sessionRevision;
        c.applied = true;
        m_power.wakeSnapshot->sessionRevision = m_routing.sessionRevision;
        pushSessionUndo(previous);
        if (!startPluginSceneStore(capture))
            return fail(QStringLiteral("场景后台保存繁忙，退出已取消；插件状态保留在内存中"));
        return;
    }

    PluginInstanceMap &live = m_sessionGraph->pluginInstances;
    for (const auto &[id, control] : c.entries) {
        const auto instance = live.find(id);
        if (instance == live.end() || instance->second.control != control)
            return fail(QStringLiteral("插件实例已替换，旧状态未提交"));
    }

    if (const std::shared_ptr<PluginJob> job = c.activeJob) {
        if (!job->finished.load(std::memory_order_acquire))
            return;
        const QString id = c.entries.at(std::size_t(c.nextIndex - 1)).first;
        PluginInstance &instance = live.at(id);
        if (!job->succeeded || job->cancelled) {
            instance.error = job->cancelled ? QStringLiteral("插件操作已取消，保留上次成功状态") : job->error;
            if (instance.plugin && !captureMayLeaveWorker(instance.plugin->status()))
                instance.plugin->cancel();
            return fail(instance.error.isEmpty() ? QStringLiteral("插件状态捕获失败，保留上次成功状态") : instance.error);
        }
        QJsonObject parameters = instance.parameters;
        parameters.insert(QStringLiteral("state"), job->capturedState);
        parameters.insert(QStringLiteral("latencyFrames"), job->latencyFrames);
        parameters.insert(QStringLiteral("tailFrames"), job->tailFrames);
        parameters.insert(QStringLiteral("values"), capturedValues(job->result));
        QString error;
        const QJsonObject patch = buildEffectParameterPatch(c.document, id, parameters);
        if (!session::applySessionOperation(c.document, QStringLiteral("effect.update"), patch, error))
            return fail(error);
        c.effectUpdates.try_emplace(id, parameters);
        c.parameterSnapshots.try_emplace(id, job->result);
        // Cleared before the finish: a completion it sets off must not cancel a job that succeeded.
        c.activeJob.reset();
        finishPluginJob(job, true, QString());
        if (prepared.capture != capture)
            return;
    }

    if (c.nextIndex == qsizetype(c.entries.size()))
        return capturePluginStateForSessionChange(true, QString());
    auto &entry = c.entries.at(std::size_t(c.nextIndex));
    PluginInstance &instance = live.at(entry.first);
    if (!m_seams.plugins->dispatchPluginJob(instance, QStringLiteral("captureState"), QJsonObject()))
        return fail(QStringLiteral("插件状态捕获繁忙，保留上次成功状态"));
    // The admission makes the control of an instance that had none yet; that is no replacement.
    entry.second = instance.control;
    c.activeJob = instance.control ? instance.control->currentJob : nullptr;
    ++c.nextIndex;
}

} // namespace zolv::engine
