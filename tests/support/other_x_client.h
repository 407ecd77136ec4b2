// Another X client: its own connection to the server, grabbing keys on the root window as a
// desktop's own shortcut daemon would. Its grabs end with its connection. Header only; the test
// links xcb and xcb-keysyms.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdint>
#include <cstdlib>

namespace quillory::testsupport {

class OtherXClient
{
public:
    OtherXClient()
        : m_connection(xcb_connect(nullptr, nullptr))
    {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }
    ~OtherXClient() { xcb_disconnect(m_connection); }
    OtherXClient(const OtherXClient &) = delete;
    OtherXClient &operator=(const OtherXClient &) = delete;

    // Grabs the key with exactly these modifiers; true when the server granted it.
    bool grab(xcb_keysym_t keysym, uint16_t modifiers)
    {
        xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(m_connection);
        xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, keysym);
        const xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        xcb_key_symbols_free(symbols);
        xcb_generic_error_t *error = xcb_request_check(
            m_connection, xcb_grab_key_checked(m_connection, 0, m_root, modifiers, code,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(error);
        return code && !error;
    }

private:
    xcb_connection_t *m_connection;
    xcb_window_t m_root;
};

inline constexpr uint16_t kCtrlAltShift =
    XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT;

} // namespace quillory::testsupport
