#include "platform/host/desktop/x11/x11_window_facts.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace zolv::platform::host {

namespace {

struct FreeReply {
    void operator()(void *reply) const { std::free(reply); }
};
template <typename Reply>
using ReplyPointer = std::unique_ptr<Reply, FreeReply>;

} // namespace

bool x11WindowExists(xcb_connection_t *connection, X11Window window)
{
    if (!connection || window == 0)
        return false;
    const ReplyPointer<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, window), nullptr));
    return reply != nullptr;
}

bool x11WindowClientPid(xcb_connection_t *connection, X11Window window, std::uint32_t &pid)
{
    // The extension answers for the client part of any id, also one whose window is gone.
    if (!x11WindowExists(connection, window))
        return false;
    const xcb_query_extension_reply_t *extension = xcb_get_extension_data(connection, &xcb_res_id);
    if (!extension || !extension->present)
        return false;
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    const ReplyPointer<xcb_res_query_client_ids_reply_t> reply(
        xcb_res_query_client_ids_reply(connection, xcb_res_query_client_ids(connection, 1, &spec), nullptr));
    if (!reply)
        return false;
    for (xcb_res_client_id_value_iterator_t value = xcb_res_query_client_ids_ids_iterator(reply.get());
         value.rem > 0; xcb_res_client_id_value_next(&value)) {
        if ((value.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0
            || xcb_res_client_id_value_value_length(value.data) < 1)
            continue;
        pid = xcb_res_client_id_value_value(value.data)[0];
        return pid != 0;
    }
    return false;
}

bool x11TransientFor(xcb_connection_t *connection, X11Window window, X11Window &owner)
{
    if (!connection || window == 0)
        return false;
    const ReplyPointer<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection,
        xcb_get_property(connection, 0, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 4)
        return false;
    owner = *static_cast<const X11Window *>(xcb_get_property_value(reply.get()));
    return owner != 0;
}

bool x11SetTransientFor(xcb_connection_t *connection, X11Window window, X11Window owner)
{
    if (!connection || window == 0 || owner == 0)
        return false;
    const xcb_void_cookie_t cookie = xcb_change_property_checked(
        connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &owner);
    const ReplyPointer<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
    return error == nullptr;
}

} // namespace zolv::platform::host
