/*
 * Turns requests from the control side into ControlCommand records and hands each to
 * submitControlCommand, which posts it and waits for the engine thread. Requests that can be
 * judged here are checked first, so a refusal leaves the engine untouched. Commands carry raw
 * pointers; for clips and graphs the shared owners go into tables of Data under a fresh key before
 * the post. They are erased here only if the command did not enter the ring; otherwise
 * collectRetired drops them once the engine thread has handed the key back. The inspection setters
 * bypass the ring and write atomics directly.
 */
#include "core/audio/engine/block/effect_play_request.h"
#include "core/audio/engine/block/effect_stream_reader.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/block/monitor_stage.h"
#include "core/session/graph/graph_spec.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace zolv::engine {

namespace {

// Starts from a default-built command, so a caller sets just the fields its kind uses. The
// sequence and epoch are filled in later by stampAndPost.
ControlCommand commandOf(std::uint32_t kind)
{
    ControlCommand command;
    command.kind = kind;
    return command;
}

// Both ends are allowed: 0.0 and 1.0 pass, while 1.01, negative values, NaN and infinities fail.
bool isUnitGain(float gain)
{
    return std::isfinite(gain) && gain >= 0.0f && gain <= 1.0f;
}

// Applied to offsets that count single samples: 4800 passes and 4801 does not. A negative even
// number passes here too; the range tests in regionValid are what reject it.
bool isEven(std::int64_t value)
{
    return value % 2 == 0;
}

// The keys are separate atomics read one after another. A key of 0 would match a source whose key
// is 0, so both callers rule out 0 before they ask.
bool isBuiltinSource(const WasapiAudio::Data &data, std::uint64_t key)
{
    return key == data.microphoneSourceKey.load() || key == data.musicSourceKey.load()
        || key == data.systemSourceKey.load() || key == data.effectsSourceKey.load();
}

// Whether a physical input of the running input plan captures this source.
bool physicallyCaptured(const WasapiAudio::Data &data, std::uint64_t key)
{
    // A key without a table entry, or an entry without a plan, counts as no physical capture.
    const auto plan = data.inputPlans.find(data.postedInputPlanKey);
    if (plan == data.inputPlans.end() || !plan->second)
        return false;
    const auto &bindings = plan->second->bindings;
    return std::any_of(bindings.begin(), bindings.end(),
                       [key](const InputBinding &binding) { return binding.sourceKey == key; });
}

// Offsets count samples and must satisfy 0 <= regionStart <= playStart < regionEnd <= available,
// all three even. With 96000 samples, 0 / 48000 / 96000 passes; an end of 96002, or a playStart
// equal to the end, fails. The fades are checked for sign alone, not against the length of the
// region.
bool regionValid(std::uint32_t slot, const EffectPlayRequest &request)
{
    // This test has to come first: the next statement dereferences the reader whenever there are
    // no in-memory samples.
    if (slot >= kEffectSlotCount || (!request.samples && !request.reader) || request.cueIndex > 31)
        return false;
    // When a request carries both, the in-memory samples set the length.
    const std::int64_t available = request.samples ? std::int64_t(request.samples->size())
                                                   : request.reader->totalSamples();
    return request.regionStart >= 0 && isEven(request.regionStart) && request.playStart >= request.regionStart
        && isEven(request.playStart) && request.regionEnd > request.playStart && isEven(request.regionEnd)
        && request.regionEnd <= available && request.fadeInFrames >= 0 && request.fadeOutFrames >= 0;
}

// A graph input the clip may feed: a source of the installed graph that nothing else feeds.
bool targetFree(const WasapiAudio::Data &data, std::uint32_t slot, const EffectPlayRequest &request)
{
    const std::uint64_t key = request.targetSourceKey;
    if (request.preview)
        return false;
    // Without an installed graph there is no input to feed, so the answer is no rather than an
    // error of its own.
    const auto graph = data.graphs.find(data.installedGraphKey.load());
    if (graph == data.graphs.end() || !graph->second || !data.graphCommands->hasSource(*graph->second, key))
        return false;
    if (isBuiltinSource(data, key) || data.sourceCapturedByApplication(key) || physicallyCaptured(data, key))
        return false;
    // playingSlotSources keeps the target of the last clip queued on a slot, so an entry counts
    // only while that slot's bit is set in the mask. The slot being started is skipped, which lets
    // it restart on the source it already feeds. With mask 0b0101 and slot 0 starting, only slot 2
    // is compared.
    const std::uint8_t playing = data.occupiedSlotMask.load();
    for (std::uint32_t other = 0; other < kEffectSlotCount; ++other)
        if (other != slot && (playing >> other & 1) && data.playingSlotSources[other] == key)
            return false;
    return true;
}

// Needs a request that passed regionValid: the casts to unsigned rely on its offsets and fades not
// being negative. pcm and reader are borrowed pointers, kept alive by the table entries playEffect
// makes under the same key.
EffectSlot slotFor(const EffectPlayRequest &request, std::uint64_t key)
{
    EffectSlot slot;
    slot.pcm = request.samples ? request.samples->data() : nullptr;
    slot.reader = request.reader.get();
    slot.position = std::uint64_t(request.playStart);
    slot.loopStart = std::uint64_t(request.regionStart);
    slot.end = std::uint64_t(request.regionEnd);
    slot.fadeInFrames = std::uint64_t(request.fadeInFrames);
    slot.fadeOutFrames = std::uint64_t(request.fadeOutFrames);
    slot.gain = request.gain;
    slot.sendGainA = request.monitorGain;
    slot.sendGainB = request.liveGain;
    slot.cueIndex = request.cueIndex;
    slot.preview = request.preview;
    slot.loop = request.loop;
    slot.active = 1;
    // A preview does not stop other clips, even when the request asks for it.
    slot.exclusive = request.stopOthers && !request.preview;
    // The key travels with the slot so that it can come back through retiredEffectSlots, where
    // collectRetired releases the samples and the reader.
    slot.retireId = key;
    slot.targetSourceId = request.targetSourceKey;
    return slot;
}

// Mix levels may amplify, unlike clip gains: 8.0 still passes. Id 0 is refused.
bool levelValid(std::uint64_t key, float gain)
{
    return key != 0 && std::isfinite(gain) && gain >= 0.0f && gain <= 8.0f;
}

// Copies the entries of one level table; false when they do not fit or one is invalid.
template <typename Entries, typename Gain, typename Mute>
bool copyLevels(const Entries &entries, std::span<LevelEntry> table, std::uint64_t &count, Gain gainOf, Mute muteOf)
{
    // Checked before the first write, so the loop cannot run past the fixed table. A bad entry
    // further on leaves the table half filled, which does no harm as the caller then drops the
    // whole command.
    if (entries.size() > table.size())
        return false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!levelValid(entries[i].id, gainOf(entries[i])))
            return false;
        table[i] = LevelEntry{entries[i].id, gainOf(entries[i]), std::uint8_t(muteOf(entries[i]) ? 1 : 0)};
    }
    // Set last, so a rejected list does not change the count.
    count = entries.size();
    return true;
}

} // namespace

