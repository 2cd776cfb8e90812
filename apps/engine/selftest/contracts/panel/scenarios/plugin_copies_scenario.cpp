// The request-id rule of the control channel, and the isolated plug-in instances that a hosted
// effect on the effects channel gets for the sound-effect slots: one each, prepared at the engine's
// format, carried by the graph's stages and reused when built again.

#include "apps/engine/selftest/contracts/panel/panel_helpers.h"
#include "apps/engine/selftest/contracts/panel/panel_run.h"
#include "apps/engine/selftest/contracts/panel/scenarios/command_guard_scenarios.h"

#include "apps/engine/control/request_id.h"
#include "apps/engine/plugin_control/jobs/isolated_hosted_plugin.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/session_graph/sound_effect_slot_graphs.h"
#include "apps/engine/sound_effects/sound_effect_playback.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_operations.h"
#include "core/session/graph/session_graph.h"
#include "core/session/modules/module_parameter_defaults.h"
#include "plugins/isolation/prepared_isolated_worker.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>

#include <chrono>
#include <set>
#include <thread>

namespace zolv::engine::contracts {

namespace {

using plugins::IsolatedPlugin;

constexpr std::chrono::milliseconds kPluginPrepareDeadline{60000};
// The stereo format every hosted plug-in is prepared for, and what the transport adds to it.
constexpr std::uint32_t kCopySampleRate = 48000;
constexpr std::uint32_t kCopyQuantumFrames = 64;
constexpr std::uint32_t kCopyBurstFrames = 256;
constexpr std::uint32_t kCopyTransportLatency = 640;

// The gain fixture the build places beside the program, under a class id of its own.
QString copiesFixturePath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/plugin-test-fixtures/zolv_test_process.vst3");
}

QJsonObject copiesPluginEffect()
{
    QJsonObject parameters = session::defaultModuleParameters(QStringLiteral("vst3"));
    parameters.insert(QStringLiteral("modulePath"), copiesFixturePath());
    parameters.insert(QStringLiteral("classId"), QStringLiteral("12345678112233445566778899AABBCC"));
    return {{QStringLiteral("id"), QStringLiteral("clip-plugin")},
            {QStringLiteral("type"), QStringLiteral("vst3")},
            {QStringLiteral("parameters"), parameters}};
}

// Each of the six request ids against its floor: only 1 above 0 passes.
bool requestIdRuleHolds()
{
    return isAdmissibleId(QJsonValue(1), 0) && !isAdmissibleId(QJsonValue(1), 1) && !isAdmissibleId(QJsonValue(0), 0)
        && !isAdmissibleId(QJsonValue(1.5), 0) && !isAdmissibleId(QJsonValue(9007199254740992.0), 0)
        && !isAdmissibleId(QJsonValue(QStringLiteral("1")), 0);
}

std::shared_ptr<IsolatedPlugin> copiesStagePlugin(const session::EffectNodeSpec &stage)
{
    const auto *worker = dynamic_cast<const plugins::PreparedIsolatedWorker *>(stage.pluginReference.get());
    return worker ? worker->plugin() : nullptr;
}

// Every entry's prepare job done and succeeded before the one deadline on the monotonic clock; its
// prepared plug-in and report taken into the entry, the job completed.
bool copiesPrepared(Runtime &runtime, PluginInstanceMap &instances)
{
    const auto deadline = std::chrono::steady_clock::now() + kPluginPrepareDeadline;
    for (auto &[key, instance] : instances) {
        const std::shared_ptr<PluginJob> job = instance.control ? instance.control->currentJob : nullptr;
        if (!job)
            return false;
        while (!job->finished.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!job->finished.load(std::memory_order_acquire) || !job->succeeded || !job->preparedPlugin)
            return false;
        instance.plugin = job->preparedPlugin;
        instance.info = job->result;
        instance.control->plugin = job->preparedPlugin;
        ContractAccess::finishPluginJob(runtime, job, true, QString());
    }
    return true;
}

// The fixture's folder scanned as a user scans before hosting a module (one that no scan vouches for
// does not run): true once the scan ended with every module in it usable.
bool copiesFixtureScanned(Runtime &runtime)
{
    const QString folder = QFileInfo(copiesFixturePath()).absolutePath();
    if (!runtime.executeCommand(QStringLiteral("pluginScan"), {{QStringLiteral("directories"), QJsonArray{folder}}})
             .value(QStringLiteral("ok"))
             .toBool())
        return false;
    QJsonObject scan;
    const bool ended = dispatchUntil(
        [&] {
            scan = runtime.buildStateSnapshot().value(QStringLiteral("plugins")).toObject().value(QStringLiteral("scan")).toObject();
            return scan.value(QStringLiteral("busy")) == QJsonValue(false);
        },
        int(kPluginPrepareDeadline.count()));
    const QJsonArray results = scan.value(QStringLiteral("results")).toArray();
    bool usable = ended && !results.isEmpty() && scan.value(QStringLiteral("cancelled")) == QJsonValue(false);
    for (const QJsonValue &result : results)
        usable = usable && result.toObject().value(QStringLiteral("ok")) == QJsonValue(true);
    return usable;
}

bool copiesStagesCarry(const session::GraphSpec &description, const std::set<IsolatedPlugin *> &distinct)
{
    for (const session::GraphChannel &channel : description.channels) {
        for (const session::EffectNodeSpec &stage : channel.effects) {
            if (stage.kind != session::EffectKind::Vst3)
                continue;
            const std::shared_ptr<IsolatedPlugin> plugin = copiesStagePlugin(stage);
            if (!plugin || !distinct.contains(plugin.get()) || stage.latencyFrames != std::int32_t(kCopyTransportLatency)
                || plugin->latencyFrames() != kCopyTransportLatency)
                return false;
        }
    }
    return true;
}

} // namespace

