// Backend: the update hand-over. The engine is asked to save and shut down, and the installer may run
// only once that very engine process has ended.

#include "apps/desktop/backend/backend.h"

#include "apps/desktop/backend/system/engine_process_identity.h"

#include <cmath>

namespace zolv::desktop {

namespace {

constexpr qint64 kMaxEnginePid = 2147483647;

// The engine's pid as the state gives it: a whole number above 1.
qint64 enginePidOf(const QVariantMap &state)
{
    bool ok = false;
    const double value = state.value(QStringLiteral("enginePid")).toDouble(&ok);
    // Zero is the "no usable pid" answer that prepareForUpdate tests for. 4321.0 passes, while
    // 4321.5, 1, NaN, or a value above the limit gives 0. The range check comes before the cast,
    // so the conversion to qint64 cannot overflow.
    if (!ok || !std::isfinite(value) || std::floor(value) != value || value <= 1 || value > double(kMaxEnginePid))
        return 0;
    return qint64(value);
}

} // namespace

// For refusals made before anything was changed. Once the phase has left 0,
// cancelUpdatePreparation has to be used instead, since it also undoes the preparation.
void Backend::failUpdatePreparation(const QString &message)
{
    setError(message);
    emit updatePreparationFailed(message);
}

// Starts the hand-over, whose phases are: 0 idle, 1 shutdown sent and save not yet acknowledged, 2
// saved and waiting for the process to end, 3 ended so the installer may run, 4 installer
// launched. A true result means only that the preparation is under way; the outcome comes later
// through updatePrepared or updatePreparationFailed.
bool Backend::prepareForUpdate()
{
    // A repeated request joins the running preparation instead of sending a second shutdown.
    if (m_updatePhase >= 1 && m_updatePhase <= 3)
        return true;
    if (m_updatePhase != 0 || m_exiting) {
        failUpdatePreparation(tr("正在退出或准备更新，请等待当前操作完成。"));
        return false;
    }
    // The engine saves what it knows, so every edit must have reached it and been confirmed first.
    // A value still queued, in flight or unconfirmed would otherwise be lost across the update.
    if (!connected() || !m_stateReady || audioPending() || presetSaving() || !m_pendingContinuousValues.isEmpty()
        || !m_inFlightContinuousSets.isEmpty() || !m_unconfirmedContinuousValues.isEmpty()) {
        failUpdatePreparation(tr("当前设置或音频状态尚未确认，请等待完成后更新。"));
        return false;
    }
    // Commands with these names may stay unanswered without holding up the update; any other
    // pending command refuses it.
    static const QStringList harmless{QStringLiteral("devices"), QStringLiteral("externalSources"), QStringLiteral("sessionSnapshot")};
    for (const PendingEngineCommand &pending : std::as_const(m_pendingCommands)) {
        if (!harmless.contains(pending.op)) {
            failUpdatePreparation(tr("当前操作尚未确认，请稍后更新。"));
            return false;
        }
    }
    const qint64 pid = enginePidOf(m_engineState);
    if (pid == 0) {
        failUpdatePreparation(tr("当前引擎进程身份无效，未准备安装更新。"));
        return false;
    }
    // The process is pinned down by pid and program path while the engine is still running. After
    // the shutdown it would be too late, since the system may give a freed pid to another process.
    auto identity = std::make_unique<EngineProcessIdentity>();
    QString error;
    if (!identity->open(pid, m_engineLaunch.program, &error)) {
        failUpdatePreparation(error);
        return false;
    }

    // All state is in place before the shutdown goes out, so anything that runs during the sending
    // already sees phase 1. From here on each failure has to pass through cancelUpdatePreparation.
    m_engineIdentity = std::move(identity);
    m_updateGeneration = m_connectionGeneration;
    m_updatePhase = 1;
    m_exiting = true;
    m_deferredQuit = false;
    m_reconnectTimer.stop();
    m_flushTimer.stop();
    m_updateClock.start();
    m_updatePollTimer.start();
    emit audioStopRequested();
    publishState();

    // The flag is up only for the length of this one call. An id of 0 means the request was not
    // sent, and the whole preparation is rolled back.
    m_sendingUpdateShutdown = true;
    const quint64 id = command(QStringLiteral("shutdown"));
    m_sendingUpdateShutdown = false;
    if (id == 0) {
        cancelUpdatePreparation(tr("退出保存请求未发送，更新安装已取消。"));
        return false;
    }
    m_updateShutdownId = id;
    return true;
}

void Backend::onUpdateShutdownFinished(quint64 id, const QString &, bool ok, const QString &error, const QVariantMap &result)
{
    // Answers to other commands, and answers that arrive after a cancel has reset the phase and
    // the id, are dropped here.
    if (m_updatePhase != 1 || id == 0 || id != m_updateShutdownId)
        return;
    const QString warning = result.value(QStringLiteral("warning")).toString();
    const QVariant saved = result.value(QStringLiteral("stateSaved"));
    // Only the boolean true counts as saved; a number 1 does not.
    const bool stateSaved = saved.typeId() == QMetaType::Bool && saved.toBool();
    // Success alone is not enough: the answer must belong to the connection the update began on,
    // confirm the save and carry no warning. Otherwise the update is cancelled, showing the error
    // first, then the warning, then a general text.
    if (ok && m_connectionGeneration == m_updateGeneration && stateSaved && warning.isEmpty()) {
        m_updatePhase = 2;
        // The clock restarts so that the exit budget counts from the acknowledgement and not from
        // the request. The direct poll notices an engine that has already ended without waiting
        // for the next timer tick.
        m_updateClock.start();
        pollUpdateHandOver();
        return;
    }
    cancelUpdatePreparation(!error.isEmpty() ? error : !warning.isEmpty() ? warning : tr("未确认保存最新设置，更新安装已取消。"));
}

void Backend::pollUpdateHandOver()
{
    if (m_updatePhase == 1) {
        if (m_updateClock.elapsed() >= kShutdownAcknowledgementBudgetMs)
            cancelUpdatePreparation(tr("保存确认超时，更新安装已取消。"));
        return;
    }
    if (m_updatePhase != 2)
        return;
    // A missing identity counts as Unknown, and Unknown cancels. Only a positive Ended lets the
    // installer run, never a timeout or a guess.
    const EngineProcessIdentity::Run run = m_engineIdentity ? m_engineIdentity->run() : EngineProcessIdentity::Run::Unknown;
    if (run == EngineProcessIdentity::Run::Ended) {
        m_updatePollTimer.stop();
        // The phase is set before the signal because completeUpdate accepts calls only in phase 3,
        // and a directly connected slot may call it at once.
        m_updatePhase = 3;
        emit updatePrepared();
    } else if (run == EngineProcessIdentity::Run::Unknown) {
        cancelUpdatePreparation(tr("无法确认原引擎已退出，未启动更新安装。"));
    } else if (m_updateClock.elapsed() >= kEngineExitBudgetMs) {
        cancelUpdatePreparation(tr("音频引擎退出超时，未启动更新安装。"));
    }
}

void Backend::completeUpdate(bool installerLaunched)
{
    if (m_updatePhase != 3)
        return;
    // A launch that failed returns to normal operation, with reconnecting, instead of leaving the
    // program half shut down.
    if (!installerLaunched) {
        cancelUpdatePreparation(tr("更新安装未完成，请重试。"));
        return;
    }
    m_updatePhase = 4;
    m_engineIdentity.reset();
    emit exitRequested();
}

// Undoes prepareForUpdate from phases 1 to 3. In phase 0 there is nothing to undo, and in phase 4
// the program is already leaving.
void Backend::cancelUpdatePreparation(const QString &message)
{
    if (m_updatePhase == 0 || m_updatePhase == 4)
        return;
    m_updatePollTimer.stop();
    // The phase and the id are cleared before the socket is touched, so a handler triggered by
    // abort() that comes back here finds phase 0 and returns.
    m_updatePhase = 0;
    const quint64 cancelledShutdown = std::exchange(m_updateShutdownId, 0);
    m_updateGeneration = 0;
    m_engineIdentity.reset();
    m_exiting = false;
    m_sendingUpdateShutdown = false;
    // A shutdown that is still unanswered has its connection dropped, so no late answer to it can
    // arrive. The check after it then restarts the reconnect timer that prepareForUpdate stopped.
    if (cancelledShutdown != 0 && m_pendingCommands.contains(cancelledShutdown))
        m_socket.abort();
    if (!connected())
        m_reconnectTimer.start();
    setError(message);
    publishState();
    emit quitCancelled();
    emit updatePreparationFailed(message);
}

} // namespace zolv::desktop
