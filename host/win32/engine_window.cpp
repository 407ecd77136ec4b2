#include "engine_window.h"

#include "plugin_registrant.h"
#include "single_instance.h"
#include "start_at_login.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

namespace quillory::host::win32 {

EngineWindow::EngineWindow(const EngineProject &project)
    : _project(project)
{}

EngineWindow::~EngineWindow()
{
    // Destroyed here rather than by the base destructor, so that the destruction hook still runs
    // as this class's; a controller left by a failed creation goes with it.
    destroy();
    destroyViewController();
}

bool EngineWindow::onCreate()
{
    if (!Win32Window::onCreate())
        return false;

    const RECT frame = clientArea();

    std::vector<const char *> arguments;
    arguments.reserve(_project.entrypointArguments.size());
    for (const std::string &argument : _project.entrypointArguments)
        arguments.push_back(argument.c_str());
    QlEngineProperties properties{};
    properties.assets_path = _project.assetsPath.c_str();
    properties.icu_data_path = _project.icuDataPath.c_str();
    properties.module_path = _project.modulePath.c_str();
    properties.entrypoint = nullptr;
    properties.entrypoint_argc = static_cast<int>(arguments.size());
    properties.entrypoint_argv = arguments.data();
    QlProgramVersion version{};
    if (const auto &block = _project.programVersion) {
        version = {block->productName.c_str(), block->internalName.c_str(),
                   block->productVersion.c_str()};
        properties.program_version = &version;
    }

    destroyViewController();
    QlEngineRef engine = QlEngineCreate(&properties);
    if (!engine)
        return false;
    _viewController =
        QlViewControllerCreate(frame.right - frame.left, frame.bottom - frame.top, engine);
    if (!_viewController)
        return false;
    QlViewRef view = QlViewControllerGetView(_viewController);
    engine = QlViewControllerGetEngine(_viewController);
    if (!engine || !view)
        return false;

    registerPlugins(engine);
    publishWindowChannel(engine);

    setChildContent(static_cast<HWND>(QlViewGetNativeWindow(view)));

    // Shown only once there is something to show, so the user never sees an empty frame; not at
    // all when started hidden, as Windows always has a notification area for the tray icon.
    if (!_startHidden)
        QlEngineSetNextFrameCallback(
            engine, [](void *window) { ShowWindow(static_cast<HWND>(window), SW_SHOWNORMAL); },
            handle());
    // The engine may have drawn its first frame before the callback was set.
    QlViewControllerForceRedraw(_viewController);
    return true;
}

void EngineWindow::onDestroy()
{
    destroyViewController();
    Win32Window::onDestroy();
}

LRESULT EngineWindow::messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (_viewController) {
        intptr_t result = 0;
        if (QlViewControllerHandleTopLevelWindowProc(_viewController, window, message, wparam,
                                                     lparam, &result)) {
            return result;
        }
    }
    // Keeping running in the tray: the close box, Alt+F4 and the taskbar's Close hide the window.
    if (message == WM_CLOSE && _closeHides && !_quitting && _viewController) {
        ShowWindow(window, SW_HIDE);
        return 0;
    }
    // Another start of the program asks for this one's window.
    if (message == SingleInstance::showMessage() && message != 0) {
        SingleInstance::bringToFront(window);
        return 0;
    }
    if (message == WM_FONTCHANGE && _viewController)
        QlEngineReloadSystemFonts(QlViewControllerGetEngine(_viewController));
    return Win32Window::messageHandler(window, message, wparam, lparam);
}

void EngineWindow::publishWindowChannel(QlEngineRef engine)
{
    namespace window = contract::main_window;
    engine::Messenger *messenger =
        engine::messengerForRegistrar(QlEngineGetRegistrarForPlugin(engine, "MainWindowPlugin"));
    if (!messenger)
        return;
    // The engine, and with it the messenger and this handler, ends before the window does.
    messenger->setMethodHandler(
        window::kChannel,
        [this](const std::string &method, const nlohmann::json &args, engine::MethodReply reply) {
            if (method == window::kSetCloseHides) {
                if (!args.is_object() || !args.contains(window::kValue) ||
                    !args[window::kValue].is_boolean()) {
                    reply.error(contract::kBadArguments,
                                "setCloseHides needs a value, true or false");
                    return;
                }
                _closeHides = args[window::kValue].get<bool>();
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
                if (StartAtLogin::setEnabled(args[window::kValue].get<bool>()))
                    reply.success();
                else
                    reply.error("start-at-login-failed",
                                "The Run key of the current user could not be changed");
            } else if (method == window::kShow) {
                const bool ifHidden = args.is_object() && args.value(window::kIfHidden, false);
                if (!ifHidden || !IsWindowVisible(handle()))
                    SingleInstance::bringToFront(handle());
                reply.success();
            } else if (method == window::kQuit) {
                reply.success();
                // Not from inside the engine's own call: the engine goes with the window. Quit
                // ends the program even while closing only hides the window.
                _quitting = true;
                PostMessageW(handle(), WM_CLOSE, 0, 0);
            } else {
                reply.error(contract::kNotImplemented, "The main window has no method " + method);
            }
        });
}

void EngineWindow::destroyViewController()
{
    if (!_viewController)
        return;
    QlViewControllerRef controller = _viewController;
    _viewController = nullptr;
    QlViewControllerDestroy(controller);
}

} // namespace quillory::host::win32
