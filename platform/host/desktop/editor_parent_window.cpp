#include "platform/host/desktop/editor_parent_window.h"

#include "platform/host/desktop/x11/x11_window_facts.h"

#include <QByteArray>
#include <QFile>

#include <cstdlib>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace zolv::platform::host {
namespace {

struct Free {
    void operator()(void *reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, Free>;

QByteArray sessionOf(const QByteArray &pid)
{
    QFile file(QByteArrayLiteral("/proc/") + pid + QByteArrayLiteral("/sessionid"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

} // namespace

bool topLevelWindowClientPid(std::uint64_t handle, std::uint32_t &pid)
{
    if (handle == 0 || handle > 0xffffffffu)
        return false;
    const auto window = xcb_window_t(handle);
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t *)> owner(connection, xcb_disconnect);
    if (!connection || xcb_connection_has_error(connection))
        return false;
    if (!x11WindowExists(connection, window))
        return false;
    const Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    if (!tree || tree->parent != tree->root || window == tree->root)
        return false;
    return x11WindowClientPid(connection, window, pid);
}

bool isEditorParentWindow(std::uint64_t handle)
{
    std::uint32_t pid = 0;
    if (!topLevelWindowClientPid(handle, pid))
        return false;
    const QByteArray pidText = QByteArray::number(pid);
    struct stat process {};
    if (stat(("/proc/" + pidText).constData(), &process) != 0 || process.st_uid != getuid())
        return false;
    const QByteArray session = sessionOf(pidText);
    return !session.isEmpty() && session == sessionOf("self");
}

} // namespace zolv::platform::host