// This kind needs a receipt, and the submission waits for every lane of the plan even when both
// flush flags are false.
bool WasapiAudio::applyMixSettings(const session::MixSettings &settings, bool flushMonitor, bool flushLive,
                                   QString &error, bool keepComparison)
{
    ControlCommand command = commandOf(CommandMixSettings);
    command.settings = settings;
    command.restartMonitorLanes = flushMonitor;
    command.restartOtherLanes = flushLive;
    command.keepComparison = keepComparison;
    return submitControlCommand(command, error);
}

// The call waits for lanes to flush just where monitor or live is set; with both false it returns
// once the engine thread has applied the mute.
bool WasapiAudio::engageEmergencyMute(bool monitor, bool live, QString &error, bool resetProcessing)
{
    ControlCommand command = commandOf(CommandEmergencyMute);
    command.restartMonitorLanes = monitor;
    command.restartOtherLanes = live;
    command.resetVoiceChain = resetProcessing;
    return submitControlCommand(command, error);
}

// The command carries a bare pointer and no table here keeps the capture alive, so its lifetime is
// the caller's concern.
bool WasapiAudio::setExternalCapture(std::uint32_t slot, ExternalMusic *capture, QString &error)
{
    if (slot > 1)
        return false;
    ControlCommand command = commandOf(CommandExternalCapture);
    command.slotIndex = std::int32_t(slot);
    command.capture = capture;
    // The flag makes the submission wait for flushes; for this kind the wait covers every lane,
    // not just the monitor ones.
    command.restartMonitorLanes = 1;
    return submitControlCommand(command, error);
}