bool pluginCopiesScenario(PanelRun &run)
{
    ContractCheck &check = run.check;
    if (!check(requestIdRuleHolds()))
        return false;
    if (!QFileInfo::exists(copiesFixturePath()))
        return true;

    QString error;
    QJsonObject document = session::buildDefaultSessionDocument();
    if (!check(session::applySessionOperation(document, QStringLiteral("effect.add"),
                                              {{QStringLiteral("ownerType"), QStringLiteral("channel")},
                                               {QStringLiteral("ownerId"), QStringLiteral("channel-effects")},
                                               {QStringLiteral("item"), copiesPluginEffect()}},
                                              error)))
        return false;
    // Two playing slots (plays 1 and 2) on the engine's own wiring.
    SoundEffectSlots playing;
    playing[0].active = true;
    playing[0].serial = 1;
    playing[1].active = true;
    playing[1].serial = 2;
    SoundEffectSlotRoutes routes;
    for (std::size_t n = 0; n < kSoundEffectSlots; ++n) {
        routes[n].active = playing[n].active;
        routes[n].playOptions = playing[n].gains;
    }
    const SoundEffectSlotGraphs wiring(&parseSoundEffectPlayback);
    session::GraphSpec description;
    if (!check(wiring.wire(document, routes, description, error)))
        return false;

    run.fresh();
    Runtime &runtime = run.current();
    PluginHosting &hosting = ContractAccess::plugins(runtime);
    PluginInstanceMap &installed = runtime.sessionGraphState().pluginInstances;
    if (!check(copiesFixtureScanned(runtime)))
        return false;
    PluginInstanceMap first;
    if (!check(hosting.buildPluginInstances(document, description, first, error) && first.size() == 3))
        return false;
    if (!check(copiesPrepared(runtime, first)))
        return false;

    installed = first;
    PluginInstanceMap second;
    if (!check(hosting.buildPluginInstances(document, description, second, error)))
        return false;
    std::set<IsolatedPlugin *> distinct;
    std::set<std::uint32_t> workers;
    for (const auto &[key, instance] : first) {
        const std::shared_ptr<IsolatedPlugin> plugin = isolatedPluginOf(instance.plugin);
        if (!check(plugin != nullptr))
            return false;
        const IsolatedPlugin::Statistics statistics = plugin->statistics();
        if (!check(statistics.sampleRate == kCopySampleRate && statistics.maxBurstFrames == kCopyBurstFrames
                   && statistics.quantumFrames == kCopyQuantumFrames))
            return false;
        if (!check(statistics.transportLatencyFrames == kCopyTransportLatency && statistics.pluginLatencyFrames == 0))
            return false;
        if (!check(instance.info.value(QStringLiteral("sampleRate")).toDouble() == kCopySampleRate
                   && instance.info.value(QStringLiteral("maxFrames")).toDouble() == kCopyQuantumFrames))
            return false;
        const QJsonValue latency = instance.info.value(QStringLiteral("latencyFrames"));
        if (!check(latency.isDouble() && latency.toDouble() == 0.0))
            return false;
        distinct.insert(plugin.get());
        workers.insert(statistics.workerPid);
    }
    // No two entries share an instance, nor a worker process.
    if (!check(distinct.size() == 3 && workers.size() == 3 && !workers.contains(0)))
        return false;
    if (!check(copiesStagesCarry(description, distinct)))
        return false;

    // Built again with the prepared instances in place: the very same ones, no new worker.
    installed = first;
    PluginInstanceMap third;
    bool reused = hosting.buildPluginInstances(document, description, third, error) && third.size() == first.size();
    for (const auto &[key, instance] : first)
        reused = reused && third.contains(key) && third.at(key).plugin == instance.plugin;
    if (!check(reused))
        return false;
    session::Error code = session::Error::ok;
    const bool graphMade = session::SessionGraph::create(description, kCopySampleRate, kCopyBurstFrames, &code) != nullptr;
    installed.clear();
    run.end();
    return check(graphMade);
}

} // namespace zolv::engine::contracts
