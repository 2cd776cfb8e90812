// The engine's end of the control socket: framed exchanges and the pause handshake.
#include "plugins/isolation/isolated_plugin_impl.h"
#include "plugins/isolation/transport.h"

#include <thread>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace zolv::plugins {
namespace {

// Largest piece for one send or receive, so the cancel flags and the deadline are looked at
// between pieces.
constexpr qsizetype kTransferChunk = 1 << 20;
// Longest single wait in poll(). A cancel flag wakes no descriptor, so it is noticed only between
// slices.
constexpr int kWaitSliceMs = 50;
// The lowest two bits of the control word hold the phase: 0 none, 1 pausing, 2 paused, 3 resuming.
constexpr std::uint64_t kPhaseMask = 3;
constexpr std::uint64_t kLowBits = 7;

bool fatalFault(const IsolatedPlugin::Impl &impl)
{
    return impl.faultRecorded();
}

} // namespace

// An uncommitted end with a phase still open means that a pause or resume broke off halfway, so
// control is given up and the sound stays disabled. Phase 0 or a poisoned word leaves nothing to
// do.
PauseTransaction::~PauseTransaction()
{
    if (m_committed)
        return;
    const std::uint64_t word = m_impl.controlWord.load(std::memory_order_acquire);
    if ((word & IsolatedPlugin::Impl::kPoisoned) == 0 && (word & kPhaseMask) != 0)
        m_impl.abandonControl();
}

// Sends one request frame and reads its reply. A refusal by the worker returns false with the
// worker's text as the error and does not mark the connection broken. A failed transfer does,
// because a partly moved frame would put the next exchange out of step.
bool IsolatedPlugin::Impl::transact(WorkerControlKind kind, const QByteArray &payload, QByteArray &reply,
                                    QString &error, const std::uint8_t *cancelFlag, bool tolerateTimeout,
                                    bool exitCapture)
{
    error.clear();
    // The options' cancel flag stands in only until the start; afterwards just a flag passed by
    // the caller counts.
    if (!cancelFlag && !started.load(std::memory_order_acquire))
        cancelFlag = options.cancelFlag;
    const auto k = std::uint32_t(kind);
    if (cancelled.load() || stopped.load()) {
        error = QStringLiteral("插件操作已取消");
        return false;
    }
    if (controlBroken.load()) {
        error = QStringLiteral("插件控制连接超时或已断开，请重新加载插件");
        return false;
    }
    const std::uint32_t word = status.load();
    if (fatalFault(*this) || word == 11 || word == 13) {
        error = QStringLiteral("插件隔离状态需要重新加载插件");
        return false;
    }
    // Exit capture needs the opposite of normal use: history already invalidated, sound off, no
    // callback inside, and one of four kinds. Outside it, an invalidated history still admits
    // kinds 3 and 7.
    if (exitCapture) {
        if (!historyInvalidated.load() || enabled.load() || activeCallbacks.load() != 0
            || !(k == 3 || k == 4 || k == 7 || k == 8)) {
            error = QStringLiteral("插件退出状态捕获的静音归属无效，已拒绝操作");
            return false;
        }
    } else if (historyInvalidated.load() && k != 3 && k != 7) {
        error = QStringLiteral("插件音频历史已失效，请重新加载插件");
        return false;
    }
    if (payload.size() > qsizetype(kWorkerMaxPayload)) {
        error = QStringLiteral("插件控制数据超过 48 MiB 上限，已拒绝操作");
        return false;
    }
    // One deadline covers all transfers of the exchange: with a timeout of 1000 ms, a request that
    // takes 800 ms to send leaves 200 ms for the reply.
    const qint64 deadline = monotonicMilliseconds() + options.controlTimeoutMs;

    WorkerFrameHeader request;
    request.sequence = ++lastSequence;
    request.length = quint32(payload.size());
    request.kindOrStatus = k;
    unsigned char headerBytes[kWorkerFrameHeaderSize];
    encodeFrameHeader(request, headerBytes);
    const auto fail = [&] {
        onTransportFailure(tolerateTimeout);
        return false;
    };
    if (!transferControlBytes(true, reinterpret_cast<char *>(headerBytes), kWorkerFrameHeaderSize, deadline, error,
                              cancelFlag))
        return fail();
    // Sending only reads the buffer; the cast is needed because the same parameter receives data
    // in the other direction.
    if (!payload.isEmpty()
        && !transferControlBytes(true, const_cast<char *>(payload.constData()), payload.size(), deadline, error,
                                 cancelFlag))
        return fail();
    if (!transferControlBytes(false, reinterpret_cast<char *>(headerBytes), kWorkerFrameHeaderSize, deadline, error,
                              cancelFlag))
        return fail();
    const WorkerFrameHeader answer = decodeFrameHeader(headerBytes);
    // The header has to pass before its length is used to size the reply.
    if (!isValidReplyHeader(answer, request.sequence)) {
        enterStatus(5);
        error = QStringLiteral("插件控制协议无效，请使用配套的 Engine 和 Worker");
        return false;
    }
    reply.resize(qsizetype(answer.length));
    if (answer.length != 0 && !transferControlBytes(false, reply.data(), reply.size(), deadline, error, cancelFlag))
        return fail();
    if (answer.kindOrStatus == kReplyRefused) {
        error = QString::fromUtf8(reply);
        return false;
    }
    // A cancel or fault that arrived during the exchange voids an accepted reply. The reply buffer
    // is already filled then, so callers must go by the return value.
    if (cancelled.load() || stopped.load() || fatalFault(*this)) {
        error = QStringLiteral("插件操作已因取消或故障失效，未提交结果");
        return false;
    }
    return true;
}