// Checks first, then registers the owners, then posts. The result says whether the engine
// confirmed the command, while queued says whether it entered the ring, and only queued decides
// who keeps the samples.
bool WasapiAudio::playEffect(std::uint32_t slot, const EffectPlayRequest &request, QString &error)
{
    Data &data = *m_data;
    if (!regionValid(slot, request)) {
        error = QStringLiteral("音效 PCM 区间或标识无效");
        return false;
    }
    // The latch is a plain byte that may be absent, hence the null test and the atomic_ref.
    if (data.safetyMuteLatch && std::atomic_ref<std::uint8_t>(*data.safetyMuteLatch).load()) {
        error = QStringLiteral("紧急静音期间不能播放音效");
        return false;
    }
    if (!isUnitGain(request.gain) || !isUnitGain(request.monitorGain) || !isUnitGain(request.liveGain)) {
        error = QStringLiteral("音效增益无效");
        return false;
    }
    // A target of 0 names no graph input, so there is nothing to check for a clash.
    if (request.targetSourceKey != 0 && !targetFree(data, slot, request)) {
        error = QStringLiteral("音效处理图输入不存在、被占用或监听错误接入正式发送");
        return false;
    }
    // fetch_add returns the value before the addition: with the counter at 41 the key is 42.
    // Graphs draw from the same counter.
    const std::uint64_t key = data.objectKeyCounter.fetch_add(1) + 1;
    // The owners must be in place before the post, because the engine thread may use the raw
    // pointers as soon as the command is in the ring.
    data.effectPcmSources[key] = request.samples;
    if (request.reader)
        data.effectReaders[key] = request.reader;
    ControlCommand command = commandOf(CommandPlayEffect);
    command.slotIndex = std::int32_t(slot);
    command.effectSlot = slotFor(request, key);
    bool queued = false;
    const bool applied = submitControlCommand(command, error, &queued);
    // A command that was queued but not confirmed may still have reached the engine thread, so its
    // owners stay even when applied is false.
    if (queued) {
        data.playingSlotSources[slot] = request.targetSourceKey;
    } else {
        data.effectPcmSources.erase(key);
        data.effectReaders.erase(key);
    }
    return applied;
}

// Sets no restart flag, so the call returns once the command is applied, without waiting for
// buffered audio to be flushed. stopAllEffects behaves the same way.
bool WasapiAudio::stopEffectSlot(std::int32_t cue, bool preview, QString &error)
{
    ControlCommand command = commandOf(CommandStopEffectSlot);
    command.cueIndex = cue;
    command.option = preview;
    return submitControlCommand(command, error);
}

bool WasapiAudio::stopAllEffects(QString &error)
{
    ControlCommand command = commandOf(CommandStopAllEffects);
    return submitControlCommand(command, error);
}

