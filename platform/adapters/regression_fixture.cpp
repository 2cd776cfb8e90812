/*
 * Passes on whether the host's regression discovery is installed, either as a plain answer or by
 * ending the process through qFatal.
 */
#include "platform/adapters/regression_fixture.h"

#include "platform/host/discovery_selection.h"

#include <QtGlobal>

namespace zolv::platform {

bool regressionFixtureInstalled()
{
    return host::regressionDiscoveryInstalled();
}

void refuseNativeAccessUnderFixture(const char *entryPoint)
{
    if (host::regressionDiscoveryInstalled())
        qFatal("Native device access forbidden in regression fixture: %s", entryPoint);
}

} // namespace zolv::platform
