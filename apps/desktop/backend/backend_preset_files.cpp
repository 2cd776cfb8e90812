// Backend: preset and workspace files. The dialogs, the one-shot threads that read and write the
// files, and their completions, which store and apply an imported preset or send an imported
// workspace to the engine.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/system/file_dialog_folder.h"

#include "apps/desktop/presets/panel_settings.h"
#include "apps/desktop/presets/preset_document.h"
#include "apps/desktop/presets/preset_file_tasks.h"
#include "apps/desktop/presets/preset_manifest.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMessageBox>
#include <QThread>

namespace zolv::desktop {

namespace {

// Both serve as the proposed file name and as the "name" written into the exported document.
const char kPresetExportName[] = "Zolv-preset";
const char kWorkspaceExportName[] = "Zolv-workspace";

// A preset name as a file name that every system takes: control characters and the characters
// other systems refuse in names become underscores.
QString cleanedFileName(const QString &name)
{
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    QString cleaned = name;
    for (QChar &c : cleaned) {
        // Replaced one for one, so the length stays: "Mix: A/B" becomes "Mix_ A_B". Spaces, at
        // 0x20, are kept.
        if (c.unicode() < 0x20 || forbidden.contains(c))
            c = QLatin1Char('_');
    }
    return cleaned;
}

// The dialog's choice as the file it names: the user chose that file, links included. The reader
// then opens it without following any link, so one planted later is refused.
QString chosenFile(const QString &path)
{
    // The canonical path is empty when the file does not exist; the path is then passed on
    // unchanged and the reading task deals with it.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

} // namespace

// Any directory in the request is replaced by one derived from the last used folder. An empty
// result means cancelled, and then the remembered folder stays as it was.
QString Backend::choosePresetFile(const PresetFileDialog &request)
{
    PresetFileDialog dialog = request;
    dialog.directory = fileDialogFolder(m_settings.value(QLatin1String(kLastFileFolderKey)).toString());
    QString path;
    // When set, this callback takes the place of both dialogs and receives the whole request,
    // including the save flag.
    if (m_presetFileChooser)
        path = m_presetFileChooser(dialog);
    else if (dialog.save)
        path = QFileDialog::getSaveFileName(nullptr, dialog.title, QDir(dialog.directory).filePath(dialog.defaultName), dialog.filter);
    else
        path = QFileDialog::getOpenFileName(nullptr, dialog.title, dialog.directory, dialog.filter);
    if (!path.isEmpty())
        m_settings.setValue(QLatin1String(kLastFileFolderKey), folderOfChosenFile(path));
    return path;
}

// Checks the document before asking for a path, so the user does not pick a file for something
// that cannot be exported. The parsed form serves only as that check; the bytes themselves are
// what gets written.
void Backend::exportPresetWithDialog(const QByteArray &bytes, const QString &suggestedName)
{
    if (!requireAudioMutation(false))
        return;
    if (presetSaving()) {
        setError(tr("预设正在捕获、导入或保存，请稍后重试"));
        return;
    }
    QJsonObject document;
    if (!parsePresetDocument(bytes, document))
        return;
    bool hasStateBlobs = false;
    QString error;
    // The manifest also decides the file type: with state blobs the export is a .zolvpreset,
    // without them plain .json.
    if (!validatePresetManifest(bytes, hasStateBlobs, error)) {
        setError(error);
        return;
    }
    const QString extension = hasStateBlobs ? QStringLiteral(".zolvpreset") : QStringLiteral(".json");
    const QString filter = hasStateBlobs ? QStringLiteral("Zolv (*.zolvpreset)") : QStringLiteral("Zolv (*.json)");
    const QString path = choosePresetFile({true, tr("导出预设"), cleanedFileName(suggestedName) + extension, filter});
    if (path.isEmpty())
        return;
    // Repeats the permission and busy checks, which is needed because other events could run while
    // the dialog was open.
    exportPresetFile(path, bytes, false);
}

// True means the writing thread was started, not that the file exists; the outcome arrives in
// onPresetExportFinished().
bool Backend::exportPresetFile(const QString &path, const QByteArray &bytes, bool workspace)
{
    if (!requireAudioMutation(false))
        return false;
    // Nearly presetSaving(), but a workspace export may pass with m_workspaceFile.active set.
    // startWorkspaceExport() has set that flag for this very operation, so the plain busy rule
    // would make it refuse itself.
    if (m_presetSaveThread || m_presetFileJob.thread || m_presetCapture.id != 0 || (!workspace && m_workspaceFile.active)) {
        setError(tr("预设正在捕获、导入或保存，请稍后重试"));
        return false;
    }
    // The flag and the result are shared between the worker and the finished handler, so they
    // outlive this call and whichever side ends first.
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    const auto result = std::make_shared<PresetExportResult>();
    // Path and bytes are captured by value, since the caller's references may be gone before the
    // thread reads them.
    QThread *thread = QThread::create([path, bytes, result, cancel] { runPresetExportTask(path, bytes, *result, cancel); });
    thread->setParent(this);
    m_presetFileJob = PresetFileJob{thread, cancel, false};
    // Connected before start(), so even a very quick thread cannot finish unnoticed. With this as
    // the context object the handler runs on the backend's thread and may touch its members.
    connect(thread, &QThread::finished, this, [this, thread, result, workspace] { onPresetExportFinished(thread, *result, workspace); });
    thread->start(QThread::InheritPriority);
    setError(QString());
    emit presetsChanged();
    publishState();
    return true;
}

void Backend::onPresetExportFinished(QThread *thread, const PresetExportResult &result, bool workspace)
{
    thread->deleteLater();
    // Only the job of this very thread is cleared; a job recorded since then stays.
    if (m_presetFileJob.thread == thread)
        m_presetFileJob = PresetFileJob();
    const QString text = result.ok ? QString() : result.error;
    setError(text);
    // Ends the workspace operation that began with the capture, which also lifts the busy state
    // held by m_workspaceFile.active.
    if (workspace)
        finishWorkspaceFile(result.ok, text);
    emit presetsChanged();
    publishState();
}

// Rebuilds the document from the library entry and hands it to exportPresetWithDialog(), which
// validates it like any other bytes.
void Backend::exportPresetById(const QString &id)
{
    if (!requireAudioMutation(false))
        return;
    for (const QVariant &entry : std::as_const(m_presetLibrary)) {
        const QVariantMap fields = entry.toMap();
        if (fields.value(QStringLiteral("id")).toString() != id)
            continue;
        const QJsonObject preset = QJsonObject::fromVariantMap(fields.value(QStringLiteral("preset")).toMap());
        exportPresetWithDialog(presetDocumentBytes(preset), preset.value(QStringLiteral("name")).toString());
        return;
    }
    setError(tr("此自定义预设不存在"));
}

// Takes one of two routes by mixer schema: 5 needs a session captured by the engine, while others
// are written straight from the two panels in the last engine state.
void Backend::exportPreset()
{
    if (!requireAudioMutation(false))
        return;
    // Nothing is retried later: the held values are flushed and the user has to ask again once the
    // engine has confirmed them.
    if (!presetReady()) {
        flushContinuousValues();
        setError(tr("等待引擎确认当前参数后再导出"));
        return;
    }
    const QString name = QLatin1String(kPresetExportName);
    if (m_engineState.value(QStringLiteral("mixerSchemaVersion")).toInt() == 5) {
        // The dialog opens when the engine has confirmed the capture.
        beginSessionCapture(name, true);
        return;
    }
    QJsonObject document{{QStringLiteral("format"), QLatin1String(kPresetFormat)},
                         {QStringLiteral("version"), 4},
                         {QStringLiteral("name"), name}};
    for (const QString &panelKey : {QStringLiteral("monitor"), QStringLiteral("live")})
        document.insert(panelKey, panelSettingsFromState(m_engineState.value(panelKey).toMap()));
    exportPresetWithDialog(presetDocumentBytes(document), name);
}

void Backend::exportWorkspace()
{
    if (!requireAudioMutation(false))
        return;
    if (!presetReady()) {
        flushContinuousValues();
        setError(tr("等待引擎确认完整混合区后再导出"));
        return;
    }
    const QString path = choosePresetFile({true, tr("导出混合区配置"), QLatin1String(kWorkspaceExportName) + QStringLiteral(".zolvpreset"),
                                           QStringLiteral("Zolv (*.zolvpreset)")});
    if (path.isEmpty())
        return;
    // Tests readiness again, as the engine state may have moved on while the dialog was open.
    startWorkspaceExport(path);
}

// Begins with a session capture; the file is written only when completePresetCapture() finds a
// state new enough and reads the path kept here.
bool Backend::startWorkspaceExport(const QString &path)
{
    if (!requireAudioMutation(false))
        return false;
    if (path.isEmpty() || !presetReady() || m_engineState.value(QStringLiteral("mixerSchemaVersion")).toInt() != 5) {
        setError(tr("等待引擎确认完整混合区后再导出"));
        return false;
    }
    // Started before the operation is marked active: if the command is refused, no active flag is
    // left behind to keep presetSaving() true. The name ends up in the exported document.
    if (!beginSessionCapture(QLatin1String(kWorkspaceExportName), true))
        return false;
    m_workspaceFile.active = true;
    m_workspaceFile.path = path;
    m_workspaceFile.routing = QJsonObject();
    return true;
}

void Backend::importPreset()
{
    chooseFileToImport(false);
}

void Backend::importWorkspace()
{
    chooseFileToImport(true);
}

void Backend::chooseFileToImport(bool workspace)
{
    if (!requireAudioMutation(false))
        return;
    if (presetSaving()) {
        setError(workspace ? tr("配置正在处理，请稍后重试") : tr("预设正在捕获、导入或保存，请稍后重试"));
        return;
    }
    const QString path = workspace
                             ? choosePresetFile({false, tr("导入混合区配置"), QString(), QStringLiteral("Zolv (*.zolvpreset *.json)")})
                             : choosePresetFile({false, tr("导入预设"), QString(), QStringLiteral("Zolv (*.json *.zolvpreset)")});
    if (!path.isEmpty())
        importPresetFile(chosenFile(path), workspace);
}

// Reads the file on a thread of its own; true means the read has started. Storing, applying or
// sending the content happens in onPresetImportFinished().
bool Backend::importPresetFile(const QString &path, bool workspace)
{
    if (!requireAudioMutation(false))
        return false;
    if (presetSaving()) {
        setError(tr("预设正在捕获、导入或保存，请稍后重试"));
        return false;
    }
    bumpEditEpoch();
    // Taken after the bump, so the import does not count its own step as a newer edit. If this is
    // 8 and m_editEpoch is 9 when the read ends, the import is dropped.
    const quint64 generation = m_editEpoch;
    // Keeps presetSaving() true from the read through to the engine's answer, across the moment
    // when the file job is already cleared.
    if (workspace)
        m_workspaceFile.active = true;
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    const auto result = std::make_shared<PresetImportResult>();
    QThread *thread = QThread::create([path, result, cancel] { runPresetImportTask(path, *result, cancel); });
    thread->setParent(this);
    m_presetFileJob = PresetFileJob{thread, cancel, true};
    connect(thread, &QThread::finished, this, [this, thread, result, cancel, generation, workspace] {
        // The flag is read when the thread has finished, so a cancellation set during the read
        // still counts.
        onPresetImportFinished(thread, *result, cancel->load(), generation, workspace);
    });
    thread->start(QThread::InheritPriority);
    setError(QString());
    emit presetsChanged();
    publishState();
    return true;
}

void Backend::onPresetImportFinished(QThread *thread, const PresetImportResult &result, bool cancelled, quint64 generation,
                                     bool workspace)
{
    thread->deleteLater();
    // Cleared first: the library save and the workspace command below refuse while a job runs.
    if (m_presetFileJob.thread == thread)
        m_presetFileJob = PresetFileJob();
    // Shared exit for refusals. For a workspace it also ends the operation; without that the
    // active flag would block later preset work.
    const auto fail = [this, workspace](const QString &text) {
        setError(text);
        if (workspace)
            finishWorkspaceFile(false, m_error);
        emit presetsChanged();
        publishState();
    };
    // Tested before the read result, so a superseded import is reported as cancelled even if the
    // file was unreadable as well. Being disconnected does not by itself cancel here, because a
    // preset can still go into the library without an engine.
    if (cancelled || m_editEpoch != generation || audioPending() || (connected() && !m_stateReady))
        return fail(tr("配置导入已取消，较新的操作或连接状态已取代此次导入"));
    if (!result.ok)
        return fail(result.error);
    // The file decides which modules the engine would load: only those the scan found, with a usable
    // class of the effect's class, are let through.
    const QJsonObject session = QJsonDocument::fromJson(result.manifest).object().value(QStringLiteral("session")).toObject();
    QString unscanned;
    if (!pluginModulesScanned(session, m_pluginScan, unscanned))
        return fail(tr("预设引用了未扫描的插件模块：%1，未导入").arg(unscanned));
    // A workspace goes to the engine without being stored; storePreset() refuses version 6
    // documents anyway.
    if (workspace) {
        importWorkspaceManifest(result.manifest, generation);
        return;
    }
    // A copy for the completion, which runs after the save thread ends, when the result behind the
    // reference may be gone.
    const QByteArray manifest = result.manifest;
    // On false the completion is not called and no save has announced itself, so the signals are
    // sent here. On true persistPresets() has already sent them.
    if (!storePreset(manifest, [this, manifest, generation](bool ok) { onImportedPresetSaved(manifest, generation, ok); })) {
        emit presetsChanged();
        publishState();
    }
}

// Each early return goes through finishWorkspaceFile(), because importPresetFile() left the
// operation active. On success it stays active until the engine answers the command.
void Backend::importWorkspaceManifest(const QByteArray &manifest, quint64 generation)
{
    QJsonObject document;
    if (!parsePresetDocument(manifest, document)) {
        finishWorkspaceFile(false, m_error);
        return;
    }
    const int version = presetVersion(document);
    if (version != 5 && version != 6) {
        finishWorkspaceFile(false, tr("此旧文件没有完整混合区，不能作为混合区配置导入"));
        return;
    }
    // Version 5 carries a session but no routing, so the user is asked before only half of a
    // workspace is taken over.
    if (version == 5) {
        const QString title = tr("旧版混合区配置");
        const QString text = tr("此文件不包含设备配置。将保留当前输入、输出和监听设备设置，只导入混合区与效果。是否继续？");
        bool yes = false;
        if (m_presetQuestion) {
            yes = m_presetQuestion(title, text);
        } else {
            QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::Cancel);
            // Pressing Enter or closing the box therefore imports nothing.
            box.setDefaultButton(QMessageBox::Cancel);
            yes = box.exec() == QMessageBox::Yes;
        }
        if (!yes) {
            // An empty error: declining is the user's own choice and ends the operation without a
            // message.
            finishWorkspaceFile(false, QString());
            return;
        }
    }
    // The question waited on the user: whatever happened meanwhile wins.
    if (m_editEpoch != generation || !audioMutationsEnabled()) {
        finishWorkspaceFile(false, tr("当前操作已变化，未导入混合区"));
        return;
    }
    if (!importWorkspaceDocument(document))
        finishWorkspaceFile(false, m_error);
}

void Backend::onImportedPresetSaved(const QByteArray &manifest, quint64 generation, bool ok)
{
    // A failed save has reported itself.
    if (!ok)
        return;
    // The preset stays in the library either way; only applying it depends on the epoch taken at
    // the start of the import and on a live connection.
    if (m_editEpoch == generation && !m_exiting && connected())
        applyPresetBytes(manifest);
    else
        setError(tr("预设已保存到列表；连接或当前操作已变化，未应用到音频"));
}

} // namespace zolv::desktop
