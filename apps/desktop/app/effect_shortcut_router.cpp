#include "apps/desktop/app/effect_shortcut_router.h"

#include "apps/desktop/backend/effect_shortcut_holds.h"

#include <QVariantMap>

namespace zolv::desktop {

EffectShortcutRouter::EffectShortcutRouter(QObject *parent) : QObject(parent) {}

void EffectShortcutRouter::rebuildFromEffects(const QVariantList &effects)
{
    m_effectByIndex.clear();
    for (const QVariant &entry : effects) {
        const int id = effectIdOf(entry.toMap());
        if (id >= 0)
            m_effectByIndex.insert(id, id);
    }
}

void EffectShortcutRouter::activate(int source, int index)
{
    if (!knownSource(source))
        return;
    const int bit = 1 << source;
    const auto held = m_held.find(index);
    if (held != m_held.end()) {
        // Already sounding for the other source (or a repeat of this one): one effect, one start.
        held->sources |= bit;
        return;
    }
    const auto effect = m_effectByIndex.constFind(index);
    if (effect == m_effectByIndex.cend())
        return;
    m_held.insert(index, HeldIndex{bit, *effect});
    emit activated(*effect);
}

void EffectShortcutRouter::release(int source, int index)
{
    if (!knownSource(source))
        return;
    const auto held = m_held.find(index);
    if (held == m_held.end())
        return;
    held->sources &= ~(1 << source);
    if (held->sources != 0)
        return;
    // The id pressed is the one released, even when the list was rebuilt meanwhile.
    const int effectId = held->effectId;
    m_held.erase(held);
    emit released(effectId);
}

int effectShortcutIndex(const QString &action)
{
    static const QLatin1String prefix("effect");
    if (!action.startsWith(prefix))
        return -1;
    const QStringView digits = QStringView(action).mid(prefix.size());
    if (digits.isEmpty() || (digits.size() > 1 && digits.front() == u'0'))
        return -1;
    int index = 0;
    for (const QChar digit : digits) {
        if (digit < u'0' || digit > u'9')
            return -1;
        index = index * 10 + digit.digitValue();
        if (index >= kEffectShortcutSlots)
            return -1;
    }
    return index;
}

} // namespace zolv::desktop
