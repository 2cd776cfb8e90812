// Admission of "sceneSave", "scene", "sessionCapture" and "shutdown": refusals change nothing; an
// operation with no hosted plug-in to capture runs at once; otherwise the pending capture is made,
// driven once, and the reply names it until its completion answers.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/state_save/state_save_state.h"

#include <utility>

namespace zolv::engine {

namespace {

// A "shutdown" with more gives up at once; any other operation is refused.
constexpr std::size_t kMaxCapturedPlugins = 64;

// The comparison is case-sensitive, so "Chat" is refused as a target while "chat" is accepted.
const QStringList kSwitchableScenes{QStringLiteral("workspace"), QStringLiteral("singing"), QStringLiteral("chat"),
                                    QStringLiteral("gaming"),    QStringLiteral("sales"),   QStringLiteral("radio")};

bool controlBusy(const PluginInstance &instance)
{
    // An instance that has no control yet counts as idle; a queued job counts as busy even when
    // none is running.
    return instance.control && (instance.control->currentJob || instance.control->queuedJob);
}

QJsonObject pendingCaptureReply(std::uint64_t number)
{
    // JSON numbers are doubles, so the number stays exact up to 2^53.
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("pendingPluginCapture"), double(number)}};
}

} // namespace

StateSaveState &Runtime::stateSaves() const
{
    // Created on first use, even through a const caller; later calls share the same state.
    if (!m_stateSaves)
        m_stateSaves = std::make_shared<StateSaveState>();
    return *m_stateSaves;
}

// The sum moves when either counter does. With a reload count of 4 and one audio stop, a capture
// is stamped 5; another stop makes it 6, and finishPluginStateCapture then fails that capture as
// stale.
std::uint64_t Runtime::pluginGeneration() const
{
    return m_seams.plugins->pluginGeneration() + stateSaves().audioStopGeneration;
}

bool Runtime::isSceneStoreRunning() const
{
    return stateSaves().sceneStoreRunning() || m_seams.commits->isSceneStoreRunning();
}

bool Runtime::isCapturePending() const
{
    return preparedState().capture != nullptr || m_seams.commits->isCapturePending();
}

bool Runtime::isRetirementPending() const
{
    const StateSaveState &saves = stateSaves();
    // Qualified because the member of the same name hides the free function.
    return zolv::engine::isRetirementPending(saves.controlSlotsExhausted, saves.pluginControlSlots);
}

bool Runtime::replayStateStored() const
{
    // The stored flag counts only while a replay has its mark set; at other times the answer is
    // false.
    return m_captureDone && stateSaves().replayStateStored;
}

QJsonObject Runtime::replayStateSaveCommand(const QString &op, const QJsonObject &args, bool stateStored)
{
    StateSaveState &saves = stateSaves();
    // The mark lets the operation past the capture gate, so that it runs instead of capturing again.
    const bool wasReplaying = std::exchange(m_captureDone, true);
    // Both marks return to their former values instead of being cleared, so a replay nested in
    // another leaves the outer one's marks intact.
    const bool wasStored = std::exchange(saves.replayStateStored, stateStored);
    QJsonObject reply = executeCommand(op, args);
    m_captureDone = wasReplaying;
    saves.replayStateStored = wasStored;
    return reply;
}

