#pragma once

#include "engine_project.h"
#include "plugin_registrant.h"
#include "window_geometry.h"

#include "quillory/engine/engine_api.h"

#include <QWindow>

namespace quillory::host {

class SingleInstance;

// The main window on Linux: a plain top-level window that embeds the engine's view as its child
// and stays hidden until the engine has drawn its first frame.
class EngineWindow : public QWindow
{
public:
    explicit EngineWindow(EngineProject project);
    ~EngineWindow() override;

    // Creates the window at `origin` and `size` (logical pixels), the engine and its view, and
    // registers the plug-ins. False when any of them fails; nothing is shown then.
    bool create(const QString &title, LogicalPoint origin, LogicalSize size);

    // Started with --hidden: the first frame does not show the window while a tray holds the
    // program's icon.
    void setStartHidden(bool value) { m_startHidden = value; }
    // Shows the window and brings it to the front (another start asked for it).
    void bringToFront();

    QlViewControllerRef viewController() const { return m_controller; }
    QWindow *content() const { return m_content; }

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    static void onFirstFrame(void *self);
    static QEvent::Type deferredPluginsEvent();
    // The module's way to the window: what closing it does, showing it again, ending the program.
    void publishWindowChannel(QlEngineRef engine);
    // Shuts the engine and its view down; the window's closing and destruction both end here.
    void destroyView();

    EngineProject m_project;
    QlViewControllerRef m_controller = nullptr;
    QWindow *m_content = nullptr;
    // Closing hides the window instead of ending the program (the tray keeps it running).
    bool m_closeHides = false;
    bool m_startHidden = false;
    DeferredPlugins m_deferredPlugins;
};

struct HostOptions
{
    // --hidden: stay in the tray at start, where there is one.
    bool startHidden = false;
    // The session's one program: later starts ask this one to show its window.
    SingleInstance *instance = nullptr;
};

// The whole program after the application object exists: the window, the event loop, the exit
// code (0 after the window was closed, 1 when it could not be created).
int runHost(const EngineProject &project, const HostOptions &options = {});

} // namespace quillory::host
