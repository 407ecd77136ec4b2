#include "engine_window.h"

#include "plugin_registrant.h"
#include "single_instance.h"
#include "start_at_login.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QResizeEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <future>
#include <vector>

namespace quillory::host {

namespace {

// The program's icon at every size rendered into data/icons/ beside the program (the same
// pictures as the icon theme's copies of an installed program), decoded. Decoding them takes a
// few milliseconds, so it runs on a worker while the engine starts.
std::vector<QImage> readProgramIcon()
{
    std::vector<QImage> pictures;
    const QDir icons(QCoreApplication::applicationDirPath() + '/' +
                     QString::fromWCharArray(kDataDirectory) + "/icons");
    for (const QFileInfo &png : icons.entryInfoList({"quillory_*.png"}, QDir::Files)) {
        QImage picture(png.filePath());
        if (!picture.isNull())
            pictures.push_back(std::move(picture));
    }
    return pictures;
}

QIcon iconOf(const std::vector<QImage> &pictures)
{
    QIcon icon;
    for (const QImage &picture : pictures)
        icon.addPixmap(QPixmap::fromImage(picture));
    return icon;
}

} // namespace

EngineWindow::EngineWindow(EngineProject project)
    : m_project(std::move(project))
{}

EngineWindow::~EngineWindow()
{
    destroyView();
}

void EngineWindow::destroyView()
{
    if (m_content) {
        m_content->setParent(nullptr);
        m_content = nullptr;
    }
    if (m_controller) {
        QlViewControllerRef controller = m_controller;
        m_controller = nullptr;
        QlViewControllerDestroy(controller);
    }
}

QEvent::Type EngineWindow::deferredPluginsEvent()
{
    static const auto registered = QEvent::Type(QEvent::registerEventType());
    return registered;
}

bool EngineWindow::event(QEvent *event)
{
    if (event->type() == deferredPluginsEvent()) {
        // The engine may have ended already (the window closed at once); its registrars with it.
        if (m_controller)
            registerDeferredPlugins(m_deferredPlugins);
        m_deferredPlugins = {};
        return true;
    }
    // Closing the main window ends the engine before the window goes, as its destruction does on
    // Windows; the event loop then ends with the last window. When the program keeps running in
    // the tray, closing only hides the window.
    if (event->type() == QEvent::Close) {
        if (m_closeHides && m_controller) {
            event->ignore();
            hide();
            return true;
        }
        destroyView();
    }
    // File managers aim a drop at the top-level window, the first one from the top that takes
    // drops; the screens that take it are drawn by the view inside. The view fills this window
    // from its corner, so the event's positions hold for it as they are, and its answer
    // (accepted, the action) is what goes back to the source.
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::DragLeave:
    case QEvent::Drop:
        if (m_content)
            return QCoreApplication::sendEvent(m_content, event);
        break;
    default:
        break;
    }
    return QWindow::event(event);
}

bool EngineWindow::create(const QString &title, LogicalPoint origin, LogicalSize size)
{
    QScreen *screen = QGuiApplication::screenAt(QPoint(origin.x, origin.y));
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const unsigned int dpi = QlGetDpiForMonitor(screen);
    const PhysicalRect rect = physicalWindowRect(origin, size, dpi);
    // Qt places windows in device-independent pixels and scales them itself.
    const qreal dpr = screen ? screen->devicePixelRatio() : 1.0;
    setTitle(title);
    auto iconPictures = std::async(std::launch::async, readProgramIcon);
    setFramePosition(QPoint(qRound(rect.x / dpr), qRound(rect.y / dpr)));
    resize(qRound(rect.width / dpr), qRound(rect.height / dpr));

    std::vector<const char *> argv;
    for (const auto &arg : m_project.entrypointArguments)
        argv.push_back(arg.c_str());
    const QlEngineProperties properties{m_project.assetsPath.c_str(),
                                        m_project.icuDataPath.c_str(),
                                        m_project.modulePath.c_str(),
                                        nullptr,
                                        static_cast<int>(argv.size()),
                                        argv.data(),
                                        nullptr};
    QlEngineRef engine = QlEngineCreate(&properties);
    if (!engine)
        return false;
    m_controller = QlViewControllerCreate(rect.width, rect.height, engine);
    if (!m_controller)
        return false;
    QlViewRef view = QlViewControllerGetView(m_controller);
    if (!view || !QlViewControllerGetEngine(m_controller))
        return false;

    m_deferredPlugins = registerPlugins(QlViewControllerGetEngine(m_controller));
    publishWindowChannel(QlViewControllerGetEngine(m_controller));

    m_content = static_cast<QWindow *>(QlViewGetNativeWindow(view));
    m_content->setParent(this);
    m_content->setGeometry(0, 0, width(), height());
    m_content->setVisible(true); // shows with its parent
    m_content->requestActivate();

    QlEngineSetNextFrameCallback(QlViewControllerGetEngine(m_controller),
                                 &EngineWindow::onFirstFrame, this);
    // The application's icon as well: the tray shows it. Set before the first turn of the event
    // loop, in which the plug-ins (the tray's among them) start.
    QGuiApplication::setWindowIcon(iconOf(iconPictures.get()));
    setIcon(QGuiApplication::windowIcon());

    QlViewControllerForceRedraw(m_controller);
    // Right after the first frame's turn, which is posted ahead in the same way, and before the
    // module's first calls, which are queued already.
    QCoreApplication::postEvent(this, new QEvent(deferredPluginsEvent()), Qt::HighEventPriority);
    return true;
}

