// The settings screen against a real quillory-server: what it shows before and after its three
// requests, the ring, the switch write, the account actions and the web addresses.
#include "sync/auto_sync.h"
#include "desktop/desktop_integration.h"
#include "drawn_toasts.h"
#include "pages_fixture.h"
#include "quillory/contract/channels.h"
#include "screen_test_support.h"
#include "settings_state.h"
#include "url_launcher_plugin.h"

#include "platform/app_info.h"
#include "platform/device.h"
#include "quillory/build_settings.h"

#include <QPointer>
#include <QQmlComponent>
#include <QQuickStyle>
#include <QSignalSpy>
#include <QtTest>

using namespace quillory;
using namespace quillory::testsupport;

namespace {

// A missing item gives a marker such as "<no versionLabel>" instead of an empty string. A
// comparison with an empty text therefore passes only when the label exists, and a failed one
// names the object that was not found.
QString textOf(QQuickItem *root, const char *name)
{
    QQuickItem *item = findItem(root, name);
    return item ? item->property("text").toString() : QStringLiteral("<no %1>").arg(name);
}

// Two lookups: the named button first, then the "roundButton" inside it, which is the part that
// takes the click. Properties such as label or verticalMargin are on the outer item, so tests that
// read those use findItem alone.
QQuickItem *button(QQuickItem *root, const char *name)
{
    return findItem(findItem(root, name), "roundButton");
}

// Firestore's typed form of the fields a user document holds.
nlohmann::json userFields(bool autoDeleteWhenFull, bool autoPaste)
{
    // Each value is wrapped in the name of its type, and the tests read it back by the same path,
    // for example ["autoPaste"]["booleanValue"]. Both parameters are bools, so mind the order:
    // autoDeleteWhenFull comes first, autoPaste second.
    return {{"storageUsed", {{"doubleValue", 0.0}}},
            {"autoPaste", {{"booleanValue", autoPaste}}},
            {"autoDeleteWhenFull", {{"booleanValue", autoDeleteWhenFull}}}};
}

// The application as a signed-in user sees it: the root with the tab frame as its only screen.
const QByteArray kApplication = R"(
    import QtQuick
    import Quillory
    Item {
        LaunchScreen { id: launch; anchors.fill: parent }
        function showTabFrame() {
            launch.stack.replace(null, Qt.resolvedUrl("qrc:/Quillory/MainTabView.qml"))
        }
    })";

} // namespace

// One fixture, and so one server, serves every test here. Tests are kept apart by signing in a
// fresh user each time through newUser(), and cleanup() signs that user out and removes the
// handlers a test may have set.
class TestSettings : public QObject
{
    Q_OBJECT
    std::unique_ptr<PagesFixture> f;
    int userCount = 0;

    // Signs in a new user and stores the settings document for it. By default "delete when full"
    // is on and auto-paste off; std::nullopt skips the write, which gives the tests an account
    // without a settings document.
    TestUser newUser(std::optional<nlohmann::json> document = userFields(true, false))
    {
        TestUser user = f->signIn("settings" + std::to_string(++userCount) + "@example.com");
        if (document)
            writeUserDocument(user, *document);
        return user;
    }

    void writeUserDocument(const TestUser &user, const nlohmann::json &fields)
    {
        // The document is keyed by the user's localId and written with that user's own token, over
        // HTTP and past the application's code, so a test's starting point does not depend on what
        // it tests.
        const std::string target = "/v1/projects/" + f->server.projectId() +
                                   "/databases/(default)/documents/users/" + user.localId;
        const HttpResponse r = httpRequest(
            f->server.port(), "PATCH", target,
            {{"authorization", "Bearer " + user.idToken}, {"content-type", "application/json"}},
            nlohmann::json{{"fields", fields}}.dump());
        QVERIFY2(r.status == 200, r.body.c_str());
    }

