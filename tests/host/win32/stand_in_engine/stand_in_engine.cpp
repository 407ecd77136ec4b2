// An engine for testing the Win32 host where the real one cannot run: it implements the engine's
// C API with a plain child window that "draws" a frame whenever one is asked for, and records
// what the host does with it. Never shipped.
#define QL_ENGINE_IMPLEMENTATION
#include "quillory/engine/messenger.h"
#include "stand_in_hooks.h"

#include <windows.h>

#include <shellscalingapi.h>

#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The linker defines this symbol at the start of the module the code is linked into, so its
// address is that module's handle, even when the module is a DLL and not the program itself.
extern "C" IMAGE_DOS_HEADER __ImageBase;

// The engine owns its registrars through `registrars`, and callers hold bare pointers to them. The
// `engine` pointer back is therefore good for as long as the registrar itself exists.
struct QlPluginRegistrar_
{
    QlEngine_ *engine = nullptr;
    std::string name;
};

struct QlEngine_
{
    std::wstring assetsPath;
    std::wstring icuDataPath;
    std::wstring modulePath;
    bool hasEntrypoint = false;
    std::vector<std::string> arguments;

    // Held by pointer so that growing the vector does not move a registrar: addresses handed out
    // earlier stay valid until the engine is deleted.
    std::vector<std::unique_ptr<QlPluginRegistrar_>> registrars;
    std::string pluginNames;
    std::vector<std::string> entries;
    // Storage behind the pointer that QlStandInEntryLog returns. It is rebuilt on each call, so
    // text obtained earlier must be copied if it is still needed.
    std::string entryLog;

    QlNextFrameCallback nextFrameCallback = nullptr;
    void *nextFrameData = nullptr;
    // Set when a draw message arrives while frames are held. It is a flag and not a count, so
    // three held requests become one frame on release.
    bool framePending = false;
    int framesDrawn = 0;
    int fontReloads = 0;
    // How the host left the process's console when it created the engine.
    std::vector<DWORD> consoleProcesses;
    bool stdoutIsConsole = false;
    int outputResyncs = 0;
    HWND viewWindow = nullptr;
    // The plug-ins' message channels: one messenger for every registrar of the engine.
    std::unique_ptr<quillory::engine::Messenger> messenger;
};

struct QlView_
{
    HWND window = nullptr;
};

// Owns the engine from the moment the view exists. The view is a plain member, so a QlViewRef is
// valid exactly as long as its controller.
struct QlViewController_
{
    std::unique_ptr<QlEngine_> engine;
    QlView_ view;
};