// Moves the graph out of the caller's holder at once, so the holder is empty afterwards even if
// the installation is refused.
bool WasapiAudio::installSessionGraph(std::shared_ptr<session::SessionGraph> &graphHolder,
                                      const std::array<std::uint64_t, kRoleIdCount> &graphKeys, QString &error,
                                      bool flushOutputs, std::span<const std::uint64_t> clearedMixes,
                                      const session::EffectCarryOver &handover)
{
    Data &data = *m_data;
    std::shared_ptr<session::SessionGraph> graph = std::move(graphHolder);
    if (!graph) {
        error = QStringLiteral("处理图尚未准备");
        return false;
    }
    // Must precede the copy below, which has no bound of its own on clearedMixIds.
    if (clearedMixes.size() > kClearedMixEntries) {
        error = QStringLiteral("清空混音组数量超限");
        return false;
    }
    ControlCommand command = commandOf(CommandInstallGraph);
    command.clearedMixCount = std::uint32_t(clearedMixes.size());
    std::copy(clearedMixes.begin(), clearedMixes.end(), command.clearedMixIds.begin());
    command.newGraph = graph.get();
    command.roleIds = graphKeys;
    // One key names both the graph and its monitor stage, so that retiring it releases the two
    // together.
    command.targetKey = data.objectKeyCounter.fetch_add(1) + 1;
    command.restartMonitorLanes = command.restartOtherLanes = flushOutputs;
    // Effect state is carried over only when nothing is flushed: a single cleared mix is enough to
    // leave stateTransfer at its default.
    if (!flushOutputs && clearedMixes.empty())
        command.stateTransfer = handover;

    std::shared_ptr<private_audio::MonitorStage> stage;
    // The stage is allocated on this thread and sized from the graph, so it has to be built before
    // the graph is moved into its table. If memory runs out here, no table entry exists yet and
    // nothing needs undoing.
    try {
        stage = std::make_shared<private_audio::MonitorStage>(data.graphCommands->largestLatencyFrames(*graph));
    } catch (const std::bad_alloc &) {
        error = QStringLiteral("监听延迟补偿内存不足");
        return false;
    }
    command.newMonitorStage = stage.get();
    const std::uint64_t key = command.targetKey;
    data.graphs[key] = std::move(graph);
    data.graphStages[key] = std::move(stage);
    bool queued = false;
    const bool applied = submitControlCommand(command, error, &queued);
    if (!queued) {
        data.graphs.erase(key);
        data.graphStages.erase(key);
    }
    return applied;
}

// Prepares a copy, so the caller's description stays as it was given.
bool WasapiAudio::updateMixLevels(const session::GraphSpec &description, QString &error)
{
    Data &data = *m_data;
    session::GraphSpec prepared = description;
    ControlCommand command = commandOf(CommandMixLevels);
    // The chain stops at the first failure. The tables filled up to then sit in a local command
    // that is not posted, so the engine sees all three lists or none.
    const bool valid = data.graphCommands->prepareDescription(prepared)
        && copyLevels(prepared.channels, command.channelLevels, command.channelLevelCount,
                      [](const session::GraphChannel &c) { return c.gain; },
                      [](const session::GraphChannel &c) { return c.muted; })
        && copyLevels(prepared.sends, command.sendLevels, command.sendLevelCount,
                      [](const session::GraphSend &s) { return s.gain; },
                      [](const session::GraphSend &s) { return s.disabled; })
        && copyLevels(prepared.mixes, command.mixLevels, command.mixLevelCount,
                      [](const session::GraphMix &m) { return m.gain; },
                      [](const session::GraphMix &m) { return m.muted; });
    if (!valid) {
        error = QStringLiteral("音量参数或通道数量无效，未执行");
        return false;
    }
    return submitControlCommand(command, error);
}

