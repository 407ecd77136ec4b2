// The floor of bench_start: a bare Qt Quick window showing one QML item, at the program's window
// size, with nothing else of the program in it.
#include <QGuiApplication>
#include <QQuickView>
#include <QUrl>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(QUrl(QStringLiteral("qrc:/BareWindow/Main.qml")));
    if (view.status() != QQuickView::Ready)
        return 1;
    view.resize(1280, 720);
    view.show();
    return QGuiApplication::exec();
}
