// The end of a state-save capture: the captured states are applied to the running graph, the scene
// is stored in the background, the operation is replayed (a scene switch stores again afterwards)
// and the held request gets its one acknowledgement, only on the connection of the generation that
// asked. A shutdown goes on without confirmed states when its capture fails; an audio stop fails
// every kind and closes all plug-in control work.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/state_save/state_save_state.h"

#include <utility>

namespace zolv::engine {

namespace {

constexpr std::int64_t kShutdownStoreAllowanceMs = 2999;

const QString kRequesterLost = QStringLiteral("插件状态保存期间控制连接已失效，未继续执行后续操作");
const QString kStoreBusy = QStringLiteral("场景后台保存繁忙，未确认保存成功");
const QString kNoNewState = QStringLiteral("未捕获新的插件状态；保留最近确认状态");
const QString kSwitchNotStored = QStringLiteral("新场景已应用，但后台保存未提交");
const QString kShutdownWarning = QStringLiteral("退出继续；未确认保存最新插件状态：");
const QString kAudioStopped = QStringLiteral("音频已停止，状态保存已取消；保留上次成功状态");
const QString kOperationsCancelled = QStringLiteral("音频已停止，插件操作已取消");

bool storesScene(const QString &kind)
{
    return kind == QLatin1String("sceneSave") || kind == QLatin1String("scene") || kind == QLatin1String("shutdown");
}

void addWarning(PluginCapture &capture, const QString &error)
{
    if (capture.warning.isEmpty())
        capture.warning = error.isEmpty() ? kNoNewState : error;
    else if (!error.isEmpty() && !capture.warning.contains(error))
        capture.warning += QStringLiteral("；") + error;
}

} // namespace

bool Runtime::stateSaveRequesterCurrent(const PluginCapture &capture) const
{
    return capture.requester && capture.requester.data() == connectedControlClient()
        && capture.ownerGeneration == m_routing.ownerGeneration;
}

void Runtime::capturePluginStateForSessionChange(bool success, const QString &message)
{
    PreparedChangeState &prepared = preparedState();
    StateSaveState &saves = stateSaves();
    if (prepared.capture && isPreparedChangeKind(prepared.capture->kind)) {
        commitSessionDocument(success, message);
        return;
    }
    if (success && m_seams.deviceWork->isAudioEngaged())
        return;
    const std::shared_ptr<PluginCapture> capture = prepared.capture;
    if (!capture)
        return;
    PluginCapture &c = *capture;
    QString error = message;
    bool good = success;
    bool lost = false;
    if (c.ownerGeneration != 0 && !stateSaveRequesterCurrent(c)) {
        error = kRequesterLost;
        good = false;
        lost = true;
    } else if (good && c.wakeStates && c.sceneStore && m_power.wakeSnapshot) {
        m_power.wakeSnapshot.reset(); // those states are stored now
    }

    if (const std::shared_ptr<PluginJob> job = std::exchange(c.activeJob, nullptr)) {
        job->cancelled = true;
        finishPluginJob(job, false, error);
        if (prepared.capture != capture)
            return;
    }

    if (good && !c.applied) {
        PluginInstanceMap &live = m_sessionGraph->pluginInstances;
        const PluginInstanceMap snapshot = live;
        const QJsonObject previous = m_routing.sessionDocument;
        for (const auto &[id, parameters] : c.effectUpdates) {
            const auto instance = live.find(id);
            if (instance == live.end())
                continue;
            instance->second.parameters = parameters;
            if (const auto info = c.parameterSnapshots.find(id); info != c.parameterSnapshots.end())
                instance->second.info = info->second;
        }
        const bool applied = c.effectUpdates.empty() || applySessionGraph(c.document, error);
        if (prepared.capture != capture || c.pluginGeneration != pluginGeneration())
            return; // superseded: whoever ended it answers
        if (applied) {
            // Nothing captured leaves the document as it was: no undo step for it.
            if (!c.effectUpdates.empty())
                pushSessionUndo(previous);
            c.applied = true;
            c.sessionRevision = m_routing.sessionRevision;
            m_timers.sceneSave.start();
            if (storesScene(c.kind)) {
                if (startPluginSceneStore(capture))
                    return; // the driver reports again once the store has finished
                error = kStoreBusy;
                good = false;
            }
        } else {
            live = snapshot;
            good = false;
        }
    }

    const bool shutdown = c.kind == QLatin1String("shutdown");
    bool ok = good;
    if (!good && shutdown && !lost && !saves.audioStopping) {
        // The exit goes on with the last confirmed state, after a store of the current one when
        // there is time for it.
        ok = true;
        c.stateNotSaved = true;
        addWarning(c, error);
        c.applied = true;
        c.effectUpdates.clear();
        c.parameterSnapshots.clear();
        c.entries.clear();
        c.document = m_routing.sessionDocument;
        c.pluginGeneration = pluginGeneration();
        c.sessionRevision = m_routing.sessionRevision;
        if (!c.sceneStore && stateCaptureElapsedMs(c) <= kShutdownStoreAllowanceMs
            && !m_seams.deviceWork->isAudioEngaged()) {
            if (saves.sceneStoreRunning()) {
                c.sceneStore = saves.activeSceneStore;
                return;
            }
            if (startPluginSceneStore(capture))
                return;
        }
    } else if (!good && !c.sceneApplied) {
        m_timers.sceneSave.start();
    }

    prepared.capture.reset();
    if (!prepared.transaction)
        m_timers.pluginCapturePoll.stop();
    QJsonObject body = makeResult(ok, error);
    if (ok && !c.sceneApplied) {
        if (shutdown)
            m_power.wakeSnapshot.reset();
        // A scene store that ran and failed stored nothing: a shutdown then stores the scenes itself,
        // and stays when that fails too.
        const bool storeFailed = c.sceneStore && c.sceneStore->isFinished() && !c.sceneStore->ok;
        body = replayStateSaveCommand(c.kind, c.arguments, c.sceneStore ? !storeFailed : c.stateNotSaved);
        if (body.value(QStringLiteral("ok")).toBool() && c.kind == QLatin1String("scene")) {
            c.sceneApplied = true;
            c.pluginGeneration = pluginGeneration();
            c.sessionRevision = m_routing.sessionRevision;
            c.entries.clear();
            prepared.capture = capture;
            if (startPluginSceneStore(capture)) {
                m_timers.pluginCapturePoll.start();
                return; // answered after the store of the new scene
            }
            prepared.capture.reset();
            body = makeResult(false, kSwitchNotStored);
        }
    }

    const bool answeredOk = body.value(QStringLiteral("ok")).toBool();
    if (shutdown && answeredOk) {
        body.insert(QStringLiteral("accepted"), true);
        body.insert(QStringLiteral("stateSaved"), !c.stateNotSaved);
        if (c.stateNotSaved)
            body.insert(QStringLiteral("warning"), kShutdownWarning + c.warning);
    }
    m_errorText = answeredOk ? QString() : body.value(QStringLiteral("error")).toString();
    for (auto &[id, instance] : m_sessionGraph->pluginInstances)
        m_seams.plugins->admitPluginEditorJob(instance);
    publishState(true);
    body.insert(QStringLiteral("committedRevision"), double(m_control.stateRevision));
    c.reply = body;
    if (stateSaveRequesterCurrent(c))
        sendControlMessage(c.requester, controlLine(makeAck(body, c.requestId, c.ownerGeneration, c.faultEpoch)));
}

void Runtime::cancelPendingStateSaves()
{
    StateSaveState &saves = stateSaves();
    PluginInstanceMap &live = m_sessionGraph->pluginInstances;
    for (const auto &[id, instance] : live) {
        if (instance.control && !reservePluginControlSlot(saves.pluginControlSlots, instance.control->closeReceipt)) {
            saves.controlSlotsExhausted = true;
            latchExhaustedOwnership();
        }
    }
    for (const std::shared_ptr<ControlCloseReceipt> &receipt : saves.pluginControlSlots)
        if (receipt)
            receipt->word.fetch_or(kControlClosedBit, std::memory_order_acq_rel);

    if (preparedState().capture) {
        const bool wasStopping = std::exchange(saves.audioStopping, true);
        capturePluginStateForSessionChange(false, kAudioStopped);
        saves.audioStopping = wasStopping;
    }
    ++saves.audioStopGeneration;

    // The queued operations live on the instances' controls; they are answered once the instances
    // are gone.
    std::vector<std::shared_ptr<PluginJob>> jobs;
    for (const auto &[id, instance] : live) {
        if (instance.plugin
            && !(instance.control && (instance.control->operationFinished() || instance.control->retirementCaptureRequested())))
            instance.plugin->cancel();
        if (!instance.control)
            continue;
        for (const std::shared_ptr<PluginJob> &job : {instance.control->currentJob, instance.control->queuedJob})
            if (job)
                jobs.push_back(job);
    }
    live.clear();
    for (const std::shared_ptr<PluginJob> &job : jobs) {
        job->cancelled = true;
        finishPluginJob(job, false, kOperationsCancelled);
    }
}

} // namespace zolv::engine