namespace {

constexpr wchar_t kViewClassName[] = L"QUILLORY_STAND_IN_VIEW";
constexpr UINT kDrawFrameMessage = WM_APP + 1;

struct Options
{
    bool failureSet = false;
    QlStandInFailure failure = QlStandInFailNothing;
    bool holdFrames = false;
    unsigned int consumedMessage = 0;
    intptr_t consumedResult = 0;
};

Options options;
// Counted for the whole process, because a resync can happen before there is an engine. Each
// engine copies the number when it is created.
int outputResyncs = 0;
// Does not own the engines. An engine must be erased here before it is deleted, since
// QlStandInHoldFrames follows every pointer in the set.
std::set<QlEngine_ *> liveEngines;

HINSTANCE moduleInstance()
{
    return reinterpret_cast<HINSTANCE>(&__ImageBase);
}

QlStandInFailure requestedFailure()
{
    // `failureSet` tells a chosen QlStandInFailNothing from no choice at all: a test that sets it
    // gets a working engine even when the environment variable asks for a failure.
    if (options.failureSet)
        return options.failure;
    const char *value = std::getenv("QUILLORY_STAND_IN_FAIL");
    if (!value)
        return QlStandInFailNothing;
    if (std::strcmp(value, "engine") == 0)
        return QlStandInFailEngine;
    if (std::strcmp(value, "view") == 0)
        return QlStandInFailView;
    return QlStandInFailNothing;
}

std::string narrow(const std::wstring &text)
{
    // The first call only measures and the second converts. The length is passed explicitly, so no
    // terminating zero is counted: L"é" gives a size of 2, and an empty text gives 0 and an empty
    // string.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// Lets a test that runs the whole program see what the program did with its engine.
void writeReport(const QlEngine_ &engine, const char *outcome)
{
    const char *path = std::getenv("QUILLORY_STAND_IN_REPORT");
    if (!path || !*path)
        return;
    // Truncation makes each report replace the one before, so after several engines the file
    // describes the one that was last destroyed or failed.
    std::ofstream report(path, std::ios::binary | std::ios::trunc);
    if (!report) {
        std::fprintf(stderr, "stand-in engine: cannot write the report to %s\n", path);
        return;
    }
    report << "outcome=" << outcome << '\n';
    report << "assets=" << narrow(engine.assetsPath) << '\n';
    report << "icu=" << narrow(engine.icuDataPath) << '\n';
    report << "module=" << narrow(engine.modulePath) << '\n';
    report << "entrypoint=" << (engine.hasEntrypoint ? "set" : "default") << '\n';
    for (const std::string &argument : engine.arguments)
        report << "arg=" << argument << '\n';
    report << "frames=" << engine.framesDrawn << '\n';
    report << "console=" << (engine.consoleProcesses.empty() ? "none" : "attached") << '\n';
    for (DWORD process : engine.consoleProcesses)
        report << "console-process=" << process << '\n';
    report << "stdout=" << (engine.stdoutIsConsole ? "console" : "other") << '\n';
    report << "resyncs=" << engine.outputResyncs << '\n';
    for (const auto &registrar : engine.registrars)
        report << "plugin=" << registrar->name << '\n';
    for (const std::string &entry : engine.entries)
        report << "entry=" << entry << '\n';
}

void drawFrame(QlEngine_ *engine)
{
    // A held frame is neither counted nor announced. It only leaves the mark that makes
    // QlStandInHoldFrames(false) post the draw message again.
    if (options.holdFrames) {
        engine->framePending = true;
        return;
    }
    engine->framePending = false;
    ++engine->framesDrawn;
    InvalidateRect(engine->viewWindow, nullptr, FALSE);
    if (QlNextFrameCallback callback = engine->nextFrameCallback) {
        // Cleared before the call, so the callback fires once and may itself register a callback
        // for the following frame. Clearing it afterwards would wipe out that new registration.
        engine->nextFrameCallback = nullptr;
        callback(engine->nextFrameData);
    }
}

LRESULT CALLBACK viewProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // The engine pointer given to CreateWindowExW arrives here and is kept in the window. Messages
    // handled before this one find a null pointer, which is why the draw case tests it. The
    // message still goes on to DefWindowProcW, whose result lets the creation continue.
    if (message == WM_NCCREATE) {
        auto *create = reinterpret_cast<CREATESTRUCTW *>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto *engine = reinterpret_cast<QlEngine_ *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case kDrawFrameMessage:
        if (engine)
            drawFrame(engine);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        // BeginPaint also marks the area as painted. Without it Windows would keep sending
        // WM_PAINT. Painting does not touch `framesDrawn`, so a repaint caused by the desktop is
        // not taken for a frame.
        HDC dc = BeginPaint(window, &paint);
        HBRUSH brush = CreateSolidBrush(RGB(0xEF, 0x53, 0x50));
        FillRect(dc, &paint.rcPaint, brush);
        DeleteObject(brush);
        EndPaint(window, &paint);
        return 0;
    }
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

bool registerViewClass()
{
    // The class outlives the views, and registering the same name twice fails, so a second view
    // has to find the existing class and use it.
    WNDCLASSW windowClass{};
    if (GetClassInfoW(moduleInstance(), kViewClassName, &windowClass))
        return true;
    windowClass.lpfnWndProc = &viewProcedure;
    windowClass.hInstance = moduleInstance();
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kViewClassName;
    return RegisterClassW(&windowClass) != 0;
}

// Runs tasks on a later turn of the UI thread's message loop, as the real engine's channels do.
constexpr wchar_t kTaskClassName[] = L"QUILLORY_STAND_IN_TASKS";
constexpr UINT kRunTaskMessage = WM_APP + 2;

LRESULT CALLBACK taskProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == kRunTaskMessage) {
        // Takes back the ownership that post() gave to the message, so the task is freed once it
        // has run, along with everything it captured.
        std::unique_ptr<std::function<void()>> task(
            reinterpret_cast<std::function<void()> *>(lparam));
        (*task)();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void post(std::function<void()> task)
{
    // Created by the first call and kept from then on. Windows delivers a window's messages to the
    // thread that created it, so the thread that posts first is the one that runs every task and
    // must have a message loop.
    static HWND window = [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &taskProcedure;
        windowClass.hInstance = moduleInstance();
        windowClass.lpszClassName = kTaskClassName;
        RegisterClassW(&windowClass);
        return CreateWindowExW(0, kTaskClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               moduleInstance(), nullptr);
    }();
    // The message carries a bare pointer, so the task lives on the heap until taskProcedure picks
    // it up. If posting fails nobody will, and the task is deleted here without running.
    auto *owned = new std::function<void()>(std::move(task));
    if (!PostMessageW(window, kRunTaskMessage, 0, reinterpret_cast<LPARAM>(owned)))
        delete owned;
}

} // namespace

// The engine's message channels, without Qt: the same contract as engine/src/messenger.cpp.
namespace quillory::engine {

// Shared by all copies of one MethodReply. The first answer wins and later ones are ignored. When
// the last copy goes without an answer, the destructor sends kErrorNoReply, so a forgotten call
// still completes.
struct MethodReply::State
{
    std::weak_ptr<bool> alive; // the messenger's
    ResponseCallback done;
    std::mutex mutex;
    bool answered = false;

