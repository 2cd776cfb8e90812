/*
 * Adapts one shared isolated plug-in to two interfaces: the view that instances and graph
 * applications read, and the operations that job tasks call. Calls go straight through to the
 * plug-in, apart from status codes turned into plain integers and a reduced statistics record.
 * Code elsewhere holds only a HostedPlugin pointer, and the free functions at the end get from it
 * to the isolated plug-in or to the task operations by a runtime type check, with null as the
 * answer for a kind that has none.
 */
#pragma once

#include "apps/engine/plugin_control/jobs/plugin_task_operations.h"
#include "apps/engine/session_graph/hosted_plugin.h"
#include "plugins/isolation/isolated_plugin.h"

#include <memory>

namespace zolv::engine {

// An isolated plug-in as the engine's instances, graph applications and job tasks use it. It holds the
// adopted plug-in: the last copy of this object going away hands the plug-in back to its control thread.
class IsolatedHostedPlugin final : public HostedPlugin, public PluginTaskOperations
{
public:
    // The plug-in must not be null: the forwarding methods dereference it without a check.
    IsolatedHostedPlugin(std::shared_ptr<plugins::IsolatedPlugin> plugin, bool sidechain)
        : m_plugin(std::move(plugin)), m_sidechain(sidechain)
    {
    }

    const std::shared_ptr<plugins::IsolatedPlugin> &isolated() const { return m_plugin; }
    bool sidechain() const { return m_sidechain; }

    std::uint32_t latencyFrames() const override { return m_plugin->latencyFrames(); }
    std::uint64_t tailFrames() const override { return m_plugin->tailFrames(); }
    int status() const override { return int(m_plugin->status()); }
    // Turns false as soon as a termination of the worker has been requested, whatever the status
    // says.
    bool workerSettled() const override { return !m_plugin->statistics().terminationRequested; }
    Statistics statistics() const override
    {
        // One read feeds all the fields below, so the reduced record does not mix values from
        // separate calls.
        const plugins::IsolatedPlugin::Statistics full = m_plugin->statistics();
        Statistics statistics;
        statistics.status = int(full.status);
        statistics.faultReason = int(full.faultReason);
        statistics.controlAvailable = full.controlAvailable;
        statistics.terminationRequested = full.terminationRequested;
        // The state generation stands in as the parameter revision. capturedStateStillCurrent
        // compares it with the number kept on the job, so both must come from the same counter.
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

    bool info(QByteArray &infoJson, QString &error, bool tolerateTimeout) override
    {
        return m_plugin->info(infoJson, error, tolerateTimeout);
    }
    bool setParameter(std::uint32_t id, double value, std::int32_t sampleOffset, QString &error) override
    {
        return m_plugin->setParameter(id, value, sampleOffset, error);
    }
    bool captureState(QByteArray &state, QString &error) override { return m_plugin->captureState(state, error); }
    bool captureActiveStateSnapshot(ActiveStateSnapshot &snapshot, QString &error) override
    {
        return m_plugin->captureActiveStateSnapshot(snapshot, error);
    }
    bool captureExitState(QByteArray &state, QByteArray &infoJson, QString &error) override
    {
        return m_plugin->captureExitState(state, infoJson, error);
    }
    bool openEditor(std::uint64_t parentWindow, QString &error) override { return m_plugin->openEditor(parentWindow, error); }
    bool closeEditor(QString &error) override { return m_plugin->closeEditor(error); }
    bool reconfigure(QString &error) override { return m_plugin->reconfigure(error); }
    bool resume(QString &error) override { return m_plugin->resume(error); }
    void retireUnresponsiveWorker() override { m_plugin->retireUnresponsiveWorker(); }
    void stop() override { m_plugin->stop(); }
    // Passes on the plug-in's own record, where statistics() gives only the selected fields.
    RunStatistics runStatistics() const override { return m_plugin->statistics(); }

private:
    std::shared_ptr<plugins::IsolatedPlugin> m_plugin;
    bool m_sidechain;
};

// The isolated plug-in behind a hosted one; empty for any other kind.
inline std::shared_ptr<plugins::IsolatedPlugin> isolatedPluginOf(const std::shared_ptr<HostedPlugin> &plugin)
{
    // A null pointer gives a null cast, so an empty argument ends like a plug-in of another kind.
    const auto *hosted = dynamic_cast<const IsolatedHostedPlugin *>(plugin.get());
    // The result is a further owner: the isolated plug-in lives on through it even when the
    // wrapper goes away.
    return hosted ? hosted->isolated() : nullptr;
}

// What a job's task calls on a hosted plug-in; null when it answers none.
inline PluginTaskOperations *taskOperationsOf(const std::shared_ptr<HostedPlugin> &plugin)
{
    // The two interfaces are sibling bases, so the cast has to go through the object's real type.
    // The raw result owns nothing; the caller must hold the hosted plug-in's shared pointer for as
    // long as it uses it.
    return dynamic_cast<PluginTaskOperations *>(plugin.get());
}

} // namespace zolv::engine
