/*
 * Translates between X11 key codes and virtual keys, with arithmetic for the runs of function keys
 * and a table scan for the character keys. Both directions use the same constants and table, so a
 * key added to the table translates both ways.
 */
#include "platform/host/hotkeys/key_positions.h"

#include "platform/host/hotkeys/global_hotkeys.h"

#include <array>

namespace zolv::platform::host {

namespace {

struct KeyPosition
{
    int keycode;
    int virtualKey;
};

// X11 key codes are the evdev codes plus 8: Escape is 1 in evdev and 9 here.
constexpr int kEscapeKeycode = 9;
constexpr int kSpaceKeycode = 65;
constexpr int kF1Keycode = 67;   // F1 to F10 follow one another
constexpr int kF11Keycode = 95;  // F11 and F12
constexpr int kF13Keycode = 191; // F13 to F24 follow one another

// The character keys of the main block, row by row.
constexpr std::array kCharacterKeys{
    KeyPosition{10, '1'}, KeyPosition{11, '2'}, KeyPosition{12, '3'}, KeyPosition{13, '4'}, KeyPosition{14, '5'},
    KeyPosition{15, '6'}, KeyPosition{16, '7'}, KeyPosition{17, '8'}, KeyPosition{18, '9'}, KeyPosition{19, '0'},
    KeyPosition{20, 0xBD}, KeyPosition{21, 0xBB}, // minus, equals
    KeyPosition{24, 'Q'}, KeyPosition{25, 'W'}, KeyPosition{26, 'E'}, KeyPosition{27, 'R'}, KeyPosition{28, 'T'},
    KeyPosition{29, 'Y'}, KeyPosition{30, 'U'}, KeyPosition{31, 'I'}, KeyPosition{32, 'O'}, KeyPosition{33, 'P'},
    KeyPosition{34, 0xDB}, KeyPosition{35, 0xDD}, // brackets
    KeyPosition{38, 'A'}, KeyPosition{39, 'S'}, KeyPosition{40, 'D'}, KeyPosition{41, 'F'}, KeyPosition{42, 'G'},
    KeyPosition{43, 'H'}, KeyPosition{44, 'J'}, KeyPosition{45, 'K'}, KeyPosition{46, 'L'},
    KeyPosition{47, 0xBA}, KeyPosition{48, 0xDE}, KeyPosition{49, 0xC0}, KeyPosition{51, 0xDC}, // ; ' ` backslash
    KeyPosition{52, 'Z'}, KeyPosition{53, 'X'}, KeyPosition{54, 'C'}, KeyPosition{55, 'V'}, KeyPosition{56, 'B'},
    KeyPosition{57, 'N'}, KeyPosition{58, 'M'},
    KeyPosition{59, 0xBC}, KeyPosition{60, 0xBE}, KeyPosition{61, 0xBF}, // , . /
    KeyPosition{94, 0xE2},                                               // the extra key beside left Shift
};

} // namespace

int virtualKeyOfKeycode(int keycode)
{
    if (keycode == kEscapeKeycode)
        return kVirtualKeyEscape;
    if (keycode == kSpaceKeycode)
        return kVirtualKeySpace;
    // Key code 76 gives 0x70 + 9 = 0x79, F10; 77 lies past the run and is not in the table, so it
    // ends as 0.
    if (keycode >= kF1Keycode && keycode < kF1Keycode + 10)
        return kVirtualKeyF1 + keycode - kF1Keycode;
    if (keycode >= kF11Keycode && keycode < kF11Keycode + 2)
        return kVirtualKeyF1 + 10 + keycode - kF11Keycode;
    // Key codes 191 to 202 give 0x7C to 0x87, the last being kVirtualKeyF24.
    if (keycode >= kF13Keycode && keycode < kF13Keycode + 12)
        return kVirtualKeyF1 + 12 + keycode - kF13Keycode;
    for (const KeyPosition &position : kCharacterKeys) {
        if (position.keycode == keycode)
            return position.virtualKey;
    }
    return 0;
}

int keycodeOfVirtualKey(int virtualKey)
{
    if (virtualKey == kVirtualKeyEscape)
        return kEscapeKeycode;
    if (virtualKey == kVirtualKeySpace)
        return kSpaceKeycode;
    // Other keys fall outside 0 to 23 and go on to the table: 'A' (0x41) gives -47 and 0xBB gives
    // 75.
    const int function = virtualKey - kVirtualKeyF1; // 0 for F1
    if (function >= 0 && function < 10)
        return kF1Keycode + function;
    // F11 (0x7A) gives function 10 and so key code 95.
    if (function >= 10 && function < 12)
        return kF11Keycode + function - 10;
    if (function >= 12 && function < 24)
        return kF13Keycode + function - 12;
    // Each virtual key stands in the table once, so the first match is the exact inverse of
    // virtualKeyOfKeycode.
    for (const KeyPosition &position : kCharacterKeys) {
        if (position.virtualKey == virtualKey)
            return position.keycode;
    }
    return 0;
}

} // namespace zolv::platform::host
