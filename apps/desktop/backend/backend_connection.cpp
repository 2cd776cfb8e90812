// Backend: engine launch, connection and reconnection.

#include "apps/desktop/backend/backend.h"

#include "apps/desktop/backend/system/engine_process_identity.h"
#include "platform/host/local_socket.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>

#include <limits>
#include <utility>

namespace zolv::desktop {

namespace {

constexpr quint64 kMaxGeneration = std::numeric_limits<quint64>::max();

} // namespace

qint64 Backend::wallClockMs() const
{
    return m_wallClock ? m_wallClock() : QDateTime::currentMSecsSinceEpoch();
}

void Backend::connectToEngine(bool launch)
{
    if (m_updatePhase != 0)
        return;
    m_launchAllowed = launch;
    startConnectionAttempt();
    if (m_socket.state() != QLocalSocket::ConnectedState && !m_socket.waitForConnected(kFirstConnectWaitMs)) {
        if (launch)
            launchEngineProcess();
        m_reconnectTimer.start();
    }
}

// The engine serves its socket only inside the user's private socket directory; the client connects
// to that path rather than to a bare name, so nothing else can stand in for the engine.
void Backend::startConnectionAttempt()
{
    QString path;
    QString error;
    if (!platform::host::localSocketPath(m_engineSocketName, &path, &error)) {
        qWarning("Zolv engine socket unavailable: %s", qPrintable(error));
        return;
    }
    m_socket.connectToServer(path, QIODevice::ReadWrite);
}

bool Backend::launchEngineProcess()
{
    m_lastLaunchMs = wallClockMs();
    QProcess process;
    process.setProgram(m_engineLaunch.program);
    process.setArguments(QStringList{QStringLiteral("--socket"), m_engineSocketName} + m_engineLaunch.extraArguments);
    process.setWorkingDirectory(QCoreApplication::applicationDirPath());
    if (!process.startDetached()) {
        setError(tr("无法启动音频引擎，请检查 ZolvEngine 与运行库是否完整"));
        return false;
    }
    return true;
}

void Backend::retryEngineConnection()
{
    // While a restarted engine is still ending, its successor is not started yet and nothing
    // connects back to the one going away.
    if (m_socket.state() != QLocalSocket::UnconnectedState || m_restartingEngine)
        return;
    const QLocalSocket::LocalSocketError lastError = m_socket.error();
    const bool engineAbsent = lastError == QLocalSocket::ServerNotFoundError || lastError == QLocalSocket::ConnectionRefusedError;
    if (m_launchAllowed && !m_exiting && wallClockMs() - m_lastLaunchMs > kRelaunchSpacingMs
        && m_relaunchCount < kMaxRelaunches && engineAbsent) {
        ++m_relaunchCount;
        launchEngineProcess();
    }
    startConnectionAttempt();
}

bool Backend::restartEngine()
{
    if (m_exiting || m_updatePhase != 0)
        return false;
    if (m_restartingEngine) {
        setError(tr("音频引擎正在重新启动，请稍候"));
        return false;
    }
    if (!connected() || !m_stateReady) {
        setError(tr("音频引擎未连接，无法重新启动"));
        return false;
    }
    if (!audioSafety().value(QStringLiteral("restartRequired")).toBool()) {
        setError(tr("音频引擎运行正常，无需重新启动"));
        return false;
    }
    auto identity = std::make_unique<EngineProcessIdentity>();
    QString error;
    if (!identity->open(m_engineState.value(QStringLiteral("enginePid")).toLongLong(), m_engineLaunch.program, &error)) {
        setError(error);
        return false;
    }
    if (command(QStringLiteral("shutdown")) == 0)
        return false;
    m_socket.flush();
    m_restartingEngine = std::move(identity);
    m_restartClock.start();
    m_restartPollTimer.start();
    emit engineRestartingChanged();
    return true;
}

// The restarted engine's successor starts once the old process has ended: as one relaunch of the
// reconnect budget, so that the reconnect step does not start another beside it.
void Backend::pollEngineRestart()
{
    const EngineProcessIdentity::Run run = m_restartingEngine ? m_restartingEngine->run() : EngineProcessIdentity::Run::Unknown;
    if (run == EngineProcessIdentity::Run::Running && m_restartClock.elapsed() < kEngineRestartExitWaitMs)
        return;
    m_restartPollTimer.stop();
    m_restartingEngine.reset();
    emit engineRestartingChanged();
    if (run == EngineProcessIdentity::Run::Running) {
        setError(tr("音频引擎未能按时退出，请重新打开 Zolv"));
        return;
    }
    if (m_exiting || m_updatePhase != 0)
        return;
    ++m_relaunchCount;
    launchEngineProcess();
    if (m_socket.state() == QLocalSocket::UnconnectedState)
        startConnectionAttempt();
    m_reconnectTimer.start();
}

void Backend::resetConnectionBookkeeping(bool resetRevision)
{
    m_pendingAudioRequest = PendingAudioRequest();
    m_boundEngineInstance.clear();
    m_boundOwnerGeneration.clear();
    m_identityBound = false;
    m_refreshListsOnState = true;
    if (resetRevision)
        m_stateRevision = 0;
    m_readBuffer.clear();
    m_lineReader.clear();
    // A new engine or connection answers with a full state; waiting for an older engine's revision
    // would keep saves refused for good.
    m_awaitingNewerState = false;
}

void Backend::onControlConnected()
{
    // A server of another user is never trusted, whatever name it serves. It never counted as
    // connected, so its end is no disconnection either; the reconnect timer keeps looking for the
    // engine.
    m_refusingPeer = !platform::host::isSameUserPeer(m_socket.socketDescriptor());
    if (m_refusingPeer) {
        setError(tr("音频引擎控制连接的对端不是当前用户，已断开。"));
        m_socket.abort();
        return;
    }
    const quint64 previous = m_connectionGeneration;
    m_stateReady = false;
    if (previous < kMaxGeneration)
        m_connectionGeneration = previous + 1;
    resetConnectionBookkeeping(true);
    clearPendingEffectPlay();
    failPendingOperations(tr("控制连接已更新，请核对当前引擎状态"));
    if (previous == kMaxGeneration) {
        m_exiting = true;
        m_reconnectTimer.stop();
        m_socket.abort();
        setError(tr("控制连接标识已耗尽，请重启应用。"));
        return;
    }
    m_relaunchCount = 0;
    m_reconnectTimer.stop();
    setError(QString());
    recordConnectionPhase();
    emit connectedChanged();
    publishState();
}

void Backend::onControlDisconnected()
{
    if (std::exchange(m_refusingPeer, false)) {
        m_readBuffer.clear();
        if (!m_exiting)
            m_reconnectTimer.start();
        return;
    }
    const quint64 previous = m_connectionGeneration;
    m_stateReady = false;
    if (previous == kMaxGeneration)
        m_exiting = true;
    else
        m_connectionGeneration = previous + 1;
    resetConnectionBookkeeping(false);
    clearPendingEffectPlay();
    m_heldEffects.clear();
    m_pendingContinuousValues.clear();
    m_unconfirmedContinuousValues.clear();
    m_flushTimer.stop();
    failPendingOperations(tr("音频引擎连接已断开，操作未获确认"));
    m_shownState = m_engineState;
    recordConnectionPhase();
    emit connectedChanged();
    publishState();
    if (previous == kMaxGeneration)
        setError(tr("控制连接标识已耗尽，请重启应用。"));
    if (!m_exiting) {
        setError(tr("音频引擎连接已断开，正在恢复控制连接"));
        m_reconnectTimer.start();
    } else if (m_deferredQuit) {
        m_reconnectTimer.start();
    }
}

void Backend::failPendingOperations(const QString &reason)
{
    m_pendingPluginParameters.clear();
    m_optimisticToggles.clear();
    bumpEditEpoch();
    const QHash<quint64, PendingEngineCommand> taken = std::exchange(m_pendingCommands, {});
    m_resyncCommandIds.clear();
    m_commandGenerations.clear();
    m_commandIdentities.clear();
    m_trackedRevisions.clear();
    m_supersededCommandIds.clear();
    m_pendingAudioRequest = PendingAudioRequest();
    m_flushTimer.stop();
    m_pendingContinuousValues.clear();
    m_unconfirmedContinuousValues.clear();
    m_inFlightContinuousSets.clear();
    dropPresetCapture(reason);
    for (auto it = taken.cbegin(); it != taken.cend(); ++it)
        emit commandFinished(it.key(), it.value().op, false, reason, QVariantMap());
}

} // namespace zolv::desktop
