// The UI engine over Qt Quick: loads the application module, owns its QML engine, its view and
// the message channels through which the module reaches the plug-ins.
#include "quillory/engine/engine_api.h"
#include "quillory/engine/messenger.h"
#include "quillory/engine/module_api.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibrary>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include <cstdio>

#if defined(_WIN32)
#include <QApplication>
#include <shellscalingapi.h>
#include <windows.h>
#endif
#include <iostream>
#include <map>
#include <memory>
#include <vector>

// Implements the C interface of the engine on Qt Quick. The host first creates an engine, which
// loads the module, runs its entry and keeps the root URL the entry chose; it then creates a view
// controller, which turns that URL into an item inside a window and takes over the engine. Plug-in
// registrars are handed out from the engine and lead back to its one messenger. A frame is
// reported either by the window swapping buffers or, while the window is hidden, by an offscreen
// grab; both end in the same one-shot callback.
struct QlPluginRegistrar_
{
    std::string name;
    quillory::engine::Messenger *messenger = nullptr;
};

struct QlEngine_
{
    std::unique_ptr<QGuiApplication> ownApplication; // only when no host made one
    std::unique_ptr<quillory::engine::Messenger> messenger;
    std::unique_ptr<QQmlEngine> qmlEngine;
    std::unique_ptr<QLibrary> module;
    QUrl rootUrl;
    // The root's load, started as soon as the module has named it, so that QML's loader thread
    // resolves its imports (the controls and their style, all plug-ins of their own) while the
    // host creates the window; the view's component then joins this load.
    std::unique_ptr<QQmlComponent> rootPreload;
    // Held by pointer so that the registrars already handed out keep their addresses when the
    // vector grows.
    std::vector<std::unique_ptr<QlPluginRegistrar_>> registrars;
    std::string registeredNames;
    // Back pointer, not owning: the controller owns the engine.
    QlViewController_ *controller = nullptr;
    QlNextFrameCallback nextFrame = nullptr;
    void *nextFrameData = nullptr;
};

struct QlViewController_
{
    QlEngine_ *engine = nullptr;
    // The view's parent on Windows: a hidden window of the engine's own, then the host's window
    // as Qt sees it. Declared before the view, so that the view goes first.
    std::unique_ptr<QWindow> parentWindow;
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQmlComponent> component;
    std::unique_ptr<QQuickItem> root;
    bool offscreenFramePending = false;
    std::unique_ptr<QObject> frameTarget;
};

namespace {

QString fromWide(const wchar_t *text)
{
    return text ? QString::fromWCharArray(text) : QString();
}

// The project's paths are relative to the program's folder, written with the platform's separator.
QString resolveProgramPath(const wchar_t *relative)
{
    // With the program in /opt/app, the path data\assets becomes /opt/app/data/assets. A null path
    // gives the program's folder with a trailing slash.
    QString path = QDir::fromNativeSeparators(fromWide(relative));
#ifndef _WIN32
    // Outside Windows, fromNativeSeparators leaves backslashes alone, so they are replaced here.
    path.replace('\\', '/');
#endif
    if (QFileInfo(path).isAbsolute())
        return path;
    return QCoreApplication::applicationDirPath() + '/' + path;
}

void fireNextFrame(QlEngine_ *engine)
{
    if (!engine || !engine->nextFrame)
        return;
    auto callback = engine->nextFrame;
    void *data = engine->nextFrameData;
    // The slot is emptied before the call: the callback runs once, and it can set a new callback
    // for the following frame without that one being wiped afterwards.
    engine->nextFrame = nullptr;
    engine->nextFrameData = nullptr;
    callback(data);
}

// A window that is not shown yet is never exposed, so Qt draws nothing into it. The host keeps its
// window hidden until the first frame exists, so that frame is drawn offscreen: grabbing renders the
// whole scene once, which is what "the first frame has been drawn" means for the host.
void drawOffscreenFrame(QlViewController_ *controller)
{
    controller->offscreenFramePending = false;
    // If the window was exposed between the request and this turn, the normal render path draws
    // the frame and frameSwapped reports it.
    if (!controller->window || controller->window->isExposed())
        return;
    controller->window->grabWindow();
    fireNextFrame(controller->engine);
}

// Receives the offscreen frame's turn, posted ahead of other queued work. It goes with its view,
// and with it any turn still queued.
class OffscreenFrameTarget : public QObject
{
public:
    explicit OffscreenFrameTarget(QlViewController_ *controller)
        : m_controller(controller)
    {}

