// The screens together, driven by objectName in a window (offscreen): the welcome screen, the
// sign-in screen in its modes, a verified sign-in that leaves the tab frame as the only screen,
// tab switching by swipe and by tap with pages built only while in view, and "Copy" on the
// home page.
#include "module_fixture.h"
#include "screen_test_support.h"

#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace quillory;
using namespace quillory::testsupport;

namespace {

constexpr char kPassword[] = "Secret-pass1";

QVariant prop(QObject *item, const char *name)
{
    return item ? item->property(name) : QVariant();
}

} // namespace

class TestMainFlow : public QObject
{
    Q_OBJECT
    std::unique_ptr<ModuleFixture> f;
    QQuickView *view = nullptr;

    QQuickItem *root() { return view->rootObject(); }
    QObject *stack() { return prop(root(), "stack").value<QObject *>(); }
    QQuickItem *currentScreen() { return prop(stack(), "currentItem").value<QQuickItem *>(); }
    QQuickItem *find(const QString &name) { return findItem(root(), name); }

    bool stackSettled() { return !prop(stack(), "busy").toBool(); }

    void press(const QString &name)
    {
        QQuickItem *item = find(name);
        QVERIFY2(item, qPrintable(name));
        // A RoundButton's clickable part is its inner button.
        if (QQuickItem *inner = findItem(item, "roundButton"))
            item = inner;
        click(view, item);
    }

    void type(const QString &name, const QString &text)
    {
        QQuickItem *field = find(name);
        QVERIFY2(field, qPrintable(name));
        click(view, field);
        QTRY_VERIFY(field->hasActiveFocus());
        for (const QChar c : text)
            QTest::keyClick(view, c.toLatin1());
        QCOMPARE(field->property("text").toString(), text);
    }

    QQuickItem *page(const char *loader)
    {
        return prop(find(loader), "item").value<QQuickItem *>();
    }

private slots:
    void initTestCase()
    {
        f = std::make_unique<ModuleFixture>();
        view = f->scene.get();
    }
    void cleanupTestCase() { f.reset(); }

    void signInLeavesTheTabFrameAlone()
    {
        const std::string email = "flow@example.com";
        f->server.createVerifiedUser(email, kPassword);

        QTRY_COMPARE(prop(currentScreen(), "objectName").toString(), "welcomeScreen");
        QTRY_VERIFY(stackSettled());
        press("signUpLoginButton");
        QTRY_COMPARE(prop(currentScreen(), "objectName").toString(), "loginScreen");
        QTRY_VERIFY(stackSettled());
        QCOMPARE(prop(stack(), "depth").toInt(), 2);

        // The first mode: every input shown, the button in lower case, no reset link.
        QCOMPARE(prop(find("modeTitle"), "text").toString(), "Create Account");
        QCOMPARE(prop(find("actionButton"), "label").toString(), "create");
        QVERIFY(find("confirmInput")->isVisible());
        QVERIFY(!find("resetPasswordLink")->isVisible());
        QVERIFY(!find("resetNote")->isVisible());
        QCOMPARE(prop(find("passwordInput"), "autofillHint").toString(), "newPassword");
        type("passwordInput", kPassword);

        press("switchLink");
        QCOMPARE(prop(find("modeTitle"), "text").toString(), "Sign In");
        QCOMPARE(prop(find("switchLink"), "text").toString(), "Don't have an Account?");
        QCOMPARE(prop(find("actionButton"), "label").toString(), "Login");
        QVERIFY(!find("confirmInput")->isVisible());
        QVERIFY(find("resetPasswordLink")->isVisible());
        QCOMPARE(prop(find("passwordInput"), "autofillHint").toString(), "password");
        // Typed in the Create Account mode, still there.
        QCOMPARE(prop(find("passwordInput"), "text").toString(), kPassword);

        press("resetPasswordLink");
        QCOMPARE(prop(find("modeTitle"), "text").toString(), "Reset Password");
        QVERIFY(find("resetNote")->isVisible());
        QVERIFY(!find("passwordInput")->isVisible());
        QVERIFY(!find("resetPasswordLink")->isVisible());
        press("switchLink");
        QCOMPARE(prop(find("modeTitle"), "text").toString(), "Sign In");

        // The eye shows the password and hides it again.
        QQuickItem *password = find("passwordInput");
        QCOMPARE(prop(password, "echoMode").toInt(), 2); // TextInput.Password
        click(view, findItem(password, "eyeButton"));
        QTRY_COMPARE(prop(password, "echoMode").toInt(), 0); // TextInput.Normal
        QCOMPARE(prop(findItem(password, "eyeIcon"), "name").toString(), "visibility");
        click(view, findItem(password, "eyeButton"));
        QTRY_COMPARE(prop(password, "echoMode").toInt(), 2);

        type("emailInput", QString::fromStdString(email));
        press("actionButton");
        QTRY_COMPARE(prop(currentScreen(), "objectName").toString(), "mainTabView");
        QTRY_VERIFY(stackSettled());
        QCOMPARE(prop(stack(), "depth").toInt(), 1);
        QTRY_VERIFY(f->toastTexts().contains("Logged In"));
        QCOMPARE(f->prefs->value("loggedIn").toBool(), true);

        // Home is current and the only page built.
        QCOMPARE(prop(find("tabPager"), "currentIndex").toInt(), 0);
        QCOMPARE(prop(page("homePage"), "objectName").toString(), "homeScreen");
        QVERIFY(!page("recentPage"));
        QVERIFY(!page("settingsPage"));
        QVERIFY(!find("backButton")->isVisible());
    }

