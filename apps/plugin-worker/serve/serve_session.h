#pragma once

#include "apps/plugin-worker/plugin/worker_plugin.h"
#include "plugins/shared/worker_channel.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <thread>

class QApplication;
class QTimer;

namespace zolv::plugin {

// Exit codes of serve mode.
inline constexpr int kServeExitNormal = 0;
inline constexpr int kServeExitBadArguments = 2;
inline constexpr int kServeExitBadBlock = 3;
inline constexpr int kServeExitChannelFailed = 7;
inline constexpr int kServeExitFrameViolation = 8;

// One hosted plug-in served to the engine: the control socket read and answered on the main thread,
// the block shared with the audio thread (workerAudioThread). Lives on the main thread's stack for
// the whole event loop.
class ServeSession {
public:
    ServeSession(QApplication &application, int controlSocket, plugins::WorkerBlock block);
    ~ServeSession();
    ServeSession(const ServeSession &) = delete;
    ServeSession &operator=(const ServeSession &) = delete;

    // The timer's slot: the periodic refresh, then up to 128 read steps, each serving at most one
    // request. Ends the event loop on stopRequest (0), a socket failure (7) or a bad header (8).
    void onControlTick();
    // The information document, its latency, tail, restart flags and revision copied into the block.
    QJsonObject publishInfo();
    // The pause handshake with the audio thread; refusals leave pauseRequest at 1.
    bool pause(QString &error);
    bool resume(QString &error);
    // Stops and joins the audio thread, then closes the editor and tears the plug-in down.
    void shutdown();

    // Starts the audio thread (once); false when it cannot be created.
    bool startAudioThread();
    void setTimer(QTimer *timer) { timer_ = timer; }

    // Shared with the audio thread.
    const plugins::WorkerBlock block;
    WorkerPlugin *plugin() const { return plugin_.get(); }
    std::atomic<quint64> pauseEpoch{0};
    std::atomic<quint64> epochSeen{0};
    std::atomic<bool> flushFailed{false};

private:
    enum class Step { Served, NothingAvailable, Ended };
    Step readStep();
    quint32 dispatch(quint32 kind, QByteArray &reply);
    quint32 dispatchInitialize(QByteArray &reply, QString &error);
    bool dispatchAfterInitialize(plugins::WorkerControlKind kind, QByteArray &reply, QString &error);
    bool writeReply(quint32 status, const QByteArray &payload);
    void refresh();
    void endLoop(int exitCode);
    void resetRequest();

    QApplication &application_;
    const int socket_;
    std::unique_ptr<WorkerPlugin> plugin_;
    std::thread audioThread_;
    QTimer *timer_ = nullptr;

    bool initialized_ = false;
    bool snapshotBusy_ = false;
    bool ended_ = false;
    quint64 lastSequence_ = 0;
    unsigned char header_[plugins::kWorkerFrameHeaderSize] = {};
    quint64 headerBytes_ = 0;
    plugins::WorkerFrameHeader request_;
    QByteArray payload_;
    quint64 payloadBytes_ = 0;
    quint64 lastBlocks_ = 0;
    quint64 lastBlocksChangedAt_ = 0;
    quint64 nextRefreshAt_ = 0;
};

// The audio thread's body (started by ServeSession::startAudioThread).
void workerAudioThread(ServeSession &session);

// Serve mode from the two inherited descriptors: 2 for a zero descriptor, 3 when the block is not
// usable, otherwise the event loop's exit code.
int runServeSession(QApplication &application, quint64 mappingDescriptor, quint64 controlDescriptor);

// The single reply to an engine of the older protocol, within 1500 ms.
void rejectProtocolOnePeer(int controlSocket);

} // namespace zolv::plugin
