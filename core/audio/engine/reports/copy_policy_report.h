#pragma once

#include "core/audio/engine/wasapi_audio.h"

// Whether this process has a live virtual render endpoint whose original playback the engine
// manages (decided once per process by the endpoint side; false until it says so). Any thread.
namespace zolv::engine {

bool originalPlaybackManaged();
void setOriginalPlaybackManaged(bool managed);

// The monitor copy policy and whether it blocks anything, made by `Members` (JsonMembers or
// JsonReportText). Control thread.
template <typename Members>
typename Members::Object monitorCopyPolicy(const WasapiAudio::Data &engine);

} // namespace zolv::engine
