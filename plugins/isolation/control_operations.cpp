// The control operations on a running instance, each under the control lock (cancel excepted).
#include "plugins/isolation/isolated_plugin_impl.h"

#include "platform/host/desktop/editor_parent_window.h"

#include <cstring>
#include <thread>

namespace zolv::plugins {
namespace {

// A set of flags counts as settleable when it has no bit outside this mask (0x94).
constexpr std::uint32_t kRestartSettleable = 0x4 | 0x10 | 0x80; // values, titles, I/O titles

} // namespace

// Sends the request without the pause and resume that captureState() puts around its own, so
// processing is not stopped for it.
bool IsolatedPlugin::info(QByteArray &infoJson, QString &error, bool tolerateTimeout)
{
    std::lock_guard<std::mutex> lock(m_impl->controlLock);
    return m_impl->transact(WorkerControlKind::Info, {}, infoJson, error, nullptr, tolerateTimeout);
}

// Pauses processing, captures, then resumes. The caller's state is written only after the resume
// has succeeded, so a failure at any step leaves the old bytes in place.
bool IsolatedPlugin::captureState(QByteArray &state, QString &error)
{
    Impl &impl = *m_impl;
    std::lock_guard<std::mutex> lock(impl.controlLock);
    if (!impl.pauseProcessing(error))
        return false;
    QByteArray captured;
    if (!impl.transact(WorkerControlKind::CaptureState, {}, captured, error)) {
        // A failed capture returns without calling resumeProcessing(); giving up control takes the
        // place of the resume.
        impl.abandonControl();
        return false;
    }
    if (!impl.resumeProcessing(error))
        return false;
    state = captured;
    return true;
}

// One-way counterpart of captureState(): it disables processing and never resumes it, even on
// failure. Both outputs are assigned together at the end, so the caller never gets a state without
// its matching info.
bool IsolatedPlugin::captureExitState(QByteArray &state, QByteArray &infoJson, QString &error)
{
    Impl &impl = *m_impl;
    std::lock_guard<std::mutex> lock(impl.controlLock);
    error.clear();
    if (impl.controlBroken.load() || impl.cancelled.load() || impl.stopped.load() || impl.refreshSharedState()) {
        error = QStringLiteral("插件退出前状态不可用，未确认休眠状态保存");
        return false;
    }
    // These come before the wait below, which is for callbacks already active. From here on
    // computedStatus() reports history-invalidated (10) unless a fault, cancel or stop outranks
    // it.
    impl.enabled.store(0);
    impl.historyInvalidated.store(1);
    impl.poison();
    const qint64 deadline = monotonicMilliseconds() + impl.options.controlTimeoutMs;
    // cancel() does not take the control lock and can arrive during this wait, so its flag is
    // checked on each one-millisecond round along with the deadline.
    while (impl.activeCallbacks.load() != 0) {
        if (monotonicMilliseconds() >= deadline || impl.cancelled.load() || impl.stopped.load()
            || impl.refreshSharedState()) {
            error = QStringLiteral("插件退出前音频回调未结束，未保存状态");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto exchange = [&](WorkerControlKind kind, QByteArray &reply) {
        return impl.transact(kind, {}, reply, error, nullptr, true, true);
    };
    QByteArray ignored;
    if (!exchange(WorkerControlKind::Pause, ignored))
        return false;
    // A successful exchange is not enough: the shared header itself must show the pause as
    // acknowledged and the worker back in Prepared.
    if (impl.header.load(block_offset::pausedAck) != 1 || impl.header.state() != WorkerState::Prepared) {
        error = QStringLiteral("插件退出前未确认暂停，未保存状态");
        return false;
    }
    QByteArray captured, finalInfo;
    if (!exchange(WorkerControlKind::CloseEditor, ignored) || !exchange(WorkerControlKind::Info, ignored))
        return false;
    // Read after the editor is closed and a first Info exchange is done, so changes up to that
    // point belong to the baseline rather than spoiling the comparison below.
    const std::uint64_t generation = impl.header.wide(block_offset::parameterRevision).load();
    if (!exchange(WorkerControlKind::CaptureState, captured) || !exchange(WorkerControlKind::Info, finalInfo))
        return false;
    // The revision must be the same on both sides of the capture: 7 before and 8 after means the
    // bytes may be out of date and they are dropped. A revision of 0 is refused even if it did not
    // change.
    if (generation == 0 || generation != impl.header.wide(block_offset::parameterRevision).load()
        || impl.refreshSharedState()) {
        error = QStringLiteral("插件退出前状态仍在变化，未应用过期快照");
        return false;
    }
    state = captured;
    infoJson = finalInfo;
    return true;
}

// Captures without pausing. Consistency comes from comparing values read before the request, those
// in the worker's record and the live ones afterwards; on any mismatch the snapshot stays
// untouched.
bool IsolatedPlugin::captureActiveStateSnapshot(ActiveStateSnapshot &snapshot, QString &error)
{
    Impl &impl = *m_impl;
    std::lock_guard<std::mutex> lock(impl.controlLock);
    error.clear();
    if (!impl.supportsActiveStateSnapshot) {
        error = QStringLiteral("插件 Worker 不支持持续处理期间的状态快照");
        return false;
    }
    const std::uint32_t restart = impl.header.load(block_offset::restartFlags);
    // Flags 0x14 lie within the mask and get one Info exchange to settle; 0x15 has an extra bit
    // and goes straight to the refusal below. The flags are read again there, so the exchange need
    // not have cleared them.
    if (restart != 0 && (restart & ~kRestartSettleable) == 0 && impl.readiness(-1) == 0) {
        QByteArray ignored;
        if (!impl.transact(WorkerControlKind::Info, {}, ignored, error, nullptr, true))
            return false;
    }
    // Both must be read before the request, as the check after the reply looks for changes against
    // them.
    const std::uint64_t stream = impl.streamGeneration.load();
    const std::uint32_t latency = impl.header.load(block_offset::latencyFrames);
    if (impl.readiness(-1) != 0 || impl.header.load(block_offset::restartFlags) != 0) {
        error = QStringLiteral("插件处理尚未满足持续处理状态快照的条件");
        return false;
    }
    QByteArray reply;
    if (!impl.transact(WorkerControlKind::CaptureActiveState, {}, reply, error, nullptr, true))
        return false;
    // Strictly greater, so a record with no state bytes behind it is rejected just like one that
    // does not decode.
    const std::optional<ActiveStateFields> record =
        reply.size() > kActiveStateRecordSize ? decodeActiveState(reply) : std::nullopt;
    if (!record) {
        // A malformed reply is a protocol error and ends the instance, whereas the outdated
        // snapshot further down only returns false.
        impl.enterStatus(5);
        error = QStringLiteral("插件持续处理状态快照帧无效，已拒绝恢复");
        return false;
    }
    // Consumed and submitted sequences must match, so a record with 12 of 13 consumed is refused.
    // The live values are compared last to catch a change made after the worker filled in its
    // record.
    const bool current = record->parameterRevision != 0 && record->consumedSequence == record->submittedSequence
        && record->latencyFrames == latency && record->reserved == 0 && impl.streamGeneration.load() == stream
        && impl.header.wide(block_offset::parameterRevision).load() == record->parameterRevision
        && impl.header.load(block_offset::latencyFrames) == latency
        && impl.header.load(block_offset::restartFlags) == 0 && impl.readiness(-1) == 0;
    if (!current) {
        error = QStringLiteral("插件持续处理状态快照已过期，未应用该状态");
        return false;
    }
    snapshot.state = reply.mid(kActiveStateRecordSize);
    snapshot.stateGeneration = record->parameterRevision;
    snapshot.parameterMark = record->consumedSequence;
    snapshot.streamGeneration = stream;
    snapshot.workerMark = record->returnedRevision;
    snapshot.pluginLatencyFrames = latency;
    return true;
}

// The window is checked before the lock is taken, so a bad handle is refused without waiting for a
// running control operation.
bool IsolatedPlugin::openEditor(std::uint64_t parentWindow, QString &error)
{
    error.clear();
    if (!platform::host::isEditorParentWindow(parentWindow)) {
        error = QStringLiteral("插件原生编辑器必须属于当前宿主会话中的有效顶层窗口");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_impl->controlLock);
    // May stay uninitialized because the copy below fills all eight bytes, in the machine's own
    // byte order.
    QByteArray payload(8, Qt::Uninitialized);
    std::memcpy(payload.data(), &parentWindow, sizeof parentWindow);
    QByteArray ignored;
    return m_impl->transact(WorkerControlKind::OpenEditor, payload, ignored, error);
}

bool IsolatedPlugin::closeEditor(QString &error)
{
    std::lock_guard<std::mutex> lock(m_impl->controlLock);
    QByteArray ignored;
    return m_impl->transact(WorkerControlKind::CloseEditor, {}, ignored, error);
}

// First half of a two-step change: success leaves processing paused, and resume() has to follow.
bool IsolatedPlugin::reconfigure(QString &error)
{
    Impl &impl = *m_impl;
    std::lock_guard<std::mutex> lock(impl.controlLock);
    if (!impl.pauseProcessing(error))
        return false;
    QByteArray ignored;
    if (!impl.transact(WorkerControlKind::Reconfigure, {}, ignored, error)) {
        impl.abandonControl();
        return false;
    }
    impl.reconfigured = true;
    return true;
}

bool IsolatedPlugin::resume(QString &error)
{
    Impl &impl = *m_impl;
    std::lock_guard<std::mutex> lock(impl.controlLock);
    error.clear();
    // Status 2 is paused. Together with the flag set by reconfigure(), this stops resume() from
    // restarting an instance that was never reconfigured.
    if (!impl.reconfigured || impl.status.load() != 2) {
        error = QStringLiteral("恢复音频图前必须完成明确的暂停与重新配置");
        return false;
    }
    return impl.resumeProcessing(error);
}

// Takes no control lock, so it can interrupt an operation that holds it. The shared state is
// refreshed first so that a fault already visible there is recorded before the status is
// overwritten.
void IsolatedPlugin::cancel()
{
    Impl &impl = *m_impl;
    impl.refreshSharedState();
    if (!impl.cancelled.load() && !impl.stopped.load()) {
        const std::uint32_t reason = impl.faultReason.load();
        const std::uint32_t word = impl.status.load();
        if (reason == 4 || reason == 5 || reason == 6 || reason == 12) {
            impl.raiseFaultFlag();
        } else if (!impl.historyInvalidated.load() && (word == 4 || word == 5 || word == 6 || word == 12)) {
            // Turns a fault code held only in the status into a recorded reason, since the store
            // of 8 below would erase it. After an exit capture has invalidated the history this is
            // skipped.
            impl.recordFault(word);
        }
    }
    impl.cancelled.store(1);
    impl.poison();
    // A plain store, so it replaces even a terminal code such as 4; the recorded fault reason
    // survives and still shows in the statistics.
    impl.status.store(8);
    impl.enabled.store(0);
}

// Acts only on a broken control channel with status control-unresponsive (13), and does nothing
// once the instance is stopped or cancelled.
void IsolatedPlugin::retireUnresponsiveWorker()
{
    Impl &impl = *m_impl;
    std::lock_guard<std::mutex> lock(impl.controlLock);
    if (!impl.controlBroken.load() || impl.status.load() != 13 || impl.stopped.load() || impl.cancelled.load())
        return;
    if (impl.refreshSharedState()) {
        impl.enabled.store(0);
        impl.header.store(block_offset::stopRequest, 1);
        impl.terminateWorker();
        return;
    }
    if (impl.exitExpected.load())
        return;
    // Tested before an exit is marked as expected, so a worker that had already ended by itself is
    // recorded as crashed (4).
    if (impl.process.ended() && impl.recordWorkerExit(0)) {
        impl.enterStatus(4);
        impl.terminateOnFault();
        return;
    }
    // Marked before the stop request and termination, so the exit they cause counts as intended; a
    // repeated call then returns at the check above.
    impl.exitExpected.store(1);
    impl.enabled.store(0);
    impl.header.store(block_offset::stopRequest, 1);
    impl.terminateWorker();
}

} // namespace zolv::plugins
