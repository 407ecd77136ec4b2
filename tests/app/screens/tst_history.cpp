// The recent pastes screen: its title numbers and item texts, and the screen itself against a
// real quillory-server (listing, tap to copy, swipe to delete, a fresh load for every new page).
#include "history_state.h"
#include "pages_fixture.h"
#include "screen_test_support.h"

#include "cloud/encrypt.h"
#include "cloud/expire.h"

#include <QClipboard>
#include <QDir>
#include <QMimeData>
#include <QPointer>
#include <QQmlProperty>
#include <QQuickStyle>
#include <QSignalSpy>
#include <QtTest>

using namespace quillory;
using namespace quillory::testsupport;

// Checks the pure formatting functions with data rows, then HistoryState on its own, then the QML
// pages driven by simulated clicks and drags. One PagesFixture, with the server, the documents
// folder and the recorded toasts, lives for the whole run. Tests that talk to the server sign in
// an account of their own, so their lists and counts start from nothing. Pastes are stored before
// the state or page is made, because loading starts at creation. Answers arrive through the event
// loop, so a test waits for loading to end before it reads rows.
Q_DECLARE_METATYPE(quillory::Paste)

namespace {

// Do not take row order from this list: theScreenShowsTheListInOrder sorts it by y before it
// speaks of a first row.
QList<QQuickItem *> pasteItems(QQuickItem *root)
{
    return findItems(root, "pasteItem");
}

// The SwipeDelegate's swipe group ("swipe.position", "swipe.complete").
QVariant swipeProperty(QQuickItem *item, const char *name)
{
    // QObject::property() knows no dotted names, so the path into the group goes through
    // QQmlProperty. A path that does not resolve gives an invalid QVariant, which would read as
    // 0.0 or false.
    return QQmlProperty::read(item, QStringLiteral("swipe.") + name);
}

QString itemPasteId(QQuickItem *item)
{
    return item->property("pasteId").toString();
}

QString itemText(QQuickItem *item, const char *name)
{
    // A missing label reads as an empty string, so a comparison with real text fails instead of
    // crashing on a null item.
    QQuickItem *label = findItem(item, name);
    return label ? label->property("text").toString() : QString();
}

// How many pastes the server holds for the user, from its own count.
int storedPastes(const PagesFixture &f, const TestUser &user)
{
    // The count is the limit minus what is left: with a limit of 20 and 17 left the user has 3
    // stored. It asks the server directly, so it sees a deletion only once the server has carried
    // it out, not when the row leaves the list.
    const HttpResponse r = f.server.callFunction("pasteLimit", user.idToken);
    const auto answer = nlohmann::json::parse(r.body);
    return answer.at("pasteLimit").get<int>() - answer.at("pastesLeft").get<int>();
}

} // namespace

// The slots share the fixture and the signed-in user, so the order of cleanup matters: each test
// ends signed out, and the fixture goes only after the last one.
class TestHistory : public QObject
{
    Q_OBJECT
    std::unique_ptr<PagesFixture> f;
    // Raised before each use, so no two tests share an account and the pastes in it.
    int userCount = 0;

    TestUser newUser()
    {
        return f->signIn("history" + std::to_string(++userCount) + "@example.com");
    }

    // The screen with its list loaded; null when it did not load.
    std::unique_ptr<QQuickView> showHistory()
    {
        // Null stands for two failures, a page that did not load and a list still loading after 15
        // seconds, so callers check the view before they touch it. The view owns the item tree:
        // items found in it must not be used after the view is gone.
        auto view = showQml(QUrl("qrc:/Quillory/History.qml"));
        if (!view)
            return nullptr;
        auto *state = view->rootObject()->property("historyState").value<HistoryState *>();
        if (!QTest::qWaitFor([&] { return !state->loading(); }, 15000))
            return nullptr;
        return view;
    }

private slots:
    void initTestCase()
    {
        // The style has to be chosen before the first QML that imports Qt Quick Controls is
        // loaded; set later, it has no effect on the pages.
        QQuickStyle::setStyle("Material");
        f = std::make_unique<PagesFixture>();
    }
    void cleanupTestCase() { f.reset(); }
    // Qt Test runs this after every test function and every data row, also after a failed one, so
    // a user never stays signed in for the next. It runs as well after the formatting tests, which
    // sign nobody in.
    void cleanup() { f->signOut(); }

