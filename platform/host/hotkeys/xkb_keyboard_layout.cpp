/*
 * Finds the key and shift state that type a character on one group of a compiled xkb keymap. The
 * character becomes a keysym, which is compared with the levels of each key that has a virtual
 * key. A result holds the virtual key in its low byte and the shift state above it. The keymap
 * comes from the caller or is compiled from names; either way the object owns one reference until
 * it is destroyed.
 */
#include "platform/host/hotkeys/xkb_keyboard_layout.h"

#include "platform/host/hotkeys/key_positions.h"

#include <xkbcommon/xkbcommon.h>

#include <array>

namespace zolv::platform::host {

namespace {

constexpr int kShiftStateAltGr = kScanControl | kScanAlt;
constexpr std::size_t kLevelMaskCapacity = 8;

struct XkbContextDeleter
{
    void operator()(xkb_context *context) const { xkb_context_unref(context); }
};

// The shift state that reaches a level of a key: none on the first level, Shift when one of the
// level's modifier sets is Shift alone, AltGr otherwise.
int shiftStateOfLevel(xkb_keymap *keymap, xkb_keycode_t keycode, xkb_layout_index_t group, xkb_level_index_t level)
{
    if (level == 0)
        return 0;
    const xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    std::array<xkb_mod_mask_t, kLevelMaskCapacity> masks{};
    const std::size_t count = xkb_keymap_key_get_mods_for_level(keymap, keycode, group, level, masks.data(), masks.size());
    for (std::size_t index = 0; index < count; ++index) {
        // The index is tested first because XKB_MOD_INVALID is far too large a shift count. The
        // set must be exactly Shift: with Shift at index 0, mask 1 matches, while mask 3 (Shift
        // plus the modifier at index 1) does not.
        if (shiftIndex != XKB_MOD_INVALID && masks[index] == (xkb_mod_mask_t(1) << shiftIndex))
            return kScanShift;
    }
    return kShiftStateAltGr;
}

} // namespace

XkbKeyboardLayout::XkbKeyboardLayout(xkb_keymap *keymap, unsigned group) : m_keymap(keymap), m_group(group) {}

XkbKeyboardLayout::~XkbKeyboardLayout()
{
    xkb_keymap_unref(m_keymap);
}

std::shared_ptr<const XkbKeyboardLayout> XkbKeyboardLayout::fromNames(const QString &layout, const QString &variant)
{
    // The keymap keeps its own reference to the context, so this one can go when the function
    // returns.
    const std::unique_ptr<xkb_context, XkbContextDeleter> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context)
        return nullptr;
    // The rule names store bare pointers, so both arrays must live until the keymap is compiled.
    const QByteArray layoutName = layout.toUtf8();
    const QByteArray variantName = variant.toUtf8();
    xkb_rule_names names{};
    names.layout = layout.isEmpty() ? nullptr : layoutName.constData();
    names.variant = variant.isEmpty() ? nullptr : variantName.constData();
    xkb_keymap *keymap = xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap)
        return nullptr;
    return std::make_shared<const XkbKeyboardLayout>(keymap, 0);
}

int XkbKeyboardLayout::scanCharacter(char32_t character) const
{
    const xkb_keysym_t wanted = xkb_utf32_to_keysym(character);
    if (wanted == XKB_KEY_NoSymbol)
        return kScanNoKey;
    int best = kScanNoKey;
    const xkb_keycode_t last = xkb_keymap_max_keycode(m_keymap);
    for (xkb_keycode_t keycode = xkb_keymap_min_keycode(m_keymap); keycode <= last; ++keycode) {
        const int virtualKey = virtualKeyOfKeycode(int(keycode));
        if (virtualKey == 0)
            continue;
        const xkb_layout_index_t groups = xkb_keymap_num_layouts_for_key(m_keymap, keycode);
        if (groups == 0)
            continue;
        // A key with fewer groups than the keymap repeats its first one.
        const xkb_layout_index_t group = m_group < groups ? m_group : 0;
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(m_keymap, keycode, group);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t *symbols = nullptr;
            // Levels with no keysym or several are passed over; the count is tested before symbols
            // is read, which may point at nothing when it is 0.
            const int count = xkb_keymap_key_get_syms_by_level(m_keymap, keycode, group, level, &symbols);
            if (count != 1 || symbols[0] != wanted)
                continue;
            const int scan = shiftStateOfLevel(m_keymap, keycode, group, level) | virtualKey;
            // The key that needs the least shift wins, then the first such key.
            if (best == kScanNoKey || (scan >> 8) < (best >> 8))
                best = scan;
            // The lowest matching level decides for this key. The outer loop goes on, since a
            // later key may need less shift.
            break;
        }
    }
    return best;
}

} // namespace zolv::platform::host
