#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace zolv::plugins {
class ControlWorker;
}

namespace zolv::engine {

// What job admission and completion read of the runtime and do there. Unset hooks read as "no"
// (and do nothing).
struct PluginJobHost
{
    std::function<bool()> audioEngaged;
    std::function<bool()> capturePending;
    std::function<bool()> workspaceImportPreparing;
    // Puts the new worker's close receipt into the runtime's control slots; false when all are taken.
    std::function<bool(const std::shared_ptr<plugins::ControlWorker> &worker)> reserveControlSlot;
    // What the job does on its instance's control thread (set `succeeded`, `error` and the results;
    // the task boundary sets `finished`). Runs on the control thread only.
    std::function<void(PluginJob &job)> jobBody;
    // A job with a promise has finished and is still registered: the queued-operation pass.
    std::function<void()> drainControlQueue;
    std::function<void(bool force)> publishState;
    // The reply client is still the current control client of the same owner generation.
    std::function<bool(const PluginJob &job)> replyClientCurrent;
    // Sends the deferred acknowledgement of `job` with this body (the runtime wraps it with the
    // request id, owner generation and fault epoch kept on the job).
    std::function<void(const PluginJob &job, const QJsonObject &body)> sendAcknowledgement;
    std::function<std::uint64_t()> committedRevision;
    std::function<std::uint64_t()> sessionRevision;
    // Ends a pending plug-in state capture as failed with this message (a session reload).
    std::function<void(const QString &message)> endPendingCapture;
};

// The main thread's side of plug-in jobs: admission onto an instance's control (made with its control
// thread on first use), the launch of the job's task on that thread, the start of a waiting job, the
// completion with its deferred acknowledgement, and the cancel of everything on a session reload.
// Main thread only; the job's fields cross to the control thread and back through the job itself
// (`finished` written last, with release order).
//
// Field names of the records: a job's `finished` is its done flag, `succeeded` its ok, `pluginGeneration`
// the plug-in session generation at dispatch; an instance's `error` is its message, `instanceNumber` its
// generation, `sessionGeneration` its editor session and `editorState` its editor metadata.
class PluginJobDispatch
{
public:
    // `serialCounter` numbers jobs and fresh instances alike; both counters belong to the runtime.
    PluginJobDispatch(PluginJobHost host, std::uint64_t &serialCounter, std::uint64_t &sessionGeneration);
    ~PluginJobDispatch();

    // True when the job was started or put to wait; a refusal may set the instance's message or its
    // automatic load flag.
    bool dispatchPluginJob(PluginInstance &instance, const QString &kind, const QJsonObject &options);
    // Posts the job's task to the instance's control thread; true when the thread took it.
    bool launchPluginJob(PluginInstance &instance, const std::shared_ptr<PluginJob> &job);
    // Starts the waiting job when nothing runs.
    void launchQueuedPluginJob(PluginInstance &instance);
    // Completes a registered job once: detached from its control, a forced state push, then the
    // deferred acknowledgement to a still current client, and it is forgotten.
    void finishPluginJob(const std::shared_ptr<PluginJob> &job, bool succeeded, const QString &error);
    // True when `reply` names a registered job ("pendingPluginJob"); the request then waits for it.
    bool attachPendingPluginReply(const QJsonObject &reply, QObject *client, const QJsonValue &requestId,
                                  std::uint64_t ownerGeneration, std::uint32_t faultEpoch);
    // A whole-session reload: the pending capture ends, the session generation rises, instances with a
    // running job leave the map (their plug-ins cancelled), and every registered job ends, in
    // ascending number, with "会话已重新加载，旧插件操作已取消".
    void cancelPluginOperationsForReload(PluginInstanceMap &instances);

    // The instance map the acknowledgement of an editor job reads; none unless set.
    void setInstances(const PluginInstanceMap *instances) { m_instances = instances; }
    const std::map<std::uint64_t, std::shared_ptr<PluginJob>> &jobs() const { return m_jobs; }

private:
    QJsonObject acknowledgementBody(const PluginJob &job, bool succeeded, const QString &error) const;

    PluginJobHost m_host;
    std::uint64_t &m_serialCounter;
    std::uint64_t &m_sessionGeneration;
    // Owns the watchers of the jobs' promises, so that none outlives the dispatch.
    std::unique_ptr<QObject> m_watchers;
    const PluginInstanceMap *m_instances = nullptr;
    std::map<std::uint64_t, std::shared_ptr<PluginJob>> m_jobs;
};

} // namespace zolv::engine
