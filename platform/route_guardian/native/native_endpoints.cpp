/*
 * Takes the route endpoints and the catalog from a single look at the installed host system, so
 * both belong to the same one, and adds the real services.
 */
#include "platform/route_guardian/native/native_endpoints.h"

#include "platform/host/host_system.h"

namespace zolv::platform::route_guardian {

NativeEndpoints installedNativeEndpoints()
{
    const platform::host::HostSystem system = platform::host::installedHostSystem();
    NativeEndpoints endpoints;
    endpoints.routes = system.routeEndpoints;
    endpoints.enumerator = system.endpoints;
    endpoints.services = &platform::host::realServices();
    return endpoints;
}

} // namespace zolv::platform::route_guardian
