/*
 * Plays the far end of the endpoint pipe on a Unix socket, in a thread of the calling process, and
 * builds a JSON description of devices to go with it. The constructor binds, listens and starts
 * the thread; serve() takes one client at a time, and serveClient() reads a request, records it,
 * then answers as the knobs dictate: late, wrongly, half or not at all. Counters are atomics and
 * the received samples sit behind a mutex, so they can be read while the thread runs. The quit
 * event takes part in each wait, which lets the destructor end the thread.
 */
#include "stand_in_endpoint_service.h"

#include "platform/adapters/transport/endpoint_discovery.h"
#include "platform/adapters/transport/endpoint_messages.h"
#include "platform/host/local_socket.h"
#include "platform/host/timing/wait_result.h"

#include <QFile>
#include <QJsonArray>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zolv::testing {

using namespace platform::endpoint_pipe;

namespace {

// One send must take the whole message: the socket is non-blocking, so a full buffer or a short
// count is a failure. MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE
// that would end the process.
bool writeAll(int descriptor, const std::uint8_t *from, std::size_t size)
{
    return ::send(descriptor, from, size, MSG_NOSIGNAL) == ssize_t(size);
}

} // namespace

// A socket as a wait handle: signalled while a connection or data (or the peer's end) waits.
class StandInEndpointService::Socket final : public platform::host::WaitHandle
{
public:
    explicit Socket(int descriptor)
        : WaitHandle(descriptor, false)
    {
    }
};

// Each endpoint is reachable by a chain of ids: its topologyDevice equals a filter's id, and that
// filter's instanceId equals a device node's. Names must differ, or two filters share an id.
QJsonObject virtualEndpointWorld(const QList<VirtualEndpoint> &endpoints)
{
    QJsonArray endpointList, filters, nodes;
    int index = 0;
    for (const VirtualEndpoint &e : endpoints) {
        const QString instance = QStringLiteral("ROOT\\MEDIA\\%1").arg(index, 4, 10, QLatin1Char('0'));
        const QString filter = QStringLiteral("filter-") + e.name;
        endpointList.append(QJsonObject{{"id", QStringLiteral("{0.0.1.00000000}.{%1}").arg(e.name)},
                                        {"flow", "capture"},
                                        {"name", e.name},
                                        {"facts", QJsonObject{{"topologyDevice", filter}}}});
        filters.append(QJsonObject{{"id", filter},
                                   {"interfaceClass", "{6994ad04-93ef-11d0-a3cc-00a0c9223196}"},
                                   {"instanceId", instance},
                                   {"referenceString", e.referenceName}});
        // The endpoint's own hardware id comes second, so a lookup that reads just the first entry
        // misses it.
        nodes.append(QJsonObject{{"instanceId", instance},
                                 {"class", "{4d36e96c-e325-11ce-bfc1-08002be10318}"},
                                 {"hardwareIds", QJsonArray{QStringLiteral("ROOT\\OTHER"), e.hardwareId}}});
        ++index;
    }
    return QJsonObject{{"endpoints", endpointList}, {"filters", filters}, {"deviceNodes", nodes}};
}

QList<VirtualEndpoint> completeVirtualDriver()
{
    return {{"live", "ZolvTopologyLive"}, {"mix2", "ZolvTopologyMix2"}, {"mix3", "ZolvTopologyMix3"},
            {"mix4", "ZolvTopologyMix4"}, {"mix5", "ZolvTopologyMix5"}, {"return", "ZolvTopologyReturn"}};
}

