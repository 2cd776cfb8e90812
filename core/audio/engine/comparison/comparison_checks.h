#pragma once

#include "core/audio/engine/engine_data.h"

// What a comparison job needs of the engine to stay comparable, shared by its commands and its
// per-block work.
//
// Thread use: the engine thread (or the thread applying commands while no engine thread runs).
namespace zolv::engine::comparison {

// The job's lane is still the engine's: the same installed graph and plans, the job's main
// monitor lane with its mix and path, that path running without a failure, no forced mute, and
// neither the microphone mute nor the emergency mute on.
bool laneHolds(const WasapiAudio::Data &data, const ComparisonJob &job);

// Whether an effect audition is current or requested.
bool auditionActive(const WasapiAudio::Data &data);

// The report of a job's current loudness snapshot; `path` is the job's heard path unless the
// report is an interrupted one.
ComparisonReport snapshotReport(const ComparisonJob &job, bool interrupted);

} // namespace zolv::engine::comparison