    // -- what the screen shows, without a server --

    void titleNumbers_data()
    {
        // The numbers are doubles, and the title shows limit minus left over limit, each cut to a
        // whole number. The fetch count follows the limit alone.
        QTest::addColumn<double>("limit");
        QTest::addColumn<double>("left");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("fetched");
        // With nothing left of 20 the title counts 20 - 0 = 20 used. These are also the numbers a
        // state shows before its first answer.
        QTest::newRow("at creation") << 20.0 << 0.0 << "Recent Pastes (20/20)" << 20;
        QTest::newRow("five left") << 20.0 << 5.0 << "Recent Pastes (15/20)" << 20;
        // 20.7 - 0.5 = 20.2 is cut to 20, and the limit 20.7 is cut to 20 for both the title and
        // the fetch count.
        QTest::newRow("fractions cut after subtracting")
            << 20.7 << 0.5 << "Recent Pastes (20/20)" << 20;
        // The difference is not clamped at zero: 20 - 22 shows as -2.
        QTest::newRow("more left than the limit") << 20.0 << 22.0 << "Recent Pastes (-2/20)" << 20;
        QTest::newRow("the failed call's fallback") << 1.0 << 0.0 << "Recent Pastes (1/1)" << 1;
        // 0.5 - 1.0 = -0.5 is cut toward zero. Rounding down would show -1, and printing the cut
        // double as it is could show -0.
        QTest::newRow("cut toward zero, no minus zero") << 0.5 << 1.0 << "Recent Pastes (0/0)" << 0;
    }
    void titleNumbers()
    {
        QFETCH(double, limit);
        QFETCH(double, left);
        QFETCH(QString, title);
        QFETCH(int, fetched);
        // Both functions are static and work from the numbers alone, so these rows need neither a
        // state nor a user.
        QCOMPARE(HistoryState::titleFor(limit, left), title);
        QCOMPARE(HistoryState::fetchCountFor(limit), fetched);
    }

    void itemTexts_data()
    {
        // A Paste can be a test column because of the Q_DECLARE_METATYPE near the top; QFETCH must
        // name the same type as the column.
        QTest::addColumn<Paste>("paste");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        // TZ=UTC for this test (see CMakeLists.txt).
        const double march5 = 1709629620000; // 5 March 2024 09:07 UTC
        // The values are positional: content, type, id, an unset field, the post date in
        // milliseconds, an unset field, the size and one more unset field. A new member in the
        // middle of Paste would shift them. The size of 12 is set on purpose, as a text paste must
        // not show it.
        Paste text{QString("hello"), QString("text"), "t1", {}, march5, {}, 12, {}};
        // 1700000000000 ms is 14 November 2023 22:13:20 UTC; the subtitle drops the seconds.
        Paste file{QString("report.pdf"), QString("file"), "f1", {}, 1700000000000, {}, 2048, {}};
        Paste fractionalSize = file;
        fractionalSize.storageUsed = 2048.9;
        // Only the type "file" brings a size into the subtitle, so the 99 of this "link" paste
        // stays out of the expected text.
        Paste otherType{QString("odd.bin"), QString("link"), "o1", {}, march5, {}, 99, {}};
        Paste bare;
        bare.id = "b1";
        // Hours and minutes carry no leading zero: 09:07 is shown as 9:7.
        QTest::newRow("text paste") << text << "Pasted Text: hello"
                                    << "Post Date: 3/5/2024 9:7";
        QTest::newRow("file paste shows its size") << file << "Pasted File: report.pdf"
                                                   << "Post Date: 11/14/2023 22:13 | Size:2048";
        QTest::newRow("size cut toward zero") << fractionalSize << "Pasted File: report.pdf"
                                              << "Post Date: 11/14/2023 22:13 | Size:2048";
        QTest::newRow("another type is titled as a file, without a size")
            << otherType << "Pasted File: odd.bin"
            << "Post Date: 3/5/2024 9:7";
        // Every optional field is unset here. A missing type is titled as a file, and a missing
        // date counts as 0 ms, the start of 1970.
        QTest::newRow("no text, no type, no date") << bare << "Pasted File: "
                                                   << "Post Date: 1/1/1970 0:0";
    }
    void itemTexts()
    {
        QFETCH(Paste, paste);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QCOMPARE(PasteListModel::titleFor(paste), title);
        QCOMPARE(PasteListModel::subtitleFor(paste), subtitle);
    }

