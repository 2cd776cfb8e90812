#pragma once

#include <cstdint>

typedef struct xcb_connection_t xcb_connection_t;

// Facts of any client's X11 window, read over an xcb connection (normally the GUI's own): whether
// it exists, the process of the client that created it and the window it is transient for. Every
// read is one round trip and may fail (the window gone, the extension missing, a remote client).
//
// Thread use: the connection's thread.
namespace zolv::platform::host {

using X11Window = std::uint32_t;

bool x11WindowExists(xcb_connection_t *connection, X11Window window);
// The process id the X-Resource extension records for the client that created the window, while
// the window exists: only local clients have one.
bool x11WindowClientPid(xcb_connection_t *connection, X11Window window, std::uint32_t &pid);
// WM_TRANSIENT_FOR of the window; false when it has none.
bool x11TransientFor(xcb_connection_t *connection, X11Window window, X11Window &owner);
// Sets WM_TRANSIENT_FOR and waits for the server's answer.
bool x11SetTransientFor(xcb_connection_t *connection, X11Window window, X11Window owner);

} // namespace zolv::platform::host
