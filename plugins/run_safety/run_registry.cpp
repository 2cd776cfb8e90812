/*
 * Keeps one mutex and one map for the whole process, each built on first use; none of these
 * functions locks, so the caller holds the mutex around its use of the map.
 */
#include "plugins/run_safety/run_registry.h"

namespace zolv::engine::run_registry {

std::mutex &mutex()
{
    static std::mutex registryMutex;
    return registryMutex;
}

std::map<QString, std::weak_ptr<PluginRunSafety>> &entries()
{
    static std::map<QString, std::weak_ptr<PluginRunSafety>> registry;
    return registry;
}

void erase(const QString &path, const PluginRunSafety *run)
{
    auto &registry = entries();
    const auto entry = registry.find(path);
    if (entry == registry.end())
        return;
    // Expired entries go too, but a different run still alive under the same path keeps its entry.
    const std::shared_ptr<PluginRunSafety> live = entry->second.lock();
    if (!live || live.get() == run)
        registry.erase(entry);
}

} // namespace zolv::engine::run_registry
