#pragma once

#include "core/audio/graph/process/analysis_probe.h"
#include "core/audio/graph/stages/stage_records.h"
#include "core/audio/voice/voice_chain_meters.h"
#include "core/session/graph/graph_limits.h"

#include <array>
#include <cstdint>

namespace zolv::engine {

// The levels of one engine block as the control side reads them: written by the engine thread into
// the meter snapshot ring once per block, merged and reported on the control thread. The strip
// records are the voice chain's; with a graph only their output level quartet is written (from the
// monitor and live mixes' meters) and the graph's own meter records follow.
struct MeterSnapshot {
    std::uint64_t framePosition = 0; // processed frames after the block
    std::uint64_t bindingKey = 0;    // the installed graph's key
    std::uint64_t appliedSequence = 0;
    std::uint32_t blockFrames = 0;
    std::uint8_t micMuted = 0;
    std::uint8_t muted = 0; // emergency, else the forced mute
    zolv::audio::VoiceChainMeterBlock monitorStrip;
    zolv::audio::VoiceChainMeterBlock liveStrip;
    // The fourteen peaks: microphone, music, effects and system sources; monitor and live strips;
    // then left and right of microphone, music, system and effects.
    std::array<float, 4> sourcePeaks{};
    float monitorPeak = 0.0f;
    float livePeak = 0.0f;
    std::array<float, 8> channelPeaks{};
    std::uint32_t monitorStageLatency = 0;
    std::uint32_t liveLatency = 0;
    std::uint32_t monitorLatency = 0;
    std::array<session::graph::StageMeterRecord, session::kGraphMaximumChannels> channelMeters{};
    std::array<session::graph::StageMeterRecord, session::kGraphMaximumMixes> mixMeters{};
    std::array<session::graph::StageMeterRecord, session::kGraphMaximumSends> sendMeters{};
    std::uint64_t channelMeterCount = 0;
    std::uint64_t mixMeterCount = 0;
    std::uint64_t sendMeterCount = 0;
    // The graph's readings of the inspected effect and of the inspected duck, copied whole.
    session::graph::AnalysisProbe analysisProbe;
    session::graph::DuckProbe duckProbe;
};

// WasapiAudio::Data::resetMeterSnapshot gives a snapshot its empty state: every field 0, except the
// loudness readings of each channel, mix and send entry, which start at minus infinity, and the
// probes, which take the graph's own empty state.

// Folds the older snapshot of a run into the newer one (control thread): peaks by maximum, RMS
// weighted by frame count (a count of 0 weighs as 1), channel, mix and send entries matched by
// identity; the newer snapshot's frame count becomes the sum. Everything else keeps the newer
// snapshot's values.
void mergeMeterSnapshots(const MeterSnapshot &older, MeterSnapshot &newer);

// Copies every field of `from` into `to`, of each channel, mix and send list only the entries
// within its count: the rest of a list is never read, and the lists make up most of a snapshot.
void copyMeterSnapshot(const MeterSnapshot &from, MeterSnapshot &to);

// Asks for the cache lines mergeMeterSnapshots reads of `snapshot`, its list entries up to the
// counts of `counts`, without waiting for them: a snapshot the engine thread wrote on another core
// is then read from lines that arrive together instead of one miss after another.
void prefetchMergedFields(const MeterSnapshot &snapshot, const MeterSnapshot &counts);

} // namespace zolv::engine
