/*
 * Answers default, state, mute and volume calls for simulated endpoints from m_world, with role
 * defaults held in the graph if there is one and in m_defaults otherwise. A scripted fault returns
 * before a default is stored or a watch added. Mute changes take another path: the world's
 * observer queues them and one thread hands them to the matching watches, so listeners never run
 * inside the announcing call.
 */
#include "platform/host/audio/sim_routing/sim_route_endpoints.h"

#include <algorithm>

namespace zolv::platform::host {

namespace {

constexpr std::uint32_t kRoleCount = 3;

} // namespace

SimRouteEndpoints::SimRouteEndpoints(SimAudioWorld &world, SimRenderGraph *graph)
    : m_world(world)
    , m_graph(graph)
{
    // The thread starts once the queue and flags it uses are built, and before the observer can
    // announce a change.
    m_deliverer = std::thread([this] { deliverLoop(); });
    m_muteObserver = m_world.addMuteObserver([this](const SimMuteChange &change) { announced(change); });
}

SimRouteEndpoints::~SimRouteEndpoints()
{
    // The observer goes first, while the queue it writes to still exists; then the thread is
    // stopped and joined. Changes still queued are dropped, since deliverLoop tests m_stopping
    // before it takes the next one.
    m_world.removeMuteObserver(m_muteObserver);
    {
        const std::lock_guard lock(m_queueMutex);
        m_stopping = true;
    }
    m_queueChanged.notify_all();
    m_deliverer.join();
}

std::u16string SimRouteEndpoints::storedDefault(std::uint32_t role) const
{
    if (m_graph)
        return m_graph->roleDefault(role);
    const std::lock_guard lock(m_mutex);
    return m_defaults[role];
}

void SimRouteEndpoints::storeDefault(std::uint32_t role, const std::u16string &id)
{
    if (m_graph) {
        m_graph->setRoleDefault(role, id);
        return;
    }
    const std::lock_guard lock(m_mutex);
    m_defaults[role] = id;
}

void SimRouteEndpoints::changeDefault(std::uint32_t role, std::u16string endpointId)
{
    // storeDefault does not check the role itself, so one out of range is ignored here.
    if (role < kRoleCount)
        storeDefault(role, endpointId);
}

void SimRouteEndpoints::linkRoles(std::vector<std::uint32_t> roles)
{
    const std::lock_guard lock(m_mutex);
    m_linkedRoles = std::move(roles);
}

void SimRouteEndpoints::showOnNextRead(std::uint32_t role, std::u16string endpointId)
{
    const std::lock_guard lock(m_mutex);
    m_shownOnNextRead[role] = std::move(endpointId);
}

int SimRouteEndpoints::defaultSets(std::uint32_t role) const
{
    const std::lock_guard lock(m_mutex);
    return role < kRoleCount ? m_defaultSets[role] : 0;
}

HRESULT SimRouteEndpoints::renderDefault(std::uint32_t role, std::u16string &id)
{
    if (role >= kRoleCount)
        return E_INVALIDARG;
    {
        const std::lock_guard lock(m_world.mutex());
        if (const HRESULT hr = m_world.takeFaultLocked(SimCall::RenderDefault, {}); failed(hr))
            return hr;
    }
    {
        const std::lock_guard lock(m_mutex);
        // A planted readback serves one read and leaves the stored default untouched. A fault
        // taken above returns earlier and keeps it for the next read.
        if (const auto shown = m_shownOnNextRead.find(role); shown != m_shownOnNextRead.end()) {
            id = shown->second;
            m_shownOnNextRead.erase(shown);
            return S_OK;
        }
    }
    id = storedDefault(role);
    return id.empty() ? E_ELEMENT_NOT_FOUND : S_OK;
}

HRESULT SimRouteEndpoints::setRenderDefault(std::uint32_t role, std::u16string_view id)
{
    if (role >= kRoleCount)
        return E_INVALIDARG;
    std::vector<std::uint32_t> roles{role};
    {
        const std::lock_guard lock(m_mutex);
        // Only the requested role is counted, not those moved along with it. The roles are copied
        // because storeDefault may lock m_mutex again, which is not recursive. With 0 and 1
        // linked, a set of 1 stores both, a set of 2 only itself.
        ++m_defaultSets[role];
        if (std::find(m_linkedRoles.begin(), m_linkedRoles.end(), role) != m_linkedRoles.end())
            roles = m_linkedRoles;
    }
    {
        const std::lock_guard lock(m_world.mutex());
        if (const HRESULT hr = m_world.takeFaultLocked(SimCall::SetRenderDefault, std::u16string(id)); failed(hr))
            return hr;
    }
    std::uint32_t state = 0;
    EndpointFlow flow = EndpointFlow::Render;
    // Through this call a RouteEndpointState fault or an unknown id also fails the set, before any
    // role has changed.
    const HRESULT found = endpointState(id, state, flow);
    if (failed(found))
        return found;
    if (state != kEndpointActive || flow != EndpointFlow::Render)
        return E_INVALIDARG;
    for (const std::uint32_t each : roles) {
        if (each < kRoleCount)
            storeDefault(each, std::u16string(id));
    }
    return S_OK;
}

HRESULT SimRouteEndpoints::endpointState(std::u16string_view id, std::uint32_t &state, EndpointFlow &flow)
{
    {
        const std::lock_guard lock(m_world.mutex());
        if (const HRESULT hr = m_world.takeFaultLocked(SimCall::RouteEndpointState, std::u16string(id)); failed(hr))
            return hr;
    }
    for (const SimEndpoint &endpoint : m_world.endpoints()) {
        if (endpoint.id != id)
            continue;
        state = endpoint.state;
        flow = endpoint.flow == SimFlow::Render ? EndpointFlow::Render : EndpointFlow::Capture;
        return S_OK;
    }
    return E_ELEMENT_NOT_FOUND;
}

HRESULT SimRouteEndpoints::mute(std::u16string_view id, bool &muted)
{
    return m_world.endpointMute(id, muted);
}

HRESULT SimRouteEndpoints::setMute(std::u16string_view id, bool muted, const QUuid &context)
{
    return m_world.setEndpointMute(id, muted, context);
}

HRESULT SimRouteEndpoints::volume(std::u16string_view id, VolumeSnapshot &snapshot)
{
    return m_world.endpointLevels(id, snapshot);
}

HRESULT SimRouteEndpoints::watchVolume(std::u16string_view id, std::shared_ptr<VolumeListener> listener,
                                       std::uint64_t &handle)
{
    if (!listener)
        return E_POINTER;
    std::uint32_t state = 0;
    EndpointFlow flow = EndpointFlow::Render;
    if (const HRESULT hr = endpointState(id, state, flow); failed(hr))
        return hr;
    if (state != kEndpointActive || flow != EndpointFlow::Render)
        return E_INVALIDARG;
    const std::lock_guard lock(m_watchMutex);
    // Handles count up from 1 and are not reused, so a stale one cannot remove a newer watch.
    handle = m_nextWatch++;
    m_watches.emplace(handle, Watch{std::u16string(id), std::move(listener)});
    return S_OK;
}

void SimRouteEndpoints::unwatchVolume(std::uint64_t handle)
{
    // Waits for a delivery in progress, as deliverLoop holds this mutex while listeners run;
    // afterwards the removed watch gets no more calls. A listener must therefore not call this or
    // watchVolume itself.
    const std::lock_guard lock(m_watchMutex);
    m_watches.erase(handle);
}

void SimRouteEndpoints::announced(const SimMuteChange &change)
{
    {
        const std::lock_guard lock(m_queueMutex);
        m_queue.push_back(change);
    }
    m_queueChanged.notify_all();
}

void SimRouteEndpoints::flushNotifications()
{
    std::unique_lock lock(m_queueMutex);
    // An empty queue is not enough, as the last change may still be with its listeners. A listener
    // must not wait here: m_delivering stays true until it returns.
    m_queueChanged.wait(lock, [this] { return m_queue.empty() && !m_delivering; });
}

void SimRouteEndpoints::deliverLoop()
{
    std::unique_lock lock(m_queueMutex);
    for (;;) {
        m_queueChanged.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_stopping)
            return;
        const SimMuteChange change = std::move(m_queue.front());
        m_queue.pop_front();
        // Set under the same lock as the pop, so that flushNotifications cannot take the change
        // for delivered. The lock is then released to let announced queue more while listeners
        // run.
        m_delivering = true;
        lock.unlock();
        {
            const VolumeNotification notification{change.context, {change.muted, change.master, change.channels}};
            const std::lock_guard watches(m_watchMutex);
            for (const auto &[handle, watch] : m_watches) {
                if (watch.endpointId == change.endpointId)
                    watch.listener->volumeChanged(notification);
            }
        }
        lock.lock();
        m_delivering = false;
        m_queueChanged.notify_all();
    }
}

} // namespace zolv::platform::host
