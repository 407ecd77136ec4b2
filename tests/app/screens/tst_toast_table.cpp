// Every toast of the screens, seen drawn in the real scene after the action that raises it: a
// walk through the program as a person uses it (sign-in screen in its three modes, home, recent
// pastes, settings), then the toasts that need a state no screen reaches, then the server gone.
// Each step is one row: what is done, and the toasts the window must draw, in order.
#include "module_fixture.h"
#include "screen_test_support.h"

#include "home_state.h"
#include "pasteboard_utils.h"
#include "quillory/contract/channels.h"
#include "settings_state.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QMimeData>
#include <QQuickItem>
#include <QStyleHints>
#include <QtTest>

using namespace quillory;
using namespace quillory::testsupport;

namespace {

// The created account and both accounts that sign in here share this password. The mismatch row
// types Secret-pass2 against it, so the two differ in the last character alone.
constexpr char kPassword[] = "Secret-pass1";
// The toast is compared character by character, so the missing space after "Error:" matters; other
// expected texts, such as "Error: password to weak", do have one.
const QString kInvalidCredential =
    "Error:The supplied auth credential is incorrect, malformed or has expired.";

struct Step
{
    // Also the failure message, the log text and the file name of the row's picture. Keep it
    // unique and free of slashes, or pictures overwrite each other or land on another path.
    const char *action;
    std::function<void()> run;
    QStringList toasts;
};

} // namespace

// The test functions run in the order they are declared and share one fixture, so the session and
// the stopped server left by the first are what the second starts from.
class TestToastTable : public QObject
{
    Q_OBJECT
    std::unique_ptr<ModuleFixture> f;
    QTemporaryDir files;

    // Valid from initTestCase to cleanupTestCase; outside them f is null.
    QQuickWindow *window() { return f->scene.get(); }
    QQuickItem *root() { return f->scene->rootObject(); }

    // Several items can carry the same name, so the first one that is really shown is taken. Null
    // when none is.
    QQuickItem *visible(const QString &name)
    {
        for (QQuickItem *item : findItems(root(), name))
            if (item->isVisible())
                return item;
        return nullptr;
    }

    // Waits for the item and for the screen stack to settle; false when it never shows.
    bool waitFor(const QString &name)
    {
        return QTest::qWaitFor(
            [&] {
                // The stack is there once the application frame has loaded.
                QObject *stack = root()->property("stack").value<QObject *>();
                // The order matters: a null stack ends the test before its property is read. While
                // the stack is busy an item may be visible but still moving, and a point computed
                // from it would miss.
                return stack && visible(name) && !stack->property("busy").toBool();
            },
            20000);
    }

