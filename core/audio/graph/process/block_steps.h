#pragma once

#include "core/audio/graph/process/block_context.h"

// The steps of the block path that render and the graph's resets share.
namespace zolv::session::graph {

// Returns the graph to its freshly built running state (description, selections, exclusion
// masks and live flags stay).
void resetGraph(SessionGraph::Impl &graph);
// resetGraph, then every meter record's input and output levels cleared.
void resetAfterFailure(SessionGraph::Impl &graph);
// Recomputes the activity mask from the description and the live flags into the stages.
void refreshLiveFlags(SessionGraph::Impl &graph);
// Applies a microphone mute: the activity mask is refreshed and, on a new mute, every live stage
// is reset so that no tail of the microphone survives.
void applyMicMute(SessionGraph::Impl &graph, bool muted, bool fromControl);

// A mix that the engine may bypass: it has no processing of its own and some send feeds it
// straight from a non-live channel with sources.
bool mixDirectFed(const SessionGraph::Impl &graph, std::size_t mixIndex);
// A meter record's input and output levels cleared.
void clearMeterLevels(StageMeterRecord &meter);
// The mix meter's per-block output-stage fields, refreshed from the mix entry.
void refreshMixMeter(StageMeterRecord &meter, const GraphMix &entry, const MixStage &mix);

void resetChannelProcessing(ChannelStage &channel);
// The send's chain and its latency-compensation state back to rest.
void resetSendProcessing(SendStage &send);
void resetSendDelay(SendStage &send);
// The mix's output limiters (library and built-in) and its stage buffer back to rest.
void restartMixProtection(MixStage &mix);
// The mix's chain, output limiters, stage buffer and duck back to rest; its block stays.
void restartMix(MixStage &mix);
// restartMix, and the mix's block cleared.
void resetMixProcessing(MixStage &mix);
// The default loudness readings of a mix that measured nothing.
void writeDefaultLoudness(StageMeterRecord &meter);

// Delays the send's processed block by its latency compensation (crossfading when the delay
// moves), applies the mix's duck gains to duck targets and adds the result into the mix; returns
// the levels of the delayed block.
LevelQuartet delaySendIntoMix(BlockContext &context, SendStage &send, bool duckTarget, bool silenced, MixStage &mix);

// What the mix's chain output would be without the masked sources: the processed blocks of the
// sends whose channels carry none of them, and the remaining sources raw for the others.
void addSendContribution(BlockContext &context, std::size_t sendIndex, std::uint64_t mask, float *destination,
                         float gain);

// The mix's output protection (library limiter or built-in true-peak or sample-peak limiter),
// the mix gain's zeroing and the clamp, with the output meters. False when the library fails.
bool runOutputStage(BlockContext &context, std::size_t mixIndex);

} // namespace zolv::session::graph
