#pragma once

#include "apps/engine/session_graph/control_close_receipt.h"
#include "plugins/run_safety/plugin_run_safety.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace zolv::plugins {
class ControlWorker;
}

namespace zolv::engine {

// What a session graph application reads of one isolated plug-in instance. The plug-in control
// subsystem owns the instances; an application only compares them by identity and reads these.
class HostedPlugin
{
public:
    static constexpr int kReady = 1;

    virtual ~HostedPlugin() = default;
    virtual std::uint32_t latencyFrames() const = 0;
    // Unsigned: a worker may report "endless" as the largest value.
    virtual std::uint64_t tailFrames() const = 0;
    virtual int status() const = 0;
    // False once the worker was told to stop through its shared audio block; true without a block.
    virtual bool workerSettled() const = 0;

    // What the checks of a prepared session change read besides the status.
    struct Statistics
    {
        int status = 0;
        int faultReason = 1; // 1: none; 4 crashed, 5 protocol, 6 processing, 12 deadline overload
        bool controlAvailable = false;
        bool terminationRequested = false;
        std::uint64_t parameterRevision = 0; // the worker's count of parameter changes
        // The audio side's counts: blocks the worker processed, callbacks it missed, blocks late.
        std::uint64_t processedBlocks = 0;
        std::uint64_t missedCallbacks = 0;
        std::uint64_t lateBlocks = 0;
    };
    virtual Statistics statistics() const
    {
        Statistics statistics;
        statistics.status = status();
        statistics.controlAvailable = controlAvailable();
        return statistics;
    }
    // The worker's control pipe is still usable.
    virtual bool controlAvailable() const { return true; }
    virtual std::uint64_t streamGeneration() const { return 0; }
    // 0 when a block of `expectedLatency` frames (-1: any) would be processed now; else not ready.
    virtual int readiness(std::int64_t expectedLatency) const
    {
        (void)expectedLatency;
        const int current = status();
        return current >= 1 && current <= 3 ? 0 : 3;
    }
    // The worker can hand out its state while it keeps processing.
    virtual bool supportsActiveStateSnapshot() const { return false; }
    // Abandons the worker's outstanding work (an audio stop, a capture that must not wait).
    virtual void cancel() {}
};

struct PluginControl;

// What the control thread leaves of a prepared plug-in's retirement: the main thread asks for a
// capture of the plug-in's state (before the plug-in's last owner lets it go), the retirement handler
// reports whether it stored one.
struct PluginRetirementState
{
    bool captureRequested = false;
    bool completed = false;
    bool saved = false;
    QString error;
    QJsonValue state = QJsonValue(QJsonValue::Null);
    QJsonObject metadata;
    // Set last (release) once the capture ran: the main thread reads the fields above only after it.
    std::atomic<bool> reported{false};
};

// The healthy run of a recovered plug-in: since when it runs steadily and when its processed blocks
// last advanced (steady-clock ms, 0: not tracked), and the counters seen last.
struct PluginHealthTracker
{
    std::int64_t stableSince = 0;
    std::int64_t lastAdvance = 0;
    std::uint64_t streamGeneration = 0;
    std::uint64_t processedBlocks = 0;
    std::uint64_t missedCallbacks = 0;
    std::uint64_t lateBlocks = 0;
};

// One plug-in job. It runs on its instance's control thread; the main thread reads its fields only
// after `finished` is set (release/acquire).
struct PluginJob
{
    QString kind; // "captureState", "transferState", "privacyState", "prepare", …
    QJsonObject arguments;
    std::uint64_t number = 0;
    std::uint64_t pluginGeneration = 0;
    std::weak_ptr<PluginControl> control;
    std::atomic<bool> finished{false};
    bool succeeded = false;
    bool cancelled = false;
    QString error;
    QJsonObject result; // a parameter snapshot
    QJsonValue capturedState;
    std::int32_t latencyFrames = 0;
    std::int32_t tailFrames = 0;
    // A finished "prepare" job: the prepared plug-in and what goes with it.
    std::shared_ptr<HostedPlugin> preparedPlugin;
    std::shared_ptr<PluginRunSafety> preparedGuard;
    // What the prepared plug-in's retirement on its control thread leaves (its state when asked).
    std::shared_ptr<PluginRetirementState> retirement;
    bool preparedDisabled = false;
    // The job's plug-in faulted while it ran.
    bool faulted = false;
    std::shared_ptr<void> operationRecord;

    // The request that waits for this job's acknowledgement (attached after the handler's reply).
    QPointer<QObject> replyClient;
    QJsonValue requestId = QJsonValue(QJsonValue::Null);
    std::uint64_t replyOwnerGeneration = 0;
    std::uint32_t replyFaultEpoch = 0;
    // The option "recoveryRevision" as a decimal id; 0 when absent.
    std::uint64_t recoveryRevision = 0;
    // Keeps the temporary control of a job on an instance that is in no map alive.
    std::shared_ptr<PluginControl> heldControl;

