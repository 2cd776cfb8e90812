#include "platform/host/desktop/editor_parent_window.h"

#include <QByteArray>
#include <QFile>

#include <cstdlib>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>
#include <xcb/res.h>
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

bool ownerPid(xcb_connection_t *connection, xcb_window_t window, std::uint32_t &pid)
{
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    const Reply<xcb_res_query_client_ids_reply_t> reply(
        xcb_res_query_client_ids_reply(connection, xcb_res_query_client_ids(connection, 1, &spec), nullptr));
    if (!reply)
        return false;
    for (xcb_res_client_id_value_iterator_t it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem;
         xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0
            && xcb_res_client_id_value_value_length(it.data) == 1) {
            pid = *xcb_res_client_id_value_value(it.data);
            return pid != 0;
        }
    }
    return false;
}

} // namespace

bool isEditorParentWindow(std::uint64_t handle)
{
    if (handle == 0 || handle > 0xffffffffu)
        return false;
    const auto window = xcb_window_t(handle);
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t *)> owner(connection, xcb_disconnect);
    if (!connection || xcb_connection_has_error(connection))
        return false;
    const Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    if (!geometry)
        return false;
    const Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    if (!tree || tree->parent != tree->root || window == tree->root)
        return false;
    std::uint32_t pid = 0;
    if (!ownerPid(connection, window, pid))
        return false;
    const QByteArray pidText = QByteArray::number(pid);
    struct stat process {};
    if (stat(("/proc/" + pidText).constData(), &process) != 0 || process.st_uid != getuid())
        return false;
    const QByteArray session = sessionOf(pidText);
    return !session.isEmpty() && session == sessionOf("self");
}

} // namespace zolv::platform::host
