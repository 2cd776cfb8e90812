/*
 * Runs the carry checks that need no engine thread first, then starts, stops and starts a session
 * on one engine record and renders through it. The second start is compared with the first by its
 * epoch, flags and leftover members. After that a partial packet and a recovery packet go through
 * a fixture stream block that stays with the scenario's path and is handed to the renderer by
 * reference. The result lines are printed only once the checks before them have passed.
 */
#include "apps/engine/selftest/check_numbers.h"
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/envelope_fixture_paths.h"
#include "apps/engine/selftest/fixtures/output_owners.h"
#include "apps/engine/selftest/output/engine_carry_checks.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/paths/output/render_step.h"
#include "core/session/settings/mix_settings.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/wait_result.h"

#include <QString>

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>

// Group 42 on the engine's own live output: a stop request without a stop context ends an active
// carry; and the restart: a no-device session prepared, stopped
// with both threads joined and prepared again on the same engine record comes back under a new
// control epoch with nothing of the old session left and the apartment's S_FALSE as its result;
// its live output then fades a partial packet out to exactly 0 and fades the recovery in over 96
// frames bit for bit as before; a stop ends the live carry.

namespace zolv::engine::selftest {

namespace {

constexpr std::uint32_t kRestartRate = 48000;
constexpr std::uint32_t kPartialFrames = 235;
// 32 frames more than the partial packet can deliver, and those 32 must be counted as silent.
constexpr std::uint32_t kPartialRequest = 267;
// As long as the whole fade at 48000 Hz, so one recovery packet plays it from the first gain to
// the last.
constexpr std::uint32_t kRecoveryFrames = 96;
constexpr std::uint32_t kRecoveryPeriod = 512;
constexpr std::uint32_t kPatternFrames = 1024;

struct RestartPattern {
    RestartPattern()
    {
        for (std::uint32_t i = 0; i < kPatternFrames; ++i) {
            frames[2 * i] = kReferenceLeft;
            frames[2 * i + 1] = kReferenceRight;
        }
    }
    std::array<float, 2 * kPatternFrames> frames{};
};

// What the restart makes, released on every exit: the engine stops before its record goes.
struct RestartScenario {
    ~RestartScenario()
    {
        // Runs on every way out, also after an explicit stop() and for a record that never started
        // a thread, so stop() has to accept being called again.
        if (engine)
            WasapiAudio::borrow(*engine).stop();
        // Released before the path. Left to the member order, the path, declared after the engine,
        // would be destroyed first.
        engine.reset();
        path.reset();
    }

    // Called twice on the same record by runEngineOutputRestart, with the same settings each time,
    // so a difference between the two sessions does not come from its input. The error text is
    // dropped; only success is reported.
    bool prepare()
    {
        session::MixSettings settings;
        session::initVoiceChainDefaults(settings);
        settings.micMuted = false;
        settings.emergency = false;
        QString error;
        WasapiAudio handle = WasapiAudio::borrow(*engine);
        return handle.prepareNativeSessionDefault(settings, error, 0);
    }
    const float *frame(std::uint32_t at) const { return engine->deviceRateScratchBlock.data() + 2 * std::size_t(at); }

