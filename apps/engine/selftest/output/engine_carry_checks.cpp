/*
 * Takes one engine record through a fixed sequence of packets, commands and context changes on the
 * calling thread, reading fadeRemaining and silentFrames of both stream blocks after each step.
 * checkEngineOutputCarries builds the record and moves the stream blocks of two fixture paths into
 * it. The three stages then run in order and hand state on: the packets leave the live fade partly
 * played, the commands start from that count and empty the live ring, and the last stage relies on
 * the empty ring to arm a new carry. Both outputs render into the same scratch block, so a result
 * must be read or copied before the next packet.
 */
#include "apps/engine/selftest/output/engine_carry_checks.h"

#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/fixtures/command_events.h"
#include "apps/engine/selftest/fixtures/envelope_fixture_paths.h"
#include "apps/engine/selftest/fixtures/output_owners.h"
#include "core/audio/engine/commands/control_command.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/voice/voice_chain.h"
#include "core/session/settings/mix_settings.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/wait_result.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>

// The engine's monitor and live outputs on one engine record (no thread; the check applies the
// commands itself), both at 48000 Hz: a partial live packet fades out to 0 and arms a fade-in of
// 96 frames that an independent monitor packet leaves alone; the emergency mute of one output
// drops that output's carry only (the live one also empties its lane); the audio safety command
// drops both; a raised control epoch and a stop request each end an active carry.

namespace zolv::engine::selftest {

namespace {

constexpr std::uint32_t kCarryRate = 48000;
// Rounds the rate divided by 500 up: 48499 / 500 = 96 frames.
constexpr std::uint32_t kCarryWidth = (kCarryRate + 499) / 500;
constexpr std::uint32_t kCarryPartialFrames = 235;
constexpr std::uint32_t kCarryPartialRequest = 267;
constexpr std::uint32_t kCarryMonitorFrames = 240;
constexpr std::uint32_t kCarryFullPeriod = 512;
// Shorter than the fade, so a packet of this size stops inside it and leaves 96 - 17 = 79 frames.
constexpr std::uint32_t kCarryFadeStep = 17;
// The part of the partial request that is not delivered: 267 - 235 = 32 frames.
constexpr std::uint32_t kCarryMissing = 32;
constexpr std::uint32_t kCarryEnginePatternFrames = 1024;

// Interleaved stereo with one constant value per channel, so a change in level within a packet
// comes from the converter or a fade and not from the source.
struct CarryPattern {
    CarryPattern()
    {
        for (std::uint32_t i = 0; i < kCarryEnginePatternFrames; ++i) {
            frames[2 * i] = kReferenceLeft;
            frames[2 * i + 1] = kReferenceRight;
        }
    }
    std::array<float, 2 * kCarryEnginePatternFrames> frames{};
};

// The engine record and the two fixture paths whose stream blocks it renders into.
struct CarryEngine {
    // Resets the engine before the paths. Left to the member order, the paths, declared after the
    // engine, would be destroyed first. The privacy bytes outlive both, as members are destroyed
    // only after this body has run.
    ~CarryEngine()
    {
        if (engine)
            engine->voiceChain.reset();
        engine.reset();
        monitorPath.reset();
        livePath.reset();
    }
    // Points at an interleaved left/right pair: frame 234 starts at float 468. The next packet of
    // either output overwrites the block.
    const float *frame(std::uint32_t at) const { return engine->deviceRateScratchBlock.data() + 2 * std::size_t(at); }
    // Posts and applies on the calling thread, as no engine thread is there to do it. True only if
    // the command's own sequence number is the last one applied, so a command that was queued and
    // not applied counts as a failure.
    bool apply(const ControlCommand &command)
    {
        if (!engine->postCommand(command))
            return false;
        engine->applyControlCommands();
        return engine->appliedSequence.load() == command.sequence;
    }
    // Stamps the command with the epoch in force when it is built, so build it after any change of
    // appliedGeneration that it should belong to.
    ControlCommand command(std::uint32_t kind, std::uint64_t sequence) const
    {
        ControlCommand c;
        c.kind = kind;
        c.sequence = sequence;
        c.epoch = engine->appliedGeneration.load();
        return c;
    }

