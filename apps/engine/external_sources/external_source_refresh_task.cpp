/*
 * Produces the result of one external-source refresh, real or empty, and marks the activity ended
 * on the way out.
 */
#include "apps/engine/external_sources/external_source_refresh_task.h"

#include "apps/engine/base/device_discovery_activity.h"
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/seams/external_sources.h"
#include "platform/host/discovery_selection.h"

namespace zolv::engine {

QJsonObject externalSourceRefreshTaskBody(ExternalSources &sources, DeviceDiscoveryActivity &activity)
{
    // Declared first, so its destructor runs after either return value is built, or when the
    // listing throws.
    const DeviceDiscoveryActivityEnd end(activity);
    // Takes the discovery selection like every product discovery entry point.
    if (platform::host::regressionDiscoveryInstalled())
        return emptyExternalSourceInventory();
    return sources.listExternalSources();
}

} // namespace zolv::engine
