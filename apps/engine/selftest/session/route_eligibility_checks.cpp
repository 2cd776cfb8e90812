/*
 * Builds small session graphs by hand, asks routing questions of their specifications and renders
 * them offline with constant inputs, so that an expected mix level is a plain sum of source
 * levels. The first group edits one specification step by step, queries it after each edit and
 * renders a graph created from it along the way. The second group steers the choice of monitor PCM
 * through local flags and a graph pointer held by a probe. State left by one check is the starting
 * point of the next, so their order matters. A failed check ends its group with false.
 */
#include "apps/engine/selftest/contract_failure.h"
#include "apps/engine/selftest/contract_groups.h"
#include "apps/engine/selftest/fixtures/routing_predicates.h"
#include "core/audio/engine/paths/route_plan.h"
#include "core/session/effects/effect_node_spec.h"
#include "core/session/graph/session_graph.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

// Group 18: the routing plan's query sees every way a source is cut off from a mix (send muted or
// at gain 0, channel muted or at gain 0, mix muted) and answers a stage-keyed query by the channel
// holding the stage; an offline render gives stable mix blocks, and a render with the silencing
// flag leaves them at zero. Group 19: the monitor copies the mixed monitor PCM to an isolated
// endpoint only while every protected source of the monitor mix is isolated; a revoked or failed
// isolation, or a process source joining the mix, restores the protection.

