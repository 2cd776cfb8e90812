/*
 * Runs one plug-in job to its end and leaves the outcome in the job: success, error text,
 * metadata, stored state, latency and tail. runPluginJobTask picks a handler by the job's kind;
 * the handlers drive the existing plug-in through PluginTaskOperations, while a preparation
 * creates a new one under a run guard. Handlers put failures in job.error or in a shared message
 * and return early; the dispatcher merges the two at the end. Handlers that store a state take a
 * large-state slot first, then capture, parse the metadata and store. The guard of a prepared
 * plug-in lives on in its retirement callback.
 */
#include "apps/engine/plugin_control/jobs/plugin_job_task.h"

#include "apps/engine/plugin_control/jobs/isolated_hosted_plugin.h"
#include "apps/engine/plugin_control/jobs/plugin_job_rules.h"
#include "apps/engine/plugin_control/jobs/plugin_metadata.h"
#include "apps/engine/plugin_control/jobs/plugin_prepare_options.h"
#include "apps/engine/prepared_changes/plugin_parameter_snapshot.h"
#include "apps/engine/storage/isolated_storage.h"
#include "plugins/control/control_worker.h"
#include "plugins/control/plugin_run_report.h"
#include "plugins/scan/scan_approval.h"
#include "plugins/state/plugin_state_reference.h"
#include "plugins/state/plugin_state_store.h"

#include <QStandardPaths>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

