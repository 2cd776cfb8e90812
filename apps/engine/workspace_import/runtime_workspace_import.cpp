// The Runtime's workspace import: staging ("workspaceImport"), the gate while one is pending, the
// deferred reply and the completion that ends it. The commit that advances it is in
// runtime_workspace_import_commit.cpp. Main thread.

#include "apps/engine/workspace_import/workspace_import.h"

#include "apps/engine/bindings/routing_settings_write.h"
#include "apps/engine/control/control_reply.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/scenes/compact_json_text.h"
#include "apps/engine/scenes/panel_scene_document.h"
#include "apps/engine/seams/plugin_hosting.h"
#include "apps/engine/workspace_import/binding_endpoint_usability.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/panel_scene.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/graph/graph_spec.h"
#include "core/session/migration/open_source_effect_migration.h"
#include "core/session/migration/stored_document_migration.h"
#include "core/session/routing/workspace_routing_validation.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QLocalSocket>

namespace zolv::engine {

namespace {

const QString kInvalidRequest = QStringLiteral("工作区导入参数无效");
const QString kNotAdmitted = QStringLiteral("配置无效或其它配置事务尚未完成，未开始导入");
const QString kBindingsTooLarge = QStringLiteral("工作区设备绑定超过可保存的大小，未开始导入");
const QString kOfflineWarning = QStringLiteral("工作区已完整导入；原设备或权限不可用，保留原标识并离线停止，未替换设备");
const QString kRecoveryCancelled = QStringLiteral("工作区导入已取消自动设备恢复");

// The refusal for an import that has not begun: the extra flag tells the client that its session
// is still the one in use.
QJsonObject preservedFailureReply(const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error},
                       {QStringLiteral("documentPreserved"), true}};
}

// Serves arrays and objects alike. The result is UTF-8, so its size() counts bytes, not
// characters.
template <typename Json>
QByteArray compactBytes(const Json &json)
{
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

bool hasRequestShape(const QJsonObject &args)
{
    // QJsonObject hands its keys over sorted, so one comparison with a sorted list checks the
    // exact set. An extra key, or "routing" without "session", is refused.
    const QStringList keys = args.keys();
    const bool withRouting = keys == QStringList{QStringLiteral("routing"), QStringLiteral("session")};
    return (withRouting || keys == QStringList{QStringLiteral("session")})
        && args.value(QLatin1StringView("session")).isObject()
        && (!withRouting || args.value(QLatin1StringView("routing")).isObject());
}

// What a restart reads back: each binding list and the preview within the sizes the start accepts.
bool fitsStoredBindings(const QJsonObject &routing)
{
    // The size is taken on the compact text of each part. A missing list measures as "[]", 2
    // bytes.
    return compactBytes(routing.value(QLatin1StringView("inputs")).toArray()).size() <= kMaxStoredBindingsBytes
        && compactBytes(routing.value(QLatin1StringView("outputs")).toArray()).size() <= kMaxStoredBindingsBytes
        && compactBytes(routing.value(QLatin1StringView("preview")).toObject()).size() <= kMaxStoredPreviewOutputBytes;
}

// Maps the id of each "application" source to its identity. If two sources share an id the later
// one wins, and a source without an identity leaves no entry, since inserting an undefined value
// removes the key.
QJsonObject applicationSelectionsOf(const QJsonObject &document)
{
    QJsonObject selections;
    for (const QJsonValue &element : document.value(QLatin1StringView("sources")).toArray()) {
        const QJsonObject source = element.toObject();
        if (source.value(QLatin1StringView("kind")) == QJsonValue(QStringLiteral("application")))
            selections.insert(source.value(QLatin1StringView("id")).toString(), source.value(QLatin1StringView("identity")));
    }
    return selections;
}

} // namespace

// Judges against the inventory held at this moment, so the answer for the same binding can change
// once the inventory does.
bool Runtime::isBindingEndpointUsable(const QJsonObject &binding, bool isInput) const
{
    return zolv::engine::isBindingEndpointUsable(m_routing.deviceInventory, binding, isInput);
}

