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

} // namespace zolv::platform::host
