// One module instance in a window of its own, driven line by line on standard input, for the
// end-to-end test (two of these against one quillory-server, each with its own HOME) and for the
// screenshot script. It sets the module up as the program's entry does, but on a standalone
// messenger with the real Firebase and clipboard plug-ins and with the given server's origin.
//
//   quillory_ui_instance --origin http://127.0.0.1:PORT [--keychain-service NAME]
//   quillory_ui_instance --local-server [--verified-user EMAIL:PASSWORD] --memory-keystore
//
// Commands (one per line; every one answers one line, "@ok ..." or "@error ...": the module's own
// console lines go to the same standard output and never start with "@"):
//   wait NAME            an item with that objectName is visible (and the screen stack settled)
//   text NAME            "ok <the visible item's text>"
//   checked NAME         "ok true" or "ok false": whether the visible switch is on
//   screen               "ok <current screen's objectName> <stack depth>"
//   click NAME           a click on the item's centre
//   press NAME           a press on a RoundButton (its inner button) or any item
//   longpress NAME       the same, held for a long press
//   type NAME TEXT       focuses the input and types TEXT (the rest of the line)
//   toast TEXT           waits until the window has drawn that toast (each drawn toast counts
//                        once)
//   toastlike REGEX      the same for a toast that matches REGEX; "ok <the toast>"
//   pick PATH            the next file picker answers with PATH ("-" for cancel)
//   quiet                waits until the window draws no toast
//   shot FILE            saves a picture of the window
//   shotmid FILE         waits until a transfer's progress bar shows part of its total and
//                        the window has settled, then saves a picture
//   drop NAME PATH       drags the file PATH onto the item's centre and drops it there
//   pause / resume       pauses or resumes the automatic sync on this instance (--sync)
//   received             "ok N IDS": how many pastes of other computers the automatic sync has
//                        put on the clipboard or announced, and their ids (comma-separated)
//   quit
//
// With --sync the automatic sync runs as in the program (the tray and shortcuts stay out).
#include "quillory/build_settings.h"
#include "app_test_support.h"
#include "drawn_toasts.h"
#include "local_server.h"
#include "memory_secret_store.h"
#include "screen_test_support.h"

#include "sync/auto_sync.h"
#include "clipboard_plugin.h"
#include "cloud/encrypt.h"
#include "cloud/firebase_manager.h"
#include "desktop/desktop_integration.h"
#include "firebase_plugins.h"
#include "home_state.h"
#include "module_setup.h"
#include "platform/preferences.h"
#include "quillory/engine/messenger.h"

#include <QCommandLineParser>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QRegularExpression>
#include <QStyleHints>
#include <QTest>
#include <QTimer>

#include <iostream>
#include <memory>
#include <thread>

using namespace quillory;
using namespace quillory::testsupport;

namespace {

constexpr int kWaitMs = 20000;

class Driver
{
public:
    explicit Driver(QQuickView *view)
        : m_view(view)
        , m_drawn(view)
    {
        m_drawn.onDrawn([this](const QString &text) { m_toasts << text; });
        HomeState::setFilePicker([this](HomeState::PickDone done) {
            const QString answer = std::exchange(m_nextPick, {});
            if (answer.isEmpty())
                done(std::nullopt, QStringLiteral("No file was set up for the picker"));
            else if (answer == "-")
                done(std::nullopt, std::nullopt);
            else
                done(answer, std::nullopt);
        });
    }

    void noteReceived(const QString &pasteId) { m_received << pasteId; }

    // Lines arrive while a command waits; they are run in order, one at a time.
    void enqueue(const QString &line)
    {
        m_queue << line;
        if (m_running)
            return;
        m_running = true;
        while (!m_queue.isEmpty()) {
            const QString next = m_queue.takeFirst();
            const QString answer = run(next);
            std::cout << '@' << answer.toStdString() << std::endl;
        }
        m_running = false;
    }

private:
    QQuickItem *root() const { return m_view->rootObject(); }
    // Null until the application frame has loaded, on the turn after the first frame.
    QObject *stack() const { return root()->property("stack").value<QObject *>(); }

    QQuickItem *visibleItem(const QString &name) const
    {
        for (QQuickItem *item : findItems(root(), name))
            if (item->isVisible())
                return item;
        return nullptr;
    }

    bool settled() const { return stack() && !stack()->property("busy").toBool(); }

    QQuickItem *waitFor(const QString &name)
    {
        QQuickItem *found = nullptr;
        const bool appeared = QTest::qWaitFor(
            [&] {
                found = settled() ? visibleItem(name) : nullptr;
                return found != nullptr;
            },
            kWaitMs);
        return appeared ? found : nullptr;
    }

