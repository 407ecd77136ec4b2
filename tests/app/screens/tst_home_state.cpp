// The home screen's state and PasteboardUtils without a window, against a real quillory-server
// and the process's own clipboard.
#include "module_fixture.h"

#include "home_state.h"
#include "pasteboard_utils.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QRegularExpression>
#include <QtTest>

using namespace quillory;
using namespace quillory::testsupport;

namespace {

// One password serves every account these tests make; the users differ by e-mail address.
constexpr char kPassword[] = "Secret-pass1";

// A file picker that answers as told, and remembers whether it was asked.
struct ScriptedPicker
{
    // File hands path to the callback, Cancel hands it two empty optionals, and Fail leaves the
    // path empty but fills in the error text. So the second argument is what separates a cancelled
    // picker from a broken one.
    enum class Answer
    {
        File,
        Cancel,
        Fail
    } answer = Answer::File;
    // Read when the answer is given, not when function() is called, and used for Answer::File
    // alone.
    QString path;
    // Goes up when the picker is asked, before it answers, so a count of 1 does not yet mean that
    // the answer has arrived.
    int asked = 0;
    // The toasts already shown when the picker answered.
    QStringList toastsAtAnswer;
    // Has to be set before the picker is asked: the answer calls it whatever its kind, and an
    // empty std::function would throw.
    std::function<QStringList()> toasts;

    // The returned function keeps a pointer to this struct, so the struct must stay alive as long
    // as the picker can still be asked or owes an answer. HomeState holds the picker statically,
    // which is why init() takes it out again before the next test.
    HomeState::FilePicker function()
    {
        return [this](HomeState::PickDone done) {
            ++asked;
            // The answer comes from the event loop, after paste(true) has returned, as it would
            // from a dialog that the user has to act on.
            QTimer::singleShot(0, [this, done = std::move(done)] {
                toastsAtAnswer = toasts();
                if (answer == Answer::File)
                    done(path, std::nullopt);
                else if (answer == Answer::Cancel)
                    done(std::nullopt, std::nullopt);
                else
                    done(std::nullopt,
                         QStringLiteral("The file picker cannot be opened: no portal"));
            });
        };
    }
};

} // namespace

class TestHomeState : public QObject
{
    Q_OBJECT
    std::unique_ptr<ModuleFixture> f;
    // Kept for the whole run, so two tests that use the same name, such as notes.txt, share a path
    // and the later one overwrites the earlier content.
    QTemporaryDir files;
    // Separate from files, so the tests' own input never shows up in temporaryEntries().
    QTemporaryDir temporary;
    int serial = 0;

    QClipboard *clipboard() { return QGuiApplication::clipboard(); }

    // A new account has no paste yet. The tests that expect "No Paste Found" depend on that.
    void signInFreshUser()
    {
        f->signInNewUser("home" + std::to_string(++serial) + "@example.com", kPassword);
    }

    // A small picture as PNG bytes.
    static QByteArray pngPicture()
    {
        QImage picture(32, 24, QImage::Format_ARGB32);
        // The fill is partly transparent (alpha 180 of 255) and one pixel differs, so a lost alpha
        // channel or a mirrored picture would not compare equal.
        picture.fill(QColor(239, 83, 80, 180));
        picture.setPixelColor(3, 4, Qt::blue);
        QByteArray png;
        QBuffer buffer(&png);
        // QVERIFY returns without a value and cannot stand in a function that returns bytes, so a
        // failure here ends the whole run.
        if (!buffer.open(QIODevice::WriteOnly) || !picture.save(&buffer, "PNG"))
            qFatal("cannot make the test picture");
        return png;
    }

    // What is left in this test's temporary folder (TMPDIR points there).
    QStringList temporaryEntries() const
    {
        return QDir(temporary.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }

    // Returns the full path. The QFile closes as the function returns, so the bytes are flushed
    // before the caller can open that path.
    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(files.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the test file");
        return file.fileName();
    }

private slots:
    void initTestCase()
    {
        // Built before TMPDIR is redirected, so temporary files made by its constructor stay out
        // of temporaryEntries().
        f = std::make_unique<ModuleFixture>();
        // Files the module keeps only while it sends them land where the tests can see them.
        qputenv("TMPDIR", QFile::encodeName(temporary.path()));
    }
    void cleanupTestCase()
    {
        HomeState::setFilePicker({});
        f.reset();
    }
    void init()
    {
        // Signing out comes before the lists are cleared, so a message it raises at once does not
        // count against the test that follows.
        f->signOut();
        clipboard()->clear();
        f->toasts.clear();
        f->unhandled.clear();
        // With no picker set, paste(true) goes through the filePickerRequested signal; the two
        // dialog tests near the end rely on this.
        HomeState::setFilePicker({});
    }

    void textGoesThereAndBack_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("longPressOnCopy");
        QTest::newRow("press") << "hello from the first computer" << false;
        QTest::newRow("long press on Copy, non-ASCII") << "Grüße ✓ 你好\nline two" << true;
    }

