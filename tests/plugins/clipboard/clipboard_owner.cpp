// Another program on the clipboard: offers each FORMAT=VALUE given on the command line, says
// "owning" on standard output once it does, and stays until it is ended, as the clipboard on X11
// lives in its owner.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <iostream>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    auto *data = new QMimeData;
    for (const QString &argument : app.arguments().mid(1)) {
        const qsizetype equals = argument.lastIndexOf('=');
        data->setData(argument.left(equals), argument.mid(equals + 1).toUtf8());
    }
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    std::cout << "owning" << std::endl;
    return app.exec();
}