QJsonObject Runtime::saveStateCommand(const QString &op, const QJsonObject &args)
{
    PreparedChangeState &prepared = preparedState();
    const bool shutdown = op == QLatin1String("shutdown");
    const bool storeBusy = isSceneStoreRunning();
    if (!shutdown && (prepared.capture || storeBusy))
        return makeResult(false, QStringLiteral("插件状态保存尚未完成，请勿重复保存"));
    if (op == QLatin1String("scene")) {
        const QJsonValue name = args.value(QStringLiteral("name"));
        if (args.size() != 1 || !name.isString() || !kSwitchableScenes.contains(name.toString()))
            return makeResult(false, QStringLiteral("场景保存目标无效"));
        // Choosing the current scene succeeds without capturing or storing anything.
        if (name.toString() == m_routing.sceneName)
            return makeResult(true, QString());
    } else if (!args.isEmpty()) {
        return makeResult(false, QStringLiteral("保存状态不接受额外参数"));
    }

    // Only a shutdown gets here with a capture pending. A repeated shutdown is given the number of
    // the first; any other capture is failed through the completion so that the exit can take its
    // place.
    if (prepared.capture) {
        if (prepared.capture->kind == QLatin1String("shutdown"))
            return pendingCaptureReply(prepared.capture->number);
        capturePluginStateForSessionChange(false, QStringLiteral("退出已取消未完成的保存；保留最近确认状态"));
    }

    bool pluginControlBusy = false;
    for (const auto &[id, instance] : m_sessionGraph->pluginInstances) {
        if (!controlBusy(instance))
            continue;
        if (!shutdown)
            return makeResult(false, QStringLiteral("插件控制操作尚未结束，未保存过期状态；请稍后重试"));
        // A shutdown is not refused here: it goes on to become the pending capture and is then
        // failed through the completion, which fills its reply.
        pluginControlBusy = true;
        break;
    }

    auto capture = std::make_shared<PluginCapture>();
    capture->number = ++m_seams.plugins->operationCounter;
    // The generation and revisions are stamped now because the driver compares them on later
    // passes and rejects the capture if the session moved meanwhile.
    capture->pluginGeneration = pluginGeneration();
    capture->sessionRevision = m_routing.sessionRevision;
    capture->kind = op;
    capture->arguments = args;
    // A working copy: captured states are patched into it, leaving the session's own document
    // untouched until the completion.
    capture->document = m_routing.sessionDocument;
    capture->bindingRevision = m_routing.bindingRevision;
    capture->routing = routingConfigurationJson();
    capture->elapsed.start();
    capture->startedNs = prepared.steadyNow();
    const PluginInstanceMap &live = m_sessionGraph->pluginInstances;
    // Entries follow the document's order, not the live map's. An effect without a live, loaded
    // plug-in is skipped and keeps the state the document already holds.
    for (const char *list : {"channels", "sends", "mixes"}) {
        for (const QJsonValue &owner : m_routing.sessionDocument.value(QLatin1String(list)).toArray()) {
            for (const QJsonValue &value : owner.toObject().value(QStringLiteral("effects")).toArray()) {
                const QJsonObject effect = value.toObject();
                if (effect.value(QStringLiteral("type")).toString() != QLatin1String("vst3"))
                    continue;
                const QString id = effect.value(QStringLiteral("id")).toString();
                const auto instance = live.find(id);
                if (instance != live.end() && instance->second.plugin)
                    capture->entries.emplace_back(id, instance->second.control);
            }
        }
    }
    // States still held from a system sleep have to reach the document before exit; the driver
    // applies them when this flag is set. Audio must not restart on the way out.
    if (shutdown && m_power.wakeSnapshot && !m_power.wakeSnapshot->sessionPrepared && !m_power.wakeSnapshot->pluginStates.isEmpty()) {
        capture->wakeStates = true;
        m_power.wakeSnapshot->restartAudio = false;
    }

    // A shutdown with no entries still takes the pending path below, since held wake states and
    // the exit itself are handled there.
    if (capture->entries.empty() && !shutdown) {
        QJsonObject reply = replayStateSaveCommand(op, args, false);
        if (op == QLatin1String("sessionCapture")) {
            // Published first, so that the revision put in the reply is the one current after the
            // operation.
            publishState(true);
            reply.insert(QStringLiteral("committedRevision"), double(m_control.stateRevision));
        }
        return reply;
    }
    // Exactly 64 plug-ins are accepted; 65 are over the limit.
    const bool overLimit = capture->entries.size() > kMaxCapturedPlugins;
    if (overLimit && !shutdown)
        return makeResult(false, QStringLiteral("插件状态捕获超过实例上限"));

    // Has to be set before either call below, because both work on the pending capture and not on
    // an argument.
    prepared.capture = capture;
    m_timers.sceneSave.stop();
    if (shutdown && (storeBusy || pluginControlBusy || overLimit))
        capturePluginStateForSessionChange(false, QStringLiteral("插件控制或保存仍忙；已保留最近确认状态"));
    else
        finishPluginStateCapture();

    // The first pass may already have completed or failed the capture. The local pointer keeps it
    // alive, so its reply can still be read.
    if (prepared.capture != capture)
        return capture->reply;
    if (!m_timers.pluginCapturePoll.isActive())
        m_timers.pluginCapturePoll.start();
    publishState(true);
    return pendingCaptureReply(capture->number);
}

} // namespace zolv::engine
