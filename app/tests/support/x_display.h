// The test's X display as the window system and a person use it, over a
// connection of the test's own: a program's windows, closing them as the
// window system does (its close button), and keys typed and the pointer's
// buttons pressed on the display (the X test extension). Link xcb and xcb-xtest.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>

namespace OvidexTesting {

class XDisplay {
public:
    // Keysyms of the keys the tests type.
    static constexpr uint32_t kShiftL = 0xffe1, kControlL = 0xffe3;

    // The display of DISPLAY, or the one named.
    explicit XDisplay(const char* name = nullptr) {
        connection_ = xcb_connect(name, nullptr);
        if (xcb_connection_has_error(connection_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        pid_ = atom("_NET_WM_PID");
        name_ = atom("_NET_WM_NAME");
        protocols_ = atom("WM_PROTOCOLS");
        deleteWindow_ = atom("WM_DELETE_WINDOW");
    }
    ~XDisplay() { xcb_disconnect(connection_); }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;
    bool usable() const { return !xcb_connection_has_error(connection_); }

    // A mapped top-level window of the process (with that title, when one is
    // given), or 0.
    xcb_window_t windowOf(pid_t pid, const std::string& title = std::string()) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
        if (!tree) return 0;
        xcb_window_t found = 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            const std::string owner = property(children[i], pid_, XCB_ATOM_CARDINAL);
            if (owner.size() != 4 || *reinterpret_cast<const uint32_t*>(owner.data()) != uint32_t(pid)) continue;
            if (!title.empty() && property(children[i], name_, XCB_GET_PROPERTY_TYPE_ANY) != title) continue;
            xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                connection_, xcb_get_window_attributes(connection_, children[i]), nullptr);
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) found = children[i];
            free(attributes);
        }
        free(tree);
        return found;
    }

    // The instance part of the window's class.
    std::string instanceName(xcb_window_t window) {
        const std::string wmClass = property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        return wmClass.substr(0, wmClass.find('\0'));
    }

    // What the window system sends when the user closes the window.
    void close(xcb_window_t window) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = protocols_;
        message.data.data32[0] = deleteWindow_;
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, false, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        sync();
    }

    // What the window system's kill of a window does (a desktop's "force
    // quit"): the server closes the connection of the program that made it.
    void killClientOf(xcb_window_t window) {
        xcb_kill_client(connection_, window);
        sync();
    }

    // Where the window's inside is on the screen, and its size; empty when unknown.
    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Area areaOf(xcb_window_t window) {
        Area area;
        xcb_get_geometry_reply_t* size =
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr);
        if (size && at) area = {at->dst_x, at->dst_y, size->width, size->height};
        free(size);
        free(at);
        return area;
    }

    // The pointer moved to the point of the screen, and a button of it
    // pressed and released there (1 the left one, 4 and 5 the wheel up and down).
    void click(int x, int y, uint8_t button = 1) {
        xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, int16_t(x), int16_t(y), 0);
        xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, root_, 0, 0, 0);
        xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, root_, 0, 0, 0);
        sync();
    }

    // Presses or releases the key of the display's keyboard that gives the keysym.
    void key(uint32_t keysym, bool down) {
        xcb_test_fake_input(connection_, uint8_t(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE), keycodeOf(keysym),
                            XCB_CURRENT_TIME, root_, 0, 0, 0);
        sync();
    }
    // Types the keys together on the window, which gets the keyboard's focus
    // (no window manager gives it): pressed in order, released in reverse.
    void type(xcb_window_t window, std::initializer_list<uint32_t> keysyms) {
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
        for (uint32_t keysym : keysyms) key(keysym, true);
        for (auto k = std::rbegin(keysyms); k != std::rend(keysyms); ++k) key(*k, false);
    }

private:
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    }
    std::string property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
        xcb_get_property_reply_t* reply =
            xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, window, name, type, 0, 256), nullptr);
        std::string value;
        if (reply)
            value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         size_t(xcb_get_property_value_length(reply)));
        free(reply);
        return value;
    }
    xcb_keycode_t keycodeOf(uint32_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, uint8_t(count)), nullptr);
        xcb_keycode_t code = 0;
        if (map) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
            for (int k = 0; k < count && !code; ++k)
                for (int s = 0; s < map->keysyms_per_keycode; ++s)
                    if (syms[k * map->keysyms_per_keycode + s] == keysym) code = xcb_keycode_t(setup->min_keycode + k);
        }
        free(map);
        return code;
    }
    // Every request sent has been handled by the server.
    void sync() { free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t pid_ = 0, name_ = 0, protocols_ = 0, deleteWindow_ = 0;
};

}  // namespace OvidexTesting
