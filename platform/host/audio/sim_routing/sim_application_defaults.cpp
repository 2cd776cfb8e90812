/*
 * Keeps one endpoint id per process, flow and role in a map and answers the policy calls from it,
 * with scripted faults laid over the answers. setPreference and preference reach the map directly,
 * past the faults, while get and set apply them. One mutex guards the values, faults and counters,
 * and each method holds it for its whole body.
 */
#include "platform/host/audio/sim_routing/sim_application_defaults.h"

namespace zolv::platform::host {

void SimApplicationDefaults::setPreference(std::uint32_t pid, std::uint32_t role, std::u16string endpointId,
                                           std::uint32_t flow)
{
    std::lock_guard lock(m_mutex);
    m_values[Key{pid, flow, role}] = std::move(endpointId);
}

std::u16string SimApplicationDefaults::preference(std::uint32_t pid, std::uint32_t role, std::uint32_t flow) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_values.find(Key{pid, flow, role});
    return found == m_values.end() ? std::u16string() : found->second;
}

void SimApplicationDefaults::setFaults(Faults faults)
{
    std::lock_guard lock(m_mutex);
    m_faults = std::move(faults);
}

int SimApplicationDefaults::setCalls() const
{
    std::lock_guard lock(m_mutex);
    return m_setCalls;
}

HRESULT SimApplicationDefaults::activateFactory(const QUuid &interfaceId, std::unique_ptr<AudioPolicyFactory> &factory)
{
    std::lock_guard lock(m_mutex);
    if (failed(m_faults.activation))
        return m_faults.activation;
    // The first id passes unless the script refuses it; other ids must equal the fallback, which
    // refuseFirstInterface does not touch.
    if (interfaceId == kAudioPolicyFactoryId ? m_faults.refuseFirstInterface : interfaceId != kAudioPolicyFactoryFallbackId)
        return E_NOINTERFACE;
    factory = std::make_unique<StorePolicyFactory<SimApplicationDefaults>>(*this);
    return S_OK;
}

HRESULT SimApplicationDefaults::get(std::uint32_t pid, std::uint32_t flow, std::uint32_t role, std::u16string &endpointId)
{
    std::lock_guard lock(m_mutex);
    if (m_faults.noAudioIdentity.count(pid))
        return E_INVALIDARG;
    if (const auto fault = m_faults.getFails.find(pid); fault != m_faults.getFails.end())
        return fault->second;
    const Key key{pid, flow, role};
    const auto found = m_values.find(key);
    endpointId = found == m_values.end() ? std::u16string() : found->second;
    // The && stops before the increment for unlisted pids, so only listed ones are counted: a
    // key's first read sees 0 and keeps the stored value, later reads give the changed one.
    if (const auto changed = m_faults.changesOnReread.find(pid);
        changed != m_faults.changesOnReread.end() && m_reads[key]++ > 0)
        endpointId = changed->second;
    return S_OK;
}

HRESULT SimApplicationDefaults::set(std::uint32_t pid, std::uint32_t flow, std::uint32_t role, const std::u16string *endpointId)
{
    std::lock_guard lock(m_mutex);
    // Counted ahead of the faults, so failed and ignored calls count too.
    ++m_setCalls;
    if (const auto fault = m_faults.setFails.find(pid); fault != m_faults.setFails.end())
        return fault->second;
    if (!endpointId && m_faults.sticky.count(pid))
        return S_OK;
    if (endpointId)
        m_values[Key{pid, flow, role}] = *endpointId;
    else
        m_values.erase(Key{pid, flow, role});
    return S_OK;
}

} // namespace zolv::platform::host