    // Scrolls the page the item is on until the item is in the middle of it, if it can.
    static void bringIntoView(QQuickItem *item)
    {
        // Climbs to the nearest flickable ancestor and scrolls that one alone; an item outside any
        // flickable stays where it is.
        for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
            if (!p->inherits("QQuickFlickable"))
                continue;
            // Measured against the content, not the page, so the result does not depend on how far
            // the page is already scrolled.
            auto *content = p->property("contentItem").value<QQuickItem *>();
            const qreal y = item->mapToItem(content, QPointF(0, 0)).y();
            // The furthest scroll position, held at 0 for content shorter than its page, since
            // std::clamp needs its upper bound not below its lower. With a page of 600 and content
            // of 1000 it is 400: an item at 900 asks for 600 and gets 400, one at 100 asks for
            // -200 and gets 0.
            const qreal most = std::max(0.0, p->property("contentHeight").toReal() - p->height());
            p->setProperty("contentY", std::clamp(y - p->height() / 2, 0.0, most));
            return;
        }
    }

    // A failed check in here returns from this function, not from the step that called it; walk()
    // finds out through currentTestFailed().
    void press(const QString &name, bool longPress = false)
    {
        QVERIFY2(waitFor(name), qPrintable(name));
        QQuickItem *item = visible(name);
        // The named item may enclose more than the button, so the middle of the whole could miss
        // it; the inner round button is the target when there is one.
        if (QQuickItem *inner = findItem(item, "roundButton"))
            item = inner;
        bringIntoView(item);
        QTest::qWait(50);
        // Taken after the scroll and the wait, because scrolling moves the item within the window.
        const QPoint at = scenePoint(item);
        QTest::mousePress(window(), Qt::LeftButton, {}, at);
        // Holding 300 ms past the platform's interval lets the long press fire before the release:
        // with an interval of 800 ms the button stays down for 1100 ms. qWait keeps the event loop
        // running, which the hold timer needs.
        if (longPress)
            QTest::qWait(QGuiApplication::styleHints()->mousePressAndHoldInterval() + 300);
        QTest::mouseRelease(window(), Qt::LeftButton, {}, at);
    }

    void type(const QString &name, const QString &text)
    {
        QVERIFY2(waitFor(name), qPrintable(name));
        QQuickItem *field = visible(name);
        // The field may still hold an earlier row's text, and the typed keys would be added to it.
        field->setProperty("text", QString());
        QTest::qWait(100); // the form lays itself out again after a change of mode
        click(window(), field);
        // Keys go to the window and from there to the item with focus, so typing sooner would lose
        // the first characters or put them in another field.
        QTRY_VERIFY(field->hasActiveFocus());
        // Sent as single Latin-1 key clicks, so the text must stay within that character set.
        for (const QChar c : text)
            QTest::keyClick(window(), c.toLatin1());
        QCOMPARE(field->property("text").toString(), text);
    }

    // A null string, passed as {}, skips its field, for the modes that do not show it; an empty
    // but non-null one would still be typed. The last field filled keeps the focus, which the rows
    // ending in Enter depend on.
    void fillIn(const QString &email, const QString &password, const QString &confirmation)
    {
        type("emailInput", email);
        if (!password.isNull())
            type("passwordInput", password);
        if (!confirmation.isNull())
            type("confirmInput", confirmation);
    }

    // qFatal ends the run because QVERIFY, which returns without a value, cannot be used in a
    // function that returns one. The file is closed when the function returns, before anyone reads
    // it.
    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(files.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the test file");
        return file.fileName();
    }

    // Runs the steps in order; each must leave exactly its toasts drawn, in that order.
    void walk(const QList<Step> &steps)
    {
        for (const Step &step : steps) {
            f->toasts.clear();
            step.run();
            // A failed check inside the step has merely returned from its lambda or helper.
            // Without this the walk would go on to wait for toasts that cannot come; the failure
            // here adds which row it was.
            if (QTest::currentTestFailed())
                QFAIL(step.action);
            // Retried until the whole list matches, so a first toast such as "Uploading File..."
            // on its own is just an intermediate state.
            QTRY_COMPARE_WITH_TIMEOUT(f->toastTexts(), step.toasts, 20000);
            qInfo().noquote() << "drawn after" << step.action << "->" << step.toasts.join(" | ");
            // QUILLORY_TOAST_SHOTS=FOLDER keeps a picture of the window with each row's toasts.
            if (const QString shots = qEnvironmentVariable("QUILLORY_TOAST_SHOTS");
                !shots.isEmpty()) {
                QTest::qWait(400); // past the fade-in
                window()->grabWindow().save(QDir(shots).filePath(QString(step.action) + ".png"));
            }
            // The next row starts once these are off the screen.
            QTRY_VERIFY_WITH_TIMEOUT(f->toasts.current().isEmpty(), 20000);
        }
    }

