/*
 * Brings a plug-in worker up to running, then reports on it and passes parameter changes to it.
 * create() launches and initializes the worker, resumes processing, replays the initial parameters
 * and only then starts the monitor thread. Health is held in two atomics: the status, and a fault
 * reason that keeps the first fault recorded. refreshSharedState() feeds both from the header
 * shared with the worker, and computedStatus() ranks them into one code. Status queries take no
 * control lock, while setParameter() does.
 */
#include "plugins/isolation/isolated_plugin.h"

#include "plugins/isolation/isolated_plugin_impl.h"
#include "plugins/isolation/transport.h"

#include <cmath>
#include <time.h>
#include <unistd.h>

namespace zolv::plugins {

namespace {

constexpr int kParameterBatch = 128;

bool isFaultReason(std::uint32_t reason) { return reason == 4 || reason == 5 || reason == 6 || reason == 12; }

} // namespace

// Besides the four fault reasons this covers cancelled (8) and history-invalidated (10).
// Control-unresponsive (13) is left out, so a later fault can still replace it.
bool isTerminalStatus(std::uint32_t status)
{
    return status == 4 || status == 5 || status == 6 || status == 8 || status == 10 || status == 12;
}

// Uses the monotonic clock so that deadlines are unaffected when the wall clock is set.
// Nanoseconds are truncated: 2 s and 345678901 ns give 2345.
qint64 monotonicMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

const char *IsolatedPlugin::statusName(std::uint32_t status)
{
    // The position in the table is the status code, so the order is fixed and a new name also
    // needs the bound below raised.
    static const char *const names[] = {"starting",   "ready",         "paused",         "late",
                                        "crashed",    "protocol-error", "processing-error", "restart-required",
                                        "cancelled",  "unsupported",   "history-invalidated", "transport-held",
                                        "deadline-overload", "control-unresponsive"};
    return status < 14 ? names[status] : "unknown";
}

const char *IsolatedPlugin::faultReasonName(std::uint32_t reason)
{
    switch (reason) {
    case 4: return "crashed";
    case 5: return "protocol-error";
    case 6: return "processing-error";
    case 12: return "deadline-overload";
    default: return "none";
    }
}

IsolatedPlugin::Impl::Impl() = default;

// The order matters: the monitor thread works on this object, so it is stopped and joined before
// the mapping, transport and process handles go. The thread is not joinable if create() failed
// before starting it.
IsolatedPlugin::Impl::~Impl()
{
    stop();
    if (monitorThread.joinable())
        monitorThread.join();
    mapping.close();
    replyBuffer = QByteArray();
    transport.reset();
    monitorEvent.close();
    process.close();
    if (socket >= 0)
        ::close(socket);
}

bool IsolatedPlugin::Impl::faultRecorded() const { return isFaultReason(faultReason.load(std::memory_order_acquire)); }

// The value 1 stands for no fault, so only the first caller can replace it. Later faults get false
// and neither change the reason nor raise the flag.
bool IsolatedPlugin::Impl::recordFault(std::uint32_t reason)
{
    std::uint32_t none = 1;
    if (!faultReason.compare_exchange_strong(none, reason, std::memory_order_acq_rel))
        return false;
    raiseFaultFlag();
    return true;
}

// Stays silent if the caller has cancelled the start itself. The flag is a plain byte owned by the
// caller and reached by pointer, so it must outlive this object.
void IsolatedPlugin::Impl::raiseFaultFlag()
{
    if (options.faultFlag && !callerCancelled(options.cancelFlag))
        std::atomic_ref<std::uint8_t>(*options.faultFlag).store(1, std::memory_order_release);
}

bool IsolatedPlugin::Impl::moveStatusUnlessTerminal(std::uint32_t code)
{
    std::uint32_t current = status.load(std::memory_order_acquire);
    while (!isTerminalStatus(current)) {
        // A failed exchange reloads the current value, so the terminal test is repeated on what
        // another thread has just stored; a spurious failure merely loops.
        if (status.compare_exchange_weak(current, code, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

// Processing is disabled and poisoned even if the status no longer moves: code 5 on an instance
// already at 4 leaves the status at 4.
void IsolatedPlugin::Impl::enterStatus(std::uint32_t code)
{
    if (isFaultReason(code))
        recordFault(code);
    enabled.store(0, std::memory_order_release);
    moveStatusUnlessTerminal(code);
    poison();
}

bool IsolatedPlugin::Impl::ringsConsistent() const
{
    const auto consistent = [this](quint32 readOffset, quint32 writeOffset) {
        const quint32 read = header.load(readOffset);
        const quint32 write = header.load(writeOffset);
        // The two indices are read separately while the other side may be moving. An overfull
        // result therefore counts as corrupt only if the read index is still the same on a second
        // look.
        return ringFill(write, read) <= kWorkerRingSlots || header.load(readOffset) != read;
    };
    return consistent(block_offset::inputRead, block_offset::inputWrite)
        && consistent(block_offset::outputRead, block_offset::outputWrite);
}

// Returns true whenever a fault is on record, including one from an earlier call, so callers can
// use it as a plain "unusable" test. It may change the status as a side effect.
bool IsolatedPlugin::Impl::refreshSharedState()
{
    // The null test has to come first, as the others read through the mapping.
    if (header.isNull() || !header.headerValid() || header.load(block_offset::quantum) != options.quantumFrames
        || header.load(block_offset::state) >= 6) {
        enterStatus(5);
        return true;
    }
    if (header.state() == WorkerState::Faulted) {
        enterStatus(6);
        return true;
    }
    const std::uint32_t word = status.load(std::memory_order_acquire);
    // No return is needed here: the fault recorded by enterStatus() is picked up by the last line.
    if ((word == 11 || word == 13) && !ringsConsistent())
        enterStatus(5);
    return faultRecorded();
}

// The order of the tests is the ranking: cancel or stop, then fault, then invalidated history,
// then the plain status. A crashed instance that is cancelled afterwards thus reports 8, not 4.
std::uint32_t IsolatedPlugin::Impl::computedStatus()
{
    refreshSharedState();
    if (cancelled.load() || stopped.load())
        return 8;
    const std::uint32_t reason = faultReason.load(std::memory_order_acquire);
    if (isFaultReason(reason))
        return reason;
    if (historyInvalidated.load())
        return 10;
    const std::uint32_t word = status.load(std::memory_order_acquire);
    // Restart-required is derived on each query and not stored, so it disappears once the worker
    // leaves that state.
    if (word == 1 && !header.isNull() && header.state() == WorkerState::RestartRequired)
        return 7;
    return word;
}

IsolatedPlugin::IsolatedPlugin(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

IsolatedPlugin::~IsolatedPlugin() = default;

// Returns null with an error on failure; the local owner then destroys the half-started instance,
// which stops the worker and releases its handles.
std::unique_ptr<IsolatedPlugin> IsolatedPlugin::create(const PrepareOptions &options, QString &error)
{
    error.clear();
    error = checkPrepareOptions(options);
    if (!error.isEmpty())
        return nullptr;

    auto impl = std::make_unique<Impl>();
    impl->options = options;
    // The kept copy drops the state and parameters, which are needed only during the start. The
    // code below reads them from the caller's options.
    impl->options.state = QByteArray();
    impl->options.initialParameters.clear();
    impl->transport = std::make_unique<Transport>(options.sampleRate, options.maxBurstFrames, options.quantumFrames);
    impl->transportLatencyFrames = impl->transport->latencyFrames;

    if (!impl->launchWorker(error))
        return nullptr;
    const auto failStart = [&](Impl &record) {
        record.reportStartFailure(error, options.state.size(), options.cancelFlag);
        return nullptr;
    };

    const QByteArray initialize = initializeMessage(options);
    if (!impl->transact(WorkerControlKind::Initialize, initialize, impl->replyBuffer, error, options.cancelFlag))
        return failStart(*impl);
    // An exact text match, so the worker must write this pair without a space after the colon.
    impl->supportsActiveStateSnapshot = impl->replyBuffer.contains("\"activeStateSnapshot\":true");
    if (!impl->header.headerValid() || impl->header.state() != WorkerState::Prepared) {
        error = QStringLiteral("插件 Worker 未完成真实插件准备，已拒绝启动");
        return nullptr;
    }
    if (!impl->resumeProcessing(error))
        return failStart(*impl);

    // The Info exchange comes first and the restart flags are read after it. A change of buses or
    // latency ends the start, because it would call for a reconfiguration.
    const auto infoCheck = [&](Impl &record) {
        if (!record.transact(WorkerControlKind::Info, {}, record.replyBuffer, error))
            return false;
        if ((record.header.load(block_offset::restartFlags) & (kRestartIoChanged | kRestartLatencyChanged)) != 0) {
            error = QStringLiteral("插件初始参数需要重新配置总线或延迟，已保持停止");
            return false;
        }
        if (record.callerCancelled(options.cancelFlag)) {
            error = QStringLiteral("插件准备已取消");
            return false;
        }
        return true;
    };

    const QList<InitialParameter> &parameters = options.initialParameters;
    // With 300 parameters the batches hold 128, 128 and 44, each followed by a pause, a check and
    // a resume. With none the loop is skipped and the final check below still runs.
    for (qsizetype first = 0; first < parameters.size(); first += kParameterBatch) {
        const qsizetype end = std::min<qsizetype>(parameters.size(), first + kParameterBatch);
        for (qsizetype i = first; i < end; ++i) {
            ParameterChangeRecord record;
            record.parameterId = parameters[i].id;
            record.value = parameters[i].value;
            QByteArray ignored;
            if (!impl->transact(WorkerControlKind::SetParameter, encodeParameterChange(record), ignored, error))
                return failStart(*impl);
        }
        if (!impl->pauseProcessing(error) || !infoCheck(*impl) || !impl->resumeProcessing(error))
            return failStart(*impl);
    }

    const bool ready = infoCheck(*impl) && impl->status.load() == 1 && impl->header.state() == WorkerState::Running;
    if (!ready) {
        // The check may pass while the status or worker state is not ready; the error is then
        // still empty and gets a general text.
        if (error.isEmpty())
            error = QStringLiteral("插件初始参数恢复后尚未就绪，已保持停止");
        return failStart(*impl);
    }
    // The cancel flag applies to the start only. It is cleared before the monitor thread exists,
    // so that thread never sees the pointer change.
    impl->options.cancelFlag = nullptr;
    impl->started.store(true, std::memory_order_release);
    // Moving the owning pointer below does not move the object, so this address stays valid until
    // the destructor has joined the thread.
    Impl *record = impl.get();
    impl->monitorThread = std::thread([record] { record->monitorWorker(); });
    return std::unique_ptr<IsolatedPlugin>(new IsolatedPlugin(std::move(impl)));
}

void IsolatedPlugin::stop() { m_impl->stop(); }

IsolatedPlugin::Status IsolatedPlugin::status() const { return Status(m_impl->computedStatus()); }

// Values are read one after another while worker and callbacks run, so they need not belong to the
// same instant. Computing the status can itself record a fault, which the reason read last then
// shows.
IsolatedPlugin::Statistics IsolatedPlugin::statistics() const
{
    Impl &impl = *m_impl;
    Statistics statistics;
    statistics.status = impl.computedStatus();
    statistics.workerPid = impl.workerPid;
    statistics.transportLatencyFrames = impl.transportLatencyFrames;
    const Transport::Snapshot transport = impl.transport->snapshot();
    statistics.submittedBlocks = transport.submittedBlocks;
    statistics.lateBlocks = transport.lateBlocks;
    statistics.dueBlocks = transport.dueBlocks;
    statistics.missedCallbacks = transport.missedCallbacks;
    statistics.staleBlocks = transport.staleBlocks;
    statistics.callbackCount = transport.callbackCount;
    statistics.lastCallbackGap = transport.lastCallbackGap;
    // Without a mapping these fields keep their defaults.
    if (!impl.header.isNull()) {
        statistics.pluginLatencyFrames = impl.header.load(block_offset::latencyFrames);
        statistics.tailFrames = impl.header.load(block_offset::tailFrames);
        statistics.restartFlags = impl.header.load(block_offset::restartFlags);
        statistics.processedBlocks = impl.header.wide(block_offset::processedBlocks).load(std::memory_order_acquire);
        statistics.stateGeneration = impl.header.wide(block_offset::parameterRevision).load(std::memory_order_acquire);
    }
    statistics.streamGeneration = impl.streamGeneration.load();
    statistics.sampleRate = impl.options.sampleRate;
    statistics.quantumFrames = impl.options.quantumFrames;
    statistics.maxBurstFrames = impl.options.maxBurstFrames;
    statistics.controlAvailable = impl.controlUnavailable.load() == 0;
    const std::uint32_t termination = impl.terminationState.load();
    statistics.terminationRequested = termination != 0;
    statistics.terminationConfirmed = termination == 2;
    // Zero means no exit was seen. The low 32 bits hold the exit code and bits 32 to 62 the
    // signal: 0x8000000900000000 gives signal 9 and code 0. Bit 63 belongs to neither, which lets
    // a word with code 0 and no signal be non-zero.
    const std::uint64_t exit = impl.workerExit.load();
    statistics.workerExitObserved = exit != 0;
    statistics.workerExitCode = std::uint32_t(exit & 0xffffffffu);
    statistics.workerExitSignal = std::uint32_t((exit >> 32) & 0x7fffffffu);
    statistics.faultReason = impl.faultReason.load();
    return statistics;
}

std::uint32_t IsolatedPlugin::workerPid() const { return m_impl->workerPid; }
bool IsolatedPlugin::controlAvailable() const { return m_impl->controlUnavailable.load() == 0; }
bool IsolatedPlugin::supportsActiveStateSnapshot() const { return m_impl->supportsActiveStateSnapshot; }
std::uint64_t IsolatedPlugin::streamGeneration() const { return m_impl->streamGeneration.load(); }

bool IsolatedPlugin::setParameter(std::uint32_t id, double value, std::int32_t sampleOffset, QString &error)
{
    error.clear();
    // NaN fails every comparison and would slip through the range tests, hence the separate finite
    // check. With a quantum of 256 the valid offsets are 0 to 255; negatives are refused before
    // the unsigned cast.
    if (!std::isfinite(value) || value < 0.0 || value > 1.0 || sampleOffset < 0
        || std::uint32_t(sampleOffset) >= m_impl->options.quantumFrames) {
        error = QStringLiteral("插件归一化参数值或处理块内偏移无效，未应用更改");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_impl->controlLock);
    ParameterChangeRecord record;
    record.parameterId = id;
    record.sampleOffset = sampleOffset;
    record.value = value;
    QByteArray ignored;
    return m_impl->transact(WorkerControlKind::SetParameter, encodeParameterChange(record), ignored, error);
}

} // namespace zolv::plugins
