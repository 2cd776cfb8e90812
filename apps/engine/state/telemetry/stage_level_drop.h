#pragma once

#include "core/audio/graph/stages/stage_records.h"

namespace zolv::engine {

// How far a stage lowered the level of its latest block, in dB: the power of its input over the
// power of its output, both channels together, from the RMS values measured on either side of it.
// This is what a listener hears the stage take away, whatever its own meters think they do; 0 for
// a silent input or a stage that made the block louder.
double stageLevelDropDb(const session::graph::LevelQuartet &input, const session::graph::LevelQuartet &output);

} // namespace zolv::engine