private slots:
    void initTestCase()
    {
        f = std::make_unique<ModuleFixture>();
        f->server.signUp("taken@example.com", "Other-pass1");
        f->server.signUp("unverified@example.com", kPassword);
        f->server.createVerifiedUser("user@example.com", kPassword);
    }
    void cleanupTestCase()
    {
        // The picker is static and would outlast the fixture.
        HomeState::setFilePicker({});
        f.reset();
    }

    void theScreensDrawEveryToast()
    {
        const QString report = writeFile("report.pdf", "%PDF-1.4 a report");
        // Answers at once with the file's path, so the long press on Paste opens no dialog.
        HomeState::setFilePicker([report](HomeState::PickDone done) { done(report, {}); });
        bool browser = false;
        f->messenger.setMethodHandler(contract::url_launcher::kChannel,
                                      [&](const std::string &, const nlohmann::json &,
                                          engine::MethodReply reply) { reply.success(browser); });
        QClipboard *clipboard = QGuiApplication::clipboard();

        QVERIFY(waitFor("welcomeScreen"));
        press("signUpLoginButton");
        QVERIFY(waitFor("confirmInput"));

        // Rows build on each other and cannot be reordered freely. Creating the account must leave
        // the form in sign-in mode, for instance, since the next row fills it in without pressing
        // a link.
        walk({
            {"Create with a different confirmation",
             [&] {
                 fillIn("new@example.com", kPassword, "Secret-pass2");
                 press("actionButton");
             },
             {"Passwords don't match"}},
            {"Create with a weak password",
             [&] {
                 // Both entries match, so the mismatch check cannot be what refuses them.
                 fillIn("new@example.com", "abc", "abc");
                 press("actionButton");
             },
             {"Error: password to weak"}},
            {"Create with a taken address",
             [&] {
                 fillIn("taken@example.com", kPassword, kPassword);
                 press("actionButton");
             },
             {"Error: the account already exists for that email"}},
            {"Create with a malformed address",
             [&] {
                 fillIn("not an address", kPassword, kPassword);
                 press("actionButton");
             },
             {"Error:The email address is badly formatted."}},
            {"Create, Enter in the confirmation",
             [&] {
                 fillIn("new@example.com", kPassword, kPassword);
                 QTest::keyClick(window(), Qt::Key_Return);
             },
             {"Account Created, please verify email and login"}},
            {"Sign in, address not verified",
             [&] {
                 fillIn("unverified@example.com", kPassword, {});
                 press("actionButton");
             },
             {"Error: Email not verified, please check email"}},
            {"Sign in, wrong password",
             [&] {
                 fillIn("user@example.com", "Wrong-pass1", {});
                 press("actionButton");
             },
             {kInvalidCredential}},
            {"Reset the password",
             [&] {
                 press("resetPasswordLink");
                 fillIn("user@example.com", {}, {});
                 press("actionButton");
             },
             {"Reset password email sent"}},
            {"Reset, malformed address, Enter in the address",
             [&] {
                 fillIn("no address", {}, {});
                 QTest::keyClick(window(), Qt::Key_Return);
             },
             {"Error:The email address is badly formatted."}},
            {"Sign in, Enter in the password",
             [&] {
                 // The two rows before left the form in reset mode, which has to be left before a
                 // password can be typed.
                 press("switchLink");
                 fillIn("user@example.com", kPassword, {});
                 QTest::keyClick(window(), Qt::Key_Return);
             },
             {"Logged In"}},
            {"Copy with no paste stored", [&] { press("copyButton"); }, {"No Paste Found"}},
            {"Paste",
             [&] {
                 clipboard->setText("words for the cloud");
                 press("pasteButton");
             },
             {"Pasted"}},
            {"Paste a text too long for one paste",
             [&] {
                 clipboard->setText(QString(1'100'000, 'a'));
                 press("pasteButton");
             },
             {"Text too long for one paste: 1.1 MB; the most is 0.75 MB"}},
            {"Copy the text",
             [&] {
                 clipboard->clear();
                 press("copyButton");
             },
             {"Copied Text"}},
            // "Uploading File..." is drawn before the upload's outcome, and both show together.
            {"Long press on Paste, a file chosen",
             [&] { press("pasteButton", /*longPress=*/true); },
             {"Uploading File...", "Pasted"}},
            {"Copy the file", [&] { press("copyButton"); }, {"Copied File"}},
            {"Two quick presses on Copy: two toasts overlap",
             [&] {
                 press("copyButton");
                 press("copyButton");
                 // The walk's own check would also pass for two toasts shown one after the other.
                 // current() holds what is on screen now, so this proves that they overlap.
                 QTRY_COMPARE_WITH_TIMEOUT(f->toasts.current(),
                                           (QStringList{"Copied File", "Copied File"}), 20000);
             },
             {"Copied File", "Copied File"}},
            {"Tap on the newest paste in Recent",
             [&] {
                 press("recentTab");
                 QVERIFY(waitFor("pasteItem"));
                 // waitFor() watches the screen stack, not the pager, so the slide needs a wait of
                 // its own before the click point is computed.
                 QTest::qWait(600); // the pager's slide ends
                 click(window(), visible("pasteItem"));
             },
             {"Copied File"}},
            {"Web address with no browser",
             [&] {
                 press("settingsTab");
                 QVERIFY(waitFor("privacyPolicyButton"));
                 QTest::qWait(600);
                 press("privacyPolicyButton");
             },
             {"Cannot open " + ModuleSettings::current().privacyPolicyUrl}},
            {"Delete all pastes, the question answered with Enter",
             [&] {
                 press("deleteAllPastesButton");
                 QVERIFY(QTest::qWaitFor(
                     [&] {
                         // Looked up as a QObject, since visible() deals in items alone. Enter
                         // must wait until the dialog shows, or it would reach the page behind.
                         QObject *dialog = root()->findChild<QObject *>("deleteAllDialog");
                         return dialog && dialog->property("visible").toBool();
                     },
                     20000));
                 QTest::keyClick(window(), Qt::Key_Return);
             },
             {"All Pastes Deleted"}},
            {"Log out", [&] { press("logOutButton"); }, {"Logged Out"}},
        });
        // A failure in walk() returns from walk() alone, so it has to be passed on here.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(waitFor("welcomeScreen"));

        // No screen offers these while nobody is signed in, or for a value of no kind.
        HomeState home;
        walk({
            {"Copy with nobody signed in", [&] { home.copy(false); }, {"Not Signed In"}},
            {"Paste with nobody signed in",
             [&] {
                 // With text on the clipboard, the missing sign-in is what stops the paste.
                 clipboard->setText("text");
                 home.paste(false);
             },
             {"Not Signed In"}},
            {"A paste value of no kind",
             [&] { PasteboardUtils::addToPasteboard(PasteValue{}); },
             {"Unsupported Paste Type"}},
        });
        if (QTest::currentTestFailed())
            return;

        // The server gone while the user is signed in. The console keeps its line.
        f->signIn("user@example.com", kPassword);
        // Stopped after the sign-in, which needs the server.
        f->server.stop();
        // Drops what earlier rows reported, so the first entry checked below comes from the
        // unreachable server.
        f->unhandled.clear();
        SettingsState settings;
        walk({
            {"Copy, server unreachable", [&] { home.copy(false); }, {"Cannot reach the server"}},
            {"Delete all pastes, server unreachable",
             [&] { settings.deleteAllPastes(); },
             {"Unable to delete all pastes"}},
        });
        QVERIFY(!f->unhandled.isEmpty());
        QVERIFY2(f->unhandled.first().contains("unavailable"), qPrintable(f->unhandled.first()));
    }

    // Not a toast: the recent pastes screen stops its progress indicator and says why in its
    // place (the server is still gone).
    void recentPastesSayWhyTheyCannotLoad()
    {
        // Loads the page in a view of its own. It relies on the previous test having signed in and
        // stopped the server; run alone, it would find the server up.
        auto view = showQml(QUrl("qrc:/Quillory/History.qml"));
        QVERIFY(view);
        QQuickItem *reason = findItem(view->rootObject(), "loadFailureLabel");
        QVERIFY(reason);
        QTRY_VERIFY_WITH_TIMEOUT(reason->isVisible(), 20000);
        QCOMPARE(reason->property("text").toString(), "Cannot reach the server");
        QVERIFY(!findItem(view->rootObject(), "loadingIndicator")->isVisible());
        // A failed load must not pass for an empty list.
        QVERIFY(!findItem(view->rootObject(), "noPastesLabel")->isVisible());
    }
};

QTEST_MAIN(TestToastTable)
#include "tst_toast_table.moc"
