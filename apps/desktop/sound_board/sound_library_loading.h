#pragma once

#include "apps/desktop/sound_board/sound_library.h"

#include <QSet>

class QSettings;

// Which library the user gets at start-up: the stored document "effects/configV2"; else the library
// of earlier versions ("effects/config" and the per-slot keys "effects/<n>"), shaped so that saved
// global hotkeys still reach their sounds; else the twelve supplied sounds. Also the return of the
// supplied sounds into an existing library. Nothing here writes to the settings store.

namespace zolv::desktop {

SoundLibraryLoad loadSoundLibrary(const QSettings &settings, const QString &applicationDirectory);
// The parse of a stored document, with the untouched older default pads replaced.
SoundLibraryLoad readSoundLibraryDocument(const QByteArray &document, const QString &applicationDirectory);
// The supplied library in place of exactly the sixteen untouched older pads whose files are all gone.
SoundLibraryLoad replaceObsoleteDefaultLibrary(const SoundLibraryLoad &load, const QString &applicationDirectory);
// The current items with the twelve supplied sounds back in front; failures do not block changes.
SoundLibraryLoad restoreBuiltinSounds(const QVariantList &current, const QSettings &settings,
                                      const QString &applicationDirectory);
// The runtime ids whose global hotkey setting holds a binding.
QSet<int> reservedHotkeySlots(const QSettings &settings);
QVariantMap legacySoundItem(int slot, const QString &applicationDirectory);
bool isUntouchedLegacyItem(const QVariantMap &item, const QString &applicationDirectory);

} // namespace zolv::desktop
