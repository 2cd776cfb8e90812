// The main thread's half of the pause handshake with the audio thread.
#include "apps/plugin-worker/serve/serve_session.h"

#include "apps/plugin-worker/serve/serve_clock.h"

#include <ctime>

namespace zolv::plugin {

using namespace plugins;

namespace {

// The limit of one handshake. The main thread sleeps and polls meanwhile, so no other request is
// served and no window is repainted during it.
constexpr quint64 kHandshakeMs = 2000;

} // namespace

// Parks the audio thread, then switches the plug-in off and enters Prepared. A failure leaves
// pauseRequest set, so audio does not start again by itself.
bool ServeSession::pause(QString &error)
{
    // Each pause gets a new number: a counter at 4 becomes 5, and the loop waits for epochSeen to
    // be 5, so an acknowledgement left from an earlier pause is not taken for this one. Before
    // initialization pausedAck alone decides.
    const quint64 epoch = initialized_ ? pauseEpoch.fetch_add(1, std::memory_order_acq_rel) + 1 : 0;
    block.exchange(block_offset::pauseRequest, 1);
    const quint64 deadline = serveNowMs() + kHandshakeMs;
    // epochSeen is read only after pausedAck: the audio thread stores it first.
    while (block.load(block_offset::pausedAck) == 0
           || (initialized_ && epochSeen.load(std::memory_order_acquire) != epoch)) {
        if (block.load(block_offset::stopRequest) != 0 || block.state() == WorkerState::Faulted) {
            error = QStringLiteral("插件在暂停期间已停止或发生故障，已保持静音");
            return false;
        }
        if (serveNowMs() >= deadline) {
            error = QStringLiteral("插件音频暂停超时，已保持静音");
            return false;
        }
        sleepOneMillisecond();
    }
    if (flushFailed.load(std::memory_order_acquire)) {
        error = QStringLiteral("待处理插件参数提交失败，未确认更改成功");
        return false;
    }
    const QString faultedText = QStringLiteral("插件音频在暂停期间发生故障，已保持静音");
    if (block.state() == WorkerState::Faulted) {
        error = faultedText;
        return false;
    }
    if (initialized_) {
        // Switching off can only be refused by a plug-in already off; the state decides below.
        QString ignored;
        plugin_->setActive(false, ignored);
    }
    // Read again because setActive has run in between and the earlier check may be out of date.
    const WorkerState state = block.state();
    if (state == WorkerState::Faulted || !block.swapState(state, WorkerState::Prepared)) {
        error = faultedText;
        return false;
    }
    return true;
}

bool ServeSession::resume(QString &error)
{
    if (!initialized_ || block.load(block_offset::pausedAck) == 0 || block.state() == WorkerState::Faulted) {
        error = QStringLiteral("插件尚未完成准备与暂停，已拒绝该操作");
        return false;
    }
    // The reverse order of pause: the plug-in is active and the state Running before pauseRequest
    // is cleared, so the audio thread is not released onto an inactive plug-in.
    if (!plugin_->setActive(true, error))
        return false;
    const WorkerState state = block.state();
    if (state == WorkerState::Faulted || !block.swapState(state, WorkerState::Running)) {
        error = QStringLiteral("插件音频在恢复前发生故障，已保持静音");
        return false;
    }
    block.exchange(block_offset::pauseRequest, 0);
    const quint64 deadline = serveNowMs() + kHandshakeMs;
    // Without this wait, a CaptureState sent right after the resume could still take the old
    // acknowledgement for a parked thread.
    while (block.load(block_offset::pausedAck) != 0) {
        if (serveNowMs() >= deadline) {
            error = QStringLiteral("插件音频恢复超时，已保持静音");
            return false;
        }
        sleepOneMillisecond();
    }
    return true;
}

} // namespace zolv::plugin