    void aPostDateNoCalendarHoldsStillShowsTheItem()
    {
        // 1e300 ms is far beyond what a 64-bit integer holds (about 9.2e18), so no date can be
        // made from it. The prefix stays and the date after it is empty.
        Paste paste{QString("x"), QString("text"), "p1", {}, 1e300, {}, 0, {}};
        QCOMPARE(PasteListModel::subtitleFor(paste), QString("Post Date: "));
    }

    // -- against quillory-server --

    void listsNewestFirstWithTitlesAndSizes()
    {
        const TestUser user = newUser();
        // Each paste is stored before the next one begins, which fixes the order of the post dates
        // that the checks below rely on.
        f->pasteText(user, "first text");
        const QByteArray bytes(2048, 'x');
        f->pasteFile(user, "report.pdf", bytes);
        f->pasteText(user, "third text");

        // Requests start here, but their answers are handled by the event loop, which does not run
        // before the QTRY below. That is why the three checks that follow see the state as it was
        // created.
        HistoryState state;
        // At creation, before any answer: loading, the default numbers, nothing listed.
        QVERIFY(state.loading());
        QCOMPARE(state.title(), QString("Recent Pastes (20/20)"));
        QCOMPARE(state.pastes()->rowCount(), 0);

        QTRY_VERIFY_WITH_TIMEOUT(!state.loading(), 15000);
        // Three pastes are stored out of 20, so the server reports 17 left and the title shows 20
        // - 17 = 3.
        QCOMPARE(state.title(), QString("Recent Pastes (3/20)"));
        const QList<Paste> &pastes = state.pastes()->pastes();
        QCOMPARE(pastes.size(), 3);
        QCOMPARE(pastes[0].textContent, QString("third text"));
        QCOMPARE(pastes[1].textContent, QString("report.pdf"));
        QCOMPARE(pastes[2].textContent, QString("first text"));
        // The comparison is strict: two pastes with the same date would fail here, since their
        // order would mean nothing.
        QVERIFY(*pastes[0].postDate > *pastes[1].postDate);
        QVERIFY(*pastes[1].postDate > *pastes[2].postDate);

        // The list shows from the documents at once: the file is fetched only when tapped.
        QVERIFY(!pastes[1].fileContent);
        QVERIFY(!QDir(f->documents.path() + "/Quillory/" + pastes[1].id).exists());

        auto *model = state.pastes();
        // Reads through data() and the roles, the way a view does, rather than from the Paste
        // structs.
        auto row = [&](int i, int role) { return model->data(model->index(i), role).toString(); };
        QCOMPARE(row(0, PasteListModel::TitleRole), QString("Pasted Text: third text"));
        QCOMPARE(row(1, PasteListModel::TitleRole), QString("Pasted File: report.pdf"));
        QCOMPARE(row(2, PasteListModel::TitleRole), QString("Pasted Text: first text"));
        // The expected date comes from the same conversion the subtitle uses, so this checks that
        // the right paste's date is shown. The date format itself is pinned by itemTexts.
        QCOMPARE(row(0, PasteListModel::SubtitleRole),
                 "Post Date: " + Expire::covertTimeToReadable(*pastes[0].postDate));
        QCOMPARE(row(1, PasteListModel::SubtitleRole),
                 "Post Date: " + Expire::covertTimeToReadable(*pastes[1].postDate) +
                     " | Size:2048");
        QCOMPARE(row(1, PasteListModel::PasteIdRole), pastes[1].id);
    }

    // A paste limit that cannot be had is not shown as numbers: the title has none, and the
    // reason is there instead.
    void unreachableFunctionsShowTheReasonNotNumbers()
    {
        newUser();
        const QString functions = FirebaseManagerSettings::defaults().functionsBaseUrl;
        // The settings are shared by the whole process, so the bad address is in place only while
        // the state is made, which is when the limit call takes it. It is put back before the
        // waiting check, because a failing QTRY returns from the function and would leave later
        // tests without functions.
        FirebaseManagerSettings::defaults().functionsBaseUrl = "http://127.0.0.1:9/demo/us";
        HistoryState state;
        FirebaseManagerSettings::defaults().functionsBaseUrl = functions;
        QTRY_COMPARE_WITH_TIMEOUT(state.limitFailure(), QString("Cannot reach the server"), 10000);
        QCOMPARE(state.title(), QString("Recent Pastes"));
    }

