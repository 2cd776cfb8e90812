#pragma once

#include "platform/host/audio/interfaces/audio_stream.h"
#include "platform/host/audio/interfaces/endpoint_catalog.h"
#include "platform/host/audio/interfaces/route_endpoints.h"
#include "platform/host/timing/services.h"

namespace zolv::platform::route_guardian {

// The host services a native route session works on: the route endpoints (defaults, mutes,
// volume watches), the endpoint catalog (identities, sessions, hardware mute), and for the spare
// loopback check the endpoint devices and the clock it paces on. Any of them may be missing; the
// step that needs a missing one fails.
struct NativeEndpoints {
    platform::host::RouteEndpoints *routes = nullptr;
    platform::host::EndpointEnumerator *enumerator = nullptr;
    platform::host::EndpointDevices *devices = nullptr;
    platform::host::Services *services = nullptr;
};

// The route endpoints and catalog of the installed host system, on the real services; no devices.
NativeEndpoints installedNativeEndpoints();

} // namespace zolv::platform::route_guardian