StandInEndpointService::StandInEndpointService(const Knobs &knobs, platform::host::Services &services)
    : m_knobs(knobs)
    , m_services(services)
{
    QString error;
    sockaddr_un address{};
    if (!platform::host::localSocketPath(platform::kEndpointPipeName, &m_path, &error)
        || !platform::host::localSocketAddress(m_path, &address, &error))
        qFatal("stand-in service: %s", qPrintable(error));
    ::unlink(QFile::encodeName(m_path).constData());
    // Bind fails on a path that already exists, hence the unlink before it. Listening starts
    // before the thread does, so a client may connect as soon as the constructor returns.
    m_listener = std::make_unique<Socket>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::bind(m_listener->descriptor(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(m_listener->descriptor(), 1) != 0)
        qFatal("stand-in service cannot listen");
    // Started through the services, so that virtual services count the thread before it runs.
    if (!m_services.startThread(m_thread, [this] { serve(); }, {.stackBytes = 1 << 20, .name = "stand-in"}))
        qFatal("stand-in service cannot start its thread");
}

StandInEndpointService::~StandInEndpointService()
{
    // The thread uses both sockets, so they are released only after the join. The signal must
    // outlast the first wait that sees it: readExactly() may notice it, and serve() then waits on
    // it again.
    m_quit.set();
    m_thread.join();
    m_client.reset();
    m_listener.reset();
    ::unlink(QFile::encodeName(m_path).constData());
}

std::uint32_t StandInEndpointService::processId() const
{
    return std::uint32_t(::getpid());
}

// A ramp that restarts with each message, the right channel being the left negated: frame 1 gives
// 16 and -16. It fits 16 bits while a message has at most 2048 frames (2047 * 16 = 32752).
std::int16_t StandInEndpointService::inputSample(std::uint32_t frame, int channel)
{
    const int left = int(frame % kFramesPerMessage) * 16;
    return std::int16_t(channel == 0 ? left : -left);
}

std::vector<std::int16_t> StandInEndpointService::liveSamples() const
{
    const std::lock_guard lock(m_mutex);
    return m_live;
}

void StandInEndpointService::serve()
{
    // One client at a time; the next one is served once the previous one has gone.
    platform::host::WaitHandle *handles[2] = {&m_quit, m_listener.get()};
    // Index 1 is the listener; quit or a failed wait ends the loop.
    while (m_services.waitAny(handles, platform::host::kInfiniteWait) == platform::host::kWaitObject0 + 1) {
        const int client = ::accept4(m_listener->descriptor(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0)
            continue;
        m_client = std::make_unique<Socket>(client);
        serveClient();
        m_client.reset();
    }
}

// Exactly `size` bytes, unless the service is told to quit or the peer leaves.
bool StandInEndpointService::readExactly(std::uint8_t *to, std::size_t size)
{
    platform::host::WaitHandle *handles[2] = {&m_quit, m_client.get()};
    std::size_t got = 0;
    while (got < size) {
        // Reads first and waits only when nothing is there, so a message arriving in pieces is
        // gathered across several rounds. A size of zero succeeds without touching the socket.
        const ssize_t n = ::recv(m_client->descriptor(), to + got, size - got, MSG_DONTWAIT);
        if (n > 0) {
            got += std::size_t(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
        if (m_services.waitAny(handles, platform::host::kInfiniteWait) != platform::host::kWaitObject0 + 1)
            return false;
    }
    return true;
}

void StandInEndpointService::serveClient()
{
    std::vector<std::uint8_t> request(kSlotsRequestBytes);
    std::vector<std::uint8_t> reply(kSlotsReplyBytes);
    FormatDescriptor descriptor;
    descriptor.endpointMask = m_knobs.endpointMask;
    descriptor.capability = m_knobs.capability;
    bool flushSeen = false;
    // Counts requests, answered or not, from zero. With silentAfter = 2, requests 0 and 1 are
    // answered and later ones are read but ignored; a negative value turns such a knob off.
    for (int replies = 0;; ++replies) {
        if (!readExactly(request.data(), kHeaderBytes))
            return;
        const Header header = readHeader(request.data());
        // Stored ahead of the silence check, so these follow unanswered requests too, unlike the
        // counters below.
        m_kind.store(header.kind);
        m_flags.store(header.flags);
        const std::size_t size = requestBytes(header.kind);
        if (!readExactly(request.data() + kHeaderBytes, size - kHeaderBytes))
            return;
        // Latches for the rest of this connection. The flush that triggers it is itself neither
        // answered nor counted.
        flushSeen = flushSeen || (m_knobs.silentFromFlush && header.operation == Operation::flush);
        if ((m_knobs.silentAfter >= 0 && replies >= m_knobs.silentAfter) || flushSeen)
            continue;
        // Waiting on the quit event lets destruction cut the delay short; a timeout is the normal
        // outcome.
        if (m_knobs.replyDelayMs > 0 && m_services.waitOne(m_quit, quint32(m_knobs.replyDelayMs)) != platform::host::kWaitTimeout)
            return;

        const std::uint8_t *liveBlock = requestBlock(request.data(), header.kind, 0);
        switch (header.operation) {
        case Operation::audio: {
            m_audio.fetch_add(1);
            bool zero = true;
            for (std::size_t i = 0; i < kBlockAudioBytes && zero; ++i)
                zero = liveBlock[i] == 0;
            if (zero)
                m_zeroAudio.fetch_add(1);
            const std::lock_guard lock(m_mutex);
            // Little-endian pairs: bytes 0x34 0x12 become 0x1234. All-zero blocks are appended as
            // well.
            for (std::size_t i = 0; i < kBlockAudioBytes; i += 2)
                m_live.push_back(std::int16_t(liveBlock[i] | liveBlock[i + 1] << 8));
            break;
        }
        case Operation::flush:
            m_flushes.fetch_add(1);
            break;
        case Operation::selectiveReset:
            m_resets.fetch_add(1);
            m_lastResetMask.store(readU32(request.data() + kSlotMaskOffset));
            break;
        case Operation::hello:
            break;
        }

        // Clearing first keeps bytes of the previous reply out of this one; copying the header
        // echoes the request's sequence.
        const std::size_t replySize = replyBytes(header.kind);
        std::memset(reply.data(), 0, replySize);
        std::memcpy(reply.data(), request.data(), kHeaderBytes);
        if (header.operation != Operation::hello)
            writeU32(reply.data() + kStatusOffset, m_knobs.status);
        if (m_knobs.wrongEchoAfter >= 0 && replies >= m_knobs.wrongEchoAfter)
            writeU64(reply.data() + kSequenceOffset, header.sequence - 1);
        if (header.operation == Operation::audio) {
            auto *input = const_cast<std::uint8_t *>(replyInputBlock(reply.data(), header.kind));
            for (std::uint32_t frame = 0; frame < kFramesPerMessage; ++frame)
                for (int channel = 0; channel < 2; ++channel) {
                    // Unsigned before splitting into bytes: -16 becomes 0xFFF0, sent as F0 FF.
                    // Frame 1's right channel lands at offsets 6 and 7.
                    const auto sample = std::uint16_t(inputSample(frame, channel));
                    input[4 * frame + 2 * channel] = std::uint8_t(sample & 0xFF);
                    input[4 * frame + 2 * channel + 1] = std::uint8_t(sample >> 8);
                }
        }
        if (header.kind == kMultiSlotKind) {
            FormatDescriptor sent = descriptor;
            if (m_knobs.changeDescriptorAfter >= 0 && replies >= m_knobs.changeDescriptorAfter)
                sent.flags = 0;
            writeDescriptor(reply.data() + kDescriptorOffset, sent);
        }
        // Half a reply, then the return makes serve() drop the client, so the peer sees a message
        // cut off.
        if (m_knobs.shortWrite) {
            writeAll(m_client->descriptor(), reply.data(), replySize / 2);
            return;
        }
        if (!writeAll(m_client->descriptor(), reply.data(), replySize))
            return;
    }
}

} // namespace zolv::testing
