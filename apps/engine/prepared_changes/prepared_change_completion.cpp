// Drives a prepared session change to its end: every run first checks that nothing the change relies
// on has moved, then handles finished jobs (captured states into the candidate document, prepared
// plug-ins adopted into the new instances), changes phase and starts the next jobs. Every way out
// goes through commitSessionDocument.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/prepared_changes/plugin_parameter_snapshot.h"
#include "apps/engine/prepared_changes/prepared_change_marks.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "core/audio/engine/ownership/owner_state.h"
#include "core/session/document/session_operations.h"

#include <algorithm>

namespace zolv::engine {

namespace {

const QString kMicPrivacyRecover = QStringLiteral("micPrivacyRecover");

QString withId(const char *text, const QString &id)
{
    return QString::fromUtf8(text) + id;
}

// The first affected plug-in that was replaced, restarted, changed its parameters or status, lost its
// control pipe, faulted or was disabled or held; empty when none.
QString movedPlugin(const PendingPluginTransaction &change, const PluginInstanceMap &live, bool privacy)
{
    // The id is a key of all three maps because the setup fills isolatedPlugins, streamGenerations
    // and statisticsMarks together; an id added to the first alone would make at() throw here.
    for (const auto &[id, plugin] : change.isolatedPlugins) {
        const HostedPlugin::Statistics statistics = plugin->statistics();
        const auto instance = live.find(id);
        // A held plug-in must still show status 10, while any other must show status 1 to 3. Ids
        // in historyInvalidatedIds may also keep their error text, since the setup admitted them
        // with it; a fault reason, disabled or held fails both groups.
        const bool held = privacy || change.historyInvalidatedIds.contains(id);
        const bool unchanged = instance != live.end() && instance->second.plugin == plugin
            && plugin->streamGeneration() == change.streamGenerations.at(id)
            && statistics.parameterRevision == change.statisticsMarks.at(id)
            && (held ? statistics.status == 10 : isRunningStatus(statistics.status)) && plugin->controlAvailable()
            && (change.historyInvalidatedIds.contains(id) || instance->second.error.isEmpty())
            && !isFaultReason(statistics.faultReason) && !instance->second.disabled && !instance->second.held();
        if (!unchanged)
            return id;
    }
    return {};
}

} // namespace

// A cheap test that changes nothing in a pending change: true once the deadline is reached or at
// least one job has finished. Without a capture and a transaction there is nothing to run.
bool Runtime::preparedChangeWantsRun() const
{
    const PreparedChangeState &prepared = preparedState();
    if (!prepared.capture || !prepared.transaction)
        return false;
    // A job that never finishes must not hold the change past its deadline.
    if (prepared.steadyNow() >= prepared.transaction->deadline)
        return true;
    const auto &jobs = prepared.transaction->jobs;
    return std::any_of(jobs.begin(), jobs.end(),
                       [](const auto &entry) { return entry.second->finished.load(std::memory_order_acquire); });
}

// Runs once when the change is set up and again while it is pending. Progress lives in
// change.jobs, change.preparing and capture->nextIndex, so a run may return halfway and the next
// one resumes from there. The two local shared pointers keep the capture and the transaction alive
// even when a call below ends the change and clears the prepared state.
void Runtime::finishPreparedSessionChange()
{
    PreparedChangeState &prepared = preparedState();
    const std::shared_ptr<PluginCapture> capture = prepared.capture;
    const std::shared_ptr<PendingPluginTransaction> transaction = prepared.transaction;
    if (!capture || !transaction)
        return;
    PendingPluginTransaction &change = *transaction;
    const auto fail = [this](const QString &message) { commitSessionDocument(false, message); };

    // Tested before the audio check below, so a run at or past the deadline ends the change even
    // while audio is engaged.
    if (prepared.steadyNow() >= change.deadline)
        return fail(QStringLiteral("音源转移准备超时，原配置保持不变"));
    // Only a wait, not a failure: the change stays pending with its jobs untouched, and a later
    // run repeats every check from the top.
    if (m_seams.deviceWork->isAudioEngaged())
        return;
    QLocalSocket *client = connectedControlClient();
    // Generation 0 means that no reply has been attached yet, as in the first run, which happens
    // before the request is answered. The client and its generation are compared only after
    // attachPendingPluginReply has recorded them.
    const bool attached = capture->ownerGeneration != 0;
    if (capture->pluginGeneration != m_seams.plugins->pluginGeneration() || capture->sessionRevision != m_routing.sessionRevision
        || change.bindingRevision != m_routing.bindingRevision || change.audioStopCount != m_runningAudio.stopCount
        || change.ownerToken != ownership::tokenOf(std::uint32_t(m_audioState.ownershipClaim.wordValue()))
        || (attached && (capture->ownerGeneration != m_routing.ownerGeneration || capture->requester.data() != client)))
        return fail(QStringLiteral("转移期间连接、配置或安全状态已更改，未应用旧结果"));
    // The slot copies to prepare were derived from the routes at the start. A slot that has since
    // started, stopped or changed its source or play options could need other copies, so the whole
    // set of marks must be equal.
    if (soundEffectSlotMarks(m_seams.soundEffects->slotRoutes()) != change.slotSnapshot)
        return fail(QStringLiteral("音效播放路径在转移准备期间改变，请重新转移；当前播放保持不变"));
    const bool privacy = capture->kind == kMicPrivacyRecover;
    // An unmute has to act on the state it was asked for: same owner generation, a connected
    // client, microphone still muted and no emergency. The generation comes from the transaction,
    // so this check works even before a reply is attached.
    if (privacy && (change.ownerGeneration != m_routing.ownerGeneration || !client || !m_mixState.settings.micMuted || m_mixState.settings.emergency))
        return fail(QStringLiteral("麦克风隐私状态已改变，旧解除静音准备已取消"));
    PluginInstanceMap &live = m_sessionGraph->pluginInstances;
    if (const QString moved = movedPlugin(change, live, privacy); !moved.isEmpty())
        return fail(withId("准备期间插件实例、参数或安全状态已改变，原配置保持不变：", moved));

    // Harvests finished jobs in id order. The loop has no increment of its own because entries are
    // erased on the way; each path sets the next entry itself.
    for (auto entry = change.jobs.begin(); entry != change.jobs.end();) {
        const QString id = entry->first;
        const std::shared_ptr<PluginJob> job = entry->second;
        // The acquire load stands before every read of the job's result, state and guard, so that
        // what the worker wrote before a releasing store of the flag is visible here.
        if (!job->finished.load(std::memory_order_acquire)) {
            ++entry;
            continue;
        }
        if (!job->succeeded || job->cancelled)
            return fail(job->error.isEmpty() ? withId("音源转移插件准备失败，原配置保持不变：", id) : job->error);
        QJsonObject values;
        QString error;
        // First phase: the job captured state from a live plug-in. The live instance is only read;
        // its parameters are copied, completed with the captured state and values, and kept for
        // the replacement.
        if (!change.preparing) {
            if (!pluginParameterSnapshot(job->result, values, error))
                return fail(error);
            const PluginInstance &instance = live.at(id);
            QJsonObject parameters = instance.parameters;
            parameters.insert(QStringLiteral("state"), job->capturedState);
            parameters.insert(QStringLiteral("values"), values);
            parameters.insert(QStringLiteral("latencyFrames"), job->latencyFrames);
            parameters.insert(QStringLiteral("tailFrames"), job->tailFrames);
            // A microphone copy's state belongs to its origin effect, not to the document.
            if (!(privacy && !instance.originEffectId.isEmpty() && instance.originEffectId != id)) {
                // Writes the captured parameters into the candidate document, so that the document
                // committed later describes the same state as the new plug-ins. A patch that
                // cannot be applied ends the change.
                const QJsonObject patch = buildEffectParameterPatch(capture->document, id, parameters);
                if (!session::applySessionOperation(capture->document, QStringLiteral("effect.update"), patch, error))
                    return fail(error);
            }
            // Kept for the second phase, where replacements look up their parameters by their own
            // id or by that of their origin effect.
            capture->effectUpdates.try_emplace(id, parameters);
            capture->parameterSnapshots.try_emplace(id, job->result);
        } else {
            PluginInstance &instance = change.instances.at(id);
            // The new plug-in must report exactly the values it was given. If parameter "7" was
            // captured as 0.5 and comes back as 0.4, the objects differ and the change fails
            // instead of swapping in a different sound. An unreadable snapshot fails with its own
            // error text.
            const bool restored = job->preparedPlugin && pluginParameterSnapshot(job->result, values, error)
                && values == instance.parameters.value(QStringLiteral("values")).toObject()
                && isRunningStatus(job->preparedPlugin->status());
            if (!restored)
                return fail(error.isEmpty() ? withId("独立插件未恢复相同参数，原配置保持不变：", id) : error);
            // Only the record in change.instances is filled here. The live map stays as it is
            // until commitSessionDocument installs the whole set.
            instance.plugin = job->preparedPlugin;
            instance.sessionGeneration.reset();
            instance.info = job->result;
            instance.runSafety = job->preparedGuard;
            instance.disabled = job->preparedDisabled;
            if (!instance.control)
                instance.control = std::make_shared<PluginControl>();
            instance.control->plugin = job->preparedPlugin;
            instance.control->operationRecord = job->operationRecord;
            instance.control->retirement = job->retirement;
            // A guard that cannot record the success ends the change, even though the plug-in
            // itself was restored.
            if (job->preparedGuard && !job->preparedGuard->markSucceeded(error))
                return fail(error);
        }
        // Erased before finishPluginJob, so that an end of the change triggered by that call does
        // not finish the same job a second time.
        change.jobs.erase(entry);
        finishPluginJob(job, true, QString());
        // finishPluginJob publishes state, which may end this change or let another take its
        // place; in that case nothing below may touch it.
        if (prepared.capture != capture)
            return;
        // Searched anew by id, since the erased iterator is invalid and the map may have changed
        // during the call. With jobs "a" and "c" left after "b", this continues at "c".
        entry = change.jobs.upper_bound(id);
    }

    capture->activeJob = change.jobs.empty() ? nullptr : change.jobs.begin()->second;
    // The phase changes only when every capture has been started and harvested, because a
    // replacement needs the captured parameters of its origin. nextIndex returns to 0 and from now
    // on counts through captureInstanceIds.
    if (!change.preparing && capture->nextIndex == qsizetype(capture->entries.size()) && change.jobs.empty()) {
        change.preparing = true;
        capture->nextIndex = 0;
    }
    // Tested right after the phase change, so a change with nothing to prepare commits in the same
    // run.
    if (change.preparing && capture->nextIndex == change.captureInstanceIds.size() && change.jobs.empty())
        return commitSessionDocument(true, QString());

    // At most this many jobs run at once. For three entries outside a privacy recovery, one run
    // starts entry 0 and stops with nextIndex 1; entry 1 starts once the first job has been
    // harvested.
    const std::size_t limit = privacy ? 2 : 1;
    const qsizetype count = change.preparing ? change.captureInstanceIds.size() : qsizetype(capture->entries.size());
    while (capture->nextIndex < count && change.jobs.size() < limit) {
        PluginInstance *instance = nullptr;
        QString id;
        if (!change.preparing) {
            auto &target = capture->entries[std::size_t(capture->nextIndex)];
            id = target.first;
            const bool held = privacy || change.historyInvalidatedIds.contains(id);
            instance = &live.at(id);
            if (!m_seams.plugins->dispatchPluginJob(*instance, held ? QStringLiteral("privacyState") : QStringLiteral("transferState"),
                                                    QJsonObject()))
                return fail(withId("受影响插件状态捕获繁忙，原配置保持不变：", id));
            // The dispatch takes the instance by reference, so the control is read again
            // afterwards and stored with the entry.
            target.second = instance->control;
        } else {
            id = change.captureInstanceIds.at(capture->nextIndex);
            instance = &change.instances.at(id);
            // An instance whose own state was captured takes that; a slot copy has no entry of its
            // own and takes its origin's. If neither exists, it keeps the parameters from the
            // setup. This has to happen before the dispatch that prepares the plug-in.
            if (const auto own = capture->effectUpdates.find(id); own != capture->effectUpdates.end())
                instance->parameters = own->second;
            else if (const auto origin = capture->effectUpdates.find(instance->originEffectId); origin != capture->effectUpdates.end())
                instance->parameters = origin->second;
            if (!m_seams.plugins->dispatchPluginJob(*instance, QStringLiteral("prepare"),
                                                    QJsonObject{{QStringLiteral("sourceTransfer"), true}}))
                return fail(withId("独立插件准备容量不足，原配置保持不变：", id));
        }
        // A dispatch that leaves no current job adds nothing to wait for, yet nextIndex still
        // advances, so the entry is not dispatched twice.
        const std::shared_ptr<PluginJob> job = instance->control ? instance->control->currentJob : nullptr;
        if (job) {
            change.jobs.try_emplace(id, job);
            if (!capture->activeJob)
                capture->activeJob = job;
        }
        ++capture->nextIndex;
    }
    if (!m_timers.pluginCapturePoll.isActive())
        m_timers.pluginCapturePoll.start();
}

} // namespace zolv::engine
