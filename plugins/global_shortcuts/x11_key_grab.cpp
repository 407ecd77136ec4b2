#include "x11_key_grab.h"

#include <QKeySequence>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace quillory::plugins {

namespace {

constexpr uint16_t kShortcutModifiers =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
constexpr xcb_keysym_t kNumLockKeysym = 0xff7f;

struct KeySymbolsDeleter
{
    void operator()(xcb_key_symbols_t *symbols) const { xcb_key_symbols_free(symbols); }
};

// The X keysym of a Qt key: letters, digits, the printable ASCII signs, F1 to F35 and the usual
// named keys; nullopt for anything else.
std::optional<xcb_keysym_t> keysymOf(int key)
{
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return xcb_keysym_t('a' + (key - Qt::Key_A));
    if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde)
        return xcb_keysym_t(key);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return xcb_keysym_t(0xffbe + (key - Qt::Key_F1));
    switch (key) {
    case Qt::Key_Escape:
        return 0xff1b;
    case Qt::Key_Tab:
        return 0xff09;
    case Qt::Key_Backspace:
        return 0xff08;
    case Qt::Key_Return:
        return 0xff0d;
    case Qt::Key_Insert:
        return 0xff63;
    case Qt::Key_Delete:
        return 0xffff;
    case Qt::Key_Pause:
        return 0xff13;
    case Qt::Key_Print:
        return 0xff61;
    case Qt::Key_Home:
        return 0xff50;
    case Qt::Key_End:
        return 0xff57;
    case Qt::Key_Left:
        return 0xff51;
    case Qt::Key_Up:
        return 0xff52;
    case Qt::Key_Right:
        return 0xff53;
    case Qt::Key_Down:
        return 0xff54;
    case Qt::Key_PageUp:
        return 0xff55;
    case Qt::Key_PageDown:
        return 0xff56;
    default:
        return std::nullopt;
    }
}

uint16_t xModifiersOf(Qt::KeyboardModifiers modifiers)
{
    uint16_t x = 0;
    if (modifiers & Qt::ShiftModifier)
        x |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        x |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Qt::AltModifier)
        x |= XCB_MOD_MASK_1;
    if (modifiers & Qt::MetaModifier)
        x |= XCB_MOD_MASK_4;
    return x;
}

} // namespace

X11KeyGrab::X11KeyGrab(xcb_connection_t *connection,
                       std::function<void(const std::string &id)> pressed)
    : m_connection(connection)
    , m_root(xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root)
    , m_pressed(std::move(pressed))
{}

// The grabs end with the program's connection to the X server; ungrabbing here could use a
// connection Qt has already closed.
X11KeyGrab::~X11KeyGrab() = default;

uint16_t X11KeyGrab::lockModifiers() const
{
    // Num Lock sits on whichever modifier the keyboard map puts it (Mod2 on most).
    uint16_t numLock = 0;
    std::unique_ptr<xcb_key_symbols_t, KeySymbolsDeleter> symbols(
        xcb_key_symbols_alloc(m_connection));
    xcb_keycode_t *numLockCodes = xcb_key_symbols_get_keycode(symbols.get(), kNumLockKeysym);
    xcb_get_modifier_mapping_reply_t *mapping = xcb_get_modifier_mapping_reply(
        m_connection, xcb_get_modifier_mapping(m_connection), nullptr);
    if (numLockCodes && mapping) {
        const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(mapping);
        const int perModifier = mapping->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8 && !numLock; ++modifier)
            for (int i = 0; i < perModifier; ++i)
                for (const xcb_keycode_t *c = numLockCodes; *c != XCB_NO_SYMBOL; ++c)
                    if (codes[modifier * perModifier + i] == *c)
                        numLock = uint16_t(1u << modifier);
    }
    std::free(numLockCodes);
    std::free(mapping);
    return XCB_MOD_MASK_LOCK | (numLock ? numLock : uint16_t(XCB_MOD_MASK_2));
}

