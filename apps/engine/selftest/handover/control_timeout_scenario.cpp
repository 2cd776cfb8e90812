#include "apps/engine/selftest/handover/control_timeout_scenario.h"

#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "apps/engine/selftest/handover/handover_check_numbers.h"
#include "apps/engine/selftest/handover/scenario_participant.h"
#include "core/audio/engine/bindings/binding_support.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/engine/fixture_hooks.h"
#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/audio/graph/engine_binding/graph_command_table.h"
#include "core/session/graph/session_graph.h"
#include "core/session/settings/mix_settings.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/wait_result.h"
#include "platform/host/vocabulary/wave_format.h"

#include <QString>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>

// Group 45, the control time-out owners: which side owns a failure when a command misses its
// deadline and when a native call fails, each counted exactly once on the ownership word.

namespace zolv::engine::selftest {

namespace {

using platform::host::E_FAIL;
using platform::host::E_INVALIDARG;
using platform::host::E_OPERATION_TIMEOUT;
using platform::host::Event;
using platform::host::EventReset;
using platform::host::HRESULT;

constexpr std::uint64_t kCaseOwner = 7401;
constexpr std::uint64_t kCaseMix = 20;
// How long a hook holds the engine thread at most: past the submitter's acknowledgement deadline in
// every build (a sanitizer's is ten times the product's), so that the deadline, not the hook's own
// limit, ends a held command.
constexpr std::uint32_t kHookWaitMs = 4 * kAcknowledgementTimeoutMs;
constexpr std::uint32_t kStreamFrames = 16;

// What the scenario thread and the hooks on the engine thread share: each field is written by one
// side before the event that publishes it.
struct CaseRecord {
    CaseRecord(platform::host::Services &services, std::uint32_t ownerCase, std::int32_t boundary, HRESULT code)
        : services(services)
        , ownerCase(ownerCase)
        , boundary(boundary)
        , code(code)
    {
    }

    bool wait(Event &event) { return services.waitOne(event, kHookWaitMs) == platform::host::kWaitObject0; }

