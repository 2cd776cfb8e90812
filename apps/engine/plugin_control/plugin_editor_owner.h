#pragma once

#include <QJsonValue>

#include <cstdint>
#include <functional>
#include <optional>

class QLocalSocket;

namespace zolv::engine {

// The process id of the client that created a top-level window; false when there is no such window
// or its process cannot be read (no X display, a remote client).
using WindowClientPid = std::function<bool(std::uint64_t window, std::uint32_t &pid)>;

// The desktop's answer: the X11 window facts over the display of DISPLAY.
WindowClientPid desktopWindowClientPid();

// The process at the other end of a connected local socket (its peer credentials); empty without a
// socket or when the credentials cannot be read.
std::optional<std::uint32_t> localSocketPeerPid(const QLocalSocket *socket);

// Whether an editor's owner (a window id in decimal text) is a top-level window of the control
// client's process: the window's process must be known, non-zero and the client's.
bool editorOwnerBelongsToClient(const QJsonValue &owner, std::optional<std::uint32_t> clientPid,
                                const WindowClientPid &windowClientPid);

} // namespace zolv::engine
