#pragma once

#include "apps/engine/plugin_control/plugin_editor_owner.h"
#include "apps/engine/plugin_control/jobs/plugin_job_dispatch.h"
#include "apps/engine/plugin_control/jobs/plugin_job_task.h"
#include "apps/engine/plugin_control/plugin_recovery_timing.h"
#include "apps/engine/seams/plugin_hosting.h"

#include <QFutureWatcher>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace zolv::engine {

class Runtime;

// The engine's plug-in control: the instances of the session's "vst3" effects run isolated plug-ins,
// every operation on one runs as a job on its control thread, and the 100 ms pass completes the
// finished jobs, restarts plug-ins that ask for it, follows parameter changes and recovers plug-ins
// that stopped serving. It answers the "plugin…" ops and reports the instances in the state.
// Main thread only (the jobs' tasks run on their control threads).
class RuntimePluginControl final : public PluginHosting
{
public:
    explicit RuntimePluginControl(Runtime &runtime, PluginJobTaskRoots roots = defaultPluginJobTaskRoots());
    ~RuntimePluginControl() override;

    QJsonObject pluginCommand(const QString &op, const QJsonObject &args) override;
    bool isScanRunning() const override;
    void cancelScan() override;
    bool buildPluginInstances(const QJsonObject &document, session::GraphSpec &description,
                              PluginInstanceMap &instances, QString &error) override;
    void cancelOperationsForReload() override;
    void duplicatePluginState(QJsonObject &result, const QJsonObject &args, bool enabled) override;
    QJsonObject pluginInstanceStatus() const override;
    std::vector<HostedPluginFacts> hostedPlugins() const override;
    void requestPowerStateCapture(const QString &id) override;
    QJsonObject powerStateCapture(const QString &id) const override;
    std::uint64_t pluginGeneration() const override { return m_sessionGeneration; }
    bool dispatchPluginJob(PluginInstance &instance, const QString &kind, const QJsonObject &args) override;
    bool hasPendingJobs() const override { return !m_dispatch->jobs().empty(); }
    std::vector<std::shared_ptr<PluginJob>> pluginJobs() const override;
    void finishPluginJob(const std::shared_ptr<PluginJob> &job, bool succeeded, const QString &message) override;
    void admitPluginEditorJob(PluginInstance &instance) override { m_dispatch->launchQueuedPluginJob(instance); }
    void drainControlQueue() override;

    // A request's reply that names a job of this control ("pendingPluginJob"): the job answers it.
    bool attachPendingReply(const QJsonObject &reply, QObject *client, const QJsonValue &requestId,
                            std::uint64_t ownerGeneration, std::uint32_t faultEpoch) override;

    // The steady clock in milliseconds the recovery and refresh timing reads; unset: the Runtime's
    // settable steady clock when it has one, else the system's.
    void setClock(std::function<std::int64_t()> nowMs) { m_nowMs = std::move(nowMs); }
    // Where an editor owner window's process is read; unset: the desktop's X11 window facts.
    void setWindowClientPid(WindowClientPid windowClientPid) { m_windowClientPid = std::move(windowClientPid); }

private:
    PluginInstanceMap &instances() const;
    PluginInstance *instanceOfJob(const PluginJob &job, QString &key) const;
    void completeFinishedJobs();
    // `doneAtStart`: the job's task had ended when the walk began.
    void completeJob(const std::shared_ptr<PluginJob> &job, bool doneAtStart);
    bool applyJobResults(PluginJob &job, const QString &key, QString &error);
    bool applyPrepare(PluginJob &job, const QString &key, QString &error);
    bool applyParameters(PluginJob &job, const QString &key, QString &error);
    bool applyStateSave(PluginJob &job, const QString &key, QString &error);
    bool applyStateDuplicate(PluginJob &job, const QString &key, QString &error);
    // A finished "duplicateStored" job: checked again, the duplicate committed, the job ended.
    void completeStoredDuplicate(const std::shared_ptr<PluginJob> &job);
    void retryQueuedLoads();
    void requestRestarts();
    void refreshParameters();
    void recoveryPass();
    bool recoveryGateOpen() const;
    QJsonObject recoverPlugin(const QJsonObject &args);
    QJsonObject pluginJobOp(const QString &op, const QJsonObject &args);
    QJsonObject startPluginScan(const QJsonObject &args);
    QJsonObject cancelPluginScan(const QJsonObject &args);
    void pluginScanFinished(const QJsonObject &outcome);
    void prepareScanReadyInstances();
    std::int64_t nowMs() const;

    Runtime &m_runtime;
    PluginJobTaskRoots m_roots;
    std::uint64_t m_sessionGeneration = 0;
    std::unique_ptr<PluginJobDispatch> m_dispatch;
    QString m_retryTarget;
    QJsonObject m_recoveryTargets;
    // The newest scan's outcome ({"busy": true, "results": []} while it runs), its watcher (made on
    // the first scan, a child of the Runtime) and its cancel flag, shared with its task.
    QJsonObject m_scan;
    QFutureWatcher<QJsonObject> *m_scanWatcher = nullptr;
    std::shared_ptr<std::atomic<bool>> m_scanCancel;
    // The retirement records whose capture a system suspend asked for, by instance: they outlive
    // the instances, which the audio stop drops.
    std::map<QString, std::shared_ptr<PluginRetirementState>> m_powerCaptures;
    std::function<std::int64_t()> m_nowMs;
    SteadyAudioWindow m_steadyAudio;
    WindowClientPid m_windowClientPid = desktopWindowClientPid();
    bool m_draining = false;
};

// The engine program's plug-in control for this runtime.
std::unique_ptr<PluginHosting> makeRuntimePluginControl(Runtime &runtime);

} // namespace zolv::engine