    void theScreenShowsTheListInOrder()
    {
        const TestUser user = newUser();
        f->pasteText(user, "older");
        // The third argument is the device name. The paste before it has none, which gives one row
        // with a device line and one without.
        f->pasteFile(user, "photo.png", QByteArray(3000, 'p'), "Work laptop");
        auto view = showHistory();
        QVERIFY(view);
        QQuickItem *root = view->rootObject();
        QCOMPARE(itemText(root, "titleLabel"), QString("Recent Pastes (2/20)"));
        QVERIFY(!findItem(root, "loadingIndicator")->isVisible());
        QVERIFY(!findItem(root, "noPastesLabel")->isVisible());
        const auto items = pasteItems(root);
        QCOMPARE(items.size(), 2);
        // The order of items in the tree need not be their order on screen, so the rows are sorted
        // by their vertical position.
        std::vector<QQuickItem *> sorted(items.begin(), items.end());
        std::sort(sorted.begin(), sorted.end(),
                  [](QQuickItem *a, QQuickItem *b) { return a->y() < b->y(); });
        QCOMPARE(itemText(sorted[0], "pasteTitle"), QString("Pasted File: photo.png"));
        QVERIFY(itemText(sorted[0], "pasteSubtitle").endsWith(" | Size:3000"));
        QCOMPARE(itemText(sorted[1], "pasteTitle"), QString("Pasted Text: older"));
        QVERIFY(!itemText(sorted[1], "pasteSubtitle").contains("Size"));
        // Where a paste came from, when it says; a paste from before devices has no such line.
        QQuickItem *device = findItem(sorted[0], "pasteDevice");
        QVERIFY(device && device->isVisible());
        QCOMPARE(device->property("text").toString(), QString("from Work laptop"));
        // The label exists in every row and is only hidden when there is no device.
        QVERIFY(!findItem(sorted[1], "pasteDevice")->isVisible());
    }

    // A file paste that cannot be copied: sealed under another password's key, or with a name
    // that opens under this one but names no file. Its row says why, and it is never downloaded.
    void aPasteThatCannotBeCopiedShowsWhy_data()
    {
        QTest::addColumn<bool>("earlierPassword");
        QTest::addColumn<QString>("sealedName");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shot");
        QTest::newRow("an earlier password's") << true << "plans.pdf"
                                               << "Pasted File: Encrypted with an earlier password"
                                               << "recent-locked.png";
        QTest::newRow("an empty name") << false << ""
                                       << "Pasted File: Sent without a usable file name"
                                       << "recent-no-name.png";
        QTest::newRow("dot dot") << false << ".."
                                 << "Pasted File: Sent without a usable file name"
                                 << "";
    }

    void aPasteThatCannotBeCopiedShowsWhy()
    {
        QFETCH(bool, earlierPassword);
        QFETCH(QString, sealedName);
        QFETCH(QString, title);
        QFETCH(QString, shot);
        const TestUser user = newUser();
        // Two keys that differ in every byte: a name sealed under the second cannot be opened with
        // the first.
        contract::file_crypto::Key mine{}, earlier{};
        mine.fill(1);
        earlier.fill(2);
        // Set before the page is made, since the rows are opened with this key as the list loads.
        // For the names sealed with it, opening succeeds, and the bad name alone is what makes the
        // row uncopyable.
        Encrypt::setFileKeyForTesting(mine);
        const std::string id =
            f->pasteSealedFile(user, earlierPassword ? earlier : mine, sealedName, "old plans");
        auto view = showHistory();
        QVERIFY(view);
        const auto items = pasteItems(view->rootObject());
        QCOMPARE(items.size(), 1);
        QCOMPARE(itemText(items[0], "pasteTitle"), title);
        // A downloaded file would have its folder here, under the paste's id.
        QVERIFY(
            !QFileInfo::exists(f->documents.filePath("Quillory/" + QString::fromStdString(id))));
        // Pictures are saved only when the variable names a folder. The "dot dot" row gives no
        // picture name, as its title is the same as that of the empty name.
        if (const QByteArray shots = qgetenv("QUILLORY_SHOT_DIR");
            !shots.isEmpty() && !shot.isEmpty())
            view->grabWindow().save(QString::fromLocal8Bit(shots) + "/" + shot);
        // The key is static, and cleanup() only signs out, so it has to be taken out here or later
        // tests would open names with it.
        Encrypt::setFileKeyForTesting(std::nullopt);
    }

