// Quillory on Linux: the program's entry.
#include "engine_project.h"
#include "engine_window.h"

#include <QGuiApplication>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName("Quillory");
    QGuiApplication::setOrganizationName("Quillory");
    // The desktop entry's name, which Wayland compositors match the window to.
    QGuiApplication::setDesktopFileName("app.quillory.Quillory");

    std::vector<std::u16string> arguments;
    for (const QString &arg : QGuiApplication::arguments())
        arguments.emplace_back(reinterpret_cast<const char16_t *>(arg.utf16()), arg.size());
    const auto project = quillory::host::makeEngineProject(
        quillory::host::kDataDirectory, quillory::host::convertArguments(arguments), L'/');
    return quillory::host::runHost(project);
}