    std::uint8_t privacy = 0;
    std::uint8_t pathPrivacyA = 0;
    std::atomic<std::uint8_t> pathPrivacyB{0};
    EngineDataPtr engine;
    std::unique_ptr<OutputPath> path;
};

// A thread object that is not joinable has been joined or was never started, so neither thread can
// still be working on the record.
bool stoppedAndJoined(const WasapiAudio::Data &data)
{
    return data.running.load() == 0 && !data.engineThread.joinable() && !data.analyzerThread.joinable();
}

// Meant for the moment after the second prepare: a session without devices installs none of these,
// so one that is set would be left from before.
bool nothingOfTheOldSession(const WasapiAudio::Data &data)
{
    return !data.installedGraph && !data.currentInputPlan && !data.currentOutputPlan && !data.captureStream
        && !data.monitorStream && !data.liveStream && !data.preparationCancel;
}

// The stop request on an engine record that runs no thread (no stop context installed): the stop
// flag and the stop event, the engine still marked running, and the live output's active carry
// ends at its next packet.
bool stopRequestEndsTheCarry()
{
    RestartScenario s;
    s.engine = makeEngineData(&s.privacy);
    WasapiAudio::Data &e = *s.engine;
    e.running.store(1);
    e.outputHeld.store(0);
    e.appliedGeneration.store(1);
    assignOutputPath(s.path,
                     makeEnvelopeFixturePath(&s.pathPrivacyA, &s.pathPrivacyB, OutputBindingEntry{}, kRestartRate));
    if (!expect(s.path != nullptr, check::kStopRequestFixture))
        return false;
    assignStreamBlock(e.liveStream, std::move(s.path->stream));
    initSincResampler(e.liveResampler, kEngineSampleRate, kRestartRate);
    StreamClient &live = *e.liveStream;
    const PathSnapshot before = makeOutputPacketContext(e, false);
    if (!expect(!e.ownerWord && !e.ownerState && !e.preparationCancel && before.valid, check::kStopRequestFixture))
        return false;
    const std::uint32_t width = (kRestartRate + 499) / 500;
    // Accepting the context first makes it the one the carry belongs to. With the two lines
    // swapped, the accept could drop the fade as belonging to another context.
    live.acceptSnapshot(before, before);
    live.fadeRemaining = width;
    // Manual reset keeps the event signalled after a wait, so the poll below does not consume it.
    // ownedStopEvent owns the event, and stopEvent is only a plain pointer to it.
    e.ownedStopEvent = std::make_unique<platform::host::Event>(platform::host::EventReset::Manual);
    e.stopEvent = e.ownedStopEvent.get();
    WasapiAudio::borrow(e).requestStop();
    // running stays set, so the context has to differ because of the stop request itself.
    if (!expect(e.running.load() != 0 && e.stopFlag.load() != 0
                    && platform::host::waitOne(*e.stopEvent, 0) == platform::host::kWaitObject0
                    && !(makeOutputPacketContext(e, false) == before),
                check::kStopRequestSignalled))
        return false;
    // Zero frames are requested, so the fade cannot simply have been played out; the changed
    // context ends it.
    return expect(e.renderOutputFrames(live, false, 0, nullptr) == 0 && live.fadeRemaining == 0,
                  check::kStopRequestCarryEnded);
}

} // namespace

bool runEngineOutputRestart(RunnerFixtures &)
{
    if (!checkEngineOutputCarries() || !stopRequestEndsTheCarry())
        return false;
    RestartScenario s;
    s.engine = makeEngineData(&s.privacy);
    WasapiAudio::Data &f = *s.engine;
    // Tested before the first prepare, so no session is started unless the regression discovery is
    // in place.
    if (!expect(platform::host::regressionDiscoveryInstalled(), check::kRestartIsolated))
        return false;
    f.fixtureMode.store(1);
    if (!expect(s.prepare(), check::kRestartFirstPrepare))
        return false;
    // Kept for the comparison after the restart, where the epoch must have grown by exactly one: 1
    // would become 2.
    const std::uint64_t epoch = f.appliedGeneration.load();
    if (!expect(f.running.load() != 0 && !f.preparationCancel && f.stopFlag.load() == 0
                    && f.sessionRoutingReady.load() == 0,
                check::kRestartFirstPrepare))
        return false;
    // The flag and the event are raised by hand before stop(), which then has to join both
    // threads. The event pointer may be null, hence the test.
    f.stopFlag.store(1);
    if (f.stopEvent)
        f.stopEvent->set();
    WasapiAudio::borrow(f).stop();
    // The stop flag is still set after the stop; the second prepare has to clear it, which the
    // check after it confirms.
    if (!expect(f.stopFlag.load() != 0 && stoppedAndJoined(f), check::kRestartStopped))
        return false;
    if (!expect(s.prepare(), check::kRestartSecondPrepare))
        return false;
    if (!expect(f.appliedGeneration.load() == epoch + 1 && f.running.load() != 0 && f.stopFlag.load() == 0
                    && f.sessionRoutingReady.load() == 0 && nothingOfTheOldSession(f),
                check::kRestartSecondPrepare))
        return false;

    assignOutputPath(s.path,
                     makeEnvelopeFixturePath(&s.pathPrivacyA, &s.pathPrivacyB, OutputBindingEntry{}, kRestartRate));
    if (!expect(s.path != nullptr, check::kRestartLiveFixture))
        return false;
    // The stream block stays owned by s.path and is not installed in the engine, so s.path has to
    // live as long as b is used.
    StreamClient &b = *s.path->stream;
    initSincResampler(f.liveResampler, kEngineSampleRate, kRestartRate);
    b.periodFrames = kPartialFrames;
    // Read once, so the value checked here is the same one that is printed at the end.
    const long success = long(f.hresult.load());
    if (!expect(success == long(platform::host::S_FALSE) && f.directSnapshot(b).valid, check::kRestartLiveFixture))
        return false;

    const RestartPattern pattern;
    const std::uint32_t width = (kRestartRate + 499) / 500;
    // 235 of 267 frames are delivered: 32 are counted as silent, frame 234 ends the fade-out at
    // exactly 0, and 96 frames of fade-in are armed.
    if (!expect(writeStereoRing(f.liveFifo, pattern.frames.data(), kPartialFrames)
                    && f.renderOutputFrames(b, false, kPartialRequest, nullptr) == kPartialFrames
                    && b.silentFrames.load() == kPartialRequest - kPartialFrames && b.fadeRemaining == width
                    && s.frame(kPartialFrames - 1)[0] == 0.0f && s.frame(kPartialFrames - 1)[1] == 0.0f,
                check::kRestartPartial))
        return false;

    // Copied after the partial packet and before the recovery, so the reference continues from the
    // same converter history. Taken later, it would start 96 frames too far on.
    SincResampler reference = f.liveResampler;
    std::array<float, 2 * kRecoveryFrames> expected{};
    runReferenceConverterUnity96(reference, expected.data());
    b.periodFrames = kRecoveryPeriod;
    // The silent count must still be 32: the recovery packet is complete and adds nothing to it.
    if (!expect(writeStereoRing(f.liveFifo, pattern.frames.data(), kRecoveryPeriod)
                    && f.renderOutputFrames(b, false, kRecoveryFrames, nullptr) == kRecoveryFrames
                    && b.fadeRemaining == 0 && b.silentFrames.load() == kPartialRequest - kPartialFrames,
                check::kRestartRecovery))
        return false;
    for (std::uint32_t t = 0; t < kRecoveryFrames; ++t) {
        // The divisor is 95, so the gain runs from 0 at t = 0 through 19 / 95 = 0.2 to exactly 1
        // at t = 95. Dividing by 96 would end just below 1. The comparison is exact, so the
        // renderer must arrive at the same float products.
        const float gain = float(t) / float(width - 1);
        if (!expect(s.frame(t)[0] == expected[2 * t] * gain && s.frame(t)[1] == expected[2 * t + 1] * gain,
                    check::kRestartRecovery))
            return false;
    }
    std::printf("OUTPUT_ENVELOPE_RESTART_HRESULT actualStopStart=1 success=%ld actualPartial235=1 missing32=1 "
                "actualRecovery96=1\n",
                success);

    WasapiAudio::borrow(f).stop();
    if (!expect(f.stopFlag.load() != 0 && f.running.load() == 0, check::kRestartFinalStop))
        return false;
    b.fadeRemaining = width; // a carry the stop must end
    // As in stopRequestEndsTheCarry, an empty packet plays no fade frames, so the 0 comes from the
    // stopped state.
    if (!expect(f.renderOutputFrames(b, false, 0, nullptr) == 0 && b.fadeRemaining == 0, check::kRestartCarryEnded))
        return false;
    std::printf("OUTPUT_ENVELOPE_WINDOWS_STOP_RESTART real requestStop without context invalidates active carry; "
                "internal stop/join/start restores actual partial and full recovery\n");
    std::printf("OUTPUT_ENVELOPE_BOUNDARIES actual consumers, positive ACK, packet entry, isolation, reset, format and "
                "unqualified legacy checked\n");
    return true;
}

} // namespace zolv::engine::selftest
