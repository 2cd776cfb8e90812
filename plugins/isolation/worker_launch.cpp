// How an isolated plug-in's worker comes to life and how it ends.
#include "plugins/isolation/isolated_plugin_impl.h"

#include "platform/host/processes/worker_spawn.h"

#include <QStringDecoder>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zolv::plugins {
namespace {

// Starts a worker process around a shared memory block and a control socket, and takes it down
// again. The block and the socket pair exist before the spawn, because the worker gets both
// descriptor numbers on its command line. Stopping happens once: it collects signs of a fault,
// wakes the monitor thread, shuts the socket down and then kills, waits for and reaps the process.
// The first end that is observed is packed into one atomic word, from which the start-failure
// message later takes its exit code.
constexpr int kSocketBufferBytes = 65536;
constexpr int kTerminationWaitMs = 2000;
// Keeps the word nonzero even for exit code 0 without a signal, since zero in workerExit means
// that no end is recorded yet.
constexpr std::uint64_t kExitKnown = std::uint64_t(1) << 63;

bool validUtf8Path(const QByteArray &path)
{
    if (path.isEmpty() || path.contains('\0'))
        return false;
    // Stateless makes a multi-byte sequence cut off at the end of the path an error instead of
    // something held back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(path);
    return !decoder.hasError() && !text.contains(QChar(0));
}

} // namespace

