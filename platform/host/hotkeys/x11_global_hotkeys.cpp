/*
 * Grabs key combinations on the X11 root window and turns the resulting key events into hotkey
 * ids. Each id has one Grab, held on the server once per lock state, and giving it back must cover
 * those same states. The modifier map read from the server turns hotkey flags into masks, names
 * the Num Lock bit to ignore and lists the keys that count as a held modifier. A grab's down flag
 * tells a first press from auto-repeat; a release or isHeld clears it.
 */
#include "platform/host/hotkeys/x11_global_hotkeys.h"

#include "platform/host/hotkeys/key_positions.h"
#include "platform/host/hotkeys/xkb_keyboard_layout.h"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <memory>

namespace zolv::platform::host {

namespace {

constexpr std::uint8_t kKeyPress = 2;
constexpr std::uint8_t kKeyRelease = 3;
constexpr std::uint8_t kEventTypeMask = 0x7F; // the high bit marks events sent by a client
constexpr int kModifierBits = 8;
// Shift, Control and Mod1 to Mod5: the bits a grab may name (Lock is a lock state).
constexpr std::uint16_t kGrabbableModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_2
                                              | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

template <typename Reply>
using ReplyPointer = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPointer<Reply> takeReply(Reply *reply)
{
    // The caller owns an xcb reply and must release it with free; a null reply is fine, as
    // unique_ptr then skips the deleter.
    return ReplyPointer<Reply>(reply, &std::free);
}

struct ContextDeleter
{
    void operator()(xkb_context *context) const { xkb_context_unref(context); }
};

struct StateDeleter
{
    void operator()(xkb_state *state) const { xkb_state_unref(state); }
};

} // namespace

X11GlobalHotkeys::X11GlobalHotkeys(xcb_connection_t *connection, std::uint32_t rootWindow)
    : m_connection(connection), m_root(rootWindow)
{
    // The extension must be set up on the connection before the device is asked for. A failed
    // lookup gives -1, which keyboardLayout answers with null.
    if (xkb_x11_setup_xkb_extension(m_connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
        m_keyboardDevice = xkb_x11_get_core_keyboard_device_id(m_connection);
    readModifierMap();
}

X11GlobalHotkeys::~X11GlobalHotkeys()
{
    for (const Grab &grab : std::as_const(m_grabs))
        ungrab(grab, grab.lockStates);
    // The ungrab requests may still sit in xcb's buffer; the flush sends them. The connection
    // itself is not closed here.
    xcb_flush(m_connection);
}

std::shared_ptr<const KeyboardLayout> X11GlobalHotkeys::keyboardLayout()
{
    if (m_keyboardDevice < 0)
        return nullptr;
    const std::unique_ptr<xkb_context, ContextDeleter> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context)
        return nullptr;
    // Fetched from the server on each call, so a changed layout shows in the next result. The
    // keymap holds its own reference to the context, which may therefore go at the end of this
    // method.
    xkb_keymap *keymap = xkb_x11_keymap_new_from_device(context.get(), m_connection, m_keyboardDevice, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap)
        return nullptr;
    const std::unique_ptr<xkb_state, StateDeleter> state(xkb_x11_state_new_from_device(keymap, m_connection, m_keyboardDevice));
    // The group is the active one among the keymap's layouts; without a state the first is used.
    const unsigned group = state ? xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE) : 0;
    return std::make_shared<const XkbKeyboardLayout>(keymap, group);
}

void X11GlobalHotkeys::readModifierMap()
{
    m_modifiers = {};
    const auto mapping = takeReply(xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr));
    if (!mapping)
        return;
    const int perModifier = mapping->keycodes_per_modifier;
    const xcb_keycode_t *keycodes = xcb_get_modifier_mapping_keycodes(mapping.get());
    const xcb_setup_t *setup = xcb_get_setup(m_connection);
    const int first = setup->min_keycode;
    // The protocol keeps key codes within 8 to 255, so the count is at most 248 and fits the byte
    // it is sent in.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    const auto symbols = takeReply(
        xcb_get_keyboard_mapping_reply(m_connection, xcb_get_keyboard_mapping(m_connection, xcb_keycode_t(first), std::uint8_t(count)), nullptr));
    const xcb_keysym_t *keysyms = symbols ? xcb_get_keyboard_mapping_keysyms(symbols.get()) : nullptr;
    const int perKey = symbols ? symbols->keysyms_per_keycode : 0;
    for (int bit = 0; bit < kModifierBits; ++bit) {
        for (int slot = 0; slot < perModifier; ++slot) {
            // The reply holds eight rows, one per modifier bit. With 4 slots per modifier, Mod1
            // (bit 3) takes entries 12 to 15; a 0 marks an unused slot.
            const xcb_keycode_t keycode = keycodes[bit * perModifier + slot];
            if (keycode == 0)
                continue;
            // Stored before the symbols are looked at, so modifierDown can work even when the
            // keyboard mapping could not be read.
            m_modifiers.keycodes[bit].append(keycode);
            if (!keysyms || keycode < first || keycode >= first + count)
                continue;
            // Which of Mod1 to Mod5 carries Alt, Super or Num Lock depends on the keymap, so it is
            // found by symbol, at whatever level the key has it.
            for (int level = 0; level < perKey; ++level) {
                const xcb_keysym_t keysym = keysyms[(keycode - first) * perKey + level];
                const std::uint16_t mask = std::uint16_t(1u << bit);
                if (keysym == XKB_KEY_Alt_L || keysym == XKB_KEY_Alt_R)
                    m_modifiers.alt |= mask;
                else if (keysym == XKB_KEY_Super_L || keysym == XKB_KEY_Super_R)
                    m_modifiers.super |= mask;
                else if (keysym == XKB_KEY_Num_Lock)
                    m_modifiers.numLock |= mask;
            }
        }
    }
    // A server without an Alt key in its map still has Alt on Mod1 by convention.
    if (m_modifiers.alt == 0)
        m_modifiers.alt = XCB_MOD_MASK_1;
    // Super falls back to Mod4 in the same way. Num Lock gets no fallback: 0 makes lockStates
    // leave it out.
    if (m_modifiers.super == 0)
        m_modifiers.super = XCB_MOD_MASK_4;
}