    void deliver(MethodResponse response)
    {
        {
            // The lock covers only the flag. Whoever sets it is the sole caller to get past this
            // block, so `done` can be moved from below without holding the mutex.
            std::lock_guard lock(mutex);
            if (answered)
                return;
            answered = true;
        }
        if (!done)
            return;
        // The answer is posted even when the handler replies at once, so the caller's callback
        // never runs inside deliver(). By the time it would run the messenger may be gone, and
        // then the answer is dropped.
        post([alive = alive, done = std::move(done), response = std::move(response)] {
            if (alive.lock())
                done(response);
        });
    }

    ~State()
    {
        deliver(MethodResponse::failure(kErrorNoReply,
                                        "The handler dropped the call without replying"));
    }
};

MethodReply::MethodReply(std::shared_ptr<State> state)
    : m_state(std::move(state))
{}

void MethodReply::success(nlohmann::json value) const
{
    m_state->deliver(MethodResponse::success(std::move(value)));
}

void MethodReply::error(const std::string &code, const std::string &message) const
{
    m_state->deliver(MethodResponse::failure(code, message));
}

void MethodReply::respond(MethodResponse response) const
{
    m_state->deliver(std::move(response));
}

struct Messenger::Private
{
    // Only its existence matters, not its value. Tasks keep weak pointers to it, and these expire
    // when the messenger is destroyed.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    // Handlers are shared so that a running call can keep its handler alive after the map entry
    // has been replaced or erased.
    std::map<std::string, std::shared_ptr<MethodHandler>> handlers;
};

Messenger::Messenger()
    : d(std::make_unique<Private>())
{}

Messenger::~Messenger() = default;

void Messenger::setMethodHandler(const std::string &channel, MethodHandler handler)
{
    // An empty handler unregisters the channel. Storing it would make hasHandler() true and the
    // next call throw.
    if (handler)
        d->handlers[channel] = std::make_shared<MethodHandler>(std::move(handler));
    else
        d->handlers.erase(channel);
}

bool Messenger::hasHandler(const std::string &channel) const
{
    return d->handlers.count(channel) != 0;
}

void Messenger::invokeMethod(const std::string &channel, const std::string &method,
                             nlohmann::json arguments, ResponseCallback done)
{
    auto state = std::make_shared<MethodReply::State>();
    state->alive = d->alive;
    state->done = std::move(done);
    post([this, alive = std::weak_ptr<bool>(d->alive), channel, method,
          arguments = std::move(arguments), state = std::move(state)]() mutable {
        // Must come before any use of `d`, because `this` may already be destroyed. Dropping
        // `state` here triggers its "no reply" answer, but that finds the messenger gone as well,
        // so `done` is not called.
        if (!alive.lock())
            return;
        const auto it = d->handlers.find(channel);
        MethodReply reply(std::move(state));
        if (it == d->handlers.end()) {
            reply.error(kErrorChannelNotFound, "No plug-in handles the channel " + channel);
            return;
        }
        // This copy keeps the function alive if the handler replaces or removes itself through
        // setMethodHandler while it runs.
        const auto handler = it->second;
        try {
            (*handler)(method, arguments, reply);
        } catch (const std::exception &e) {
            // Has an effect only if the handler threw before replying. After a reply, the error is
            // ignored as a second answer.
            reply.error("handler-exception", e.what());
        }
    });
}

Messenger *messengerForRegistrar(QlPluginRegistrarRef registrar)
{
    if (!registrar || !registrar->engine)
        return nullptr;
    QlEngine_ *engine = registrar->engine;
    // Made on first use and shared by the whole engine, so a handler set through one plug-in's
    // registrar can be called through another's. The engine keeps ownership of the returned
    // pointer.
    if (!engine->messenger)
        engine->messenger = std::make_unique<Messenger>();
    return engine->messenger.get();
}

} // namespace quillory::engine

extern "C" {

QlEngineRef QlEngineCreate(const QlEngineProperties *properties)
{
    auto engine = std::make_unique<QlEngine_>();
    engine->assetsPath = properties->assets_path ? properties->assets_path : L"";
    engine->icuDataPath = properties->icu_data_path ? properties->icu_data_path : L"";
    engine->modulePath = properties->module_path ? properties->module_path : L"";
    engine->hasEntrypoint = properties->entrypoint != nullptr;
    DWORD consoleProcesses[16];
    // Without a console the call returns 0, the list stays empty and the report says
    // "console=none".
    const DWORD consoleProcessCount = GetConsoleProcessList(consoleProcesses, 16);
    engine->consoleProcesses.assign(consoleProcesses,
                                    consoleProcesses + std::min<DWORD>(consoleProcessCount, 16));
    // Opened for writing only, a console handle refuses GetConsoleMode; its type still shows.
    engine->stdoutIsConsole =
        GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout)))) == FILE_TYPE_CHAR;
    engine->outputResyncs = outputResyncs;
    for (int i = 0; i < properties->entrypoint_argc; ++i)
        engine->arguments.emplace_back(properties->entrypoint_argv[i]);

    // Checked only after the properties are recorded, so the report of a failed creation still
    // shows what the host passed. The engine is not yet in `liveEngines` and is freed on return.
    if (requestedFailure() == QlStandInFailEngine) {
        std::fprintf(stderr, "stand-in engine: engine creation fails as asked\n");
        writeReport(*engine, "engine-failed");
        return nullptr;
    }
    // From here the caller owns the engine, until it hands it to QlViewControllerCreate.
    liveEngines.insert(engine.get());
    return engine.release();
}

