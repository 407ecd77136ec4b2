// The clipboard plug-in on Windows against the real Win32 clipboard (under Wine here): another
// window of this process plays the other program, putting formats on the clipboard and reading
// them back with the same calls any Windows program makes.
#include "clipboard_plugin.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>

#include <windows.h>
#include <shellapi.h>
#include <oleidl.h>
#include <shlobj.h>

#include <cstring>
#include <thread>

using nlohmann::json;
using quillory::engine::Messenger;
using quillory::engine::MethodResponse;
namespace clip = quillory::contract::clipboard;

namespace {

using Formats = QList<std::pair<UINT, QByteArray>>;

// Windows gives the same number for the same name to everyone who registers it, so a format
// offered here under a name is the one the plug-in finds under that name.
UINT registered(const wchar_t *name)
{
    return RegisterClipboardFormatW(name);
}

// The value's bytes as they lie in memory, which is how a clipboard format that holds a DWORD
// carries it: dword(1) is the four bytes 01 00 00 00.
QByteArray dword(DWORD value)
{
    return QByteArray(reinterpret_cast<const char *>(&value), sizeof value);
}

// UTF-16 with its terminating null, which CF_UNICODETEXT requires and which also ends each path in
// a CF_HDROP list. "one" becomes (3 + 1) * 2 = 8 bytes.
QByteArray wide(const QString &text)
{
    const std::wstring w = text.toStdWString();
    return QByteArray(reinterpret_cast<const char *>(w.c_str()),
                      qsizetype((w.size() + 1) * sizeof(wchar_t)));
}

// A picture with some detail and partial transparency.
QImage picture(bool withAlpha)
{
    // The odd width matters to dib(): 13 pixels of 3 bytes are 39 bytes, so 24-bit rows need
    // padding. The rectangles below are not symmetric, so a picture read upside down or mirrored
    // does not compare equal.
    QImage image(13, 7, QImage::Format_ARGB32);
    image.fill(withAlpha ? QColor(0, 0, 0, 0) : QColor(255, 255, 255));
    QPainter painter(&image);
    // With alpha the picture holds all three cases: untouched pixels are fully transparent, this
    // rectangle is half transparent and the next one is opaque. Without alpha every pixel is
    // opaque.
    painter.fillRect(1, 1, 6, 4, QColor(200, 40, 90, withAlpha ? 128 : 255));
    painter.fillRect(7, 2, 5, 5, QColor(10, 160, 30));
    painter.end();
    return image;
}

// Encodes in memory: the buffer writes straight into the returned array, so the bytes can be
// offered and later compared one for one.
QByteArray png(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The picture as the bitmap formats other programs put on the clipboard: a 24-bit CF_DIB, a
// 32-bit CF_DIB with BI_BITFIELDS (its masks after the header), a CF_DIBV5 with alpha.
QByteArray dib(const QImage &image, int kind)
{
    // kind picks the layout: 0 is 24-bit, 1 is 32-bit with separate masks, 2 is the V5 header. The
    // pixel loop below serves all three, so header and loop have to agree on depth, byte order and
    // row order.
    const int width = image.width(), height = image.height();
    QByteArray bytes;
    auto append = [&](const void *data, size_t size) {
        bytes.append(static_cast<const char *>(data), qsizetype(size));
    };
    // The V5 header has fields for the masks, alpha included, so the pixels follow it directly.
    if (kind == 2) {
        BITMAPV5HEADER header = {};
        header.bV5Size = sizeof header;
        header.bV5Width = width;
        // A positive height means that the bottom row is stored first; the loop over y counts down
        // to match.
        header.bV5Height = height;
        header.bV5Planes = 1;
        header.bV5BitCount = 32;
        header.bV5Compression = BI_BITFIELDS;
        // The masks apply to a little-endian 32-bit value: blue in the lowest byte, alpha in the
        // highest. In memory that is blue, green, red, alpha, the order in which the loop appends
        // them.
        header.bV5RedMask = 0x00ff0000;
        header.bV5GreenMask = 0x0000ff00;
        header.bV5BlueMask = 0x000000ff;
        header.bV5AlphaMask = 0xff000000;
        header.bV5CSType = 0x73524742; // sRGB
        append(&header, sizeof header);
    } else {
        BITMAPINFOHEADER header = {};
        header.biSize = sizeof header;
        header.biWidth = width;
        header.biHeight = height;
        header.biPlanes = 1;
        header.biBitCount = kind == 0 ? 24 : 32;
        header.biCompression = kind == 0 ? BI_RGB : BI_BITFIELDS;
        append(&header, sizeof header);
        // With BI_BITFIELDS and this 40-byte header the three masks stand between header and
        // pixels, so the pixels begin at byte 40 + 12 = 52. A reader that starts at 40 takes the
        // masks for pixels.
        if (kind == 1) {
            const DWORD masks[] = {0x00ff0000, 0x0000ff00, 0x000000ff};
            append(masks, sizeof masks);
        }
    }
    for (int y = height - 1; y >= 0; --y) {
        QByteArray row;
        for (int x = 0; x < width; ++x) {
            const QRgb pixel = image.pixel(x, y);
            row.append(char(qBlue(pixel))).append(char(qGreen(pixel))).append(char(qRed(pixel)));
            // In kind 1 no mask covers this fourth byte; only kind 2 declares it as alpha.
            if (kind != 0)
                row.append(char(qAlpha(pixel)));
        }
        // Rows of a DIB begin at multiples of four bytes: a 24-bit row of 13 pixels grows from 39
        // to 40 bytes, a 32-bit row is 52 already.
        while (row.size() % 4)
            row.append('\0');
        bytes += row;
    }
    return bytes;
}

// A failed QCOMPARE marks the test as failed but returns from this function only, so the calling
// test goes on. Sizes are compared first, which keeps the pixel reads inside both images and also
// catches data that did not decode.
void compareImages(const QImage &actual, const QImage &expected)
{
    QCOMPARE(actual.size(), expected.size());
    // Both sides go to one format, since a decoded PNG may use another pixel format than the
    // painted original.
    const QImage a = actual.convertToFormat(QImage::Format_ARGB32);
    const QImage e = expected.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < e.height(); ++y)
        for (int x = 0; x < e.width(); ++x)
            QCOMPARE(QString::number(a.pixel(x, y), 16), QString::number(e.pixel(x, y), 16));
}

// Turns the asynchronous call into a plain one: it sends the request, then runs the event loop
// until the callback has stored a response or ten seconds have passed. Without an answer the
// caller gets a failure, so a test that checks ok fails instead of hanging.
MethodResponse call(Messenger &messenger, const std::string &method, json args = nullptr)
{
    // Empty until the callback has run, which tells "no answer yet" from an answer that is a
    // failure.
    std::optional<MethodResponse> response;
    messenger.invokeMethod(clip::kChannel, method, std::move(args),
                           [&](const MethodResponse &r) { response = r; });
    (void)QTest::qWaitFor([&] { return response.has_value(); }, 10000);
    return response.value_or(MethodResponse::failure("test", "no answer"));
}

} // namespace

