/*
 * Stores a shared isolated plug-in with its fixed format and translates the plug-in's statistics
 * into the audio graph's record.
 */
#include "plugins/isolation/prepared_isolated_worker.h"

namespace zolv::plugins {

PreparedIsolatedWorker::PreparedIsolatedWorker(std::shared_ptr<IsolatedPlugin> plugin, std::uint32_t sampleRate,
                                               std::uint32_t maxBurstFrames, bool sidechain)
    : m_plugin(std::move(plugin)), m_sampleRate(sampleRate), m_maxBurstFrames(maxBurstFrames), m_sidechain(sidechain)
{
}

// Overwrites the whole record, so fields not set here hold their defaults, not a previous call's
// values. All values come from one statistics call, and the worker's process id serves as the
// transport identity.
void PreparedIsolatedWorker::statistics(session::PluginStatistics &out) const
{
    const IsolatedPlugin::Statistics statistics = m_plugin->statistics();
    out = session::PluginStatistics{};
    out.restartFlags = statistics.restartFlags;
    out.streamGeneration = statistics.streamGeneration;
    out.transportIdentity = statistics.workerPid;
    out.lateBlocks = statistics.lateBlocks;
    out.missedCallbacks = statistics.missedCallbacks;
    out.lastCallbackGap = statistics.lastCallbackGap ? 1 : 0;
    out.faultReason = std::int32_t(statistics.faultReason);
}

} // namespace zolv::plugins
