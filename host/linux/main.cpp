// Quillory on Linux: the program's entry.
#include "engine_project.h"
#include "engine_window.h"
#include "single_instance.h"

#include "quillory/build_settings.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace {

constexpr char kUsage[] = R"(Usage: quillory [OPTION] [ARGUMENT...]
Keeps your clipboard in step across your computers.

  -h, --help     show this help and exit
      --version  show the version and exit
      --hidden   start in the tray without opening the window (the window opens
                 where the desktop has no tray); this is how Quillory starts
                 when "Start Quillory when I log in" is on

One Quillory runs per desktop session: starting it again brings the running
one's window to the front and exits.

Other arguments go to the application unchanged; Qt's own options (such as
-platform NAME) are understood as well.
)";

// Answers --help and --version before anything needs a window system, so that they work
// where there is no display. Returns true when the program should end.
bool answeredOnTheConsole(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", quillory::build::kProductName, quillory::build::kProductVersion);
            return true;
        }
    }
    return false;
}

bool hasArgument(int argc, char *argv[], const char *wanted)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], wanted) == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    if (answeredOnTheConsole(argc, argv))
        return 0;

    // The widgets' application object: the tray icon's menu is a widget.
    QApplication app(argc, argv);
    QGuiApplication::setApplicationName("Quillory");
    QGuiApplication::setOrganizationName("Quillory");
    // The desktop entry's name, which Wayland compositors match the window to.
    QGuiApplication::setDesktopFileName("app.quillory.Quillory");

    const bool hidden = hasArgument(argc, argv, "--hidden");
    quillory::host::SingleInstance instance;
    if (instance.handOver(hidden ? quillory::host::SingleInstance::kStartHidden
                                 : quillory::host::SingleInstance::kShow))
        return 0;

    std::vector<std::u16string> arguments;
    for (const QString &arg : QGuiApplication::arguments())
        arguments.emplace_back(reinterpret_cast<const char16_t *>(arg.utf16()), arg.size());
    const auto project = quillory::host::makeEngineProject(
        quillory::host::kDataDirectory, quillory::host::convertArguments(arguments), L'/');
    return quillory::host::runHost(project, {.startHidden = hidden, .instance = &instance});
}