// kHotkeyModNoRepeat has no server bit and is dropped here; pressedHotkey suppresses repeats for
// every grab.
std::uint16_t X11GlobalHotkeys::serverModifiers(int modifiers) const
{
    std::uint16_t mask = 0;
    if (modifiers & kHotkeyModAlt)
        mask |= m_modifiers.alt;
    if (modifiers & kHotkeyModControl)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & kHotkeyModShift)
        mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & kHotkeyModWin)
        mask |= m_modifiers.super;
    return mask;
}

QList<std::uint16_t> X11GlobalHotkeys::lockStates() const
{
    // The server matches a grab's modifiers exactly, so each lock combination needs its own grab.
    // With Num Lock on Mod2 (0x10) the states are 0, 0x02, 0x10 and 0x12.
    QList<std::uint16_t> states{0, XCB_MOD_MASK_LOCK};
    if (m_modifiers.numLock != 0)
        states << m_modifiers.numLock << std::uint16_t(m_modifiers.numLock | XCB_MOD_MASK_LOCK);
    return states;
}

void X11GlobalHotkeys::ungrab(const Grab &grab, const QList<std::uint16_t> &lockStates)
{
    for (const std::uint16_t lock : lockStates)
        xcb_ungrab_key(m_connection, grab.keycode, m_root, std::uint16_t(grab.modifiers | lock));
}