    void showsTheSpinnerUntilTheListArrives()
    {
        newUser();
        auto view = showQml(QUrl("qrc:/Quillory/History.qml"));
        QVERIFY(view);
        QQuickItem *root = view->rootObject();
        auto *state = root->property("historyState").value<HistoryState *>();
        // The list may already have arrived by the time the view is returned, so the spinner is
        // checked only if the state is still loading. The wait below holds in both cases.
        if (state->loading()) {
            QVERIFY(findItem(root, "loadingIndicator")->isVisible());
            QVERIFY(!findItem(root, "noPastesLabel")->isVisible());
        }
        QTRY_VERIFY_WITH_TIMEOUT(!findItem(root, "loadingIndicator")->isVisible(), 15000);
    }

    void anEmptyAccountShowsNoPastesFound()
    {
        newUser();
        auto view = showHistory();
        QVERIFY(view);
        QQuickItem *root = view->rootObject();
        QVERIFY(findItem(root, "noPastesLabel")->isVisible());
        QCOMPARE(itemText(root, "noPastesLabel"), QString("No Pastes Found"));
        // The size is read from the label's font value, which pins 20 pixels rather than points.
        QCOMPARE(findItem(root, "noPastesLabel")->property("font").value<QFont>().pixelSize(), 20);
        QCOMPARE(itemText(root, "titleLabel"), QString("Recent Pastes (0/20)"));
        QVERIFY(!findItem(root, "pasteList")->isVisible());
    }

    void swipingTheOnlyItemAwayShowsNoPastesFoundBeforeTheCloudHearsOfIt()
    {
        const TestUser user = newUser();
        f->pasteText(user, "only one");
        auto view = showHistory();
        QVERIFY(view);
        QQuickItem *root = view->rootObject();
        auto *state = root->property("historyState").value<HistoryState *>();
        // value(0) gives null for an empty list, where operator[] would assert, so the check below
        // reports a missing row.
        QQuickItem *item = pasteItems(root).value(0);
        QVERIFY(item);

        bool labelShownAtRemoval = false;
        // No real count is -1, so if the signal never comes the comparison with 1 fails.
        int storedAtRemoval = -1;
        // The handler runs inside the model's signal, so it records the very moment of removal:
        // the label must already show while the server still counts one paste. Asking later could
        // not tell which came first.
        connect(state->pastes(), &PasteListModel::countChanged, this, [&] {
            labelShownAtRemoval = findItem(root, "noPastesLabel")->isVisible();
            storedAtRemoval = storedPastes(*f, user);
        });
        // From 90% of the width to 5% is a drag to the left well past half way, which completes
        // the swipe.
        dragAcross(view.get(), item, 0.9, 0.05);
        QTRY_COMPARE(state->pastes()->rowCount(), 0);
        QVERIFY(labelShownAtRemoval);
        QCOMPARE(storedAtRemoval, 1);
        QVERIFY(findItem(root, "noPastesLabel")->isVisible());
        // The title keeps the numbers it was created with.
        QCOMPARE(itemText(root, "titleLabel"), QString("Recent Pastes (1/20)"));
        // The deletion reaches the cloud in the background.
        QTRY_COMPARE_WITH_TIMEOUT(storedPastes(*f, user), 0, 10000);
    }

