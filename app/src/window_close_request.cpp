#include "window_close_request.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {

struct CloseAtoms {
    xcb_atom_t protocols = XCB_ATOM_NONE;
    xcb_atom_t deleteWindow = XCB_ATOM_NONE;
};

xcb_atom_t intern(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// Atoms are the X server's: a connection of its own (once, the first time a
// client message needs them) interns the same ones as Qt's.
const CloseAtoms& closeAtoms() {
    static const CloseAtoms atoms = [] {
        CloseAtoms found;
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        if (!xcb_connection_has_error(connection)) {
            found.protocols = intern(connection, "WM_PROTOCOLS");
            found.deleteWindow = intern(connection, "WM_DELETE_WINDOW");
        }
        xcb_disconnect(connection);
        return found;
    }();
    return atoms;
}

}  // namespace

bool isWindowCloseRequest(const QByteArray& eventType, void* message) {
    if (eventType != "xcb_generic_event_t" || !message) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* client = static_cast<const xcb_client_message_event_t*>(message);
    if (client->format != 32) return false;
    const CloseAtoms& atoms = closeAtoms();
    return atoms.protocols != XCB_ATOM_NONE && client->type == atoms.protocols &&
           client->data.data32[0] == atoms.deleteWindow;
}