// Moves exactly count bytes or fails, leaving the kind of failure in lastTransportError for
// onTransportFailure(). The socket calls do not block; waiting happens in poll(), where
// cancellation and the worker's end can interrupt it.
bool IsolatedPlugin::Impl::transferControlBytes(bool write, char *buffer, qsizetype count, qint64 deadline,
                                                QString &error, const std::uint8_t *cancelFlag)
{
    lastTransportError = TransferError::None;
    const auto failWith = [&](TransferError kind, const char *text) {
        lastTransportError = kind;
        error = QString::fromUtf8(text);
        return false;
    };
    qsizetype done = 0;
    while (done < count) {
        if (stopped.load() || cancelled.load() || callerCancelled(cancelFlag))
            return failWith(TransferError::Cancelled, "插件操作已取消");
        if (monotonicMilliseconds() >= deadline)
            return failWith(TransferError::TimedOut, "插件控制操作超时，请检查插件后重新加载");
        const qsizetype piece = std::min(count - done, kTransferChunk);
        // MSG_NOSIGNAL makes a write to a closed peer return EPIPE instead of raising SIGPIPE.
        const ssize_t moved = write ? ::send(socket, buffer + done, size_t(piece), MSG_NOSIGNAL | MSG_DONTWAIT)
                                    : ::recv(socket, buffer + done, size_t(piece), MSG_DONTWAIT);
        if (moved > 0) {
            if (moved > piece)
                return failWith(TransferError::Invalid, "插件控制传输长度无效，已拒绝该数据");
            done += moved;
            continue;
        }
        // A piece is never empty, so zero from a receive means that the peer has closed its end.
        if (moved == 0)
            return failWith(TransferError::Broken, "插件控制管道已断开，请重新加载插件");
        if (errno == EINTR)
            continue;
        if (errno == EPIPE || errno == ECONNRESET)
            return failWith(TransferError::Broken, "插件控制管道已断开，请重新加载插件");
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return failWith(TransferError::Broken, "插件控制读写失败，请重新加载插件");
        // Pending: wait for the socket, the monitor event or the worker's end, in short slices.
        bool abort = false;
        for (;;) {
            const qint64 left = deadline - monotonicMilliseconds();
            if (left <= 0 || stopped.load() || cancelled.load() || callerCancelled(cancelFlag)) {
                abort = true;
                break;
            }
            pollfd waits[3] = {{socket, short(write ? POLLOUT : POLLIN), 0},
                               {monitorEvent.descriptor(), POLLIN, 0},
                               {process.pidfd(), POLLIN, 0}};
            // With 400 ms left this waits at most 50 ms and then looks at the flags again; with 20
            // ms left it waits 20.
            const int ready = poll(waits, 3, int(std::min<qint64>(left, kWaitSliceMs)));
            if (ready < 0 && errno == EINTR)
                continue;
            // The worker's end aborts only when the socket reports nothing, so a reply sent just
            // before the exit is still read.
            if (ready < 0 || (waits[1].revents != 0) || (waits[2].revents != 0 && waits[0].revents == 0)) {
                abort = true;
                break;
            }
            if (waits[0].revents != 0)
                break;
        }
        // The inner loop leaves for several reasons, sorted out here: cancellation first, then a
        // failure with time left as a broken connection, otherwise a timeout.
        if (abort) {
            if (stopped.load() || cancelled.load() || callerCancelled(cancelFlag))
                lastTransportError = TransferError::Cancelled;
            else if (monotonicMilliseconds() < deadline)
                lastTransportError = TransferError::Broken;
            else
                lastTransportError = TransferError::TimedOut;
            error = QStringLiteral("插件控制操作超时、已取消或插件进程失效");
            return false;
        }
    }
    return true;
}

