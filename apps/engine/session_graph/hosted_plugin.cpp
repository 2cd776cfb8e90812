/*
 * Gives plug-in instances 64-bit keys and builds the lookup table from key to plug-in.
 */
#include "apps/engine/session_graph/hosted_plugin.h"

#include "core/session/common/string_hash.h"

namespace zolv::engine {

std::uint64_t pluginEffectKey(const QString &effectId)
{
    static const QString prefix = QStringLiteral("runtime:");
    // "runtime:42" gives 42; a remainder that is no decimal number gives 0.
    if (effectId.startsWith(prefix))
        return QStringView(effectId).mid(prefix.size()).toULongLong();
    return session::fnv1a64(effectId);
}

PluginInstanceIndex indexPluginInstances(const PluginInstanceMap &instances)
{
    PluginInstanceIndex index;
    for (const auto &[id, instance] : instances)
        index.try_emplace(pluginEffectKey(id), instance.plugin);
    return index;
}

} // namespace zolv::engine
