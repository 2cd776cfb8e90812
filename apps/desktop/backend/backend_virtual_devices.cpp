// Backend: Zolv's virtual devices on the sound server. The device-control program makes them as
// this user (no administrator rights are involved) and its exit code says how it went; a watchdog
// ends a run that hangs.

#include "apps/desktop/backend/backend.h"

#include <QFileInfo>

namespace zolv::desktop {

namespace {

constexpr int kExitRestartRequired = 6;
constexpr int kCompleteProgress = 100;

} // namespace

QString Backend::deviceControlProgram() const
{
    return productDirectory() + QStringLiteral("/ZolvDeviceControl");
}

bool Backend::hasDeviceControlProgram() const
{
    return QFileInfo(deviceControlProgram()).isFile();
}

void Backend::setVbCableState(const QString &state, int progress)
{
    // Entering any ordinary state clears the last error, whereas failVbCableSetup sets state and
    // error together before its one signal.
    m_vbCableState = state;
    m_vbCableProgress = progress;
    m_vbCableError.clear();
    emit vbCableDownloadChanged();
}

void Backend::failVbCableSetup(const QString &text)
{
    m_vbCableState = QStringLiteral("error");
    m_vbCableError = text;
    m_vbCableProgress = 0;
    emit vbCableDownloadChanged();
}

void Backend::downloadVbCableDriver()
{
    // Only one run exists at a time, and none starts while a restart is due. After "error" or
    // "installed" a new run is allowed.
    if (m_deviceControl || m_vbCableState == QLatin1String("installing") || m_vbCableState == QLatin1String("restart-needed"))
        return;
    if (!hasDeviceControlProgram()) {
        failVbCableSetup(tr("找不到 Zolv 虚拟声卡安装助手。"));
        return;
    }
    auto *process = new QProcess(this);
    m_deviceControl = process;
    process->setProgram(deviceControlProgram());
    process->setArguments({QStringLiteral("ensure")});
    process->setWorkingDirectory(productDirectory());
    // The helper's error output passes through to this program's own, and its standard output is
    // thrown away. Nothing has to be read from a pipe, as the exit code alone carries the result.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    // The watchdog is a child of the process object and goes away with it. Its kill() shows up as
    // a finished signal with a crash status, so a hung run ends in the same error path as a crash.
    auto *watchdog = new QTimer(process);
    watchdog->setSingleShot(true);
    watchdog->setInterval(m_deviceControlWatchdogMs);
    connect(watchdog, &QTimer::timeout, process, [process] { process->kill(); });
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus status) {
        // Signals from a process that is no longer the current one are ignored. deleteLater is
        // used because the object is still emitting this signal.
        if (process != m_deviceControl)
            return;
        process->deleteLater();
        m_deviceControl.clear();
        onDeviceControlFinished(exitCode, int(status));
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        // Only a failed start is handled here, because Qt sends no finished signal for it. A crash
        // also raises errorOccurred but is followed by finished, and handling both would report it
        // twice.
        if (error != QProcess::FailedToStart || process != m_deviceControl)
            return;
        const QString reason = process->errorString();
        process->deleteLater();
        m_deviceControl.clear();
        failVbCableSetup(tr("无法启动虚拟声卡安装助手（%1）。").arg(reason));
    });
    // The state is set before start(), so a failure reported during the start is not overwritten
    // by "installing".
    setVbCableState(QStringLiteral("installing"), kCompleteProgress);
    watchdog->start();
    process->start();
}

void Backend::onDeviceControlFinished(int exitCode, int exitStatus)
{
    // A crashed or killed run tells nothing about the devices.
    if (exitStatus != QProcess::NormalExit) {
        failVbCableSetup(tr("无法确认虚拟声卡安装结果。"));
        return;
    }
    if (exitCode == 0) {
        setVbCableState(QStringLiteral("installed"), kCompleteProgress);
        // The device list is asked for again so that the newly made devices can appear in it.
        command(QStringLiteral("devices"));
        return;
    }
    // This code is a success that still needs a restart, so it must be tested before the general
    // failure below.
    if (exitCode == kExitRestartRequired) {
        setVbCableState(QStringLiteral("restart-needed"), kCompleteProgress);
        return;
    }
    failVbCableSetup(tr("虚拟声卡安装未完成（错误码 %1）。").arg(exitCode));
}

} // namespace zolv::desktop