    void theDeleteBackgroundShowsWhileSwiping()
    {
        const TestUser user = newUser();
        f->pasteText(user, "keep me");
        auto view = showHistory();
        QVERIFY(view);
        QQuickItem *item = pasteItems(view->rootObject()).value(0);
        QVERIFY(item);
        // The drag covers 30% of the width, less than half, and the button stays down so that the
        // uncovered background can be looked at.
        dragAcross(view.get(), item, 0.9, 0.6, /*release=*/false);
        // The position runs from 0 to -1 for a swipe to the left. A 30% drag gives at most about
        // -0.3, less the distance used up before a drag starts, so the bound is kept loose.
        QVERIFY(swipeProperty(item, "position").toReal() < -0.1);
        QQuickItem *background = findItem(view->rootObject(), "deleteBackground");
        QVERIFY(background);
        QVERIFY(background->isVisible());
        QCOMPARE(background->property("color").value<QColor>(), QColor("red"));
        QQuickItem *symbol = findItem(background, "deleteSymbol");
        QCOMPARE(symbol->property("name").toString(), QString("delete"));
        QCOMPARE(symbol->property("color").value<QColor>(), QColor("white"));
        // The symbol sits at the right edge, uncovered by the item sliding left.
        QVERIFY(symbol->mapToScene({0, 0}).x() > item->mapToScene({item->width() * 0.75, 0}).x());
        // The button has been down since dragAcross returned; it is let go where the drag stopped,
        // so the release adds no movement.
        QTest::mouseRelease(view.get(), Qt::LeftButton, {}, scenePoint(item, 0.6), 100);
        // Let go short of half way: the item slides back and stays.
        QTRY_COMPARE(swipeProperty(item, "position").toReal(), 0.0);
        QCOMPARE(pasteItems(view->rootObject()).size(), 1);
    }

    void aSwipeFromLeftToRightDoesNothing()
    {
        const TestUser user = newUser();
        f->pasteText(user, "stays");
        auto view = showHistory();
        QVERIFY(view);
        QQuickItem *root = view->rootObject();
        QQuickItem *item = pasteItems(root).value(0);
        QVERIFY(item);
        // Cleared so that the last check sees only toasts from the drag.
        f->toasts.clear();
        dragAcross(view.get(), item, 0.05, 0.95);
        // Nothing is expected to happen, so there is no signal to wait for; the pause gives a
        // toast, a slide or a deletion time to show up.
        QTest::qWait(300);
        QCOMPARE(swipeProperty(item, "position").toReal(), 0.0);
        QVERIFY(!swipeProperty(item, "complete").toBool());
        QCOMPARE(pasteItems(root).size(), 1);
        QCOMPARE(itemText(pasteItems(root)[0], "pasteTitle"), QString("Pasted Text: stays"));
        QCOMPARE(storedPastes(*f, user), 1);
        // A drag is no tap: nothing is copied.
        QCOMPARE(f->toastTexts(), QStringList{});
    }