namespace zolv::engine::selftest {

namespace route_eligibility {

constexpr std::uint32_t kFrames = 256;
// Index 511, the right sample of frame 255: the last sample of an interleaved stereo block.
constexpr std::size_t kLastSample = 2 * kFrames - 1;
// Differs from the source, channel, mix and send ids of both graphs (1 to 35), so a query cannot
// match it to one of those by accident.
constexpr std::uint64_t kStageKey = 40;

// Group 18.
constexpr int kReaches = 1801;
constexpr int kCutOff = 1802;
constexpr int kStageQuery = 1803;
constexpr int kRendered = 1804;
constexpr int kStableBlocks = 1805;
constexpr int kGainZeroStage = 1806;
constexpr int kSilencedRender = 1807;
// Group 19.
constexpr int kIsolationRendered = 1901;
constexpr int kIsolationLevels = 1902;
constexpr int kProtectedSaved = 1903;
constexpr int kIsolatedMix = 1904;
constexpr int kEndpointCopy = 1905;
constexpr int kRevoked = 1906;
constexpr int kFailedMatch = 1907;
constexpr int kProcessRestored = 1908;
constexpr int kProcessMuted = 1909;

session::GraphChannel channelOf(std::uint64_t id, std::uint64_t source)
{
    session::GraphChannel channel;
    channel.id = id;
    channel.sourceIds = {source};
    return channel;
}

session::GraphSend sendOf(std::uint64_t id, std::uint64_t channel, std::uint64_t mix)
{
    session::GraphSend send;
    send.id = id;
    send.channelId = channel;
    send.mixId = mix;
    return send;
}

// The order is relied on: cutsOff mutes mix 20 through index 0.
void addMixes(session::GraphSpec &spec)
{
    for (const std::uint64_t id : {20, 21, 22}) {
        session::GraphMix mix;
        mix.id = id;
        spec.mixes.push_back(mix);
    }
}

// Source 1 runs through channel 10 to mixes 20 and 21, source 2 through channel 11 to mix 22 only.
// The two paths share nothing, so source 1 must not reach mix 22. cutsOff addresses send 30
// (channel 10 to mix 20) and channel 10 by index 0.
session::GraphSpec routeGraph()
{
    session::GraphSpec spec;
    spec.sources = {{.id = 1}, {.id = 2}};
    spec.channels = {channelOf(10, 1), channelOf(11, 2)};
    addMixes(spec);
    spec.sends = {sendOf(30, 10, 20), sendOf(31, 10, 21), sendOf(32, 11, 22)};
    return spec;
}

// Mix 20 takes all three sources, mix 21 source 1 alone, mix 22 sources 1 and 2. With the levels
// 0.2, 0.1 and 0.05 used below, mix 20 gives 0.3 when channel 12 is muted and 0.35 when it is not,
// while mix 22 stays at 0.3 because source 3 has no send to it.
session::GraphSpec isolationGraph(bool processMuted)
{
    session::GraphSpec spec;
    spec.sources = {{.id = 1}, {.id = 2, .live = true}, {.id = 3}};
    spec.channels = {channelOf(10, 1), channelOf(11, 2), channelOf(12, 3)};
    spec.channels[2].muted = processMuted;
    addMixes(spec);
    spec.sends = {sendOf(30, 10, 20), sendOf(31, 10, 21), sendOf(32, 10, 22),
                  sendOf(33, 11, 20), sendOf(34, 11, 22), sendOf(35, 12, 20)};
    return spec;
}

// Owns one constant stereo block per source and the input records that point into them. The object
// must outlive each render that uses it, and `live` needs an entry for each level.
struct ConstantInputs {
    ConstantInputs(std::vector<std::pair<std::uint64_t, float>> levels, std::vector<std::uint8_t> live)
    {
        for (std::size_t i = 0; i < levels.size(); ++i) {
            blocks.emplace_back(2 * kFrames, levels[i].second);
            inputs.push_back({levels[i].first, nullptr, live[i]});
        }
        // The sample pointers are filled in once `blocks` has its final size; until then each
        // record holds null.
        for (std::size_t i = 0; i < blocks.size(); ++i)
            inputs[i].samples = blocks[i].data();
    }
    std::vector<std::vector<float>> blocks;
    std::vector<session::SourceInput> inputs;
};

bool render(session::SessionGraph &graph, const ConstantInputs &in, std::uint32_t flags)
{
    return graph.render(in.inputs.data(), in.inputs.size(), kFrames, flags, nullptr);
}

// Returns a copy, so a later render cannot change what was read. A mix without a buffer gives an
// empty vector, which the caller has to tell apart from silence.
std::vector<float> mixBlock(const session::SessionGraph &graph, std::uint64_t mix)
{
    const float *block = graph.mixOutputBuffer(mix);
    return block ? std::vector<float>(block, block + 2 * kFrames) : std::vector<float>{};
}

bool near(float value, float expected)
{
    return std::fabs(value - expected) <= 1e-5f;
}

// Applies one cut at a time and undoes it before the next, so each result has a single cause. The
// last query repeats the uncut case: it shows that the route was open again, and that the blocked
// answers did not come from a leftover setting.
bool cutsOff(session::GraphSpec &spec)
{
    const auto blocked = [&spec] { return !routePlanReaches(spec, 1, 20, 0); };
    spec.sends[0].disabled = true;
    const bool sendMuted = blocked();
    spec.sends[0].disabled = false;
    spec.sends[0].gain = 0.0f;
    const bool sendSilent = blocked();
    spec.sends[0].gain = 1.0f;
    spec.channels[0].muted = true;
    const bool channelMuted = blocked();
    spec.channels[0].muted = false;
    spec.mixes[0].muted = true;
    const bool mixMuted = blocked();
    spec.mixes[0].muted = false;
    return sendMuted && sendSilent && channelMuted && mixMuted && routePlanReaches(spec, 1, 20, 0);
}

} // namespace route_eligibility

bool runRouteEligibility(RunnerFixtures &)
{
    using namespace route_eligibility;
    session::GraphSpec spec = routeGraph();
    if (!expect(routePlanReaches(spec, 1, 20, 0) && routePlanReaches(spec, 1, 21, 0) && !routePlanReaches(spec, 1, 22, 0),
                kReaches))
        return false;
    if (!expect(cutsOff(spec), kCutOff))
        return false;
    session::EffectNodeSpec stage;
    session::initProcessingParameters(stage);
    stage.idHash = kStageKey;
    stage.kind = session::EffectKind::Gain;
    spec.channels[0].effects.push_back(stage);
    // Both answers would be the other way round if sends decided them or the key were ignored:
    // channel 10 has no send to mix 22, yet source 1 matches because its channel holds the stage,
    // while source 2 feeds channel 11, which has no such stage.
    if (!expect(routePlanReaches(spec, 1, 22, kStageKey) && !routePlanReaches(spec, 2, 20, kStageKey), kStageQuery))
        return false;

    std::shared_ptr<session::SessionGraph> graph = session::SessionGraph::create(spec, 48000, 1024);
    const ConstantInputs inputs({{1, 0.2f}, {2, 0.1f}}, {0, 0});
    if (!expect(graph && render(*graph, inputs, 0), kRendered))
        return false;
    // Two reads after one render must agree in content and in address, so reading a mix neither
    // alters nor moves its buffer. The level test above 0.1 keeps a silent block from passing as
    // stable.
    const std::vector<float> first = mixBlock(*graph, 21);
    const std::vector<float> second = mixBlock(*graph, 21);
    const bool stable = !first.empty() && first == second && first[kLastSample] > 0.1f
                        && graph->mixOutputBuffer(21) == graph->mixOutputBuffer(21)
                        && graph->mixOutputBuffer(20) != nullptr
                        && graph->mixOutputBuffer(20) == graph->mixOutputBuffer(20);
    if (!expect(stable, kStableBlocks))
        return false;

    // A channel gain of 0 closes the plain route to mix 20 but leaves the stage-keyed answer true,
    // so the two kinds of query must not share the gain test.
    spec.channels[0].gain = 0.0f;
    if (!expect(routePlanReaches(spec, 1, 22, kStageKey) && !routePlanReaches(spec, 1, 20, 0), kGainZeroStage))
        return false;
    spec.channels[0].gain = 1.0f;
    if (!expect(render(*graph, inputs, 0x100), kSilencedRender))
        return false;
    // Mix 21 held signal after the first render, so zeros here show that this render overwrote the
    // old block instead of leaving it in place.
    const std::vector<float> silenced = mixBlock(*graph, 21);
    for (float sample : silenced)
        if (!expect(sample == 0.0f, kSilencedRender))
            return false;
    return true;
}

bool runEndpointOriginalIsolation(RunnerFixtures &)
{
    using namespace route_eligibility;
    bool isolated = false;
    bool processIsolated = false;
    const std::array<float, 2 * kFrames> saved{};
    const ConstantInputs inputs({{1, 0.2f}, {2, 0.1f}, {3, 0.05f}}, {0, 1, 0});
    std::shared_ptr<session::SessionGraph> graph = session::SessionGraph::create(isolationGraph(true), 48000, 1024);
    if (!expect(graph && render(*graph, inputs, 0), kIsolationRendered))
        return false;
    if (!expect(near(mixBlock(*graph, 20)[kLastSample], 0.3f) && near(mixBlock(*graph, 21)[kLastSample], 0.2f),
                kIsolationLevels))
        return false;

    // The probe and the selector hold raw pointers to the local flags and the graph.
    // `processIsolated` stays false to the end, and `isolated` is the flag that the checks and
    // routeMatches change.
    ProtectedSourceProbe probe{&isolated, graph.get(), &processIsolated};
    MonitorPcmSelector selector{nullptr, graph.get(), saved.data(), &probe};
    // Compares addresses, not samples: the saved block is all zeros, so equal content would not
    // prove which buffer was chosen.
    const auto monitorSaved = [&] { return monitorPcmSource(selector) == saved.data(); };
    const auto monitorMixed = [&] { return monitorPcmSource(selector) == graph->mixOutputBuffer(kMonitorCopyMix); };
    const auto match = [&](const char16_t *ingress) {
        return routeMatches(&isolated, true, ingress, u"Exact-Ingress", true, true);
    };
    if (!expect(monitorSaved(), kProtectedSaved))
        return false;
    // The order inside the condition matters: the match has to run first, because it sets the flag
    // that the monitor choice then depends on.
    if (!expect(match(u"Exact-Ingress") && isolated && monitorMixed()
                    && near(monitorPcmSource(selector)[kLastSample], 0.3f),
                kIsolatedMix))
        return false;
    const std::vector<float> copy = mixBlock(*graph, 22);
    if (!expect(!mixCarriesProtectedSource(probe, 22) && near(copy[kLastSample], 0.3f), kEndpointCopy))
        return false;

    // Clearing the flag directly must show at the very next selection, without a new render. A
    // fresh match opens the mixed monitor again, and a second clearing closes it, so the choice
    // follows the current flag and is not latched.
    isolated = false;
    const bool revoked = monitorSaved();
    const bool rematched = match(u"Exact-Ingress") && monitorMixed();
    isolated = false;
    if (!expect(revoked && rematched && monitorSaved(), kRevoked))
        return false;
    // A mismatch must clear a flag that was set, not merely return false, hence the successful
    // match first. The closing match leaves the flag set for the loop below.
    const bool matched = match(u"Exact-Ingress");
    const bool failed = !match(u"Other-Ingress") && !isolated && monitorSaved();
    if (!expect(matched && failed && match(u"Exact-Ingress"), kFailedMatch))
        return false;

    for (const bool processMuted : {false, true}) {
        graph = session::SessionGraph::create(isolationGraph(processMuted), 48000, 1024);
        // The assignment above released the previous graph, so both raw pointers are moved to the
        // new one before anything is selected. The selector sees the new probe graph through its
        // pointer to the probe.
        probe.graph = graph.get();
        selector.graph = graph.get();
        if (!expect(graph && render(*graph, inputs, 0), processMuted ? kProcessMuted : kProcessRestored))
            return false;
        // Endpoint isolation is still set here. With channel 12 open, source 3 joins mix 20 (0.2 +
        // 0.1 + 0.05 = 0.35) and the saved block must be chosen; with it muted, the mixed block is
        // allowed again.
        const bool expected = processMuted ? monitorMixed()
                                           : monitorSaved() && near(mixBlock(*graph, 20)[kLastSample], 0.35f);
        if (!expect(expected, processMuted ? kProcessMuted : kProcessRestored))
            return false;
    }
    std::puts("ENDPOINT_ORIGINAL_ISOLATION_PCM saved mixed monitor survives isolated endpoint copy; "
              "revoke/failure/process restore protection");
    return true;
}

} // namespace zolv::engine::selftest
