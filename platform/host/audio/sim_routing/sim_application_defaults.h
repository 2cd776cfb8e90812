#pragma once

#include "platform/host/audio/interfaces/audio_policy.h"

#include <map>
#include <mutex>
#include <set>
#include <tuple>

namespace zolv::platform::host {

// The per-application default store of a simulated machine (render and capture flows), with the
// faults the policy callers must survive.
//
// Thread use: any thread.
class SimApplicationDefaults final : public AudioPolicy
{
public:
    struct Faults {
        bool refuseFirstInterface = false;          // the first interface id gives E_NOINTERFACE
        HRESULT activation = S_OK;                  // activation of any interface id fails
        std::set<std::uint32_t> noAudioIdentity;    // getter gives E_INVALIDARG for these pids
        std::map<std::uint32_t, HRESULT> getFails;  // getter failure per pid
        std::map<std::uint32_t, HRESULT> setFails;  // setter failure per pid
        std::set<std::uint32_t> sticky;             // a clear leaves these pids' values in place
        // Per pid: the value that a second read gives instead (changed between two reads).
        std::map<std::uint32_t, std::u16string> changesOnReread;
    };

    void setPreference(std::uint32_t pid, std::uint32_t role, std::u16string endpointId, std::uint32_t flow = 0);
    std::u16string preference(std::uint32_t pid, std::uint32_t role, std::uint32_t flow = 0) const;
    void setFaults(Faults faults);
    // Setter calls so far.
    int setCalls() const;

    HRESULT activateFactory(const QUuid &interfaceId, std::unique_ptr<AudioPolicyFactory> &factory) override;

    HRESULT get(std::uint32_t pid, std::uint32_t flow, std::uint32_t role, std::u16string &endpointId);
    HRESULT set(std::uint32_t pid, std::uint32_t flow, std::uint32_t role, const std::u16string *endpointId);

private:
    using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>; // pid, flow, role

    mutable std::mutex m_mutex;
    std::map<Key, std::u16string> m_values;
    std::map<Key, int> m_reads;
    Faults m_faults;
    int m_setCalls = 0;
};

} // namespace zolv::platform::host