    QString run(const QString &line)
    {
        const QString command = line.section(' ', 0, 0);
        const QString arg = line.section(' ', 1);
        if (command == "quit") {
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            return "ok";
        }
        if (command == "screen") {
            QObject *frame = stack();
            const auto *current =
                frame ? frame->property("currentItem").value<QQuickItem *>() : nullptr;
            return QStringLiteral("ok %1 %2")
                .arg(current ? current->objectName() : "-")
                .arg(frame ? frame->property("depth").toInt() : 0);
        }
        if (command == "toast") {
            const auto drawn = [&] {
                m_drawn.seen(); // brings the record up to date with the scene
                return m_toasts.contains(arg);
            };
            if (!QTest::qWaitFor(drawn, kWaitMs))
                return "error no toast \"" + arg + "\"; drawn: " + m_toasts.join(" | ");
            m_toasts.removeOne(arg);
            return "ok";
        }
        if (command == "toastlike") {
            const QRegularExpression pattern(arg);
            QString found;
            const auto drawn = [&] {
                m_drawn.seen();
                for (const QString &toast : std::as_const(m_toasts))
                    if (pattern.match(toast).hasMatch()) {
                        found = toast;
                        return true;
                    }
                return false;
            };
            if (!QTest::qWaitFor(drawn, kWaitMs))
                return "error no toast like \"" + arg + "\"; drawn: " + m_toasts.join(" | ");
            m_toasts.removeOne(found);
            return "ok " + found;
        }
        if (command == "quiet") {
            if (!QTest::qWaitFor([&] { return m_drawn.current().isEmpty(); }, kWaitMs))
                return "error toasts stay: " + m_drawn.current().join(" | ");
            return "ok";
        }
        // The window hidden, as in the tray, and shown again.
        if (command == "hide" || command == "show") {
            m_view->setVisible(command == "show");
            return "ok";
        }
        if (command == "pause" || command == "resume") {
            DesktopIntegration::instance()->sync()->setPaused(command == "pause");
            return "ok";
        }
        if (command == "received")
            return QStringLiteral("ok %1 %2").arg(m_received.size()).arg(m_received.join(','));
        if (command == "pick") {
            m_nextPick = arg;
            return "ok";
        }
        if (command == "shot") {
            QTest::qWait(300); // let animations and fades finish
            const QImage picture = m_view->grabWindow();
            if (picture.isNull() || !picture.save(arg))
                return "error cannot save " + arg;
            return "ok";
        }
        if (command == "shotmid") {
            const auto midway = [&] {
                for (QQuickItem *bar : findItems(root(), "transferProgress")) {
                    const double value = bar->property("value").toDouble();
                    if (bar->isVisible() && value > 0 && value < bar->property("to").toDouble())
                        return true;
                }
                return false;
            };
            // Still part-way once page changes and fades are over.
            const auto settledMidway = [&] {
                if (!midway())
                    return false;
                QTest::qWait(300);
                return midway();
            };
            if (!QTest::qWaitFor(settledMidway, kWaitMs))
                return QStringLiteral("error no transfer part-way");
            const QImage picture = m_view->grabWindow();
            if (picture.isNull() || !picture.save(arg))
                return "error cannot save " + arg;
            return "ok";
        }
        const QString name = arg.section(' ', 0, 0);
        QQuickItem *item = waitFor(name);
        if (!item)
            return "error no visible item " + name;
        if (command == "wait")
            return "ok";
        if (command == "text")
            return "ok " + item->property("text").toString();
        if (command == "checked")
            return item->property("checked").toBool() ? "ok true" : "ok false";
        if (command == "click") {
            click(m_view, item);
            return "ok";
        }
        if (command == "press" || command == "longpress") {
            if (QQuickItem *inner = findItem(item, "roundButton"))
                item = inner;
            reveal(item);
            // Where it rests once a page has slid into place.
            QPointF last(-1, -1);
            while (item->mapToScene(QPointF(0, 0)) != last) {
                last = item->mapToScene(QPointF(0, 0));
                QTest::qWait(150);
            }
            const QPoint at = scenePoint(item);
            QTest::mousePress(m_view, Qt::LeftButton, {}, at);
            if (command == "longpress")
                QTest::qWait(QGuiApplication::styleHints()->mousePressAndHoldInterval() + 300);
            QTest::mouseRelease(m_view, Qt::LeftButton, {}, at);
            return "ok";
        }
        if (command == "drop") {
            // The events a drag from a file manager brings, delivered to the real window.
            QMimeData data;
            data.setUrls({QUrl::fromLocalFile(arg.section(' ', 1))});
            const QPointF at = scenePoint(item);
            QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, {});
            QCoreApplication::sendEvent(m_view, &enter);
            QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, {});
            QCoreApplication::sendEvent(m_view, &move);
            if (!move.isAccepted())
                return "error the window refuses the drag";
            QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, {});
            QCoreApplication::sendEvent(m_view, &drop);
            return drop.isAccepted() ? "ok" : "error the window refuses the drop";
        }
        if (command == "type") {
            const QString text = arg.section(' ', 1);
            click(m_view, item);
            if (!QTest::qWaitFor([&] { return item->hasActiveFocus(); }, kWaitMs))
                return "error " + name + " takes no focus";
            for (const QChar c : text)
                QTest::keyClick(m_view, c.toLatin1());
            if (item->property("text").toString() != text)
                return "error " + name + " holds \"" + item->property("text").toString() + "\"";
            return "ok";
        }
        return "error unknown command " + command;
    }

    // Scrolls the page that holds `item` until the item is in view, as a person would first.
    void reveal(QQuickItem *item)
    {
        for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
            if (!p->property("contentY").isValid() || !p->property("contentItem").isValid())
                continue;
            auto *content = p->property("contentItem").value<QQuickItem *>();
            if (!content)
                continue;
            const QPointF at = item->mapToItem(content, QPointF(0, 0));
            const double top = p->property("contentY").toDouble();
            if (at.y() < top || at.y() + item->height() > top + p->height())
                p->setProperty("contentY",
                               qMax(0.0, at.y() + item->height() / 2 - p->height() / 2));
            QTest::qWait(50);
            return;
        }
    }

    QQuickView *m_view;
    DrawnToasts m_drawn;
    QStringList m_queue;
    bool m_running = false;
    QStringList m_toasts;
    QString m_nextPick;
    QStringList m_received;
};

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOptions({
        {"origin", "The quillory-server to use.", "url"},
        {"local-server", "Start a quillory-server of its own."},
        {"verified-user", "With --local-server: create this verified account.", "email:password"},
        {"keychain-service", "Service name of the key source in the keychain.", "name"},
        {"memory-keystore", "Keep the key source in memory instead of the keychain."},
        {"sync", "Run the automatic sync."},
        {"listen-origin", "Where the server's Listen stream is (http://HOST:PORT).", "url"},
        {"shipped-keys", "Seal texts with the build's own key settings, as the program on another "
                         "system does, not the tests' ones."},
    });
    parser.process(app);

    std::unique_ptr<LocalServer> server;
    std::string origin = parser.value("origin").toStdString();
    if (parser.isSet("local-server")) {
        server = std::make_unique<LocalServer>();
        origin = server->origin();
        const QString user = parser.value("verified-user");
        if (!user.isEmpty())
            server->createVerifiedUser(user.section(':', 0, 0).toStdString(),
                                       user.section(':', 1).toStdString());
    }
    if (origin.empty()) {
        std::cerr << "Give --origin or --local-server" << std::endl;
        return 2;
    }

    QQuickStyle::setStyle("Material");
    ModuleContext context;
    engine::Messenger messenger;
    firebase::registerFirebasePlugins(&messenger);
    plugins::registerClipboardPlugin(&messenger);
    ModuleSettings settings = testModuleSettings(origin, "demo-quillory", "quillory-local-api-key",
                                                 parser.value("listen-origin").toStdString());
    if (parser.isSet("shipped-keys"))
        settings.encryptSettings = {build::kFillAlphabet, build::kKeySourceKey};
    setUpModule(&messenger, settings);
    context.assetsDirectory =
        qEnvironmentVariable("QUILLORY_BIN_DIR",
                             QCoreApplication::applicationDirPath() + "/../bin") +
        "/data/app_assets";

    if (parser.isSet("memory-keystore"))
        Encrypt::setSecretStore(std::make_shared<MemorySecretStore>());
    else
        Encrypt::setSecretStore(std::make_shared<KeychainSecretStore>(
            parser.value("keychain-service").isEmpty() ? "Quillory"
                                                       : parser.value("keychain-service")));
    // Preferences and documents live under this process's HOME and XDG folders.
    Preferences preferences(Preferences::defaultFilePath());
    Preferences::setInstance(&preferences);

    auto view = showQml(QUrl("qrc:/Quillory/LaunchScreen.qml"), {1280, 720});
    if (!view)
        return 1;
    Driver driver(view.get());
    if (parser.isSet("sync")) {
        AutoSync *sync = DesktopIntegration::instance()->sync();
        QObject::connect(sync, &AutoSync::received, sync,
                         [&driver](const QString &id) { driver.noteReceived(id); });
        sync->start();
    }

    // Standard input is read on a thread of its own; each line is handed to the UI thread.
    std::thread reader([&app, &driver] {
        std::string line;
        while (std::getline(std::cin, line)) {
            QMetaObject::invokeMethod(
                &app, [&driver, l = QString::fromStdString(line)] { driver.enqueue(l); },
                Qt::QueuedConnection);
        }
        // After the commands already read, never in the middle of one.
        QMetaObject::invokeMethod(
            &app, [&driver] { driver.enqueue(QStringLiteral("quit")); }, Qt::QueuedConnection);
    });
    reader.detach();

    std::cout << "@ready" << std::endl;
    const int status = app.exec();
    view.reset();
    Preferences::setInstance(nullptr);
    Encrypt::setSecretStore(nullptr);
    // The reader may still block on standard input; leave without waiting for it.
    std::cout.flush();
    std::_Exit(status);
}