    // paste() carries the clipboard to the cloud and copy() carries the newest paste back. The
    // argument of paste() chooses the source: false for the clipboard, true for a file the user
    // picks.
    void textGoesThereAndBack()
    {
        QFETCH(QString, text);
        QFETCH(bool, longPressOnCopy);
        signInFreshUser();
        HomeState home;
        clipboard()->setText(text);
        home.paste(false);
        QTRY_COMPARE(f->toastTexts(), QStringList{"Pasted"});

        // Without this the last check would pass on the text that setText() left behind, even if
        // copy() did nothing.
        clipboard()->clear();
        HomeState other; // another page's state: reads afresh from the cloud
        other.copy(longPressOnCopy);
        QTRY_COMPARE(f->toastTexts(), (QStringList{"Pasted", "Copied Text"}));
        // Waits once more, because the toast may appear before the clipboard has its new content.
        QTRY_COMPARE(clipboard()->text(), text);
    }

    void clipboardWithoutTextSendsNothing()
    {
        signInFreshUser();
        HomeState home;
        home.paste(false);
        // An empty clipboard ends as an unhandled error, not as a toast: the list checked after
        // copy() holds nothing but copy()'s own message.
        QTRY_COMPARE(f->unhandled, QStringList{"The clipboard holds no text or image"});
        home.copy(false);
        QTRY_COMPARE(f->toastTexts(), QStringList{"No Paste Found"});
    }

