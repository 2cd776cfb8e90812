#include "apps/desktop/app/effect_shortcuts.h"

#include "apps/desktop/app/effect_shortcut_router.h"

namespace zolv::desktop {

EffectShortcuts::EffectShortcuts(EffectShortcutRouter *router, QObject *parent) : QObject(parent), m_router(router) {}

void EffectShortcuts::setBlocked(bool blocked)
{
    if (blocked == m_blocked)
        return;
    m_blocked = blocked;
    emit blockedChanged();
}

void EffectShortcuts::press(const QString &action)
{
    const int index = effectShortcutIndex(action);
    if (index >= 0 && !m_blocked)
        m_router->activate(EffectShortcutRouter::WindowShortcuts, index);
}

void EffectShortcuts::release(const QString &action)
{
    const int index = effectShortcutIndex(action);
    if (index >= 0)
        m_router->release(EffectShortcutRouter::WindowShortcuts, index);
}

} // namespace zolv::desktop
