#pragma once

#include <QString>

namespace zolv::platform::host {
class KeyboardLayout;
}

namespace zolv::desktop {

// One shortcut in portable key-sequence text ("Ctrl+Shift+F9", "Alt+T", "F1") as a hotkey:
// modifier flags and a virtual-key code.
struct ParsedShortcut
{
    int modifiers = 0;
    int virtualKey = 0;
    QString normalised; // written back as portable text; empty for no shortcut
};

// Empty or blank text parses as no shortcut. Letters, digits, minus and equals stand alone only
// with allowBareKey (the sound effects); function keys always may; Space and Escape never.
bool parseShortcut(const QString &text, bool allowBareKey, ParsedShortcut &parsed);

// The virtual key that types the key's character on the layout with these modifiers, or -1 when the
// character needs Shift that the modifiers lack, needs more than Shift, or has no key. Escape, Space
// and function keys come back unchanged. A null layout gives -1 for character keys.
int layoutVirtualKey(int virtualKey, int modifiers, const platform::host::KeyboardLayout *layout);
// The modifiers with Shift added when the key's character needs it on the layout.
int layoutModifiers(int virtualKey, int modifiers, const platform::host::KeyboardLayout *layout);

// The built-in shortcut of the sound-effect actions "effect0" to "effect11": Alt with 1 to 9, 0,
// minus and equals, with Shift where the layout needs it; empty for every other name.
QString defaultEffectSequence(const QString &action, const platform::host::KeyboardLayout *layout);

} // namespace zolv::desktop
