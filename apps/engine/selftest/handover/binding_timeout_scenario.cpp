/*
 * Builds a private engine in fixture mode and walks it through claim, dormant start, graph install
 * and one output binding whose path has neither client nor thread. Each stage is a printed
 * precondition that ends the run on failure, because the next stage relies on the state it leaves.
 * The ownership word, the result code and the counters are sampled around the submit and again
 * after the stop, and the verdict compares those samples. The engine and the path share the
 * ownership word and the caller's privacy byte, so a fault raised in the engine shows up in both.
 */
#include "apps/engine/selftest/handover/binding_timeout_scenario.h"

#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/fixture_paths.h"
#include "apps/engine/selftest/handover/handover_check_numbers.h"
#include "apps/engine/selftest/handover/scenario_participant.h"
#include "core/audio/engine/bindings/binding_support.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/graph/engine_binding/graph_block_table.h"
#include "core/audio/graph/engine_binding/graph_command_table.h"
#include "core/session/graph/session_graph.h"
#include "core/session/settings/mix_settings.h"
#include "platform/host/discovery_selection.h"
#include "platform/host/timing/wait_result.h"

#include <QString>

#include <cstdio>
#include <memory>

// Group 44, the positive-result binding time-out.

namespace zolv::engine::selftest {

namespace {

using platform::host::E_OPERATION_TIMEOUT;

constexpr std::uint64_t kTimeoutOwner = 7301;
constexpr std::uint64_t kTimeoutMix = 20;

// Prints the outcome before checking it, so the output names the failing stage even when expect()
// then reports the failure.
bool precondition(const char *name, bool passed, int check)
{
    std::printf("POSITIVE_HRESULT_TIMEOUT_PRECONDITION name=%s passed=%u\n", name, unsigned(passed));
    return expect(passed, check);
}

// Claims the word for the engine's owner record: a token taken with the device hold, the record
// armed with it, the hold released again.
bool claimForEngine(AudioOwnershipWord &word, AudioOwnerState &owner)
{
    const AudioOwnershipResult claim = transitionAudioOwnership(word, ownership::kDeviceHold, true, std::nullopt, false);
    // The steps short-circuit: an invalid token is never armed, and the word advances only once
    // the record holds the token. The advance passes the claim's own epoch and mask.
    return ownership::isValidToken(claim.ownerToken) && owner.arm(claim.ownerToken)
        && advanceAudioOwnership(word, claim.ownerToken, claim.epoch, claim.mask, 1);
}

// Meaningful only after stop(): while the session runs, the running flag is set and this is false.
bool joined(const WasapiAudio::Data &data)
{
    return data.running.load() == 0 && !data.engineThread.joinable() && !data.analyzerThread.joinable();
}

} // namespace

bool runPositiveResultBindingTimeout(platform::host::Services &services)
{
    const ScenarioParticipant participant(services);
    // Checked before an engine exists, so a run without the regression discovery ends here.
    if (!precondition("isolated-no-device-installation", platform::host::regressionDiscoveryInstalled(),
                      check::kTimeoutIsolated))
        return false;
    // Declared before the engine, which keeps its address: locals are destroyed in reverse order,
    // so the byte outlives the engine. It starts at 0, so a nonzero value later shows that the
    // outputs were silenced.
    std::uint8_t ownerPrivacy = 0;
    auto word = std::make_shared<AudioOwnershipWord>(ownership::kInitialWord);
    WasapiAudio audio(&ownerPrivacy, word, nullptr, kTimeoutOwner, services);
    WasapiAudio::Data &data = audio.data();
    data.graphCommands = &sessionGraphCommandOperations();
    data.graphBlock = &sessionGraphBlockOperations();
    if (!precondition("exact-active-session-authority", data.ownerState && claimForEngine(*word, *data.ownerState),
                      check::kTimeoutAuthority))
        return false;

    data.fixtureMode.store(1);
    session::MixSettings settings;
    session::initVoiceChainDefaults(settings);
    settings.micMuted = false;
    settings.emergency = false;
    QString error;
    if (!precondition("real-dormant-startSession", audio.prepareNativeSessionDefault(settings, error, 0),
                      check::kTimeoutStart))
        return false;
    // S_FALSE is a success code with a nonzero value, so the session counts as started although it
    // opened no stream. The later time-out has to replace this positive result, not a plain zero.
    const bool dormant = data.hresult.load() == platform::host::S_FALSE && data.running.load() != 0
        && !data.captureStream && !data.monitorStream && !data.liveStream && !data.transport
        && !data.currentInputPlan && !data.currentOutputPlan && !data.preparationCancel;
    if (!precondition("actual-published-S_FALSE-no-native-clients", dormant, check::kTimeoutStart))
        return false;

    session::GraphSpec spec;
    spec.mixes.push_back({.id = kTimeoutMix, .effects = {}});
    std::shared_ptr<session::SessionGraph> graph = session::SessionGraph::create(spec, 48000, 1024);
    if (!expect(graph != nullptr, check::kTimeoutGraph))
        return false;
    // The last two roles point at the one mix of the graph; the zeros leave the other four without
    // one.
    const std::array<std::uint64_t, kRoleIdCount> roles{0, 0, 0, 0, kTimeoutMix, kTimeoutMix};
    if (!precondition("real-session-command-applied", audio.installSessionGraph(graph, roles, error),
                      check::kTimeoutGraph))
        return false;
    // Installing the graph must neither turn S_FALSE into another code nor process a frame,
    // otherwise the binding would no longer start from the dormant state.
    if (!precondition("dormant-owner-keeps-success-code",
                      data.hresult.load() == platform::host::S_FALSE && data.processedFrames.load() == 0
                          && data.sessionRoutingReady.load() == 0,
                      check::kTimeoutGraph))
        return false;

    // The binding's plan as the public binding call makes it, but on a fixture path (the call
    // itself would open its paths over the device discovery): registered under a new key and
    // submitted as the call submits it.
    OutputBinding binding;
    binding.endpointId = QString::fromLatin1(QByteArray("timeout-no-device").toBase64());
    binding.mixKey = kTimeoutMix;
    binding.mainMonitor = 1;
    std::shared_ptr<OutputPath> path = newFixtureOutputPath(
        &ownerPrivacy, &data.outputHeld, OutputBindingEntry{binding.endpointId, 0, 1, 1, 0});
    // The path shares the engine's ownership word but has an owner record of its own. It is marked
    // running although no thread serves it, so nothing on the path's side can confirm a flush.
    path->ownershipWord = data.ownerWord;
    path->ownerState = std::make_unique<AudioOwnerState>();
    path->ownerState->ownerId = kTimeoutOwner;
    path->ownerState->generation = 2;
    path->running.store(1);
    auto plan = std::make_shared<OutputPlan>();
    plan->bindings = {binding};
    plan->paths.push_back(path);
    // The lane holds a raw pointer; the shared pointer in the plan's paths keeps its target alive.
    plan->lanes.push_back(OutputPlanEntry{path.get(), kTimeoutMix, 1, 0});
    // Zero counters are the baseline: a lane reset seen after the submit must then come from this
    // command.
    if (!precondition("no-consumer-no-native-failure-no-flush-receipt",
                      !path->stream->client && !path->thread.joinable() && path->laneResetCounter.load() == 0
                          && path->confirmedCounter.load() == 0 && !path->threadEnded.load()
                          && data.ownerFailureCode.load() == 0 && data.acknowledgementTimedOut.load() == 0,
                      check::kTimeoutPlan))
        return false;
    ControlCommand command;
    command.kind = CommandOutputBindings;
    // Taken before the plan is moved below; moving the shared pointer leaves the plan at the same
    // address.
    command.outputPlan = plan.get();
    const std::uint64_t w0 = word->load();
    const std::uint64_t a0 = data.commandSequence.load();
    const std::uint64_t t0 = services.clock().tickCount64();
    const bool accepted =
        submitPlanCommand(audio, command, data.outputPlans, std::move(plan), data.postedOutputPlanKey, error);
    const std::uint64_t t1 = services.clock().tickCount64();
    // Sampled before stop(), so the word, the result and the flags show what the time-out did and
    // not what the shutdown added.
    const std::uint64_t w1 = word->load();
    const platform::host::HRESULT h = data.hresult.load();
    const bool typed = data.acknowledgementTimedOut.load() != 0 && h == E_OPERATION_TIMEOUT;
    const std::uint64_t stamped = data.commandSequence.load();
    // Exactly one command was stamped and it was also applied: from a sequence of 5, both counters
    // must read 6.
    const bool applied = stamped == a0 + 1 && data.appliedSequence.load() == stamped;
    // The reset reached the path but no confirmation came back, which is what keeps the submitter
    // waiting until its deadline.
    const bool flushIncomplete = path->laneResetCounter.load() != 0 && path->confirmedCounter.load() == 0;
    const bool noConsumer = !path->stream->client && !path->thread.joinable();
    // A wait of 0 ms only polls the event, so an unset one gives false instead of blocking.
    const bool stopped = data.stopFlag.load() != 0 && data.stopEvent
        && platform::host::waitOne(*data.stopEvent, 0) == platform::host::kWaitObject0;
    const bool silent = ownerPrivacy != 0;
    const std::uint64_t processed = data.processedFrames.load();
    // Stops before the verdict, because the fault check below needs the threads joined.
    audio.stop();
    if (!precondition("public-binding-applied-real-deadline-without-flush-ACK",
                      !accepted && applied && flushIncomplete && !error.isEmpty()
                          && t1 - t0 >= kAcknowledgementTimeoutMs && data.acknowledgementTimedOut.load() != 0,
                      check::kTimeoutRefused))
        return false;
    const bool sameToken = ownership::tokenOf(w1) == ownership::tokenOf(w0);
    // Combines samples from before the stop with joined(), which reads the state after it. The
    // epoch need only have grown here; the exact step is checked at the end.
    const bool fault = stopped && silent && (ownership::flagsOf(w1) & ownership::kLatched) != 0 && sameToken
        && ownership::epochOf(w1) > ownership::epochOf(w0) && joined(data) && processed == 0 && noConsumer;
    if (!precondition("fault-silence-stop-and-owned-join", fault, check::kTimeoutFault))
        return false;
    // The deadline field is a constant 1 because a shorter wait has already returned above.
    std::printf("POSITIVE_HRESULT_BINDING_TIMEOUT actualStartSuccess=1 publicAccepted=%u applied=%u "
                "hardFlushIncomplete=%u deadline=%u stopped=%u silent=%u failure=%ld elapsedMs=%llu typedRecovery=%u\n",
                unsigned(accepted), unsigned(applied), unsigned(flushIncomplete), 1u, unsigned(stopped),
                unsigned(silent), long(h), static_cast<unsigned long long>(t1 - t0), unsigned(typed));
    const std::uint64_t w2 = word->load();
    const std::uint32_t ownerWordState = data.ownerState ? data.ownerState->state.load() : 0;
    std::printf("POSITIVE_HRESULT_TIMEOUT_CLEANUP preEpoch=%u postPublicEpoch=%u postJoinEpoch=%u sameToken=%u "
                "fault=%u silent=%u nativeFailureCause=%ld resourceMembership=%u resourceFailure=%u\n",
                ownership::epochOf(w0), ownership::epochOf(w1), ownership::epochOf(w2),
                unsigned(ownership::tokenOf(w2) == ownership::tokenOf(w0)),
                unsigned((ownership::flagsOf(w2) & ownership::kLatched) != 0), unsigned(ownerPrivacy != 0),
                long(data.ownerFailureCode.load()), owner::phaseOf(ownerWordState), owner::stepOf(ownerWordState));
    // Read after the join, the epoch must be exactly one above the start, for example 3 after 2:
    // the time-out is counted once and stop() adds no second fault. The typed result is enforced
    // only here; until now it was just printed.
    return expect(ownership::tokenOf(w2) == ownership::tokenOf(w0) && (ownership::flagsOf(w2) & ownership::kLatched) != 0
                      && ownership::epochOf(w2) == ownership::epochOf(w0) + 1 && typed,
                  check::kTimeoutCleanup);
}

// Ignores the runner's fixtures, since the scenario builds its own engine, and passes the real
// services, so the deadline takes real time.
bool runPositiveResultTimeout(RunnerFixtures &)
{
    return runPositiveResultBindingTimeout(platform::host::realServices());
}

} // namespace zolv::engine::selftest