void EngineWindow::publishWindowChannel(QlEngineRef engine)
{
    namespace window = contract::main_window;
    engine::Messenger *messenger =
        engine::messengerForRegistrar(QlEngineGetRegistrarForPlugin(engine, "MainWindowPlugin"));
    if (!messenger)
        return;
    // The engine, and with it the messenger and this handler, ends before the window does.
    messenger->setMethodHandler(window::kChannel, [this](const std::string &method,
                                                         const nlohmann::json &args,
                                                         engine::MethodReply reply) {
        if (method == window::kSetCloseHides) {
            if (!args.is_object() || !args.contains(window::kValue) ||
                !args[window::kValue].is_boolean()) {
                reply.error(contract::kBadArguments, "setCloseHides needs a value, true or false");
                return;
            }
            m_closeHides = args[window::kValue].get<bool>();
            // A hidden window is no reason to end; Quit in the tray ends the program then.
            QGuiApplication::setQuitOnLastWindowClosed(!m_closeHides);
            reply.success();
        } else if (method == window::kShow) {
            const bool ifHidden = args.is_object() && args.value(window::kIfHidden, false);
            if (!ifHidden || !isVisible())
                bringToFront();
            reply.success();
        } else if (method == window::kStartAtLogin) {
            reply.success(StartAtLogin::enabled());
        } else if (method == window::kSetStartAtLogin) {
            if (!args.is_object() || !args.contains(window::kValue) ||
                !args[window::kValue].is_boolean()) {
                reply.error(contract::kBadArguments,
                            "setStartAtLogin needs a value, true or false");
                return;
            }
            QString error;
            if (StartAtLogin::setEnabled(args[window::kValue].get<bool>(), &error))
                reply.success();
            else
                reply.error("start-at-login-failed", error.toStdString());
        } else if (method == window::kQuit) {
            reply.success();
            // Not from inside the engine's own call: the engine goes with the view.
            QTimer::singleShot(0, this, [this] {
                destroyView();
                QCoreApplication::quit();
            });
        } else {
            reply.error(contract::kNotImplemented, "The main window has no method " + method);
        }
    });
}

void EngineWindow::bringToFront()
{
    showNormal();
    raise();
    requestActivate();
}

void EngineWindow::onFirstFrame(void *self)
{
    auto *window = static_cast<EngineWindow *>(self);
    // Without a tray there would be no way to the window: it opens after all.
    if (window->m_startHidden && QSystemTrayIcon::isSystemTrayAvailable())
        return;
    window->showNormal();
}

void EngineWindow::resizeEvent(QResizeEvent *event)
{
    QWindow::resizeEvent(event);
    if (m_content)
        m_content->setGeometry(0, 0, event->size().width(), event->size().height());
}

void EngineWindow::focusInEvent(QFocusEvent *event)
{
    QWindow::focusInEvent(event);
    if (m_content)
        m_content->requestActivate();
}

int runHost(const EngineProject &project, const HostOptions &options)
{
    EngineWindow window(project);
    window.setStartHidden(options.startHidden);
    if (options.instance)
        options.instance->onRequest([&window](const QByteArray &request) {
            // A start at login while the program runs already changes nothing.
            if (request != SingleInstance::kStartHidden)
                window.bringToFront();
        });
    if (!window.create(kMainWindowTitle, kMainWindowOrigin, kMainWindowSize))
        return 1;
    QGuiApplication::setQuitOnLastWindowClosed(true);
    QGuiApplication::exec();
    return 0;
}

} // namespace quillory::host