    void secretMarkedClipboardSendsNothing_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("hint");
        QTest::addColumn<QStringList>("toasts");
        const QStringList refused{"Not sent: a password manager marked the clipboard as secret"};
        QTest::newRow("secret text") << "text/plain" << QByteArray("secret") << refused;
        // The mark ends in a line break here and must be refused all the same.
        QTest::newRow("secret image") << "image/png" << QByteArray("secret\n") << refused;
        // Any other value of the mark is no refusal.
        QTest::newRow("marked public")
            << "text/plain" << QByteArray("public") << QStringList{"Pasted"};
    }

    void secretMarkedClipboardSendsNothing()
    {
        QFETCH(QString, format);
        QFETCH(QByteArray, hint);
        QFETCH(QStringList, toasts);
        signInFreshUser();
        auto *data = new QMimeData;
        data->setData(format, format == "image/png" ? pngPicture() : QByteArray("hunter2"));
        data->setData("x-kde-passwordManagerHint", hint);
        // The clipboard takes ownership of the data, so the test does not delete it.
        clipboard()->setMimeData(data);

        HomeState home;
        home.paste(false);
        QTRY_COMPARE(f->toastTexts(), toasts);
        // QTRY_COMPARE stops at the first match. The pause gives a wrongly sent paste time to add
        // a late "Pasted" to the list.
        QTest::qWait(200);
        QCOMPARE(f->toastTexts(), toasts);
        // Asks the cloud what really arrived. After a refusal copy() must find no paste, which
        // shows that nothing was sent, not merely that the refusal was displayed.
        home.copy(false);
        QTRY_COMPARE(f->toastTexts().size(), toasts.size() + 1);
        QCOMPARE(f->toastTexts().last(),
                 toasts.first() == "Pasted" ? "Copied Text" : "No Paste Found");
    }

    void clipboardImageGoesAsAPngFileAndComesBackAsAPicture()
    {
        signInFreshUser();
        const QByteArray png = pngPicture();
        auto *data = new QMimeData;
        data->setData("image/png", png);
        clipboard()->setMimeData(data);

        HomeState home;
        home.paste(false);
        // An image on the clipboard takes the upload path of a file, hence the extra toast that
        // plain text does not get.
        QTRY_COMPARE(f->toastTexts(), (QStringList{"Uploading Image...", "Pasted"}));
        // The image's file for the upload is gone with it.
        QCOMPARE(temporaryEntries(), QStringList{});

        clipboard()->clear();
        home.copy(false);
        QTRY_COMPARE(f->toastTexts().size(), 3);
        QCOMPARE(f->toastTexts().last(), "Copied File");
        // Compares the encoded bytes, not the pixels, so decoding and saving the PNG again on the
        // way could fail here.
        QTRY_COMPARE(clipboard()->mimeData()->data("image/png"), png);
        const QList<QUrl> urls = clipboard()->mimeData()->urls();
        QCOMPARE(urls.size(), 1);
        // A clipboard image has no name of its own, so its name is made from the date and the time
        // down to the second.
        QVERIFY2(QRegularExpression(R"(^image-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.png$)")
                     .match(urls.first().fileName())
                     .hasMatch(),
                 qPrintable(urls.first().fileName()));
    }

    // The column picture tells whether image/png data must be offered beside the file's URL. The
    // name's suffix decides, in either letter case: PNG bytes called notes.txt get the URL alone.
    void imageFilesGoOnTheClipboardAsPictures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<bool>("picture");
        QTest::newRow("png") << "shot.png" << QByteArray("PNG") << true;
        QTest::newRow("JPG, upper case") << "photo.JPG" << QByteArray("JPEG") << true;
        QTest::newRow("jpeg") << "photo.jpeg" << QByteArray("JPEG") << true;
        QTest::newRow("gif") << "anim.gif" << QByteArray("GIF") << true;
        QTest::newRow("webp") << "web.webp" << QByteArray("WEBP") << true;
        QTest::newRow("bmp is not offered") << "old.bmp" << QByteArray("BMP") << false;
        QTest::newRow("png in a .txt") << "notes.txt" << QByteArray("PNG") << false;
    }

    void imageFilesGoOnTheClipboardAsPictures()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, format);
        QFETCH(bool, picture);
        const QString path = files.filePath(name);
        if (format == "GIF") {
            // Qt reads GIF but does not write it: a one-pixel picture, byte by byte.
            writeFile(name, QByteArray::fromHex("47494638396101000100800000ff000000000021f904"
                                                "00000000002c00000000010001000002024401003b"));
        } else {
            QImage image(20, 10, QImage::Format_RGB32);
            image.fill(Qt::darkCyan);
            // The format is passed explicitly because the suffix would otherwise choose it, and
            // .txt names no image format.
            QVERIFY2(image.save(path, format.constData()), "no image writer for " + format);
        }

        clipboard()->setText("before");
        PasteboardUtils::addToPasteboard(LocalFile{path});
        // Wait for the URL before looking at the picture. Until the clipboard has changed, missing
        // image data would say nothing, and the rows that expect none would pass too early.
        QTRY_COMPARE(clipboard()->mimeData()->urls(), QList<QUrl>{QUrl::fromLocalFile(path)});
        const QByteArray offered = clipboard()->mimeData()->data("image/png");
        QCOMPARE(!offered.isEmpty(), picture);
        // The picture as the file shows it (lossy formats included), now as PNG.
        if (picture)
            QCOMPARE(QImage::fromData(offered, "PNG").convertToFormat(QImage::Format_RGB32),
                     QImage(path).convertToFormat(QImage::Format_RGB32));
    }

    void nobodySignedIn()
    {
        HomeState home;
        // With text present, the missing sign-in is the one thing that can stop paste().
        clipboard()->setText("text");
        home.paste(false);
        QTRY_COMPARE(f->toastTexts(), QStringList{"Not Signed In"});
        home.copy(false);
        QTRY_COMPARE(f->toastTexts(), (QStringList{"Not Signed In", "Not Signed In"}));
    }

    void pickedFileGoesThereAndBackAsAFile()
    {
        signInFreshUser();
        // A 9-byte header and 5000 control bytes, 5009 in all: content that would not survive
        // being treated as text or cut short unnoticed.
        const QByteArray bytes = QByteArray("%PDF-1.4\n") + QByteArray(5000, '\x07');
        ScriptedPicker picker;
        picker.path = writeFile("report.pdf", bytes);
        picker.toasts = [this] { return f->toastTexts(); };
        HomeState::setFilePicker(picker.function());

        HomeState home;
        home.paste(true);
        QTRY_COMPARE(f->toastTexts(), (QStringList{"Uploading File...", "Pasted"}));
        QCOMPARE(picker.asked, 1);
        // Nothing was shown before the user chose.
        QCOMPARE(picker.toastsAtAnswer, QStringList{});

        home.copy(false);
        QTRY_COMPARE(f->toastTexts().size(), 3);
        QCOMPARE(f->toastTexts().last(), "Copied File");
        // The local copy lies in the documents folder, under the paste's file name.
        QTRY_COMPARE(clipboard()->mimeData()->urls().size(), 1);
        const QString local = clipboard()->mimeData()->urls().first().toLocalFile();
        // The added slash keeps a sibling folder whose name merely starts with the same characters
        // from matching.
        QVERIFY2(local.startsWith(f->documents.path() + "/"), qPrintable(local));
        QCOMPARE(QFileInfo(local).fileName(), "report.pdf");
        QFile copy(local);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), bytes);
    }

    void pickerWithoutAFileSendsNothing_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("console");
        QTest::newRow("cancelled") << int(ScriptedPicker::Answer::Cancel) << QStringList{};
        QTest::newRow("picker failed")
            << int(ScriptedPicker::Answer::Fail)
            << QStringList{"The file picker cannot be opened: no portal"};
    }

    // Cancelling is silent, while a failure prints its message on the console. Neither shows a
    // toast nor leaves a paste in the cloud.
    void pickerWithoutAFileSendsNothing()
    {
        QFETCH(int, answer);
        QFETCH(QStringList, console);
        signInFreshUser();
        ScriptedPicker picker;
        picker.answer = ScriptedPicker::Answer(answer);
        picker.toasts = [this] { return f->toastTexts(); };
        HomeState::setFilePicker(picker.function());
        HomeState home;
        {
            // The capture ends with this block, so output from the copy() below is not part of the
            // comparison.
            ConsoleCapture out;
            home.paste(true);
            QTRY_COMPARE(picker.asked, 1);
            // The picker counts the request before its timer fires; the pause lets the answer and
            // its effects come through.
            QTest::qWait(100);
            QCOMPARE(out.lines(), console);
        }
        QCOMPARE(f->toastTexts(), QStringList{});
        home.copy(false);
        QTRY_COMPARE(f->toastTexts(), QStringList{"No Paste Found"});
    }

    void screenWithoutADialogSaysSoOnTheConsole()
    {
        HomeState home; // no QML file dialog listens
        ConsoleCapture out;
        // Nobody is signed in here, yet no "Not Signed In" toast follows: the attempt ends at the
        // file picker.
        home.paste(true);
        QTest::qWait(50);
        QCOMPARE(out.lines(),
                 QStringList{"The file picker cannot be opened: this screen has none"});
        QCOMPARE(f->toastTexts(), QStringList{});
    }

    void dialogAnswersReachThePaste()
    {
        // The QML dialog's side: the state asks, the dialog answers with a URL.
        signInFreshUser();
        HomeState home;
        // The spy is a listener on the signal and so takes the dialog's place. In the test above,
        // where nothing listens, the same call reports that the screen has no picker.
        QSignalSpy requested(&home, &HomeState::filePickerRequested);
        home.paste(true);
        // Checked without waiting: the signal has to be emitted inside paste(true).
        QCOMPARE(requested.count(), 1);
        // Ends the first request. The second paste(true) must then be able to wait for an answer
        // of its own.
        home.filePickCancelled();
        QTest::qWait(50);
        QCOMPARE(f->toastTexts(), QStringList{});

        home.paste(true);
        home.filePicked(QUrl::fromLocalFile(writeFile("notes.txt", "some notes")));
        QTRY_COMPARE(f->toastTexts(), (QStringList{"Uploading File...", "Pasted"}));
    }

    // The kinds are 1 for text, 2 for a file and 0 for a value left as constructed, which holds
    // neither and must leave the clipboard alone.
    void addToPasteboard_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("toast");
        QTest::newRow("text") << 1 << "Copied Text";
        QTest::newRow("file") << 2 << "Copied File";
        QTest::newRow("nothing") << 0 << "Unsupported Paste Type";
    }

    void addToPasteboard()
    {
        QFETCH(int, kind);
        QFETCH(QString, toast);
        clipboard()->setText("before");
        // These bytes are no decodable picture despite the suffix, so the file row checks just the
        // URL.
        const QString path = writeFile("picture.png", "png bytes");
        PasteValue value;
        if (kind == 1)
            value = QStringLiteral("after");
        else if (kind == 2)
            value = LocalFile{path};
        // The clipboard changes later, from the event loop: directly after this call it still
        // holds the old text.
        PasteboardUtils::addToPasteboard(value);
        // The toast does not wait for the clipboard.
        QCOMPARE(clipboard()->text(), "before");
        QTRY_COMPARE(f->toastTexts(), QStringList{toast});
        QTest::qWait(100);
        if (kind == 1)
            QCOMPARE(clipboard()->text(), "after");
        else if (kind == 2)
            QCOMPARE(clipboard()->mimeData()->urls(), QList<QUrl>{QUrl::fromLocalFile(path)});
        else
            QCOMPARE(clipboard()->text(), "before");
    }
};

// The clipboard belongs to QGuiApplication, so the guiless variant of this macro would not do.
QTEST_MAIN(TestHomeState)
#include "tst_home_state.moc"
