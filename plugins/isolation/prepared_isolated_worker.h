/*
 * Adapts an isolated plug-in to the worker interface of the audio graph. The format is fixed at
 * construction and answered from members, while status, latency and audio calls go straight to the
 * shared plug-in, which must not be null.
 */
#pragma once

#include "core/session/modules/prepared_plugin_worker.h"
#include "plugins/isolation/isolated_plugin.h"

#include <memory>

namespace zolv::plugins {

// An isolated plug-in as the audio graph sees a hosted plug-in's worker: its format for the graph's
// checks, and readiness, processing and statistics for the stages on the engine thread.
class PreparedIsolatedWorker final : public session::PreparedPluginWorker
{
public:
    explicit PreparedIsolatedWorker(std::shared_ptr<IsolatedPlugin> plugin, std::uint32_t sampleRate,
                                    std::uint32_t maxBurstFrames, bool sidechain);

    // A reference to the member: copy the pointer to keep the plug-in beyond this object's life.
    const std::shared_ptr<IsolatedPlugin> &plugin() const { return m_plugin; }

    std::uint32_t sampleRate() const override { return m_sampleRate; }
    // The burst limit, not the block size used towards the worker process; the option defaults are
    // 512 and 128.
    std::uint64_t quantum() const override { return m_maxBurstFrames; }
    bool hasSidechain() const override { return m_sidechain; }
    std::uint32_t latencyFrames() const override { return m_plugin->latencyFrames(); }
    std::uint64_t streamGeneration() const override { return m_plugin->streamGeneration(); }
    std::int32_t status() const override { return std::int32_t(m_plugin->status()); }
    bool workerFailed() const override { return m_plugin->workerFailed(); }
    std::uint64_t tailFrames() const override { return m_plugin->tailFrames(); }
    void invalidateHistory() override { m_plugin->invalidateHistory(); }
    std::int32_t readiness(std::int64_t expectedLatency) const override { return m_plugin->readiness(expectedLatency); }
    std::int32_t process(const float *input, const float *sidechain, float *output, std::uint64_t frames,
                         std::uint64_t streamGeneration) override
    {
        return m_plugin->process(input, sidechain, output, frames, streamGeneration);
    }
    // Stricter than not failed: a plug-in that only asks to wait, readiness 2, is not usable
    // either.
    bool usable() const override { return m_plugin->readiness(-1) == 0; }
    void statistics(session::PluginStatistics &out) const override;

private:
    // Shared ownership, so the plug-in outlives every adapter that still refers to it.
    std::shared_ptr<IsolatedPlugin> m_plugin;
    std::uint32_t m_sampleRate;
    std::uint32_t m_maxBurstFrames;
    bool m_sidechain;
};

} // namespace zolv::plugins
