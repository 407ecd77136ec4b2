// Another program on a Wayland clipboard, through the compositor's data control: offers each
// TYPE=VALUE given on the command line, says "owning" on standard output once the compositor made
// it the selection, and stays until it is ended. With --stall first it stops there, as a program
// that hangs would: requests for its data are never answered, and their pipes stay open.
#include "data_control.h"

#include <QCoreApplication>

#include <iostream>
#include <unistd.h>

using quillory::plugins::DataControl;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    const bool stall = !arguments.isEmpty() && arguments.first() == QLatin1String("--stall");
    if (stall)
        arguments.removeFirst();
    QList<std::pair<QString, QByteArray>> formats;
    for (const QString &argument : arguments) {
        const qsizetype equals = argument.lastIndexOf('=');
        formats.emplace_back(argument.left(equals), argument.mid(equals + 1).toUtf8());
    }
    const std::unique_ptr<DataControl> control = DataControl::connect();
    if (!control) {
        std::cerr << "wayland_clipboard_owner: the compositor offers no data control" << std::endl;
        return 2;
    }
    control->onSelectionChanged([&] {
        static bool said = false;
        if (said)
            return;
        said = true;
        std::cout << "owning" << std::endl;
        if (stall)
            pause();
    });
    if (!control->setSelection(formats))
        return 2;
    return app.exec();
}
