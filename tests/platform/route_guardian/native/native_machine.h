/*
 * Builds a simulated desktop for the route tests and lets a test step in between a route call and
 * its readback. NativeMachine loads the endpoint world from JSON, adds two endpoints, lets the
 * test adjust the parsed list, and hands that list to both the audio world and the platform facts
 * so that the two agree. Route calls made through endpoints() or the installed host system pass
 * HookedRouteEndpoints before they reach the simulated routes. A test that calls `routes` or
 * `audio` directly goes round the hooks, which is how a hook can change the machine without
 * calling itself again.
 */
#pragma once

#include "fixtures/installed_host_system.h"
#include "fixtures/json_text.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/audio/sim_routing/sim_application_defaults.h"
#include "platform/host/audio/sim_routing/sim_route_endpoints.h"
#include "platform/host/timing/virtual_services.h"
#include "platform/route_guardian/native/native_endpoints.h"

#include <QJsonArray>
#include <QTest>

#include <functional>
#include <memory>

namespace zolv::testing {

// Pass the bare name: renderId(u"usb-line") gives "{0.0.0.00000000}.{usb-line}", braces included.
inline std::u16string renderId(const char16_t *name)
{
    return std::u16string(u"{0.0.0.00000000}.{") + name + u"}";
}

inline QByteArray renderIdUtf8(const char16_t *name)
{
    return QString::fromStdU16String(renderId(name)).toUtf8();
}

// The machine's route endpoints with a test's hooks after each set, for what happens between a set
// and its readback (someone else changing the endpoint meanwhile).
class HookedRouteEndpoints final : public platform::host::RouteEndpoints
{
public:
    explicit HookedRouteEndpoints(platform::host::RouteEndpoints &inner)
        : m_inner(inner)
    {
    }

    // Runs after a refused set too, since the result is not looked at first; it gets the role that
    // was set. An empty hook is skipped.
    std::function<void(std::uint32_t role)> afterDefaultSet;
    std::function<void()> afterMuteSet;
    std::function<void()> afterMuteRead;