    // What the job's task works on, copied from its instance when the task is posted: the instance
    // key, its effect parameters, its plug-in with that plug-in's run guard, and its control thread.
    QString instanceId;
    QJsonObject taskParameters;
    std::shared_ptr<HostedPlugin> taskPlugin;
    std::shared_ptr<PluginRunSafety> taskRunGuard;
    std::weak_ptr<zolv::plugins::ControlWorker> taskWorker;
    // Bit 0 set with `cancelled`: what the task, the isolated plug-in and the state store poll.
    std::uint8_t cancelFlag = 0;
    // A "prepare": its run guard refused the run while the plug-in awaits revalidation.
    bool awaitingRevalidation = false;
    // A state save: the new document state value.
    QJsonValue stateValue;
    // A "pluginStateSave" tied to a closed editor ("expectedEditor") and a "duplicateState": the
    // plug-in, the stream generation, the parameter revision and the tail frames its capture belongs to.
    bool editorBound = false;
    std::weak_ptr<HostedPlugin> capturedPlugin;
    std::uint64_t capturedStreamGeneration = 0;
    std::uint64_t capturedParameterRevision = 0;
    std::uint64_t capturedTailFrames = 0;

    // Marks the job cancelled for the main thread and for its task.
    void markCancelled()
    {
        cancelled = true;
        std::atomic_ref<std::uint8_t>(cancelFlag).store(1, std::memory_order_release);
    }
};

// The control state of one instance: the job running on its control thread and the one waiting.
struct PluginControl
{
    // The instance's control thread; empty for a control made without one.
    std::shared_ptr<zolv::plugins::ControlWorker> worker;
    std::shared_ptr<PluginJob> currentJob;
    std::shared_ptr<PluginJob> queuedJob;
    std::weak_ptr<HostedPlugin> plugin;
    // Begins with an atomic flag byte whose bit 0 the control thread sets once the operation ended.
    std::shared_ptr<void> operationRecord;
    // The retirement record of `plugin`, handed over by the prepare job that made it.
    std::shared_ptr<PluginRetirementState> retirement;
    bool busy = false;
    // The highest worker state generation whose parameter refresh was refused or failed.
    std::uint64_t knownParameterRevision = 0;
    // When the last parameter refresh was asked or an editor job completed (steady ms; -1: never).
    std::int64_t lastRefreshMs = -1;
    // A finished scan found this instance's module usable: it is prepared again once it holds
    // neither a plug-in nor a run guard.
    bool scanReadinessPending = false;
    // The control worker's close receipt, shared with its thread: bit 31 of its word set, it takes no
    // further task; the low bits count the tasks still posted.
    std::shared_ptr<ControlCloseReceipt> closeReceipt = std::make_shared<ControlCloseReceipt>();

    bool operationFinished() const
    {
        return operationRecord && (static_cast<const std::atomic<std::uint8_t> *>(operationRecord.get())->load() & 1u) != 0;
    }
    // The plug-in's state is to be captured at its retirement: it must not be cancelled before.
    bool retirementCaptureRequested() const { return retirement && retirement->captureRequested; }
};

// One "vst3" effect of a document (or a sound-effect slot copy keyed "runtime:<key>") with the
// parameters its instance holds and its plug-in, which may be absent.
struct PluginInstance
{
    QJsonObject parameters;
    std::shared_ptr<HostedPlugin> plugin;

    QJsonObject info;        // the last parameter snapshot
    QJsonObject editorState; // "editorOpen"
    std::shared_ptr<PluginControl> control;
    // The control an enable's "prepare" job took the place of: kept until that job ends.
    std::shared_ptr<PluginControl> setAsideControl;
    QString error;           // the recorded fault's text; empty when none
    QString originEffectId;  // the effect a runtime copy was made from; empty for a direct instance
    QString key;             // its key in the instance map, set by the instance build
    std::shared_ptr<PluginRunSafety> runSafety;
    bool disabled = false;
    // A fault was reported for the instance's plug-in (a prepare job's, or its run safety's refusal).
    bool faulted = false;
    bool replayRequired = false;
    // A prepare was refused for lack of control capacity; the instance waits to be loaded automatically.
    bool automaticLoadQueued = false;
    std::uint64_t instanceNumber = 0;
    std::optional<std::uint64_t> sessionGeneration;
    // Automatic recovery bookkeeping.
    std::int32_t automaticRecoveryAttempts = 0;
    std::int64_t automaticRecoveryQueuedAt = 0;
    bool automaticRecoveryPending = false;
    bool softRecovery = false;
    std::shared_ptr<PluginJob> recoveryJob;
    PluginHealthTracker health;
    // The last prepare's run guard refused it while the plug-in awaits revalidation: one automatic
    // retry with the startup deadline may follow.
    bool inactiveRetryAllowed = false;
    bool inactiveRetryUsed = false;
    // A plug-in of a switched-off effect was prepared again once for these owner generation, binding
    // revision and session revision.
    bool inactivePreparationDone = false;
    std::uint64_t inactiveOwnerGeneration = 0;
    std::uint64_t inactiveBindingRevision = 0;
    std::uint64_t inactiveSessionRevision = 0;

    bool held() const { return runSafety && runSafety->held(); }
};

// Effect id -> instance, ordered by the ids.
using PluginInstanceMap = std::map<QString, PluginInstance>;

// 64-bit effect key -> plug-in; two indexes are equal only when they hold the same keys with the
// very same plug-ins.
using PluginInstanceIndex = std::map<std::uint64_t, std::shared_ptr<HostedPlugin>>;

// The key of an effect id: the decimal number after "runtime:" for sound-effect slot instances,
// else fnv1a64 of the id.
std::uint64_t pluginEffectKey(const QString &effectId);

// The index of an instance map; when two ids give one key the first in id order wins.
PluginInstanceIndex indexPluginInstances(const PluginInstanceMap &instances);

} // namespace zolv::engine
