/*
 * Sends a window the close request that a window manager's close button sends. askWindowToClose
 * opens its own XCB connection to the display named by $DISPLAY and looks up WM_PROTOCOLS and
 * WM_DELETE_WINDOW through internAtom. It then sends a format-32 client message naming
 * WM_DELETE_WINDOW as a checked request, so an X error comes back as a reason in *error.
 */
#include "WindowManagerClose.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace apptest {

namespace {

// Passing only_if_exists as 0 lets the server create a missing atom. The reply is released with
// free, and XCB_ATOM_NONE is returned when no reply arrives.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                          &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

} // namespace

bool askWindowToClose(std::uint32_t windowId, QString* error) {
    // Writes the reason only when the caller passed an error pointer, and always returns false.
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    // xcb_connect returns a connection object even on failure, so the error is checked with
    // xcb_connection_has_error. The unique_ptr disconnects on every return path.
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(xcb_connect(nullptr, nullptr), &xcb_disconnect);
    if (xcb_connection_has_error(c.get())) return fail(QStringLiteral("cannot connect to the X server"));
    const xcb_atom_t protocols = internAtom(c.get(), "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = internAtom(c.get(), "WM_DELETE_WINDOW");
    if (protocols == XCB_ATOM_NONE || deleteWindow == XCB_ATOM_NONE)
        return fail(QStringLiteral("the window manager atoms are missing"));

    // xcb_send_event copies 32 bytes from the event.
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = windowId;
    event.type = protocols;
    event.data.data32[0] = deleteWindow;
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With propagate 0 and an empty event mask, X delivers the event to the client that created
    // the window. xcb_request_check flushes the request and waits, returning an error only if the
    // server refused it.
    const xcb_void_cookie_t sent = xcb_send_event_checked(c.get(), 0, windowId, XCB_EVENT_MASK_NO_EVENT,
                                                          reinterpret_cast<const char*>(&event));
    if (xcb_generic_error_t* e = xcb_request_check(c.get(), sent)) {
        const int code = e->error_code;
        std::free(e);
        return fail(QStringLiteral("X error %1 sending the close request to window %2").arg(code).arg(windowId));
    }
    return true;
}

} // namespace apptest
