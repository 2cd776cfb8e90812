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

// The job may go on as it is: its lane holds, the monitor neither previews the live mix nor plays
// at another volume than the job was prepared with, no audition is current, requested or fading,
// and the job has its candidate, stages and loudness comparison.
bool stillComparable(const WasapiAudio::Data &data, const ComparisonJob &job);

// The job may go on through a restart of one of its sources: it is still comparable, the engine's
// owner holds the ownership word (armed with its token, no publication under way), the word
// carries no fault and no hold, and the engine has not failed.
bool survivesSourceRestart(const WasapiAudio::Data &data, const ComparisonJob &job);

// The weight of the path faded to after `progress` frames of a monitor crossfade (0 to 1 over
// kComparisonFadeFrames, flat at both ends).
float fadeWeight(std::uint32_t progress);

// The report of a job's current loudness snapshot; `path` is the job's heard path unless the
// report is an interrupted one.
ComparisonReport snapshotReport(const ComparisonJob &job, bool interrupted);

} // namespace zolv::engine::comparison