    void aTapCopiesThePasteAgain()
    {
        const TestUser user = newUser();
        f->pasteText(user, "copied again");
        f->pasteFile(user, "notes.txt", "file body");
        auto view = showHistory();
        QVERIFY(view);
        QQuickItem *root = view->rootObject();
        const auto items = pasteItems(root);
        QCOMPARE(items.size(), 2);
        QQuickItem *fileItem = nullptr;
        QQuickItem *textItem = nullptr;
        // The conditional picks which of the two pointers to assign, so each row is found by its
        // title and not by its place in the list.
        for (QQuickItem *item : items)
            (itemText(item, "pasteTitle").startsWith("Pasted File") ? fileItem : textItem) = item;
        QVERIFY(fileItem && textItem);

        f->toasts.clear();
        click(view.get(), textItem);
        QTRY_COMPARE(f->toastTexts().size(), 1);
        QCOMPARE(f->toastTexts()[0], QString("Copied Text"));
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), QString("copied again"));

        click(view.get(), fileItem);
        // The second toast marks the end of the download, so the file's local path is read only
        // after it.
        QTRY_COMPARE(f->toastTexts().size(), 2);
        QCOMPARE(f->toastTexts()[1], QString("Copied File"));
        // The downloaded copy in the documents folder goes on the clipboard as a file.
        auto *state = root->property("historyState").value<HistoryState *>();
        // Looked up after the tap, because the local path is empty until the file has been
        // fetched.
        const Paste *file = state->pastes()->find(itemPasteId(fileItem));
        QVERIFY(file && file->fileContent);
        // The slash at the end keeps a neighbouring folder whose name merely begins the same from
        // passing.
        QVERIFY(file->fileContent->startsWith(f->documents.path() + "/"));
        QFile local(*file->fileContent);
        QVERIFY(local.open(QIODevice::ReadOnly));
        QCOMPARE(local.readAll(), QByteArray("file body"));
        QTRY_VERIFY(QGuiApplication::clipboard()->mimeData()->hasUrls());
        QCOMPARE(QGuiApplication::clipboard()->mimeData()->urls(),
                 QList<QUrl>{QUrl::fromLocalFile(*file->fileContent)});
    }

    // The tab frame makes a new page whenever its tab comes into view: each page fetches anew.
    void recentThenSettingsThenRecentLoadsTheListTwice()
    {
        const TestUser user = newUser();
        f->pasteText(user, "before");
        auto view = showQml(QUrl("qrc:/Quillory/MainTabView.qml"));
        QVERIFY(view);
        QQuickItem *frame = view->rootObject();
        // Searched anew on each call, because the page is replaced when the tab changes. It is
        // null while no such page exists, so callers test it before asking for loading().
        auto currentState = [&] {
            QQuickItem *page = findItem(frame, "historyScreen");
            return page ? page->property("historyState").value<HistoryState *>() : nullptr;
        };
        click(view.get(), findItem(frame, "recentTab"));
        QTRY_VERIFY_WITH_TIMEOUT(currentState() && !currentState()->loading(), 15000);
        // A QPointer turns null when its object is destroyed, so the later check proves that the
        // old state is gone and cannot supply the second list.
        QPointer<HistoryState> first = currentState();
        QCOMPARE(first->pastes()->rowCount(), 1);

        click(view.get(), findItem(frame, "settingsTab"));
        QTRY_VERIFY(findItem(frame, "settingsScreen"));
        QTRY_VERIFY(!first);
        // Stored only after the old page has gone, so a list with two rows can only come from a
        // new fetch.
        f->pasteText(user, "after");
        click(view.get(), findItem(frame, "recentTab"));
        QTRY_VERIFY(currentState());
        QTRY_VERIFY_WITH_TIMEOUT(!currentState()->loading(), 15000);
        QCOMPARE(currentState()->pastes()->rowCount(), 2);
        QCOMPARE(currentState()->pastes()->pastes()[0].textContent, QString("after"));
        QCOMPARE(itemText(findItem(frame, "historyScreen"), "titleLabel"),
                 QString("Recent Pastes (2/20)"));
    }

    void resultsForAPageThatHasGoneAreDropped()
    {
        const TestUser user = newUser();
        f->pasteText(user, "late");
        {
            HistoryState state;
        }
        // The answers to the limit and list requests of the destroyed state come and go without
        // touching it.
        QTest::qWait(500);
        // A second state for the same user must load normally after the first one was dropped in
        // mid-request.
        HistoryState next;
        QTRY_VERIFY_WITH_TIMEOUT(!next.loading(), 15000);
        QCOMPARE(next.pastes()->rowCount(), 1);
    }

    void removingPastesById()
    {
        const TestUser user = newUser();
        f->pasteText(user, "a");
        f->pasteText(user, "b");
        f->pasteText(user, "c");
        HistoryState state;
        QTRY_VERIFY_WITH_TIMEOUT(!state.loading(), 15000);
        // The list is newest first, c, b, a, so index 1 is "b".
        const QString middle = state.pastes()->pastes()[1].id;
        QSignalSpy removed(state.pastes(), &QAbstractItemModel::rowsRemoved);
        state._removePaste(middle);
        // Gone at once, and only that row.
        QCOMPARE(removed.count(), 1);
        // The arguments of rowsRemoved are parent, first and last, so this is the first removed
        // row.
        QCOMPARE(removed[0][1].toInt(), 1);
        QCOMPARE(state.pastes()->rowCount(), 2);
        QCOMPARE(state.pastes()->pastes()[0].textContent, QString("c"));
        QCOMPARE(state.pastes()->pastes()[1].textContent, QString("a"));
        // The title keeps the count from loading, 3, though two rows are left; only the server's
        // count goes down to 2.
        QCOMPARE(state.title(), QString("Recent Pastes (3/20)"));
        QTRY_COMPARE_WITH_TIMEOUT(storedPastes(*f, user), 2, 10000);
    }
};

// The pages and the clipboard need a GUI application, which this macro sets up. The class is
// defined in this .cpp, so its .moc has to be included below it.
QTEST_MAIN(TestHistory)
#include "tst_history.moc"
