#include "apps/desktop/backend/wire/effect_ids.h"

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

} // namespace zolv::desktop