    static QEvent::Type eventType()
    {
        static const auto registered = QEvent::Type(QEvent::registerEventType());
        return registered;
    }

    bool event(QEvent *event) override
    {
        if (event->type() != eventType())
            return QObject::event(event);
        drawOffscreenFrame(m_controller);
        return true;
    }

private:
    QlViewController_ *m_controller;
};

#if defined(_WIN32)
// The Win32 host makes the view's window the child content of its own window with SetParent.
// Qt follows: the view's parent becomes the host's window as Qt sees it, so that Qt keeps the
// view's geometry in that window's coordinates (popups, the input method, drops).
void followHostWindow(QlViewController_ *controller)
{
    QQuickWindow *view = controller->window.get();
    if (!view || !view->handle() || !controller->parentWindow)
        return;
    const HWND parent = GetAncestor(reinterpret_cast<HWND>(view->winId()), GA_PARENT);
    if (!parent || parent == GetDesktopWindow()
        || parent == reinterpret_cast<HWND>(controller->parentWindow->winId()))
        return;
    // The native parent is already the host's: Qt changes nothing of the window itself.
    QWindow *host = QWindow::fromWinId(reinterpret_cast<WId>(parent));
    view->setParent(host);
    controller->parentWindow.reset(host);
    view->show();
}
#endif

} // namespace

