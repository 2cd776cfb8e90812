#pragma once

#include <QSet>
#include <QVariantList>
#include <QVariantMap>

namespace zolv::desktop {

// Sound-board effects have ids 0..31; so do their shortcuts.
constexpr int kEffectShortcutSlots = 32;

// The sound-board id of an effect entry ("id", a whole number 0..31), or -1.
int effectIdOf(const QVariantMap &effect);

// What an effect shortcut does with the sound-board list: an effect whose "behavior" is "hold" plays
// while its key is held (remembered until the key is let go), any other is triggered once.
class EffectShortcutHolds
{
public:
    enum class Play { None, Press, Trigger };
    struct Outcome
    {
        Play play = Play::None;
        int index = -1; // position in the effect list
    };

    // Nothing plays while audio may not be changed, for an unknown id or one already held.
    Outcome activate(int id, const QVariantList &effects, bool mutationsAllowed);
    // True when the id was held: the caller stops that effect.
    bool release(int id) { return m_held.remove(id); }
    bool isHeld(int id) const { return m_held.contains(id); }
    // Everything stopped at once: no key held down plays any more.
    void clear() { m_held.clear(); }

private:
    QSet<int> m_held;
};

} // namespace zolv::desktop
