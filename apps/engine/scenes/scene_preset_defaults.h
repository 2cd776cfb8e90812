#pragma once

#include "core/session/settings/mix_settings.h"

#include <QString>

namespace zolv::engine {

// Writes the ducking and voice-chain values of a named scene ("singing", "chat", "gaming", "sales",
// "radio"; exact case) into the monitor and live targets alike, except that only the live target
// gets the scene's denoiser and a true-peak limiter. Levels, mutes, the voice gain, the other two
// targets and the shared fields stay. False for any other name, with nothing written.
bool scenePresetDefaults(const QString &sceneName, session::MixSettings &settings);

} // namespace zolv::engine
