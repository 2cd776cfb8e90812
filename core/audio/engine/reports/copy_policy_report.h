#pragma once

// Whether this process has a live virtual render endpoint whose original playback the engine
// manages (decided once per process by the endpoint side; false until it says so). Any thread.
namespace zolv::engine {

bool originalPlaybackManaged();
void setOriginalPlaybackManaged(bool managed);

} // namespace zolv::engine
