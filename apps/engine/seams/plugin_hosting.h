#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace zolv::session {
struct GraphSpec;
}

namespace zolv::engine {

// One hosted plug-in instance as the power and privacy handling read it.
struct HostedPluginFacts {
    QString id;                    // the instance id; "runtime:…" serves a sound-effect slot
    bool hasWorker = false;        // an isolated plug-in serves it
    bool pendingSlot = false;      // either of its two pending flags
    bool pendingOperation = false;
    bool hasPowerCapture = false;  // its control state holds a power-state capture record
    bool controlAvailable = false; // its control pipe is usable
    std::uint32_t status = 0;      // the isolated plug-in's status: 1 ready, 4 crashed, 5 protocol, 6 processing,
                                   // 10 history invalidated, 12 deadline overload, …
    std::uint64_t plugin = 0;      // which isolated plug-in serves it now; 0: none
    std::shared_ptr<HostedPlugin> hosted; // that plug-in
    bool hasControl = false;       // it has a control record
    QJsonObject effect;            // the instance's effect object
    QString stateSourceId;         // where its state comes from; empty: its own id
    bool disabled = false;
    bool faultRecord = false;
    bool guarded = false;
};

// Plug-in control and jobs. Main thread only.
class PluginHosting
{
public:
    virtual ~PluginHosting() = default;
    // Every operation whose name begins with "plugin".
    virtual QJsonObject pluginCommand(const QString &op, const QJsonObject &args) = 0;
    virtual bool isScanRunning() const = 0;
    // Sets the running scan's shared cancel flag.
    virtual void cancelScan() = 0;

    // A session graph application: creates or reuses an isolated plug-in for every "vst3" effect of
    // the document, binds them into the description's stages and fills instances. Without hosted
    // plug-ins there is nothing to build.
    virtual bool buildPluginInstances(const QJsonObject &document, session::GraphSpec &description,
                                      PluginInstanceMap &instances, QString &error)
    {
        Q_UNUSED(document);
        Q_UNUSED(description);
        Q_UNUSED(instances);
        Q_UNUSED(error);
        return true;
    }
    // Prepares the copy of a hosted plug-in's stored state for an "effect.duplicate" edit (`args`
    // without "action"); leaves `result` empty when the duplicate may go on, else writes the refusal
    // or the deferred reply. Nothing is hosted, so nothing to copy.
    virtual void duplicatePluginState(QJsonObject &result, const QJsonObject &args, bool enabled)
    {
        Q_UNUSED(result);
        Q_UNUSED(args);
        Q_UNUSED(enabled);
    }
    // A whole-session reload cancels the pending plug-in operations of the old session.
    virtual void cancelOperationsForReload() {}
    // The instance status document: {"instances": {key: {"status": text}}}; empty while nothing
    // is hosted.
    virtual QJsonObject pluginInstanceStatus() const { return {}; }
    // The hosted instances now; none while no plug-in is hosted.
    virtual std::vector<HostedPluginFacts> hostedPlugins() const { return {}; }
    // Sets the capture request of the instance's power-state record (the state is carried over a sleep).
    virtual void requestPowerStateCapture(const QString &id) { Q_UNUSED(id); }
    // What the capture asked for the instance left: {"finished", "ok", "error", "state",
    // "parameterSnapshot"} once it ran; empty while it has not (or none was asked).
    virtual QJsonObject powerStateCapture(const QString &id) const
    {
        Q_UNUSED(id);
        return {};
    }

    // The plug-in session generation: raised when a session reload cancels the old plug-in work.
    virtual std::uint64_t pluginGeneration() const { return 0; }
    // Admits a job of `kind` for the instance: numbered from operationCounter, it becomes the current
    // job of the instance's control (made when it has none), or waits in its queued slot. False when
    // it cannot be admitted now. Without plug-in hosting no job is ever admitted.
    virtual bool dispatchPluginJob(PluginInstance &instance, const QString &kind, const QJsonObject &args)
    {
        Q_UNUSED(instance);
        Q_UNUSED(kind);
        Q_UNUSED(args);
        return false;
    }
    // Some plug-in job is admitted and has not ended.
    virtual bool hasPendingJobs() const { return false; }
    // The job table: every admitted job that has not been finished through finishPluginJob yet.
    virtual std::vector<std::shared_ptr<PluginJob>> pluginJobs() const { return {}; }
    // Ends the job with this outcome and forgets it. It may complete other plug-in work: callers
    // re-check what they were driving afterwards.
    virtual void finishPluginJob(const std::shared_ptr<PluginJob> &job, bool succeeded, const QString &message)
    {
        job->succeeded = succeeded;
        job->error = message;
        job->finished.store(true, std::memory_order_release);
    }
    // A request's reply that names one of its jobs ("pendingPluginJob"): true when the job now
    // answers the request when it ends.
    virtual bool attachPendingReply(const QJsonObject &reply, QObject *client, const QJsonValue &requestId,
                                    std::uint64_t ownerGeneration, std::uint32_t faultEpoch)
    {
        Q_UNUSED(reply);
        Q_UNUSED(client);
        Q_UNUSED(requestId);
        Q_UNUSED(ownerGeneration);
        Q_UNUSED(faultEpoch);
        return false;
    }
    // Lets the instance start its queued operation when nothing else runs on its control.
    virtual void admitPluginEditorJob(PluginInstance &instance) { Q_UNUSED(instance); }

    // Every plug-in job, capture and prepared instance record takes the next value; it holds the
    // last value given out.
    std::uint64_t operationCounter = 0;
    // The device tick's turn of the queued plug-in control work.
    virtual void drainControlQueue() {}
};

} // namespace zolv::engine