extern "C" {

QlEngineRef QlEngineCreate(const QlEngineProperties *properties)
{
    if (!properties || !properties->module_path)
        return nullptr;
    auto engine = std::make_unique<QlEngine_>();
    if (!QGuiApplication::instance()) {
        static int argc = 1;
        static char name[] = "quillory";
        static char *argv[] = {name, nullptr};
#if defined(_WIN32)
        // The Win32 host has no Qt of its own, so the application object is the engine's: the
        // widgets' one, as the tray icon's menu is a widget, named as the Linux host names it.
        engine->ownApplication = std::make_unique<QApplication>(argc, argv);
        QGuiApplication::setApplicationName(QStringLiteral("Quillory"));
        QGuiApplication::setOrganizationName(QStringLiteral("Quillory"));
#else
        engine->ownApplication = std::make_unique<QGuiApplication>(argc, argv);
#endif
    }

    const QString modulePath = resolveProgramPath(properties->module_path);
    engine->module = std::make_unique<QLibrary>(modulePath);
    if (!engine->module->load()) {
        std::cerr << "Cannot load the application module " << modulePath.toStdString() << ": "
                  << engine->module->errorString().toStdString() << std::endl;
        return nullptr;
    }
    const auto entry = reinterpret_cast<quillory::engine::ModuleEntry>(
        engine->module->resolve(quillory::engine::kModuleEntryName));
    if (!entry) {
        std::cerr << "The application module " << modulePath.toStdString() << " has no entry "
                  << quillory::engine::kModuleEntryName << std::endl;
        return nullptr;
    }

    engine->messenger = std::make_unique<quillory::engine::Messenger>();
    engine->qmlEngine = std::make_unique<QQmlEngine>();
    QObject::connect(engine->qmlEngine.get(), &QQmlEngine::quit, QCoreApplication::instance(),
                     &QCoreApplication::quit, Qt::QueuedConnection);

    quillory::engine::ModuleContext context;
    context.qmlEngine = engine->qmlEngine.get();
    context.messenger = engine->messenger.get();
    context.assetsPath = resolveProgramPath(properties->assets_path);
    for (int i = 0; i < properties->entrypoint_argc; ++i)
        context.arguments << QString::fromUtf8(properties->entrypoint_argv[i]);
    if (const QlProgramVersion *version = properties->program_version)
        context.programVersion = quillory::engine::ProgramVersion{
            QString::fromUtf8(version->product_name), QString::fromUtf8(version->internal_name),
            QString::fromUtf8(version->product_version)};
    if (!entry(&context) || !context.rootUrl.isValid()) {
        std::cerr << "The application module failed to start" << std::endl;
        return nullptr;
    }
    engine->rootUrl = context.rootUrl;
    engine->rootPreload = std::make_unique<QQmlComponent>(engine->qmlEngine.get(), engine->rootUrl,
                                                          QQmlComponent::Asynchronous);
    return engine.release();
}

QlViewControllerRef QlViewControllerCreate(int width, int height, QlEngineRef engine)
{
    if (!engine)
        return nullptr;
    auto controller = std::make_unique<QlViewController_>();
    controller->engine = engine;
    engine->controller = controller.get();

    controller->frameTarget = std::make_unique<OffscreenFrameTarget>(controller.get());
#if defined(_WIN32)
    // The Win32 host embeds the view's window as a child window. It is made one from the start,
    // in a hidden window that holds it until the host takes it: a window made a child only later
    // keeps the frame margins Qt gave it as a top-level window, and its content is drawn offset.
    controller->parentWindow = std::make_unique<QWindow>();
    controller->window = std::make_unique<QQuickWindow>(controller->parentWindow.get());
#else
    controller->window = std::make_unique<QQuickWindow>();
#endif
    controller->window->setColor(Qt::white);
    const qreal dpr = controller->window->devicePixelRatio();
    controller->window->resize(qRound(width / dpr), qRound(height / dpr));

    // Waits for the load that QlEngineCreate started, if it is still running; the type is
    // the same (QML's type cache holds it by its address), so nothing is loaded twice.
    controller->component = std::make_unique<QQmlComponent>(engine->qmlEngine.get(),
                                                             engine->rootUrl);
    engine->rootPreload.reset();
    QObject *object = controller->component->create();
    auto *root = qobject_cast<QQuickItem *>(object);
    if (!root) {
        std::cerr << "Cannot create the module's root item: "
                  << controller->component->errorString().toStdString() << std::endl;
        delete object;
        engine->controller = nullptr;
        controller.reset();
        delete engine;
        return nullptr;
    }
    controller->root.reset(root);
    root->setParentItem(controller->window->contentItem());
    auto fit = [window = controller->window.get(), root] {
        root->setSize(QSizeF(window->width(), window->height()));
    };
    fit();
    QObject::connect(controller->window.get(), &QWindow::widthChanged, root, fit);
    QObject::connect(controller->window.get(), &QWindow::heightChanged, root, fit);
    QObject::connect(
        controller->window.get(), &QQuickWindow::frameSwapped, controller->window.get(),
        [engine] { fireNextFrame(engine); }, Qt::QueuedConnection);
    return controller.release();
}

void QlViewControllerDestroy(QlViewControllerRef controller)
{
    if (!controller)
        return;
    QlEngine_ *engine = controller->engine;
    // The root goes before its window, the window before the QML engine, the engine before the
    // module that holds the code of its types.
    controller->root.reset();
    controller->component.reset();
    controller->window.reset();
    controller->parentWindow.reset();
    delete controller;
    if (engine) {
        engine->controller = nullptr;
        engine->qmlEngine.reset();
        engine->messenger.reset();
        std::unique_ptr<QGuiApplication> app = std::move(engine->ownApplication);
        delete engine;
    }
}

QlEngineRef QlViewControllerGetEngine(QlViewControllerRef controller)
{
    return controller ? controller->engine : nullptr;
}

QlViewRef QlViewControllerGetView(QlViewControllerRef controller)
{
    // The view is the controller under another handle type, so it lives exactly as long and needs
    // no release of its own.
    return controller && controller->window ? reinterpret_cast<QlViewRef>(controller) : nullptr;
}

QlNativeWindow QlViewGetNativeWindow(QlViewRef view)
{
    auto *controller = reinterpret_cast<QlViewController_ *>(view);
    if (!controller || !controller->window)
        return nullptr;
#if defined(_WIN32)
    // The Win32 host embeds an HWND.
    return reinterpret_cast<QlNativeWindow>(controller->window->winId());
#else
    // Converted to QWindow* before it becomes a void pointer, because the host casts it back to
    // that type.
    return static_cast<QWindow *>(controller->window.get());
#endif
}

void QlViewControllerForceRedraw(QlViewControllerRef controller)
{
    if (!controller || !controller->window)
        return;
#if defined(_WIN32)
    followHostWindow(controller);
#endif
    controller->window->update();
    if (!controller->window->isExposed() && !controller->offscreenFramePending) {
        controller->offscreenFramePending = true;
        // Ahead of the work already queued (the module's first messages to the plug-ins: the
        // tray, the shortcuts, the launch sequence's steps), none of which the first frame
        // shows: the window opens first, and that work follows on the next turns.
        QCoreApplication::postEvent(controller->frameTarget.get(),
                                    new QEvent(OffscreenFrameTarget::eventType()),
                                    Qt::HighEventPriority);
    }
}

bool QlViewControllerHandleTopLevelWindowProc(QlViewControllerRef controller, QlNativeWindow,
                                              unsigned int, uintptr_t, intptr_t, intptr_t *)
{
#if defined(_WIN32)
    if (controller)
        followHostWindow(controller);
#else
    (void)controller;
#endif
    // Qt receives its own window messages; none is consumed here.
    return false;
}

QlPluginRegistrarRef QlEngineGetRegistrarForPlugin(QlEngineRef engine, const char *plugin_name)
{
    if (!engine || !plugin_name)
        return nullptr;
    auto registrar = std::make_unique<QlPluginRegistrar_>();
    registrar->name = plugin_name;
    registrar->messenger = engine->messenger.get();
    // Registering "a" and then "b" gives "a\nb". A repeated name gets a second registrar and a
    // second entry.
    if (!engine->registeredNames.empty())
        engine->registeredNames += '\n';
    engine->registeredNames += plugin_name;
    engine->registrars.push_back(std::move(registrar));
    return engine->registrars.back().get();
}

const char *QlEngineRegisteredPluginNames(QlEngineRef engine)
{
    return engine ? engine->registeredNames.c_str() : "";
}

void QlEngineReloadSystemFonts(QlEngineRef)
{
    // Qt watches the system's fonts itself; there is no cache of ours to drop.
}

void QlEngineSetNextFrameCallback(QlEngineRef engine, QlNextFrameCallback callback,
                                  void *user_data)
{
    if (!engine)
        return;
    // There is one slot: a later call replaces a callback still waiting, and null clears it. No
    // frame is scheduled here, so a host with nothing changing must also force a redraw.
    engine->nextFrame = callback;
    engine->nextFrameData = user_data;
}

unsigned int QlGetDpiForMonitor(QlMonitor monitor)
{
#if defined(_WIN32)
    // The Win32 host passes an HMONITOR; its effective DPI is what Windows scales windows by.
    UINT dpiX = 96;
    UINT dpiY = 96;
    if (monitor
        && SUCCEEDED(GetDpiForMonitor(static_cast<HMONITOR>(monitor), MDT_EFFECTIVE_DPI, &dpiX,
                                      &dpiY)))
        return dpiX;
    return 96;
#endif
    QScreen *screen = monitor ? static_cast<QScreen *>(monitor) : QGuiApplication::primaryScreen();
    if (!screen)
        return 96;
    // A ratio of 1.5 gives 144.
    return static_cast<unsigned int>(96.0 * screen->devicePixelRatio());
}

void QlEngineResyncOutputStreams(void)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::ios::sync_with_stdio(true);
}

} // extern "C"

namespace quillory::engine {

// Every registrar of an engine returns the same messenger, so plug-ins share one set of channel
// names. The pointer is borrowed from the engine.
Messenger *messengerForRegistrar(QlPluginRegistrarRef registrar)
{
    return registrar ? registrar->messenger : nullptr;
}

} // namespace quillory::engine
