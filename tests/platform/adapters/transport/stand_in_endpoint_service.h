#pragma once

#include "platform/host/timing/event.h"
#include "platform/host/timing/services.h"
#include "platform/host/timing/thread.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zolv::testing {

// One capture endpoint of the virtual driver: its id suffix, topology reference name and the
// hardware id of the device node behind it.
struct VirtualEndpoint {
    QString name;
    QString referenceName;
    QString hardwareId = QStringLiteral("Root\\ZolvVirtualAudioV1");
};

// A simulated world with these capture endpoints (ids "{0.0.1.00000000}.{name}").
QJsonObject virtualEndpointWorld(const QList<VirtualEndpoint> &endpoints);
// The six endpoints of a complete driver: live, mix2 .. mix5 and return.
QList<VirtualEndpoint> completeVirtualDriver();

// A stand-in for the virtual endpoint service: serves one client at a time on the endpoint pipe, echoes each
// header, answers the hello with a descriptor, confirms flushes and selective resets and keeps the
// live slot's samples. The knobs make it misbehave in the ways the engine must survive.
// Its serving thread waits only through the given services, so on virtual services it is one of the
// participants: time does not move while it has a request to answer.
class StandInEndpointService
{
public:
    struct Knobs {
        std::uint32_t endpointMask = 0x7D;    // what the hello reply grants
        std::uint32_t capability = 1;
        int changeDescriptorAfter = -1;       // replies after which the descriptor changes (-1 never)
        int wrongEchoAfter = -1;              // replies after which the echo carries a wrong sequence
        std::uint32_t status = 0;             // status word of every reply after the hello
        int silentAfter = -1;                 // replies after which nothing is answered any more
        bool silentFromFlush = false;         // the first flush and everything after it go unanswered
        int replyDelayMs = 0;
        bool shortWrite = false;              // the first reply is cut short and the pipe closed
    };

    // The app-input frames every audio reply carries: left = frame × 16, right = −left.
    static std::int16_t inputSample(std::uint32_t frame, int channel);

    explicit StandInEndpointService(const Knobs &knobs,
                                    platform::host::Services &services = platform::host::realServices());
    ~StandInEndpointService();

    std::uint32_t processId() const;
    int flushes() const { return m_flushes.load(); }
    int resets() const { return m_resets.load(); }
    int audioMessages() const { return m_audio.load(); }
    int zeroAudioMessages() const { return m_zeroAudio.load(); }
    std::uint32_t lastResetMask() const { return m_lastResetMask.load(); }
    std::uint32_t kind() const { return m_kind.load(); }
    std::uint32_t lastFlags() const { return m_flags.load(); }
    // The live slot's samples received so far.
    std::vector<std::int16_t> liveSamples() const;

private:
    class Socket;
    void serve();
    void serveClient();
    bool readExactly(std::uint8_t *to, std::size_t size);

    Knobs m_knobs;
    platform::host::Services &m_services;
    std::unique_ptr<Socket> m_listener;
    std::unique_ptr<Socket> m_client;
    platform::host::Event m_quit{platform::host::EventReset::Manual};
    std::atomic<int> m_flushes{0};
    std::atomic<int> m_resets{0};
    std::atomic<int> m_audio{0};
    std::atomic<int> m_zeroAudio{0};
    std::atomic<std::uint32_t> m_lastResetMask{0};
    std::atomic<std::uint32_t> m_kind{0};
    std::atomic<std::uint32_t> m_flags{0};
    mutable std::mutex m_mutex;
    std::vector<std::int16_t> m_live;
    QString m_path;
    platform::host::Thread m_thread;
};

} // namespace zolv::testing
