// Pictures of the recent pastes screen (a list of text and file pastes, one of them without a
// usable name, and an item caught mid-swipe) and of the settings screen (the whole page, its
// desktop rows included), each against a real quillory-server with a user who has pastes. Run on a
// display with real rendering (xcb on Xvfb): scripts/screenshots-pages.sh.
//
//   shoot_pages <output folder>
#include "desktop/desktop_integration.h"
#include "global_shortcuts_plugin.h"
#include "history_state.h"
#include "other_x_client.h"
#include "pages_fixture.h"
#include "screen_test_support.h"
#include "settings_state.h"

#include "platform/app_info.h"
#include "quillory/build_settings.h"

#include <QGuiApplication>
#include <QQuickStyle>

#include <iostream>

using namespace quillory;
using namespace quillory::testsupport;

namespace {

bool save(QQuickView &view, const QString &path)
{
    QTest::qWait(400); // animations of the last step settle
    const QImage image = view.grabWindow();
    if (image.isNull() || !image.save(path)) {
        std::cerr << "could not write " << path.toStdString() << std::endl;
        return false;
    }
    std::cout << "wrote " << path.toStdString() << std::endl;
    return true;
}

// The page inside the root's theme, as the application frame shows it.
std::unique_ptr<QQuickView> showPage(const char *type, QSize size)
{
    return showQmlText(QByteArray(R"(
        import QtQuick
        import QtQuick.Controls.Material
        import Quillory
        Item {
            Material.theme: Material.Light
            Material.accent: Theme.accent
            Material.primary: Theme.accent
            property Item page: child
            )") + type + R"( { id: child; anchors.fill: parent }
        })",
                       size);
}

QObject *pageState(QQuickView &view, const char *name)
{
    return view.rootObject()
        ->property("page")
        .value<QQuickItem *>()
        ->property(name)
        .value<QObject *>();
}

bool waitFor(const std::function<bool()> &condition, const char *what)
{
    if (QTest::qWaitFor(condition, 20000))
        return true;
    std::cerr << "timed out waiting for " << what << std::endl;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::cerr << "usage: shoot_pages <output folder>" << std::endl;
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QQuickStyle::setStyle("Material");

    try {
        LocalServerOptions options;
        options.planStorage = 1'000'000;
        PagesFixture f(options);
        // Into the fixture's module context, which the settings page reads.
        AppInfo::setInstance({"Quillory", "Quillory", build::kProductVersion});
        const TestUser user = f.signIn("ada@example.com");
        const std::string target = "/v1/projects/" + f.server.projectId() +
                                   "/databases/(default)/documents/users/" + user.localId;
        httpRequest(
            f.server.port(), "PATCH", target,
            {{"authorization", "Bearer " + user.idToken}, {"content-type", "application/json"}},
            R"({"fields":{"storageUsed":{"doubleValue":0},"autoPaste":{"booleanValue":false},)"
            R"("autoDeleteWhenFull":{"booleanValue":true}}})");
        // Most from the account's computers; one from before devices were recorded.
        f.pasteText(user, "Meeting moved to 3 pm, room 4.12");
        // Sealed under this device's file key, but its name opens empty: listed with the reason.
        contract::file_crypto::Key fileKey{};
        fileKey.fill(7);
        Encrypt::setFileKeyForTesting(fileKey);
        f.pasteSealedFile(user, fileKey, QString(), QByteArray(12'288, 'n'), "Work laptop");
        f.pasteFile(user, "quarterly-report.pdf", QByteArray(254'321, 'r'), "Office desktop");
        f.pasteText(user, "https://example.com/shared/notes", "Work laptop");
        f.pasteFile(user, "holiday.jpg", QByteArray(87'040, 'j'), "Work laptop");
        f.pasteText(user, "The quick brown fox jumps over the lazy dog", "Office desktop");

        auto history = showPage("History", {480, 800});
        if (!history)
            return 1;
        auto *state = qobject_cast<HistoryState *>(pageState(*history, "historyState"));
        if (!waitFor([&] { return !state->loading(); }, "the list"))
            return 1;
        if (!save(*history, out.filePath("history.png")))
            return 1;

        QList<QQuickItem *> items = findItems(history->rootObject(), "pasteItem");
        std::sort(items.begin(), items.end(),
                  [](QQuickItem *a, QQuickItem *b) { return a->y() < b->y(); });
        if (items.size() < 2)
            return 1;
        dragAcross(history.get(), items[1], 0.9, 0.45, /*release=*/false);
        if (!save(*history, out.filePath("history-swipe.png")))
            return 1;
        dragAcross(history.get(), items[1], 0.45, 0.9);
        history.reset();

        // The desktop rows as the program shows them: the shortcuts taken on this display.
        plugins::registerGlobalShortcutsPlugin(&f.messenger);
        DesktopIntegration *desktop = DesktopIntegration::instance();
        int answered = 0;
        QObject::connect(desktop, &DesktopIntegration::changed, [&] { ++answered; });
        desktop->start();
        if (!waitFor([&] { return answered >= 2; }, "the shortcuts"))
            return 1;
        auto settings = showPage("Settings", {480, 1300});
        if (!settings)
            return 1;
        auto *settingsState = qobject_cast<SettingsState *>(pageState(*settings, "settingsState"));
        if (!waitFor(
                [&] {
                    return settingsState->planStorage() == 1'000'000 &&
                           !settingsState->version().isEmpty();
                },
                "the storage numbers"))
            return 1;
        if (!save(*settings, out.filePath("settings.png")))
            return 1;

        // A shortcut another program holds, as the row reports it.
        {
            OtherXClient other;
            if (!other.grab('k', kCtrlAltShift))
                return 1;
            desktop->setShortcut(DesktopIntegration::kSendClipboard, "Ctrl+Alt+Shift+K");
            if (!waitFor([&] { return !desktop->sendShortcutProblem().isEmpty(); },
                         "the taken shortcut"))
                return 1;
            if (!save(*settings, out.filePath("settings-shortcut-taken.png")))
                return 1;
        }

        // Past nine tenths of the plan the ring turns red.
        f.pasteFile(user, "backup.zip", QByteArray(600'000, 'z'));
        settings.reset();
        settings = showPage("Settings", {480, 800});
        if (!settings)
            return 1;
        settingsState = qobject_cast<SettingsState *>(pageState(*settings, "settingsState"));
        if (!waitFor([&] { return settingsState->storageFraction() > 0.9; }, "a full plan"))
            return 1;
        if (!save(*settings, out.filePath("settings-nearly-full.png")))
            return 1;
    } catch (const std::exception &e) {
        std::cerr << "shoot_pages: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
