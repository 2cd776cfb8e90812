// "sessionEdit" and "sessionCommit": one edit, or a whole submitted document, reaches the running
// graph by the cheapest road that is safe for it. A fader, limiter switch or effect knob changes
// the running graph with one acknowledged command; anything else rebuilds it through
// applySessionGraph. Whatever road was taken, a change that is in force is undoable and saved, also
// when a step after it failed.

#include "apps/engine/runtime/runtime.h"

#include "apps/engine/control/control_reply.h"
#include "apps/engine/device_work/audio_device_control.h"
#include "apps/engine/session_edits/session_edit_checks.h"
#include "apps/engine/session_graph/document_effects.h"
#include "apps/engine/session_graph/session_graph_state.h"
#include "apps/engine/session_graph/sound_effect_slot_graphs.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/audio/graph/module_building/native_parameter_events.h"
#include "core/session/common/string_hash.h"
#include "core/session/document/panel_scene.h"
#include "core/session/document/session_operations.h"
#include "core/session/graph/effect_slot_ids.h"
#include "core/session/migration/stored_document_migration.h"

#include <vector>

namespace zolv::engine {

namespace {

const QString kEditSessionRemoval = QStringLiteral("sessionRemoval");
constexpr int kEditSchemaVersion = 5;

// Steps before the road: the edit applied to the working document, or the submitted document
// migrated into it. A reply when the request ends here.
std::optional<QJsonObject> prepareWorkingDocument(const QString &op, const QJsonObject &args,
                                                  const QJsonObject &before, QJsonObject &working,
                                                  PluginHosting &plugins)
{
    // Both branches write only to the caller's `working` copy, so a reply returned from here
    // leaves the session document in force as it was.
    QString error;
    if (op == QLatin1String("sessionCommit")) {
        const QJsonValue version = args.value(QStringLiteral("schemaVersion"));
        // Exactly two arguments are accepted, and the version must be a JSON number: 5 and 5.0
        // pass because JSON numbers are compared as doubles, while the text "5" or a third key
        // ends the request before migration starts.
        if (args.size() != 2 || !version.isDouble() || version.toDouble() != kEditSchemaVersion
            || !args.value(QStringLiteral("document")).isObject())
            return makeResult(false, QStringLiteral("图提交需要版本 5 和完整 document"));
        if (!session::migrateStoredDocument(working, args.value(QStringLiteral("document")).toObject(), error, true))
            return makeResult(false, error);
        return std::nullopt;
    }
    QJsonObject operation = args;
    // `take` removes "action" from this copy of the arguments, so applySessionOperation receives
    // the operation's own fields without it.
    const QJsonValue action = operation.take(QStringLiteral("action"));
    if (!action.isString())
        return makeResult(false, QStringLiteral("矩阵操作需要 action"));
    if (!session::applySessionOperation(working, action.toString(), operation, error))
        return makeResult(false, error);
    if (action.toString() == QLatin1String("effect.duplicate")) {
        // The source is looked up in the document from before the edit. An object left in `result`
        // by the plug-in side ends the request, and the duplicate already made in `working` is
        // then dropped with that copy. An empty object lets the edit continue.
        const std::optional<QJsonObject> source = findEffectById(before, operation.value(QStringLiteral("id")).toString());
        if (source && source->value(QStringLiteral("type")) == QJsonValue(QStringLiteral("vst3"))) {
            QJsonObject result;
            plugins.duplicatePluginState(result, operation, source->value(QStringLiteral("enabled")).toBool(false));
            if (!result.isEmpty())
                return result;
        }
    }
    return std::nullopt;
}

// The slot alias under which a sound-effect slot's copy of the effect keeps its module.
QString slotAliasOf(std::uint64_t effectKey)
{
    // The hash is written as decimal text behind the prefix. applyParametersLive looks this text
    // up in the same table that holds modules under their plain effect ids.
    return QStringLiteral("runtime:") + QString::number(session::fnv1a64(session::effectSlotEffectId(0, effectKey)));
}

} // namespace

bool Runtime::liveAudioRunning() const
{
    // Either source of running audio is enough. The device control pointer may be null, so it is
    // tested before its flag is read.
    return m_audioState.running || (m_boundDeviceWork.audioDeviceControl && m_boundDeviceWork.audioDeviceControl->audioRunning);
}

QJsonObject Runtime::sessionEditCommand(const QString &op, const QJsonObject &args)
{
    // `before` stays untouched through the whole request: it is the base for the edit, the
    // document the shape is judged against and the state handed to the reply at the end.
    const QJsonObject before = m_routing.sessionDocument;
    QJsonObject working = before;
    if (const std::optional<QJsonObject> reply = prepareWorkingDocument(op, args, before, working, *m_seams.plugins))
        return *reply;

    const SessionEditShape shape = SessionEditShape::of(op, args, before);
    if (shape.isRefusedRemoval())
        return makeResult(false, QStringLiteral("删除仅接受明确 action 和 id"));
    // Removals and switches may concern hosted plug-ins: the session patch takes them and answers.
    if (shape.removal && !shape.levelsOnly && !shape.limiterEnableOnly)
        return applySessionPatch(working, args, kEditSessionRemoval);

    QString error;
    bool inForce = applySessionEditRoads(shape, args, working, error);
    // The mute's result replaces `inForce`. If the flush fails, the render migration below is
    // skipped and the reply is built with the mute's error text.
    if (inForce && shape.needsOutputFlush())
        inForce = engageEmergencyMute(true, true, error, true);
    if (inForce && shape.movesApplicationRender())
        m_seams.externalSources->migrateSelectedApplicationRender();
    return sessionChangeReply(before, inForce, error);
}

bool Runtime::applySessionEditRoads(const SessionEditShape &shape, const QJsonObject &args,
                                    const QJsonObject &working, QString &error)
{
    // A live road has three outcomes. NotApplied means the command does not fit the present state,
    // and control falls through to the rebuild. Applied and Failed both end here, so a command the
    // engine refused is not followed by a rebuild.
    if (!shape.commit && shape.isParametersOnly()) {
        const LiveEdit parameters = applyParametersLive(args, working, error);
        if (parameters != LiveEdit::NotApplied)
            return parameters == LiveEdit::Applied;
    }
    // The two shapes exclude each other: one needs a patch of "gainDb" or "muted", the other
    // exactly "protection". Passing limiterEnableOnly is therefore enough to choose the engine
    // command.
    if (shape.levelsOnly || shape.limiterEnableOnly) {
        const LiveEdit levels = applyLevelsLive(working, shape.limiterEnableOnly, error);
        if (levels != LiveEdit::NotApplied)
            return levels == LiveEdit::Applied;
    }
    // Panel scene settings come after the graph because they apply to a graph that was accepted;
    // if that step fails, the edit is reported as not in force.
    if (!applySessionGraph(working, error, shape.commit))
        return false;
    return applyPanelSceneSettings(error);
}

Runtime::LiveEdit Runtime::applyParametersLive(const QJsonObject &args, const QJsonObject &working, QString &error)
{
    WasapiAudio *engine = runningEngine();
    SessionGraphState &state = *m_sessionGraph;
    // The command is addressed by graph key, so the recorded graph must be the one this engine
    // runs now. The weak pointer must still lead to the same engine, and the key must be non-zero
    // and equal to the engine's. A graph recorded under key 7 while the engine reports 8 takes the
    // rebuild.
    if (!engine || !liveAudioRunning() || !state.graphApplied || m_seams.tuning->isComparisonRunning()
        || m_seams.deviceWork->isAudioEngaged() || state.graphEngine.lock().get() != engine || state.graphKey == 0
        || state.graphKey != engine->monitorBindingKey())
        return LiveEdit::NotApplied;
    const QString effectId = args.value(QStringLiteral("id")).toString();
    const std::optional<QJsonObject> effect = findEffectById(working, effectId);
    if (!effect)
        return LiveEdit::NotApplied;
    const QJsonObject parameters = effect->value(QStringLiteral("parameters")).toObject();
    // `changed` holds just the submitted keys and selects the branch, while `parameters` is the
    // effect's full set after the edit and supplies the values. A patch with "strength" alone thus
    // still sends the attenuation found in the working document.
    const QJsonObject changed = args.value(QStringLiteral("patch")).toObject().value(QStringLiteral("parameters")).toObject();
    const std::uint64_t effectKey = session::fnv1a64(effectId);
    bool appliedLive = false;
    bool accepted = true;
    if (effect->value(QStringLiteral("type")) == QJsonValue(QStringLiteral("oss.denoise")) && isDenoiseOnlyPatch(changed.keys())) {
        accepted = engine->updateDenoise(state.graphKey, effectKey,
                                         float(parameters.value(QStringLiteral("strength")).toDouble(0.0)),
                                         float(parameters.value(QStringLiteral("residualAttenuationDb")).toDouble(0.0)),
                                         appliedLive, error);
    } else {
        // The command below reaches one effect key and one module instance. An effect that also
        // has a module under the slot alias would leave that copy behind, so it goes to the
        // rebuild, as does an effect with no record or with parameters that cannot be mapped to
        // events.
        const auto record = state.nativeModules.find(effectId);
        std::vector<session::ParameterEvent> events;
        if (record == state.nativeModules.end() || state.nativeModules.count(slotAliasOf(effectKey)) != 0
            || !session::mapNativeParameterEvents(record->second, parameters, events))
            return LiveEdit::NotApplied;
        accepted = engine->updateEffectParameters(state.graphKey, effectKey, record->second.instance.get(), events,
                                                  appliedLive, error);
        // The record must follow what the engine now runs, because module records are compared by
        // their parameters. It is left alone when nothing was applied, so it does not run ahead of
        // the sound.
        if (accepted && appliedLive) {
            record->second.parameters = parameters;
            if (record->second.typeId.startsWith(QLatin1String("free.")))
                record->second.updatedLive = 1;
        }
    }
    if (!accepted) {
        latchAudioFault(error, false);
        return LiveEdit::Failed;
    }
    // Accepted without being applied is no fault: nothing is latched or committed, and the caller
    // rebuilds the graph from the same working document.
    if (!appliedLive)
        return LiveEdit::NotApplied;
    commitLiveDocument(working);
    return LiveEdit::Applied;
}

Runtime::LiveEdit Runtime::applyLevelsLive(const QJsonObject &working, bool limiter, QString &error)
{
    WasapiAudio *engine = runningEngine();
    if (!engine || !liveAudioRunning())
        return LiveEdit::NotApplied;
    // The routes are held in a local and handed back after the engine has accepted, so a failed
    // wiring or a refused command does not assign them.
    SoundEffectSlotRoutes slotRoutes = m_seams.soundEffects->slotRoutes();
    session::GraphSpec description;
    const SoundEffectSlotGraphs wiring([this](const QJsonObject &options, QString &text) {
        return m_seams.soundEffects->checkPlayOptions(options, text);
    });
    // A wiring error ends the edit as Failed instead of falling through to a rebuild. No audio
    // fault is latched, since the engine has not been sent anything yet.
    if (!wiring.wire(working, slotRoutes, description, error))
        return LiveEdit::Failed;
    bool accepted = false;
    if (limiter) {
        std::vector<session::LimiterToggle> toggles;
        // The switch state of each mix in the wired description is sent, not just that of the
        // edited one, so the engine receives the whole set in one command.
        for (const session::GraphMix &mix : description.mixes)
            toggles.push_back(session::LimiterToggle{mix.id, std::uint8_t(mix.limiterEnabled ? 1 : 0)});
        accepted = engine->setLimiterToggles(toggles, error);
    } else {
        accepted = engine->updateMixLevels(description, error);
    }
    if (!accepted) {
        latchAudioFault(error, false);
        return LiveEdit::Failed;
    }
    commitLiveDocument(working);
    m_seams.soundEffects->assignSlotRoutes(slotRoutes);
    if (!limiter) {
        // The engine's two mix targets follow the document's levels; a target the panel scene
        // cannot read keeps what it had.
        followDocumentPanel();
    }
    return LiveEdit::Applied;
}

void Runtime::commitLiveDocument(const QJsonObject &working)
{
    // The comparison has to precede the assignment. Setting a fader to the value it already has
    // leaves the revision at, say, 12; a real change makes it 13. The live roads call this after
    // the engine accepted.
    if (working != m_routing.sessionDocument)
        ++m_routing.sessionRevision;
    m_routing.sessionDocument = working;
}

} // namespace zolv::engine
