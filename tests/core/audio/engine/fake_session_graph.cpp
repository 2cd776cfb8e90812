/*
 * Implements a graph whose audio, latency, meters and restart answers come straight from fields a
 * test sets, so block code can be checked against known samples. Calls arrive through a table of
 * functions; each casts the session graph reference back to the FakeSessionGraph behind it and
 * works on that record. A render fills one shared buffer, which the buffer lookups then hand out
 * for whichever mix of the spec is asked for. Small helpers also prepare an engine record with an
 * open voice path.
 */
#include "fake_session_graph.h"

#include "core/audio/engine/block/monitor_stage.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/voice/voice_chain.h"

#include <algorithm>
#include <cmath>

namespace zolv::engine::testing {

namespace {

FakeSessionGraph &fake(session::SessionGraph &graph)
{
    return *reinterpret_cast<FakeSessionGraph *>(&graph);
}
const FakeSessionGraph &fake(const session::SessionGraph &graph)
{
    return *reinterpret_cast<const FakeSessionGraph *>(&graph);
}

// Lookups by key depend on this: a key absent from the spec gets a null buffer and a latency of 0.
bool hasMix(const FakeSessionGraph &graph, std::uint64_t key)
{
    return std::any_of(graph.spec.mixes.begin(), graph.spec.mixes.end(),
                       [key](const session::GraphMix &mix) { return mix.id == key; });
}

const session::GraphSpec &spec(const session::SessionGraph &graph)
{
    return fake(graph).spec;
}
bool render(session::SessionGraph &graph, const GraphBlockSource *, std::size_t, std::uint32_t frames,
            std::uint32_t flags, AnalyzerBlock *)
{
    FakeSessionGraph &g = fake(graph);
    // A failed render leaves the buffer, the flags and both render records as they were, so
    // renders counts successes only.
    if (g.failRender)
        return false;
    if (g.sineHz > 0.0f) {
        // Phase advance per frame. At a rate of 48000, a 1000 Hz sine moves 2 pi / 48 a frame and
        // repeats every 48 frames.
        const double step = 2.0 * M_PI * g.sineHz / double(kEngineSampleRate);
        for (std::uint32_t i = 0; i < frames; ++i) {
            g.mixBuffer[2 * i] = g.mixBuffer[2 * i + 1] = g.mixLevel * float(std::sin(g.sinePhase));
            // The phase lives in the graph, so the sine runs on without a jump from one render to
            // the next; fmod keeps it within one turn.
            g.sinePhase = std::fmod(g.sinePhase + step, 2.0 * M_PI);
        }
    } else {
        // Samples are interleaved stereo, two per frame, so frames must not exceed half of
        // kBlockSamples.
        std::fill_n(g.mixBuffer.begin(), std::size_t(frames) * 2, g.mixLevel);
    }
    // Stops recording once the reserved space is full, since growing the vector would allocate.
    // Later blocks still count in renders.
    if (g.renderedBlocks.size() < g.renderedBlocks.capacity())
        g.renderedBlocks.push_back(frames);
    g.lastFlags = flags;
    g.renders.fetch_add(1);
    return true;
}
const float *mixBuffer(session::SessionGraph &graph, std::uint64_t key)
{
    return hasMix(fake(graph), key) ? fake(graph).mixBuffer.data() : nullptr;
}
std::int32_t mixLatency(session::SessionGraph &graph, std::uint64_t key)
{
    return hasMix(fake(graph), key) ? fake(graph).latencyFrames : 0;
}
bool bypassable(session::SessionGraph &, std::uint64_t)
{
    return true;
}
void mixMeters(const session::SessionGraph &graph, MeterSnapshot &snapshot)
{
    const FakeSessionGraph &g = fake(graph);
    // Bounded by the snapshot's array as well as the spec, so surplus mixes are dropped. With no
    // mixes the count keeps its earlier value.
    for (std::size_t i = 0; i < g.spec.mixes.size() && i < snapshot.mixMeters.size(); ++i) {
        snapshot.mixMeters[i].id = g.spec.mixes[i].id;
        snapshot.mixMeters[i].output.peakLeft = snapshot.mixMeters[i].output.peakRight = g.mixLevel;
        snapshot.mixMeterCount = i + 1;
    }
}

void forgetSource(session::SessionGraph &graph, std::uint64_t key)
{
    fake(graph).forgottenSources.fetch_add(1);
    fake(graph).lastSourceKey = key;
}
SourceRestartMixes restartSource(session::SessionGraph &graph, std::uint64_t key, bool comparisonEligible)
{
    fake(graph).restartedSources.fetch_add(1);
    fake(graph).lastSourceKey = key;
    fake(graph).lastComparisonEligible = comparisonEligible;
    // Works on a copy: clearing the spared mixes below must not alter what the test configured for
    // later restarts.
    SourceRestartMixes mixes = fake(graph).restartMixes;
    if (!comparisonEligible)
        mixes.spared = {};
    return mixes;
}

GraphBlockOperations makeFakeOperations()
{
    // Starts from the unbound table so that the entries not replaced below still hold that table's
    // values. Output and stage buffers share one function, so both show the same samples.
    GraphBlockOperations operations = unboundGraphBlockOperations();
    operations.spec = spec;
    operations.render = render;
    operations.mixOutputBuffer = mixBuffer;
    operations.mixStageBuffer = mixBuffer;
    operations.mixBypassable = bypassable;
    operations.mixLatencyFrames = mixLatency;
    operations.copyMeters = mixMeters;
    operations.forgetSource = forgetSource;
    operations.restartSource = restartSource;
    return operations;
}

} // namespace

FakeSessionGraph::FakeSessionGraph()
{
    renderedBlocks.reserve(4096);
}

const GraphBlockOperations &fakeGraphOperations()
{
    static const GraphBlockOperations operations = makeFakeOperations();
    return operations;
}

session::MixSettings openMixSettings()
{
    session::MixSettings settings;
    settings.micMuted = false;
    settings.emergency = false;
    return settings;
}

void giveOpenVoicePath(WasapiAudio::Data &data)
{
    // The settings must be in place before the chain applies them.
    data.mixSettings = openMixSettings();
    data.voiceChain = std::make_shared<audio::VoiceChain>(std::int32_t(kEngineSampleRate));
    data.voiceChain->applySettings(data.mixSettings);
    data.mainMonitorStage = std::make_shared<private_audio::MonitorStage>(kMainMonitorDelayFrames);
    // A borrowed pointer: it stays valid only while mainMonitorStage keeps the stage alive.
    data.monitorStage = data.mainMonitorStage.get();
}

} // namespace zolv::engine::testing