bool X11GlobalHotkeys::registerHotkey(int id, int modifiers, int virtualKey)
{
    const int keycode = keycodeOfVirtualKey(virtualKey);
    // Key code 0 must not reach the server, where it stands for any key. An id already in use is
    // refused, not replaced.
    if (keycode == 0 || m_grabs.contains(id))
        return false;
    // The keymap may have changed since the last registration (another layout, other modifiers).
    readModifierMap();
    Grab grab;
    grab.keycode = std::uint8_t(keycode);
    grab.modifiers = serverModifiers(modifiers);
    const QList<std::uint16_t> states = lockStates();
    QList<xcb_void_cookie_t> cookies;
    // All requests go out before the first answer is awaited, which saves a round trip per lock
    // state.
    for (const std::uint16_t lock : states)
        cookies.append(xcb_grab_key_checked(m_connection, 1, m_root, std::uint16_t(grab.modifiers | lock), grab.keycode,
                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    // A refused grab is only known once the server has answered: check every one.
    bool refused = false;
    for (qsizetype index = 0; index < cookies.size(); ++index) {
        // Null means the grab was granted; an error, such as another client holding the
        // combination, is the caller's to free.
        if (xcb_generic_error_t *error = xcb_request_check(m_connection, cookies.at(index))) {
            std::free(error);
            refused = true;
        } else {
            grab.lockStates.append(states.at(index));
        }
    }
    // All or nothing: a hotkey that worked only with some lock states is given back.
    if (refused) {
        ungrab(grab, grab.lockStates);
        xcb_flush(m_connection);
        return false;
    }
    m_grabs.insert(id, grab);
    return true;
}

void X11GlobalHotkeys::unregisterHotkey(int id)
{
    const auto found = m_grabs.constFind(id);
    if (found == m_grabs.cend())
        return;
    // Uses the lock states stored at registration, because readModifierMap may have found Num Lock
    // on another bit since.
    ungrab(*found, found->lockStates);
    xcb_flush(m_connection);
    m_grabs.erase(found);
}

bool X11GlobalHotkeys::readKeys(std::array<std::uint8_t, 32> &keys) const
{
    const auto reply = takeReply(xcb_query_keymap_reply(m_connection, xcb_query_keymap(m_connection), nullptr));
    if (!reply)
        return false;
    std::copy(std::begin(reply->keys), std::end(reply->keys), keys.begin());
    return true;
}

bool X11GlobalHotkeys::keyDown(const std::array<std::uint8_t, 32> &keys, std::uint8_t keycode) const
{
    // One bit per key code: 38 is bit 6 of byte 4.
    return (keys[keycode / 8] >> (keycode % 8)) & 1;
}

bool X11GlobalHotkeys::modifierDown(const std::array<std::uint8_t, 32> &keys, std::uint16_t mask) const
{
    for (int bit = 0; bit < kModifierBits; ++bit) {
        if (!(mask & (1u << bit)))
            continue;
        // One key is enough, so the left and right keys of a modifier count alike; an empty mask
        // is never down.
        for (const std::uint8_t keycode : m_modifiers.keycodes[bit]) {
            if (keyDown(keys, keycode))
                return true;
        }
    }
    return false;
}

int X11GlobalHotkeys::pressedHotkey(const QByteArray &eventType, void *message, bool &consumed)
{
    consumed = false;
    if (eventType != "xcb_generic_event_t" || !message)
        return 0;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    const std::uint8_t type = event->response_type & kEventTypeMask;
    if (type != kKeyPress && type != kKeyRelease)
        return 0;
    // Press and release events have the same layout, so one struct reads both.
    const auto *key = static_cast<const xcb_key_press_event_t *>(message);
    // Events of the root grabs carry the root as their event window; others are left unconsumed
    // for normal handling.
    if (key->event != m_root)
        return 0;
    // Drops the lock and pointer-button bits so the rest can equal a grab's modifiers: Control
    // with Num Lock on Mod2 arrives as 0x14 and becomes 0x04.
    const std::uint16_t held = key->state & kGrabbableModifiers & ~m_modifiers.numLock;
    if (type == kKeyRelease) {
        // Modifiers may have been let go first: the key alone names the grab.
        std::array<std::uint8_t, 32> keys{};
        const bool known = readKeys(keys);
        // No early exit, since several grabs may share the key with different modifiers.
        for (Grab &grab : m_grabs) {
            if (grab.keycode != key->detail)
                continue;
            consumed = true;
            // A release sent between auto-repeated presses leaves the key down.
            if (!known || !keyDown(keys, grab.keycode))
                grab.down = false;
        }
        return 0;
    }
    for (auto grab = m_grabs.begin(); grab != m_grabs.end(); ++grab) {
        if (grab->keycode != key->detail || grab->modifiers != held)
            continue;
        consumed = true;
        // A repeat is still consumed, but reports no hotkey.
        if (grab->down) {
            ++m_droppedRepeats;
            return 0;
        }
        grab->down = true;
        return grab.key();
    }
    return 0;
}

bool X11GlobalHotkeys::isHeld(int modifiers, int virtualKey)
{
    const int keycode = keycodeOfVirtualKey(virtualKey);
    std::array<std::uint8_t, 32> keys{};
    if (keycode == 0 || !readKeys(keys))
        return false;
    // Clears the flag of every grab whose key is up, so a release that was not seen does not make
    // the next press count as a repeat.
    for (Grab &grab : m_grabs) {
        if (!keyDown(keys, grab.keycode))
            grab.down = false;
    }
    if (!keyDown(keys, std::uint8_t(keycode)))
        return false;
    const int named[] = {kHotkeyModAlt, kHotkeyModControl, kHotkeyModShift, kHotkeyModWin};
    // Checked one at a time because modifierDown is satisfied by any bit of its mask: a joint mask
    // for Control and Alt would pass with Control alone.
    for (const int modifier : named) {
        if ((modifiers & modifier) && !modifierDown(keys, serverModifiers(modifier)))
            return false;
    }
    return true;
}

} // namespace zolv::platform::host
