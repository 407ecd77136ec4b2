#include "clipboard_plugin.h"
#include "clipboard_requests.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#ifdef QUILLORY_WITH_DATA_CONTROL
#include "data_control.h"
#endif

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QUrl>

#include <iostream>

namespace quillory::plugins {

namespace {

using contract::clipboard::kImage;
using contract::clipboard::kText;
using engine::MethodReply;
using nlohmann::json;

constexpr char kPng[] = "image/png";

// Password managers mark what they copy so that clipboard tools neither keep nor send it: on
// X11 and Wayland with x-kde-passwordManagerHint = "secret"; on Windows with the registered
// formats ExcludeClipboardContentFromMonitorProcessing (any content) or
// CanUploadToCloudClipboard = 0 (a DWORD), which Qt names application/x-qt-windows-mime;value="…".
bool markedSecret(const QMimeData &data)
{
    constexpr char kHint[] = "x-kde-passwordManagerHint";
    if (data.hasFormat(kHint) && data.data(kHint).trimmed() == "secret")
        return true;
    for (const QString &format : data.formats()) {
        if (format.contains("\"ExcludeClipboardContentFromMonitorProcessing\""))
            return true;
        if (format.contains("\"CanUploadToCloudClipboard\"")) {
            const QByteArray value = data.data(format);
            if (value.size() >= 4 && value.first(4) == QByteArray(4, '\0'))
                return true;
        }
    }
    return false;
}

constexpr char kJpeg[] = "image/jpeg";

struct EncodedImage
{
    QByteArray bytes;
    const char *type = kPng;
};

// The clipboard's image in the clipboard's own encoding when it offers one (PNG first: nothing is
// lost to it; a JPEG as it stands is far smaller than the same picture as PNG), any other image
// converted to PNG.
EncodedImage clipboardImage(const QMimeData &data)
{
    for (const char *type : {kPng, kJpeg}) {
        if (data.hasFormat(type))
            if (QByteArray bytes = data.data(type); !bytes.isEmpty())
                return {bytes, type};
    }
    if (!data.hasImage())
        return {};
    const QByteArray png = pngOfImage(qvariant_cast<QImage>(data.imageData()));
    if (png.isEmpty())
        return {};
    return {png, kPng};
}

json read(const QMimeData *data)
{
    json content = {{kText, nullptr}, {kImage, nullptr}, {contract::clipboard::kSecret, false}};
    if (!data)
        return content;
    content[contract::clipboard::kSecret] = markedSecret(*data);
    content[contract::clipboard::kFiles] = data->hasUrls();
    if (data->hasText()) {
        content[kText] = data->text().toStdString();
    } else if (const EncodedImage image = clipboardImage(*data); !image.bytes.isEmpty()) {
        content[kImage] = image.bytes.toBase64().toStdString();
        content[contract::clipboard::kImageType] = image.type;
    }
    return content;
}

QMimeData *fileListMimeData(const json &paths)
{
    QList<QUrl> urls;
    QByteArray gnomeList = "copy";
    for (const auto &p : paths) {
        const QUrl url = QUrl::fromLocalFile(QString::fromStdString(p.get<std::string>()));
        urls << url;
        gnomeList += '\n' + url.toEncoded();
    }
    auto *data = new QMimeData;
    data->setUrls(urls); // text/uri-list
    data->setData("x-special/gnome-copied-files", gnomeList);
    return data;
}

// Whether another program's changes reach this one while it is not in front through Qt's
// clipboard. On X11 and Windows the clipboard's owner changes are announced to every program; on
// Wayland only the focused one hears of them (the compositor's data-control protocol, where it
// offers one, is used instead).
bool changesSeenInBackground()
{
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

// The plug-in's state, which goes with the channel's handler, so no change is reported to a
// messenger that is gone.
struct State
{
    // Qt's clipboard change signal while the module watches and there is no data control.
    QMetaObject::Connection connection;
#ifdef QUILLORY_WITH_DATA_CONTROL
    // The compositor's data control on Wayland, connected at the first call; null elsewhere,
    // where the compositor offers none, and once the connection is lost.
    std::unique_ptr<DataControl> dataControl;
    bool dataControlTried = false;
#endif
    State() = default;
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State()
    {
        QObject::disconnect(connection);
    }
};

void reportChange(engine::Messenger *messenger)
{
    messenger->invokeMethod(contract::clipboard::kEventsChannel, contract::clipboard::kChanged,
                            nullptr, [](const engine::MethodResponse &) {});
}

#ifdef QUILLORY_WITH_DATA_CONTROL
DataControl *dataControl(State &state)
{
    if (!state.dataControlTried) {
        state.dataControlTried = true;
        if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
            state.dataControl = DataControl::connect();
    }
    if (state.dataControl && !state.dataControl->usable()) {
        std::cout << "Clipboard: the compositor's data control is gone; the clipboard is read "
                     "through Qt from now on"
                  << std::endl;
        state.dataControl.reset();
    }
    return state.dataControl.get();
}

// The selection's text types, the best first.
const QStringList kTextTypes = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT",
                                "STRING"};
constexpr char kHint[] = "x-kde-passwordManagerHint";
constexpr char kUriList[] = "text/uri-list";

// The current selection as the mime data Qt's clipboard would give for it when this program had
// the focus: its text as text/plain, the file list, the secret mark and, when `withImage` and
// there is no text, its image. `done` gets null when the connection is lost.
void readSelection(DataControl *control, bool withImage,
                   std::function<void(std::unique_ptr<QMimeData>)> done)
{
    const QStringList offered = control->mimeTypes();
    QStringList wanted;
    QString textType;
    for (const QString &type : kTextTypes)
        if (offered.contains(type)) {
            textType = type;
            break;
        }
    if (!textType.isEmpty())
        wanted << textType;
    for (const char *type : {kHint, kUriList})
        if (offered.contains(QLatin1String(type)))
            wanted << QLatin1String(type);
    if (withImage && textType.isEmpty()) {
        QString imageType;
        for (const char *type : {kPng, kJpeg})
            if (imageType.isEmpty() && offered.contains(QLatin1String(type)))
                imageType = QLatin1String(type);
        for (const QString &type : offered)
            if (imageType.isEmpty() && type.startsWith(QLatin1String("image/")))
                imageType = type;
        if (!imageType.isEmpty())
            wanted << imageType;
    }
    control->receive(wanted, [control, withImage, textType, done = std::move(done)](
                                 std::optional<DataControl::Received> received) mutable {
        if (!received) {
            // A new selection came first: it is the one to read. A lost connection ends here.
            if (control->usable())
                return readSelection(control, withImage, std::move(done));
            return done(nullptr);
        }
        auto data = std::make_unique<QMimeData>();
        for (auto it = received->cbegin(); it != received->cend(); ++it) {
            if (it.key() == textType)
                data->setData(QStringLiteral("text/plain"), it.value());
            else if (it.key().startsWith(QLatin1String("image/")) && it.key() != kPng &&
                     it.key() != kJpeg)
                data->setImageData(QImage::fromData(it.value()));
            else
                data->setData(it.key(), it.value());
        }
        done(std::move(data));
    });
}

// What goes on the selection for `data`: each of its formats, its text under every text type.
QList<std::pair<QString, QByteArray>> selectionFormats(const QMimeData &data)
{
    QList<std::pair<QString, QByteArray>> formats;
    for (const QString &format : data.formats()) {
        if (format == QLatin1String("text/plain")) {
            const QByteArray text = data.text().toUtf8();
            for (const QString &type : kTextTypes)
                formats.emplace_back(type, text);
        } else {
            formats.emplace_back(format, data.data(format));
        }
    }
    return formats;
}
#endif

// Puts `data` on the clipboard: through the data control where there is one, since Qt's own
// write on Wayland needs the keyboard focus.
void setClipboard(State &state, QClipboard *clipboard, QMimeData *data)
{
#ifdef QUILLORY_WITH_DATA_CONTROL
    if (DataControl *control = dataControl(state)) {
        const std::unique_ptr<QMimeData> owned(data);
        if (control->setSelection(selectionFormats(*owned)))
            return;
        data = new QMimeData;
        for (const QString &format : owned->formats())
            data->setData(format, owned->data(format));
    }
#else
    (void)state;
#endif
    clipboard->setMimeData(data, QClipboard::Clipboard);
}

// Starts or stops reporting changes; answers whether they are seen while not in front.
bool watch(engine::Messenger *messenger, State &state, bool on, QClipboard *clipboard)
{
    QObject::disconnect(state.connection);
    state.connection = {};
#ifdef QUILLORY_WITH_DATA_CONTROL
    if (DataControl *control = dataControl(state)) {
        if (on && messenger)
            control->onSelectionChanged([messenger] { reportChange(messenger); });
        else
            control->onSelectionChanged({});
        return true;
    }
#endif
    if (!on || !messenger)
        return changesSeenInBackground();
    // The selection (middle-click) and find buffers are not the clipboard: their changes are
    // not reported.
    state.connection =
        QObject::connect(clipboard, &QClipboard::changed, [messenger](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard)
                reportChange(messenger);
        });
    return changesSeenInBackground();
}

void handle(engine::Messenger *messenger, State &state, const std::string &method, const json &args,
            MethodReply reply)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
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
        const bool on = args[contract::clipboard::kValue].get<bool>();
        reply.success(watch(messenger, state, on, clipboard));
    } else if (method == contract::clipboard::kRead) {
#ifdef QUILLORY_WITH_DATA_CONTROL
        // Qt's clipboard on Wayland holds only what the compositor told it while it had the
        // focus; the data control has the current selection.
        if (DataControl *control = dataControl(state)) {
            readSelection(control, true, [reply, clipboard](std::unique_ptr<QMimeData> data) {
                reply.success(read(data ? data.get() : clipboard->mimeData(QClipboard::Clipboard)));
            });
            return;
        }
#endif
        reply.success(read(clipboard->mimeData(QClipboard::Clipboard)));
    } else if (method == contract::clipboard::kGetText) {
#ifdef QUILLORY_WITH_DATA_CONTROL
        if (DataControl *control = dataControl(state)) {
            readSelection(control, false, [reply, clipboard](std::unique_ptr<QMimeData> data) {
                const QMimeData *current =
                    data ? data.get() : clipboard->mimeData(QClipboard::Clipboard);
                if (!current || !current->hasText())
                    reply.success(nullptr);
                else
                    reply.success(current->text().toStdString());
            });
            return;
        }
#endif
        const QMimeData *data = clipboard->mimeData(QClipboard::Clipboard);
        if (!data || !data->hasText()) {
            reply.success(nullptr);
            return;
        }
        reply.success(data->text().toStdString());
    } else if (method == contract::clipboard::kSetText) {
        const std::optional<QString> text = readSetText(args, reply);
        if (!text) {
            return;
        }
        auto *data = new QMimeData;
        data->setText(*text);
        setClipboard(state, clipboard, data);
        reply.success();
    } else if (method == contract::clipboard::kSetFiles) {
        const std::optional<FilesRequest> request = readSetFiles(args, reply);
        if (!request) {
            return;
        }
        QMimeData *data = fileListMimeData(request->paths);
        if (request->image) {
            if (const QByteArray png = pngOfFile(*request->image); !png.isEmpty())
                data->setData(kPng, png);
            else
                sayImageUnreadable(*request->image);
        }
        setClipboard(state, clipboard, data);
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
    auto state = std::make_shared<State>();
    messenger->setMethodHandler(
        contract::clipboard::kChannel,
        [messenger, state](const std::string &method, const json &args, MethodReply reply) {
            handle(messenger, *state, method, args, std::move(reply));
        });
}

} // namespace quillory::plugins

void ClipboardPluginRegisterWithRegistrar(QlPluginRegistrarRef registrar)
{
    quillory::plugins::registerClipboardPlugin(quillory::engine::messengerForRegistrar(registrar));
}