    // The screen with its requests answered.
    std::unique_ptr<QQuickView> showSettings()
    {
        // Returns null when the page does not load or the answers do not come within 15 seconds,
        // so callers check the view first. The wait covers the plan and the version but not the
        // stored switches: a test that depends on those has to wait for them itself.
        auto view = showQml(QUrl("qrc:/Quillory/Settings.qml"));
        if (!view)
            return nullptr;
        auto *state = view->rootObject()->property("settingsState").value<SettingsState *>();
        // The storage answer always changes the plan (the server's is smaller).
        if (!QTest::qWaitFor(
                [&] { return state->planStorage() != 100'000'000 && !state->version().isEmpty(); },
                15000))
            return nullptr;
        return view;
    }

private slots:
    void initTestCase()
    {
        // The style has to be chosen before any QML that imports Qt Quick Controls is loaded; a
        // later call would have no effect.
        QQuickStyle::setStyle("Material");
        LocalServerOptions options;
        // A small plan, so that a test can fill nine tenths of it with one file.
        options.planStorage = 10'000;
        // Differs from the 20 the screen starts with, so a label reading 7 can only come from the
        // server's answer.
        options.pasteLimit = 7;
        f = std::make_unique<PagesFixture>(options);
        AppInfo::setInstance({"Quillory", "Quillory", build::kProductVersion});
    }
    void cleanupTestCase() { f.reset(); }
    // Runs after each test and each data row, also when a check has returned early. The handlers
    // that tests install capture their local variables by reference, so they must not stay in
    // place once the test function has ended.
    void cleanup()
    {
        f->signOut();
        setUnhandledErrorHandler({});
        f->messenger.setMethodHandler(contract::url_launcher::kChannel, {});
    }

    // The rows stand on both sides of the limit: 0.9 itself is still green and 0.91 is red, so the
    // comparison in ringColorFor has to be a strict "greater than".
    void ringColour_data()
    {
        QTest::addColumn<double>("fraction");
        QTest::addColumn<QRgb>("colour");
        QTest::newRow("empty") << 0.0 << SettingsState::kRingGreen;
        QTest::newRow("half") << 0.5 << SettingsState::kRingGreen;
        QTest::newRow("nine tenths is still green") << 0.9 << SettingsState::kRingGreen;
        QTest::newRow("past nine tenths") << 0.91 << SettingsState::kRingRed;
        QTest::newRow("full") << 1.0 << SettingsState::kRingRed;
    }
    void ringColour()
    {
        QFETCH(double, fraction);
        QFETCH(QRgb, colour);
        QCOMPARE(SettingsState::ringColorFor(fraction).rgba(), colour);
    }

    // Builds the page by hand instead of through showSettings(), whose wait runs the event loop
    // and would let the answers in. The first half must stay free of anything that processes
    // events; the second half then waits for the answers.
    void showsItsInitialValuesBeforeTheRequestsFinish()
    {
        // Stored as off, while the screen starts with the switch on. The change to unchecked
        // further down is therefore proof that the stored settings have arrived.
        const TestUser user = newUser(userFields(false, false));
        QQmlEngine engine;
        // Lets the engine find the Quillory module, which is compiled into the resources under
        // qrc:/Quillory.
        engine.addImportPath("qrc:/");
        QQmlComponent component(&engine, QUrl("qrc:/Quillory/Settings.qml"));
        // Declared after the engine, so it is destroyed before it; QML objects must not outlive
        // the engine that made them.
        std::unique_ptr<QObject> page(component.create());
        QVERIFY2(page, qPrintable(component.errorString()));
        auto *root = qobject_cast<QQuickItem *>(page.get());
        auto *state = root->property("settingsState").value<SettingsState *>();

        // No event has been processed yet: nothing can have answered.
        QCOMPARE(textOf(root, "titleLabel"), QString("Settings"));
        QCOMPARE(textOf(root, "configurationHeading"), QString("Configration"));
        QCOMPARE(textOf(root, "emailLabel"), QString::fromStdString(user.email));
        QVERIFY(findItem(root, "deleteWhenFullSwitch")->property("checked").toBool());
        QCOMPARE(textOf(root, "storageLeftLabel"), QString("0.0 B"));
        QQuickItem *ring = findItem(root, "storageRing");
        QCOMPARE(ring->property("color").value<QColor>().rgba(), SettingsState::kRingGreen);
        QCOMPARE(ring->property("fill").toReal(), 0.0);
        QCOMPARE(ring->width(), 120.0);
        QCOMPARE(ring->property("lineWidth").toReal(), 5.0);
        // The built-in plan is 100 000 000 bytes, the same number showSettings() waits to see
        // replaced: 100 000 000 / 1024 / 1024 = 95.37.
        QCOMPARE(textOf(root, "planStorageLabel"), QString("Plan Storage: 95.37 MB"));
        QCOMPARE(textOf(root, "pasteLimitLabel"), QString("Paste Limit: 20"));
        QCOMPARE(textOf(root, "versionLabel"), QString());

        // Then each answer fills its own fields.
        QTRY_VERIFY_WITH_TIMEOUT(
            !findItem(root, "deleteWhenFullSwitch")->property("checked").toBool(), 15000);
        QTRY_COMPARE_WITH_TIMEOUT(textOf(root, "pasteLimitLabel"), QString("Paste Limit: 7"),
                                  15000);
        // Not polled: the plan figures are expected to be there once the paste limit has changed.
        // 10 000 / 1024 = 9.77, and as this user has pasted nothing, the storage left equals the
        // whole plan.
        QCOMPARE(textOf(root, "planStorageLabel"), QString("Plan Storage: 9.77 KB"));
        QCOMPARE(textOf(root, "storageLeftLabel"), QString("9.77 KB"));
        QCOMPARE(state->storageLeft(), 10000.0);
        // Written out as a literal, while initTestCase() hands build::kProductVersion to AppInfo.
        // The two have to agree, so a new product version means a change here too.
        QCOMPARE(textOf(root, "versionLabel"), QString("1.2.0"));
    }