QlViewControllerRef QlViewControllerCreate(int width, int height, QlEngineRef engine)
{
    // Takes ownership at once, so each failing return below also deletes the engine. The host must
    // not use its engine pointer after a null result.
    std::unique_ptr<QlEngine_> owned(engine);
    if (!owned)
        return nullptr;
    if (requestedFailure() == QlStandInFailView || !registerViewClass()) {
        std::fprintf(stderr, "stand-in engine: view creation fails\n");
        writeReport(*owned, "view-failed");
        liveEngines.erase(owned.get());
        return nullptr;
    }
    // A message-only parent until the host adopts the view as its child content.
    HWND window =
        CreateWindowExW(0, kViewClassName, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0,
                        width, height, HWND_MESSAGE, nullptr, moduleInstance(), owned.get());
    if (!window) {
        std::fprintf(stderr, "stand-in engine: the view window cannot be created (error %lu)\n",
                     GetLastError());
        liveEngines.erase(owned.get());
        return nullptr;
    }
    // Has to be set before the first draw message is handled: drawFrame passes it to
    // InvalidateRect, which with a null window would repaint every window on the desktop.
    owned->viewWindow = window;
    // The first frame comes after creation, from the message loop, as a real renderer's would.
    PostMessageW(window, kDrawFrameMessage, 0, 0);

    auto *controller = new QlViewController_;
    // Moving the pointer leaves the engine at its address, so the copies in the window's user data
    // and in `liveEngines` stay correct.
    controller->engine = std::move(owned);
    controller->view.window = window;
    return controller;
}

void QlViewControllerDestroy(QlViewControllerRef controller)
{
    if (!controller)
        return;
    // The order matters. The report needs the engine's final counts, the set must forget the
    // engine before it is freed, and the window, which holds a pointer to it, must go before the
    // controller deletes it.
    writeReport(*controller->engine, "destroyed");
    liveEngines.erase(controller->engine.get());
    DestroyWindow(controller->view.window);
    delete controller;
}

QlEngineRef QlViewControllerGetEngine(QlViewControllerRef controller)
{
    return controller ? controller->engine.get() : nullptr;
}

QlViewRef QlViewControllerGetView(QlViewControllerRef controller)
{
    return controller ? &controller->view : nullptr;
}

QlNativeWindow QlViewGetNativeWindow(QlViewRef view)
{
    return view ? view->window : nullptr;
}

void QlViewControllerForceRedraw(QlViewControllerRef controller)
{
    if (controller)
        PostMessageW(controller->view.window, kDrawFrameMessage, 0, 0);
}