bool IsolatedPlugin::Impl::launchWorker(QString &error)
{
    if (!validUtf8Path(options.workerPath)) {
        error = QStringLiteral("插件 Worker 路径的 UTF-8 编码无效");
        return false;
    }
    if (!mapping.open(kWorkerBlockSize)) {
        error = QStringLiteral("无法创建插件音频共享内存");
        return false;
    }
    header = WorkerBlock(mapping.data());
    header.create(options.quantumFrames);

    int ends[2];
    // Both ends close on exec by default, so the worker's end has to be named in keptDescriptors
    // below.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        error = QStringLiteral("无法创建受限的本机插件控制管道");
        return false;
    }
    socket = ends[0];
    const int workerEnd = ends[1];
    for (const int end : {socket, workerEnd}) {
        setsockopt(end, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
        setsockopt(end, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    }
    // The flag belongs to one end's open file description, so the worker's end stays blocking.
    fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
    if (!monitorEvent.isOpen()) {
        ::close(workerEnd);
        error = QStringLiteral("无法创建插件进程生命周期控制");
        return false;
    }

    platform::host::WorkerSpawnRequest request;
    request.program = options.workerPath;
    request.arguments = {"--serve", "--mapping", QByteArray::number(mapping.descriptor()), "--control",
                         QByteArray::number(workerEnd)};
    request.keptDescriptors[0] = mapping.descriptor();
    request.keptDescriptors[1] = workerEnd;
    // The host's copy of the worker's end is closed right after this, whether or not the spawn
    // worked. If it stayed open, the worker's death would not show up as a hang-up on socket.
    const platform::host::SpawnedWorker spawned = platform::host::spawnWorker(request);
    ::close(workerEnd);
    switch (spawned.failure) {
    case platform::host::WorkerSpawnFailure::Confinement:
        error = QStringLiteral("无法将插件 Worker 纳入关闭时终止的任务对象，已拒绝启动");
        return false;
    case platform::host::WorkerSpawnFailure::Start:
        error = QStringLiteral("无法启动隔离的 VST3 Worker");
        return false;
    case platform::host::WorkerSpawnFailure::None:
        break;
    }
    process.adopt(spawned.pid, spawned.pidfd);
    workerPid = std::uint32_t(spawned.pid);
    return true;
}

bool IsolatedPlugin::Impl::recordWorkerExit(int waitMs)
{
    if (!process.isValid() || !process.waitForEnd(waitMs))
        return false;
    const std::optional<platform::host::WorkerEnd> end = process.observeEnd();
    if (!end)
        return false;
    // Exit code in the low 32 bits, signal in bits 32 to 62, kExitKnown on top: code 3 without a
    // signal gives 0x8000000000000003.
    const std::uint64_t value = std::uint64_t(std::uint32_t(end->exitCode))
        | (std::uint64_t(std::uint32_t(end->signal) & 0x7fffffffu) << 32) | kExitKnown;
    std::uint64_t none = 0;
    // The exchange from zero keeps the first end recorded; a later caller changes nothing and
    // still gets true.
    workerExit.compare_exchange_strong(none, value, std::memory_order_acq_rel);
    return true;
}

void IsolatedPlugin::Impl::reportStartFailure(QString &error, qsizetype stateBytes, const std::uint8_t *callerCancel)
{
    // The socket closes before the dead worker becomes waitable: give it a moment.
    recordWorkerExit(100);
    const std::uint64_t exit = workerExit.load();
    // Going through int32 keeps negative codes negative, so 0xffffffff is printed as -1. 259
    // stands in the message when no end was recorded within the wait.
    const qint64 exitCode = exit != 0 ? qint64(std::int32_t(exit & 0xffffffffu)) : 259;
    if (exitCode == 3 && lastSequence == 1) {
        // This case replaces the caller's text, while the next one puts its own in front and keeps
        // the cause. A connection that broke after a cancel or stop on this side is not reported
        // as a mismatch.
        error = QStringLiteral("插件传输协议不匹配或启动失败：Worker 以代码 3 退出（共享头或内存映射被拒绝）；"
                               "expectedProtocol=2; peerProtocol=unknown；请使用配套的 Engine 和 Worker");
    } else if (lastSequence == 1 && lastTransportError == TransferError::Broken && !cancelled.load()
               && !stopped.load() && !callerCancelled(callerCancel)) {
        error = QStringLiteral("插件传输协议不匹配或启动失败：初始化期间控制连接已断开；expectedProtocol=2; "
                               "peerProtocol=unknown；请使用配套的 Engine 和 Worker；原因：")
            + error;
    }
    error += QStringLiteral(" [workerPid=%1, exitCode=%2, stateBytes=%3]").arg(workerPid).arg(exitCode).arg(stateBytes);
}

void IsolatedPlugin::Impl::stop()
{
    // The first caller does the work; a later one returns at once, without waiting for it to
    // finish.
    std::uint8_t expected = 0;
    if (!stopped.compare_exchange_strong(expected, 1))
        return;
    poison();
    const std::uint32_t before = status.exchange(8);
    bool crash = false;
    // States 1 and 2 mean that terminateWorker is at work or has finished, so an end seen then is
    // not counted as a crash.
    const std::uint32_t termination = terminationState.load();
    if ((termination == 0 || termination == 3) && process.isValid() && process.ended())
        crash = recordWorkerExit(0);
    bool processingFault = false;
    bool protocolFault = false;
    if (!header.isNull()) {
        if (header.state() == WorkerState::Faulted)
            processingFault = true;
        if (!header.headerValid() || header.load(block_offset::quantum) != options.quantumFrames
            || header.load(block_offset::state) >= 6 || ((before == 11 || before == 13) && !ringsConsistent()))
            protocolFault = true;
    }
    if (crash)
        recordFault(4);
    if (processingFault)
        recordFault(6);
    if (protocolFault)
        recordFault(5);
    enabled.store(0);
    // Set again so that a status another thread wrote since the exchange above does not outlast
    // the stop.
    status.store(8, std::memory_order_release);
    if (!header.isNull())
        header.store(block_offset::stopRequest, 1);
    // Wakes runMonitor from its poll, and it returns on this event.
    monitorEvent.set();
    if (socket >= 0)
        shutdown(socket, SHUT_RDWR);
    terminateWorker();
}

void IsolatedPlugin::Impl::terminateWorker()
{
    // Goes from 0 to 1 once, then to 2 when the end is confirmed or 3 when the wait ran out. Later
    // calls do nothing, also after 3. Without a valid process there is nothing to wait for, and
    // the result is 2.
    std::uint32_t none = 0;
    if (!terminationState.compare_exchange_strong(none, 1))
        return;
    bool confirmed = true;
    if (process.isValid()) {
        process.killGroup();
        if (!process.waitForEnd(kTerminationWaitMs)) {
            confirmed = false;
        } else {
            // The end is read before the reap, which gives up the process entry and its status.
            recordWorkerExit(0);
            process.reap();
        }
    }
    terminationState.store(confirmed ? 2 : 3);
    if (!confirmed) {
        poison();
        recordFault(6);
        enabled.store(0);
        moveStatusUnlessTerminal(6);
    }
}

} // namespace zolv::plugins