// The result and appliedLive answer different questions: true means the engine applied the command
// in sequence, appliedLive that it did not refuse the change in place. A refusal leaves the
// command's number in inPlaceRefusedSequence: for command 57, a stored 57 gives false and a stored
// 56 gives true.
bool WasapiAudio::setEffectBypass(std::uint64_t graphKey, std::uint64_t effectKey, bool enabled, bool &appliedLive,
                                  QString &error)
{
    appliedLive = false;
    ControlCommand command = commandOf(CommandEffectBypass);
    command.targetKey = graphKey;
    command.effectId = effectKey;
    command.enabled = enabled;
    if (!submitControlCommand(command, error))
        return false;
    appliedLive = m_data->inPlaceRefusedSequence.load() != command.sequence;
    return true;
}

// True with appliedLive false covers three cases: the list cannot be staged, the staging area is
// still taken, or the engine refused the change in place.
bool WasapiAudio::updateEffectParameters(std::uint64_t graphKey, std::uint64_t effectKey, const void *module,
                                         std::span<const session::ParameterEvent> events, bool &appliedLive,
                                         QString &error)
{
    Data &data = *m_data;
    appliedLive = false;
    if (events.empty() || events.size() > kStagedParameterEntries)
        return true; // the caller rebuilds instead
    // The staging area has one owner: a parameter command of this generation not yet applied.
    if (data.stagedGeneration == data.appliedGeneration.load() && data.stagedSequence > data.appliedSequence.load())
        return true;
    // The events travel through Data rather than in the command, so they must be written before
    // the post.
    data.stagedModuleContext = module;
    data.stagedParameterCount = std::uint32_t(events.size());
    std::copy(events.begin(), events.end(), data.stagedParameters.begin());
    ControlCommand command = commandOf(CommandEffectParameters);
    command.targetKey = graphKey;
    command.effectId = effectKey;
    bool queued = false;
    const bool applied = submitControlCommand(command, error, &queued);
    // Claimed on queued rather than applied: after a timeout the engine thread may still read the
    // entries. If the ring refused the command, the older record stays and the area remains free.
    if (queued) {
        data.stagedGeneration = command.epoch;
        data.stagedSequence = command.sequence;
    }
    if (applied)
        appliedLive = data.inPlaceRefusedSequence.load() != command.sequence;
    return applied;
}

// Answers in the same two parts as setEffectBypass.
bool WasapiAudio::updateDenoise(std::uint64_t graphKey, std::uint64_t effectKey, float strength, float residualDb,
                                bool &appliedLive, QString &error)
{
    appliedLive = false;
    ControlCommand command = commandOf(CommandDenoise);
    command.targetKey = graphKey;
    command.effectId = effectKey;
    command.denoiseStrength = strength;
    command.residualAttenuationDb = residualDb;
    if (!submitControlCommand(command, error))
        return false;
    appliedLive = m_data->inPlaceRefusedSequence.load() != command.sequence;
    return true;
}

bool WasapiAudio::setLimiterToggles(std::span<const LimiterToggle> toggles, QString &error)
{
    ControlCommand command = commandOf(CommandLimiterToggles);
    for (const LimiterToggle &toggle : toggles) {
        // Skipped entries take no room, so the capacity test counts just the kept ones. One too
        // many rejects the whole call before anything is posted.
        if (toggle.id == 0)
            continue;
        if (command.limiterToggleCount == kLimiterToggleEntries) {
            error = QStringLiteral("limiter toggle args invalid");
            return false;
        }
        command.limiterToggles[command.limiterToggleCount++] = toggle;
    }
    return submitControlCommand(command, error);
}