bool QlViewControllerHandleTopLevelWindowProc(QlViewControllerRef, QlNativeWindow,
                                              unsigned int message, uintptr_t, intptr_t,
                                              intptr_t *result)
{
    // 0 is the "off" value, so message 0 itself cannot be consumed. `result` is written only when
    // the function returns true.
    if (options.consumedMessage == 0 || message != options.consumedMessage)
        return false;
    *result = options.consumedResult;
    return true;
}

QlPluginRegistrarRef QlEngineGetRegistrarForPlugin(QlEngineRef engine, const char *plugin_name)
{
    // Each call makes a new registrar, even for a name that was asked for before, and the name is
    // listed again.
    auto registrar = std::make_unique<QlPluginRegistrar_>();
    registrar->engine = engine;
    registrar->name = plugin_name;
    // The separator goes in front of every name but the first, so "a" and then "b" give "a\nb"
    // with no newline at the end.
    if (!engine->pluginNames.empty())
        engine->pluginNames += '\n';
    engine->pluginNames += plugin_name;
    engine->registrars.push_back(std::move(registrar));
    return engine->registrars.back().get();
}

void QlEngineReloadSystemFonts(QlEngineRef engine)
{
    ++engine->fontReloads;
}

void QlEngineSetNextFrameCallback(QlEngineRef engine, QlNextFrameCallback callback, void *user_data)
{
    // Replaces a callback that has not fired yet, and null cancels it. This does not request a
    // frame: the callback waits for the next one drawn.
    engine->nextFrameCallback = callback;
    engine->nextFrameData = user_data;
}

unsigned int QlGetDpiForMonitor(QlMonitor monitor)
{
    UINT dpiX = 0;
    UINT dpiY = 0;
    if (SUCCEEDED(
            GetDpiForMonitor(static_cast<HMONITOR>(monitor), MDT_EFFECTIVE_DPI, &dpiX, &dpiY)) &&
        dpiX != 0) {
        return dpiX;
    }
    // When the monitor gives no answer, the screen's own DPI is used, and 96, the Windows default
    // for 100% scaling, if that is not positive either.
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<unsigned int>(dpi) : 96;
}

void QlEngineResyncOutputStreams(void)
{
    ++outputResyncs;
}

const char *QlEngineRegisteredPluginNames(QlEngineRef engine)
{
    // Points into the engine's string, so it is good only until the next registrar is requested or
    // the engine is destroyed.
    return engine->pluginNames.c_str();
}

void QlStandInReset(void)
{
    // Read before the options are cleared, so that a hold is released through QlStandInHoldFrames
    // and a pending frame still gets drawn. The resync count and the engines are left alone.
    const bool wasHolding = options.holdFrames;
    options = Options{};
    if (wasHolding)
        QlStandInHoldFrames(false);
}

void QlStandInSetFailure(QlStandInFailure failure)
{
    options.failureSet = true;
    options.failure = failure;
}

void QlStandInHoldFrames(bool hold)
{
    options.holdFrames = hold;
    if (hold)
        return;
    // Frames are posted, not drawn here, and the mark stays until drawFrame clears it. If a test
    // holds again before the message is handled, the frame simply remains pending. An engine
    // without a view never has the mark set.
    for (QlEngine_ *engine : liveEngines) {
        if (engine->framePending)
            PostMessageW(engine->viewWindow, kDrawFrameMessage, 0, 0);
    }
}

void QlStandInConsumeMessage(unsigned int message, intptr_t result)
{
    options.consumedMessage = message;
    options.consumedResult = result;
}

int QlStandInFramesDrawn(QlEngineRef engine)
{
    return engine->framesDrawn;
}

int QlStandInFontReloads(QlEngineRef engine)
{
    return engine->fontReloads;
}

int QlStandInLiveEngines(void)
{
    return static_cast<int>(liveEngines.size());
}

void QlStandInRecordEntry(QlPluginRegistrarRef registrar, const char *entry)
{
    if (!registrar) {
        std::fprintf(stderr, "stand-in engine: %s received no registrar\n", entry);
        return;
    }
    // For example, entry "RegisterA" called with the registrar named "a" is stored as
    // "RegisterA<-a".
    registrar->engine->entries.push_back(std::string(entry) + "<-" + registrar->name);
}

const char *QlStandInEntryLog(QlEngineRef engine)
{
    engine->entryLog.clear();
    for (const std::string &entry : engine->entries)
        engine->entryLog += entry + '\n';
    return engine->entryLog.c_str();
}

} // extern "C"
