/*
 * Ties an editor's parent window to the client at the other end of the control socket by comparing
 * two process ids, one read from the socket's peer credentials and one from the window lookup
 * passed in.
 */
#include "apps/engine/plugin_control/plugin_editor_owner.h"

#include "apps/engine/prepared_changes/plugin_parameter_snapshot.h"
#include "platform/host/desktop/editor_parent_window.h"

#include <QLocalSocket>

#include <sys/socket.h>

namespace zolv::engine {

WindowClientPid desktopWindowClientPid()
{
    return [](std::uint64_t window, std::uint32_t &pid) { return platform::host::topLevelWindowClientPid(window, pid); };
}

std::optional<std::uint32_t> localSocketPeerPid(const QLocalSocket *socket)
{
    if (!socket || socket->state() != QLocalSocket::ConnectedState || socket->socketDescriptor() < 0)
        return std::nullopt;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0
        || size != sizeof credentials || credentials.pid <= 0)
        return std::nullopt;
    return std::uint32_t(credentials.pid);
}

bool editorOwnerBelongsToClient(const QJsonValue &owner, std::optional<std::uint32_t> clientPid,
                                const WindowClientPid &windowClientPid)
{
    const std::optional<std::uint64_t> window = parseDecimalId(owner);
    std::uint32_t windowPid = 0;
    // A lookup that returns false may still have written to its output, so the pid goes back to 0,
    // which the comparison below rejects.
    if (!window || !windowClientPid || !windowClientPid(*window, windowPid))
        windowPid = 0;
    return clientPid && windowPid != 0 && windowPid == *clientPid;
}

} // namespace zolv::engine