    void everyRowInOrder()
    {
        newUser(userFields(true, true));
        auto view = showSettings();
        QVERIFY(view);
        QQuickItem *root = view->rootObject();
        const char *rows[] = {"configurationHeading",
                              "emailLabel",
                              "deleteWhenFullRow",
                              "autoPasteRow",
                              "deviceNameRow",
                              "storageRing",
                              "planStorageLabel",
                              "pasteLimitLabel",
                              "deleteAllPastesButton",
                              "logOutButton",
                              "requestAccountDeletionButton",
                              "privacyPolicyButton",
                              "eulaButton",
                              "keepRunningRow",
                              "notificationsRow",
                              "sendShortcutRow",
                              "fetchShortcutRow",
                              "creditsLabel",
                              "versionLabel"};
        // Below zero, so that a first row at y = 0 still passes. Each row must then lie strictly
        // lower than the one before, which also rules out two rows at the same height.
        qreal lastY = -1;
        for (const char *name : rows) {
            QQuickItem *item = findItem(root, name);
            QVERIFY2(item && item->isVisible(), name);
            // Rows may sit in different parents, where their own y values could not be compared;
            // mapping them to the root puts them on one scale.
            const qreal y = item->mapToItem(root, QPointF(0, 0)).y();
            QVERIFY2(y > lastY, name);
            lastY = y;
        }
        const QStringList labels = {"Delete All Pastes", "Log Out", "Request Account Deletion",
                                    "View Privacy Policy", "View EULA"};
        const char *buttons[] = {"deleteAllPastesButton", "logOutButton",
                                 "requestAccountDeletionButton", "privacyPolicyButton",
                                 "eulaButton"};
        // labels and buttons are parallel lists: entry i of one belongs to entry i of the other,
        // and the bound of 5 has to follow their length.
        for (int i = 0; i < 5; ++i) {
            QQuickItem *b = findItem(root, buttons[i]);
            QCOMPARE(b->property("label").toString(), labels[i]);
            QCOMPARE(b->property("verticalMargin").toReal(), 20.0);
            QCOMPARE(b->property("labelSize").toReal(), 15.0);
            QCOMPARE(b->property("innerSpacing").toReal(), 20.0);
        }
        // The auto-paste row shows the stored switch; on X11 no note stands under it.
        auto *state = root->property("settingsState").value<SettingsState *>();
        // The stored switches are not part of what showSettings() waits for, so this waits for the
        // "on" in the document before the switch is read.
        QTRY_VERIFY(state->autoPaste());
        QVERIFY(findItem(root, "autoPasteSwitch")->property("checked").toBool());
        QVERIFY(!findItem(root, "autoPasteFrontNote")->isVisible());
        QVERIFY(!findItem(root, "syncPausedNote")->isVisible());
        QCOMPARE(findItem(root, "deviceNameField")->property("text").toString(), Device::name());
        QQuickItem *row = findItem(root, "deviceNameRow");
        QQuickItem *ring = findItem(root, "storageRing");
        QQuickItem *heading = nullptr;
        // The heading is found by its text among the siblings of the device name row. Being a
        // sibling also means that its y and the row's are measured from the same parent and can be
        // compared directly.
        for (QQuickItem *item : row->parentItem()->childItems()) {
            if (item->property("text").toString() == "Storage available:")
                heading = item;
        }
        QVERIFY(heading);
        // Row, divider (8 + 1 + 8), heading (8 above), ring (8 below the heading).
        QCOMPARE(heading->y(), row->y() + row->height() + 8 + 1 + 8 + 8);
        QCOMPARE(ring->y(), heading->y() + heading->height() + 8);
    }

