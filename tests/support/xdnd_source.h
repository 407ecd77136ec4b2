// A drag source from an X client of its own, as a file manager is: it drops a list of files on
// a window by XDND (version 5), answers the target's request for the data and reports what the
// target said. File managers aim at the top-level window under the pointer that takes drops;
// topLevelOf() finds that window for any window of a program. Header only; the test links xcb.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace quillory::testsupport {

class XdndSource
{
public:
    struct Outcome
    {
        bool accepted = false;     // the target's XdndStatus took the drag
        bool dataAsked = false;    // the target asked for the dropped data
        bool finished = false;     // the target sent XdndFinished
        bool dropAccepted = false; // ... and said it took the drop
        std::string error;         // what went wrong on the way, if anything
    };

    XdndSource()
        : m_c(xcb_connect(nullptr, nullptr))
    {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        m_window = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, m_root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_flush(m_c);
    }
    ~XdndSource() { xcb_disconnect(m_c); }
    XdndSource(const XdndSource &) = delete;
    XdndSource &operator=(const XdndSource &) = delete;

    // The window's ancestor that is a child of the root window (with no window manager, the
    // top-level window itself).
    xcb_window_t topLevelOf(xcb_window_t window)
    {
        for (;;) {
            xcb_query_tree_reply_t *tree =
                xcb_query_tree_reply(m_c, xcb_query_tree(m_c, window), nullptr);
            if (!tree)
                return window;
            const xcb_window_t parent = tree->parent;
            std::free(tree);
            if (parent == m_root || parent == XCB_NONE)
                return window;
            window = parent;
        }
    }

    // Whether the window says it takes XDND drops.
    bool isAware(xcb_window_t window)
    {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, window, atom("XdndAware"), XCB_ATOM_ATOM, 0, 1), nullptr);
        const bool aware = reply && xcb_get_property_value_length(reply) > 0;
        std::free(reply);
        return aware;
    }

    // Drags `uriList` (text/uri-list: one file:// address per line, CRLF-separated) onto
    // `target` at the root position (x, y) and drops it there.
    Outcome drop(xcb_window_t target, int x, int y, const std::string &uriList)
    {
        Outcome outcome;
        const xcb_atom_t uriListType = atom("text/uri-list");
        const xcb_atom_t selection = atom("XdndSelection");
        xcb_set_selection_owner(m_c, m_window, selection, XCB_CURRENT_TIME);
        send(target, "XdndEnter", {m_window, 5u << 24, uriListType, 0, 0});
        send(target, "XdndPosition",
             {m_window, 0, (uint32_t(x) << 16) | uint32_t(y), XCB_CURRENT_TIME,
              atom("XdndActionCopy")});
        const xcb_atom_t status = atom("XdndStatus");
        const xcb_atom_t finished = atom("XdndFinished");
        bool dropped = false;
        // The target answers through the X server; a target that never answers ends the wait
        // after a long while (a guard against hanging, not a measure of speed).
        for (int idle = 0; idle < 6000 && !outcome.finished;) {
            xcb_generic_event_t *event = xcb_poll_for_event(m_c);
            if (!event) {
                if (xcb_connection_has_error(m_c)) {
                    outcome.error = "the connection to the X server broke";
                    break;
                }
                ++idle;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            switch (event->response_type & 0x7f) {
            case XCB_CLIENT_MESSAGE: {
                const auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
                if (message->type == status && !dropped) {
                    outcome.accepted = message->data.data32[1] & 1;
                    dropped = true;
                    if (!outcome.accepted) {
                        send(target, "XdndLeave", {m_window, 0, 0, 0, 0});
                        std::free(event);
                        return outcome;
                    }
                    send(target, "XdndDrop", {m_window, 0, XCB_CURRENT_TIME, 0, 0});
                } else if (message->type == finished) {
                    outcome.finished = true;
                    outcome.dropAccepted = message->data.data32[1] & 1;
                }
                break;
            }
            case XCB_SELECTION_REQUEST: {
                const auto *request = reinterpret_cast<xcb_selection_request_event_t *>(event);
                outcome.dataAsked = true;
                answer(*request, uriListType, uriList);
                break;
            }
            default:
                break;
            }
            std::free(event);
        }
        if (!outcome.finished && outcome.error.empty())
            outcome.error = dropped ? "the target never finished the drop"
                                    : "the target never answered the drag";
        return outcome;
    }

private:
    xcb_atom_t atom(const char *name)
    {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            m_c, xcb_intern_atom(m_c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    void send(xcb_window_t target, const char *type, std::array<uint32_t, 5> data)
    {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = target;
        message.type = atom(type);
        std::memcpy(message.data.data32, data.data(), sizeof(message.data.data32));
        xcb_send_event(m_c, 0, target, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char *>(&message));
        xcb_flush(m_c);
    }

    // The data as the target asked for it; a request for another type is refused.
    void answer(const xcb_selection_request_event_t &request, xcb_atom_t uriListType,
                const std::string &uriList)
    {
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = XCB_ATOM_NONE;
        const xcb_atom_t property =
            request.property != XCB_ATOM_NONE ? request.property : request.target;
        if (request.target == uriListType) {
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                uriListType, 8, uint32_t(uriList.size()), uriList.data());
            notify.property = property;
        } else if (request.target == atom("TARGETS")) {
            const xcb_atom_t targets[] = {atom("TARGETS"), uriListType};
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                XCB_ATOM_ATOM, 32, 2, targets);
            notify.property = property;
        }
        xcb_send_event(m_c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char *>(&notify));
        xcb_flush(m_c);
    }

    xcb_connection_t *m_c;
    xcb_window_t m_root = 0;
    xcb_window_t m_window = 0;
};

} // namespace quillory::testsupport
