#include "core/audio/engine/fixture_hooks.h"

#include "core/audio/engine/engine_data.h"
#include "platform/host/discovery_selection.h"

#include <QtGlobal>

namespace zolv::engine {

FixturePermission fixtureHookPermission(const WasapiAudio::Data &data, platform::host::DiscoverySelection &selection)
{
    if (!data.fixtureHooks)
        return FixturePermission::NoHooks;
    if (!data.fixtureMode.load(std::memory_order_acquire))
        return FixturePermission::Refused;
    return selection.regressionDiscoveryInstalled() ? FixturePermission::Allowed : FixturePermission::Refused;
}

const FixtureHooks *acceptedFixtureHooks(const WasapiAudio::Data &data, FixtureThread thread)
{
    switch (fixtureHookPermission(data, platform::host::processDiscoverySelection())) {
    case FixturePermission::NoHooks:
        return nullptr;
    case FixturePermission::Allowed:
        return data.fixtureHooks;
    case FixturePermission::Refused:
        break;
    }
    if (thread == FixtureThread::Analyzer)
        qFatal("Analyzer fixture requires isolated no-device owner");
    qFatal("Engine fixture requires isolated no-device owner");
}

void refusePhysicalEndpointInFixture(const WasapiAudio::Data &data)
{
    if (data.fixtureMode.load(std::memory_order_acquire) && data.fixtureHooks)
        qFatal("No-device timer fixture attempted physical endpoint startup");
}

} // namespace zolv::engine
