/*
 * Runs one plug-in scan from start to end and wraps its records in a reply object. A replacement
 * function, when set, stands in for both the discovery and the scan.
 */
#include "apps/engine/plugin_control/jobs/plugin_scan_task.h"

#include "plugins/scan/plugin_folders.h"
#include "plugins/scan/scan_orchestration.h"

#include <mutex>

namespace zolv::engine {

namespace {

constexpr int kModuleTimeoutMs = 15000;

std::mutex overrideMutex;
std::function<QJsonArray(const PluginScanInputs &)> scanOverride;

} // namespace

void overridePluginScanModules(std::function<QJsonArray(const PluginScanInputs &)> scan)
{
    const std::lock_guard<std::mutex> lock(overrideMutex);
    scanOverride = std::move(scan);
}

QJsonObject runPluginScanTask(const PluginScanInputs &inputs)
{
    std::function<QJsonArray(const PluginScanInputs &)> scripted;
    {
        const std::lock_guard<std::mutex> lock(overrideMutex);
        // Copied under the lock and called after it is released, so a long scan does not block a
        // thread that sets the override.
        scripted = scanOverride;
    }
    QJsonArray results;
    if (scripted) {
        results = scripted(inputs);
    } else {
        const QStringList modules = discoverPluginModules(inputs.directories, inputs.cancel.get());
        results = scanPluginModules(modules, inputs.workerPath, inputs.cacheDirectory, kModuleTimeoutMs, inputs.retry,
                                    inputs.cancel.get(), inputs.quarantineDirectory);
    }
    // The flag is read after the scan, so a cancel that arrives midway is reported together with
    // the records returned.
    return QJsonObject{{"busy", false}, {"cancelled", inputs.cancel->load()}, {"results", results}};
}

} // namespace zolv::engine
