#pragma once

#include "core/session/settings/mix_settings.h"

// Equality of mix settings as the engine decides whether a change needs a restart. Floats are equal
// only when both are ordered and neither is less than the other: NaN never equals (not even
// itself), -0 equals +0. Bytes and integers compare exactly. Any thread.
namespace zolv::engine {

bool sameVoiceChainSettings(const session::VoiceChainSettings &a, const session::VoiceChainSettings &b);
bool sameMixTargetSettings(const session::MixTargetSettings &a, const session::MixTargetSettings &b);
// Everything but previewLive.
bool sameMixSettingsIgnoringPreview(const session::MixSettings &a, const session::MixSettings &b);

} // namespace zolv::engine
