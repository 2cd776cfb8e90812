/*
 * Runs one queued plug-in job to its end and leaves the outcome in the PluginJob itself.
 * runPluginJobTask picks a handler by the job's kind; preparation builds a new isolated plug-in,
 * while the other kinds work on the one the job already carries. Handlers report through two
 * texts: job.error, which wins, and a local message used when job.error is empty. Cancellation is
 * polled from a flag byte in the job between the slow steps. Preparation must restore state, pass
 * scan approval and gain run admission, in that order, before a plug-in is created.
 */
#include "apps/engine/plugin_control/plugin_job_task.h"

#include "apps/engine/plugin_control/isolated_hosted_plugin.h"
#include "apps/engine/plugin_control/plugin_job_rules.h"
#include "apps/engine/plugin_control/plugin_metadata.h"
#include "apps/engine/plugin_control/plugin_prepare_options.h"
#include "apps/engine/prepared_changes/plugin_parameter_snapshot.h"
#include "apps/engine/storage/isolated_storage.h"
#include "plugins/control/control_worker.h"
#include "plugins/control/plugin_run_report.h"
#include "plugins/scan/scan_approval.h"
#include "plugins/state/plugin_state_reference.h"
#include "plugins/state/plugin_state_store.h"

#include <QStandardPaths>

#include <limits>
#include <optional>
#include <stdexcept>

