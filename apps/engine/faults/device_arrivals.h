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
    DeviceArrivals(FaultHost host, AudioRecoveryState &recovery)
        : m_host(host), m_recovery(recovery), m_liveChange(host)
    {
    }

    void onMicrophoneArrival();
    void onMonitorArrival();

    bool monitorArrivalPending() const { return m_monitorArrivalPending; }
    // The one live input change of the arrivals and the input recovery.
    LiveInputChange &liveChange() { return m_liveChange; }
    const std::optional<QString> &lastMonitorArrivalEndpoint() const { return m_lastMonitorArrivalEndpoint; }

private:
    // The running engine takes live changes now: running, unmuted, the word clean, the binding valid
    // and nothing awaiting confirmation.
    bool engineTakesLiveChange(std::uint64_t word) const;
    // Starts applying the arrival to the running engine; once it is also recorded as the active
    // binding, the arrival is saved.
    void applyArrivalLive(const QJsonObject &arrival, const QJsonArray &candidate);
    // Saves the arrival's binding set as the user's.
    void recordArrival(const QJsonObject &arrival, const QJsonArray &candidate);

    FaultHost m_host;
    AudioRecoveryState &m_recovery;
    LiveInputChange m_liveChange;
    bool m_monitorArrivalPending = false;
    std::optional<QString> m_lastMonitorArrivalEndpoint;
};

} // namespace zolv::engine
