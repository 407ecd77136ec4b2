/* The embedding interface of the Quillory UI engine: everything the host program knows of the
 * engine. Plain C so that any host (the Linux host, the Win32 host, a test stand-in) can use it.
 * All calls happen on the host's main thread. */
#ifndef QUILLORY_ENGINE_API_H
#define QUILLORY_ENGINE_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(_WIN32)
#if defined(QL_ENGINE_IMPLEMENTATION)
#define QL_ENGINE_EXPORT __declspec(dllexport)
#else
#define QL_ENGINE_EXPORT __declspec(dllimport)
#endif
#else
#define QL_ENGINE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QlEngine_ *QlEngineRef;
typedef struct QlViewController_ *QlViewControllerRef;
typedef struct QlView_ *QlViewRef;
typedef struct QlPluginRegistrar_ *QlPluginRegistrarRef;

/* A native window handle: an HWND on Windows, a QWindow* on Linux. */
typedef void *QlNativeWindow;
/* A monitor handle: an HMONITOR on Windows, a QScreen* on Linux (null: the primary screen). */
typedef void *QlMonitor;

/* The strings of the program's version block, UTF-8. */
typedef struct {
    const char *product_name;
    const char *internal_name;
    const char *product_version; /* "1.2.0+12": the build number follows "+" */
} QlProgramVersion;

/* What the engine needs to start: the paths are relative to the program's folder and passed as
 * they stand. The entry point is null for the module's default entry. The program version is
 * null where the program has no version block; the engine hands it on to the module, which
 * reads nothing of the host's own. */
typedef struct {
    const wchar_t *assets_path;
    const wchar_t *icu_data_path;
    const wchar_t *module_path;
    const char *entrypoint;
    int entrypoint_argc;
    const char **entrypoint_argv;
    const QlProgramVersion *program_version;
} QlEngineProperties;

/* Creates the engine and loads the application module, running its entry. Null on failure
 * (a missing or broken module, among others); the reason goes to standard error. */
QL_ENGINE_EXPORT QlEngineRef QlEngineCreate(const QlEngineProperties *properties);

/* Creates a view of `width` by `height` physical pixels for `engine`; the controller takes
 * ownership of the engine, also when it fails (then the engine is destroyed). */
QL_ENGINE_EXPORT QlViewControllerRef QlViewControllerCreate(int width, int height,
                                                            QlEngineRef engine);
/* Destroys the view and the engine it owns, shutting down the module. */
QL_ENGINE_EXPORT void QlViewControllerDestroy(QlViewControllerRef controller);
QL_ENGINE_EXPORT QlEngineRef QlViewControllerGetEngine(QlViewControllerRef controller);
QL_ENGINE_EXPORT QlViewRef QlViewControllerGetView(QlViewControllerRef controller);
QL_ENGINE_EXPORT QlNativeWindow QlViewGetNativeWindow(QlViewRef view);
/* Makes a frame pending even when nothing changed. */
QL_ENGINE_EXPORT void QlViewControllerForceRedraw(QlViewControllerRef controller);

/* Gives the engine a top-level window message first. Returns true when the engine consumed it;
 * *result then holds the value to return from the window procedure. */
QL_ENGINE_EXPORT bool QlViewControllerHandleTopLevelWindowProc(QlViewControllerRef controller,
                                                               QlNativeWindow window,
                                                               unsigned int message,
                                                               uintptr_t wparam, intptr_t lparam,
                                                               intptr_t *result);

/* The registrar a plug-in of this name publishes its channels through. Owned by the engine. */
QL_ENGINE_EXPORT QlPluginRegistrarRef QlEngineGetRegistrarForPlugin(QlEngineRef engine,
                                                                   const char *plugin_name);
QL_ENGINE_EXPORT void QlEngineReloadSystemFonts(QlEngineRef engine);

typedef void (*QlNextFrameCallback)(void *user_data);
/* `callback` runs once, on the main thread, after the next frame has been drawn. */
QL_ENGINE_EXPORT void QlEngineSetNextFrameCallback(QlEngineRef engine,
                                                   QlNextFrameCallback callback,
                                                   void *user_data);

/* Dots per inch of a monitor; 96 means 100 %. */
QL_ENGINE_EXPORT unsigned int QlGetDpiForMonitor(QlMonitor monitor);
/* Makes the engine's console output follow the process's standard output and error as they are
 * now (after the host reopened them on a console). */
QL_ENGINE_EXPORT void QlEngineResyncOutputStreams(void);

/* The names of the plug-ins registered through QlEngineGetRegistrarForPlugin so far, in order,
 * separated by '\n'; for diagnostics and tests. The returned text lives as long as the engine. */
QL_ENGINE_EXPORT const char *QlEngineRegisteredPluginNames(QlEngineRef engine);

#ifdef __cplusplus
}
#endif

#endif /* QUILLORY_ENGINE_API_H */
