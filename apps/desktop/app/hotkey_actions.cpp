#include "apps/desktop/app/hotkey_actions.h"

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/shortcuts/effect_shortcut_router.h"
#include "apps/desktop/shortcuts/hotkeys.h"

namespace zolv::desktop {

void runHotkeyAction(Backend *backend, const QString &action)
{
    if (action == QLatin1String("panic"))
        backend->toggleOutputMute();
    else if (action == QLatin1String("previewToggle"))
        backend->togglePreviewMute();
    else if (action == QLatin1String("micMute"))
        backend->toggleMicMute();
    else if (action == QLatin1String("floating"))
        emit backend->toggleFloatingRequested();
}

void connectHotkeys(Hotkeys *hotkeys, Backend *backend, EffectShortcutRouter *router)
{
    QObject::connect(hotkeys, &Hotkeys::changed, backend, &Backend::prepareEffectHotkeys);
    QObject::connect(hotkeys, &Hotkeys::activated, backend, [backend, router](const QString &action) {
        if (!action.startsWith(QLatin1String("effect"))) {
            runHotkeyAction(backend, action);
            return;
        }
        const int id = effectShortcutIndex(action);
        if (id >= 0)
            router->press(EffectShortcutRouter::Global, id);
    });
    QObject::connect(hotkeys, &Hotkeys::released, router, [router](const QString &action) {
        const int id = effectShortcutIndex(action);
        if (id >= 0)
            router->release(EffectShortcutRouter::Global, id);
    });
}

} // namespace zolv::desktop
