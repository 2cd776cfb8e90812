#pragma once

#include <QVariantMap>

namespace zolv::desktop {

// Sound-board effects have ids 0..31; so do their shortcuts.
constexpr int kEffectShortcutSlots = 32;

// The sound-board id of an effect entry ("id", a whole number 0..31), or -1.
int effectIdOf(const QVariantMap &effect);

} // namespace zolv::desktop
