// Duplicating a "vst3" effect: the copy gets the original's plug-in state. A running plug-in hands
// its state over through a "duplicateState" job; an effect without a running plug-in is copied once a
// "duplicateStored" job has found its stored state readable. Both commit on the main thread, checked
// again against what changed while they ran.

#include "apps/engine/plugin_control/runtime_plugin_control.h"

#include "apps/engine/plugin_control/jobs/plugin_job_rules.h"
#include "apps/engine/plugin_control/plugin_session_effects.h"
#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/prepared_changes/plugin_parameter_snapshot.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "core/session/document/session_operations.h"

#include <QFile>
#include <QJsonArray>

#include <sys/stat.h>

namespace zolv::engine {

namespace {

const QString kDuplicateScanInvalid = QStringLiteral("此插件扫描失效，请重新验证后复制");
const QString kDuplicateNeedsRevalidation = QStringLiteral("此插件需要重新验证，暂时无法复制");
const QString kDuplicateBusy = QStringLiteral("插件正在处理其他操作，请稍后复制");
const QString kDuplicateStoreUnchecked = QStringLiteral("无法检查插件存档，请稍后复制");
const QString kDuplicatePreparing = QStringLiteral("插件正在准备，请稍后复制");
const QString kDuplicateChanged = QStringLiteral("插件状态已改变，请重新复制");

QJsonObject duplicationRefusal(const QString &error)
{
    return QJsonObject{{"ok", false}, {"error", error}};
}

// Compares device and inode after links are followed, so two spellings of one file match. A path
// that is empty or cannot be read matches nothing, which means a missing module is not marked
// invalid by a scan entry.
bool duplicationSameFile(const QString &left, const QString &right)
{
    struct stat a {};
    struct stat b {};
    if (left.isEmpty() || right.isEmpty() || ::stat(QFile::encodeName(left).constData(), &a) != 0
        || ::stat(QFile::encodeName(right).constData(), &b) != 0)
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The scan outcome marks the module unusable: an entry for the same file that failed, is disabled or
// is quarantined.
bool duplicationScanMarksModuleInvalid(const QJsonObject &scan, const QString &modulePath)
{
    for (const QJsonValue &value : scan.value(QStringLiteral("results")).toArray()) {
        const QJsonObject entry = value.toObject();
        // Each field counts only with the exact boolean, so an entry that lacks all three is not
        // held against the module. This is tested before the file comparison, which spares the
        // stat calls for usable entries.
        const bool unusable = entry.value(QStringLiteral("ok")) == QJsonValue(false)
            || entry.value(QStringLiteral("disabled")) == QJsonValue(true)
            || entry.value(QStringLiteral("quarantined")) == QJsonValue(true);
        if (unusable && duplicationSameFile(entry.value(QStringLiteral("path")).toString(), modulePath))
            return true;
    }
    return false;
}

QString modulePathOf(const QJsonObject &effect)
{
    return effect.value(QStringLiteral("parameters")).toObject().value(QStringLiteral("modulePath")).toString();
}

} // namespace

// Picks one of three ways: a job on the running plug-in, a check of the stored state, or a
// refusal. An ok result only means that a job was accepted; the document changes when that job
// completes, and "pendingPluginJob" names the job whose end decides the real outcome.
void RuntimePluginControl::duplicatePluginState(QJsonObject &result, const QJsonObject &args, bool enabled)
{
    const QString id = args.value(QStringLiteral("id")).toString();
    const QJsonObject effect = findSessionEffect(m_runtime.sessionDocument(), id);
    if (duplicationScanMarksModuleInvalid(m_scan, modulePathOf(effect))) {
        result = duplicationRefusal(kDuplicateScanInvalid);
        return;
    }
    const auto found = instances().find(id);
    PluginInstance *instance = found == instances().end() ? nullptr : &found->second;
    // Comes before the running plug-in is used, since an instance can still hold a plug-in that is
    // disabled or has faulted.
    if (instance && pluginInstanceUnavailable(instance->plugin, instance->runSafety, instance->disabled, instance->error)) {
        result = duplicationRefusal(kDuplicateNeedsRevalidation);
        return;
    }
    if (instance && instance->plugin) {
        // False only when the effect is enabled and live audio runs; a disabled effect gives idle
        // even while audio runs.
        const bool idle = !(enabled && m_runtime.liveAudioRunning());
        if (!dispatchPluginJob(*instance, QStringLiteral("duplicateState"), QJsonObject{{"edit", args}, {"idle", idle}})) {
            result = duplicationRefusal(kDuplicateBusy);
            return;
        }
        m_runtime.publishState(true);
        // The new job can be waiting behind a running one, so the queued job is looked at first.
        // The number becomes a double because JSON numbers are doubles, exact up to 2^53.
        const std::shared_ptr<PluginJob> job =
            instance->control->queuedJob ? instance->control->queuedJob : instance->control->currentJob;
        result = QJsonObject{{"ok", true}, {"pendingPluginJob", double(job ? job->number : 0)}};
        return;
    }
    // The stored state is used only for a disabled effect with no job under way, as a running job
    // could be about to change what is stored. Everything else falls through to the "preparing"
    // refusal.
    if (!enabled && (!instance || !instance->control || !instance->control->currentJob)) {
        // A record of its own, in no map: its control lives as long as the job holds it.
        PluginInstance temporary;
        temporary.key = id;
        temporary.originEffectId = id;
        temporary.parameters = effect.value(QStringLiteral("parameters")).toObject();
        // The whole effect goes along as "source", so that completeStoredDuplicate can tell
        // whether it was edited while the job ran.
        if (!dispatchPluginJob(temporary, QStringLiteral("duplicateStored"), QJsonObject{{"edit", args}, {"source", effect}})
            || !temporary.control || !temporary.control->currentJob) {
            result = duplicationRefusal(kDuplicateStoreUnchecked);
            return;
        }
        const std::shared_ptr<PluginJob> job = temporary.control->currentJob;
        // `temporary` is destroyed on return and takes its reference to the control with it.
        job->heldControl = temporary.control;
        result = QJsonObject{{"ok", true}, {"pendingPluginJob", double(job->number)}};
        return;
    }
    result = duplicationRefusal(kDuplicatePreparing);
}

// Works on a copy of the document and hands it to the runtime in one step, so a failure before
// that leaves the session as it was. False comes with the reason in `error`; ending the job is
// left to the caller.
bool RuntimePluginControl::applyStateDuplicate(PluginJob &job, const QString &key, QString &error)
{
    // The key must be in the map: at() throws for an unknown one.
    PluginInstance &instance = instances().at(key);
    const QJsonObject edit = job.arguments.value(QStringLiteral("edit")).toObject();
    const bool primary = instance.originEffectId.isEmpty() || instance.originEffectId == key;
    const PreparedChangeState &prepared = m_runtime.preparedChanges();
    // The conditions are tested again because the job ran in between: audio may have started, a
    // capture, import or transaction may have begun, or the plug-in's state may have moved on.
    // `primary` also turns away a copy whose key is not its original's id.
    if (m_runtime.m_seams.deviceWork->isAudioEngaged() || m_runtime.workspaceImport() || m_runtime.isCapturePending()
        || prepared.transaction || !primary
        || duplicationScanMarksModuleInvalid(m_scan, instance.parameters.value(QStringLiteral("modulePath")).toString())
        || pluginInstanceUnavailable(instance.plugin, instance.runSafety, instance.disabled, instance.error)
        || !capturedStateStillCurrent(job, instance.plugin, false)) {
        error = kDuplicateChanged;
        return false;
    }
    QJsonObject values;
    if (!pluginParameterSnapshot(job.result, values, error))
        return false;
    const QJsonObject previous = m_runtime.sessionDocument();
    QJsonObject document = previous;
    if (!session::applySessionOperation(document, QStringLiteral("effect.duplicate"), edit, error))
        return false;
    const QString copyId = edit.value(QStringLiteral("newId")).toString();
    // Starts from the parameters that the duplicate took over, so entries such as "modulePath"
    // stay, and only the four captured ones are replaced.
    QJsonObject parameters = findSessionEffect(document, copyId).value(QStringLiteral("parameters")).toObject();
    parameters.insert(QStringLiteral("state"), job.stateValue);
    parameters.insert(QStringLiteral("values"), values);
    parameters.insert(QStringLiteral("latencyFrames"), double(job.latencyFrames));
    parameters.insert(QStringLiteral("tailFrames"), double(job.tailFrames));
    const QJsonObject patch = buildEffectParameterPatch(document, copyId, parameters);
    if (patch.isEmpty() || !session::applySessionOperation(document, QStringLiteral("effect.update"), patch, error)) {
        // An empty patch ends here without a message of its own, so one is supplied; a message
        // from the failed operation is kept.
        if (error.isEmpty())
            error = kDuplicateChanged;
        return false;
    }
    if (!m_runtime.applySessionGraph(document, error))
        return false;
    // Recorded only once the graph was accepted, so a refused duplicate leaves no undo step that
    // changes nothing.
    m_runtime.pushSessionUndo(previous);
    m_runtime.scheduleSceneSave();
    return true;
}

void RuntimePluginControl::completeStoredDuplicate(const std::shared_ptr<PluginJob> &job)
{
    const QJsonObject edit = job->arguments.value(QStringLiteral("edit")).toObject();
    const QString id = edit.value(QStringLiteral("id")).toString();
    const QJsonObject source = findSessionEffect(m_runtime.sessionDocument(), id);
    const auto found = instances().find(id);
    // An instance that has gained a plug-in, a control or an error since the request may hold
    // newer state than the store, so the stored copy is no longer used.
    const bool instanceClear = found == instances().end()
        || (!found->second.plugin && !found->second.control && !found->second.disabled && found->second.error.isEmpty());
    // "source" is compared as a whole object: one changed parameter value is enough to refuse. The
    // generation test drops a job that was begun for an earlier session.
    bool ok = job->succeeded && !job->cancelled && job->pluginGeneration == m_sessionGeneration
        && !m_runtime.isCapturePending() && !m_runtime.workspaceImport()
        && job->arguments.value(QStringLiteral("source")) == QJsonValue(source)
        && !duplicationScanMarksModuleInvalid(m_scan, modulePathOf(source)) && instanceClear;
    QString error;
    if (!ok) {
        // The job's own error comes first; the general message covers the case where the job went
        // well but the session changed.
        error = job->error.isEmpty() ? kDuplicateChanged : job->error;
    } else {
        const QJsonObject previous = m_runtime.sessionDocument();
        QJsonObject document = previous;
        // No state is patched in here, unlike in applyStateDuplicate: the copy takes the
        // parameters of the original effect, which the test above found unchanged.
        ok = session::applySessionOperation(document, QStringLiteral("effect.duplicate"), edit, error)
            && m_runtime.applySessionGraph(document, error);
        if (ok) {
            m_runtime.pushSessionUndo(previous);
            m_runtime.scheduleSceneSave();
        }
    }
    // Reached on success and on failure alike, so the job is ended either way and does not stay
    // pending.
    m_runtime.finishPluginJob(job, ok, ok ? QString() : error);
}

} // namespace zolv::engine
