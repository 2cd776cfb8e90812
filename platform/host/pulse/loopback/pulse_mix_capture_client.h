#pragma once

#include "platform/host/audio/interfaces/audio_stream.h"
#include "platform/host/pulse/loopback/pulse_monitor_slots.h"

#include <array>
#include <memory>
#include <vector>

namespace zolv::platform::host {

// The capture client of a process loopback: one period at a time, mixed from every monitor stream
// in the slots that has a period waiting, once every monitor still delivering has one (a stream
// late by a little joins the next packet). A monitor attached meanwhile is mixed in from the next
// packet on; one released is no longer read from the next packet on.
//
// Thread use: the device thread only; it never waits, locks or allocates.
class PulseMixCaptureClient final : public CaptureClient
{
public:
    PulseMixCaptureClient(std::shared_ptr<PulseConnection> connection, std::shared_ptr<PulseMonitorSlots> monitorSlots,
                          std::uint32_t periodFrames, std::uint32_t bufferFrames, std::uint32_t channels);
    ~PulseMixCaptureClient() override;

    HRESULT nextPacketSize(std::uint32_t &frames) override;
    HRESULT getBuffer(std::uint8_t *&data, std::uint32_t &frames, std::uint32_t &flags, std::uint64_t &devicePosition,
                      std::uint64_t &qpc100ns) override;
    HRESULT releaseBuffer(std::uint32_t frames) override;

private:
    // Between packets: the monitors in the slots now.
    void takeSlots();
    bool packetReady() const;

    std::shared_ptr<PulseConnection> m_connection;
    std::shared_ptr<PulseMonitorSlots> m_slots;
    std::uint32_t m_periodFrames;
    std::uint32_t m_bufferFrames;
    std::vector<float> m_packet;
    std::vector<float> m_scratch;
    PulseMonitorSlots::View m_view{};
    std::array<bool, PulseMonitorSlots::kCapacity> m_taken{};
    std::array<std::uint64_t, PulseMonitorSlots::kCapacity> m_droppedSeen{};
    bool m_held = false;
    std::uint64_t m_position = 0;
    std::uint64_t m_lastTime100ns = 0;
};

} // namespace zolv::platform::host
