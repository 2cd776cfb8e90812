#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>

namespace zolv::engine {

// The rules of plug-in job admission that read nothing but their arguments. Pure; any thread.

// An editor close: a "pluginEditor" whose option "open" is false.
bool isEditorClose(const QString &kind, const QJsonObject &options);

// A job of `kind` may wait behind the running job of `runningKind`: behind a "parameterRefresh", a
// "pluginParameter", a "pluginStateSave", a "duplicateState" or an editor open or close.
bool canWaitBehindRunningJob(const QString &kind, const QJsonObject &options, const QString &runningKind);

// The operation of `kind` must not go on with a plug-in in `status` (forced: whatever the kind).
bool pluginOperationBlocked(const QString &kind, std::uint32_t status, bool force);

// The fail-safe silence after a failed job that is not automatic, on an instance with a plug-in in
// `status` with `faultReason`: true when the plug-in is to be cancelled. An editor-bound save or a
// state duplication that failed on a healthy plug-in leaves it playing; every other failure goes
// through `pluginOperationBlocked` with the job's own result.
bool failedJobSilencesPlugin(const QString &kind, bool editorBound, int status, int faultReason, bool jobSucceeded);

// A captured state still belongs to `plugin` as it is now: the very plug-in the job captured from,
// its control channel usable, the same stream generation and parameter revision, ready for the
// job's latency and (with `compareTail`) the tail frames seen before the capture.
bool capturedStateStillCurrent(const PluginJob &job, const std::shared_ptr<HostedPlugin> &plugin, bool compareTail);

// An idle ready plug-in is asked for its parameters: with its editor open once 150 ms passed since
// the last request (`msSinceLastRequest` -1: never asked), else only when the worker's state
// generation rose above both the highest one refused or failed and the one the metadata was read at.
bool parameterRefreshDue(bool editorOpen, std::int64_t msSinceLastRequest, std::uint64_t workerGeneration,
                         std::uint64_t knownRevision, std::uint64_t metadataRevision);

// The "expectedEditor" of a waiting close or save still names the instance's editor: exactly the keys
// "generation", "instance", "open" and "session", the instance generation and editor session as
// decimal texts, and a non-zero decimal "generation" equal to the metadata's "editorGeneration".
bool editorIdentityMatches(const QJsonValue &expected, std::uint64_t instanceGeneration, std::uint64_t editorSession,
                           const QJsonObject &metadata);

// The plug-in worker program: "ZolvPluginWorker" beside the application when it is there, else under
// "apps/plugin-worker/" of the application's folder.
QString pluginWorkerPath();
QString pluginWorkerPathIn(const QString &applicationDirectory);
// Tests only: a program that is not beside the worker names it (empty: the lookup above).
void overridePluginWorkerPath(const QString &path);

} // namespace zolv::engine
