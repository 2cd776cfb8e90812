#pragma once

// The instance record of an isolated plug-in and its internal steps; shared by the files of this
// folder only.
#include "platform/host/memory/sealed_block.h"
#include "platform/host/processes/worker_process.h"
#include "platform/host/timing/event.h"
#include "plugins/isolation/deadline_watchdog.h"
#include "plugins/isolation/isolated_plugin.h"
#include "plugins/shared/worker_channel.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace zolv::plugins {

// VST 3 restart flags the engine acts on: changed buses, changed latency.
inline constexpr std::uint32_t kRestartIoChanged = 0x2;
inline constexpr std::uint32_t kRestartLatencyChanged = 0x8;

// Classes of a failed control transfer.
enum class TransferError : std::uint32_t { None = 0, TimedOut = 1, Cancelled = 2, Broken = 3, Invalid = 4 };

struct IsolatedPlugin::Impl {
    Impl();
    ~Impl();

    PrepareOptions options;
    platform::host::SealedBlock mapping;
    int socket = -1; // the engine's end, non-blocking
    platform::host::WorkerProcess process;
    platform::host::Event monitorEvent{platform::host::EventReset::Manual};
    WorkerBlock header;
    std::mutex controlLock;
    std::atomic<std::uint32_t> status{0};
    std::atomic<std::uint32_t> faultReason{1};
    std::atomic<std::uint8_t> enabled{0};
    std::atomic<std::uint8_t> stopped{0};
    std::atomic<std::uint8_t> cancelled{0};
    std::atomic<std::uint32_t> activeCallbacks{0};
    std::unique_ptr<IsolatedPlugin::Transport> transport;
    std::thread monitorThread;
    std::atomic<std::uint64_t> controlWord{0};
    std::uint64_t pauseToken = 0;
    std::atomic<std::uint32_t> terminationState{0};
    std::atomic<std::uint64_t> streamGeneration{0};
    std::atomic<std::uint8_t> historyInvalidated{0};
    std::atomic<std::uint8_t> exitExpected{0};
    std::atomic<std::uint8_t> callbackRan{0};
    std::uint32_t workerPid = 0;
    std::uint32_t transportLatencyFrames = 0;
    std::atomic<std::uint64_t> workerExit{0};
    std::uint64_t lastSequence = 0;
    QByteArray replyBuffer;
    bool reconfigured = false;
    std::atomic<bool> started{false};
    std::atomic<std::uint8_t> controlBroken{0};
    std::atomic<std::uint8_t> controlUnavailable{0};
    bool supportsActiveStateSnapshot = false;
    TransferError lastTransportError = TransferError::None;
    // The monitor thread's two watches: missed deadlines, and a held transport's unanswered pause.
    DeadlineWatchdog overloadWatch;
    DeadlineWatchdog heldWatch;

    static constexpr std::uint64_t kPoisoned = 4;

    // Launch and end (worker_launch.cpp).
    bool launchWorker(QString &error);
    void reportStartFailure(QString &error, qsizetype stateBytes, const std::uint8_t *callerCancel);
    void terminateWorker();
    void stop();
    // Records how the worker ended once it has, waiting for it at most this long.
    bool recordWorkerExit(int waitMs);

    // The monitor thread: the worker's end, the shared block and the deadlines (worker_monitor.cpp).
    void monitorWorker();
    void runMonitor();
    void terminateOnFault();
    void checkHeldTransport();
    // The periodic overload check under the control lock; true when it took the instance out.
    bool checkDeadlines(std::unique_lock<std::mutex> &lock);

    // The audio side (isolated_plugin_audio.cpp).
    int readiness(std::int64_t expectedLatency);

    // The control channel (control_channel.cpp).
    bool transact(WorkerControlKind kind, const QByteArray &payload, QByteArray &reply, QString &error,
                  const std::uint8_t *cancelFlag = nullptr, bool tolerateTimeout = false, bool exitCapture = false);
    bool transferControlBytes(bool write, char *buffer, qsizetype count, qint64 deadline, QString &error,
                              const std::uint8_t *cancelFlag);
    void onTransportFailure(bool tolerateTimeout);
    bool pauseProcessing(QString &error);
    bool resumeProcessing(QString &error);
    void abandonControl();
    bool waitForCallbacksToDrain(QString &error);
    bool openPause();

    // Status (isolated_plugin.cpp).
    void enterStatus(std::uint32_t code);
    bool refreshSharedState();
    bool faultRecorded() const;
    bool recordFault(std::uint32_t reason);
    void raiseFaultFlag();
    bool moveStatusUnlessTerminal(std::uint32_t code);
    std::uint32_t computedStatus();
    void poison() { controlWord.fetch_or(kPoisoned, std::memory_order_acq_rel); }
    bool callerCancelled(const std::uint8_t *flag) const
    {
        // The caller's byte, written by its own thread.
        return flag
            && (std::atomic_ref<std::uint8_t>(*const_cast<std::uint8_t *>(flag)).load(std::memory_order_acquire) & 1u)
            != 0;
    }
    bool ringsConsistent() const;
};

bool isTerminalStatus(std::uint32_t status);
// Milliseconds of a monotonic clock that stands still while the machine sleeps.
qint64 monotonicMilliseconds();

// A pause or resume in progress: ends uncommitted as an abandonment while the pause phase is open.
class PauseTransaction
{
public:
    explicit PauseTransaction(IsolatedPlugin::Impl &impl) : m_impl(impl) {}
    ~PauseTransaction();
    void commit() { m_committed = true; }

private:
    IsolatedPlugin::Impl &m_impl;
    bool m_committed = false;
};

} // namespace zolv::plugins
