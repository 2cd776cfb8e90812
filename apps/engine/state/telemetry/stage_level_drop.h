#pragma once

#include "core/audio/graph/stages/stage_records.h"
#include "core/audio/voice/voice_channel_strip.h"

namespace zolv::engine {

// How far a stage lowered the level of its latest block, in dB: the power of its input over the
// power of its output, both channels together, from the RMS values measured on either side of it.
// This is what a listener hears the stage take away, whatever its own meters think they do; 0 for
// a silent input or a stage that made the block louder.
double stageLevelDropDb(const session::graph::LevelQuartet &input, const session::graph::LevelQuartet &output);

// The reduction readout of one module of a voice strip: the level drop measured across the
// de-esser, whose gain in split mode cuts only what its band filter passes (so the gain says more
// than is heard beside the band's centre); the gain the other modules applied to the whole signal.
double voiceModuleReductionDb(int module, const audio::StripModuleMeter &meter);

} // namespace zolv::engine