    void theRingTurnsRedPastNineTenths_data()
    {
        QTest::addColumn<int>("fileBytes");
        QTest::addColumn<QRgb>("colour");
        QTest::addColumn<QString>("left");
        // Plan of 10 000 bytes.
        QTest::newRow("0.9") << 9000 << SettingsState::kRingGreen << "1000.0 B";
        // 10 000 - 9100 leaves 900 bytes. Both rows leave less than 1024, which is why even the
        // 1000 of the row above is shown in B and not in KB.
        QTest::newRow("0.91") << 9100 << SettingsState::kRingRed << "900.0 B";
    }
    void theRingTurnsRedPastNineTenths()
    {
        QFETCH(int, fileBytes);
        QFETCH(QRgb, colour);
        QFETCH(QString, left);
        const TestUser user = newUser();
        // Uploaded before the screen opens, so that the file is already counted when the screen
        // asks for its storage figures.
        f->pasteFile(user, "big.bin", QByteArray(fileBytes, 'b'));
        auto view = showSettings();
        QVERIFY(view);
        QQuickItem *root = view->rootObject();
        QQuickItem *ring = findItem(root, "storageRing");
        // The divisor is the planStorage set in initTestCase(), so 9100 bytes give a fill of 0.91.
        // Changing the plan there means changing it here and in the rows above.
        QCOMPARE(ring->property("fill").toReal(), fileBytes / 10000.0);
        QCOMPARE(ring->property("color").value<QColor>().rgba(), colour);
        QCOMPARE(textOf(root, "storageLeftLabel"), left);
    }

    void withoutASettingsDocumentTheSwitchStaysOn()
    {
        newUser(std::nullopt);
        auto view = showSettings();
        QVERIFY(view);
        // The answer about the missing document is not covered by showSettings(). A polling check
        // would pass at once on the initial "on", so the test gives a late answer a fixed time to
        // do its damage before it looks.
        QTest::qWait(200);
        QVERIFY(findItem(view->rootObject(), "deleteWhenFullSwitch")->property("checked").toBool());
    }

    void theSwitchIsShownAtOnceAndWrittenToTheSettingsDocument()
    {
        const TestUser user = newUser(userFields(true, false));
        auto view = showSettings();
        QVERIFY(view);
        QQuickItem *root = view->rootObject();
        auto *state = root->property("settingsState").value<SettingsState *>();
        QTRY_VERIFY(state->autoDeleteWhenFull());
        QQuickItem *toggle = findItem(root, "deleteWhenFullSwitch");

        click(view.get(), toggle);
        // Checked without waiting: the state and the switch have to change within the click
        // itself, before the server can have answered. Only the stored document is polled.
        QVERIFY(!state->autoDeleteWhenFull());
        QVERIFY(!toggle->property("checked").toBool());
        QTRY_COMPARE_WITH_TIMEOUT(
            f->userDocument(user)["autoDeleteWhenFull"]["booleanValue"].get<bool>(), false, 10000);
        // The other field is still in the document with its old value, so the write touched only
        // the switch that was pressed.
        QCOMPARE(f->userDocument(user)["autoPaste"]["booleanValue"].get<bool>(), false);

        click(view.get(), toggle);
        QVERIFY(state->autoDeleteWhenFull());
        QVERIFY(toggle->property("checked").toBool());
        QTRY_COMPARE_WITH_TIMEOUT(
            f->userDocument(user)["autoDeleteWhenFull"]["booleanValue"].get<bool>(), true, 10000);
    }