// Marks control broken, then looks for the cause in a fixed order. Cancellation leaves the status
// alone, a worker exit gives 4, and a finding in the shared state ends the search. Only then do
// the timeout rules apply, with 6 for whatever remains.
void IsolatedPlugin::Impl::onTransportFailure(bool tolerateTimeout)
{
    controlBroken.store(1);
    if (lastTransportError == TransferError::Cancelled || stopped.load() || cancelled.load())
        return;
    // The socket closes a moment before the dead worker can be waited for.
    const int waitMs = lastTransportError == TransferError::Broken ? 250 : 0;
    if (recordWorkerExit(waitMs)) {
        if (!stopped.load() && !cancelled.load())
            enterStatus(4);
        return;
    }
    if (refreshSharedState())
        return;
    const bool isStarted = started.load();
    // A tolerated timeout after the start leaves sound and status as they are; the branch below
    // disables the sound and moves to 13.
    if (lastTransportError == TransferError::TimedOut && isStarted && tolerateTimeout) {
        controlUnavailable.store(1);
        return;
    }
    if (lastTransportError == TransferError::TimedOut && isStarted) {
        header.store(block_offset::pauseRequest, 1);
        enabled.store(0);
        moveStatusUnlessTerminal(13);
        poison();
        return;
    }
    enterStatus(6);
}

// Claims the control word for one operation; the exchange lets only one of two competing callers
// win. Adding 9 raises the part above the low bits by 8 and sets phase 1: word 16 becomes 25, and
// the token is 24.
bool IsolatedPlugin::Impl::openPause()
{
    std::uint64_t word = controlWord.load(std::memory_order_acquire);
    // Any low bit set refuses the claim, and the upper bound keeps the addition of 9 from wrapping
    // round.
    if ((word & kLowBits) != 0 || word >= ~std::uint64_t(0) - 8)
        return false;
    if (!controlWord.compare_exchange_strong(word, word + 9, std::memory_order_acq_rel))
        return false;
    pauseToken = word + 8;
    pauseToken &= ~kLowBits;
    return true;
}

