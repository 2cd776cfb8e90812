/*
 * Reads shortcut text into modifier flags and a virtual key, and translates such keys to the
 * layout in use. Parsing goes through QKeySequence, so Qt key codes are first mapped to virtual
 * keys and unsupported ones are refused. The two layout functions share one test of whether the
 * layout types the key's character with the given modifiers: one adds the Shift that is lacking,
 * the other then finds the key. The built-in effect sequences use the same Shift test, so they fit
 * the layout without keeping any state here.
 */
#include "apps/desktop/shortcuts/shortcut_text.h"

#include "platform/host/hotkeys/global_hotkeys.h"
#include "platform/host/hotkeys/keyboard_layout.h"

#include <QKeySequence>

#include <array>

namespace zolv::desktop {

namespace host = platform::host;

namespace {

constexpr int kFunctionKeyCount = 24;
// Distance between the ASCII cases: 'A' is 0x41, and 0x41 + 0x20 is 0x61, 'a'.
constexpr int kLetterToLowerCase = 0x20;
constexpr int kBuiltinEffectKeys = 12;

// The keys of the first twelve sound effects and the virtual keys their layout test uses.
struct BuiltinEffectKey
{
    const char *key;
    int virtualKey;
};
constexpr std::array<BuiltinEffectKey, kBuiltinEffectKeys> kBuiltinEffectKeyTable{{
    {"1", '1'}, {"2", '2'}, {"3", '3'}, {"4", '4'}, {"5", '5'}, {"6", '6'}, {"7", '7'}, {"8", '8'}, {"9", '9'},
    {"0", '0'}, {"-", host::kVirtualKeyOemMinus}, {"=", host::kVirtualKeyOemPlus},
}};

// The virtual key of a Qt key; plainCharacter tells whether it may stand without a modifier.
int virtualKeyOfQtKey(int key, bool &plainCharacter)
{
    plainCharacter = false;
    // Qt numbers these keys by their upper-case ASCII codes, which are also their virtual-key
    // codes, so the value passes through unchanged: T is 0x54 in both.
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) {
        plainCharacter = true;
        return key;
    }
    if (key == Qt::Key_Minus || key == Qt::Key_Equal) {
        plainCharacter = true;
        return key == Qt::Key_Minus ? host::kVirtualKeyOemMinus : host::kVirtualKeyOemPlus;
    }
    // Space and Escape leave plainCharacter false, which is why parseShortcut refuses them without
    // a modifier even when bare keys are allowed.
    if (key == Qt::Key_Space)
        return host::kVirtualKeySpace;
    if (key == Qt::Key_Escape)
        return host::kVirtualKeyEscape;
    // Both ranges run without gaps, so the offset carries over: F5 is four past F1 on either side.
    if (key >= Qt::Key_F1 && key < Qt::Key_F1 + kFunctionKeyCount)
        return host::kVirtualKeyF1 + (key - Qt::Key_F1);
    return 0;
}

bool isFunctionKey(int virtualKey)
{
    return virtualKey >= host::kVirtualKeyF1 && virtualKey <= host::kVirtualKeyF24;
}

// Keys that are meant as keys and not for a character they type; the layout functions return early
// for them and never consult the layout.
bool keepsItsKey(int virtualKey)
{
    return virtualKey == host::kVirtualKeyEscape || virtualKey == host::kVirtualKeySpace || isFunctionKey(virtualKey);
}

// The character a virtual key types, 0 for keys without one.
char32_t characterOf(int virtualKey)
{
    if (virtualKey == host::kVirtualKeyOemMinus)
        return '-';
    if (virtualKey == host::kVirtualKeyOemPlus)
        return '=';
    // The lower-case letter is looked up because the capital would normally scan as needing Shift,
    // and Alt+T would then look untypeable.
    if (virtualKey >= 'A' && virtualKey <= 'Z')
        return char32_t(virtualKey + kLetterToLowerCase);
    if ((virtualKey >= '0' && virtualKey <= '9') || virtualKey == '-' || virtualKey == '=')
        return char32_t(virtualKey);
    return 0;
}

// The layout types the character with these modifiers: on its first level, or with Shift when the
// modifiers hold it.
bool typeable(int scan, int modifiers)
{
    return scan < host::kScanControl && (scan < host::kScanShift || (modifiers & host::kHotkeyModShift));
}

} // namespace