// Fills the record step by step and stops at the first refusal, with the reason in error. The
// Runtime's own document, mix and routing are only read here, so a refused import has nothing to
// put back. The backup stays empty unless the effect migration changed the document.
bool Runtime::stageWorkspaceImport(WorkspaceImport &record, const QJsonObject &args, SettingsBatch &backup,
                                   QString &error)
{
    // Kept apart from record.document, which the migrations rewrite: the backup below has to hold
    // the session as the client sent it.
    const QJsonObject received = args.value(QLatin1StringView("session")).toObject();
    if (!session::migrateStoredDocument(record.document, received, error, false))
        return false;
    bool migrated = false;
    QJsonArray report;
    if (!session::migrateOpenSourceEffects(record.document, migrated, report, error))
        return false;
    // An import without "routing" is checked and committed with the current routing, so it passes
    // through the same steps as one that brings its own.
    record.routing = args.contains(QLatin1StringView("routing")) ? args.value(QLatin1StringView("routing")).toObject()
                                                                 : routingConfigurationJson();
    if (!session::validateWorkspaceRouting(record.routing, record.document, error))
        return false;
    if (!fitsStoredBindings(record.routing)) {
        error = kBindingsTooLarge;
        return false;
    }
    // Only the verdict of this check is used; the graph it builds is dropped, and the device
    // commit builds its own.
    session::GraphSpec scratch;
    if (!session::checkSessionDocument(record.document, scratch, error))
        return false;
    const QJsonArray inputs = record.routing.value(QLatin1StringView("inputs")).toArray();
    const QJsonArray outputs = record.routing.value(QLatin1StringView("outputs")).toArray();
    const QJsonObject preview = record.routing.value(QLatin1StringView("preview")).toObject();
    requestDeviceRediscovery();
    if (!validateMonitorRoutes(inputs, outputs, record.document, error, nullptr, &preview))
        return false;

    // The running settings are the base, so a value the document does not set keeps its present
    // state. This copy has to come before the lines below, which write over it.
    record.stagedMixSettings = m_mixState.settings;
    record.stagedMixSettings.sidechainAudition = session::SidechainAuditionOff;
    record.stagedMixSettings.previewLive = record.routing.value(QLatin1StringView("previewLive")).toBool();
    const QJsonObject panel = session::panelSettingsFromDocument(record.document, zolv::engine::panelSceneJson(m_mixState.settings));
    // The monitor target is read first and a failure skips the live one, so error holds the first
    // problem found. Both write into the same staged settings.
    if (!readSceneTargetSettings(panel.value(QLatin1StringView("monitor")).toObject(), QStringLiteral("monitor"),
                                 record.stagedMixSettings, error)
        || !readSceneTargetSettings(panel.value(QLatin1StringView("live")).toObject(), QStringLiteral("live"),
                                    record.stagedMixSettings, error))
        return false;

    if (migrated) {
        // The session as it came, under its digest, with the report of what the migration did.
        const QByteArray original = compactBytes(received);
        // The digest is the storage key, so importing the same session again writes the same pair
        // of keys instead of adding another copy, and the report can be matched to its original.
        const QString digest = QString::fromLatin1(QCryptographicHash::hash(original, QCryptographicHash::Sha256).toHex());
        backup = SettingsBatch{
            {QStringLiteral("effects/openSourceMigrationV1/backups/") + digest, QString::fromUtf8(original)},
            {QStringLiteral("effects/openSourceMigrationV1/reports/") + digest, QString::fromUtf8(compactBytes(report))}};
    }

    record.stagedApplicationSelections = applicationSelectionsOf(record.document);
    // Offline when there is nothing to open, or when a single binding is unusable: two good inputs
    // and one absent output still make the whole import offline. The import is not refused for it;
    // the bindings are stored as given and no device is started.
    record.offline = inputs.isEmpty() && outputs.isEmpty() && preview.isEmpty();
    for (const QJsonValue &input : inputs)
        record.offline = record.offline || !isBindingEndpointUsable(input.toObject(), true);
    for (const QJsonValue &output : outputs)
        record.offline = record.offline || !isBindingEndpointUsable(output.toObject(), false);
    if (!preview.isEmpty())
        record.offline = record.offline || !isBindingEndpointUsable(preview, false);
    return true;
}

