/*
 * Recognises a close request among native X11 events. The checks run from cheap to costly: event
 * type string, event code, data format, and only then the atoms, whose first lookup waits for the
 * X server.
 */
#include "window_close_request.h"

#include <QX11Info>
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
    // A failed request gives no reply and so XCB_ATOM_NONE; free accepts the null pointer.
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// Atoms are the X server's: interned (once, the first time a client message
// needs them) on Qt's own connection, whichever display it was given
// (DISPLAY or the -display option).
const CloseAtoms& closeAtoms() {
    static const CloseAtoms atoms = [] {
        CloseAtoms found;
        if (xcb_connection_t* connection = QX11Info::connection()) {
            found.protocols = intern(connection, "WM_PROTOCOLS");
            found.deleteWindow = intern(connection, "WM_DELETE_WINDOW");
        }
        return found;
    }();
    return atoms;
}

}  // namespace

bool isWindowCloseRequest(const QByteArray& eventType, void* message) {
    if (eventType != "xcb_generic_event_t" || !message) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client, as window managers do: 0xa1 & 0x7f = 0x21,
    // the client message code 33.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* client = static_cast<const xcb_client_message_event_t*>(message);
    if (client->format != 32) return false;
    const CloseAtoms& atoms = closeAtoms();
    // Without the first test, a message of type 0 would match an atom that was not found.
    return atoms.protocols != XCB_ATOM_NONE && client->type == atoms.protocols &&
           client->data.data32[0] == atoms.deleteWindow;
}
