/*
 * Serves framed requests from the control socket on the main thread while a second thread runs the
 * audio on the same shared block. A timer tick notes audio activity, refreshes the plug-in values
 * in the block and then takes a bounded number of read steps. A step takes in the bytes that are
 * there, and the one that completes a frame dispatches it and writes the reply. Incomplete frames
 * wait in the header and payload members until a later tick.
 */
#include "apps/plugin-worker/serve/serve_session.h"

#include "apps/plugin-worker/serve/control_socket.h"
#include "apps/plugin-worker/serve/serve_clock.h"

#include <QApplication>
#include <QJsonDocument>
#include <QTimer>

#include <cmath>

namespace zolv::plugin {

using namespace plugins;

namespace {

constexpr int kStepsPerTick = 128;
constexpr quint64 kIdleAfterMs = 100;
constexpr quint64 kIdleRefreshMs = 16;
constexpr int kBusyIntervalMs = 1;
constexpr int kIdleIntervalMs = 8;
constexpr qsizetype kReplyPiece = 65536;

// A number of the information document truncated toward zero, 0 when absent.
quint32 truncatedNumber(const QJsonValue &value)
{
    const double number = value.toDouble(0.0);
    // Negative and non-finite numbers become 0 like missing ones, and 128.9 becomes 128.
    return std::isfinite(number) && number > 0 ? quint32(std::trunc(number)) : 0;
}

} // namespace

ServeSession::ServeSession(QApplication &application, int controlSocket, WorkerBlock sharedBlock)
    : block(sharedBlock)
    , application_(application)
    , socket_(controlSocket)
    , plugin_(std::make_unique<WorkerPlugin>())
    , lastBlocksChangedAt_(serveNowMs())
{
}

ServeSession::~ServeSession()
{
    // After an explicit shutdown the thread is joined and plugin_ is empty, so the work is not
    // repeated.
    if (audioThread_.joinable() || plugin_)
        shutdown();
}

bool ServeSession::startAudioThread()
{
    try {
        // The thread holds a reference to this session, so the object must stay in place until
        // shutdown has joined it.
        audioThread_ = std::thread([this] { workerAudioThread(*this); });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

// The order is essential: the stop request comes first, or the join would wait for a thread that
// was not told to end, and the plug-in is destroyed only after the join, when the audio thread can
// no longer be using it.
void ServeSession::shutdown()
{
    block.exchange(block_offset::stopRequest, 1);
    if (audioThread_.joinable())
        audioThread_.join();
    if (plugin_)
        plugin_->closeEditor();
    payload_ = QByteArray();
    plugin_.reset();
}

void ServeSession::endLoop(int exitCode)
{
    // exit only takes effect once control is back in the event loop; until then this flag stops
    // further read steps and ticks.
    ended_ = true;
    application_.exit(exitCode);
}

void ServeSession::resetRequest()
{
    headerBytes_ = 0;
    payload_.clear();
    payloadBytes_ = 0;
}

// Gives the plug-in its idle call and copies revision, restart flags and tail into the block. A
// reported change of buses or latency also turns a running session into RestartRequired and asks
// the audio thread to pause.
void ServeSession::refresh()
{
    if (!initialized_ || block.state() == WorkerState::Faulted)
        return;
    plugin_->idle();
    block.wide(block_offset::parameterRevision).store(plugin_->parameterRevision(), std::memory_order_release);
    const quint32 flags = plugin_->restartFlags();
    block.exchange(block_offset::restartFlags, flags);
    block.exchange(block_offset::tailFrames, plugin_->tailSamples());
    if ((flags & (WorkerPlugin::kIoChanged | WorkerPlugin::kLatencyChanged)) == 0)
        return;
    const WorkerState state = block.state();
    // RestartRequired is accepted as a starting state too, so the pause is requested again on each
    // refresh while the flags last. A Prepared session is left alone.
    if ((state == WorkerState::Running || state == WorkerState::RestartRequired)
        && block.swapState(state, WorkerState::RestartRequired))
        block.exchange(block_offset::pauseRequest, 1);
}

QJsonObject ServeSession::publishInfo()
{
    const QJsonObject document = plugin_->info();
    block.exchange(block_offset::latencyFrames, truncatedNumber(document.value(QLatin1String("latencyFrames"))));
    block.exchange(block_offset::tailFrames, truncatedNumber(document.value(QLatin1String("tailFrames"))));
    const double flags = document.value(QLatin1String("restartFlags")).toDouble(0.0);
    // The flags are tested bit by bit, so a damaged number is dropped whole instead of being
    // truncated into some other set: 5 stays 5, while 5.5 or -1 gives 0.
    const bool whole = std::isfinite(flags) && flags >= 0 && flags <= 4294967295.0 && flags == std::floor(flags);
    block.exchange(block_offset::restartFlags, whole ? quint32(flags) : 0);
    block.wide(block_offset::parameterRevision).store(plugin_->parameterRevision(), std::memory_order_release);
    return document;
}

void ServeSession::onControlTick()
{
    if (snapshotBusy_ || ended_)
        return;
    const quint64 now = serveNowMs();
    const quint64 blocks = block.wide(block_offset::processedBlocks).load(std::memory_order_acquire);
    if (blocks != lastBlocks_) {
        lastBlocks_ = blocks;
        lastBlocksChangedAt_ = now;
    }
    // With the last processed block 40 ms ago, the timer runs at 1 ms and every tick refreshes. At
    // 250 ms it runs at 8 ms and refreshes are at least 16 ms apart, which spares an idle worker
    // wakeups.
    const quint64 idle = now - lastBlocksChangedAt_;
    const int interval = idle < kIdleAfterMs ? kBusyIntervalMs : kIdleIntervalMs;
    if (timer_ && timer_->interval() != interval)
        timer_->setInterval(interval);
    if (idle < kIdleAfterMs || now >= nextRefreshAt_) {
        nextRefreshAt_ = now + kIdleRefreshMs;
        refresh();
    }
    if (block.load(block_offset::stopRequest) != 0) {
        endLoop(kServeExitNormal);
        return;
    }
    // The cap hands control back to the Qt event loop even if the peer keeps sending, so the
    // editor's events get their turn.
    for (int step = 0; step < kStepsPerTick && !ended_; ++step) {
        if (readStep() != Step::Served)
            return;
    }
}

// Advances the current frame by what the socket holds now. Served means progress, not necessarily
// an answered request, so the caller keeps stepping. A request without payload skips the second
// loop and is dispatched in the step that completes its header.
ServeSession::Step ServeSession::readStep()
{
    qsizetype available = 0;
    if (!peekSocket(socket_, available)) {
        endLoop(kServeExitChannelFailed);
        return Step::Ended;
    }
    if (available == 0)
        return Step::NothingAvailable;

    if (headerBytes_ < quint64(kWorkerFrameHeaderSize)) {
        const qsizetype wanted = std::min<qsizetype>(kWorkerFrameHeaderSize - qsizetype(headerBytes_), available);
        const qsizetype got = readSocket(socket_, header_ + headerBytes_, wanted);
        if (got <= 0) {
            endLoop(kServeExitChannelFailed);
            return Step::Ended;
        }
        headerBytes_ += quint64(got);
        if (headerBytes_ < quint64(kWorkerFrameHeaderSize))
            return Step::Served;
        request_ = decodeFrameHeader(header_);
        // Checked before the length is used to size the payload buffer. After a bad header the
        // start of the next frame is unknown, so the session ends instead of skipping ahead.
        if (!isValidRequestHeader(request_, lastSequence_)) {
            block.exchangeState(WorkerState::Faulted);
            endLoop(kServeExitFrameViolation);
            return Step::Ended;
        }
        payload_.resize(qsizetype(request_.length));
        payloadBytes_ = 0;
    }

    // Each pass that leaves the payload incomplete returns. For 100 bytes arriving as 60 and 40,
    // the first step stores 60 and the second stores 40 and dispatches.
    while (payloadBytes_ < request_.length) {
        if (!peekSocket(socket_, available)) {
            endLoop(kServeExitChannelFailed);
            return Step::Ended;
        }
        if (available == 0)
            return Step::NothingAvailable;
        const qsizetype wanted = std::min<qsizetype>(qsizetype(request_.length - payloadBytes_), available);
        const qsizetype got = readSocket(socket_, payload_.data() + payloadBytes_, wanted);
        if (got <= 0) {
            endLoop(kServeExitChannelFailed);
            return Step::Ended;
        }
        payloadBytes_ += quint64(got);
        if (payloadBytes_ < request_.length)
            return Step::Served;
    }

    QByteArray reply;
    const quint32 status = dispatch(request_.kindOrStatus, reply);
    // A refusal travels as a normal reply and keeps the session alive; an oversized reply or a
    // failed write ends it.
    if (reply.size() > qsizetype(kWorkerMaxPayload) || !writeReply(status, reply)) {
        endLoop(kServeExitChannelFailed);
        return Step::Ended;
    }
    // The next header is checked against this number. request_ has to stay intact until here
    // because writeReply copies its sequence into the reply.
    lastSequence_ = request_.sequence;
    resetRequest();
    return Step::Served;
}

bool ServeSession::writeReply(quint32 status, const QByteArray &payload)
{
    WorkerFrameHeader header;
    header.sequence = request_.sequence;
    header.length = quint32(payload.size());
    header.kindOrStatus = status;
    const QByteArray headerBytes = encodeFrameHeader(header);
    // An empty payload needs no special case, as writeSocket returns true for size 0 without
    // sending.
    return writeSocket(socket_, headerBytes.constData(), headerBytes.size(), kReplyPiece)
        && writeSocket(socket_, payload.constData(), payload.size(), kReplyPiece);
}

} // namespace zolv::plugin
