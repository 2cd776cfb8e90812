#pragma once

#include "platform/host/audio/interfaces/route_endpoints.h"
#include "platform/host/audio/sim_routing/sim_render_graph.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace zolv::platform::host {

// The route endpoints of a simulated machine: the endpoints, mutes and volume controls of its audio
// world, and render defaults per role, kept in its render graph when it has one (so that the
// graph's players follow them). Faults: the world's failNext of SimCall::RenderDefault (any role),
// SimCall::SetRenderDefault (by the endpoint set), SimCall::RouteEndpointState, SimCall::EndpointVolume
// (mute reads), SimCall::SetEndpointMute and SimCall::EndpointLevels; besides, roles linked so that
// a set moves them all, and a readback that shows another endpoint.
//
// Thread use: any thread; listeners run on the endpoints' own notification thread.
class SimRouteEndpoints final : public RouteEndpoints
{
public:
    explicit SimRouteEndpoints(SimAudioWorld &world, SimRenderGraph *graph = nullptr);
    ~SimRouteEndpoints() override;
    SimRouteEndpoints(const SimRouteEndpoints &) = delete;
    SimRouteEndpoints &operator=(const SimRouteEndpoints &) = delete;

    // The default of a role as the user's sound settings change it: no fault, no linked role.
    void changeDefault(std::uint32_t role, std::u16string endpointId);
    // A set of any of these roles sets every one of them, as the system moves linked roles along.
    void linkRoles(std::vector<std::uint32_t> roles);
    // The next read of the role shows this endpoint, whatever the default is.
    void showOnNextRead(std::uint32_t role, std::u16string endpointId);
    // Sets of a role made so far, failed ones included.
    int defaultSets(std::uint32_t role) const;
    // Waits until every notification announced so far was delivered.
    void flushNotifications();

    HRESULT renderDefault(std::uint32_t role, std::u16string &id) override;
    HRESULT setRenderDefault(std::uint32_t role, std::u16string_view id) override;
    HRESULT endpointState(std::u16string_view id, std::uint32_t &state, EndpointFlow &flow) override;
    HRESULT mute(std::u16string_view id, bool &muted) override;
    HRESULT setMute(std::u16string_view id, bool muted, const QUuid &context) override;
    HRESULT volume(std::u16string_view id, VolumeSnapshot &snapshot) override;
    HRESULT watchVolume(std::u16string_view id, std::shared_ptr<VolumeListener> listener, std::uint64_t &handle) override;
    void unwatchVolume(std::uint64_t handle) override;

private:
    struct Watch {
        std::u16string endpointId;
        std::shared_ptr<VolumeListener> listener;
    };

    std::u16string storedDefault(std::uint32_t role) const;
    void storeDefault(std::uint32_t role, const std::u16string &id);
    void announced(const SimMuteChange &change);
    void deliverLoop();

    SimAudioWorld &m_world;
    SimRenderGraph *m_graph;
    int m_muteObserver = 0;

    mutable std::mutex m_mutex; // defaults and faults
    std::array<std::u16string, 3> m_defaults;
    std::vector<std::uint32_t> m_linkedRoles;
    std::map<std::uint32_t, std::u16string> m_shownOnNextRead;
    std::array<int, 3> m_defaultSets{};

    std::mutex m_watchMutex; // the watches; held while a listener runs
    std::map<std::uint64_t, Watch> m_watches;
    std::uint64_t m_nextWatch = 1;

    std::mutex m_queueMutex;
    std::condition_variable m_queueChanged;
    std::deque<SimMuteChange> m_queue;
    bool m_delivering = false;
    bool m_stopping = false;
    std::thread m_deliverer;
};

} // namespace zolv::platform::host
