#pragma once

#include "plugins/isolation/prepare_options.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

namespace zolv::plugins {

// One VST3 plug-in instance running in its own ZolvPluginWorker process: the shared audio block,
// the control socket and the confined worker. create starts it; stop (or destruction) ends it and
// the worker for good.
//
// Thread use: create on a control thread; control operations one at a time under the instance's
// control lock; status and statistics from any thread.
class IsolatedPlugin final
{
public:
    enum class Status : std::uint32_t {
        Starting = 0,
        Ready = 1,
        Paused = 2,
        Late = 3,
        Crashed = 4,
        ProtocolError = 5,
        ProcessingError = 6,
        RestartRequired = 7,
        Cancelled = 8,
        Unsupported = 9,
        HistoryInvalidated = 10,
        TransportHeld = 11,
        DeadlineOverload = 12,
        ControlUnresponsive = 13,
    };
    enum class FaultReason : std::uint32_t {
        None = 1,
        Crashed = 4,
        ProtocolError = 5,
        ProcessingError = 6,
        DeadlineOverload = 12,
    };
    static const char *statusName(std::uint32_t status);
    static const char *faultReasonName(std::uint32_t reason);

    struct Statistics {
        std::uint32_t status = 0;
        std::uint32_t workerPid = 0;
        std::uint32_t transportLatencyFrames = 0;
        std::uint32_t pluginLatencyFrames = 0;
        std::uint32_t tailFrames = 0;
        std::uint32_t restartFlags = 0;
        std::uint64_t submittedBlocks = 0;
        std::uint64_t processedBlocks = 0;
        std::uint64_t lateBlocks = 0;
        std::uint64_t stateGeneration = 0;
        std::uint64_t dueBlocks = 0;
        std::uint64_t missedCallbacks = 0;
        std::uint64_t staleBlocks = 0;
        std::uint64_t callbackCount = 0;
        std::uint64_t streamGeneration = 0;
        std::uint32_t sampleRate = 0;
        std::uint32_t quantumFrames = 0;
        std::uint32_t maxBurstFrames = 0;
        bool lastCallbackGap = false;
        bool controlAvailable = true;
        bool terminationRequested = false;
        bool terminationConfirmed = false;
        bool workerExitObserved = false;
        std::uint32_t workerExitCode = 0;
        std::uint32_t workerExitSignal = 0;
        std::uint32_t faultReason = 1;
    };

    struct Impl;
    struct Transport;

    static std::unique_ptr<IsolatedPlugin> create(const PrepareOptions &options, QString &error);
    ~IsolatedPlugin();
    IsolatedPlugin(const IsolatedPlugin &) = delete;
    IsolatedPlugin &operator=(const IsolatedPlugin &) = delete;

    void stop();

    Status status() const;
    Statistics statistics() const;
    std::uint32_t workerPid() const;
    bool controlAvailable() const;
    bool supportsActiveStateSnapshot() const;
    std::uint64_t streamGeneration() const;

    // The audio thread's calls: they never block, allocate or make a system call.
    // readiness: 0 ready, 2 wait (silent), 3 unusable; expectedLatency -1 for any.
    int readiness(std::int64_t expectedLatency) const;
    // Interleaved stereo bursts (input may be the output): 0 delivered, 1 late, 2 wait, 3 failed;
    // every result but 0 leaves the output silent. streamGeneration 0 accepts any.
    int process(const float *input, const float *sidechain, float *output, std::uint64_t frames,
                std::uint64_t streamGeneration);
    void invalidateHistory();
    bool workerFailed() const;
    std::uint32_t latencyFrames() const;
    std::uint32_t tailFrames() const;

    // A state captured while the plug-in kept processing.
    struct ActiveStateSnapshot {
        QByteArray state;
        std::uint64_t stateGeneration = 0;
        std::uint64_t parameterMark = 0;
        std::uint64_t streamGeneration = 0;
        std::uint64_t workerMark = 0;
        std::uint32_t pluginLatencyFrames = 0;
    };

    // Control operations: true when done, else false with one message.
    bool info(QByteArray &infoJson, QString &error, bool tolerateTimeout = false);
    bool setParameter(std::uint32_t id, double value, std::int32_t sampleOffset, QString &error);
    // Pause, capture, resume.
    bool captureState(QByteArray &state, QString &error);
    // The state before the worker is put away; the instance never plays again.
    bool captureExitState(QByteArray &state, QByteArray &infoJson, QString &error);
    bool captureActiveStateSnapshot(ActiveStateSnapshot &snapshot, QString &error);
    // The native editor inside a parent window of this desktop session (an X window id).
    bool openEditor(std::uint64_t parentWindow, QString &error);
    bool closeEditor(QString &error);
    // Leaves the instance paused; only resume brings it back.
    bool reconfigure(QString &error);
    bool resume(QString &error);
    // Marks the instance cancelled (no lock: an operation in progress ends within 50 ms).
    void cancel();
    // Ends a worker that stopped answering the control channel.
    void retireUnresponsiveWorker();

private:
    explicit IsolatedPlugin(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace zolv::plugins
