#pragma once

namespace zolv::platform::host {

// Shift states of a character's key, in the high byte of a scan result.
constexpr int kScanShift = 0x0100;
constexpr int kScanControl = 0x0200;
constexpr int kScanAlt = 0x0400;
// No key of the layout types the character.
constexpr int kScanNoKey = 0xFFFF;

// Which key of a keyboard layout types a character: the low byte is the virtual key (the code of
// that key's position on a US keyboard), the high byte the shift state it needs (kScanShift, and
// kScanControl with kScanAlt for AltGr), or kScanNoKey.
class KeyboardLayout
{
public:
    virtual ~KeyboardLayout() = default;
    virtual int scanCharacter(char32_t character) const = 0;
};

} // namespace zolv::platform::host