namespace {

// Changes the phase only while the word still carries this operation's token, so a late step
// cannot act on a newer operation. With token 24, moving from 1 to 2 turns 25 into 26.
bool movePhase(IsolatedPlugin::Impl &impl, std::uint64_t from, std::uint64_t to)
{
    if (impl.pauseToken == 0)
        return false;
    std::uint64_t expected = impl.pauseToken + from;
    return impl.controlWord.compare_exchange_strong(expected, impl.pauseToken + to, std::memory_order_acq_rel);
}

} // namespace

// Ends control for good: later exchanges are refused, the sound is off and the worker is asked to
// pause. Status 13 is set only when no cancellation, stop, invalidated history or shared-state
// finding already accounts for the end.
void IsolatedPlugin::Impl::abandonControl()
{
    reconfigured = false;
    controlBroken.store(1);
    enabled.store(0);
    if (!header.isNull())
        header.store(block_offset::pauseRequest, 1);
    if (!cancelled.load() && !stopped.load() && !historyInvalidated.load() && !refreshSharedState()) {
        enabled.store(0);
        moveStatusUnlessTerminal(13);
    }
    poison();
}

// Looks every millisecond until no audio callback is inside. On failure it has already given up
// control, so callers only need to return.
bool IsolatedPlugin::Impl::waitForCallbacksToDrain(QString &error)
{
    const qint64 deadline = monotonicMilliseconds() + options.controlTimeoutMs;
    while (activeCallbacks.load(std::memory_order_acquire) != 0) {
        if (monotonicMilliseconds() >= deadline || stopped.load() || cancelled.load() || historyInvalidated.load()) {
            error = QStringLiteral("插件控制前音频回调未能结束，已拒绝操作");
            abandonControl();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Takes a plug-in from status 1 or 7 to 2. It claims the control word, disables the sound, lets
// running callbacks end and only then asks the worker to pause. Phase and status move after the
// worker's acknowledgement has been seen in the shared block.
bool IsolatedPlugin::Impl::pauseProcessing(QString &error)
{
    const std::uint32_t before = status.load();
    const QString busy = QStringLiteral("请等待当前插件控制操作完成，或重新加载插件");
    if (controlBroken.load() || stopped.load() || cancelled.load() || historyInvalidated.load()
        || refreshSharedState() || (before != 1 && before != 7)) {
        error = busy;
        return false;
    }
    if (!openPause()) {
        // With a zero token movePhase() refuses every move.
        pauseToken = 0;
        error = busy;
        return false;
    }
    reconfigured = false;
    // From here on, an early return with the phase still open gives up control.
    PauseTransaction transaction(*this);
    enabled.store(0);
    if (!waitForCallbacksToDrain(error))
        return false;
    QByteArray ignored;
    if (!transact(WorkerControlKind::Pause, {}, ignored, error)) {
        abandonControl();
        return false;
    }
    // The exchange may have used its whole timeout, so everything checked at the start is checked
    // again.
    if (refreshSharedState() || cancelled.load() || stopped.load() || historyInvalidated.load()) {
        error = QStringLiteral("插件暂停操作已失效");
        abandonControl();
        return false;
    }
    if (header.load(block_offset::pauseRequest) != 1 || header.load(block_offset::pausedAck) != 1
        || header.state() != WorkerState::Prepared) {
        error = QStringLiteral("插件 Worker 未确认控制暂停，已保持静音");
        enterStatus(5);
        return false;
    }
    if (!movePhase(*this, 1, 2)) {
        error = QStringLiteral("插件暂停操作的控制归属已失效");
        return false;
    }
    std::uint32_t expected = before;
    // Replaces only the status read at the start, so a fault recorded meanwhile is not
    // overwritten.
    if (!status.compare_exchange_strong(expected, 2)) {
        error = QStringLiteral("插件暂停操作已失效");
        abandonControl();
        return false;
    }
    // Phase 2 remains in the word during the pause; without the commit the destructor would take
    // it for a broken-off operation.
    transaction.commit();
    return true;
}

// Leads from a confirmed pause back to status 1. The queues are emptied while the worker is still
// paused, then the worker is asked to run, and the sound is enabled last.
bool IsolatedPlugin::Impl::resumeProcessing(QString &error)
{
    const std::uint32_t word = status.load();
    if (controlBroken.load() || cancelled.load() || stopped.load() || historyInvalidated.load() || refreshSharedState()
        || word == 11 || word == 13) {
        error = QStringLiteral("当前隔离 Worker 无法恢复，请重新加载插件");
        return false;
    }
    if (!header.headerValid() || header.load(block_offset::pauseRequest) != 1
        || header.load(block_offset::pausedAck) != 1 || header.state() != WorkerState::Prepared) {
        error = QStringLiteral("插件 Worker 未确认暂停，已保持静音");
        enterStatus(5);
        return false;
    }
    // At the first start no pause came before, so the claim and the move to phase 2 are made here
    // and the rest runs as after a pause.
    if (!started.load() && word == 0) {
        if (!openPause() || !movePhase(*this, 1, 2)) {
            error = QStringLiteral("插件初始暂停操作已失效");
            return false;
        }
    }
    if (!waitForCallbacksToDrain(error)) {
        error = QStringLiteral("插件恢复操作的控制归属已失效");
        return false;
    }
    if (!movePhase(*this, 2, 3)) {
        error = QStringLiteral("插件恢复操作的控制归属已失效");
        return false;
    }
    // Created only at phase 3. Phase 2 counts as open too, so an earlier guard would give up a
    // plug-in that is merely paused when a check fails.
    PauseTransaction transaction(*this);
    if (!ringsConsistent()) {
        error = QStringLiteral("已暂停的插件传输队列无效，已保持静音");
        enterStatus(5);
        return false;
    }
    // The callbacks have ended and the worker is paused, so the positions can return to zero with
    // nobody halfway through a block. Blocks queued before the pause are dropped.
    header.store(block_offset::inputRead, 0);
    header.store(block_offset::inputWrite, 0);
    header.store(block_offset::outputRead, 0);
    header.store(block_offset::outputWrite, 0);
    header.wide(block_offset::processedBlocks).exchange(0, std::memory_order_acq_rel);
    transport->reset();
    QByteArray ignored;
    if (!transact(WorkerControlKind::Resume, {}, ignored, error)) {
        abandonControl();
        return false;
    }
    if (refreshSharedState() || cancelled.load() || stopped.load() || historyInvalidated.load()) {
        error = QStringLiteral("插件恢复操作已失效，已保持静音");
        abandonControl();
        return false;
    }
    if (header.load(block_offset::pauseRequest) != 0 || header.load(block_offset::pausedAck) != 0
        || header.state() != WorkerState::Running) {
        error = QStringLiteral("插件 Worker 未确认重新启用，已保持静音");
        enterStatus(5);
        return false;
    }
    std::uint32_t expected = status.load();
    // Status 0 belongs to the first start and 2 to a pause; any other value means that something
    // intervened.
    if ((expected != 0 && expected != 2) || !status.compare_exchange_strong(expected, 1)) {
        error = QStringLiteral("插件恢复操作已失效，已保持静音");
        abandonControl();
        return false;
    }
    reconfigured = false;
    // Raised before the sound is enabled, so a callback that sees it enabled also sees the new
    // generation.
    streamGeneration.fetch_add(1);
    enabled.store(1);
    // Looks once more after enabling, because a cancel or fault may have come after the previous
    // check and the sound must then go off again.
    if (!movePhase(*this, 3, 0) || cancelled.load() || stopped.load() || historyInvalidated.load()
        || status.load() != 1) {
        enabled.store(0);
        error = QStringLiteral("插件恢复操作已取消，已保持静音");
        return false;
    }
    transaction.commit();
    return true;
}

} // namespace zolv::plugins