    // The auto-paste switch is the account's: written to the settings document, and this
    // computer's sync follows it at once.
    void theAutoPasteSwitchIsWrittenAndFollowed()
    {
        const TestUser user = newUser(userFields(true, false));
        auto view = showSettings();
        QVERIFY(view);
        QQuickItem *root = view->rootObject();
        auto *state = root->property("settingsState").value<SettingsState *>();
        // Gives the stored settings time to arrive before the click. Auto-paste is off both before
        // and after they do, so there is no change to poll for.
        QTest::qWait(200);
        QVERIFY(!state->autoPaste());
        QQuickItem *toggle = findItem(root, "autoPasteSwitch");
        click(view.get(), toggle);
        QVERIFY(state->autoPaste());
        // No wait here: the sync object must have the new value by the time the click returns, not
        // once the server has confirmed the write.
        QVERIFY(DesktopIntegration::instance()->sync()->autoPaste());
        QTRY_COMPARE_WITH_TIMEOUT(f->userDocument(user)["autoPaste"]["booleanValue"].get<bool>(),
                                  true, 10000);
        click(view.get(), toggle);
        QVERIFY(!DesktopIntegration::instance()->sync()->autoPaste());
        QTRY_COMPARE_WITH_TIMEOUT(f->userDocument(user)["autoPaste"]["booleanValue"].get<bool>(),
                                  false, 10000);
    }

    // The device name: stored cleaned, and a name that cannot be one puts the old one back.
    void theDeviceNameIsEditable()
    {
        newUser();
        auto view = showSettings();
        QVERIFY(view);
        QQuickItem *root = view->rootObject();
        QObject *field = findItem(root, "deviceNameField");
        QVERIFY(field);
        QCOMPARE(field->property("maximumLength").toInt(), Device::kMaxNameLength);
        field->setProperty("text", "  Office desk  ");
        // Setting the property does not count as the end of an edit, so the signal is raised by
        // hand, as leaving the field or pressing Enter would do.
        QMetaObject::invokeMethod(field, "editingFinished");
        QCOMPARE(Device::name(), QStringLiteral("Office desk"));
        QTRY_COMPARE(field->property("text").toString(), QStringLiteral("Office desk"));
        // Nothing is left of this text once the blanks at its ends are cut off. Such a name is
        // refused, and both the device and the field have to show "Office desk" again.
        field->setProperty("text", "   ");
        QMetaObject::invokeMethod(field, "editingFinished");
        QCOMPARE(Device::name(), QStringLiteral("Office desk"));
        QCOMPARE(field->property("text").toString(), QStringLiteral("Office desk"));
    }

    void aSwitchWriteThatFailsKeepsTheNewPosition()
    {
        // No settings document: the update has nothing to update.
        newUser(std::nullopt);
        auto view = showSettings();
        QVERIFY(view);
        QStringList errors;
        // Installed only after the screen has loaded, so an error reported while loading is not
        // mistaken for the failed write.
        setUnhandledErrorHandler([&](const QString &what) { errors << what; });
        QQuickItem *toggle = findItem(view->rootObject(), "deleteWhenFullSwitch");
        click(view.get(), toggle);
        // The refused write has been reported; the switch stays where the person put it.
        QTRY_VERIFY_WITH_TIMEOUT(!errors.isEmpty(), 10000);
        QVERIFY(!toggle->property("checked").toBool());
    }

    void aSwitchPressedBeforeTheSettingsArriveKeepsItsPosition()
    {
        // Stored "on"; the person turns it off before the stored settings have arrived.
        const TestUser user = newUser(userFields(true, false));
        SettingsState state;
        // Counts the changes from here on. The press below comes before any event is processed, so
        // no answer can have overtaken it.
        QSignalSpy changes(&state, &SettingsState::changed);
        state.setAutoDeleteWhenFull(false);
        QTRY_COMPARE_WITH_TIMEOUT(
            f->userDocument(user)["autoDeleteWhenFull"]["booleanValue"].get<bool>(), false, 10000);
        // The press, the version, the stored settings and the storage figures.
        QTRY_VERIFY_WITH_TIMEOUT(changes.count() >= 4, 10000);
        // Looked at only after four changes, when the stored "on" has had its chance to overwrite
        // the press. If SettingsState comes to emit changed() more or less often, the count above
        // has to follow.
        QVERIFY(!state.autoDeleteWhenFull());
    }

