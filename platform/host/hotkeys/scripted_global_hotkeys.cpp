/*
 * Answers hotkey calls from state a test sets beforehand: registrations are checked against taken
 * and live combinations, while presses and held keys are reported as scripted. A press is not
 * compared with the live registrations and does not change the held keys.
 */
#include "platform/host/hotkeys/scripted_global_hotkeys.h"

#include <cstring>

namespace zolv::platform::host {

namespace {

class TableKeyboardLayout final : public KeyboardLayout
{
public:
    explicit TableKeyboardLayout(QHash<char32_t, int> keys) : m_keys(std::move(keys)) {}
    int scanCharacter(char32_t character) const override { return m_keys.value(character, kScanNoKey); }

private:
    QHash<char32_t, int> m_keys;
};

} // namespace

ScriptedGlobalHotkeys::ScriptedGlobalHotkeys()
{
    // Lower-case letters get their upper-case code with no shift bit: 'a' gives 0x41, while 'A'
    // has no entry until setKey adds one.
    for (char32_t letter = 'a'; letter <= 'z'; ++letter)
        m_keys.insert(letter, int(letter - 'a' + 'A'));
    for (char32_t digit = '0'; digit <= '9'; ++digit)
        m_keys.insert(digit, int(digit));
    m_keys.insert('-', kVirtualKeyOemMinus);
    m_keys.insert('=', kVirtualKeyOemPlus);
}

bool ScriptedGlobalHotkeys::registerHotkey(int id, int modifiers, int virtualKey)
{
    const Registration registration{id, modifiers, virtualKey};
    m_attempts.append(registration);
    if (m_live.contains(id) || m_taken.contains(combination(modifiers, virtualKey)))
        return false;
    // The no-repeat flag is left out of the comparison, so combinations differing only in it
    // collide.
    for (const Registration &live : std::as_const(m_live)) {
        if (combination(live.modifiers, live.virtualKey) == combination(modifiers, virtualKey))
            return false;
    }
    m_live.insert(id, registration);
    return true;
}

int ScriptedGlobalHotkeys::pressedHotkey(const QByteArray &eventType, void *message, bool &consumed)
{
    consumed = false;
    if (eventType != kScriptedEventType || !message)
        return 0;
    consumed = true;
    return static_cast<const Press *>(message)->hotkeyId;
}

bool ScriptedGlobalHotkeys::isHeld(int modifiers, int virtualKey)
{
    // Extra held modifiers do not matter: Control and Shift held (6) satisfy a query for Control
    // (2).
    return m_held.down && m_held.virtualKey == virtualKey && (m_held.modifiers & modifiers) == modifiers;
}

std::shared_ptr<const KeyboardLayout> ScriptedGlobalHotkeys::keyboardLayout()
{
    if (!m_layoutPresent)
        return nullptr;
    if (m_layout)
        return m_layout;
    // The layout gets its own copy of the table, so later setKey calls do not change it.
    return std::make_shared<TableKeyboardLayout>(m_keys);
}

} // namespace zolv::platform::host
