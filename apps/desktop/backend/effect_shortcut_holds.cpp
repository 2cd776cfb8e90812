/*
 * Turns a shortcut's effect id into a position in the effect list and a way to play it,
 * remembering which hold effects are down.
 */
#include "apps/desktop/backend/effect_shortcut_holds.h"

#include <cmath>

namespace zolv::desktop {

int effectIdOf(const QVariantMap &effect)
{
    const QVariant value = effect.value(QStringLiteral("id"));
    bool ok = false;
    const double id = value.toDouble(&ok);
    // A text id ("3") is not an effect id: the sound board stores numbers.
    if (!ok || value.typeId() == QMetaType::QString || value.typeId() == QMetaType::Bool || std::trunc(id) != id || id < 0
        || id >= kEffectShortcutSlots)
        return -1;
    return int(id);
}

EffectShortcutHolds::Outcome EffectShortcutHolds::activate(int id, const QVariantList &effects, bool mutationsAllowed)
{
    // An id stays held until release or clear, so repeated activations of a held key do nothing.
    if (!mutationsAllowed || id < 0 || id >= kEffectShortcutSlots || m_held.contains(id))
        return {};
    for (qsizetype index = 0; index < effects.size(); ++index) {
        const QVariantMap effect = effects.at(index).toMap();
        // With duplicate ids the first entry wins; entries without a valid id give -1 and never
        // match.
        if (effectIdOf(effect) != id)
            continue;
        if (effect.value(QStringLiteral("behavior")).toString() == QLatin1String("hold")) {
            m_held.insert(id);
            return {Play::Press, int(index)};
        }
        return {Play::Trigger, int(index)};
    }
    return {};
}

} // namespace zolv::desktop
