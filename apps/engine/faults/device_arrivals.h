#pragma once

#include "apps/engine/faults/fault_host.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace zolv::engine {

class AudioRecoveryState;

// Device arrivals as the device tick and the input recovery act on them: a proposed microphone
// binding applied live (or checked against the saved outputs while audio is stopped) and saved, and
// the automatic monitor moved to an output that has just arrived.
//
// Thread use: the Runtime's main thread only.
class DeviceArrivals
{
public:
    DeviceArrivals(FaultHost host, AudioRecoveryState &recovery) : m_host(host), m_recovery(recovery) {}

    void onMicrophoneArrival();
    void onMonitorArrival();

    bool monitorArrivalPending() const { return m_monitorArrivalPending; }
    const std::optional<QString> &lastMonitorArrivalEndpoint() const { return m_lastMonitorArrivalEndpoint; }

private:
    // The running engine takes live changes now: running, unmuted, the word clean, the binding valid
    // and nothing awaiting confirmation.
    bool engineTakesLiveChange(std::uint64_t word) const;
    bool applyArrivalLive(const QJsonObject &arrival);

    FaultHost m_host;
    AudioRecoveryState &m_recovery;
    bool m_monitorArrivalPending = false;
    std::optional<QString> m_lastMonitorArrivalEndpoint;
};

} // namespace zolv::engine
