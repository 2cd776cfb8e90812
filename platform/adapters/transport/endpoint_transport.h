#pragma once

#include "platform/adapters/transport/endpoint_discovery.h"
#include "platform/host/timing/services.h"

#include <QJsonObject>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zolv::engine {
class Capture;
}

namespace zolv::platform {

// A marker ticket: the session nonce of the link that issued it and the marker number; the zero
// pair is no ticket.
struct MarkerTicket {
    std::uint64_t nonce = 0;
    std::uint64_t number = 0;
};

// The engine's client of the virtual endpoint service: opens and checks its pipe, negotiates the
// slots, and runs a transfer thread that sends 480 frames per slot every 10 ms. The engine thread
// writes mixes into per-slot rings; the control side starts, stops, reads the status and waits on
// flushes. No mutex: flags and counters are atomics.
//
// Thread use: start, stop, status, resyncReturn, resetSlots and markerState on the control thread;
// writeSlots, writeLive and issueMarker on the engine thread; requestStop from any thread. stop
// must not be called on the transfer thread.
class EndpointTransport
{
public:
    using OwnershipWord = std::atomic<std::uint64_t>;

    // `silenceLatch`: the creator's byte, bit 0 set means send silence (the link sets it on a failed
    // confirmation). `ownership`: the creator's audio ownership word, possibly empty.
    EndpointTransport(std::atomic<std::uint8_t> *silenceLatch, std::shared_ptr<OwnershipWord> ownership,
                      host::Services &services = host::realServices());
    ~EndpointTransport();
    EndpointTransport(const EndpointTransport &) = delete;
    EndpointTransport &operator=(const EndpointTransport &) = delete;

    // All five slots on protocol 2; in mode 1 a live-only protocol-1 link when the service grants only
    // the live slot.
    bool start(int mode, QString *error);
    bool startImpl(std::uint32_t slotMask, bool returnStream, bool appInput, std::uint32_t protocol,
                   QString *error);
    void stop();
    void requestStop();

    bool isRunning() const;
    bool slotReady(std::uint32_t index) const;
    std::u16string slotEndpointId(int index) const;
    bool supportsSelectiveReset() const;
    QJsonObject status() const;
    std::uint32_t errorCode() const;

    // Engine thread. A refused write stores nothing.
    bool writeSlots(const float *const slotBuffers[kTransportSlotCount], const float *returnBuffer, std::uint32_t frames);
    bool writeLive(const float *live, const float *returnBuffer, std::uint32_t frames);
    MarkerTicket issueMarker();

    // 0 pending, 1 done, 2 invalid.
    int markerState(MarkerTicket ticket) const;
    bool resyncReturn();
    bool resetSlots(std::uint32_t slotMask);

    // The ring the transfer thread fills with the service's app-input frames (48000 Hz stereo float)
    // while app input is on, for its one consumer; null when stopped.
    engine::Capture *appInputRing();

    // Test hook: the number both marker counters restart at from the next start (1 unless changed),
    // so that a test reaches the end of their range.
    void setFirstMarkerNumber(std::uint64_t number);

    static bool serviceAvailable();
    static std::array<std::u16string, kTransportSlotCount> slotEndpointIds();

    struct Link;

private:
    std::unique_ptr<Link> m_link;
};

} // namespace zolv::platform