namespace zolv::engine {

namespace {

using plugins::IsolatedPlugin;

// Upper bound on the raw state in stateSave, checked before the store is called, so an oversized
// capture never reaches it.
constexpr qsizetype kMaxSavedStateBytes = 44739280;
// Longest wait for a large-state slot, in preparation as well as in saving.
constexpr int kStateSlotWaitMs = 55000;

const QString kCancelledBeforeRun = QStringLiteral("插件操作已取消");
const QString kNoPlugin = QStringLiteral("插件实例已不可用，未执行该操作");
const QString kUnknownKind = QStringLiteral("未知插件控制操作，已拒绝执行");
const QString kNoMessage = QStringLiteral("插件操作已取消或未完成");
const QString kStateTooLarge = QStringLiteral("插件状态或元数据超出宿主上限，保留上次成功状态");
const QString kPrepareCancelled = QStringLiteral("插件准备已取消，未运行插件");
const QString kStateChangedWhileSaving = QStringLiteral("插件状态在保存期间发生变化，保留上次保存状态，请稍后重试");
constexpr int kScanApprovalDeadlineMs = 15000;

// Holds the replacement for run admission as a function-local static, built on first use. An empty
// function means no replacement, and admitRun then goes to PluginRunSafety::acquire.
PluginRunAdmission &runAdmissionOverride()
{
    static PluginRunAdmission admission;
    return admission;
}

std::function<void()> &retirementObserver()
{
    static std::function<void()> observer;
    return observer;
}

std::shared_ptr<PluginRunSafety> admitRun(const QString &root, const PluginRunSafety::Request &request, bool retry,
                                          const std::uint8_t *cancelFlag, QString &error,
                                          PluginRunSafety::AdmissionMode mode, const QString &token,
                                          bool *awaitingRevalidation)
{
    if (const PluginRunAdmission &replaced = runAdmissionOverride())
        return replaced(root, request, retry, cancelFlag, error, mode, token, awaitingRevalidation);
    return PluginRunSafety::acquire(root, request, retry, cancelFlag, error, mode, token, awaitingRevalidation);
}

// Only the lowest bit of the flag byte counts as a cancel. The byte is a plain field whose address
// is also handed to admission and to the prepare options, so it is read through atomic_ref; that
// needs a non-const reference, hence the const_cast, though nothing is written here.
bool isCancelled(const PluginJob &job)
{
    return (std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t &>(job.cancelFlag)).load(std::memory_order_acquire) & 1u) != 0;
}

// The callback refers to the job and does not copy it, so the job must outlive every call that
// holds the callback.
plugins::CancelCallback cancelCallback(const PluginJob &job)
{
    return [&job] { return isCancelled(job); };
}

// Applied to both the fault reason and the status of an old run; either one matching is enough for
// prepare to record evidence.
bool isTaskFault(std::uint32_t code)
{
    return code == 4 || code == 5 || code == 6 || code == 12;
}

// Narrows the 64-bit tail to the job's signed 32-bit field by saturating: 48000 stays 48000, while
// 3000000000 becomes 2147483647 instead of wrapping to a negative number.
std::int32_t clampedTail(std::uint64_t tail)
{
    return std::int32_t(std::min<std::uint64_t>(tail, std::uint64_t(std::numeric_limits<std::int32_t>::max())));
}

// An object or a non-empty string counts as state to restore. Null, a missing key or an empty
// string does not, and prepare then goes on with an empty payload.
bool hasStoredState(const QJsonValue &state)
{
    return state.isObject() || (state.isString() && !state.toString().isEmpty());
}

// Reads the worker's info reply into the job's metadata (from a running or a just created plug-in).
template <typename Plugin>
bool readMetadata(PluginJob &job, Plugin &plugin, QString &message,
                  const QJsonValue &selection = QJsonValue(QJsonValue::Undefined), bool tolerateTimeout = false)
{
    // A failed info call leaves its reason in message, a reply that cannot be parsed leaves it in
    // job.error; runPluginJobTask later merges the two.
    QByteArray info;
    if (!plugin.info(info, message, tolerateTimeout))
        return false;
    return parsePluginMetadata(info, job.result, job.error, selection);
}

// Each early return leaves job.succeeded false, as set by the caller. Once admission has granted a
// guard, every normal path must end in a finish call on it: either here after a failed creation or
// hand-over, or in the retirement callback when the plug-in is finally released.
void prepare(PluginJob &job, const PluginJobTaskRoots &roots, QString &message)
{
    const QJsonObject &parameters = job.taskParameters;
    const QString classId = parameters.value(QStringLiteral("classId")).toString();
    const QJsonObject &arguments = job.arguments;
    const plugins::PluginStateStoreOptions store = plugins::pluginStateStoreOptions(roots.stateStoreRoot);

    // A state in the store is read into memory: one large-state slot for the whole preparation, the
    // same one for the store's calls.
    QByteArray payload;
    const QJsonValue state = parameters.value(QStringLiteral("state"));
    std::optional<plugins::LargeStateSlot> slot;
    if (state.isObject()) {
        slot = plugins::acquireLargeStateSlot(job.error, cancelCallback(job), kStateSlotWaitMs);
        if (!slot)
            return;
    }
    // Only object states hold a slot; a string state is restored with a null slot pointer.
    if (hasStoredState(state)
        && !plugins::restorePluginState(store, state, classId, payload, job.error, cancelCallback(job),
                                        slot ? &*slot : nullptr))
        return;

    // On an automatic re-preparation the previous instance may have stopped on a fault. Its
    // statistics go to the old run's guard here, before a new run is requested further down.
    const PluginTaskOperations *old = taskOperationsOf(job.taskPlugin);
    if (arguments.value(QStringLiteral("automatic")).toBool() && old && job.taskRunGuard) {
        const IsolatedPlugin::Statistics statistics = old->runStatistics();
        if (isTaskFault(statistics.faultReason) || isTaskFault(statistics.status))
            job.taskRunGuard->recordEvidence(plugins::pluginRunStatusJson(statistics));
    }

    const QString token = arguments.value(QStringLiteral("startupDeadlineToken")).toString();
    const bool automatic = arguments.value(QStringLiteral("automatic")).toBool();
    const bool retry = arguments.value(QStringLiteral("retry")).toBool();
    // The token decides first, so a job with a token is a startup run even when retry is set.
    // Without one, automatic alone gives automatic mode, while automatic together with retry
    // counts as manual.
    const PluginRunSafety::AdmissionMode mode = !token.isEmpty() ? PluginRunSafety::AdmissionMode::startup
        : automatic && !retry                                  ? PluginRunSafety::AdmissionMode::automatic
                                                               : PluginRunSafety::AdmissionMode::manual;
    // Only a module the scan found usable, unchanged since, runs: a path from a received workspace,
    // preset or client edit is never started on its own word.
    const ScanApproval approval =
        scanApprovalOf(roots.scanCacheRoot, parameters.value(QStringLiteral("modulePath")).toString(), classId,
                       roots.workerPath, QDeadlineTimer(kScanApprovalDeadlineMs), cancelCallback(job));
    if (approval != ScanApproval::approved) {
        // The cancel flag is looked at as well as the approval result, so that a cancel arriving
        // during the check is not reported as an unscanned module. Only a real refusal marks the
        // job as disabled.
        const bool cancelled = approval == ScanApproval::cancelled || isCancelled(job);
        job.error = cancelled ? kPrepareCancelled : pluginUnscannedMessage();
        job.preparedDisabled = !cancelled;
        return;
    }
    PluginRunSafety::Request request;
    request.instanceId = job.instanceId;
    request.modulePath = parameters.value(QStringLiteral("modulePath")).toString();
    request.classId = classId;
    request.hostPath = roots.workerPath;
    request.quarantineDirectory = roots.quarantineRoot;
    job.preparedGuard =
        admitRun(roots.runSafetyRoot, request, retry, &job.cancelFlag, job.error, mode, token, &job.awaitingRevalidation);
    // No guard means the run was not admitted. It counts as disabled unless the user-side cancel
    // flag explains the missing guard.
    job.preparedDisabled = !job.preparedGuard && !isCancelled(job);
    if (!job.preparedGuard)
        return;

    // A local shared copy, so the retirement callback can capture the guard and keep it alive for
    // as long as the adopted plug-in exists, independent of the job.
    const std::shared_ptr<PluginRunSafety> guard = job.preparedGuard;
    const plugins::PrepareOptions options =
        pluginPrepareOptions(parameters, roots.workerPath, payload, &job.cancelFlag, guard->faulted);
    std::unique_ptr<IsolatedPlugin> created = IsolatedPlugin::create(options, message);
    // Creation and the metadata request can both take time, so the flag is tested after each. The
    // metadata must be readable before the plug-in is handed over.
    if (created && !isCancelled(job) && readMetadata(job, *created, message) && !isCancelled(job)) {
        // The job holds the control worker weakly. If it is already gone, ownership stays in
        // created and the cleanup at the end of this function applies.
        if (const std::shared_ptr<plugins::ControlWorker> worker = job.taskWorker.lock()) {
            std::shared_ptr<IsolatedPlugin> adopted =
                worker->adopt(std::move(created), [guard](std::unique_ptr<IsolatedPlugin> plugin) {
                    // The order matters: statistics can only be read while the plug-in exists, and
                    // the run is finished as completed only after reset has destroyed it.
                    guard->recordEvidence(plugins::pluginRunStatusJson(plugin->statistics()));
                    plugin.reset();
                    QString ignored;
                    guard->finish(PluginRunSafety::FinishOutcome::completed, ignored);
                    if (const std::function<void()> &observer = retirementObserver())
                        observer();
                });
            if (adopted) {
                const bool sidechain = !parameters.value(QStringLiteral("sidechainChannelId")).toString().isEmpty();
                job.preparedPlugin = std::make_shared<IsolatedHostedPlugin>(std::move(adopted), sidechain);
            }
        }
    }
    job.succeeded = job.preparedPlugin != nullptr;
    if (job.preparedPlugin)
        return;
    // After a hand-over attempt created has been moved from and is null. It is still set when
    // metadata failed, a cancel came in or the worker was gone; evidence is then taken before the
    // plug-in is destroyed.
    if (created) {
        guard->recordEvidence(plugins::pluginRunStatusJson(created->statistics()));
        created.reset();
    }
    QString ignored;
    // A cancelled preparation closes the run as abandoned, so it is not booked as a fault of the
    // plug-in.
    guard->finish(isCancelled(job) ? PluginRunSafety::FinishOutcome::abandoned : PluginRunSafety::FinishOutcome::fault,
                  ignored);
}

// Serves both a parameter change and a plain refresh. A change sets the value first and then reads
// metadata with that parameter as the selection; a refresh skips the set and passes an undefined
// selection.
void parameterJob(PluginJob &job, PluginTaskOperations &plugin, QString &message)
{
    const bool change = job.kind == QLatin1String("pluginParameter");
    bool ok = true;
    if (change) {
        const QJsonObject &arguments = job.arguments;
        ok = plugin.setParameter(std::uint32_t(arguments.value(QStringLiteral("parameter")).toDouble()),
                                 arguments.value(QStringLiteral("value")).toDouble(),
                                 std::int32_t(arguments.value(QStringLiteral("offset")).toInt()), message);
    }
    if (ok)
        ok = readMetadata(job, plugin, message,
                          change ? job.arguments.value(QStringLiteral("parameter")) : QJsonValue(QJsonValue::Undefined));
    job.succeeded = ok;
    // Covers a failed set, a failed info call and an unparsable reply alike.
    if (!ok)
        plugin.retireUnresponsiveWorker();
}

void editorJob(PluginJob &job, HostedPlugin &hosted, PluginTaskOperations &plugin, QString &message)
{
    bool ok = false;
    if (job.arguments.value(QStringLiteral("open")).toBool()) {
        // The owner arrives as decimal text, since a JSON number is a double and cannot hold every
        // 64-bit value exactly. Text that does not parse gives 0.
        const std::uint64_t owner = parseDecimalId(job.arguments.value(QStringLiteral("owner"))).value_or(0);
        ok = plugin.openEditor(owner, message);
    } else {
        ok = plugin.closeEditor(message);
        // A failed close goes further than a failed open: the worker is retired if unresponsive,
        // and if the resulting status would block a state save, the plug-in is stopped too.
        if (!ok) {
            plugin.retireUnresponsiveWorker();
            if (pluginOperationBlocked(QStringLiteral("pluginStateSave"), std::uint32_t(hosted.status()), false))
                plugin.stop();
        }
    }
    job.succeeded = ok && readMetadata(job, plugin, message);
}

// A missing or malformed revision reads as 0, which then has to match the snapshot like any other
// number.
std::uint64_t metadataRevision(const QJsonObject &metadata)
{
    return parseDecimalId(metadata.value(QStringLiteral("parameterRevision"))).value_or(0);
}

// A save tied to a closed editor: the state handed out while the plug-in kept processing, taken
// only when the reply and the plug-in still show that very editor closed and nothing changed since
// the snapshot (its revision, stream, latency and tail).
bool editorBoundCapture(PluginJob &job, HostedPlugin &hosted, PluginTaskOperations &plugin, bool slotGranted,
                        QByteArray &state, QByteArray &info, QString &message)
{
    // Latency and tail are read before the snapshot so they can be compared again after it; a
    // difference means the state and these figures do not belong together.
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
        // Parsing comes first because it fills job.result, which the next tests read. With a
        // snapshot at stateGeneration 7 and workerMark 12, the reply must say parameterRevision
        // "7" and returnedRevision "12"; a parameter change that moves the generation to 8 in the
        // meantime rejects the save.
        ok = parsePluginMetadata(info, job.result, job.error)
            && job.result.value(QStringLiteral("editorOpen")) == QJsonValue(false)
            && job.result.value(QStringLiteral("editorGeneration")) == expected
            && metadataRevision(job.result) == snapshot.stateGeneration
            && job.result.value(QStringLiteral("returnedRevision")) == QJsonValue(QString::number(snapshot.workerMark))
            && hosted.streamGeneration() == snapshot.streamGeneration
            && plugin.runStatistics().stateGeneration == snapshot.stateGeneration
            && plugin.readiness(std::int64_t(latency)) == 0 && hosted.tailFrames() == tail;
    }
    // A more specific error from parsing is kept; otherwise the text says the state changed and
    // the last saved one stays. The worker is not retired on this path.
    if (!ok) {
        if (job.error.isEmpty())
            job.error = kStateChangedWhileSaving;
        return false;
    }
    state = snapshot.state;
    // Set only once all checks have passed, so these fields always describe the instance and
    // revision that the returned state came from.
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
    // Held until the function returns, so capture and store run under the same slot.
    const std::optional<plugins::LargeStateSlot> slot =
        plugins::acquireLargeStateSlot(job.error, cancelCallback(job), kStateSlotWaitMs);
    // The bound path needs an explicit save, an expected editor and a plug-in that reports ready.
    // In every other case, including the captureState kind, the state is taken through
    // captureState below.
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
            plugin.retireUnresponsiveWorker();
            return;
        }
    }
    // The throw is caught in runPluginJobTask and becomes the job's error text. It happens before
    // storing, which is what keeps the last saved state in place.
    if (state.size() > kMaxSavedStateBytes || info.size() > kMaxPluginMetadataBytes)
        throw std::runtime_error(kStateTooLarge.toStdString());
    // Dereferencing the slot is valid here because both branches above return when none was
    // granted. A cancel seen after the store call still makes the job fail.
    const bool ok = parsePluginMetadata(info, job.result, job.error)
        && plugins::storePluginState(plugins::pluginStateStoreOptions(roots.stateStoreRoot), state, classId,
                                     job.stateValue, job.error, cancelCallback(job), &*slot)
        && !isCancelled(job);
    // The bound path already filled both values with the figures it verified, so they must not be
    // overwritten by later readings.
    if (ok && !job.editorBound) {
        job.latencyFrames = std::int32_t(hosted.latencyFrames());
        job.tailFrames = clampedTail(hosted.tailFrames());
    }
    job.succeeded = ok;
}

} // namespace

