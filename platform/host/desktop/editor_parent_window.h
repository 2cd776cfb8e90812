#pragma once

#include <cstdint>

namespace zolv::platform::host {

// Whether an X window may parent a plug-in editor: it exists on the display of DISPLAY, it is a
// top-level window (its parent is the root), its owner's process id can be read through the
// X-Resource extension (so a client connected over TCP fails), and that process runs as this user
// in this process's login session.
//
// Thread use: any thread (each call opens its own display connection).
bool isEditorParentWindow(std::uint64_t window);

// The process id of the client that created an X window, when the window exists on the display of
// DISPLAY, is a top-level window and the X-Resource extension knows its client's process (a local
// client). False without a display (Wayland alone, offscreen) or for any other window.
//
// Thread use: any thread (each call opens its own display connection).
bool topLevelWindowClientPid(std::uint64_t window, std::uint32_t &pid);

} // namespace zolv::platform::host