    platform::host::HRESULT renderDefault(std::uint32_t role, std::u16string &id) override
    {
        return m_inner.renderDefault(role, id);
    }
    platform::host::HRESULT setRenderDefault(std::uint32_t role, std::u16string_view id) override
    {
        // The result is fixed before the hook runs, so the caller is told how its own set went and
        // can notice the hook's change only when it reads back.
        const platform::host::HRESULT hr = m_inner.setRenderDefault(role, id);
        if (afterDefaultSet)
            afterDefaultSet(role);
        return hr;
    }
    platform::host::HRESULT endpointState(std::u16string_view id, std::uint32_t &state, platform::host::EndpointFlow &flow) override
    {
        return m_inner.endpointState(id, state, flow);
    }
    platform::host::HRESULT mute(std::u16string_view id, bool &muted) override
    {
        // `muted` is already filled when the hook runs, so a change made there shows in the next
        // read, not in this one.
        const platform::host::HRESULT hr = m_inner.mute(id, muted);
        if (afterMuteRead)
            afterMuteRead();
        return hr;
    }
    platform::host::HRESULT setMute(std::u16string_view id, bool muted, const QUuid &context) override
    {
        const platform::host::HRESULT hr = m_inner.setMute(id, muted, context);
        if (afterMuteSet)
            afterMuteSet();
        return hr;
    }
    platform::host::HRESULT volume(std::u16string_view id, platform::host::VolumeSnapshot &snapshot) override
    {
        return m_inner.volume(id, snapshot);
    }
    platform::host::HRESULT watchVolume(std::u16string_view id, std::shared_ptr<platform::host::VolumeListener> listener,
                                        std::uint64_t &handle) override
    {
        // Watches go straight to the inner endpoints and the handle is theirs, so unwatchVolume
        // can pass it on unchanged.
        return m_inner.watchVolume(id, std::move(listener), handle);
    }
    void unwatchVolume(std::uint64_t handle) override { m_inner.unwatchVolume(handle); }

private:
    // Not owned, so it must outlive this object.
    platform::host::RouteEndpoints &m_inner;
};

// A simulated desktop for the native route session: the adapters' endpoint world (USB headphones
// with hardware mute, codec speakers, a Bluetooth headset, two virtual cables, an HDMI output),
// plus "usb-line" on the headphones' USB device and "swd-render" behind a software device. Its
// audio world and its platform facts describe the same endpoints; every role's default starts on
// the codec speakers; its per-application defaults are `policy`. `adjust` changes the endpoints before the machine starts.
class NativeMachine
{
public:
    explicit NativeMachine(const std::function<void(std::vector<platform::host::SimEndpoint> &)> &adjust = {},
                           platform::host::VirtualServices::Stepping stepping = platform::host::VirtualServices::Stepping::Manual)
        : services(stepping)
    {
        using namespace platform::host;
        // QFINDTESTDATA also searches relative to the source file that uses it, which is this
        // header, so the path holds for tests that include it from elsewhere.
        QJsonObject world = jsonObjectFromFile(QFINDTESTDATA("../../adapters/data/endpoint_world.json"));
        // toArray returns values, so what is appended below reaches the world only through the
        // inserts further down.
        QJsonArray endpoints = world.value(QStringLiteral("endpoints")).toArray();
        QJsonArray nodes = world.value(QStringLiteral("deviceNodes")).toArray();
        QJsonArray filters = world.value(QStringLiteral("filters")).toArray();
        const QString line = QString::fromStdU16String(renderId(u"usb-line"));
        endpoints.append(QJsonObject{{"id", line},
                                     {"facts", QJsonObject{{"formFactor", 1}, {"instanceId", "SWD\\MMDEVAPI\\" + line}, {"hardwareMute", true}}}});
        // The instanceId repeats the one in the endpoint's facts, which ties the node to the
        // endpoint. The parent puts it on the headphones' USB device, as the spare test's "default
        // on the same hardware" row needs.
        nodes.append(QJsonObject{{"instanceId", "SWD\\MMDEVAPI\\" + line},
                                 {"parent", "USB\\VID_0D8C&PID_0014&MI_00\\6&3A1F2B&0&0000"},
                                 {"class", "{c166523c-fe0c-4a94-a586-f1a80cfbbf3e}"}});
        const QString software = QString::fromStdU16String(renderId(u"swd-render"));
        endpoints.append(QJsonObject{{"id", software},
                                     {"facts", QJsonObject{{"formFactor", 1}, {"instanceId", "SWD\\MMDEVAPI\\" + software},
                                                           {"topologyDevice", "filter-swd"}}}});
        // Found through its id: swd-render's facts name "filter-swd" as their topologyDevice.
        filters.append(QJsonObject{{"id", "filter-swd"},
                                   {"interfaceClass", "{6994ad04-93ef-11d0-a3cc-00a0c9223196}"},
                                   {"instanceId", "SWD\\DRIVERENUM\\{5f3b1c2a}#Speaker&1"},
                                   {"referenceString", "Speaker"}});
        world.insert(QStringLiteral("endpoints"), endpoints);
        world.insert(QStringLiteral("deviceNodes"), nodes);
        world.insert(QStringLiteral("filters"), filters);
        SimPlatformDescription description;
        QString error;
        if (!SimPlatformDescription::fromJson(world, description, &error))
            qFatal("native machine: %s", qPrintable(error));
        // Must come before the list is handed out: a state or mute changed here then shows in the
        // audio world and in the platform facts alike.
        if (adjust)
            adjust(description.endpoints);
        // Copies the endpoints first, because the description is moved away right after.
        for (const SimEndpoint &endpoint : description.endpoints)
            audio->addEndpoint(endpoint);
        facts = std::make_unique<SimPlatformFacts>(std::move(description));
        routes = std::make_unique<SimRouteEndpoints>(*audio);
        hooked = std::make_unique<HookedRouteEndpoints>(*routes);
        for (std::uint32_t role = 0; role < 3; ++role)
            routes->changeDefault(role, renderId(u"pci-speakers"));
        HostSystem system = facts->hostSystem();
        // These two fields are replaced by the machine's own objects; the rest of the host system
        // comes from the facts.
        system.routeEndpoints = hooked.get();
        system.policy = &policy;
        installed = std::make_unique<InstalledHostSystem>(system);
    }

    // The result points into this machine, so a session built on it must not outlive the machine.
    platform::route_guardian::NativeEndpoints endpoints()
    {
        return {hooked.get(), facts.get(), audio.get(), &services};
    }

    std::u16string defaultOf(std::uint32_t role)
    {
        // A failed read gives "(none)", for example after changeDefault(role, {}), and that text
        // equals no renderId.
        std::u16string id;
        return platform::host::succeeded(routes->renderDefault(role, id)) ? id : u"(none)";
    }

    // Declared before `audio`, whose initializer uses it; members are built in the order they
    // stand here.
    platform::host::VirtualServices services;
    std::unique_ptr<platform::host::SimAudioWorld> audio = std::make_unique<platform::host::SimAudioWorld>(services);
    std::unique_ptr<platform::host::SimPlatformFacts> facts;
    std::unique_ptr<platform::host::SimRouteEndpoints> routes;
    std::unique_ptr<HookedRouteEndpoints> hooked;
    platform::host::SimApplicationDefaults policy; // the machine's per-application defaults
    // Declared last and so destroyed first, while the hooks, facts and policy that its host system
    // points to still exist.
    std::unique_ptr<InstalledHostSystem> installed;
};

// Finds an endpoint of a description by name.
inline platform::host::SimEndpoint &endpointNamed(std::vector<platform::host::SimEndpoint> &endpoints, const char16_t *name)
{
    // The reference points into the vector, so adding endpoints to the list may invalidate it.
    for (platform::host::SimEndpoint &endpoint : endpoints) {
        if (endpoint.id == renderId(name))
            return endpoint;
    }
    qFatal("native machine: no endpoint");
}

} // namespace zolv::testing
