/*
 * Walks from the GUI application to its X11 interface, connection and first screen, and builds the
 * X11 hotkeys on that screen's root window. If a step yields nothing, the refusing implementation
 * is returned instead, so the caller never gets null.
 */
#include "platform/host/hotkeys/global_hotkeys.h"

#include "platform/host/hotkeys/unavailable_global_hotkeys.h"
#include "platform/host/hotkeys/x11_global_hotkeys.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

namespace zolv::platform::host {

std::unique_ptr<GlobalHotkeys> makeDesktopGlobalHotkeys()
{
    if (qGuiApp) {
        if (auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
            if (xcb_connection_t *connection = x11->connection()) {
                const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
                if (screen)
                    return std::make_unique<X11GlobalHotkeys>(connection, screen->root);
            }
        }
    }
    return std::make_unique<UnavailableGlobalHotkeys>();
}

} // namespace zolv::platform::host
