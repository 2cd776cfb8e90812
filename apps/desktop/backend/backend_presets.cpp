// Backend: the local preset library (load, store, apply, remove and its background save), the
// session capture behind saved presets and the local command "presetCreate".

#include "apps/desktop/backend/backend.h"

#include "apps/desktop/backend/wire/operation_classes.h"
#include "apps/desktop/backend/wire/wire_values.h"
#include "apps/desktop/presets/panel_settings.h"
#include "apps/desktop/presets/preset_document.h"
#include "apps/desktop/presets/preset_library.h"
#include "apps/desktop/presets/preset_library_save_task.h"
#include "apps/desktop/presets/preset_manifest.h"
#include "core/session/document/scene_templates.h"
#include "core/session/routing/workspace_routing_validation.h"

#include <QJsonDocument>
#include <QThread>

#include <cmath>

namespace zolv::desktop {

namespace {

// Compared with a strict limit: a capture 65000 ms old still waits, one of 65001 ms is dropped.
constexpr qint64 kCaptureConfirmationMs = 65000;

// Missing keys read as an empty string, so a malformed entry neither fails here nor matches a real
// id.
QString entryId(const QVariant &entry)
{
    return entry.toMap().value(QStringLiteral("id")).toString();
}

QString entryName(const QVariant &entry)
{
    return entry.toMap().value(QStringLiteral("preset")).toMap().value(QStringLiteral("name")).toString();
}

// The one shape of a library entry, {id, preset}, which entryId() and entryName() take apart
// again.
QVariantMap libraryEntry(const QString &id, const QJsonObject &preset)
{
    return {{QStringLiteral("id"), id}, {QStringLiteral("preset"), preset.toVariantMap()}};
}

bool hasControlCharacter(const QString &text)
{
    // Goes by Unicode category, so it catches 0x7F to 0x9F as well as the codes below 0x20; "a"
    // tab "b" is refused.
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

} // namespace

// On failure the reason is already in the error state, so callers just return. On success an
// earlier error is left standing.
bool Backend::parsePresetDocument(const QByteArray &bytes, QJsonObject &document)
{
    QString error;
    if (readPresetDocument(bytes, document, error))
        return true;
    setError(error);
    return false;
}

QVariantList Backend::presets() const
{
    QVariantList list;
    for (const QVariant &entry : m_presetLibrary)
        list.append(QVariantMap{{QStringLiteral("id"), entryId(entry)}, {QStringLiteral("name"), entryName(entry)}});
    return list;
}

// Also the busy rule of the file operations: a library save, a file job, a capture or a workspace
// file operation.
bool Backend::presetSaving() const
{
    // The workspace flag bridges the gaps between steps: capture done but export not yet started,
    // or file read but the import command still unanswered.
    return m_presetSaveThread != nullptr || m_presetFileJob.thread != nullptr || m_presetCapture.id != 0
        || m_workspaceFile.active;
}

bool Backend::pendingStateChangingCommand() const
{
    for (const PendingEngineCommand &pending : m_pendingCommands) {
        if (isTrackedOperation(pending.op))
            return true;
    }
    return false;
}

// True only when the engine state can be taken as what the user set: nothing queued, sent or
// unconfirmed, and no busy preset work. Saving and exporting depend on it, as they copy
// m_engineState or ask the engine for its session.
bool Backend::presetReady() const
{
    if (presetSaving())
        return false;
    // Entries of this map disappear once their last value is answered, so a plug-in parameter
    // still on its way holds the save back.
    if (!m_pendingPluginParameters.isEmpty() || m_exiting || !connected())
        return false;
    if (!m_stateReady || audioPending() || m_stateRevision == 0 || m_awaitingNewerState || !m_trackedRevisions.isEmpty())
        return false;
    // A continuous value is unsettled in three stages: waiting to be sent, sent, and answered but
    // not yet seen in a state.
    if (!m_pendingContinuousValues.isEmpty() || !m_inFlightContinuousSets.isEmpty() || !m_unconfirmedContinuousValues.isEmpty())
        return false;
    if (m_engineState.value(QStringLiteral("plugins")).toMap().value(QStringLiteral("captureBusy")).toBool())
        return false;
    if (pendingStateChangingCommand())
        return false;
    // Both panels must be present, because version 4 documents are built from them.
    return !m_engineState.value(QStringLiteral("monitor")).toMap().isEmpty()
        && !m_engineState.value(QStringLiteral("live")).toMap().isEmpty();
}

void Backend::loadPresetLibrary()
{
    const QByteArray stored = m_settings.value(QLatin1String(preset_keys::kLibrary)).toByteArray();
    if (!stored.isEmpty()) {
        const PresetLibraryRead read = readPresetLibrary(stored);
        if (!read.ok) {
            // Kept on disk; the first save sets these bytes aside before it replaces them.
            m_unloadedPresetLibrary = stored;
            setError(read.error);
            return;
        }
        m_presetLibrary = read.entries;
        return;
    }
    // Reached only when no library is stored. The single preset goes through storePreset(), which
    // saves it as a library, so a later start takes the branch above.
    const QByteArray single = m_settings.value(QLatin1String(preset_keys::kUserPreset)).toByteArray();
    QJsonObject document;
    if (!single.isEmpty() && parsePresetDocument(single, document))
        storePreset(single);
}

// Writes the given list on a thread while m_presetLibrary keeps its old content until the write
// has succeeded. On false nothing was started and the completion is not called, so callers must
// handle that case themselves.
bool Backend::persistPresets(const QVariantList &list, const QString &currentId, const QString &removedId,
                             PresetSaveCompletion completion)
{
    if (presetSaving()) {
        setError(tr("预设正在捕获或保存，请稍后重试"));
        return false;
    }
    const QByteArray libraryBytes = presetLibraryBytes(list);
    // Tested before the thread is made, so an oversized list leaves both the disk and the list in
    // memory untouched.
    if (libraryBytes.size() > kMaxLibraryBytes) {
        setError(tr("本地预设库超过 4 MiB 上限，保留原有预设"));
        return false;
    }
    QString preservedKey;
    // The key is derived from the content, so setting the same bytes aside twice ends at the same
    // key instead of adding copies.
    if (!m_unloadedPresetLibrary.isEmpty())
        preservedKey = QLatin1String(preset_keys::kUnloadedPrefix) + sha256Hex(m_unloadedPresetLibrary);
    const PresetLibrarySaveTask task = PresetLibrarySaveTask::prepare(m_settings, libraryBytes, currentId,
                                                                      presetBytesOf(list, currentId), preservedKey,
                                                                      m_unloadedPresetLibrary);
    // The task is captured by value; the worker uses that copy and no members of the backend.
    QThread *thread = QThread::create([task] { task.run(); });
    thread->setParent(this);
    m_presetSaveThread = thread;
    // Taken out of the task so that the handler can read the outcome after the worker's copy is
    // gone.
    const auto succeeded = task.succeeded;
    connect(thread, &QThread::finished, this, [this, thread, list, succeeded, removedId, completion] {
        thread->deleteLater();
        // Cleared before onPresetLibrarySaved(), whose completion may start further preset work
        // that would be refused while a save counts as running.
        if (m_presetSaveThread == thread)
            m_presetSaveThread = nullptr;
        onPresetLibrarySaved(list, succeeded->load(), removedId, completion);
    });
    thread->start(QThread::InheritPriority);
    emit presetsChanged();
    publishState();
    return true;
}

void Backend::onPresetLibrarySaved(const QVariantList &saved, bool ok, const QString &removedId,
                                   const PresetSaveCompletion &completion)
{
    const QString message = ok ? QString() : tr("本地预设库保存失败，未更新列表");
    // Memory follows the disk: after a failed save the list shown is still the one stored earlier.
    // The unloaded bytes are released only now, since until a save succeeds they are needed for
    // the next attempt.
    if (ok) {
        m_presetLibrary = saved;
        m_unloadedPresetLibrary.clear();
    }
    setError(message);
    emit presetsChanged();
    publishState();
    if (!removedId.isEmpty())
        emit presetRemovalFinished(removedId, ok, message);
    // Called last, so it finds the new list, the error text and no running save.
    // onPresetCreateSaved() relies on this when it reports m_error.
    if (completion)
        completion(ok);
}

// Adds the preset or replaces the one of the same name, then saves in the background. The
// completion runs only if true was returned.
bool Backend::storePreset(const QByteArray &bytes, PresetSaveCompletion completion)
{
    if (!requireAudioMutation(false))
        return false;
    QJsonObject document;
    if (!parsePresetDocument(bytes, document))
        return false;
    if (presetVersion(document) == 6) {
        setError(tr("混合区配置应直接导入，不保存到历史预设库"));
        return false;
    }
    // Looks at the version in the raw bytes, not in the parsed document. Version 3 bytes are put
    // aside unchanged under a key made from their hash, and the same bytes are not put aside
    // twice.
    if (QJsonDocument::fromJson(bytes).object().value(QStringLiteral("version")).toDouble() == 3) {
        const QString backupKey = QLatin1String(preset_keys::kLegacyV3Prefix) + sha256Hex(bytes);
        if (!m_settings.contains(backupKey)) {
            m_settings.setValue(backupKey, bytes);
            // Flushed at once, so the backup is handed to storage before the library save starts.
            m_settings.sync();
        }
    }
    // Trimmed before the comparison, so " Mix " replaces "Mix". Letter case still counts here:
    // "mix" becomes an entry of its own.
    const QString name = document.value(QStringLiteral("name")).toString().trimmed();
    document.insert(QStringLiteral("name"), name);
    QVariantList list = m_presetLibrary;
    QString id;
    for (qsizetype index = 0; index < list.size(); ++index) {
        if (entryName(list.at(index)) == name) {
            id = entryId(list.at(index));
            // Replacing keeps id and position, so references to the preset stay valid, and it
            // works even when the library is full.
            list[index] = libraryEntry(id, document);
            break;
        }
    }
    if (id.isEmpty()) {
        // Applies only to new names; with 64 entries a 65th is refused.
        if (list.size() >= kMaxLibraryPresets) {
            setError(tr("自定义预设最多保留 64 项，请删除不用的预设后再保存"));
            return false;
        }
        id = newPresetId();
        list.append(libraryEntry(id, document));
    }
    // The list is a changed copy; m_presetLibrary takes it over in onPresetLibrarySaved().
    return persistPresets(list, id, QString(), std::move(completion));
}

// Relies on the stored id alone; if the library no longer has that preset, the error comes from
// loadPresetById().
void Backend::loadPreset()
{
    loadPresetById(m_settings.value(QLatin1String(preset_keys::kLastId)).toString());
}

void Backend::loadPresetById(const QString &id)
{
    for (const QVariant &entry : std::as_const(m_presetLibrary)) {
        if (entryId(entry) == id) {
            applyPresetBytes(presetDocumentBytes(QJsonObject::fromVariantMap(entry.toMap().value(QStringLiteral("preset")).toMap())));
            return;
        }
    }
    setError(tr("此自定义预设不存在或尚未保存"));
}

// Picks the command by document version: 6 is a full workspace, 5 a session, and the rest is sent
// as the two panels of version 4. It returns before the engine has answered.
void Backend::applyPresetBytes(const QByteArray &bytes)
{
    if (!requireAudioMutation(false))
        return;
    QJsonObject document;
    if (!parsePresetDocument(bytes, document))
        return;
    const int version = presetVersion(document);
    if (version == 6) {
        importWorkspaceDocument(document);
        return;
    }
    if (version == 5) {
        command(QStringLiteral("preset"), {{QStringLiteral("version"), 5},
                                           {QStringLiteral("session"), document.value(QStringLiteral("session")).toObject().toVariantMap()}});
        return;
    }
    command(QStringLiteral("preset"), {{QStringLiteral("version"), 4},
                                       {QStringLiteral("monitor"), document.value(QStringLiteral("monitor")).toObject().toVariantMap()},
                                       {QStringLiteral("live"), document.value(QStringLiteral("live")).toObject().toVariantMap()}});
}

// Returns true once the command is out; the result arrives in onWorkspaceCommandFinished(). On
// false m_workspaceFile is untouched, so a caller that had marked it active must finish it.
bool Backend::importWorkspaceDocument(const QJsonObject &document)
{
    QVariantMap args{{QStringLiteral("session"), document.value(QStringLiteral("session")).toObject().toVariantMap()}};
    // For version 5 the argument is left out entirely, in line with the promise in the import
    // question that the device settings are kept.
    if (presetVersion(document) == 6)
        args.insert(QStringLiteral("routing"), document.value(QStringLiteral("routing")).toObject().toVariantMap());
    const quint64 id = command(QStringLiteral("workspaceImport"), args);
    if (id == 0)
        return false;
    m_workspaceFile.active = true;
    // This id is what ties the engine's answer to the operation.
    m_workspaceFile.commandId = id;
    emit presetsChanged();
    publishState();
    return true;
}

void Backend::onWorkspaceCommandFinished(quint64 id, const QString &, bool ok, const QString &error, const QVariantMap &)
{
    // The zero test matters while a file is still being read or captured: the operation is active
    // then but has no command yet.
    if (m_workspaceFile.commandId != 0 && id == m_workspaceFile.commandId)
        finishWorkspaceFile(ok, error);
}

// The common end of workspace imports and exports. The operation is reset before the signals, so a
// slot that starts the next one finds presetSaving() no longer held by this one. An empty error
// clears the message.
void Backend::finishWorkspaceFile(bool ok, const QString &error)
{
    m_workspaceFile = WorkspaceFileOperation();
    setError(error);
    emit presetsChanged();
    publishState();
    emit workspaceFileFinished(ok, error);
}

// True means the save without the preset has started; the outcome comes as presetRemovalFinished.
// Refusals emit that signal too, so a view waiting for it is released either way.
bool Backend::removePreset(const QString &id)
{
    const auto refuse = [this, &id](const QString &message) {
        // A null message means the error has already been set by the call that failed, and it is
        // kept. This is why those callers pass QString().
        if (!message.isNull())
            setError(message);
        emit presetRemovalFinished(id, false, m_error);
        return false;
    };
    if (!requireAudioMutation(false))
        return refuse(QString());
    if (presetSaving())
        return refuse(tr("预设正在捕获或保存，请稍后重试"));
    QVariantList list = m_presetLibrary;
    qsizetype index = 0;
    while (index < list.size() && entryId(list.at(index)) != id)
        ++index;
    if (index == list.size())
        return refuse(tr("此自定义预设不存在"));
    list.removeAt(index);
    // If the removed preset was the current one, the last remaining entry takes its place: from a,
    // b, c with b current, removing b leaves c. An empty list leaves no current id.
    QString currentId = m_settings.value(QLatin1String(preset_keys::kLastId)).toString();
    if (currentId == id)
        currentId = list.isEmpty() ? QString() : entryId(list.constLast());
    if (!persistPresets(list, currentId, id))
        return refuse(QString());
    return true;
}

// Returns the command id, or 0 when refused. A scene is saved by the engine itself, so values not
// yet confirmed are flushed first and the user has to ask again.
quint64 Backend::saveScene()
{
    if (!requireAudioMutation(true))
        return 0;
    if (presetReady())
        return command(QStringLiteral("sceneSave"));
    flushContinuousValues();
    setError(tr("等待引擎确认当前参数后再保存"));
    return 0;
}

// True means the capture or the library save was started, not that the preset is stored.
bool Backend::savePreset(const QString &name)
{
    if (!requireAudioMutation(false))
        return false;
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) {
        setError(tr("预设名称不能为空"));
        return false;
    }
    if (!presetReady()) {
        flushContinuousValues();
        setError(tr("等待引擎确认当前参数后再保存"));
        return false;
    }
    // Longer names are cut here, while createPreset() refuses them: with the limit of 100, a name
    // of 120 characters keeps its first 100.
    const QString presetName = trimmed.left(kMaxPresetNameLength);
    // With schema 5 the content comes from a session captured by the engine and is stored later,
    // in completePresetCapture(). The panel copy below is for other schemas.
    if (m_engineState.value(QStringLiteral("mixerSchemaVersion")).toInt() == 5)
        return beginSessionCapture(presetName, false);
    QJsonObject document{{QStringLiteral("format"), QLatin1String(kPresetFormat)},
                         {QStringLiteral("version"), 4},
                         {QStringLiteral("name"), presetName}};
    for (const QString &panelKey : {QStringLiteral("monitor"), QStringLiteral("live")}) {
        const QJsonObject panel = panelSettingsFromState(m_engineState.value(panelKey).toMap());
        // Checked for both panels before anything is stored, so one invalid panel leaves the
        // library unchanged.
        if (!checkPanelSettings(panel, false, true)) {
            setError(tr("引擎混音参数无效，未保存预设"));
            return false;
        }
        document.insert(panelKey, panel);
    }
    return storePreset(presetDocumentBytes(document));
}

// First step of a capture: onSessionCaptureFinished() adds the session and the revision it belongs
// to, and completePresetCapture() writes the document once the state has caught up.
bool Backend::beginSessionCapture(const QString &name, bool exportToFile)
{
    const quint64 id = command(QStringLiteral("sessionCapture"));
    if (id == 0)
        return false;
    // Started from a blank record, so neither session nor revision of an earlier capture can be
    // completed under the new name.
    m_presetCapture = PresetCapture();
    m_presetCapture.id = id;
    m_presetCapture.startedAtMs = commandClockMs();
    m_presetCapture.name = name;
    m_presetCapture.exportToFile = exportToFile;
    emit presetsChanged();
    publishState();
    return true;
}

void Backend::onSessionCaptureFinished(quint64 id, const QString &, bool ok, const QString &error, const QVariantMap &result)
{
    // Answers to a capture that was dropped or replaced in the meantime are ignored.
    if (m_presetCapture.id == 0 || id != m_presetCapture.id)
        return;
    if (!ok) {
        m_presetCapture = PresetCapture();
        setError(error);
        if (m_workspaceFile.active)
            finishWorkspaceFile(false, error);
        emit presetsChanged();
        publishState();
        return;
    }
    const QJsonObject session = QJsonValue::fromVariant(result.value(QStringLiteral("session"))).toObject();
    const QVariant revisionValue = result.value(QStringLiteral("committedRevision"));
    const double revision = revisionValue.canConvert<double>() ? revisionValue.toDouble() : std::nan("");
    // The revision must be a whole number from 1 up to kMaxWholeNumber: 12 passes, 0 and 12.5 do
    // not. A value that cannot be converted became NaN above and fails the finite test. The range
    // also keeps the later cast to quint64 defined.
    if (session.isEmpty() || !std::isfinite(revision) || revision < 1 || revision != std::floor(revision)
        || revision > double(kMaxWholeNumber)) {
        m_presetCapture = PresetCapture();
        setError(tr("引擎未确认完整插件状态，未保存预设"));
        if (m_workspaceFile.active)
            finishWorkspaceFile(false, m_error);
        emit presetsChanged();
        return;
    }
    if (m_workspaceFile.active) {
        const QJsonObject routing = QJsonValue::fromVariant(result.value(QStringLiteral("workspaceRouting"))).toObject();
        QString routingError;
        // Only a workspace needs the routing, and it is checked against the session captured with
        // it, so the two halves of the file agree.
        if (routing.isEmpty() || !session::validateWorkspaceRouting(routing, session, routingError)) {
            m_presetCapture = PresetCapture();
            finishWorkspaceFile(false, routingError.isEmpty() ? tr("引擎未确认完整设备配置，未导出混合区") : routingError);
            return;
        }
        m_presetCapture.routing = routing;
    }
    m_presetCapture.session = session;
    m_presetCapture.requiredRevision = quint64(revision);
    // Tried at once, because the state may already have reached the required revision.
    completePresetCapture();
}

void Backend::completePresetCapture()
{
    if (audioPending() || !m_stateReady) {
        if (m_presetCapture.id != 0)
            discardPendingValues(true);
        publishState();
        return;
    }
    // Waits for a state at least as new as the capture: with 42 required, revision 41 returns and
    // 42 goes on. The capture is kept on return, so a later call can complete it.
    if (m_presetCapture.id == 0 || m_presetCapture.session.isEmpty() || m_stateRevision < m_presetCapture.requiredRevision)
        return;
    // Taken out and cleared in one step. The export and storing calls below refuse while
    // m_presetCapture.id is set, so they would otherwise be blocked by the capture they complete.
    const PresetCapture capture = std::exchange(m_presetCapture, PresetCapture());
    const bool workspace = m_workspaceFile.active;
    // The version follows the content: 6 with session and routing, 5 with the session alone.
    QJsonObject document{{QStringLiteral("format"), QLatin1String(kPresetFormat)},
                         {QStringLiteral("version"), workspace ? 6 : 5},
                         {QStringLiteral("name"), capture.name},
                         {QStringLiteral("session"), capture.session}};
    if (workspace)
        document.insert(QStringLiteral("routing"), capture.routing);
    const QByteArray bytes = presetDocumentBytes(document);
    if (workspace) {
        // The operation stays active while the thread writes and is ended in
        // onPresetExportFinished(); only an export that could not start is ended here.
        if (!exportPresetFile(m_workspaceFile.path, bytes, true))
            finishWorkspaceFile(false, m_error);
    } else if (capture.exportToFile) {
        exportPresetWithDialog(bytes, capture.name);
    } else {
        storePreset(bytes);
    }
    emit presetsChanged();
    publishState();
}

// Does nothing without a capture, so it can be called at any time. Without a workspace operation
// it does not publish the state itself; expirePresetCapture() does that afterwards.
void Backend::dropPresetCapture(const QString &message)
{
    if (m_presetCapture.id == 0)
        return;
    m_presetCapture = PresetCapture();
    setError(message);
    if (m_workspaceFile.active)
        finishWorkspaceFile(false, m_error);
    emit presetsChanged();
}

void Backend::expirePresetCapture()
{
    // While the command is pending its own answer decides. The limit covers the wait after that
    // for a state of the required revision, yet the time is counted from the start of the capture.
    if (m_presetCapture.id == 0 || m_pendingCommands.contains(m_presetCapture.id)
        || commandClockMs() - m_presetCapture.startedAtMs <= kCaptureConfirmationMs)
        return;
    dropPresetCapture(tr("预设捕获尚无已确认的状态快照，本次未保存。"));
    publishState();
}

// Handled locally but shaped like an engine command: it takes an id from the same counter and
// reports through commandFinished. 0 means refused, with the reason in the error state and no
// signal to follow.
quint64 Backend::createPreset(const QVariantMap &args)
{
    const QVariant nameValue = args.value(QStringLiteral("name"));
    // Exactly one argument of type string; a number is refused, not converted, and extra keys are
    // not ignored.
    if (args.size() != 1 || nameValue.metaType() != QMetaType::fromType<QString>()) {
        setError(tr("创建预设只需要名称"));
        return 0;
    }
    const QString name = nameValue.toString().trimmed();
    if (name.isEmpty() || name.size() > kMaxPresetNameLength || hasControlCharacter(name)) {
        setError(tr("预设名称需为 1～100 个字符，不能包含控制字符"));
        return 0;
    }
    // Composed and decomposed accents and different letter case count as the same name, so "Mix"
    // blocks "MIX". This is stricter than storePreset(), which replaces an exact match.
    const QString folded = name.normalized(QString::NormalizationForm_C).toCaseFolded();
    for (const QVariant &entry : std::as_const(m_presetLibrary)) {
        if (entryName(entry).normalized(QString::NormalizationForm_C).toCaseFolded() == folded) {
            setError(tr("此预设名称已存在，请使用其他名称"));
            return 0;
        }
    }
    if (m_presetLibrary.size() >= kMaxLibraryPresets) {
        setError(tr("自定义预设最多保留 64 项，请删除不用的预设后再创建"));
        return 0;
    }
    if (m_nextCommandId > kMaxWholeNumber) {
        setError(tr("命令标识已耗尽，请重启应用。"));
        return 0;
    }
    const QJsonObject built{{QStringLiteral("format"), QLatin1String(kPresetFormat)},
                            {QStringLiteral("version"), 5},
                            {QStringLiteral("name"), name},
                            {QStringLiteral("session"), session::buildSceneTemplate(QStringLiteral("chat"))}};
    // The built template goes through the same parser as a file, so the library holds the parsed
    // form here as well.
    QJsonObject document;
    if (!parsePresetDocument(presetDocumentBytes(built), document))
        return 0;
    const QString presetId = newPresetId();
    QVariantList list = m_presetLibrary;
    list.append(libraryEntry(presetId, document));
    // Taken before the save, because the completion has to carry it. The completion comes through
    // the event loop after the thread ends, so the caller has the id before commandFinished
    // arrives.
    const quint64 commandId = m_nextCommandId++;
    if (!persistPresets(list, presetId, QString(), [this, commandId, presetId](bool ok) { onPresetCreateSaved(commandId, presetId, ok); }))
        return 0;
    setError(QString());
    return commandId;
}

void Backend::onPresetCreateSaved(quint64 commandId, const QString &presetId, bool ok)
{
    if (ok)
        emit commandFinished(commandId, QStringLiteral("presetCreate"), true, QString(), {{QStringLiteral("presetId"), presetId}});
    else
        emit commandFinished(commandId, QStringLiteral("presetCreate"), false, m_error, QVariantMap());
}

} // namespace zolv::desktop
