#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/fixture_threads.h"
#include "apps/engine/selftest/input/input_check_numbers.h"
#include "apps/engine/selftest/ring_fixture_engine.h"
#include "core/audio/engine/block/effect_play_request.h"
#include "core/audio/engine/block/meter_snapshot.h"
#include "core/audio/engine/external/external_music.h"
#include "core/audio/voice/voice_chain.h"

#include <QJsonObject>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

// Group 35, the last on the ring fixture engine: a command popped after the stop event is dropped;
// a clip handed to the engine lives while a command or a slot refers to it and is freed only by the
// control side's housekeeping, also when the privacy flag drops its play command; a full ring
// refuses a play without leaving its registration behind; cue 31 plays and 32 is refused; forty
// attach and detach rounds of both external slots through a running command thread; the emergency
// mute empties the sample rings, and a stop applies the monitor volume set.

namespace zolv::engine::selftest {

namespace {

constexpr std::uint32_t kClipSamples = 32;
constexpr int kSourceRounds = 40;

using Clip = std::shared_ptr<const std::vector<float>>;

// Registers a clip of 32 samples of `level` as the control side does; returns its key.
std::uint64_t registerClip(WasapiAudio::Data &data, const Clip &clip)
{
    const std::uint64_t key = data.objectKeyCounter.fetch_add(1) + 1;
    data.effectPcmSources[key] = clip;
    return key;
}

ControlCommand playCommand(std::uint64_t sequence, const Clip &clip, std::uint64_t key, std::int32_t cue)
{
    ControlCommand command = ringCommand(CommandPlayEffect, sequence);
    command.slotIndex = 0;
    command.effectSlot.pcm = clip->data();
    command.effectSlot.end = kClipSamples;
    command.effectSlot.cueIndex = cue;
    command.effectSlot.active = 1;
    command.effectSlot.retireId = key;
    return command;
}

void housekeeping(WasapiAudio &audio)
{
    auto meters = std::make_unique<MeterSnapshot>();
    audio.collectRetiredAndMeters(WasapiAudio::Data::resetMeterSnapshot(*meters));
}

EffectPlayRequest clipRequest(std::int32_t cue)
{
    EffectPlayRequest request;
    request.samples = std::make_shared<const std::vector<float>>(kClipSamples, 0.25f);
    request.regionEnd = kClipSamples;
    request.cueIndex = cue;
    return request;
}

bool sourceRounds(WasapiAudio &audio, std::atomic<std::uint32_t> &rendered)
{
    QString error;
    for (int round = 0; round < kSourceRounds; ++round) {
        auto application = std::make_unique<ExternalMusic>();
        auto system = std::make_unique<ExternalMusic>();
        const std::uint32_t target = rendered.load() + 2;
        const bool attached =
            audio.setExternalCapture(0, application.get(), error) && audio.setExternalCapture(1, system.get(), error);
        int waited = 0;
        while (attached && rendered.load() < target && waited++ < 1000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool arrived = attached && rendered.load() >= target;
        const bool detached = attached && audio.setExternalCapture(0, nullptr, error)
            && audio.setExternalCapture(1, nullptr, error);
        if (!arrived || !detached) {
            std::fflush(stdout);
            std::fprintf(stderr, "SOURCE_OWNERSHIP_DIAGNOSTIC iteration=%u attached=%d renderedTarget=%u rendered=%u error=%s\n",
                         unsigned(round), int(attached), target, rendered.load(), error.toLocal8Bit().constData());
            audio.stop();
            return failedAt(check::kClipRendered);
        }
    }
    return true;
}

} // namespace

bool runClipsAndSourceOwnership(RunnerFixtures &fixtures)
{
    RingFixtureEngine &engine = *fixtures.ringEngine;
    WasapiAudio &audio = *engine.audio;
    WasapiAudio::Data &data = audio.data();
    std::uint64_t sequence = data.appliedSequence.load();
    const float master = data.voiceChain->settings().monitor.master;

    // 1. Popped after the stop event: dropped.
    ControlCommand settings = ringCommand(CommandMixSettings, sequence + 1);
    settings.settings = data.voiceChain->settings();
    settings.settings.monitor.master = 0.9f;
    if (!expect(data.postCommand(settings), check::kClipStopGuard))
        return false;
    data.stopEvent->set();
    data.applyControlCommands();
    const bool dropped = data.appliedSequence.load() == sequence && data.voiceChain->settings().monitor.master == master;
    data.commandRing.readIndex.store(0);
    data.commandRing.writeIndex.store(0);
    data.stopEvent->reset();
    if (!expect(dropped, check::kClipStopGuard))
        return false;

    // 2-3. The engine holds the clip while it plays and after it stops; the housekeeping frees it.
    Clip first = std::make_shared<const std::vector<float>>(kClipSamples, 0.25f);
    const std::weak_ptr<const std::vector<float>> firstAlive = first;
    const std::uint64_t firstKey = registerClip(data, first);
    const ControlCommand play = playCommand(++sequence, first, firstKey, 31);
    first.reset();
    if (!expect(!firstAlive.expired(), check::kClipHeldByEngine) || !injectCommand(data, play, check::kClipPlaying))
        return false;
    if (!expect(data.effectSlots[0].active == 1 && data.effectSlots[0].cueIndex == 31
                    && data.effectSlots[0].pcm[0] == 0.25f,
                check::kClipPlaying))
        return false;
    if (!injectCommand(data, ringCommand(CommandStopAllEffects, ++sequence), check::kClipStopped))
        return false;
    if (!expect(data.effectSlots[0].active == 0 && !firstAlive.expired(), check::kClipStopped))
        return false;
    housekeeping(audio);
    if (!expect(firstAlive.expired(), check::kClipFreed))
        return false;

    // 4. A play arriving while the owner's privacy flag is set is dropped and its clip freed.
    Clip second = std::make_shared<const std::vector<float>>(kClipSamples, 0.5f);
    const std::weak_ptr<const std::vector<float>> secondAlive = second;
    const ControlCommand privatePlay = playCommand(++sequence, second, registerClip(data, second), 0);
    second.reset();
    engine.ownerPrivacy = 1;
    const bool injected = injectCommand(data, privatePlay, check::kClipPrivacyDropped);
    engine.ownerPrivacy = 0;
    if (!injected || !expect(data.effectSlots[0].active == 0, check::kClipPrivacyDropped))
        return false;
    housekeeping(audio);
    if (!expect(secondAlive.expired(), check::kClipPrivacyDropped))
        return false;

    // 5. Mix settings that engage the emergency mute empty the capture, monitor and live rings.
    const StereoFrame frame{0.5f, -0.5f};
    for (auto *ring : {&data.captureFifo, &data.monitorFifo, &data.liveFifo})
        if (!expect(ring->write(&frame, 1), check::kClipEmergencyRings))
            return false;
    ControlCommand emergency = ringCommand(CommandMixSettings, ++sequence);
    emergency.settings = data.voiceChain->settings();
    emergency.settings.emergency = true;
    if (!injectCommand(data, emergency, check::kClipEmergencyRings))
        return false;
    if (!expect(data.captureFifo.queued() == 0 && data.monitorFifo.queued() == 0 && data.liveFifo.queued() == 0,
                check::kClipEmergencyRings))
        return false;

    // 6-7. A full ring refuses the play and takes its registration out again. The control side
    // numbers its commands on from what the engine applied.
    data.commandSequence.store(data.appliedSequence.load());
    data.running.store(1);
    const ControlCommand filler = ringCommand(CommandStopAllEffects, sequence);
    for (int i = 0; i < 64; ++i)
        if (!expect(data.postCommand(filler), check::kClipFullRing))
            return false;
    const std::size_t registered = data.effectPcmSources.size();
    QString error;
    const bool refused = !audio.playEffect(0, clipRequest(0), error);
    data.commandRing.readIndex.store(0);
    data.commandRing.writeIndex.store(0);
    data.running.store(0);
    if (!expect(refused && data.effectPcmSources.size() == registered, check::kClipRefusedAtFull))
        return false;
    // 8. Cue 32 is beyond the cues a slot may carry.
    if (!expect(!audio.playEffect(0, clipRequest(32), error) && data.effectPcmSources.size() == registered,
                check::kClipCueRange))
        return false;

    // 9-11. A command thread takes the engine thread's place: cue 31 plays, then forty rounds of
    // both external slots attached, rendered and detached.
    std::atomic<std::uint32_t> rendered{0};
    data.running.store(1);
    data.engineThread = startCommandOnlyEngineThread(data, rendered);
    if (!expect(data.engineThread.joinable(), check::kClipThread))
        return false;
    if (!expect(audio.playEffect(0, clipRequest(31), error) && data.effectSlots[0].cueIndex == 31, check::kClipCueRange)) {
        audio.stop();
        return false;
    }
    if (!sourceRounds(audio, rendered))
        return false;
    audio.stop();
    const QJsonObject input = audio.status().value(QStringLiteral("input")).toObject();
    if (!expect(rendered.load() >= 2 * kSourceRounds && data.running.load() == 0
                    && input.value(QStringLiteral("connected")) == QJsonValue(false),
                check::kClipStoppedEngine))
        return false;

    // 12. The monitor volume set is the one a stop leaves applied.
    for (const float volume : {0.25f, 0.0f}) {
        if (!expect(audio.setMonitorVolume(volume, &error), check::kClipMonitorVolume))
            return false;
        audio.stop();
        if (!expect(data.previewGain.load() == volume && data.previewGainRamped.load() == volume,
                    check::kClipMonitorVolume))
            return false;
    }
    return true;
}

} // namespace zolv::engine::selftest