// Passing an empty function restores the normal admission.
void overridePluginRunAdmission(PluginRunAdmission admission)
{
    runAdmissionOverride() = std::move(admission);
}

// The observer is looked up when a plug-in retires, not when it is adopted, so a change also
// applies to plug-ins already running.
void overridePluginRetirementObserver(std::function<void()> observer)
{
    retirementObserver() = std::move(observer);
}

// Run-safety records and quarantine sit beside each other under the local app data folder, whereas
// the scan results are read from the cache location.
PluginJobTaskRoots defaultPluginJobTaskRoots()
{
    const QString local = writableStorageLocation(QStandardPaths::AppLocalDataLocation);
    return PluginJobTaskRoots{pluginWorkerPath(), local + QStringLiteral("/plugin-run-safety"),
                              local + QStringLiteral("/plugin-quarantine"), pluginStateStoreRoot(),
                              writableStorageLocation(QStandardPaths::CacheLocation) + QStringLiteral("/plugins")};
}

void runPluginJobTask(PluginJob &job, const PluginJobTaskRoots &roots)
{
    QString message;
    job.succeeded = false;
    try {
        PluginTaskOperations *plugin = taskOperationsOf(job.taskPlugin);
        // Cancellation is tested before anything else, and prepare before the null check, because
        // a first preparation has no existing plug-in to work on.
        if (isCancelled(job))
            job.error = kCancelledBeforeRun;
        else if (job.kind == QLatin1String("prepare"))
            prepare(job, roots, message);
        else if (!plugin)
            message = kNoPlugin;
        else if (job.kind == QLatin1String("pluginParameter") || job.kind == QLatin1String("parameterRefresh"))
            parameterJob(job, *plugin, message);
        else if (job.kind == QLatin1String("pluginEditor"))
            editorJob(job, *job.taskPlugin, *plugin, message);
        else if (job.kind == QLatin1String("pluginStateSave") || job.kind == QLatin1String("captureState"))
            stateSave(job, *job.taskPlugin, *plugin, roots, message);
        else if (job.kind == QLatin1String("reconfigure"))
            job.succeeded = plugin->reconfigure(message);
        else if (job.kind == QLatin1String("resume"))
            job.succeeded = plugin->resume(message);
        else
            message = kUnknownKind;
    } catch (const std::exception &fault) {
        // Anything derived from std::exception ends as a failed job with its text, replacing an
        // error set earlier.
        job.succeeded = false;
        job.error = QString::fromUtf8(fault.what());
    }
    // A failed job always leaves with some text: job.error first, then message, then the generic
    // one. A successful job leaves with none, even if a step wrote to job.error on the way.
    if (!job.succeeded && job.error.isEmpty())
        job.error = message.isEmpty() ? kNoMessage : message;
    if (job.succeeded)
        job.error.clear();
}

} // namespace zolv::engine
