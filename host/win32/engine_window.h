// The main window: a Win32Window whose whole client area is the UI engine's view.
#pragma once

#include "engine_project.h"
#include "quillory/engine/engine_api.h"
#include "win32_window.h"

namespace quillory::host::win32 {

class EngineWindow : public Win32Window
{
public:
    explicit EngineWindow(const EngineProject &project);
    ~EngineWindow() override;

    // The engine's view controller while the window exists; null before creation and after
    // destruction. The controller owns the engine.
    QlViewControllerRef viewController() const { return _viewController; }
    // Started at login (--hidden): the first frame does not show the window; the tray icon, or a
    // second start of the program, brings it. Set before create().
    void setStartHidden(bool startHidden) { _startHidden = startHidden; }

protected:
    LRESULT messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
    bool onCreate() override;
    void onDestroy() override;

private:
    void destroyViewController();
    // The main-window channel (contract::main_window): closing hides, start at login, show, quit.
    void publishWindowChannel(QlEngineRef engine);

    EngineProject _project;
    QlViewControllerRef _viewController = nullptr;
    // While the program keeps running in the tray, closing the window hides it; Quit still ends
    // the program.
    bool _closeHides = false;
    bool _startHidden = false;
    bool _quitting = false;
};

} // namespace quillory::host::win32