    // "Delete All Pastes" asks first, with how many pastes there are and what they take; Escape
    // keeps them, Enter deletes them.
    void deleteAllPastesAsksFirst()
    {
        const TestUser user = newUser();
        f->pasteText(user, "one");
        f->pasteText(user, "two");
        auto view = showSettings();
        QVERIFY(view);
        // The dialog's texts are looked up from the window's content item, since a popup is shown
        // in the window's overlay and not beneath the page's root.
        QQuickItem *scene = view->contentItem();
        // A popup is no item of the page's: found among its objects.
        auto dialogOpen = [&] {
            QObject *dialog = view->rootObject()->findChild<QObject *>("deleteAllDialog");
            return dialog && dialog->property("visible").toBool();
        };
        // Asks the server directly instead of reading the screen. With the limit of 7, two pastes
        // leave 5, and a completed deletion brings it back to 7.
        auto pastesLeft = [&] {
            return nlohmann::json::parse(f->server.callFunction("pasteLimit", user.idToken).body)
                .at("pastesLeft")
                .get<int>();
        };
        f->toasts.clear();

        click(view.get(), button(view->rootObject(), "deleteAllPastesButton"));
        QTRY_VERIFY_WITH_TIMEOUT(dialogOpen(), 10000);
        QCOMPARE(textOf(scene, "confirmQuestion"),
                 QString("Delete all 2 pastes? This cannot be undone."));
        // A picture is saved only when the variable names a directory; an ordinary run skips both
        // the wait and the file.
        if (const QString shots = qEnvironmentVariable("QUILLORY_TEST_SHOTS"); !shots.isEmpty()) {
            QTest::qWait(400); // the card's opening settles
            view->grabWindow().save(shots + "/settings-delete-all.png");
        }
        QVERIFY2(textOf(scene, "confirmDetail").startsWith("They take "),
                 qPrintable(textOf(scene, "confirmDetail")));
        QTest::keyClick(view.get(), Qt::Key_Escape);
        QTRY_VERIFY(!dialogOpen());
        // Time for a deletion started by mistake to show itself; without it, the two checks that
        // nothing happened could pass too early.
        QTest::qWait(200);
        QCOMPARE(f->toastTexts(), QStringList{});
        QCOMPARE(pastesLeft(), 5);

        click(view.get(), button(view->rootObject(), "deleteAllPastesButton"));
        QTRY_VERIFY_WITH_TIMEOUT(dialogOpen(), 10000);
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(f->toastTexts(), QStringList{"All Pastes Deleted"}, 10000);
        QTRY_VERIFY(!dialogOpen());
        QCOMPARE(pastesLeft(), 7);
    }

    void deleteAllPastesQuestionTexts_data()
    {
        QTest::addColumn<double>("count");
        QTest::addColumn<QString>("question");
        // -1 stands for a count that is not known, and the question then leaves the number out.
        // The count is a double, but must appear without decimals: 12.0 gives "12".
        QTest::newRow("not known") << -1.0 << "Delete all pastes? This cannot be undone.";
        QTest::newRow("one") << 1.0 << "Delete the only paste? This cannot be undone.";
        QTest::newRow("several") << 12.0 << "Delete all 12 pastes? This cannot be undone.";
    }
    void deleteAllPastesQuestionTexts()
    {
        QFETCH(double, count);
        QFETCH(QString, question);
        QCOMPARE(SettingsState::deleteAllQuestion(count), question);
    }

    // With the server out of reach, no figure is drawn as a number: the reason stands in their
    // place; "Delete All Pastes" still asks, without a count, and then says it failed.
    void unreachableServerShowsTheReasonNotNumbers()
    {
        newUser();
        // The functions cannot be reached: nothing listens on the discard port.
        const QString functions = FirebaseManagerSettings::defaults().functionsBaseUrl;
        FirebaseManagerSettings::defaults().functionsBaseUrl = "http://127.0.0.1:9/demo/us";
        // showSettings() cannot be used here: it waits for a plan that never arrives and would
        // return null.
        auto view = showQml(QUrl("qrc:/Quillory/Settings.qml"));
        // Put back before the check below, which may end the test early and leave the dead address
        // to the tests after it. The page still fails further down, so it keeps the address it was
        // loaded with.
        FirebaseManagerSettings::defaults().functionsBaseUrl = functions;
        QVERIFY(view);
        QQuickItem *root = view->rootObject();
        QQuickItem *scene = view->contentItem();
        // An item that does not exist counts as not shown, so the figures may be hidden or left
        // out of the page altogether.
        auto shown = [&](const char *name) {
            QQuickItem *item = findItem(root, name);
            return item && item->isVisible();
        };
        QTRY_VERIFY_WITH_TIMEOUT(shown("storageFailureLabel"), 10000);
        QCOMPARE(textOf(root, "storageFailureLabel"), QString("Cannot reach the server"));
        QVERIFY(shown("planFailureLabel"));
        QCOMPARE(textOf(root, "planFailureLabel"), QString("Cannot reach the server"));
        for (const char *number : {"storageRing", "planStorageLabel", "pasteLimitLabel"})
            QVERIFY2(!shown(number), number);
        if (const QString shots = qEnvironmentVariable("QUILLORY_TEST_SHOTS"); !shots.isEmpty())
            view->grabWindow().save(shots + "/settings-unreachable.png");

        f->toasts.clear();
        click(view.get(), button(root, "deleteAllPastesButton"));
        QTRY_VERIFY_WITH_TIMEOUT(
            root->findChild<QObject *>("deleteAllDialog")->property("visible").toBool(), 10000);
        QCOMPARE(textOf(scene, "confirmQuestion"),
                 QString("Delete all pastes? This cannot be undone."));
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(f->toastTexts(), QStringList{"Unable to delete all pastes"},
                                  10000);
    }