bool parseShortcut(const QString &text, bool allowBareKey, ParsedShortcut &parsed)
{
    // Cleared before any check, so refused text leaves an empty shortcut and not the caller's
    // earlier one.
    parsed = {};
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return true;
    const QKeySequence sequence = QKeySequence::fromString(trimmed, QKeySequence::PortableText);
    // Text with several strokes, such as "Ctrl+K, Ctrl+C", parses to a count of 2 and is refused;
    // a hotkey is one stroke.
    if (sequence.count() != 1)
        return false;
    const QKeyCombination combination = sequence[0];
    const Qt::KeyboardModifiers qtModifiers = combination.keyboardModifiers();
    int modifiers = 0;
    if (qtModifiers & Qt::ControlModifier)
        modifiers |= host::kHotkeyModControl;
    if (qtModifiers & Qt::AltModifier)
        modifiers |= host::kHotkeyModAlt;
    if (qtModifiers & Qt::ShiftModifier)
        modifiers |= host::kHotkeyModShift;
    if (qtModifiers & Qt::MetaModifier)
        modifiers |= host::kHotkeyModWin;
    bool plainCharacter = false;
    const int virtualKey = virtualKeyOfQtKey(combination.key(), plainCharacter);
    if (virtualKey == 0)
        return false;
    // The bare-key case looks at Qt's own modifiers as well: "Num+5" carries the keypad flag,
    // which has no hotkey flag, so modifiers is 0 although the key is not bare.
    if (!isFunctionKey(virtualKey) && modifiers == 0 && !(allowBareKey && qtModifiers == Qt::NoModifier && plainCharacter))
        return false;
    parsed.modifiers = modifiers;
    parsed.virtualKey = virtualKey;
    parsed.normalised = sequence.toString(QKeySequence::PortableText);
    return true;
}

int layoutVirtualKey(int virtualKey, int modifiers, const host::KeyboardLayout *layout)
{
    if (keepsItsKey(virtualKey))
        return virtualKey;
    const char32_t character = characterOf(virtualKey);
    if (character == 0 || !layout)
        return -1;
    // The low byte of the scan is the key and the bits above it are the shift state. The mask
    // turns a result of -1 into 0xFFFF, which typeable can then compare as a large positive
    // number.
    const int scan = layout->scanCharacter(character) & 0xFFFF;
    return typeable(scan, modifiers) ? (scan & 0xFF) : -1;
}

// Meant to run before layoutVirtualKey, whose answer depends on the modifiers. If '=' sits on the
// Shift level of the 0 key, Alt alone gives -1 there; this returns Alt+Shift, and with that the
// key comes out as 0x30.
int layoutModifiers(int virtualKey, int modifiers, const host::KeyboardLayout *layout)
{
    if (keepsItsKey(virtualKey))
        return modifiers;
    const char32_t character = characterOf(virtualKey);
    if (character == 0 || !layout)
        return modifiers;
    const int scan = layout->scanCharacter(character) & 0xFFFF;
    if (typeable(scan, modifiers))
        return modifiers;
    // Adding Shift cannot help a character that needs more than Shift, so the modifiers stay as
    // they were and layoutVirtualKey reports -1 for them.
    return scan < host::kScanControl ? (modifiers | host::kHotkeyModShift) : modifiers;
}

QString defaultEffectSequence(const QString &action, const host::KeyboardLayout *layout)
{
    static const QLatin1String prefix("effect");
    if (!action.startsWith(prefix))
        return QString();
    bool number = false;
    // toInt fails on an empty or non-numeric rest, so "effect" and "effects" give no sequence.
    // "effect10" gives index 10, the minus key, and so "Alt+-".
    const int index = action.mid(prefix.size()).toInt(&number);
    if (!number || index < 0 || index >= kBuiltinEffectKeys)
        return QString();
    const BuiltinEffectKey &key = kBuiltinEffectKeyTable[std::size_t(index)];
    const bool needsShift = layoutModifiers(key.virtualKey, host::kHotkeyModAlt, layout) & host::kHotkeyModShift;
    return QLatin1String(needsShift ? "Alt+Shift+" : "Alt+") + QLatin1String(key.key);
}

} // namespace zolv::desktop