// The tests share one messenger with the plug-in registered on it, one window that acts as the
// other program, and the real clipboard of the session. Content left by one test is still there
// for the next, so a test that depends on what is there first puts its own, by offer() or through
// the plug-in. Qt Test runs the slots in the order of their declaration, each once per row of its
// _data function if it has one.
class ClipboardWin32Test : public QObject
{
    Q_OBJECT

    Messenger m_messenger;
    // Opens the clipboard in offer(), fetch() and droppedFiles(); exists from initTestCase() to
    // cleanupTestCase().
    HWND m_other = nullptr;
    // Change reports counted by the handler set in initTestCase(). Only
    // reportsEachChangeWhileWatching() reads it, after setting it to zero.
    int m_changes = 0;

    // What the other program puts on the clipboard, replacing what was there.
    bool offer(const Formats &formats)
    {
        // Fails while someone else has the clipboard open. The window is needed: emptying a
        // clipboard that was opened without one leaves it without an owner, and SetClipboardData
        // then fails.
        if (!OpenClipboard(m_other))
            return false;
        // Drops every earlier format and makes m_other the owner, so what is offered next is all
        // there is on the clipboard.
        EmptyClipboard();
        for (const auto &[format, bytes] : formats) {
            // The clipboard takes movable memory. At least one byte is asked for because a format
            // may carry an empty value, as the mark that excludes content from monitoring does,
            // and a movable block of size zero has no memory to lock.
            HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size_t(std::max<qsizetype>(bytes.size(), 1)));
            std::memcpy(GlobalLock(memory), bytes.constData(), size_t(bytes.size()));
            GlobalUnlock(memory);
            // From here the memory belongs to the system, which is why it is not freed here.
            SetClipboardData(format, memory);
        }
        CloseClipboard();
        return true;
    }

    // One format of the clipboard as the other program reads it; null when it is not there.
    QByteArray fetch(UINT format)
    {
        // The marker differs from any content expected here, so a clipboard that could not be
        // opened is not mistaken for a missing format, which gives a null array.
        if (!OpenClipboard(m_other))
            return "<not opened>";
        QByteArray bytes;
        // The handle stays the clipboard's and is good only while the clipboard is open, so the
        // bytes are copied before closing. GlobalSize may report more than was asked for at
        // allocation, so the copy can have extra bytes at its end.
        if (HANDLE handle = GetClipboardData(format)) {
            bytes = QByteArray(static_cast<const char *>(GlobalLock(handle)),
                               qsizetype(GlobalSize(handle)));
            GlobalUnlock(handle);
        }
        CloseClipboard();
        return bytes;
    }

    // The paths of CF_HDROP in their stored order, as a program that pastes files gets them; an
    // empty list when the format is not there.
    QStringList droppedFiles()
    {
        QStringList paths;
        if (!OpenClipboard(m_other))
            return {"<not opened>"};
        if (auto drop = static_cast<HDROP>(GetClipboardData(CF_HDROP))) {
            // The index 0xFFFFFFFF asks for the number of files instead of a path. The drop handle
            // remains the clipboard's, so it is not released after reading.
            const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
            for (UINT i = 0; i < count; ++i) {
                wchar_t path[MAX_PATH];
                DragQueryFileW(drop, i, path, MAX_PATH);
                paths << QString::fromWCharArray(path);
            }
        }
        CloseClipboard();
        return paths;
    }