    // Follows one account out and in again within a single window: tab frame, log-out, welcome
    // screen, sign-in, new tab frame. The waits on "busy" keep clicks from landing while the stack
    // is still moving between screens.
    void logOutLeavesForTheWelcomeScreenAndASignInBringsANewTabFrame()
    {
        const TestUser user = newUser();
        f->prefs->setValue("loggedIn", true);
        auto view = showQmlText(kApplication, {480, 900});
        QVERIFY(view);
        QQuickItem *root = view->rootObject();
        // The frame loads on the turn after the first frame.
        QQuickItem *frame = nullptr;
        QTRY_VERIFY((frame = findItem(root, "applicationFrame")));
        auto current = [&] { return frame->property("currentItem").value<QQuickItem *>(); };
        QTRY_COMPARE_WITH_TIMEOUT(current()->objectName(), QString("welcomeScreen"), 10000);
        QMetaObject::invokeMethod(root, "showTabFrame");
        QTRY_COMPARE(current()->objectName(), QString("mainTabView"));
        QTRY_VERIFY(!frame->property("busy").toBool());
        // Becomes null when the frame is destroyed, which is how the test later sees that logging
        // out deletes the old tab frame and does not merely cover it.
        QPointer<QQuickItem> tabFrame = current();
        click(view.get(), findItem(tabFrame, "settingsTab"));
        QTRY_VERIFY_WITH_TIMEOUT(findItem(tabFrame, "settingsScreen"), 10000);
        QTRY_COMPARE(tabFrame->property("currentIndex").toInt(), 2);
        QTest::qWait(500); // the pager's slide ends

        // The toast as this window draws it, and the screen under it at that moment.
        QString currentAtToast;
        DrawnToasts drawn(view.get());
        drawn.clear(); // toasts of earlier tests may still be on screen
        // The screen's name is taken at the moment the toast is drawn. Read after the wait, it
        // would show only where things ended, not that the welcome screen was there before the
        // toast.
        drawn.onDrawn([&](const QString &) { currentAtToast = current()->objectName(); });
        click(view.get(), button(tabFrame, "logOutButton"));
        QTRY_COMPARE_WITH_TIMEOUT(drawn.seen(), QStringList{"Logged Out"}, 10000);
        // Stops the recording, so that a toast from the sign-in below cannot overwrite the
        // captured name.
        drawn.onDrawn({});
        QCOMPARE(currentAtToast, QString("welcomeScreen"));
        // A depth of 1 means the welcome screen replaced the tab frame, leaving no screen to go
        // back to.
        QCOMPARE(frame->property("depth").toInt(), 1);
        QCOMPARE(f->prefs->value("loggedIn").toBool(), false);
        QTRY_VERIFY(!tabFrame);
        QTRY_VERIFY(!FirebaseAuth::instance().currentUser());

        // Signing in again leads to a new tab frame, on the Home tab.
        QTRY_VERIFY(!frame->property("busy").toBool());
        click(view.get(), button(current(), "signUpLoginButton"));
        QTRY_COMPARE(current()->objectName(), QString("loginScreen"));
        QTRY_VERIFY(!frame->property("busy").toBool());
        QObject *loginState = current()->property("loginState").value<QObject *>();
        QVERIFY(loginState);
        // Calls login() by name on the screen's state instead of typing into the form. Q_ARG needs
        // the exact parameter type, hence the conversion of both arguments to QString.
        QMetaObject::invokeMethod(loginState, "login",
                                  Q_ARG(QString, QString::fromStdString(user.email)),
                                  Q_ARG(QString, QString(PagesFixture::kPassword)));
        QTRY_COMPARE_WITH_TIMEOUT(current()->objectName(), QString("mainTabView"), 15000);
        QCOMPARE(frame->property("depth").toInt(), 1);
        // The old frame was left on tab 2, so index 0 shows that nothing of its position was
        // carried over.
        QCOMPARE(current()->property("currentIndex").toInt(), 0);
        QTRY_VERIFY(findItem(current(), "homeScreen"));
        QVERIFY(!findItem(current(), "settingsScreen"));
    }