    void swipeAndTapSwitchTabs()
    {
        QQuickItem *pager = find("tabPager");
        QVERIFY(pager);
        dragAcross(view, pager, 0.9, 0.1);
        QTRY_COMPARE(prop(pager, "currentIndex").toInt(), 1);
        QTRY_VERIFY(!page("homePage"));
        QCOMPARE(prop(find("tabBar"), "currentIndex").toInt(), 1);
        QCOMPARE(prop(page("recentPage"), "objectName").toString(), "historyScreen");
        QVERIFY(!page("settingsPage"));
        const QList<QQuickItem *> labels = findItems(find("tabBar"), "tabLabel");
        QCOMPARE(labels.size(), 3);
        QVERIFY(labels[1]->property("color").value<QColor>() == QColor(Qt::black));
        QVERIFY(labels[0]->property("color").value<QColor>() != QColor(Qt::black));
        QPointer<QQuickItem> firstRecent = page("recentPage");

        click(view, find("settingsTab"));
        QTRY_COMPARE(prop(pager, "currentIndex").toInt(), 2);
        QTRY_VERIFY(!page("recentPage"));
        QVERIFY(!firstRecent);
        QCOMPARE(prop(page("settingsPage"), "objectName").toString(), "settingsScreen");

        // Past the last page there is nothing: the page stays.
        dragAcross(view, pager, 0.9, 0.1);
        QTest::qWait(500);
        QCOMPARE(prop(pager, "currentIndex").toInt(), 2);

        // Back to Recent: a new page with a state of its own.
        click(view, find("recentTab"));
        QTRY_COMPARE(prop(pager, "currentIndex").toInt(), 1);
        QTRY_VERIFY(page("recentPage"));
        QTRY_VERIFY(!page("settingsPage"));

        click(view, find("homeTab"));
        QTRY_COMPARE(prop(pager, "currentIndex").toInt(), 0);
        QTRY_VERIFY(!page("recentPage"));
        // The indicator slides to its place; wait for the slide to end.
        QTRY_COMPARE(prop(find("tabIndicator"), "x").toDouble(), 0.0);
        QCOMPARE(prop(find("tabIndicator"), "height").toDouble(), 2.0);
    }

    void copyWithoutPastes()
    {
        f->toasts.clear();
        press("copyButton");
        QTRY_COMPARE(f->toastTexts(), QStringList{"No Paste Found"});
    }
};

QTEST_MAIN(TestMainFlow)
#include "tst_main_flow.moc"
