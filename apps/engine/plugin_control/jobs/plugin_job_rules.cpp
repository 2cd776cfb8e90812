/*
 * Holds the decisions behind plug-in jobs as functions of their arguments, apart from the worker
 * path, which can be overridden for the whole process. The dispatch asks them which job may wait,
 * whether a failed launch should cancel the plug-in and whether an editor request still means the
 * same editor. The others judge captured states and parameter refreshes.
 */
#include "apps/engine/plugin_control/jobs/plugin_job_rules.h"

#include "apps/engine/prepared_changes/plugin_parameter_snapshot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

namespace zolv::engine {

namespace {

bool isHealthyStatus(std::uint32_t status)
{
    return status == 1 || status == 2 || status == 3;
}

const QString kWorkerProgram = QStringLiteral("ZolvPluginWorker");

} // namespace

bool isEditorClose(const QString &kind, const QJsonObject &options)
{
    // The value must be a real JSON false; a missing "open" does not make the request a close.
    return kind == QLatin1String("pluginEditor") && options.value(QStringLiteral("open")) == QJsonValue(false);
}

bool canWaitBehindRunningJob(const QString &kind, [[maybe_unused]] const QJsonObject &options, const QString &runningKind)
{
    if (runningKind != QLatin1String("parameterRefresh"))
        return false;
    // An editor open waits too: a plug-in that reports values of its own (meters) raises its parameter
    // revision in every block, so that a refresh follows the last one at once while audio plays, and
    // an open refused while one runs would never find the control free.
    return kind == QLatin1String("pluginParameter") || kind == QLatin1String("pluginStateSave")
        || kind == QLatin1String("duplicateState") || kind == QLatin1String("pluginEditor");
}

bool pluginOperationBlocked(const QString &kind, std::uint32_t status, bool force)
{
    // Comes before the rules on kind, so without force even a reconfigure is not blocked at these
    // three statuses.
    if (!force && (status == 11 || status == 12 || status == 13))
        return false;
    if (kind == QLatin1String("parameterRefresh") && isHealthyStatus(status))
        return false;
    const bool editorOrParameter = kind == QLatin1String("pluginEditor") || kind == QLatin1String("pluginParameter")
        || kind == QLatin1String("parameterRefresh");
    // Without force, an editor job at status 2 is not blocked but at status 4 it is, while a
    // reconfigure is blocked at both.
    return force || !editorOrParameter || !isHealthyStatus(status);
}

bool failedJobSilencesPlugin(const QString &kind, bool editorBound, int status, int faultReason, bool jobSucceeded)
{
    const auto fault = [](int code) { return code == 4 || code == 5 || code == 6 || code == 12; };
    // For these jobs a fault code in either the status or the reason is enough to go on to the
    // general rule; for other kinds the codes are not consulted here.
    if ((editorBound || kind == QLatin1String("duplicateState")) && !fault(status) && !fault(faultReason))
        return false;
    // The success flag takes the place of force: at status 12 the answer is false for a job that
    // failed and true for one that succeeded.
    return pluginOperationBlocked(kind, std::uint32_t(status), jobSucceeded);
}

bool capturedStateStillCurrent(const PluginJob &job, const std::shared_ptr<HostedPlugin> &plugin, bool compareTail)
{
    // The null test must come first, since an expired capture locks to null and would equal an
    // empty plug-in.
    if (!plugin || job.capturedPlugin.lock() != plugin || !plugin->controlAvailable())
        return false;
    return plugin->streamGeneration() == job.capturedStreamGeneration
        && plugin->statistics().parameterRevision == job.capturedParameterRevision
        && plugin->readiness(job.latencyFrames) == 0 && (!compareTail || plugin->tailFrames() == job.capturedTailFrames);
}

bool parameterRefreshDue(bool editorOpen, std::int64_t msSinceLastRequest, std::uint64_t workerGeneration,
                         std::uint64_t knownRevision, std::uint64_t metadataRevision)
{
    // With the editor open, 200 ms since the last request is due, and so is a negative time. At
    // 100 ms the revisions below decide.
    if (editorOpen && (msSinceLastRequest < 0 || msSinceLastRequest >= 150))
        return true;
    // The worker must be ahead of both numbers: generation 5 against 4 and 4 is due, against 4 and
    // 5 it is not.
    return workerGeneration > knownRevision && workerGeneration > metadataRevision;
}

bool editorIdentityMatches(const QJsonValue &expected, std::uint64_t instanceGeneration, std::uint64_t editorSession,
                           const QJsonObject &metadata)
{
    if (!expected.isObject())
        return false;
    const QJsonObject identity = expected.toObject();
    QStringList keys = identity.keys();
    std::sort(keys.begin(), keys.end());
    // Exactly these four keys are accepted, so a missing or an extra one refuses the request.
    // Sorting lets the list be compared in one step.
    if (keys != QStringList{"generation", "instance", "open", "session"})
        return false;
    if (!identity.value(QStringLiteral("open")).isBool())
        return false;
    // Both ids are compared as decimal strings; a JSON number 7 does not match "7".
    if (identity.value(QStringLiteral("instance")) != QJsonValue(QString::number(instanceGeneration))
        || identity.value(QStringLiteral("session")) != QJsonValue(QString::number(editorSession)))
        return false;
    const std::optional<std::uint64_t> generation = parseDecimalId(identity.value(QStringLiteral("generation")));
    // Zero is refused even if the metadata holds the same value.
    if (!generation || *generation == 0)
        return false;
    return identity.value(QStringLiteral("generation")) == metadata.value(QStringLiteral("editorGeneration"));
}

QString pluginWorkerPathIn(const QString &applicationDirectory)
{
    const QDir directory(applicationDirectory);
    const QString beside = directory.filePath(kWorkerProgram);
    if (QFileInfo::exists(beside))
        return beside;
    // Returned without a check that it exists, so the caller may get a path to no file.
    return directory.filePath(QStringLiteral("apps/plugin-worker/") + kWorkerProgram);
}

namespace {
QString &workerPathOverride()
{
    // Created on first use, so an override set early does not depend on the order in which globals
    // are built. An empty path brings the default back.
    static QString path;
    return path;
}
} // namespace

void overridePluginWorkerPath(const QString &path)
{
    workerPathOverride() = path;
}

QString pluginWorkerPath()
{
    if (!workerPathOverride().isEmpty())
        return workerPathOverride();
    return pluginWorkerPathIn(QCoreApplication::applicationDirPath());
}

} // namespace zolv::engine
