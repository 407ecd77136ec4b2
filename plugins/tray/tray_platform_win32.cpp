// The tray's platform parts on Windows: the program's icon from its resources, and a click on the
// icon showing the window, as Windows users expect of the notification area.
#include "tray_platform.h"
#include "tray_plugin.h"

#include "quillory/contract/channels.h"
#include "quillory/engine/messenger.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <windows.h>

namespace quillory::plugins {

namespace {

// The icon group of the program's resources (host/win32/resources/Quillory.rc).
constexpr int kProgramIconId = 101;

} // namespace

QIcon programIcon()
{
    QIcon icon = QApplication::windowIcon();
    if (!icon.isNull())
        return icon;
    // Each size drawn by Windows from the group's image, so the notification area's 16 px at
    // 100 % and its larger sizes at higher scales are sharp.
    const HINSTANCE program = GetModuleHandleW(nullptr);
    for (int size : {16, 20, 24, 32, 40, 48, 64, 256}) {
        auto handle = static_cast<HICON>(LoadImageW(program, MAKEINTRESOURCEW(kProgramIconId),
                                                    IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
        if (!handle)
            continue;
        icon.addPixmap(QPixmap::fromImage(QImage::fromHICON(handle)));
        DestroyIcon(handle);
    }
    return icon;
}

// A click (the left button; a double click starts with one) brings the main window to the front;
// the right button opens the menu, as Qt does by itself.
void connectIconActivation(QSystemTrayIcon *icon, engine::Messenger *messenger)
{
    QObject::connect(icon, &QSystemTrayIcon::activated,
                     [messenger](QSystemTrayIcon::ActivationReason reason) {
                         if (reason != QSystemTrayIcon::Trigger || !messenger)
                             return;
                         messenger->invokeMethod(contract::main_window::kChannel,
                                                 contract::main_window::kShow, nullptr,
                                                 [](const engine::MethodResponse &) {});
                     });
}

} // namespace quillory::plugins
