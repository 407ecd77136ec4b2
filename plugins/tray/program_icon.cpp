/*
 * Serves Qt's application-wide window icon, read afresh on each call.
 */
#include "tray_plugin.h"

#include <QApplication>
#include <QIcon>

namespace quillory::plugins {

QIcon programIcon()
{
    return QApplication::windowIcon();
}

} // namespace quillory::plugins
