// The clipboard plug-in on Windows, through the Win32 clipboard itself: text as CF_UNICODETEXT,
// images as the registered "PNG" format (as other programs offer them) or CF_DIBV5 / CF_DIB,
// file lists as CF_HDROP. Changes are heard through AddClipboardFormatListener on a message-only
// window of the UI thread, so they arrive whether or not the program is in front, without polling.
#include "clipboard_plugin.h"
#include "clipboard_requests.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QImage>
#include <QString>

#include <windows.h>
#include <shellapi.h>
#include <oleidl.h>
#include <shlobj.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

namespace quillory::plugins {

namespace {

using contract::clipboard::kImage;
using contract::clipboard::kText;
using engine::MethodReply;
using nlohmann::json;

constexpr char kPng[] = "image/png";
constexpr char kJpeg[] = "image/jpeg";

// The colour-space tags of a BITMAPV5HEADER ('sRGB', 'MBED', 'LINK'), spelled out.
constexpr DWORD kSrgb = 0x73524742;
constexpr DWORD kProfileEmbedded = 0x4d424544;
constexpr DWORD kProfileLinked = 0x4c494e4b;

UINT registeredFormat(const wchar_t *name)
{
    return RegisterClipboardFormatW(name);
}

// The clipboard, open for this thread while the object lives. Another program may hold it for a
// moment (while it writes): the opening is tried again a few times before giving up.
class OpenClipboardScope
{
public:
    explicit OpenClipboardScope(HWND owner)
    {
        for (int attempt = 0; attempt < 20 && !m_open; ++attempt) {
            m_open = OpenClipboard(owner);
            if (!m_open)
                Sleep(5);
        }
    }
    ~OpenClipboardScope()
    {
        if (m_open)
            CloseClipboard();
    }
    OpenClipboardScope(const OpenClipboardScope &) = delete;
    OpenClipboardScope &operator=(const OpenClipboardScope &) = delete;
    bool isOpen() const { return m_open; }

private:
    bool m_open = false;
};

// The bytes of one format of the open clipboard; nullopt when it is not there.
std::optional<QByteArray> formatBytes(UINT format)
{
    HANDLE handle = GetClipboardData(format);
    if (!handle)
        return std::nullopt;
    const SIZE_T size = GlobalSize(handle);
    const void *data = GlobalLock(handle);
    if (!data)
        return std::nullopt;
    QByteArray bytes(static_cast<const char *>(data), qsizetype(size));
    GlobalUnlock(handle);
    return bytes;
}

// Password managers mark what they copy so that clipboard tools neither keep nor send it: the
// registered format ExcludeClipboardContentFromMonitorProcessing (any content), or
// CanIncludeInClipboardHistory / CanUploadToCloudClipboard holding the DWORD 0.
bool markedSecret()
{
    if (IsClipboardFormatAvailable(
            registeredFormat(L"ExcludeClipboardContentFromMonitorProcessing")))
        return true;
    for (const wchar_t *name : {L"CanIncludeInClipboardHistory", L"CanUploadToCloudClipboard"}) {
        const UINT format = registeredFormat(name);
        if (!IsClipboardFormatAvailable(format))
            continue;
        const std::optional<QByteArray> value = formatBytes(format);
        if (value && value->size() >= 4 && value->first(4) == QByteArray(4, '\0'))
            return true;
    }
    return false;
}

std::optional<QString> clipboardText()
{
    HANDLE handle = GetClipboardData(CF_UNICODETEXT);
    if (!handle)
        return std::nullopt;
    const auto *text = static_cast<const wchar_t *>(GlobalLock(handle));
    if (!text)
        return std::nullopt;
    // The text ends at its first NUL, or at the end of the memory when a program left none.
    const SIZE_T capacity = GlobalSize(handle) / sizeof(wchar_t);
    SIZE_T length = 0;
    while (length < capacity && text[length])
        ++length;
    QString result = QString::fromWCharArray(text, qsizetype(length));
    GlobalUnlock(handle);
    return result;
}

// A device-independent bitmap (CF_DIB or CF_DIBV5: a BITMAPINFOHEADER or a larger header, the
// colour masks or table, the pixels) as a BMP file Qt reads.
QImage imageOfDib(const QByteArray &dib)
{
    if (dib.size() < qsizetype(sizeof(BITMAPINFOHEADER)))
        return {};
    BITMAPINFOHEADER header;
    std::memcpy(&header, dib.constData(), sizeof header);
    if (header.biSize < sizeof(BITMAPINFOHEADER) || header.biSize > DWORD(dib.size()))
        return {};
    DWORD offset = header.biSize;
    // A plain header is followed by the three masks of BI_BITFIELDS; a larger one holds them.
    if (header.biSize == sizeof(BITMAPINFOHEADER) && header.biCompression == BI_BITFIELDS)
        offset += 3 * sizeof(DWORD);
    if (header.biBitCount <= 8)
        offset += (header.biClrUsed ? header.biClrUsed : (1u << header.biBitCount)) *
                  sizeof(RGBQUAD);
    else
        offset += header.biClrUsed * sizeof(RGBQUAD);
    // CF_DIBV5 may put a colour profile after the pixels; it is named by an offset from the
    // header, which a BMP file counts from its own header instead. The profile is not needed.
    QByteArray info = dib;
    if (header.biSize >= sizeof(BITMAPV5HEADER)) {
        BITMAPV5HEADER v5;
        std::memcpy(&v5, info.constData(), sizeof v5);
        if (v5.bV5CSType == kProfileEmbedded || v5.bV5CSType == kProfileLinked) {
            v5.bV5CSType = kSrgb;
            v5.bV5ProfileData = 0;
            v5.bV5ProfileSize = 0;
            std::memcpy(info.data(), &v5, sizeof v5);
        }
    }
    BITMAPFILEHEADER file = {};
    file.bfType = 0x4d42; // "BM"
    file.bfSize = DWORD(sizeof file + info.size());
    file.bfOffBits = DWORD(sizeof file) + offset;
    QByteArray bmp(reinterpret_cast<const char *>(&file), sizeof file);
    bmp += info;
    return QImage::fromData(bmp, "BMP");
}

// The image as CF_DIBV5: 32 bits with alpha, bottom-up rows, sRGB.
QByteArray dibV5OfImage(const QImage &source)
{
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    BITMAPV5HEADER header = {};
    header.bV5Size = sizeof header;
    header.bV5Width = image.width();
    header.bV5Height = image.height();
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5SizeImage = DWORD(image.width()) * DWORD(image.height()) * 4;
    header.bV5RedMask = 0x00ff0000;
    header.bV5GreenMask = 0x0000ff00;
    header.bV5BlueMask = 0x000000ff;
    header.bV5AlphaMask = 0xff000000;
    header.bV5CSType = kSrgb;
    header.bV5Intent = LCS_GM_IMAGES;
    QByteArray dib(reinterpret_cast<const char *>(&header), sizeof header);
    dib.reserve(qsizetype(sizeof header + header.bV5SizeImage));
    for (int y = image.height() - 1; y >= 0; --y)
        dib.append(reinterpret_cast<const char *>(image.constScanLine(y)), image.width() * 4);
    return dib;
}

struct EncodedImage
{
    QByteArray bytes;
    const char *type = kPng;
};

// The clipboard's image in its own encoding when it offers one (PNG first, then JPEG), else its
// bitmap converted to PNG.
EncodedImage clipboardImage()
{
    const std::pair<const wchar_t *, const char *> encoded[] = {
        {L"PNG", kPng}, {L"image/png", kPng}, {L"JFIF", kJpeg}, {L"image/jpeg", kJpeg}};
    for (const auto &[name, type] : encoded) {
        const UINT format = registeredFormat(name);
        if (!IsClipboardFormatAvailable(format))
            continue;
        if (std::optional<QByteArray> bytes = formatBytes(format); bytes && !bytes->isEmpty())
            return {*bytes, type};
    }
    // Windows makes each of CF_DIBV5, CF_DIB and CF_BITMAP from any other of them.
    for (UINT format : {UINT(CF_DIBV5), UINT(CF_DIB)}) {
        if (!IsClipboardFormatAvailable(format))
            continue;
        if (std::optional<QByteArray> dib = formatBytes(format))
            if (QByteArray png = pngOfImage(imageOfDib(*dib)); !png.isEmpty())
                return {png, kPng};
    }
    return {};
}

json readOpenClipboard()
{
    json content = {{kText, nullptr}, {kImage, nullptr}, {contract::clipboard::kSecret, false}};
    content[contract::clipboard::kSecret] = markedSecret();
    content[contract::clipboard::kFiles] = bool(IsClipboardFormatAvailable(CF_HDROP));
    if (std::optional<QString> text = clipboardText()) {
        content[kText] = text->toStdString();
    } else if (const EncodedImage image = clipboardImage(); !image.bytes.isEmpty()) {
        content[kImage] = image.bytes.toBase64().toStdString();
        content[contract::clipboard::kImageType] = image.type;
    }
    return content;
}

HGLOBAL globalOf(const void *data, size_t size)
{
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size ? size : 1);
    if (!memory)
        return nullptr;
    if (void *target = GlobalLock(memory)) {
        if (size)
            std::memcpy(target, data, size);
        GlobalUnlock(memory);
        return memory;
    }
    GlobalFree(memory);
    return nullptr;
}

// One format for the clipboard, ready to be handed over.
struct Format
{
    UINT format;
    QByteArray bytes;
};

QByteArray unicodeText(const QString &text)
{
    std::wstring wide = text.toStdWString();
    return QByteArray(reinterpret_cast<const char *>(wide.c_str()),
                      qsizetype((wide.size() + 1) * sizeof(wchar_t)));
}

// The files as Explorer copies them: CF_HDROP with wide paths, and the copy (not move) effect.
QList<Format> fileListFormats(const json &paths)
{
    DROPFILES header = {};
    header.pFiles = sizeof header;
    header.fWide = TRUE;
    QByteArray list(reinterpret_cast<const char *>(&header), sizeof header);
    for (const auto &p : paths) {
        const QString path = QString::fromStdString(p.get<std::string>());
        // Native separators: some programs take the paths as they are.
        const std::wstring wide = QString(path).replace(QLatin1Char('/'), QLatin1Char('\\'))
                                      .toStdWString();
        list.append(reinterpret_cast<const char *>(wide.c_str()),
                    qsizetype((wide.size() + 1) * sizeof(wchar_t)));
    }
    list.append(QByteArray(sizeof(wchar_t), '\0'));
    const DWORD copy = DROPEFFECT_COPY;
    return {{CF_HDROP, list},
            {registeredFormat(L"Preferred DropEffect"),
             QByteArray(reinterpret_cast<const char *>(&copy), sizeof copy)}};
}

// The plug-in's state, which goes with the channel's handler, so no change is reported to a
// messenger that is gone.
class State
{
public:
    explicit State(engine::Messenger *messenger)
        : m_messenger(messenger)
    {
        WNDCLASSEXW windowClass = {};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &State::windowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kWindowClass;
        RegisterClassExW(&windowClass); // fails harmlessly when an earlier state registered it
        // A message-only window: never shown; it owns what this program puts on the clipboard and
        // hears the clipboard's changes.
        m_window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   windowClass.hInstance, nullptr);
        if (m_window)
            SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~State()
    {
        if (!m_window)
            return;
        setWatching(false);
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }
    State(const State &) = delete;
    State &operator=(const State &) = delete;

