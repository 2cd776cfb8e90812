/*
 * Decides from read-only plug-in facts and the ownership word whether audio may come back after a
 * sleep.
 */
#include "apps/engine/lifecycle/wake_eligibility.h"

#include "core/audio/engine/ownership/ownership_word.h"

namespace zolv::engine {

bool isSessionPlugin(const HostedPluginFacts &plugin)
{
    return plugin.hasWorker && !plugin.id.startsWith(QLatin1StringView("runtime:"));
}

bool pluginsAllowWake(const std::vector<HostedPluginFacts> &plugins)
{
    for (const HostedPluginFacts &plugin : plugins) {
        // Tested before the worker check, so something pending refuses the wake even for a plug-in
        // without a worker.
        if (plugin.pendingSlot || plugin.pendingOperation)
            return false;
        if (!plugin.hasWorker)
            continue;
        const std::uint32_t status = plugin.status;
        if (!plugin.hasPowerCapture || !plugin.controlAvailable || status == 4 || status == 5 || status == 6
            || status == 12)
            return false;
    }
    // An empty list also ends here, since there is nothing to refuse.
    return true;
}

bool ownershipAllowsWake(std::uint64_t word)
{
    return !(ownership::flagsOf(word) & (ownership::kLatched | ownership::kClientResetMark))
        && !ownership::isSaturated(word);
}

} // namespace zolv::engine