    platform::host::Services &services;
    const std::uint32_t ownerCase;
    const std::int32_t boundary;
    const HRESULT code;
    Event nativeEntered{EventReset::Manual};
    Event release{EventReset::Manual};
    Event exitReached{EventReset::Manual};
    Event exitRelease{EventReset::Manual};
    Event captureDegraded{EventReset::Manual};
    Event streamInstalled{EventReset::Manual}; // cases 4 and 5: the record's stream is the engine's capture
    std::unique_ptr<StreamClient> stream = std::make_unique<StreamClient>(); // until a hook hands it over
    std::array<float, 2 * kStreamFrames> converted{};
    std::atomic<std::uint32_t> nativeWrites{0};
    std::atomic<std::uint32_t> produced{0};
    std::atomic<std::uint8_t> installed{0};
    std::atomic<std::uint8_t> hookResult{0};
    std::atomic<std::uint8_t> waitsOk{1};
    std::atomic<std::uint8_t> observedControl{0};
    std::atomic<std::uint8_t> captureFailed{0};
    std::atomic<std::uint8_t> resetSeen{0};
    std::atomic<std::uint32_t> captureRounds{0};
    std::atomic<std::uint32_t> captureReads{0};
    std::atomic<std::uint32_t> nativeCalls{0};
    std::atomic<std::uint32_t> exitGeneration{0};
    std::atomic<std::uint8_t> exitStepClear{0};
};

bool bindingPlanInPlace(const WasapiAudio::Data &data)
{
    return data.currentOutputPlan && !data.currentOutputPlan->lanes.empty();
}

// The native write of cases 0, 2 and 3: entered, held until released, then failing at its boundary
// (before producing, after producing, after converting) as a device call fails: the fault flag and
// the status, published by the engine thread when it leaves its loop.
void nativeWrite(WasapiAudio::Data &data, CaseRecord &record)
{
    record.nativeWrites.fetch_add(1);
    record.nativeEntered.set();
    if (!record.wait(record.release)) {
        record.waitsOk.store(0);
        data.outputFailed.store(1);
        data.hresult.exchange(E_FAIL);
        record.hookResult.store(1);
        return;
    }
    if (record.boundary >= 1) {
        const std::int64_t frames = data.renderOutputFrames(*record.stream, false, kStreamFrames, nullptr);
        if (frames < 0) {
            record.hookResult.store(1);
            return;
        }
        record.produced.fetch_add(std::uint32_t(frames));
    }
    if (record.boundary >= 2)
        for (std::size_t i = 0; i < record.converted.size(); ++i)
            record.converted[i] = std::clamp(data.deviceRateScratchBlock[i], -1.0f, 1.0f);
    if (platform::host::failed(record.code)) {
        data.outputFailed.store(1);
        data.hresult.exchange(record.code);
        record.hookResult.store(1);
    }
}

// The native capture call of cases 4, 5 and 7: failing before its loop (boundary 3), inside it
// before writing (4) or after writing (5) as a device call fails: the fault flag and the status. In
// cases 4 and 5 it succeeds once it has failed (the capture stays degraded); in case 5 it fails only
// where a command drains the capture, the block loop's reads succeed at once.
bool nativeCapture(WasapiAudio::Data &data, CaseRecord &record, bool discard)
{
    record.nativeCalls.fetch_add(1);
    const auto fail = [&](HRESULT failure) {
        data.outputFailed.store(1);
        data.hresult.exchange(failure);
        return false;
    };
    const bool failing = platform::host::failed(record.code);
    const bool degrades = record.ownerCase == 4 || record.ownerCase == 5;
    if ((degrades && record.captureFailed.load()) || (record.ownerCase == 5 && !discard))
        return true;
    if (record.boundary == 3) {
        record.captureFailed.store(1);
        return !failing || fail(record.code);
    }
    record.captureRounds.fetch_add(1);
    if (record.boundary == 4 && failing)
        return fail(record.code);
    if (!discard) {
        const std::array<StereoFrame, 2> silence{};
        if (!data.captureFifo.write(silence.data(), silence.size()))
            return fail(record.boundary == 5 && failing ? record.code : platform::host::AUDCLNT_E_BUFFER_SIZE_ERROR);
    }
    record.captureReads.fetch_add(1);
    if (record.boundary == 5 && failing)
        return fail(record.code);
    record.nativeCalls.fetch_add(1);
    return true;
}

bool captureHook(WasapiAudio::Data &data, bool discard, void *context)
{
    return nativeCapture(data, *static_cast<CaseRecord *>(context), discard);
}

// The capture's failure seen as local (its own result kept apart, the engine's clear).
void noteLocalCaptureFailure(const WasapiAudio::Data &data, CaseRecord &record)
{
    if (record.captureFailed.load() && !record.resetSeen.load() && data.previousHresult.load() == record.code
        && data.hresult.load() == 0 && data.outputFailed.load() == 0) {
        record.resetSeen.store(1);
        record.captureDegraded.set();
    }
}

// Case 4: the failure of the block loop's capture, seen at the next tick.
bool tickHook(WasapiAudio::Data &data, void *context)
{
    CaseRecord &record = *static_cast<CaseRecord *>(context);
    if (record.ownerCase == 4)
        noteLocalCaptureFailure(data, record);
    return true;
}

bool afterCommands(WasapiAudio::Data &data, void *context)
{
    CaseRecord &record = *static_cast<CaseRecord *>(context);
    if (record.ownerCase == 4 || record.ownerCase == 5) {
        // Once the engine has an output plan, the record's stream becomes its capture stream.
        if (!record.installed.load() && data.currentOutputPlan && record.stream) {
            data.captureStream = std::move(record.stream);
            record.installed.store(1);
            record.streamInstalled.set();
        }
        // Case 5: the failure of the drain that the privacy command ran, seen after its batch.
        if (record.ownerCase == 5)
            noteLocalCaptureFailure(data, record);
        return true;
    }
    if (record.installed.load() || !data.installedGraph)
        return true;
    const bool waitsForPlan = record.ownerCase == 1 || record.ownerCase == 2 || record.ownerCase == 6;
    if (waitsForPlan && !bindingPlanInPlace(data))
        return true;
    record.installed.store(1);
    switch (record.ownerCase) {
    case 6:
        record.hookResult.store(data.processBlock(0) ? 0 : 1);
        break;
    case 7:
        record.nativeEntered.set();
        if (!record.wait(record.release)) {
            record.waitsOk.store(0);
            break;
        }
        record.hookResult.store(nativeCapture(data, record, false) ? 0 : 1);
        break;
    case 1:
        record.nativeEntered.set();
        if (!record.wait(record.release)) {
            record.waitsOk.store(0);
            break;
        }
        // The woken thread finds the control side's time-out: it stops, with no fault of its own.
        if (data.hresult.load() == E_OPERATION_TIMEOUT)
            record.observedControl.store(data.stopRequested() && data.outputFailed.load() == 0 ? 1 : 0);
        break;
    default:
        nativeWrite(data, record);
        break;
    }
    return false; // the hook's one piece of work ends the engine loop
}

void atExit(WasapiAudio::Data &data, void *context)
{
    CaseRecord &record = *static_cast<CaseRecord *>(context);
    record.exitStepClear.store(data.ownerState && owner::stepOf(data.ownerState->state.load()) == 0 ? 1 : 0);
    record.exitGeneration.store(data.ownerWord ? ownership::epochOf(data.ownerWord->load()) : 0);
    record.exitReached.set();
    if ((record.ownerCase == 3 || record.ownerCase == 6) && !record.wait(record.exitRelease))
        record.waitsOk.store(0);
}

// The real binding of cases 1 to 6: a fixture path for an endpoint the fixture does not have,
// submitted as the public binding call submits its plan.
struct CaseBinding {
    bool submit(WasapiAudio &audio, std::uint8_t *ownerPrivacy, QString &error)
    {
        WasapiAudio::Data &data = audio.data();
        OutputBinding binding;
        binding.endpointId = QString::fromLatin1(QByteArray("cleanup-no-device").toBase64());
        binding.mixKey = kCaseMix;
        binding.mainMonitor = 1;
        path = newFixtureOutputPath(ownerPrivacy, &data.outputHeld, OutputBindingEntry{binding.endpointId, 0, 1, 1, 0});
        path->ownershipWord = data.ownerWord;
        path->ownerState = std::make_unique<AudioOwnerState>();
        path->ownerState->ownerId = kCaseOwner;
        path->ownerState->generation = 2;
        path->running.store(1);
        auto plan = std::make_shared<OutputPlan>();
        plan->bindings = {binding};
        plan->paths.push_back(path);
        plan->lanes.push_back(OutputPlanEntry{path.get(), kCaseMix, 1, 0});
        ControlCommand command;
        command.kind = CommandOutputBindings;
        command.outputPlan = plan.get();
        return submitPlanCommand(audio, command, data.outputPlans, std::move(plan), data.postedOutputPlanKey, error);
    }
    bool neverConfirmed() const
    {
        return path && !path->stream->client && !path->thread.joinable() && path->confirmedCounter.load() == 0;
    }
    std::shared_ptr<OutputPath> path;
};

struct Scenario {
    std::uint32_t ownerCase;
    std::int32_t boundary;
    bool failed(const char *stage) const
    {
        std::fflush(stdout);
        std::fprintf(stderr, "CONTROL_TIMEOUT_OWNER_FAILURE case=%u boundary=%d stage=%s\n", ownerCase, boundary, stage);
        return false;
    }
};

bool prepareCaseStream(StreamClient &stream)
{
    platform::host::WaveFormatPtr format = platform::host::makeWaveFormat(48000, 2, true, 32, 32, false);
    if (!format)
        return false;
    stream.format = format.release();
    stream.isFloat = true;
    stream.containerBytes = 4;
    stream.validBits = 32;
    stream.bufferFrames = kStreamFrames;
    stream.periodFrames = kStreamFrames;
    return true;
}

} // namespace

bool runControlTimeoutOwnerScenario(platform::host::Services &services, std::uint32_t ownerCase, std::int32_t boundary,
                                    HRESULT code)
{
    const Scenario s{ownerCase, boundary};
    const ScenarioParticipant participant(services);
    CaseRecord record(services, ownerCase, boundary, code);
    if (!record.nativeEntered.isOpen() || !record.release.isOpen() || !record.exitReached.isOpen()
        || !record.exitRelease.isOpen() || !record.captureDegraded.isOpen() || !record.streamInstalled.isOpen())
        return s.failed("events");
    if (!prepareCaseStream(*record.stream))
        return s.failed("format");

    std::uint8_t ownerPrivacy = 0;
    auto word = std::make_shared<AudioOwnershipWord>(ownership::kInitialWord);
    FixtureHooks hooks;
    hooks.context = &record;
    hooks.afterCommands = afterCommands;
    hooks.tick = tickHook;
    hooks.capture = ownerCase == 4 || ownerCase == 5 ? captureHook : nullptr;
    hooks.exit = atExit;
    CaseBinding binding; // outlives the engine: its path is in the engine's plans
    WasapiAudio audio(&ownerPrivacy, word, nullptr, kCaseOwner, services);
    WasapiAudio::Data &data = audio.data();
    data.graphCommands = &sessionGraphCommandOperations();
    data.graphBlock = &sessionGraphBlockOperations();
    data.fixtureMode.store(1);
    data.fixtureHooks = &hooks;
    initSincResampler(data.liveResampler, kEngineSampleRate, 48000);

    const AudioOwnershipResult claim = transitionAudioOwnership(*word, ownership::kDeviceHold, true, std::nullopt, false);
    if (!ownership::isValidToken(claim.ownerToken) || !data.ownerState || !data.ownerState->arm(claim.ownerToken)
        || !advanceAudioOwnership(*word, claim.ownerToken, claim.epoch, claim.mask, 1))
        return s.failed("authority");
    const std::uint32_t token = claim.ownerToken;
    const std::uint32_t preEpoch = ownership::epochOf(word->load());

    session::MixSettings settings;
    session::initVoiceChainDefaults(settings);
    // Case 5 starts with the microphone open, so that its privacy command is a change the engine
    // acts on (the defaults start muted).
    if (ownerCase == 5)
        settings.micMuted = false;
    QString error;
    if (!audio.prepareNativeSessionDefault(settings, error, 0) || data.hresult.load() != platform::host::S_FALSE
        || data.captureStream || data.monitorStream || data.liveStream || data.transport)
        return s.failed("real-start");
    session::GraphSpec spec;
    spec.mixes.push_back({.id = kCaseMix, .effects = {}});
    std::shared_ptr<session::SessionGraph> graph = session::SessionGraph::create(spec, 48000, 1024);
    if (!graph)
        return s.failed("graph");
    const std::array<std::uint64_t, kRoleIdCount> roles{0, 0, 0, 0, kCaseMix, kCaseMix};
    if (!audio.installSessionGraph(graph, roles, error))
        return s.failed("session");
    if ((ownerCase == 1 || ownerCase == 6) && !audio.applyInputBindings({}, error))
        return s.failed("empty-inputs");
    if (ownerCase == 4 || ownerCase == 5) {
        if (!audio.applyOutputBindings({}, error))
            return s.failed("empty-outputs");
        if (ownerCase == 5) {
            // The engine takes up an output plan at its own time: the privacy command comes once
            // the plan is current and the capture stream in place, so that it drains that capture.
            if (!record.wait(record.streamInstalled))
                return s.failed("empty-outputs");
            session::MixSettings privacy = settings;
            privacy.micMuted = true;
            if (!audio.applyMixSettings(privacy, false, false, error))
                return s.failed("privacy-command");
        }
        if (!record.wait(record.captureDegraded))
            return s.failed("capture-degrade");
        const std::uint64_t word = data.ownerWord->load();
        if (ownership::epochOf(word) != preEpoch || (ownership::flagsOf(word) & ownership::kLatched) != 0)
            return s.failed("capture-source-local");
    }
    if (ownerCase == 3) {
        if (!record.wait(record.nativeEntered))
            return s.failed("status-first-native-entered");
        record.release.set();
        if (!record.wait(record.exitReached) || !record.exitStepClear.load() || record.exitGeneration.load() != preEpoch)
            return s.failed("status-first-unpublished");
    }

    std::uint32_t publicEpoch = 0;
    std::uint64_t elapsedMs = 0;
    if (ownerCase == 0 || ownerCase == 7) {
        if (!record.wait(record.nativeEntered))
            return s.failed("native-call-entered");
    } else {
        const std::uint64_t before = services.clock().tickCount64();
        const bool accepted = binding.submit(audio, &ownerPrivacy, error);
        elapsedMs = services.clock().tickCount64() - before;
        publicEpoch = ownership::epochOf(word->load());
        if (accepted || !binding.neverConfirmed())
            return s.failed("real-binding-rejected-no-ACK");
        if ((ownerCase == 1 || ownerCase == 2 || ownerCase == 4 || ownerCase == 5)
            && (elapsedMs < kAcknowledgementTimeoutMs || !data.acknowledgementTimedOut.load()
                || data.hresult.load() != E_OPERATION_TIMEOUT))
            return s.failed("original-control-deadline");
        if (ownerCase == 3
            && (!record.exitStepClear.load() || record.exitGeneration.load() != preEpoch || publicEpoch != preEpoch + 1
                || data.hresult.load() != code))
            return s.failed("native-status-before-control-not-publication");
        if (ownerCase == 6
            && (!record.wait(record.exitReached) || record.exitStepClear.load()
                || record.exitGeneration.load() != preEpoch + 1 || publicEpoch != preEpoch + 1))
            return s.failed("native-publication-before-control");
    }

    record.release.set();
    record.exitRelease.set();
    audio.stop();
    const std::uint64_t joinedWord = word->load();
    const std::uint32_t joinEpoch = ownership::epochOf(joinedWord);
    const HRESULT nativeCause = data.ownerFailureCode.load();
    const std::uint32_t resourceFailure = data.ownerState ? owner::stepOf(data.ownerState->state.load()) : 0;
    if (!record.waitsOk.load() || data.running.load() != 0 || data.engineThread.joinable()
        || data.analyzerThread.joinable() || ownership::tokenOf(joinedWord) != token
        || (ownership::flagsOf(joinedWord) & ownership::kLatched) == 0)
        return s.failed("joined-safety");
    const bool twoFaults = ownerCase == 2 || ownerCase == 3;
    if (joinEpoch != preEpoch + (twoFaults ? 2 : 1))
        return s.failed("exact-independent-fault-count");
    if (ownerCase == 1 || ownerCase == 4 || ownerCase == 5) {
        const bool seen = ownerCase == 1 ? record.observedControl.load() != 0 : record.resetSeen.load() != 0;
        if (nativeCause != 0 || data.outputFailed.load() != 0 || resourceFailure != 0 || !seen)
            return s.failed("control-only-provenance");
    } else {
        const HRESULT expected = ownerCase == 6 ? E_INVALIDARG : code;
        if (nativeCause != expected || data.hresult.load() != nativeCause || resourceFailure != 4
            || !record.hookResult.load())
            return s.failed("independent-native-publication");
        if (ownerCase != 6 && data.outputFailed.load() == 0)
            return s.failed("native-writer-provenance");
    }
    std::printf("CONTROL_TIMEOUT_OWNER case=%u boundary=%d code=%ld preEpoch=%u publicEpoch=%u joinEpoch=%u "
                "nativeCause=%ld resourceFailure=%u observedControl=%u resetSeen=%u elapsedMs=%llu passed=1\n",
                ownerCase, boundary, long(code), preEpoch, publicEpoch, joinEpoch, long(nativeCause), resourceFailure,
                unsigned(record.observedControl.load()), unsigned(record.resetSeen.load()),
                static_cast<unsigned long long>(elapsedMs));

    if (ownerCase == 0 && boundary == 0 && code == E_OPERATION_TIMEOUT) {
        // The restart after a pure native fault: a clean session under one more generation.
        data.fixtureHooks = nullptr;
        const std::uint64_t generation = data.appliedGeneration.load();
        if (!audio.prepareNativeSessionDefault(settings, error, 0) || data.hresult.load() != platform::host::S_FALSE
            || data.appliedGeneration.load() != generation + 1)
            return s.failed("restart-real-success");
        audio.stop();
        if (data.outputFailed.load() != 0 || data.hresult.load() != platform::host::S_FALSE)
            return s.failed("restart-clears-provenance");
        std::printf("CONTROL_TIMEOUT_OWNER_RESTART actualNativeFaultStopJoinStart=1 success=1 provenanceCleared=1\n");
    }
    return true;
}

std::span<const ControlTimeoutCase> controlTimeoutCases()
{
    static constexpr ControlTimeoutCase cases[] = {
        {0, 0, E_OPERATION_TIMEOUT}, {0, 1, E_OPERATION_TIMEOUT}, {0, 2, E_OPERATION_TIMEOUT},
        {7, 3, E_OPERATION_TIMEOUT}, {7, 4, E_OPERATION_TIMEOUT}, {7, 5, E_OPERATION_TIMEOUT},
        {0, 0, E_FAIL},              {1, 0, E_OPERATION_TIMEOUT}, {2, 0, E_OPERATION_TIMEOUT},
        {3, 0, E_OPERATION_TIMEOUT}, {6, 0, E_INVALIDARG},        {4, 3, E_OPERATION_TIMEOUT},
        {5, 3, E_OPERATION_TIMEOUT},
    };
    return cases;
}

bool runControlTimeoutCases(platform::host::Services &services, std::span<const ControlTimeoutCase> cases)
{
    if (!expect(platform::host::regressionDiscoveryInstalled(), check::kOwnerCasesIsolated))
        return false;
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (!expect(runControlTimeoutOwnerScenario(services, cases[i].ownerCase, cases[i].boundary, cases[i].code),
                    check::kOwnerCaseFirst + int(i)))
            return false;
    return true;
}

bool runControlTimeoutOwners(RunnerFixtures &)
{
    return runControlTimeoutCases(platform::host::realServices(), controlTimeoutCases());
}

} // namespace zolv::engine::selftest
