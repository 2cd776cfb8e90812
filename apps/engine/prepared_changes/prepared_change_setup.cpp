// The start of a session change that touches hosted plug-ins: every affected plug-in must be able to
// hand its state over; the change then waits in a transaction and a capture until fresh instances
// are prepared. A refusal here leaves nothing behind but the advanced operation counter.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/prepared_changes/pending_plugin_transaction.h"
#include "apps/engine/prepared_changes/plugin_impact_analysis.h"
#include "apps/engine/prepared_changes/prepared_change_marks.h"
#include "apps/engine/session_graph/document_effects.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/session_graph/sound_effect_slot_graphs.h"
#include "core/audio/engine/ownership/owner_state.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/graph/effect_slot_ids.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <chrono>

namespace zolv::engine {

namespace {

const QString kSessionRemoval = QStringLiteral("sessionRemoval");

// A monotonic clock, so that setting the system time neither expires a pending change nor prolongs
// it.
std::int64_t steadyClockNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QJsonObject refusal(const char *text, const QString &id)
{
    return makeResult(false, QString::fromUtf8(text) + id);
}

// A replacement record that carries the instance's parameters and recovery bookkeeping over.
PluginInstance replacementRecord(const QString &id, const PluginInstance &live, bool historyInvalidated,
                                 std::uint64_t &operationCounter)
{
    PluginInstance record;
    record.parameters = live.parameters;
    // An instance without an origin becomes its own origin, while a copy keeps the effect it was
    // made from. For "fx1" with an empty origin the record gets "fx1"; a copy "runtime:42" made
    // from "fx1" keeps "fx1", under which the captured parameters are found later.
    record.originEffectId = live.originEffectId.isEmpty() ? id : live.originEffectId;
    // Drawn from the counter that also numbers captures, so the two never share a number. A later
    // refusal does not give the number back.
    record.instanceNumber = ++operationCounter;
    record.automaticRecoveryAttempts = live.automaticRecoveryAttempts;
    record.automaticRecoveryQueuedAt = live.automaticRecoveryQueuedAt;
    record.softRecovery = live.softRecovery;
    record.recoveryJob = live.recoveryJob;
    // The replacement of such an instance starts in soft recovery and drops the recovery job
    // copied just above, whatever the live record held.
    if (historyInvalidated) {
        record.softRecovery = true;
        record.recoveryJob.reset();
    }
    return record;
}

QJsonObject effectParametersIn(const QJsonObject &document, const QString &effectId)
{
    for (const char *list : {"channels", "sends"}) {
        for (const QJsonValue &owner : document.value(QLatin1String(list)).toArray()) {
            for (const QJsonValue &effect : owner.toObject().value(QStringLiteral("effects")).toArray()) {
                if (effect.toObject().value(QStringLiteral("id")).toString() == effectId)
                    return effect.toObject().value(QStringLiteral("parameters")).toObject();
            }
        }
    }
    return {};
}

// Whether the effect the request removes is a hosted plug-in.
bool removesHostedPlugin(const QJsonObject &document, const QJsonObject &request)
{
    // An id that is missing from the request or the document finds no effect and counts as no
    // hosted plug-in.
    const std::optional<QJsonObject> effect = findEffectById(document, request.value(QStringLiteral("id")).toString());
    return effect && effect->value(QStringLiteral("type")) == QJsonValue(QStringLiteral("vst3"));
}

} // namespace

// Created on first use, also from const methods, so callers never meet a null state. The clock is
// set along with it; setPreparedChangeClock can replace it afterwards.
PreparedChangeState &Runtime::preparedState() const
{
    if (!m_preparedChanges) {
        m_preparedChanges = std::make_shared<PreparedChangeState>();
        m_preparedChanges->steadyNow = steadyClockNs;
    }
    return *m_preparedChanges;
}

const PreparedChangeState &Runtime::preparedChanges() const
{
    return preparedState();
}

// The same clock feeds a new transaction and the later deadline checks. Replacing it while a
// change is pending compares the old deadline with the new clock's time.
void Runtime::setPreparedChangeClock(std::function<std::int64_t()> steadyNow)
{
    preparedState().steadyNow = std::move(steadyNow);
}

// Records everything whose change would make the result stale: binding and session revisions,
// audio stop count, owner token, slot marks and plug-in generation. finishPreparedSessionChange
// compares each of them on later runs. Both objects stay local to the caller, which stores them in
// the prepared state only when the setup is complete.
std::shared_ptr<PluginCapture> Runtime::beginPreparedChange(const QString &kind, const QJsonObject &document,
                                                            std::shared_ptr<PendingPluginTransaction> &transaction)
{
    transaction = std::make_shared<PendingPluginTransaction>(preparedState().steadyNow());
    transaction->bindingRevision = m_routing.bindingRevision;
    transaction->audioStopCount = m_runningAudio.stopCount;
    transaction->ownerToken = ownership::tokenOf(std::uint32_t(m_audioState.ownershipClaim.wordValue()));
    transaction->slotSnapshot = soundEffectSlotMarks(m_seams.soundEffects->slotRoutes());

    auto capture = std::make_shared<PluginCapture>();
    // This number identifies the change to the outside: prepareSessionChange returns it and
    // attachPendingPluginReply matches it.
    capture->number = ++m_seams.plugins->operationCounter;
    capture->pluginGeneration = m_seams.plugins->pluginGeneration();
    capture->sessionRevision = m_routing.sessionRevision;
    capture->kind = kind;
    capture->document = document;
    capture->elapsed.start();
    return capture;
}

// Works on local objects until the very end, so each refusal can simply return: no job has been
// started and no prepared state stored. It then runs finishPreparedSessionChange once, and either
// reports the change as pending or returns the reply of a change that has already ended.
QJsonObject Runtime::prepareSessionChange(const QJsonObject &candidate, const QJsonObject &request, const QString &reason)
{
    PreparedChangeState &prepared = preparedState();
    const PluginImpact impact = analysePluginImpact(m_routing.sessionDocument, candidate, request, reason);
    std::uint64_t &counter = m_seams.plugins->operationCounter;
    const PluginInstanceMap &live = m_sessionGraph->pluginInstances;

    std::shared_ptr<PendingPluginTransaction> transaction;
    const std::shared_ptr<PluginCapture> capture = beginPreparedChange(reason, candidate, transaction);
    PendingPluginTransaction &change = *transaction;
    // Stored now and handed to applySessionGraph together with mixKeys when the change commits.
    change.useMixKeys = impact.sendRemovalOnly;
    capture->arguments = request;
    // An effect that leaves without a hosted plug-in behind it fades out in the running graph: its
    // mixes keep playing. Every other removal empties the mixes it reaches.
    const bool fadingEffectRemoval = request.value(QStringLiteral("action")) == QJsonValue(QStringLiteral("effect.remove"))
        && impact.affectedEffects.isEmpty() && !removesHostedPlugin(m_routing.sessionDocument, request);
    // Keys are collected for removals only; for every other reason mixKeys stays empty. The graph
    // works with hashes, so each mix id is hashed here.
    if (reason == kSessionRemoval && !fadingEffectRemoval) {
        for (const QString &mixId : impact.affectedMixes)
            change.mixKeys.push_back(session::fnv1a64(mixId));
    }
    // Checked before anything is gathered: an affected effect without a live plug-in has no state
    // to hand over, and the change cannot go on without it.
    for (const QString &effectId : impact.affectedEffects) {
        const auto instance = live.find(effectId);
        if (instance == live.end() || !instance->second.plugin)
            return refusal("受影响插件尚未准备，原配置保持不变：", effectId);
    }

    // An instance is affected through its own id or through its origin. If "fx1" is affected, the
    // live copy "runtime:42" with origin "fx1" is gathered as well, although no affected effect
    // bears that id.
    const QSet<QString> affected(impact.affectedEffects.begin(), impact.affectedEffects.end());
    for (const auto &[id, instance] : live) {
        if (!affected.contains(id) && !affected.contains(instance.originEffectId))
            continue;
        change.affectedInstanceIds.append(id);
        // A busy control refuses the whole change, since a capture would have to compete with the
        // current or queued job. This also applies to an instance without a plug-in.
        if (instance.control && (instance.control->currentJob || instance.control->queuedJob))
            return refusal("受影响插件控制繁忙，原配置保持不变：", id);
        // Only a copy can get here, as the affected effects themselves were checked above. It is
        // listed as affected but has nothing to capture or compare.
        if (!instance.plugin)
            continue;
        const HostedPlugin::Statistics statistics = instance.plugin->statistics();
        // The one case in which a plug-in that is not running may take part: a removal, status 10,
        // no fault, control available, neither disabled nor held. It needs no active state
        // snapshot and may carry an error text. With any other reason the same plug-in is refused.
        const bool history = reason == kSessionRemoval && statistics.status == 10 && !isFaultReason(statistics.faultReason)
            && statistics.controlAvailable && !instance.disabled && !instance.held();
        if (!history && !instance.plugin->supportsActiveStateSnapshot())
            return refusal("此插件不支持持续处理状态捕获，转移未执行；原配置保持不变：", id);
        // An open editor could change parameters while they are being captured, so it has to be
        // closed first. The refusal names the id and the status, so that the user can tell which
        // plug-in to restore.
        if (instance.editorState.value(QStringLiteral("editorOpen")).toBool() || !statistics.controlAvailable
            || (!history && !instance.error.isEmpty()) || instance.disabled || instance.held()
            || (!history && !isRunningStatus(statistics.status)))
            return refusal("请先关闭编辑器并恢复受影响插件，原配置保持不变：",
                           id + QStringLiteral(" (") + isolatedPluginStatusName(statistics.status) + QLatin1Char(')'));
        if (history)
            change.historyInvalidatedIds.append(id);
        // These marks let each later run notice a replaced plug-in, a new stream generation or a
        // changed parameter. They are taken for copies too, so a copy that moves also ends the
        // change.
        change.isolatedPlugins[id] = instance.plugin;
        change.streamGenerations[id] = instance.plugin->streamGeneration();
        change.statisticsMarks[id] = instance.plugin->statistics().parameterRevision;
        // State is captured from the affected effects alone; their copies are rebuilt from the
        // same parameters.
        if (affected.contains(id)) {
            capture->entries.emplace_back(id, instance.control);
            change.captureInstanceIds.append(id);
        }
    }
    // Copies follow the captured effects in the preparation order. With "fx1" affected and a live
    // copy "runtime:42", entries holds one item and captureInstanceIds two: one capture, then two
    // preparations.
    for (const QString &id : change.affectedInstanceIds) {
        if (!affected.contains(id) && change.isolatedPlugins.count(id))
            change.captureInstanceIds.append(id);
    }
    // Built from the complete list, so every id that the second phase visits has a record in
    // change.instances; at(id) there relies on this.
    for (const QString &id : change.captureInstanceIds)
        change.instances[id] = replacementRecord(id, live.at(id), change.historyInvalidatedIds.contains(id), counter);

    // Sound-effect slot copies of an affected effect are prepared as instances of their own.
    SoundEffectSlotRoutes slotRoutes = m_seams.soundEffects->slotRoutes();
    const SoundEffectSlotGraphs wiring([this](const QJsonObject &options, QString &text) {
        return m_seams.soundEffects->checkPlayOptions(options, text);
    });
    session::GraphSpec slotDescription;
    QString error;
    // Wires the candidate with the current slot routes, which shows the copies the new graph will
    // need. The routes are a local copy, so the live ones are not touched. A candidate that cannot
    // be wired is refused with the wiring's own error.
    if (!wiring.wire(candidate, slotRoutes, slotDescription, error))
        return makeResult(false, error);
    // Graph stages carry only hashes; this map leads from a hash back to the effect id in the
    // document, for hosted plug-ins alone.
    std::map<std::uint64_t, QString> pluginKeys;
    for (const char *list : {"channels", "sends", "mixes"}) {
        for (const QJsonValue &owner : candidate.value(QLatin1String(list)).toArray()) {
            for (const QJsonValue &effect : owner.toObject().value(QStringLiteral("effects")).toArray()) {
                if (effect.toObject().value(QStringLiteral("type")).toString() == QLatin1String("vst3")) {
                    const QString id = effect.toObject().value(QStringLiteral("id")).toString();
                    pluginKeys[session::fnv1a64(id)] = id;
                }
            }
        }
    }
    // Adds a copy only if its origin is an affected hosted plug-in. Stage key 42 gives the id
    // "runtime:42". A copy that already has a record, from a live instance or an earlier call, is
    // left alone, so its recovery bookkeeping survives and nothing is prepared twice.
    const auto addRuntimeCopy = [&](std::uint64_t stageKey, std::uint64_t originKey) {
        const auto origin = pluginKeys.find(originKey);
        if (origin == pluginKeys.end() || !affected.contains(origin->second))
            return;
        const QString copyId = QStringLiteral("runtime:") + QString::number(stageKey);
        if (change.instances.count(copyId))
            return;
        PluginInstance record;
        record.originEffectId = origin->second;
        const auto liveOrigin = live.find(origin->second);
        record.parameters = liveOrigin != live.end() ? liveOrigin->second.parameters : effectParametersIn(candidate, origin->second);
        record.instanceNumber = ++counter;
        change.instances[copyId] = record;
        // A copy made here has no marks and no capture entry, because there is no running plug-in
        // behind it. It goes to the end of the list, is only prepared, and takes the state
        // captured from its origin.
        change.captureInstanceIds.append(copyId);
        change.affectedInstanceIds.append(copyId);
    };
    const auto addSlotCopies = [&](const std::vector<session::EffectNodeSpec> &stages) {
        for (const session::EffectNodeSpec &stage : stages) {
            // A source effect of 0 means that the stage is not a copy, so there is no origin to
            // look up.
            if (stage.kind == session::EffectKind::Vst3 && stage.sourceEffectId != 0)
                addRuntimeCopy(stage.idHash, stage.sourceEffectId);
        }
    };
    for (const session::GraphChannel &channel : slotDescription.channels)
        addSlotCopies(channel.effects);
    for (const session::GraphSend &send : slotDescription.sends)
        addSlotCopies(send.effects);

    session::GraphSpec description;
    // A second description, from the candidate document alone. Without the slot wiring its stages
    // carry the hashes of the document's own effects, which the copies below are derived from.
    if (!session::checkSessionDocument(candidate, description, error))
        return makeResult(false, error);
    // Stays empty when the candidate has no built-in effects source; the copies below are then
    // skipped altogether.
    std::optional<std::uint64_t> effectsSource;
    for (const QJsonValue &value : candidate.value(QStringLiteral("sources")).toArray()) {
        const QJsonObject source = value.toObject();
        if (source.value(QStringLiteral("kind")).toString() == QLatin1String("effects")
            && source.value(QStringLiteral("identity")).toString() == QLatin1String("builtin:effects"))
            effectsSource = session::fnv1a64(source.value(QStringLiteral("id")).toString());
    }
    const auto addEffectSourceCopies = [&](const std::vector<session::EffectNodeSpec> &stages) {
        for (const session::EffectNodeSpec &stage : stages) {
            // The key is the hash of the effect id belonging to slot 0, and the stage's own hash
            // is the origin. The routes are not consulted, so this copy is prepared even when no
            // slot is playing.
            if (stage.kind == session::EffectKind::Vst3)
                addRuntimeCopy(session::fnv1a64(session::effectSlotEffectId(0, stage.idHash)), stage.idHash);
        }
    };
    if (effectsSource) {
        // Channels are walked first because a send is matched by its channel: only sends of
        // channels that carry the effects source get copies. A send of another channel adds none.
        std::vector<std::uint64_t> effectChannels;
        for (const session::GraphChannel &channel : description.channels) {
            if (std::find(channel.sourceIds.begin(), channel.sourceIds.end(), *effectsSource) == channel.sourceIds.end())
                continue;
            effectChannels.push_back(channel.id);
            addEffectSourceCopies(channel.effects);
        }
        for (const session::GraphSend &send : description.sends) {
            if (std::find(effectChannels.begin(), effectChannels.end(), send.channelId) != effectChannels.end())
                addEffectSourceCopies(send.effects);
        }
    }

    // From here on the change is pending. Both parts are stored before the first run, which does
    // nothing unless it finds the two together.
    prepared.transaction = std::move(transaction);
    prepared.capture = capture;
    finishPreparedSessionChange();
    // The first run may already have ended the change. commitSessionDocument then cleared the
    // prepared state and left its answer in capture->reply, which the local pointer keeps
    // readable.
    if (prepared.capture) {
        publishState(true);
        return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("pendingPluginCapture"), double(capture->number)}};
    }
    return capture->reply;
}

