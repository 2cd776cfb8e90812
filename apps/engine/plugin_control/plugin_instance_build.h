#pragma once

#include "apps/engine/session_graph/hosted_plugin.h"
#include "core/session/graph/graph_spec.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace zolv::session {
class PreparedPluginWorker;
}

namespace zolv::engine {

// What the instance build of a graph application reads of the runtime and may start there.
struct PluginInstanceBuildContext
{
    // The runtime's instances now, which the build reuses; none at the first application.
    const PluginInstanceMap *current = nullptr;
    // The plug-in serial counter: a fresh instance's generation is its next value (jobs take from
    // it too, so the two never share a number).
    std::uint64_t *serialCounter = nullptr;
    // The instance a plug-in recovery re-applies the session for, with what its prepare job gets.
    QString retryTarget;
    QJsonObject recoveryTargets;
    // Starts the instance's "prepare" job with these arguments; false when it is refused (the
    // dispatch sets the instance's automatic load flag when the load waits for capacity).
    std::function<bool(PluginInstance &instance, const QString &kind, const QJsonObject &arguments)> dispatch;
    // What a plug-in stage of the graph runs for an instance that holds a plug-in; none without it.
    std::function<std::shared_ptr<session::PreparedPluginWorker>(const PluginInstance &instance)> stageWorker;
};

// An instance held back without running anything of its module (its file missing, its module not
// vouched for by a scan, no control capacity) and without a job on its way: its stages pass the
// sound on dry, as its message says, instead of holding their chain silent.
bool pluginInstancePlaysDry(const PluginInstance &instance);

// Turns the "vst3" effects of `document` (and their sound-effect copies) into the instances of
// `instances` (empty on entry), reusing the current ones whose effect did not change but for its
// timing, preparing the others, and binds every plug-in stage of `description` to its instance's
// plug-in with its latency and tail. False with `error` when a copy's effect or a stage's instance
// is missing; the caller then discards `instances`. Main thread.
//
// In the instance records, `error` holds the instance's message and `originEffectId` its effect id
// when that differs from its key (a sound-effect copy); `instanceNumber` is its generation.
bool buildPluginInstances(const PluginInstanceBuildContext &context, const QJsonObject &document,
                          session::GraphSpec &description, PluginInstanceMap &instances, QString &error);

} // namespace zolv::engine
