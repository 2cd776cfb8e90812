#pragma once

#include "core/session/settings/mix_settings.h"

#include <QString>

namespace zolv::engine {

// The rules across fields that a panel block must keep before it reaches the audio engine, and
// that no single settings path can check: in each target the gate side-chain high-pass below its
// low-pass and the reverb's low cut below its high cut, and a dynamic band only on a bell or shelf
// filter. The monitor is checked first, its frequency pairs before its bands. A comparison with
// NaN passes. Plain function; any thread.
bool checkPanelCrossFields(const session::MixSettings &settings, QString &error);

} // namespace zolv::engine