// A null capture detaches the source. The clash checks apply to attaching alone, so they cannot
// stand in the way of a detach.
bool WasapiAudio::attachAppSource(std::uint64_t sourceKey, ExternalMusic *capture, QString &error)
{
    Data &data = *m_data;
    if (sourceKey == 0) {
        error = QStringLiteral("音源标识无效");
        return false;
    }
    if (capture) {
        if (std::find(data.playingSlotSources.begin(), data.playingSlotSources.end(), sourceKey)
            != data.playingSlotSources.end()) {
            error = QStringLiteral("此音源标识已由音效播放槽占用");
            return false;
        }
        if (isBuiltinSource(data, sourceKey)) {
            error = QStringLiteral("内置音源必须使用其专用采集入口");
            return false;
        }
        if (physicallyCaptured(data, sourceKey)) {
            error = QStringLiteral("此音源已由物理输入采集，不能重复捕获应用声音");
            return false;
        }
    }
    // A key that already holds a slot gets the same one again, so a second attach replaces the
    // capture instead of using another slot. A stored 0 marks a free slot, which is why 0 is
    // refused as a source key.
    auto slot = std::find(data.appCaptureSlots.begin(), data.appCaptureSlots.end(), sourceKey);
    if (slot == data.appCaptureSlots.end()) {
        if (!capture)
            return true; // nothing holds it: nothing to detach
        slot = std::find(data.appCaptureSlots.begin(), data.appCaptureSlots.end(), std::uint64_t(0));
    }
    if (slot == data.appCaptureSlots.end()) {
        error = QStringLiteral("活动音源数量超限");
        return false;
    }
    ControlCommand command = commandOf(CommandAttachAppSource);
    command.slotIndex = std::int32_t(slot - data.appCaptureSlots.begin());
    command.capture = capture;
    command.targetKey = sourceKey;
    command.restartMonitorLanes = 1;
    // The table follows a confirmed command only: after a failed attach a new slot still reads as
    // free, and after a failed detach it still reads as taken.
    if (!submitControlCommand(command, error))
        return false;
    *slot = capture ? sourceKey : 0;
    return true;
}

bool WasapiAudio::setEffectAudition(std::uint64_t effectKey, std::int32_t mode, QString &error)
{
    ControlCommand command = commandOf(CommandEffectAudition);
    command.targetKey = effectKey;
    command.mode = mode;
    return submitControlCommand(command, error);
}

// The transport is passed as a bare pointer that nothing here keeps alive. No lane flush is
// awaited.
bool WasapiAudio::attachEndpointTransport(platform::EndpointTransport *transport,
                                          const std::array<std::uint64_t, kVirtualOutputSlots> &slotMixes,
                                          QString &error)
{
    ControlCommand command = commandOf(CommandEndpointTransport);
    command.transport = transport;
    command.transportSlots = slotMixes;
    return submitControlCommand(command, error);
}

bool WasapiAudio::setMonitorCopyPolicy(bool allowCopy, QString &error)
{
    // stampAndPost tests this again with its own message, since the engine can stop in between.
    if (!m_data->running.load()) {
        error = QStringLiteral("原生音频未运行");
        return false;
    }
    ControlCommand command = commandOf(CommandMonitorCopyPolicy);
    command.option = allowCopy;
    command.restartMonitorLanes = 1;
    return submitControlCommand(command, error);
}

// The range test guards the shift. With mask 0b0100, slot 2 is active and slot 1 is not.
bool WasapiAudio::isEffectSlotActive(std::uint32_t slot) const
{
    return slot < kEffectSlotCount && (m_data->occupiedSlotMask.load() >> slot & 1) != 0;
}

// The exchange returns the former key, so setting the same key twice raises the change counter
// once.
void WasapiAudio::setInspectedEffect(std::uint64_t effectKey)
{
    if (m_data->inspectedEffectKey.exchange(effectKey) != effectKey)
        m_data->inspectedEffectChanges.fetch_add(1);
}

void WasapiAudio::setDuckInspect(std::uint64_t mixKey, std::uint64_t channelKey)
{
    m_data->duckInspectMixKey.store(mixKey);
    m_data->duckInspectTargetKey.store(channelKey);
}

// The binding is identified by the installed graph, whose key installSessionGraph drew.
std::uint64_t WasapiAudio::monitorBindingKey() const
{
    return m_data->installedGraphKey.load();
}

} // namespace zolv::engine
