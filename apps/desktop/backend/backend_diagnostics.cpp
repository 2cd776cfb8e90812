// Backend: the startup diagnostic's runtime history and its export.

#include "apps/desktop/backend/backend.h"

#include "apps/desktop/backend/diagnostics/startup_diagnostic.h"
#include "apps/desktop/backend/system/file_dialog_folder.h"

#include <QDir>
#include <QFileDialog>
#include <QSaveFile>

namespace zolv::desktop {

namespace {

constexpr char kSuggestedFileName[] = "Zolv-startup-diagnostic.json";
#ifdef Q_OS_WIN
constexpr char kPlatformWord[] = "windows";
#else
constexpr char kPlatformWord[] = "linux";
#endif

} // namespace

// Called on both connect and disconnect, so the phase is read from the socket. A fresh connection
// counts as awaiting state, because no state push has been accepted on it yet.
void Backend::recordConnectionPhase()
{
    m_runtimeHistory.recordRuntimePhase(m_runtimeClock.elapsed(), m_socket.state() == QLocalSocket::ConnectedState
                                                                      ? RuntimePhase::AwaitingState
                                                                      : RuntimePhase::Disconnected);
    m_runtimeHistory.clearLastGeneration();
}

QByteArray Backend::buildStartupDiagnostic() const
{
    StartupDiagnosticInputs inputs;
    inputs.appVersion = version();
    inputs.platform = QLatin1String(kPlatformWord);
    inputs.connected = m_socket.state() == QLocalSocket::ConnectedState;
    inputs.stateReady = m_stateReady;
    // The last document outlives a disconnect, so the export can still describe it; connected and
    // stateReady tell whether it is current.
    inputs.lastState = m_lastStateDocument;
    inputs.audioSafety = audioSafety();
    // The namespace is spelled out because the member function of the same name hides the free
    // one. The elapsed time comes from the same clock that stamped the history entries.
    return zolv::desktop::buildStartupDiagnostic(inputs, m_runtimeHistory, m_runtimeClock.elapsed(), QDateTime::currentDateTimeUtc());
}

void Backend::setDiagnosticExportStatus(const QString &text)
{
    m_diagnosticExportStatus = text;
    emit diagnosticExportStatusChanged();
}

void Backend::exportStartupDiagnostic()
{
    // A chooser, when set, replaces the dialog entirely. Either way an empty path means that
    // nothing was chosen.
    const QString path = m_diagnosticFileChooser
                             ? m_diagnosticFileChooser()
                             : QFileDialog::getSaveFileName(nullptr, tr("导出脱敏启动诊断"),
                                                            QDir(fileDialogFolder(m_settings.value(QLatin1String(kLastFileFolderKey)).toString()))
                                                                .filePath(QLatin1String(kSuggestedFileName)),
                                                            tr("诊断文件 (*.json)"));
    if (path.isEmpty()) {
        setDiagnosticExportStatus(tr("已取消导出，未保存文件。"));
        return;
    }
    const QByteArray document = buildStartupDiagnostic();
    if (document.isEmpty()) {
        setDiagnosticExportStatus(tr("诊断数据超出限制，未保存文件。"));
        return;
    }
    // Written beside the target and put in its place only when complete, so a failure leaves no file.
    QSaveFile file(path);
    // With the fallback on, QSaveFile could write straight into the target when it cannot create
    // its temporary file, and a failure would then damage an existing file.
    file.setDirectWriteFallback(false);
    // The commit is reached only after a complete write; otherwise the temporary file is dropped
    // when the object goes out of scope.
    const bool saved = file.open(QIODevice::WriteOnly) && file.write(document) == document.size() && file.commit();
    setDiagnosticExportStatus(saved ? tr("启动诊断已保存，未自动上传。") : tr("诊断未保存，请选择可写位置或检查文件占用。"));
}

} // namespace zolv::desktop