// Runs the checks from cheapest to dearest: request shape, admission, staging. The pending import
// is set only in beginWorkspaceImport, so each refusal up to there leaves audio and session as
// they were.
QJsonObject Runtime::prepareWorkspaceImport(const QJsonObject &args)
{
    if (!hasRequestShape(args))
        return preservedFailureReply(kInvalidRequest);
    // One import at a time, and none while audio or device work is busy: the commit replaces the
    // document, mix and routing that such work relies on.
    if (!m_routing.bindingsUsable || m_seams.deviceWork->isAudioEngaged() || m_seams.deviceWork->isLifecycleBusy(true)
        || m_workspaceImport)
        return preservedFailureReply(kNotAdmitted);

    // Shared, because the storage callbacks hold the record too and may run after the import has
    // ended.
    auto record = std::make_shared<WorkspaceImport>();
    record->document = session::defaultSessionDocument();
    record->previousDocument = record->document;
    session::initVoiceChainDefaults(record->stagedMixSettings);
    session::initVoiceChainDefaults(record->previousMixSettings);
    QString error;
    SettingsBatch backup;
    if (!stageWorkspaceImport(*record, args, backup, error))
        return preservedFailureReply(error);
    if (backup.isEmpty())
        return beginWorkspaceImport(record);
    // The session as it came is stored before anything changes; a client waits for it off this thread.
    const bool held = mayHoldRoutingWrite(QStringLiteral("workspaceImport"));
    return writeRoutingSettingsThen(QStringLiteral("workspaceImport"), backup,
                                    [this, record, held](bool written, const QString &writeError) {
                                        // Without a stored original the migrated session is not
                                        // taken over. Nothing has been stopped yet, so the refusal
                                        // needs no undo.
                                        if (!written)
                                            return preservedFailureReply(writeError);
                                        // Meanwhile only the engine's own work ran; it may have begun what admission refuses.
                                        if (held && (m_seams.deviceWork->isAudioEngaged()
                                                     || m_seams.deviceWork->isLifecycleBusy(true) || m_workspaceImport))
                                            return preservedFailureReply(kNotAdmitted);
                                        return beginWorkspaceImport(record);
                                    });
}

// Notes what the import is based on, stops audio, makes the record the pending one and tries the
// commit once. The reply is either the final one or a pending number that
// attachWorkspaceImportReply later ties to the client's socket.
QJsonObject Runtime::beginWorkspaceImport(const std::shared_ptr<WorkspaceImport> &record)
{
    // These three and the fault epoch are compared again at each later step; if one has moved, the
    // import ends and the former workspace stays.
    record->ownerGeneration = m_routing.ownerGeneration;
    record->sessionRevision = m_routing.sessionRevision;
    record->bindingRevision = m_routing.bindingRevision;
    record->importId = ++m_seams.plugins->operationCounter;
    record->stagedAtNs = preparedState().steadyNow();
    m_seams.deviceWork->cancelAudioRecovery(kRecoveryCancelled, true);
    m_timers.sceneSave.stop();
    // Has to be read before stopAudio(): afterwards it would be false, and each import would take
    // the offline path without restarting the devices.
    record->wasRunning = nativeAudioRunning();
    stopAudio();
    // Taken after the stop, so that whatever the stop does to the epoch does not count as a change
    // during the import.
    record->faultEpoch = faultEpoch();
    // Set before the commit, which finds its record through this member.
    m_workspaceImport = record;
    commitWorkspaceImport();

    // The commit can end the import within the call, in success or failure. The member is then
    // empty, and the answer is the one completion left in the record.
    if (m_workspaceImport != record)
        return record->reply;
    // Finalised but not yet answered: it is completed here, so the client gets its result now
    // instead of a pending number.
    if (record->state == WorkspaceImport::Finalized) {
        completeWorkspaceImport(true, QString());
        return record->reply;
    }
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("pendingWorkspaceImport"), double(record->importId)}};
}

// Returns true only if the reply carries the number of the import now pending, and then keeps
// socket and request id for completeWorkspaceImport. For other replies nothing is stored, and the
// caller can send them as usual.
bool Runtime::attachWorkspaceImportReply(const QJsonObject &reply, QLocalSocket *socket, const QJsonValue &id)
{
    const QJsonValue number = reply.value(QLatin1StringView("pendingWorkspaceImport"));
    if (!m_workspaceImport || !number.isDouble() || number.toDouble() != double(m_workspaceImport->importId))
        return false;
    m_workspaceImport->replySocket = socket;
    m_workspaceImport->requestId = id;
    return true;
}