    HWND window() const { return m_window; }

    bool setWatching(bool on)
    {
        if (on == m_watching)
            return true;
        const BOOL done = on ? AddClipboardFormatListener(m_window)
                             : RemoveClipboardFormatListener(m_window);
        if (done || !on)
            m_watching = on;
        return done;
    }

    // Replaces the clipboard's content with `formats`; false when the clipboard could not be
    // opened or a format not set.
    bool put(const QList<Format> &formats)
    {
        const OpenClipboardScope scope(m_window);
        if (!scope.isOpen() || !EmptyClipboard())
            return false;
        for (const Format &format : formats) {
            HGLOBAL memory = globalOf(format.bytes.constData(), size_t(format.bytes.size()));
            if (!memory)
                return false;
            if (!SetClipboardData(format.format, memory)) {
                GlobalFree(memory);
                return false;
            }
        }
        return true;
    }

private:
    static constexpr wchar_t kWindowClass[] = L"QuilloryClipboardWatch";

    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        if (message == WM_CLIPBOARDUPDATE) {
            auto *self = reinterpret_cast<State *>(GetWindowLongPtrW(window, GWLP_USERDATA));
            if (self && self->m_watching)
                self->m_messenger->invokeMethod(contract::clipboard::kEventsChannel,
                                                contract::clipboard::kChanged, nullptr,
                                                [](const engine::MethodResponse &) {});
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    engine::Messenger *m_messenger;
    HWND m_window = nullptr;
    bool m_watching = false;
};

void handle(State &state, const std::string &method, const json &args, MethodReply reply)
{
    if (!state.window()) {
        reply.error(contract::clipboard::kUnavailable,
                    "There is no system clipboard in this session");
        return;
    }
    if (method == contract::clipboard::kWatch) {
        if (!args.is_object() || !args.contains(contract::clipboard::kValue) ||
            !args[contract::clipboard::kValue].is_boolean()) {
            reply.error(contract::kBadArguments, "watch needs a value, true or false");
            return;
        }
        if (!state.setWatching(args[contract::clipboard::kValue].get<bool>())) {
            reply.error(contract::clipboard::kUnavailable,
                        "The clipboard's changes cannot be followed in this session");
            return;
        }
        // Windows tells every listener of every change, in front or not.
        reply.success(true);
    } else if (method == contract::clipboard::kRead || method == contract::clipboard::kGetText) {
        const OpenClipboardScope scope(state.window());
        if (!scope.isOpen()) {
            reply.error(contract::clipboard::kUnavailable,
                        "Another program keeps the clipboard open");
            return;
        }
        if (method == contract::clipboard::kRead) {
            reply.success(readOpenClipboard());
        } else if (std::optional<QString> text = clipboardText()) {
            reply.success(text->toStdString());
        } else {
            reply.success(nullptr);
        }
    } else if (method == contract::clipboard::kSetText) {
        const std::optional<QString> text = readSetText(args, reply);
        if (!text) {
            return;
        }
        if (!state.put({{CF_UNICODETEXT, unicodeText(*text)}})) {
            reply.error(contract::clipboard::kUnavailable, "The clipboard could not be written");
            return;
        }
        reply.success();
    } else if (method == contract::clipboard::kSetFiles) {
        const std::optional<FilesRequest> request = readSetFiles(args, reply);
        if (!request) {
            return;
        }
        QList<Format> formats = fileListFormats(request->paths);
        if (request->image) {
            if (const QByteArray png = pngOfFile(*request->image); !png.isEmpty()) {
                // PNG keeps the file's bytes and alpha; the bitmap is what most programs paste.
                formats.append({registeredFormat(L"PNG"), png});
                formats.append({CF_DIBV5, dibV5OfImage(QImage::fromData(png, "PNG"))});
            } else {
                sayImageUnreadable(*request->image);
            }
        }
        if (!state.put(formats)) {
            // The module does not show this failure to the user; the console has it.
            std::cout << "Clipboard: cannot put files on the clipboard: another program keeps "
                         "it open"
                      << std::endl;
            reply.error(contract::clipboard::kUnavailable, "The clipboard could not be written");
            return;
        }
        reply.success();
    } else {
        reply.error(contract::kNotImplemented, "The clipboard has no method " + method);
    }
}

} // namespace

void registerClipboardPlugin(engine::Messenger *messenger)
{
    if (!messenger)
        return;
    auto state = std::make_shared<State>(messenger);
    messenger->setMethodHandler(
        contract::clipboard::kChannel,
        [state](const std::string &method, const json &args, MethodReply reply) {
            handle(*state, method, args, std::move(reply));
        });
}

} // namespace quillory::plugins

void ClipboardPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    quillory::plugins::registerClipboardPlugin(quillory::engine::messengerForRegistrar(registrar));
}