namespace zolv::engine {

namespace {

using plugins::IsolatedPlugin;

// Inclusive limit on the raw state in stateSave: 44739280 bytes pass, one more makes the save
// throw before anything is stored.
constexpr qsizetype kMaxSavedStateBytes = 44739280;
// How long a job waits for a large-state slot. The capture at retirement passes a shorter 1000 of
// its own.
constexpr int kStateSlotWaitMs = 55000;

const QString kCancelledBeforeRun = QStringLiteral("插件操作已取消");
const QString kNoPlugin = QStringLiteral("插件实例已不可用，未执行该操作");
const QString kUnknownKind = QStringLiteral("未知插件控制操作，已拒绝执行");
const QString kNoMessage = QStringLiteral("插件操作已取消或未完成");
const QString kStateTooLarge = QStringLiteral("插件状态或元数据超出宿主上限，保留上次成功状态");
const QString kPrepareCancelled = QStringLiteral("插件准备已取消，未运行插件");
const QString kRetirementCaptureIncomplete = QStringLiteral("插件休眠状态捕获未完成");
const QString kRetirementCaptureFault = QStringLiteral("插件休眠状态捕获发生异常，未确认保存成功");
const QString kStateChangedWhileSaving = QStringLiteral("插件状态在保存期间发生变化，保留上次保存状态，请稍后重试");
constexpr int kScanApprovalDeadlineMs = 15000;
// The plug-in's history was invalidated: it plays no more, and its exit state may be captured.
constexpr int kHistoryInvalidated = 10;

// Test seams, set from the main thread while earlier jobs' tasks may still read them on their
// control threads: each is swapped whole, and a task keeps the one it loaded alive while it runs.
std::atomic<std::shared_ptr<const PluginRunAdmission>> &runAdmissionOverride()
{
    // Built on first use, so it does not depend on the initialization order of other statics. A
    // null pointer means no replacement is set.
    static std::atomic<std::shared_ptr<const PluginRunAdmission>> admission;
    return admission;
}

std::atomic<std::shared_ptr<const std::function<void()>>> &retirementObserver()
{
    static std::atomic<std::shared_ptr<const std::function<void()>>> observer;
    return observer;
}

// Both users of a run guard, storedStateCheck and prepare, come through here, so one replacement
// covers them both. They take a null result as a refusal and go no further.
std::shared_ptr<PluginRunSafety> admitRun(const QString &root, const PluginRunSafety::Request &request, bool retry,
                                          const std::uint8_t *cancelFlag, QString &error,
                                          PluginRunSafety::AdmissionMode mode, const QString &token,
                                          bool *awaitingRevalidation)
{
    // The loaded pointer stays in scope until the call returns, so a swap on another thread cannot
    // destroy the function while it runs. The acquire load pairs with the release store in
    // overridePluginRunAdmission.
    if (const std::shared_ptr<const PluginRunAdmission> replaced = runAdmissionOverride().load(std::memory_order_acquire);
        replaced && *replaced)
        return (*replaced)(root, request, retry, cancelFlag, error, mode, token, awaitingRevalidation);
    return PluginRunSafety::acquire(root, request, retry, cancelFlag, error, mode, token, awaitingRevalidation);
}

bool isCancelled(const PluginJob &job)
{
    // Only the lowest bit means cancelled: a flag of 3 is cancelled, 2 is not. The const_cast is
    // there because atomic_ref needs a non-const object, and the flag may be set while the job is
    // being read here.
    return (std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t &>(job.cancelFlag)).load(std::memory_order_acquire) & 1u) != 0;
}

// The callback refers to the job and copies nothing, so it must not be kept beyond the job's
// lifetime.
plugins::CancelCallback cancelCallback(const PluginJob &job)
{
    return [&job] { return isCancelled(job); };
}

// prepare tests both the fault reason and the status of the old run against these codes; a match
// on either is enough to record evidence.
bool isTaskFault(std::uint32_t code)
{
    return code == 4 || code == 5 || code == 6 || code == 12;
}

std::int32_t clampedTail(std::uint64_t tail)
{
    // The minimum is taken in 64 bits before narrowing, so a long tail saturates instead of
    // wrapping: 3000000000 becomes 2147483647, and 48000 stays as it is.
    return std::int32_t(std::min<std::uint64_t>(tail, std::uint64_t(std::numeric_limits<std::int32_t>::max())));
}

// A stored state is an object or a non-empty string. For anything else, such as a missing value,
// prepare skips the restore and goes on with an empty payload.
bool hasStoredState(const QJsonValue &state)
{
    return state.isObject() || (state.isString() && !state.toString().isEmpty());
}

// Reads the worker's info reply into the job's metadata (from a running or a just created plug-in).
template <typename Plugin>
bool readMetadata(PluginJob &job, Plugin &plugin, QString &message,
                  const QJsonValue &selection = QJsonValue(QJsonValue::Undefined), bool tolerateTimeout = false)
{
    // A failed request leaves its text in `message`, a reply that does not parse in job.error.
    // Callers need not tell them apart, because the dispatcher falls back to `message` when
    // job.error is empty.
    QByteArray info;
    if (!plugin.info(info, message, tolerateTimeout))
        return false;
    return parsePluginMetadata(info, job.result, job.error, selection);
}

std::uint64_t metadataRevision(const QJsonObject &metadata)
{
    // A revision that is missing or no decimal text counts as 0, so the comparison with a snapshot
    // of, say, revision 7 fails instead of passing by accident.
    return parseDecimalId(metadata.value(QStringLiteral("parameterRevision"))).value_or(0);
}

PluginRunSafety::Request runRequest(const PluginJob &job, const PluginJobTaskRoots &roots)
{
    PluginRunSafety::Request request;
    request.instanceId = job.instanceId;
    request.modulePath = job.taskParameters.value(QStringLiteral("modulePath")).toString();
    request.classId = job.taskParameters.value(QStringLiteral("classId")).toString();
    request.hostPath = roots.workerPath;
    request.quarantineDirectory = roots.quarantineRoot;
    return request;
}

// Before an automatic rebuild of a plug-in whose history was invalidated: the old plug-in's state as
// it is put away, stored, and with its writable values put into the working copy of the parameters.
bool captureOldExitState(PluginJob &job, QJsonObject &working, const plugins::PluginStateStoreOptions &store,
                         const plugins::LargeStateSlot &slot, QString &message)
{
    PluginTaskOperations *old = taskOperationsOf(job.taskPlugin);
    QByteArray state;
    QByteArray info;
    // The chain stops at the first failure, and the cancel flag is read on both sides of the
    // capture because it may be set during that call. A plug-in whose history was not invalidated
    // is refused here.
    bool ok = old && !isCancelled(job) && job.taskPlugin->status() == kHistoryInvalidated
        && old->captureExitState(state, info, message) && !isCancelled(job);
    // Kept apart from job.result, which prepare fills later with the metadata of the new plug-in.
    QJsonObject metadata;
    QJsonObject values;
    ok = ok && parsePluginMetadata(info, metadata, job.error) && pluginParameterSnapshot(metadata, values, job.error)
        && plugins::storePluginState(store, state, working.value(QStringLiteral("classId")).toString(), job.stateValue,
                                     job.error, cancelCallback(job), &slot);
    // The working copy changes only once the state is stored, and state and values change
    // together, so the rebuild never mixes a new state with old parameter values.
    if (ok) {
        working.insert(QStringLiteral("state"), job.stateValue);
        working.insert(QStringLiteral("values"), values);
        return true;
    }
    // The old worker is given up on any failure, a cancel included. The false result then ends the
    // preparation before a new plug-in is created.
    if (old)
        old->retireUnresponsiveWorker();
    if (job.error.isEmpty())
        job.error = message.isEmpty() ? kNoMessage : message;
    return false;
}

// "duplicateStored": the stored state of the effect still reads back, checked under a run guard of
// its own, which is abandoned afterwards.
void storedStateCheck(PluginJob &job, const PluginJobTaskRoots &roots)
{
    // On refusal job.succeeded is still false from the dispatcher, so returning is enough to fail
    // the job.
    const std::shared_ptr<PluginRunSafety> guard =
        admitRun(roots.runSafetyRoot, runRequest(job, roots), false, &job.cancelFlag, job.error,
                 PluginRunSafety::AdmissionMode::plain, QString(), nullptr);
    if (!guard)
        return;
    QByteArray payload;
    // The payload is read only to show that it can be; it is dropped at the end of the function
    // and no plug-in is created.
    job.succeeded = plugins::restorePluginState(plugins::pluginStateStoreOptions(roots.stateStoreRoot),
                                                job.taskParameters.value(QStringLiteral("state")),
                                                job.taskParameters.value(QStringLiteral("classId")).toString(), payload,
                                                job.error, cancelCallback(job));
    QString finishError;
    // A guard that cannot be closed fails the job even when the state read back well, and its
    // error replaces the earlier one.
    if (!guard->finish(PluginRunSafety::FinishOutcome::abandoned, finishError)) {
        job.succeeded = false;
        job.error = finishError;
    }
}

// At the retirement of a plug-in whose state was asked for: its exit state, stored. Never throws.
void captureAtRetirement(PluginRetirementState &record, IsolatedPlugin &plugin, const QString &storeRoot,
                         const QString &classId)
{
    try {
        // Retirement has no job to cancel it, so the cancel callback is empty here and in the
        // store call below.
        const std::optional<plugins::LargeStateSlot> slot = plugins::acquireLargeStateSlot(record.error, {}, 1000);
        QByteArray state;
        QByteArray info;
        QString message;
        // `saved` starts from the slot, and each later step runs only while it is still true. That
        // is what makes dereferencing the slot in the store call valid.
        record.saved = slot && plugin.captureExitState(state, info, message);
        record.saved = record.saved && parsePluginMetadata(info, record.metadata, record.error)
            && plugins::storePluginState(plugins::pluginStateStoreOptions(storeRoot), state, classId, record.state,
                                         record.error, {}, &*slot);
        if (!record.saved && record.error.isEmpty())
            record.error = message.isEmpty() ? kRetirementCaptureIncomplete : message;
    } catch (...) {
        // Nothing may escape: the retirement callback still has to record evidence, destroy the
        // plug-in and finish the guard after this returns.
        record.saved = false;
        record.error = kRetirementCaptureFault;
    }
    record.completed = true;
    // Must stay the last write. A thread that reads `reported` as true with acquire order then
    // also sees the state, metadata, error and `saved` written before it.
    record.reported.store(true, std::memory_order_release);
}

void prepare(PluginJob &job, const PluginJobTaskRoots &roots, QString &message)
{
    // The working copy: an automatic capture replaces its state and values.
    QJsonObject working = job.taskParameters;
    // A reference, not a copy: when captureOldExitState replaces the state and values in
    // `working`, the reads through `parameters` below see the new ones.
    const QJsonObject &parameters = working;
    const QString classId = parameters.value(QStringLiteral("classId")).toString();
    const QJsonObject &arguments = job.arguments;
    const plugins::PluginStateStoreOptions store = plugins::pluginStateStoreOptions(roots.stateStoreRoot);
    const bool automaticCapture = arguments.value(QStringLiteral("automaticCapture")).toBool();

    // A state in the store is read into memory, and a captured one written: one large-state slot for
    // the whole preparation, the same one for the store's calls.
    std::optional<plugins::LargeStateSlot> slot;
    // A state held as a string needs no slot, so the restore below then gets a null slot pointer.
    // An automatic capture always takes one, which the dereference after this block relies on.
    if (automaticCapture || parameters.value(QStringLiteral("state")).isObject()) {
        slot = plugins::acquireLargeStateSlot(job.error, cancelCallback(job), kStateSlotWaitMs);
        if (!slot)
            return;
    }
    if (automaticCapture && !captureOldExitState(job, working, store, *slot, message))
        return;
    QByteArray payload;
    const QJsonValue state = parameters.value(QStringLiteral("state"));
    // A state that does not read back ends the preparation, so the plug-in is not started without
    // the settings it was saved with.
    if (hasStoredState(state)
        && !plugins::restorePluginState(store, state, classId, payload, job.error, cancelCallback(job),
                                        slot ? &*slot : nullptr))
        return;

    const PluginTaskOperations *old = taskOperationsOf(job.taskPlugin);
    // The evidence of the old run goes to its own guard before a new run is asked for further
    // down. It is recorded only for an automatic rebuild whose old plug-in shows one of the task
    // fault codes.
    if (arguments.value(QStringLiteral("automatic")).toBool() && old && job.taskRunGuard) {
        const IsolatedPlugin::Statistics statistics = old->runStatistics();
        if (isTaskFault(statistics.faultReason) || isTaskFault(statistics.status))
            job.taskRunGuard->recordEvidence(plugins::pluginRunStatusJson(statistics));
    }

    const QString token = arguments.value(QStringLiteral("startupDeadlineToken")).toString();
    const bool automatic = arguments.value(QStringLiteral("automatic")).toBool();
    const bool retry = arguments.value(QStringLiteral("retry")).toBool();
    // The first match wins: a startup token decides alone, even with `automatic` set. Without a
    // token, `automatic` gives automatic admission, but `automatic` with `retry` counts as manual,
    // as does a job with neither.
    const PluginRunSafety::AdmissionMode mode = !token.isEmpty() ? PluginRunSafety::AdmissionMode::startup
        : automatic && !retry                                  ? PluginRunSafety::AdmissionMode::automatic
                                                               : PluginRunSafety::AdmissionMode::manual;
    // Only a module the scan found usable, unchanged since, runs: a path from a received workspace,
    // preset or client edit is never started on its own word.
    const ScanApproval approval =
        scanApprovalOf(roots.scanCacheRoot, parameters.value(QStringLiteral("modulePath")).toString(), classId,
                       roots.workerPath, QDeadlineTimer(kScanApprovalDeadlineMs), cancelCallback(job));
    // A cancel is not held against the plug-in: preparedDisabled is set only when approval was
    // really refused. The flag is read again because it may have been set after the approval was
    // decided.
    if (approval != ScanApproval::approved) {
        const bool cancelled = approval == ScanApproval::cancelled || isCancelled(job);
        job.error = cancelled ? kPrepareCancelled : pluginUnscannedMessage();
        job.preparedDisabled = !cancelled;
        return;
    }
    job.preparedGuard =
        admitRun(roots.runSafetyRoot, runRequest(job, roots), retry, &job.cancelFlag, job.error, mode, token, &job.awaitingRevalidation);
    // Same distinction as for the approval: a refused run disables the plug-in, a cancelled one
    // does not.
    job.preparedDisabled = !job.preparedGuard && !isCancelled(job);
    if (!job.preparedGuard)
        return;

    // This copy is captured by the retirement callback below, which keeps the guard alive after
    // the job has gone.
    const std::shared_ptr<PluginRunSafety> guard = job.preparedGuard;
    const plugins::PrepareOptions options =
        pluginPrepareOptions(parameters, roots.workerPath, payload, &job.cancelFlag, guard->faulted);
    std::unique_ptr<IsolatedPlugin> created = IsolatedPlugin::create(options, message);
    // The cancel flag is read before and after the metadata request, since that waits on the
    // worker. Any failure here leaves the plug-in in `created` for the cleanup at the end.
    if (created && !isCancelled(job) && readMetadata(job, *created, message) && !isCancelled(job)) {
        // The job holds the control worker weakly. If it is already gone, nothing is adopted and
        // the new plug-in is torn down below.
        if (const std::shared_ptr<plugins::ControlWorker> worker = job.taskWorker.lock()) {
            // Shared by the job and the callback, so a capture can be requested, and its result
            // read, after this function has returned.
            const auto retirement = std::make_shared<PluginRetirementState>();
            job.retirement = retirement;
            std::shared_ptr<IsolatedPlugin> adopted = worker->adopt(
                std::move(created),
                [guard, retirement, storeRoot = roots.stateStoreRoot, classId](std::unique_ptr<IsolatedPlugin> plugin) {
                    // The order matters: the exit state and the final statistics need a living
                    // plug-in, so both are taken before it is destroyed.
                    if (retirement->captureRequested)
                        captureAtRetirement(*retirement, *plugin, storeRoot, classId);
                    guard->recordEvidence(plugins::pluginRunStatusJson(plugin->statistics()));
                    // The plug-in is destroyed before the guard is finished, so the run is not
                    // reported as completed while the plug-in still exists. The observer comes
                    // last and finds both done.
                    plugin.reset();
                    QString ignored;
                    guard->finish(PluginRunSafety::FinishOutcome::completed, ignored);
                    if (const auto observer = retirementObserver().load(std::memory_order_acquire); observer && *observer)
                        (*observer)();
                });
            if (adopted) {
                const bool sidechain = !parameters.value(QStringLiteral("sidechainChannelId")).toString().isEmpty();
                job.preparedPlugin = std::make_shared<IsolatedHostedPlugin>(std::move(adopted), sidechain);
            }
        }
    }
    job.succeeded = job.preparedPlugin != nullptr;
    // On success the guard stays open; the retirement callback finishes it when the plug-in is put
    // away.
    if (job.preparedPlugin)
        return;
    // Still set when the plug-in was never handed to the control worker, for instance after a
    // cancel or a failed metadata read. Its statistics have to be read before the reset.
    if (created) {
        guard->recordEvidence(plugins::pluginRunStatusJson(created->statistics()));
        created.reset();
    }
    QString ignored;
    // A cancelled preparation closes its guard as abandoned, any other failure as a fault. An
    // error from finish is dropped, so it does not hide why the preparation failed.
    guard->finish(isCancelled(job) ? PluginRunSafety::FinishOutcome::abandoned : PluginRunSafety::FinishOutcome::fault,
                  ignored);
}

void parameterJob(PluginJob &job, PluginTaskOperations &plugin, QString &message)
{
    // A refresh is the same job without the setting step: it only reads the metadata again.
    const bool change = job.kind == QLatin1String("pluginParameter");
    bool ok = true;
    if (change) {
        const QJsonObject &arguments = job.arguments;
        // The parameter number is read as a double because it is an unsigned 32-bit value:
        // 3000000000 comes through, while toInt would not hold it.
        ok = plugin.setParameter(std::uint32_t(arguments.value(QStringLiteral("parameter")).toDouble()),
                                 arguments.value(QStringLiteral("value")).toDouble(),
                                 std::int32_t(arguments.value(QStringLiteral("offset")).toInt()), message);
    }
    // A change passes the parameter just set as the selection; a refresh passes an undefined
    // value, which is also the default of readMetadata.
    if (ok)
        ok = readMetadata(job, plugin, message,
                          change ? job.arguments.value(QStringLiteral("parameter")) : QJsonValue(QJsonValue::Undefined));
    job.succeeded = ok;
    // Reached as well when the value was set but the metadata could not be read afterwards: the
    // job counts as failed.
    if (!ok)
        plugin.retireUnresponsiveWorker();
}

void editorJob(PluginJob &job, HostedPlugin &hosted, PluginTaskOperations &plugin, QString &message)
{
    bool ok = false;
    if (job.arguments.value(QStringLiteral("open")).toBool()) {
        // An owner that is missing or unreadable is passed on as 0.
        const std::uint64_t owner = parseDecimalId(job.arguments.value(QStringLiteral("owner"))).value_or(0);
        ok = plugin.openEditor(owner, message);
    } else {
        ok = plugin.closeEditor(message);
        if (!ok) {
            // Only a failed close gives up the worker; a failed open just fails the job.
            plugin.retireUnresponsiveWorker();
            // Judged by the rules of a state save, not of an editor job, and by the status as it
            // is after the worker was given up. Only a status that blocks a save stops the
            // plug-in.
            if (pluginOperationBlocked(QStringLiteral("pluginStateSave"), std::uint32_t(hosted.status()), false))
                plugin.stop();
        }
    }
    // Opening or closing alone is not success: the metadata must be read too, so that job.result
    // describes the plug-in after the change.
    job.succeeded = ok && readMetadata(job, plugin, message);
}

// The state of a plug-in whose history was invalidated, as it is put away ("privacyState").
void exitStateCapture(PluginJob &job, HostedPlugin &hosted, PluginTaskOperations &plugin,
                      const PluginJobTaskRoots &roots, QString &message)
{
    const std::optional<plugins::LargeStateSlot> slot =
        plugins::acquireLargeStateSlot(job.error, cancelCallback(job), kStateSlotWaitMs);
    QByteArray state;
    QByteArray info;
    // The status is tested just before the capture, so a plug-in that is not in the invalidated
    // state fails the job without being asked for its exit state.
    bool ok = slot && !isCancelled(job) && hosted.status() == kHistoryInvalidated
        && plugin.captureExitState(state, info, message) && !isCancelled(job);
    ok = ok && parsePluginMetadata(info, job.result, job.error)
        && plugins::storePluginState(plugins::pluginStateStoreOptions(roots.stateStoreRoot), state,
                                     job.taskParameters.value(QStringLiteral("classId")).toString(), job.stateValue,
                                     job.error, cancelCallback(job), &*slot)
        && !isCancelled(job);
    if (ok) {
        // Written only on success, so a failed capture leaves the job's earlier latency and tail
        // alone.
        job.latencyFrames = std::int32_t(hosted.latencyFrames());
        job.tailFrames = clampedTail(hosted.tailFrames());
    }
    job.succeeded = ok;
}

// The state handed out while the plug-in keeps processing ("transferState", "duplicateState"), taken
// only when the reply and the plug-in still belong to the snapshot's revision and stream.
void activeSnapshotCapture(PluginJob &job, HostedPlugin &hosted, PluginTaskOperations &plugin,
                           const PluginJobTaskRoots &roots, QString &message)
{
    const bool duplicate = job.kind == QLatin1String("duplicateState");
    const std::optional<plugins::LargeStateSlot> slot =
        plugins::acquireLargeStateSlot(job.error, cancelCallback(job), kStateSlotWaitMs);
    PluginTaskOperations::ActiveStateSnapshot snapshot;
    QByteArray info;
    // The snapshot comes before the info request on purpose: metadata read afterwards can show a
    // change made since the snapshot, which the comparison below then catches.
    bool ok = slot && !isCancelled(job) && plugin.captureActiveStateSnapshot(snapshot, message) && !isCancelled(job)
        && plugin.info(info, message, duplicate);
    // With a snapshot of revision 7, metadata that reports 8 is refused. The statistics are
    // compared as well, to catch a change made after the info reply was written.
    ok = ok && parsePluginMetadata(info, job.result, job.error)
        && metadataRevision(job.result) == snapshot.stateGeneration
        && hosted.streamGeneration() == snapshot.streamGeneration
        && plugin.runStatistics().stateGeneration == snapshot.stateGeneration;
    ok = ok
        && plugins::storePluginState(plugins::pluginStateStoreOptions(roots.stateStoreRoot), snapshot.state,
                                     job.taskParameters.value(QStringLiteral("classId")).toString(), job.stateValue,
                                     job.error, cancelCallback(job), &*slot)
        && !isCancelled(job);
    if (ok) {
        job.latencyFrames = std::int32_t(hosted.latencyFrames());
        job.tailFrames = clampedTail(hosted.tailFrames());
        // Only a duplication remembers its source, stream and revision, the values
        // capturedStateStillCurrent needs to judge the copy later.
        if (duplicate) {
            job.capturedPlugin = job.taskPlugin;
            job.capturedStreamGeneration = snapshot.streamGeneration;
            job.capturedParameterRevision = snapshot.stateGeneration;
        }
    }
    job.succeeded = ok;
}

// A save tied to a closed editor: the state handed out while the plug-in kept processing, taken
// only when the reply and the plug-in still show that very editor closed and nothing changed since
// the snapshot (its revision, stream, latency and tail).
bool editorBoundCapture(PluginJob &job, HostedPlugin &hosted, PluginTaskOperations &plugin, bool slotGranted,
                        QByteArray &state, QByteArray &info, QString &message)
{
    // Read before the snapshot, so that the comparison at the end covers the whole time of the
    // capture.
    const std::uint32_t latency = hosted.latencyFrames();
    const std::uint64_t tail = hosted.tailFrames();
    job.latencyFrames = std::int32_t(latency);
    job.tailFrames = clampedTail(tail);
    PluginTaskOperations::ActiveStateSnapshot snapshot;
    bool ok = slotGranted && !isCancelled(job) && plugin.captureActiveStateSnapshot(snapshot, message)
        && !isCancelled(job) && plugin.info(info, message, true);
    if (ok) {
        const QJsonValue expected =
            job.arguments.value(QStringLiteral("expectedEditor")).toObject().value(QStringLiteral("generation"));
        // Every condition must hold. For an expected editor generation of "4", a reply with "5"
        // means the editor was opened again in between, and the save is refused even if it is
        // closed now. The reply must also carry the snapshot's own mark as decimal text.
        ok = parsePluginMetadata(info, job.result, job.error)
            && job.result.value(QStringLiteral("editorOpen")) == QJsonValue(false)
            && job.result.value(QStringLiteral("editorGeneration")) == expected
            && metadataRevision(job.result) == snapshot.stateGeneration
            && job.result.value(QStringLiteral("returnedRevision")) == QJsonValue(QString::number(snapshot.workerMark))
            && hosted.streamGeneration() == snapshot.streamGeneration
            && plugin.runStatistics().stateGeneration == snapshot.stateGeneration
            && plugin.readiness(std::int64_t(latency)) == 0 && hosted.tailFrames() == tail;
    }
    // The worker is not given up here, unlike after a failed ordinary save, so the plug-in keeps
    // playing. Setting job.error also means that the dispatcher will not use `message`.
    if (!ok) {
        if (job.error.isEmpty())
            job.error = kStateChangedWhileSaving;
        return false;
    }
    // Reached only after all checks passed, so the captured fields always describe a state that
    // was consistent when taken.
    state = snapshot.state;
    job.capturedPlugin = job.taskPlugin;
    job.capturedStreamGeneration = snapshot.streamGeneration;
    job.capturedParameterRevision = snapshot.stateGeneration;
    job.capturedTailFrames = tail;
    return true;
}

void stateSave(PluginJob &job, HostedPlugin &hosted, PluginTaskOperations &plugin, const PluginJobTaskRoots &roots,
               QString &message)
{
    const QString classId = job.taskParameters.value(QStringLiteral("classId")).toString();
    const std::optional<plugins::LargeStateSlot> slot =
        plugins::acquireLargeStateSlot(job.error, cancelCallback(job), kStateSlotWaitMs);
    // A save that names an editor is bound to it only while the plug-in's readiness is 0;
    // otherwise it falls back to the ordinary capture below. Duplicates and "captureState" are
    // never bound.
    job.editorBound = job.kind == QLatin1String("pluginStateSave")
        && job.arguments.contains(QStringLiteral("expectedEditor")) && plugin.readiness(-1) == 0;
    QByteArray state;
    QByteArray info;
    if (job.editorBound) {
        if (!editorBoundCapture(job, hosted, plugin, slot.has_value(), state, info, message))
            return;
    } else {
        const bool ok = slot && !isCancelled(job) && plugin.captureState(state, message) && !isCancelled(job)
            && plugin.info(info, message, false);
        if (!ok) {
            // An idle duplicate's plug-in keeps its worker whatever the capture did.
            if (job.kind != QLatin1String("duplicateState"))
                plugin.retireUnresponsiveWorker();
            return;
        }
    }
    // Both paths above return unless the slot was granted, so it is held from here on. The
    // exception is caught in runPluginJobTask and becomes the job's error.
    if (state.size() > kMaxSavedStateBytes || info.size() > kMaxPluginMetadataBytes)
        throw std::runtime_error(kStateTooLarge.toStdString());
    // The cancel flag is read once more after storing, so a job cancelled during the write does
    // not report success.
    const bool ok = parsePluginMetadata(info, job.result, job.error)
        && plugins::storePluginState(plugins::pluginStateStoreOptions(roots.stateStoreRoot), state, classId,
                                     job.stateValue, job.error, cancelCallback(job), &*slot)
        && !isCancelled(job);
    // An idle duplicate has no snapshot to take its stream and revision from, so they come from
    // the plug-in and from the metadata just read.
    if (ok && job.kind == QLatin1String("duplicateState")) {
        job.capturedPlugin = job.taskPlugin;
        job.capturedStreamGeneration = hosted.streamGeneration();
        job.capturedParameterRevision = metadataRevision(job.result);
    }
    // An editor-bound save already has its latency and tail from before the snapshot, checked to
    // be unchanged; reading them again could pick up later values.
    if (ok && !job.editorBound) {
        job.latencyFrames = std::int32_t(hosted.latencyFrames());
        job.tailFrames = clampedTail(hosted.tailFrames());
    }
    job.succeeded = ok;
}

} // namespace