bool Runtime::isWorkspaceImportPreparing() const
{
    return m_workspaceImport && m_workspaceImport->state == WorkspaceImport::PreparingPlugins;
}

bool Runtime::isWorkspaceImportStarting() const
{
    return m_workspaceImport && m_workspaceImport->state == WorkspaceImport::StartingDevices;
}

// startWorkspaceImportDevices puts the Runtime's own document back as soon as the start has begun,
// so a start still under way has to ask here to get the imported one.
QJsonObject Runtime::documentForDeviceStart() const
{
    return isWorkspaceImportStarting() ? m_workspaceImport->document : m_routing.sessionDocument;
}

void Runtime::failWorkspaceImport(const QString &error)
{
    completeWorkspaceImport(false, QStringLiteral("工作区配置收尾失败，音频已停止；请检查配置存储并重新启动：") + error);
}

// Ends the import once; a second call finds no record and returns. On failure it undoes the
// adoption and stops the import's own work, then in both cases clears the pending import,
// publishes and answers.
void Runtime::completeWorkspaceImport(bool ok, const QString &error)
{
    const std::shared_ptr<WorkspaceImport> record = m_workspaceImport;
    if (!record)
        return;
    const std::uint32_t endedIn = record->state;
    if (ok) {
        m_errorText.clear();
    } else {
        // Has to run while the member is still set, since the revert finds the record through it.
        if (record->runtimeReplaced)
            revertWorkspaceImport();
        // A start still under way would otherwise go on to open devices for an import that has
        // ended.
        if (m_boundDeviceWork.audioDeviceControl && m_boundDeviceWork.audioDeviceControl->isStartOutstanding())
            m_boundDeviceWork.audioDeviceControl->haltAudio();
        for (const std::shared_ptr<PluginJob> &job : m_seams.plugins->pluginJobs()) {
            // Only jobs carrying the import's mark are ended; other plug-in work goes on.
            if (job->arguments.value(QLatin1StringView("workspaceImport")) != QJsonValue(true))
                continue;
            job->cancelled = true;
            finishPluginJob(job, false, error);
        }
        for (auto &[id, instance] : record->pluginInstances)
            if (instance.plugin)
                instance.plugin->cancel();
        m_errorText = error;
    }
    // Cleared before publishing, so the published state no longer sees an import pending. The
    // local pointer keeps the record alive for the reply.
    m_workspaceImport.reset();
    publishState(true);

    // Built after the publication, so the revision given is the one that stands once it has been
    // made.
    QJsonObject reply{{QStringLiteral("ok"), ok}, {QStringLiteral("committedRevision"), double(m_control.stateRevision)}};
    if (ok) {
        reply.insert(QStringLiteral("offline"), record->offline);
        if (record->offline)
            reply.insert(QStringLiteral("warning"), kOfflineWarning);
    } else {
        reply.insert(QStringLiteral("error"), error);
        // Failing in StartingDevices gives documentPreserved true. Failing after Finalized gives
        // false plus committedButStopped, because the imported session has by then replaced the
        // former one.
        reply.insert(QStringLiteral("documentPreserved"), endedIn != WorkspaceImport::Finalized);
        if (endedIn == WorkspaceImport::Finalized)
            reply.insert(QStringLiteral("committedButStopped"), true);
    }
    // Kept for beginWorkspaceImport, which returns it directly when the import ends before a
    // socket was attached.
    record->reply = reply;
    QLocalSocket *socket = record->replySocket.data();
    // The late reply goes out only if the socket that asked is still the connected control client
    // under the same owner generation; otherwise it is dropped, and the published state alone
    // shows the outcome.
    if (socket && socket->state() == QLocalSocket::ConnectedState && socket == connectedControlClient()
        && record->ownerGeneration == m_routing.ownerGeneration)
        sendControlMessage(socket, controlLine(makeAck(reply, record->requestId, record->ownerGeneration, record->faultEpoch)));
}

} // namespace zolv::engine