// Sets up the same two phases for an unmute, with the current document as the candidate. Ids
// without a live plug-in are skipped instead of refused. The return value is the capture number
// while the change is pending; 0 means that it ended within the first run, whether it succeeded or
// failed.
std::uint64_t Runtime::startMicPrivacyRecovery(const QStringList &ids)
{
    PreparedChangeState &prepared = preparedState();
    std::uint64_t &counter = m_seams.plugins->operationCounter;
    const PluginInstanceMap &live = m_sessionGraph->pluginInstances;
    std::shared_ptr<PendingPluginTransaction> transaction;
    const std::shared_ptr<PluginCapture> capture =
        beginPreparedChange(QStringLiteral("micPrivacyRecover"), m_routing.sessionDocument, transaction);
    PendingPluginTransaction &change = *transaction;
    // Taken now because no reply is attached yet; the privacy check in each run compares it.
    change.ownerGeneration = m_routing.ownerGeneration;
    for (const QString &id : ids) {
        const auto instance = live.find(id);
        if (instance == live.end() || !instance->second.plugin)
            continue;
        change.affectedInstanceIds.append(id);
        change.isolatedPlugins[id] = instance->second.plugin;
        change.streamGenerations[id] = instance->second.plugin->streamGeneration();
        change.statisticsMarks[id] = instance->second.plugin->statistics().parameterRevision;
        capture->entries.emplace_back(id, instance->second.control);
        change.captureInstanceIds.append(id);
        // The history flag is false here, so the record keeps the live recovery job and soft
        // recovery setting.
        change.instances[id] = replacementRecord(id, instance->second, false, counter);
    }

    prepared.transaction = std::move(transaction);
    prepared.capture = capture;
    finishPreparedSessionChange();
    return prepared.capture == capture ? capture->number : 0;
}

} // namespace zolv::engine