    // The tab frame may discard the page while its requests, or a log-out, are under way.
    void answersAfterThePageHasGoneAreDropped()
    {
        newUser();
        f->prefs->setValue("loggedIn", true);
        f->toasts.clear();
        {
            // The state is destroyed as soon as logOut() returns, before any event is processed,
            // so every answer arrives with its owner already gone.
            SettingsState state;
            state.logOut();
        }
        // The sign-out and the preference write still finish; the navigation and its toast,
        // which need the page, do not happen.
        QTRY_VERIFY_WITH_TIMEOUT(!FirebaseAuth::instance().currentUser(), 10000);
        QTRY_COMPARE(f->prefs->value("loggedIn").toBool(), false);
        QTest::qWait(300);
        QCOMPARE(f->toastTexts(), QStringList{});
    }

    void webAddresses_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("canLaunch");
        // The expected addresses are read from the module's current settings, not repeated here.
        // Each of the three appears twice, once with a browser that accepts it and once without.
        const auto &s = ModuleSettings::current();
        QTest::newRow("account deletion")
            << "requestAccountDeletionButton" << s.accountDeletionUrl << true;
        QTest::newRow("privacy policy") << "privacyPolicyButton" << s.privacyPolicyUrl << true;
        QTest::newRow("EULA") << "eulaButton" << s.eulaUrl << true;
        QTest::newRow("account deletion, no browser")
            << "requestAccountDeletionButton" << s.accountDeletionUrl << false;
        QTest::newRow("privacy policy, no browser")
            << "privacyPolicyButton" << s.privacyPolicyUrl << false;
        QTest::newRow("EULA, no browser") << "eulaButton" << s.eulaUrl << false;
    }
    void webAddresses()
    {
        QFETCH(QString, button);
        QFETCH(QString, url);
        QFETCH(bool, canLaunch);
        QStringList asked, launched, errors;
        // Stands in for the platform's side of the launcher. "canLaunch" is answered with the
        // row's flag and any other method is recorded as a launch, so the test sees which question
        // was asked and whether a launch followed.
        f->messenger.setMethodHandler(
            contract::url_launcher::kChannel,
            [&](const std::string &method, const nlohmann::json &args, engine::MethodReply reply) {
                const QString address = QString::fromStdString(args.at("url").get<std::string>());
                if (method == "canLaunch") {
                    asked << address;
                    reply.success(canLaunch);
                } else {
                    launched << address;
                    reply.success(true);
                }
            });
        setUnhandledErrorHandler([&](const QString &what) { errors << what; });
        newUser();
        auto view = showSettings();
        QVERIFY(view);
        f->toasts.clear();
        // The local QString named button hides the helper function, so the helper is called with
        // its global scope.
        QQuickItem *target = ::button(view->rootObject(), qPrintable(button));
        // The page scrolls: bring the button into view first.
        auto *scroller = findItem(view->rootObject(), "settingsScroller");
        // Scrolls to the very end, but never to a negative position: content 1200 high in a view
        // of 900 gives 300, and content that fits gives 0.
        scroller->setProperty(
            "contentY",
            std::max(0.0, scroller->property("contentHeight").toReal() - scroller->height()));
        QTest::qWait(50);
        click(view.get(), target);
        // The whole list is compared, so the address must be asked about exactly once, and before
        // anything is launched.
        QTRY_COMPARE(asked, QStringList{url});
        if (canLaunch) {
            QTRY_COMPARE(launched, QStringList{url});
            QCOMPARE(errors, QStringList());
            QCOMPARE(f->toastTexts(), QStringList{});
        } else {
            // The console line stays, and the user, who pressed the button, is told.
            QTRY_COMPARE(errors, QStringList{"Could not launch " + url});
            QTRY_COMPARE(f->toastTexts(), QStringList{"Cannot open " + url});
            // Needs no wait of its own: the error and the toast have already been seen, so the
            // decision not to launch has been made.
            QCOMPARE(launched, QStringList());
        }
    }
};

// Runs the private slots in the order they are declared. The moc include that follows is needed
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
