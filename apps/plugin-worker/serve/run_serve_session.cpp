/*
 * Runs serve mode on two descriptor numbers: it maps the shared block, checks its header and hands
 * block and control socket to a ServeSession, whose control tick a Qt timer drives until the event
 * loop ends. A block with an invalid header ends the run, and if it belongs to an older protocol
 * the peer is first sent a mismatch reply under a deadline. Past the check for zero, each return
 * path closes both descriptors, and the mapping goes only after the session that uses it.
 */
#include "apps/plugin-worker/serve/serve_session.h"

#include "apps/plugin-worker/serve/control_socket.h"
#include "apps/plugin-worker/serve/serve_clock.h"

#include <QApplication>
#include <QTimer>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zolv::plugin {

using namespace plugins;

namespace {

constexpr quint64 kOlderPeerDeadlineMs = 1500;
constexpr qsizetype kOlderPeerPiece = 4096;

// Reads exactly `size` bytes from a non-blocking socket before the deadline (into `buffer`, or
// discarded when it is null).
bool readBefore(int socket, unsigned char *buffer, quint64 size, quint64 deadline)
{
    // Besides taking unwanted bytes, this fixed size caps each recv, so a payload of any length
    // can be discarded without allocating for it.
    unsigned char discard[kOlderPeerPiece];
    quint64 done = 0;
    while (done < size) {
        // Tested before each recv, so a peer that trickles single bytes cannot stretch the
        // deadline.
        if (serveNowMs() >= deadline)
            return false;
        const qsizetype asked = qsizetype(std::min<quint64>(size - done, kOlderPeerPiece));
        const ssize_t got = recv(socket, buffer ? buffer + done : discard, size_t(asked), 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            sleepOneMillisecond();
            continue;
        }
        if (got <= 0 || got > asked)
            return false;
        done += quint64(got);
    }
    return true;
}

} // namespace

void rejectProtocolOnePeer(int controlSocket)
{
    // One deadline covers header, payload, reply and the final wait together, so the stages share
    // 1500 ms rather than getting that much each.
    const quint64 deadline = serveNowMs() + kOlderPeerDeadlineMs;
    // Non-blocking mode lets the loops come back to their deadline check. The flag is not
    // restored, since the caller closes the socket next.
    const int flags = fcntl(controlSocket, F_GETFL);
    if (flags < 0 || fcntl(controlSocket, F_SETFL, flags | O_NONBLOCK) != 0)
        return;
    unsigned char headerBytes[kWorkerFrameHeaderSize];
    if (!readBefore(controlSocket, headerBytes, kWorkerFrameHeaderSize, deadline))
        return;
    const WorkerFrameHeader header = decodeFrameHeader(headerBytes);
    if (!isOlderProtocolInitialize(header) || !readBefore(controlSocket, nullptr, header.length, deadline))
        return;
    const QByteArray reply = olderProtocolMismatchReply(header.sequence);
    qsizetype written = 0;
    while (written < reply.size()) {
        if (serveNowMs() >= deadline)
            return;
        const qsizetype asked = std::min(kOlderPeerPiece, reply.size() - written);
        const ssize_t sent = send(controlSocket, reply.constData() + written, size_t(asked), MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            sleepOneMillisecond();
            continue;
        }
        if (sent < 0 || sent > asked)
            return;
        if (sent == 0)
            sleepOneMillisecond();
        written += sent;
    }
    // Stay until the engine has read the reply and closed its end.
    while (serveNowMs() < deadline) {
        qsizetype available = 0;
        // Failure is the wanted outcome here: the peer has hung up and nothing is left unread.
        // Bytes that stay unread keep the peek true, and then the deadline ends the wait.
        if (!peekSocket(controlSocket, available))
            return;
        sleepOneMillisecond();
    }
}

int runServeSession(QApplication &application, quint64 mappingDescriptor, quint64 controlDescriptor)
{
    if (mappingDescriptor == 0 || controlDescriptor == 0)
        return kServeExitBadArguments;
    const int mapping = int(mappingDescriptor);
    const int control = int(controlDescriptor);
    const auto closeBoth = [&] {
        close(mapping);
        close(control);
    };
    struct stat facts = {};
    void *view = MAP_FAILED;
    // The file must hold a whole block before it is mapped: mmap would accept a shorter one, and
    // touching a page past its end raises SIGBUS.
    if (mappingDescriptor <= quint64(INT32_MAX) && controlDescriptor <= quint64(INT32_MAX)
        && fstat(mapping, &facts) == 0 && facts.st_size >= off_t(kWorkerBlockSize))
        view = mmap(nullptr, kWorkerBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, mapping, 0);
    if (view == MAP_FAILED) {
        closeBoth();
        return kServeExitBadBlock;
    }
    const WorkerBlock block(view);
    if (!block.headerValid()) {
        if (block.isOlderProtocolBlock())
            rejectProtocolOnePeer(control);
        munmap(view, kWorkerBlockSize);
        closeBoth();
        return kServeExitBadBlock;
    }

    int exitCode = kServeExitNormal;
    {
        // The inner scope destroys the session before the munmap below, because the session works
        // on the block through this mapping.
        ServeSession session(application, control, block);
        if (!session.startAudioThread())
            std::abort(); // no audio thread, no worker
        auto *timer = new QTimer;
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, &application, [&session] { session.onControlTick(); });
        session.setTimer(timer);
        timer->start(1);
        exitCode = application.exec();
        // onControlTick adjusts the interval through the stored pointer, so the session lets go of
        // the timer before it is deleted.
        session.setTimer(nullptr);
        delete timer;
        session.shutdown();
    }
    munmap(view, kWorkerBlockSize);
    closeBoth();
    return exitCode;
}

} // namespace zolv::plugin