void overridePluginRunAdmission(PluginRunAdmission admission)
{
    // An empty function is stored as null, which brings the normal admission back. Tasks already
    // running keep the one they loaded.
    runAdmissionOverride().store(admission ? std::make_shared<const PluginRunAdmission>(std::move(admission)) : nullptr,
                                 std::memory_order_release);
}

void overridePluginRetirementObserver(std::function<void()> observer)
{
    // An empty function clears the observer. The callback loads it at retirement, so a change also
    // reaches plug-ins prepared earlier.
    retirementObserver().store(observer ? std::make_shared<const std::function<void()>>(std::move(observer)) : nullptr,
                               std::memory_order_release);
}

PluginJobTaskRoots defaultPluginJobTaskRoots()
{
    // Safety records and quarantine go under the local data folder; the scan cache goes under the
    // cache location.
    const QString local = writableStorageLocation(QStandardPaths::AppLocalDataLocation);
    return PluginJobTaskRoots{pluginWorkerPath(), local + QStringLiteral("/plugin-run-safety"),
                              local + QStringLiteral("/plugin-quarantine"), pluginStateStoreRoot(),
                              writableStorageLocation(QStandardPaths::CacheLocation) + QStringLiteral("/plugins")};
}

void runPluginJobTask(PluginJob &job, const PluginJobTaskRoots &roots)
{
    QString message;
    // Success has to be earned: handlers may return early without touching this flag.
    job.succeeded = false;
    try {
        PluginTaskOperations *plugin = taskOperationsOf(job.taskPlugin);
        // Splits "duplicateState": not idle, it takes a snapshot while the plug-in keeps
        // processing; idle, it falls through to the ordinary capture in stateSave.
        const bool idle = job.arguments.value(QStringLiteral("idle")).toBool();
        // The order of the branches matters. "duplicateStored" and "prepare" come before the test
        // for a plug-in because they can run without one; the handlers after it rely on it being
        // there.
        if (isCancelled(job))
            job.error = kCancelledBeforeRun;
        else if (job.kind == QLatin1String("duplicateStored"))
            storedStateCheck(job, roots);
        else if (job.kind == QLatin1String("prepare"))
            prepare(job, roots, message);
        else if (!plugin)
            message = kNoPlugin;
        else if (job.kind == QLatin1String("pluginParameter") || job.kind == QLatin1String("parameterRefresh"))
            parameterJob(job, *plugin, message);
        else if (job.kind == QLatin1String("pluginEditor"))
            editorJob(job, *job.taskPlugin, *plugin, message);
        else if (job.kind == QLatin1String("privacyState"))
            exitStateCapture(job, *job.taskPlugin, *plugin, roots, message);
        else if (job.kind == QLatin1String("transferState") || (job.kind == QLatin1String("duplicateState") && !idle))
            activeSnapshotCapture(job, *job.taskPlugin, *plugin, roots, message);
        else if (job.kind == QLatin1String("pluginStateSave") || job.kind == QLatin1String("captureState")
                 || job.kind == QLatin1String("duplicateState"))
            stateSave(job, *job.taskPlugin, *plugin, roots, message);
        else if (job.kind == QLatin1String("reconfigure"))
            job.succeeded = plugin->reconfigure(message);
        else if (job.kind == QLatin1String("resume"))
            job.succeeded = plugin->resume(message);
        else
            message = kUnknownKind;
    } catch (const std::exception &fault) {
        // Resets a success that a handler may have set before throwing.
        job.succeeded = false;
        job.error = QString::fromUtf8(fault.what());
    }
    // job.error wins over `message`, and a general text fills in when both are empty, so a failed
    // job never ends without a reason.
    if (!job.succeeded && job.error.isEmpty())
        job.error = message.isEmpty() ? kNoMessage : message;
    // A step may leave a text behind although the job succeeded in the end; it must not reach the
    // user as an error.
    if (job.succeeded)
        job.error.clear();
}

} // namespace zolv::engine