std::vector<uint16_t> X11KeyGrab::lockVariants() const
{
    const uint16_t locks = lockModifiers();
    const uint16_t numLock = locks & ~XCB_MOD_MASK_LOCK;
    return {0, XCB_MOD_MASK_LOCK, numLock, uint16_t(XCB_MOD_MASK_LOCK | numLock)};
}

X11KeyGrab::Result X11KeyGrab::grab(const std::string &id, const QString &keys)
{
    const QKeySequence sequence = QKeySequence::fromString(keys, QKeySequence::PortableText);
    if (sequence.count() != 1)
        return Result::BadKeys;
    const QKeyCombination combination = sequence[0];
    const std::optional<xcb_keysym_t> keysym = keysymOf(combination.key());
    if (!keysym)
        return Result::BadKeys;

    std::unique_ptr<xcb_key_symbols_t, KeySymbolsDeleter> symbols(
        xcb_key_symbols_alloc(m_connection));
    xcb_keycode_t *keycodes = xcb_key_symbols_get_keycode(symbols.get(), *keysym);
    const xcb_keycode_t keycode = keycodes ? keycodes[0] : XCB_NO_SYMBOL;
    std::free(keycodes);
    if (keycode == XCB_NO_SYMBOL)
        return Result::BadKeys;

    const Grab wanted{keycode, xModifiersOf(combination.keyboardModifiers())};
    const bool heldAlready = isHeld(wanted);
    // Grabbed with and without the lock keys, as the X server matches modifiers exactly. The
    // grab reports to the root window even while our own window has the focus (owner_events 0).
    std::vector<xcb_void_cookie_t> cookies;
    for (const uint16_t variant : lockVariants())
        cookies.push_back(xcb_grab_key_checked(m_connection, 0, m_root, wanted.modifiers | variant,
                                               wanted.keycode, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    bool taken = false;
    bool failed = false;
    for (const xcb_void_cookie_t cookie : cookies) {
        if (xcb_generic_error_t *error = xcb_request_check(m_connection, cookie)) {
            (error->error_code == XCB_ACCESS ? taken : failed) = true;
            std::free(error);
        }
    }
    if (taken || failed) {
        // Releases only what this client holds; another client's grab stays as it is. The keys
        // `id` had until now stay grabbed: a change that fails changes nothing.
        if (!heldAlready)
            ungrabKey(wanted);
        return taken ? Result::Taken : Result::BadKeys;
    }
    // The earlier keys of `id` go only now that the new ones are ours (and unless they are the
    // same, or another id holds them too).
    const auto earlier = m_grabs.find(id);
    const std::optional<Grab> previous =
        earlier == m_grabs.end() ? std::nullopt : std::optional<Grab>(earlier->second);
    m_grabs[id] = wanted;
    if (previous && !isHeld(*previous))
        ungrabKey(*previous);
    return Result::Grabbed;
}

void X11KeyGrab::ungrabKey(const Grab &grab)
{
    for (const uint16_t variant : lockVariants())
        xcb_ungrab_key(m_connection, grab.keycode, m_root, grab.modifiers | variant);
    xcb_flush(m_connection);
}

bool X11KeyGrab::isHeld(const Grab &grab) const
{
    for (const auto &[id, held] : m_grabs)
        if (held.keycode == grab.keycode && held.modifiers == grab.modifiers)
            return true;
    return false;
}

void X11KeyGrab::ungrab(const std::string &id)
{
    const auto found = m_grabs.find(id);
    if (found == m_grabs.end())
        return;
    const Grab grab = found->second;
    m_grabs.erase(found);
    // Another id may hold the same keys.
    if (!isHeld(grab))
        ungrabKey(grab);
}

bool X11KeyGrab::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & ~0x80) != XCB_KEY_PRESS)
        return false;
    const auto *press = static_cast<const xcb_key_press_event_t *>(message);
    if (press->event != m_root)
        return false;
    const uint16_t modifiers = press->state & kShortcutModifiers;
    bool matched = false;
    for (const auto &[id, grab] : m_grabs) {
        if (grab.keycode == press->detail && grab.modifiers == modifiers) {
            m_pressed(id);
            matched = true;
        }
    }
    return matched;
}

} // namespace quillory::plugins
