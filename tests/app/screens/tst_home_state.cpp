// The home screen's state and PasteboardUtils without a window, against a real quillory-server
// and the process's own clipboard.
#include "module_fixture.h"

#include "home_state.h"
#include "pasteboard_utils.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QtTest>

using namespace quillory;
using namespace quillory::testsupport;

namespace {

constexpr char kPassword[] = "Secret-pass1";

// A file picker that answers as told, and remembers whether it was asked.
struct ScriptedPicker
{
    enum class Answer
    {
        File,
        Cancel,
        Fail
    } answer = Answer::File;
    QString path;
    int asked = 0;
    // The toasts already shown when the picker answered.
    QStringList toastsAtAnswer;
    std::function<QStringList()> toasts;

    HomeState::FilePicker function()
    {
        return [this](HomeState::PickDone done) {
            ++asked;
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
    QTemporaryDir files;
    int serial = 0;

    QClipboard *clipboard() { return QGuiApplication::clipboard(); }

    // A new verified user, signed in, whose key source is stored as a sign-in would store it.
    void signInFreshUser()
    {
        const std::string email = "home" + std::to_string(++serial) + "@example.com";
        f->server.createVerifiedUser(email, kPassword);
        f->signIn(email, kPassword);
        f->secrets->value = Encrypt::makeKeySource(kPassword);
    }

    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(files.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the test file");
        return file.fileName();
    }

private slots:
    void initTestCase() { f = std::make_unique<ModuleFixture>(); }
    void cleanupTestCase()
    {
        HomeState::setFilePicker({});
        f.reset();
    }
    void init()
    {
        f->signOut();
        clipboard()->clear();
        f->toasts.clear();
        f->unhandled.clear();
        HomeState::setFilePicker({});
    }

    void textGoesThereAndBack_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("longPressOnCopy");
        QTest::newRow("press") << "hello from the first computer" << false;
        QTest::newRow("long press on Copy, non-ASCII") << "Grüße ✓ 你好\nline two" << true;
    }

    void textGoesThereAndBack()
    {
        QFETCH(QString, text);
        QFETCH(bool, longPressOnCopy);
        signInFreshUser();
        HomeState home;
        clipboard()->setText(text);
        home.paste(false);
        QTRY_COMPARE(f->toastTexts(), QStringList{"Pasted"});

        clipboard()->clear();
        HomeState other; // another page's state: reads afresh from the cloud
        other.copy(longPressOnCopy);
        QTRY_COMPARE(f->toastTexts(), (QStringList{"Pasted", "Copied Text"}));
        QTRY_COMPARE(clipboard()->text(), text);
    }

    void clipboardWithoutTextSendsNothing()
    {
        signInFreshUser();
        HomeState home;
        home.paste(false);
        QTRY_COMPARE(f->unhandled, QStringList{"The clipboard holds no text"});
        home.copy(false);
        QTRY_COMPARE(f->toastTexts(), QStringList{"No Paste Found"});
    }

    void nobodySignedIn()
    {
        HomeState home;
        clipboard()->setText("text");
        home.paste(false);
        QTRY_COMPARE(f->toastTexts(), QStringList{"Not Signed In"});
        home.copy(false);
        QTRY_COMPARE(f->toastTexts(), (QStringList{"Not Signed In", "Not Signed In"}));
    }

    void pickedFileGoesThereAndBackAsAFile()
    {
        signInFreshUser();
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
            ConsoleCapture out;
            home.paste(true);
            QTRY_COMPARE(picker.asked, 1);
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
        QSignalSpy requested(&home, &HomeState::filePickerRequested);
        home.paste(true);
        QCOMPARE(requested.count(), 1);
        home.filePickCancelled();
        QTest::qWait(50);
        QCOMPARE(f->toastTexts(), QStringList{});

        home.paste(true);
        home.filePicked(QUrl::fromLocalFile(writeFile("notes.txt", "some notes")));
        QTRY_COMPARE(f->toastTexts(), (QStringList{"Uploading File...", "Pasted"}));
    }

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
        const QString path = writeFile("picture.png", "png bytes");
        PasteValue value;
        if (kind == 1)
            value = QStringLiteral("after");
        else if (kind == 2)
            value = LocalFile{path};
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

QTEST_MAIN(TestHomeState)
#include "tst_home_state.moc"
