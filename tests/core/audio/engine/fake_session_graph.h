#pragma once

#include "core/audio/engine/block/analyzer_records.h"
#include "core/audio/engine/block/graph_block_operations.h"
#include "core/audio/engine/block/meter_snapshot.h"
#include "core/audio/engine/wasapi_audio.h"
#include "core/session/graph/graph_spec.h"
#include "core/session/settings/mix_settings.h"

#include <array>
#include <atomic>
#include <vector>

namespace zolv::engine::testing {

// A stand-in session graph for the engine's block tests: every mix outputs a constant level (or a
// sine), and the graph records how many frames each render was given and which sources were
// restarted. The engine reaches it through the table of fakeGraphOperations(), and holds it as its
// installed graph through asSessionGraph().
struct FakeSessionGraph {
    session::GraphSpec spec;
    float mixLevel = 0.25f;
    float sineHz = 0.0f; // nonzero: every mix plays a sine of amplitude mixLevel instead
    double sinePhase = 0.0;
    std::int32_t latencyFrames = 0; // what every mix of the graph reports
    bool failRender = false;
    std::array<float, kBlockSamples> mixBuffer{};
    std::vector<std::uint32_t> renderedBlocks; // reserved up front: render must not allocate
    std::atomic<std::uint64_t> renders{0};
    std::uint64_t lastFlags = 0;
    // Input restarts: counted, with the mixes a restart reports.
    std::atomic<std::uint64_t> forgottenSources{0};
    std::atomic<std::uint64_t> restartedSources{0};
    std::uint64_t lastSourceKey = 0;
    bool lastComparisonEligible = false;
    SourceRestartMixes restartMixes; // its spared mixes only when a comparison may continue

    FakeSessionGraph();
    session::SessionGraph *asSessionGraph() { return reinterpret_cast<session::SessionGraph *>(this); }
};

const GraphBlockOperations &fakeGraphOperations();

// Mix settings with the microphone open and the emergency latch released (the defaults hold both).
session::MixSettings openMixSettings();

// Gives an engine record open mix settings, a voice chain that follows them and the main monitor
// stage as its monitor stage: what the block path needs besides a graph.
void giveOpenVoicePath(WasapiAudio::Data &data);

} // namespace zolv::engine::testing