private slots:
    void initTestCase()
    {
        // A message-only window is never shown, and the predefined STATIC class saves registering
        // one. It only has to exist so that the clipboard can have an owner.
        m_other = CreateWindowExW(0, L"STATIC", L"other program", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
        QVERIFY(m_other);
        quillory::plugins::registerClipboardPlugin(&m_messenger);
        // Takes the place of the application that listens for events. It answers every method on
        // the channel but counts only the change report.
        m_messenger.setMethodHandler(clip::kEventsChannel,
                                     [this](const std::string &method, const json &,
                                            quillory::engine::MethodReply reply) {
                                         if (method == clip::kChanged)
                                             ++m_changes;
                                         reply.success();
                                     });
    }

    void cleanupTestCase() { DestroyWindow(m_other); }

    void readsTextFilesAndSecretMarks_data()
    {
        QTest::addColumn<Formats>("formats");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("secret");
        QTest::addColumn<bool>("files");
        const QString text = QStringLiteral("pässwörd 中文");
        const Formats plain = {{CF_UNICODETEXT, wide(text)}};
        // The plain text plus one more registered format, so the rows that use it differ from
        // "text" only in the mark.
        auto with = [&](const wchar_t *name, const QByteArray &value) {
            Formats formats = plain;
            formats.append({registered(name), value});
            return formats;
        };
        // The marks work in two ways. The monitoring exclusion counts by being there, whatever its
        // value; the history and cloud formats hold a DWORD, where 0 makes the content secret and
        // 1 does not.
        QTest::newRow("text") << plain << text << false << false;
        QTest::newRow("excluded from monitoring")
            << with(L"ExcludeClipboardContentFromMonitorProcessing", "") << text << true << false;
        QTest::newRow("not for history")
            << with(L"CanIncludeInClipboardHistory", dword(0)) << text << true << false;
        QTest::newRow("history allowed")
            << with(L"CanIncludeInClipboardHistory", dword(1)) << text << false << false;
        QTest::newRow("not for the cloud")
            << with(L"CanUploadToCloudClipboard", dword(0)) << text << true << false;
        QTest::newRow("cloud allowed")
            << with(L"CanUploadToCloudClipboard", dword(1)) << text << false << false;

        DROPFILES header = {};
        // Offset from the start of the structure to the path list, which follows the header
        // directly; fWide says that the list is UTF-16.
        header.pFiles = sizeof header;
        header.fWide = TRUE;
        QByteArray drop(reinterpret_cast<const char *>(&header), sizeof header);
        // Each path brings its own terminating null from wide(); the two extra zero bytes are one
        // more UTF-16 null, the empty entry that ends the list.
        drop += wide(QStringLiteral("C:\\a.txt")) + wide(QStringLiteral("C:\\b.txt")) +
                QByteArray(2, '\0');
        QTest::newRow("files") << Formats{{CF_HDROP, drop}} << QString() << false << true;
    }

    void readsTextFilesAndSecretMarks()
    {
        QFETCH(Formats, formats);
        QFETCH(QString, text);
        QFETCH(bool, secret);
        QFETCH(bool, files);
        QVERIFY(offer(formats));
        const MethodResponse read = call(m_messenger, clip::kRead);
        QVERIFY2(read.ok, read.message.c_str());
        // A null QString in the row stands for "no text", which has to arrive as JSON null and not
        // as an empty string.
        if (text.isNull())
            QVERIFY(read.value[clip::kText].is_null());
        else
            QCOMPARE(QString::fromStdString(read.value[clip::kText].get<std::string>()), text);
        QCOMPARE(read.value[clip::kSecret].get<bool>(), secret);
        QCOMPARE(read.value[clip::kFiles].get<bool>(), files);

        // The shorter call has to agree with the full read on the same content, secret or not.
        const MethodResponse getText = call(m_messenger, clip::kGetText);
        QVERIFY(getText.ok);
        if (text.isNull())
            QVERIFY(getText.value.is_null());
        else
            QCOMPARE(QString::fromStdString(getText.value.get<std::string>()), text);
    }

    void readsImages_data()
    {
        QTest::addColumn<Formats>("formats");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("sameBytes"); // the bytes to get as they are, if any
        QTest::addColumn<QImage>("expected");
        const QImage opaque = picture(false);
        const QImage translucent = picture(true);
        const QByteArray pngBytes = png(translucent);
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        opaque.save(&buffer, "JPEG");
        // The two formats hold different pictures, the PNG the translucent one and the DIB the
        // opaque one, so the result shows which was taken: the PNG, byte for byte.
        QTest::newRow("PNG as it stands")
            << Formats{{registered(L"PNG"), pngBytes}, {CF_DIB, dib(opaque, 0)}} << QByteArray("image/png")
            << pngBytes << translucent;
        // JPEG loses detail, so there are no exact pixels to expect; the null image skips that
        // check and the bytes are compared instead.
        QTest::newRow("JPEG as it stands") << Formats{{registered(L"JFIF"), jpeg}}
                                           << QByteArray("image/jpeg") << jpeg << QImage();
        // A bitmap reaches the reader encoded as PNG. Those bytes depend on the encoder, so this
        // row and the two after it leave sameBytes empty and compare pixels.
        QTest::newRow("24-bit DIB") << Formats{{CF_DIB, dib(opaque, 0)}} << QByteArray("image/png")
                                    << QByteArray() << opaque;
        QTest::newRow("32-bit DIB with masks")
            << Formats{{CF_DIB, dib(opaque, 1)}} << QByteArray("image/png") << QByteArray() << opaque;
        QTest::newRow("DIBV5 with alpha") << Formats{{CF_DIBV5, dib(translucent, 2)}}
                                          << QByteArray("image/png") << QByteArray() << translucent;
    }

    void readsImages()
    {
        QFETCH(Formats, formats);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, sameBytes);
        QFETCH(QImage, expected);
        QVERIFY(offer(formats));
        const MethodResponse read = call(m_messenger, clip::kRead);
        QVERIFY2(read.ok, read.message.c_str());
        QVERIFY(read.value[clip::kText].is_null());
        QVERIFY(read.value[clip::kImage].is_string());
        QCOMPARE(QByteArray::fromStdString(read.value[clip::kImageType].get<std::string>()), type);
        const QByteArray bytes = QByteArray::fromBase64(
            QByteArray::fromStdString(read.value[clip::kImage].get<std::string>()));
        // Each row fills in sameBytes, expected or both, so at least one of these two checks runs.
        if (!sameBytes.isEmpty())
            QCOMPARE(bytes, sameBytes);
        if (!expected.isNull())
            compareImages(QImage::fromData(bytes, "PNG"), expected);
    }

    void writesTextOtherProgramsRead()
    {
        // Covers what conversion can spoil: letters outside ASCII, a key symbol that takes two
        // UTF-16 units, and a Windows line end that has to stay as it is.
        const QString text = QStringLiteral("from the other computer: é 中 🔑\r\nline two");
        const MethodResponse set = call(m_messenger, clip::kSetText, {{clip::kText, text.toStdString()}});
        QVERIFY2(set.ok, set.message.c_str());
        // The conversion below stops at the first null, so extra bytes at the end of the block do
        // no harm, but it relies on the plug-in having written the terminator.
        const QByteArray stored = fetch(CF_UNICODETEXT);
        QCOMPARE(QString::fromWCharArray(reinterpret_cast<const wchar_t *>(stored.constData())), text);
        const MethodResponse back = call(m_messenger, clip::kGetText);
        QCOMPARE(QString::fromStdString(back.value.get<std::string>()), text);
    }

    void writesFilesExplorerPastes()
    {
        QTemporaryDir dir;
        const QImage image = picture(true);
        // A space here and an accented letter in the second name show that paths arrive unescaped
        // and in Unicode.
        const QString first = dir.filePath(QStringLiteral("pic ture.png"));
        QVERIFY(image.save(first, "PNG"));
        const QString second = dir.filePath(QStringLiteral("notes é.txt"));
        QFile notes(second);
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write("notes");
        notes.close();

        const MethodResponse set = call(
            m_messenger, clip::kSetFiles,
            {{clip::kPaths, {first.toStdString(), second.toStdString()}}, {clip::kImage, first.toStdString()}});
        QVERIFY2(set.ok, set.message.c_str());
        // QTemporaryDir gives paths with forward slashes; on the clipboard they have to have
        // backslashes.
        QCOMPARE(droppedFiles(),
                 (QStringList{QDir::toNativeSeparators(first), QDir::toNativeSeparators(second)}));
        // Tells the program that pastes to copy the files, so the originals stay where they are.
        QCOMPARE(fetch(registered(L"Preferred DropEffect")), dword(DROPEFFECT_COPY));
        QFile file(first);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(fetch(registered(L"PNG")), file.readAll());
        // The bitmap that most programs paste: the same pixels, alpha included.
        const QByteArray v5 = fetch(CF_DIBV5);
        QVERIFY(v5.size() > qsizetype(sizeof(BITMAPV5HEADER)));
        // Put back alone, the bitmap is the only source left: the PNG and the file list are gone,
        // so the read below has to decode the plug-in's own DIBV5.
        QVERIFY(offer({{CF_DIBV5, v5}}));
        const MethodResponse read = call(m_messenger, clip::kRead);
        compareImages(QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(
                                           read.value[clip::kImage].get<std::string>())),
                                       "PNG"),
                      image);

        // A file that is no image goes on as a file only.
        const MethodResponse textOnly = call(
            m_messenger, clip::kSetFiles, {{clip::kPaths, {second.toStdString()}}, {clip::kImage, second.toStdString()}});
        QVERIFY(textOnly.ok);
        QCOMPARE(droppedFiles(), QStringList{QDir::toNativeSeparators(second)});
        // The first write had put a PNG here, so this also shows that a new write replaces all
        // formats of the one before.
        QVERIFY(fetch(registered(L"PNG")).isEmpty());
        QVERIFY(call(m_messenger, clip::kRead).value[clip::kFiles].get<bool>());
    }

    // Every change is reported while watching, the plug-in's own included; none after the watch
    // stops. Each change waits for its report before the next, so a report that should not come
    // would have come before the next one.
    void reportsEachChangeWhileWatching()
    {
        const MethodResponse on = call(m_messenger, clip::kWatch, {{clip::kValue, true}});
        QVERIFY(on.ok);
        QCOMPARE(on.value, json(true)); // heard while in the background
        // Starts the count afresh; the numbers below are totals from here on.
        m_changes = 0;
        QVERIFY(offer({{CF_UNICODETEXT, wide(QStringLiteral("one"))}}));
        QTRY_COMPARE(m_changes, 1);
        QVERIFY(call(m_messenger, clip::kSetText, {{clip::kText, "two"}}).ok);
        QTRY_COMPARE(m_changes, 2);

        QVERIFY(call(m_messenger, clip::kWatch, {{clip::kValue, false}}).ok);
        // Offered between stop and start, so it must add nothing: the count goes from 2 to 3 for
        // "three" alone.
        QVERIFY(offer({{CF_UNICODETEXT, wide(QStringLiteral("unheard"))}}));
        QVERIFY(call(m_messenger, clip::kWatch, {{clip::kValue, true}}).ok);
        QVERIFY(offer({{CF_UNICODETEXT, wide(QStringLiteral("three"))}}));
        QTRY_COMPARE(m_changes, 3);
        QVERIFY(call(m_messenger, clip::kGetText).value == "three");
        // Watching twice is one watch: one report per change.
        QVERIFY(call(m_messenger, clip::kWatch, {{clip::kValue, true}}).ok);
        QVERIFY(offer({{CF_UNICODETEXT, wide(QStringLiteral("four"))}}));
        QTRY_COMPARE(m_changes, 4);
        // One stop ends the watch although it was started twice: "five" goes unreported, and "six"
        // takes the count from 4 to 5.
        QVERIFY(call(m_messenger, clip::kWatch, {{clip::kValue, false}}).ok);
        QVERIFY(offer({{CF_UNICODETEXT, wide(QStringLiteral("five"))}}));
        QVERIFY(call(m_messenger, clip::kWatch, {{clip::kValue, true}}).ok);
        QVERIFY(offer({{CF_UNICODETEXT, wide(QStringLiteral("six"))}}));
        QTRY_COMPARE(m_changes, 5);
        // Leaves the watch off for the tests that follow.
        QVERIFY(call(m_messenger, clip::kWatch, {{clip::kValue, false}}).ok);
    }

    // While another program keeps the clipboard open, writes and reads fail, saying so, and
    // leave its content alone; once it lets go they work again.
    void saysWhenAnotherProgramKeepsTheClipboardOpen()
    {
        QVERIFY(offer({{CF_UNICODETEXT, wide(QStringLiteral("before"))}}));
        // Manual-reset events, not yet signalled: one tells this thread that the clipboard is
        // held, the other tells the holder to let go.
        HANDLE opened = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // The clipboard is held by the thread that opened it, so a second thread is needed to
        // stand in the plug-in's way, and that same thread closes it again.
        std::thread other([&] {
            OpenClipboard(nullptr);
            SetEvent(opened);
            WaitForSingleObject(release, INFINITE);
            CloseClipboard();
        });
        // Without this wait the calls below could run before the clipboard is taken, and succeed.
        WaitForSingleObject(opened, INFINITE);
        const MethodResponse set = call(m_messenger, clip::kSetText, {{clip::kText, "lost"}});
        const MethodResponse files =
            call(m_messenger, clip::kSetFiles, {{clip::kPaths, {"C:\\a.txt"}}});
        const MethodResponse read = call(m_messenger, clip::kRead);
        // The holder is let go and joined before the first check: a failing QVERIFY returns at
        // once, and destroying a thread that was not joined ends the whole program.
        SetEvent(release);
        other.join();
        CloseHandle(opened);
        CloseHandle(release);
        for (const MethodResponse *answer : {&set, &files, &read}) {
            QVERIFY(!answer->ok);
            QCOMPARE(answer->code, std::string(clip::kUnavailable));
        }
        // The temporary array from fetch() lives until the end of the statement, long enough for
        // the conversion to read it.
        QCOMPARE(QString::fromWCharArray(reinterpret_cast<const wchar_t *>(fetch(CF_UNICODETEXT).constData())),
                 QStringLiteral("before"));
        QVERIFY(call(m_messenger, clip::kSetText, {{clip::kText, "after"}}).ok);
        QCOMPARE(call(m_messenger, clip::kGetText).value, json("after"));
    }

    // Arguments are kept as JSON text and parsed by the test, so a row can hold any shape, wrong
    // types included.
    void refusesBadArguments_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("args");
        QTest::addColumn<QString>("code");
        QTest::newRow("watch without value") << "watch" << "{}" << "bad-arguments";
        QTest::newRow("watch with text") << "watch" << R"({"value":"yes"})" << "bad-arguments";
        QTest::newRow("setText without text") << "setText" << "{}" << "bad-arguments";
        QTest::newRow("setFiles without paths") << "setFiles" << R"({"paths":[]})" << "bad-arguments";
        QTest::newRow("setFiles with a number") << "setFiles" << R"({"paths":[1]})" << "bad-arguments";
        // The path list is valid here, which leaves the number given as image as the only reason
        // to refuse.
        QTest::newRow("image not a path") << "setFiles" << R"({"paths":["C:\\a"],"image":3})"
                                          << "bad-arguments";
        QTest::newRow("unknown method") << "paste" << "null" << "not-implemented";
    }

    void refusesBadArguments()
    {
        QFETCH(QString, method);
        QFETCH(QString, args);
        QFETCH(QString, code);
        // Known content first, so that the last check can tell a refused call from one that
        // emptied or replaced the clipboard before it looked at its arguments.
        QVERIFY(offer({{CF_UNICODETEXT, wide(QStringLiteral("kept"))}}));
        const MethodResponse answer =
            call(m_messenger, method.toStdString(), json::parse(args.toStdString()));
        QVERIFY(!answer.ok);
        QCOMPARE(QString::fromStdString(answer.code), code);
        // The clipboard is left alone.
        QCOMPARE(QString::fromWCharArray(reinterpret_cast<const wchar_t *>(fetch(CF_UNICODETEXT).constData())),
                 QStringLiteral("kept"));
    }
};

// Creates the application object before the tests run; the waits in call() and QTRY_COMPARE need
// it to process events.
QTEST_MAIN(ClipboardWin32Test)
#include "tst_clipboard_win32.moc"
