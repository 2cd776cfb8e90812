#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"
#include "plugins/isolation/isolated_plugin.h"

#include <memory>

namespace zolv::engine {

// An isolated plug-in as the engine's instances and graph applications read it. It holds the adopted
// plug-in: the last copy of this object going away hands the plug-in back to its control thread.
class IsolatedHostedPlugin final : public HostedPlugin
{
public:
    IsolatedHostedPlugin(std::shared_ptr<plugins::IsolatedPlugin> plugin, bool sidechain)
        : m_plugin(std::move(plugin)), m_sidechain(sidechain)
    {
    }

    const std::shared_ptr<plugins::IsolatedPlugin> &isolated() const { return m_plugin; }
    bool sidechain() const { return m_sidechain; }

    std::uint32_t latencyFrames() const override { return m_plugin->latencyFrames(); }
    std::uint64_t tailFrames() const override { return m_plugin->tailFrames(); }
    int status() const override { return int(m_plugin->status()); }
    bool workerSettled() const override { return !m_plugin->statistics().terminationRequested; }
    Statistics statistics() const override
    {
        const plugins::IsolatedPlugin::Statistics full = m_plugin->statistics();
        Statistics statistics;
        statistics.status = int(full.status);
        statistics.faultReason = int(full.faultReason);
        statistics.controlAvailable = full.controlAvailable;
        statistics.terminationRequested = full.terminationRequested;
        statistics.parameterRevision = full.stateGeneration;
        statistics.processedBlocks = full.processedBlocks;
        statistics.missedCallbacks = full.missedCallbacks;
        statistics.lateBlocks = full.lateBlocks;
        return statistics;
    }
    bool controlAvailable() const override { return m_plugin->controlAvailable(); }
    int readiness(std::int64_t expectedLatency) const override { return m_plugin->readiness(expectedLatency); }
    std::uint64_t streamGeneration() const override { return m_plugin->streamGeneration(); }
    bool supportsActiveStateSnapshot() const override { return m_plugin->supportsActiveStateSnapshot(); }
    void cancel() override { m_plugin->cancel(); }

private:
    std::shared_ptr<plugins::IsolatedPlugin> m_plugin;
    bool m_sidechain;
};

// The isolated plug-in behind a hosted one; empty for any other kind.
inline std::shared_ptr<plugins::IsolatedPlugin> isolatedPluginOf(const std::shared_ptr<HostedPlugin> &plugin)
{
    const auto *hosted = dynamic_cast<const IsolatedHostedPlugin *>(plugin.get());
    return hosted ? hosted->isolated() : nullptr;
}

} // namespace zolv::engine