    std::uint8_t privacy = 0;
    std::uint8_t pathPrivacyA = 0;
    std::atomic<std::uint8_t> pathPrivacyB{0};
    EngineDataPtr engine;
    std::unique_ptr<OutputPath> monitorPath;
    std::unique_ptr<OutputPath> livePath;
};

// The count is in floats, not frames: 32 stereo frames need 64.
bool carryFramesZero(const float *samples, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (samples[i] != 0.0f)
            return false;
    return true;
}

bool partialAndMonitorPackets(CarryEngine &c, const CarryPattern &pattern)
{
    WasapiAudio::Data &e = *c.engine;
    StreamClient &live = *e.liveStream;
    StreamClient &monitor = *e.monitorStream;
    live.periodFrames = kCarryPartialFrames;
    // A period of 235 and 235 queued frames meet a request for 267. The 32 missing frames are
    // counted as silent, the last delivered frame, 234, has faded to exactly 0, and a full fade-in
    // is armed for the next packet.
    if (!expect(writeStereoRing(e.liveFifo, pattern.frames.data(), kCarryPartialFrames)
                    && e.renderOutputFrames(live, false, kCarryPartialRequest, nullptr) == kCarryPartialFrames
                    && live.silentFrames.load() == kCarryMissing && live.fadeRemaining == kCarryWidth
                    && c.frame(kCarryPartialFrames - 1)[0] == 0.0f && c.frame(kCarryPartialFrames - 1)[1] == 0.0f,
                check::kCarryLivePartial))
        return false;
    // Copied now because the monitor packet below writes frames 0 to 239 of the same block and
    // would replace part of the silent tail at 235 to 266.
    std::array<float, 2 * kCarryMissing> kept{};
    std::memcpy(kept.data(), c.frame(kCarryPartialFrames), sizeof kept);

    // Takes the converter state before the packet, so the reference starts from the same history
    // as the render it is compared with.
    SincResampler reference = e.monitorResampler;
    std::array<float, 2 * kCarryMonitorFrames> expected{};
    runReferenceConverterUnity240(reference, expected.data());
    if (!expect(writeStereoRing(e.monitorFifo, pattern.frames.data(), kCarryFullPeriod)
                    && e.renderOutputFrames(monitor, true, kCarryMonitorFrames, nullptr) == kCarryMonitorFrames
                    && std::memcmp(c.frame(0), expected.data(), sizeof expected) == 0
                    && monitor.silentFrames.load() == 0 && monitor.fadeRemaining == 0
                    && live.fadeRemaining == kCarryWidth && carryFramesZero(kept.data(), kept.size()),
                check::kCarryMonitorPacket))
        return false;

    // With a period of 512 and as many frames queued, the packet is complete, so it plays 17
    // frames of the fade instead of arming a new one.
    live.periodFrames = kCarryFullPeriod;
    return expect(writeStereoRing(e.liveFifo, pattern.frames.data(), kCarryFullPeriod)
                      && e.renderOutputFrames(live, false, kCarryFadeStep, nullptr) == kCarryFadeStep
                      && live.fadeRemaining == kCarryWidth - kCarryFadeStep,
                  check::kCarryFadeInProgress);
}

bool commandsDropTheirCarries(CarryEngine &c, const session::MixSettings &settings)
{
    WasapiAudio::Data &e = *c.engine;
    StreamClient &live = *e.liveStream;
    StreamClient &monitor = *e.monitorStream;
    // The monitor has had no partial packet, so its carry is set by hand. The live one comes in at
    // 79, a value that would reveal both a drop to 0 and a fresh arming to 96.
    monitor.fadeRemaining = kCarryWidth;
    ControlCommand monitorMute = c.command(CommandEmergencyMute, 1);
    monitorMute.restartMonitorLanes = 1;
    if (!expect(c.apply(monitorMute) && monitor.fadeRemaining == 0 && live.fadeRemaining == kCarryWidth - kCarryFadeStep,
                check::kCarryMonitorMute))
        return false;
    ControlCommand liveMute = c.command(CommandEmergencyMute, 2);
    liveMute.restartOtherLanes = 1;
    if (!expect(c.apply(liveMute) && live.fadeRemaining == 0
                    && e.liveFifo.queued() == 0,
                check::kCarryLiveMute))
        return false;
    // The count runs on from earlier packets, so the check below compares the increase and not the
    // total.
    const std::uint64_t missing = live.silentFrames.load();
    // The mute emptied the ring, so none of the 32 frames can be delivered: all are counted as
    // silent, and the empty packet arms a full fade.
    if (!expect(e.renderOutputFrames(live, false, kCarryMissing, nullptr) == 0
                    && live.silentFrames.load() == missing + kCarryMissing && live.fadeRemaining == kCarryWidth
                    && carryFramesZero(c.frame(0), 2 * std::size_t(kCarryMissing)),
                check::kCarryLiveMute))
        return false;
    // Both are armed by hand so that the one safety command has a carry to drop on each output.
    monitor.fadeRemaining = kCarryWidth;
    live.fadeRemaining = kCarryWidth;
    ControlCommand safety = c.command(CommandAudioSafety, 3);
    safety.settings = settings;
    return expect(c.apply(safety) && monitor.fadeRemaining == 0 && live.fadeRemaining == 0, check::kCarrySafety);
}

bool epochAndStopEndTheCarry(CarryEngine &c)
{
    WasapiAudio::Data &e = *c.engine;
    StreamClient &live = *e.liveStream;
    const PathSnapshot x1 = makeOutputPacketContext(e, false);
    live.fadeRemaining = kCarryWidth;
    // The epoch is the one thing changed between the two contexts, so their disagreement alone has
    // to end the carry.
    e.appliedGeneration.fetch_add(1);
    const PathSnapshot x2 = makeOutputPacketContext(e, false);
    live.acceptSnapshot(x1, x2);
    if (!expect(live.fadeRemaining == 0, check::kCarryEpochRaised))
        return false;
    // The live ring is still empty, so this packet delivers nothing and arms a new carry under the
    // raised epoch, which the stop request below then has to end.
    if (!expect(e.renderOutputFrames(live, false, kCarryMissing, nullptr) == 0 && live.fadeRemaining == kCarryWidth,
                check::kCarryEpochRaised))
        return false;
    const PathSnapshot x3 = makeOutputPacketContext(e, false);
    if (!expect(x3.valid, check::kCarryEpochRaised))
        return false;
    WasapiAudio::borrow(e).requestStop();
    // The request sets the flag and the event but leaves running set, so the difference from x3
    // does not come from the engine being marked as stopped. The zero timeout only polls the
    // event.
    if (!expect(e.running.load() != 0 && e.stopFlag.load() != 0
                    && platform::host::waitOne(*e.stopEvent, 0) == platform::host::kWaitObject0
                    && !(makeOutputPacketContext(e, false) == x3),
                check::kCarryStopRequest))
        return false;
    // A packet of zero frames can neither play the fade nor miss a frame, so the count reaches 0
    // only through the changed context.
    return expect(e.renderOutputFrames(live, false, 0, nullptr) == 0 && live.fadeRemaining == 0,
                  check::kCarryStopRequest);
}

} // namespace

bool checkEngineOutputCarries()
{
    CarryEngine c;
    c.engine = makeEngineData(&c.privacy);
    WasapiAudio::Data &e = *c.engine;
    // Set before the first context is read, since the check below requires a valid one from an
    // engine that was never started.
    e.running.store(1);
    e.outputHeld.store(0);
    e.appliedGeneration.store(1);
    assignOutputPath(c.monitorPath,
                     makeEnvelopeFixturePath(&c.pathPrivacyA, &c.pathPrivacyB, OutputBindingEntry{}, kCarryRate));
    assignOutputPath(c.livePath,
                     makeEnvelopeFixturePath(&c.pathPrivacyA, &c.pathPrivacyB, OutputBindingEntry{}, kCarryRate));
    if (!expect(c.monitorPath && c.livePath, check::kCarryEngineFixture))
        return false;
    // The engine takes over the stream blocks, so from here they are reached through e and no
    // longer through the paths, whose own pointers have been moved from.
    assignStreamBlock(e.monitorStream, std::move(c.monitorPath->stream));
    assignStreamBlock(e.liveStream, std::move(c.livePath->stream));
    initSincResampler(e.monitorResampler, kEngineSampleRate, kCarryRate);
    initSincResampler(e.liveResampler, kEngineSampleRate, kCarryRate);
    if (!expect(!e.ownerWord && !e.ownerState && makeOutputPacketContext(e, false).valid, check::kCarryEngineFixture))
        return false;

    const CarryPattern pattern;
    if (!partialAndMonitorPackets(c, pattern))
        return false;

    // The commands need a voice chain; the packets above ran before it was built. The same
    // settings go into the safety command later.
    session::MixSettings settings;
    session::initVoiceChainDefaults(settings);
    settings.emergency = false;
    e.voiceChain = std::make_shared<audio::VoiceChain>(kCarryRate);
    e.voiceChain->applySettings(settings);
    if (!expect(giveCommandEvents(e, e.appliedGeneration.load()) && !e.preparationCancel, check::kCarryEngineFixture))
        return false;
    // The order matters: the commands expect the live fade at 79 as the packets left it, and the
    // epoch stage expects the ring emptied by the live mute.
    return commandsDropTheirCarries(c, settings) && epochAndStopEndTheCarry(c);
}

} // namespace zolv::engine::selftest
