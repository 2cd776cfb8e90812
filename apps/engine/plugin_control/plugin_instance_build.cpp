/*
 * Turns the plug-in effects of a session document into running or held-back instances and hooks
 * the graph's stages up to them. Work goes through one BuildTables: session effects are entered
 * first, then copies in the graph, then sound-effect copies, because each copy looks its source up
 * among the keys already there. makeInstances then takes over or prepares one instance per table
 * entry, and bindStages finds a stage's instance through the hash of its id. The error text of an
 * instance doubles as its state, since pluginInstancePlaysDry compares it with fixed messages.
 */
#include "apps/engine/plugin_control/plugin_instance_build.h"

#include "apps/engine/plugin_control/jobs/plugin_job_task.h"
#include "apps/engine/plugin_control/plugin_session_effects.h"
#include "apps/engine/session_patch/session_patch_checks.h"
#include "core/session/common/string_hash.h"
#include "core/session/graph/effect_slot_ids.h"
#include "core/session/modules/prepared_plugin_worker.h"

#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <limits>
#include <map>

namespace zolv::engine {

namespace {

constexpr std::uint64_t kMaxStageFrames = std::numeric_limits<std::int32_t>::max();
const QString kBuildModuleMissing = QStringLiteral("插件文件缺失；保留状态并临时输出干声");
const QString kBuildCapacityDry = QStringLiteral("插件控制容量已满；保留状态并临时输出干声，请稍后恢复插件");

// The tables one build keeps: effect key to instance key, and per instance key its parameters and
// the id of the session effect it runs.
struct BuildTables
{
    // Each key name stored here also has a row in the other two maps, which is why later code can
    // use at() on them and on the finished instances.
    std::map<std::uint64_t, QString> keyNames;
    std::map<QString, QJsonObject> parameters;
    std::map<QString, QString> effectIds;
};

bool isPluginStage(const session::EffectNodeSpec &stage)
{
    return stage.kind == session::EffectKind::Vst3;
}

// An effect key of 42 gives "runtime:42", so a copy's instance keeps the same key for as long as
// its stage keeps its id.
QString copyInstanceKey(std::uint64_t effectKey)
{
    return QStringLiteral("runtime:") + QString::number(effectKey);
}

// A copy stage (its source key names the copied effect) becomes an instance of its own.
bool registerRuntimePluginCopy(BuildTables &tables, const session::EffectNodeSpec &copy, QString &error)
{
    // The source may itself be a copy, provided it was entered earlier; an unknown source key
    // fails the whole build.
    const auto source = tables.keyNames.find(copy.sourceEffectId);
    if (source == tables.keyNames.end()) {
        error = QStringLiteral("音效插件原始实例已不存在");
        return false;
    }
    const QString copied = source->second;
    const QString key = copyInstanceKey(copy.idHash);
    tables.keyNames[copy.idHash] = key;
    tables.parameters[key] = tables.parameters[copied];
    tables.effectIds[key] = copied;
    return true;
}

// Every plug-in stage of `stages` gets its slot-0 sound-effect copy registered; the copies are not
// added to the graph.
bool registerSoundEffectPluginCopies(BuildTables &tables, const std::vector<session::EffectNodeSpec> &stages,
                                     QString &error)
{
    for (const session::EffectNodeSpec &stage : stages) {
        if (!isPluginStage(stage))
            continue;
        session::EffectNodeSpec copy;
        copy.kind = session::EffectKind::Vst3;
        copy.sourceEffectId = stage.idHash;
        // The copy's id is derived from the stage's id, not drawn from a counter, so the next
        // build finds the same instance again in context.current and can reuse it.
        copy.idHash = session::fnv1a64(session::effectSlotEffectId(0, stage.idHash));
        if (!registerRuntimePluginCopy(tables, copy, error))
            return false;
    }
    return true;
}

void registerSessionEffects(BuildTables &tables, const QJsonObject &document)
{
    for (const char *list : {"channels", "sends", "mixes"}) {
        for (const QJsonValue &owner : document.value(QLatin1String(list)).toArray()) {
            for (const QJsonValue &value : owner.toObject().value(QStringLiteral("effects")).toArray()) {
                const QJsonObject effect = value.toObject();
                if (effect.value(QStringLiteral("type")) != QJsonValue(QStringLiteral("vst3")))
                    continue;
                const QString id = effect.value(QStringLiteral("id")).toString();
                tables.keyNames[session::fnv1a64(id)] = id;
                tables.parameters[id] = effect.value(QStringLiteral("parameters")).toObject();
                tables.effectIds[id] = id;
            }
        }
    }
}

bool registerCopiesInGraph(BuildTables &tables, const session::GraphSpec &description, QString &error)
{
    const auto registerStages = [&](const std::vector<session::EffectNodeSpec> &stages) {
        for (const session::EffectNodeSpec &stage : stages) {
            if (isPluginStage(stage) && stage.sourceEffectId != 0 && !registerRuntimePluginCopy(tables, stage, error))
                return false;
        }
        return true;
    };
    for (const session::GraphChannel &channel : description.channels)
        if (!registerStages(channel.effects))
            return false;
    for (const session::GraphSend &send : description.sends)
        if (!registerStages(send.effects))
            return false;
    return true;
}

// The key of the document's last built-in sound-effect source; 0 without one.
std::uint64_t soundEffectSourceKey(const QJsonObject &document)
{
    std::uint64_t key = 0;
    for (const QJsonValue &value : document.value(QStringLiteral("sources")).toArray()) {
        const QJsonObject source = value.toObject();
        if (source.value(QStringLiteral("kind")) == QJsonValue(QStringLiteral("effects"))
            && source.value(QStringLiteral("identity")) == QJsonValue(QStringLiteral("builtin:effects")))
            key = session::fnv1a64(source.value(QStringLiteral("id")).toString());
    }
    return key;
}

bool registerSoundEffectCopies(BuildTables &tables, const QJsonObject &document,
                               const session::GraphSpec &description, QString &error)
{
    const std::uint64_t sourceKey = soundEffectSourceKey(document);
    if (sourceKey == 0)
        return true;
    std::vector<std::uint64_t> soundEffectChannels;
    for (const session::GraphChannel &channel : description.channels) {
        if (std::find(channel.sourceIds.begin(), channel.sourceIds.end(), sourceKey) == channel.sourceIds.end())
            continue;
        soundEffectChannels.push_back(channel.id);
        if (!registerSoundEffectPluginCopies(tables, channel.effects, error))
            return false;
    }
    // Sends are judged by their channel: one counts as a sound-effect send when its channelId was
    // collected by the loop above, which has to finish first.
    for (const session::GraphSend &send : description.sends) {
        const bool fromSoundEffects = std::find(soundEffectChannels.begin(), soundEffectChannels.end(), send.channelId)
            != soundEffectChannels.end();
        if (fromSoundEffects && !registerSoundEffectPluginCopies(tables, send.effects, error))
            return false;
    }
    return true;
}

void prepareInstance(const PluginInstanceBuildContext &context, PluginInstance &instance, const QString &key)
{
    // With no file there is nothing to start, so no job is dispatched and the message alone marks
    // the instance as dry.
    const QString modulePath = instance.parameters.value(QStringLiteral("modulePath")).toString();
    if (modulePath.isEmpty() || !QFileInfo::exists(modulePath)) {
        instance.error = kBuildModuleMissing;
        return;
    }
    const bool retry = !context.retryTarget.isEmpty() && key == context.retryTarget;
    const QJsonObject arguments{{"retry", retry}, {"recoveryTargets", retry ? context.recoveryTargets : QJsonObject()}};
    if (context.dispatch && context.dispatch(instance, QStringLiteral("prepare"), arguments))
        return;
    // dispatch sets automaticLoadQueued when the load waits for capacity. That message is not one
    // pluginInstancePlaysDry knows, so the waiting stage is not bypassed, while a plain refusal
    // lets the sound through dry.
    instance.error = instance.automaticLoadQueued
        ? QStringLiteral("插件控制容量已满；保留状态并等待自动加载")
        : kBuildCapacityDry;
}

void makeInstances(const PluginInstanceBuildContext &context, const QJsonObject &document, const BuildTables &tables,
                   PluginInstanceMap &instances)
{
    for (const auto &[key, parameters] : tables.parameters) {
        const QString effectId = tables.effectIds.at(key);
        const bool enabled = isEnabledPluginEffect(document, effectId);
        const PluginInstance *old = nullptr;
        if (context.current) {
            const auto found = context.current->find(key);
            if (found != context.current->end())
                old = &found->second;
        }
        // An unchanged effect keeps its instance, even one that failed, so applying the session
        // does not start a failed load again. The exception is an enabled effect whose old record
        // has no plug-in, control or error, which is what a copy passed over below leaves behind
        // while its effect is off.
        if (old && sameEffectIgnoringLatency(old->parameters, parameters)
            && !(enabled && !old->plugin && !old->control && old->error.isEmpty())) {
            PluginInstance reused = *old;
            reused.parameters = parameters;
            reused.key = key;
            instances.insert_or_assign(key, std::move(reused));
            continue;
        }
        PluginInstance fresh;
        fresh.parameters = parameters;
        fresh.key = key;
        fresh.originEffectId = key == effectId ? QString() : effectId;
        // The counter is raised before use: 7 becomes 8 and the instance is number 8. Without a
        // counter the number is 0.
        fresh.instanceNumber = context.serialCounter ? ++*context.serialCounter : 0;
        const bool isRetryTarget = !context.retryTarget.isEmpty() && key == context.retryTarget;
        // An effect's own instance is prepared even while the effect is off. A copy is prepared
        // only if its effect is on, it is the retry target, or its predecessor already had a
        // plug-in or control.
        if (enabled || key == effectId || isRetryTarget || (old && (old->plugin || old->control)))
            prepareInstance(context, fresh, key);
        // The local object moves into the map only after dispatch has seen it, so a job must not
        // keep the address it was given.
        instances.insert_or_assign(key, std::move(fresh));
    }
}

bool bindStages(const PluginInstanceBuildContext &context, const BuildTables &tables,
                const PluginInstanceMap &instances, std::vector<session::EffectNodeSpec> &stages, QString &error)
{
    for (session::EffectNodeSpec &stage : stages) {
        if (!isPluginStage(stage))
            continue;
        const auto name = tables.keyNames.find(stage.idHash);
        if (name == tables.keyNames.end()) {
            error = QStringLiteral("插件实例身份无法解析");
            return false;
        }
        const PluginInstance &instance = instances.at(name->second);
        stage.pluginReference = instance.plugin && context.stageWorker ? context.stageWorker(instance) : nullptr;
        if (pluginInstancePlaysDry(instance))
            stage.bypassed = true;
        if (!instance.plugin)
            continue;
        // Clamped while still 64 bits wide: a tail of 3000000000 frames becomes 2147483647, where
        // a bare cast would turn negative.
        stage.latencyFrames = std::int32_t(std::min<std::uint64_t>(instance.plugin->latencyFrames(), kMaxStageFrames));
        stage.tailFrames = std::int32_t(std::min<std::uint64_t>(instance.plugin->tailFrames(), kMaxStageFrames));
    }
    return true;
}

} // namespace

// Holding a plug-in or having a job current or queued rules out dry playback whatever the message
// says. Otherwise the exact text decides, so a message with anything added to it no longer counts
// as dry.
bool pluginInstancePlaysDry(const PluginInstance &instance)
{
    if (instance.plugin || (instance.control && (instance.control->currentJob || instance.control->queuedJob)))
        return false;
    return instance.error == kBuildModuleMissing || instance.error == kBuildCapacityDry
        || instance.error == pluginUnscannedMessage();
}

// By the time bindStages can fail, makeInstances may already have dispatched prepare jobs and
// raised the serial counter, and some stages may be bound; nothing here takes that back.
bool buildPluginInstances(const PluginInstanceBuildContext &context, const QJsonObject &document,
                          session::GraphSpec &description, PluginInstanceMap &instances, QString &error)
{
    BuildTables tables;
    registerSessionEffects(tables, document);
    if (!registerCopiesInGraph(tables, description, error) || !registerSoundEffectCopies(tables, document, description, error))
        return false;
    makeInstances(context, document, tables, instances);
    for (session::GraphChannel &channel : description.channels)
        if (!bindStages(context, tables, instances, channel.effects, error))
            return false;
    for (session::GraphSend &send : description.sends)
        if (!bindStages(context, tables, instances, send.effects, error))
            return false;
    for (session::GraphMix &mix : description.mixes)
        if (!bindStages(context, tables, instances, mix.effects, error))
            return false;
    return true;
}

} // namespace zolv::engine
