#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"

namespace fixture {

// A plug-in instance whose reports a test sets.
class FakeHostedPlugin : public zolv::engine::HostedPlugin
{
public:
    std::uint32_t latency = 0;
    std::uint64_t tail = 0;
    int state = kReady;
    bool settled = true;

    std::uint32_t latencyFrames() const override { return latency; }
    std::uint64_t tailFrames() const override { return tail; }
    int status() const override { return state; }
    bool workerSettled() const override { return settled; }
};

// An instance record holding only these two.
inline zolv::engine::PluginInstance pluginInstance(const QJsonObject &parameters,
                                                   std::shared_ptr<zolv::engine::HostedPlugin> plugin)
{
    zolv::engine::PluginInstance instance;
    instance.parameters = parameters;
    instance.plugin = std::move(plugin);
    return instance;
}

} // namespace fixture
