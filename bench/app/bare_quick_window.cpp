// The floor of bench_start: a bare Qt Quick window showing one QML item, at the program's window
// size, with nothing else of the program in it.
//   bare_quick_window [--after-first-frame]
// --after-first-frame: the window is shown once its first frame has been drawn, offscreen, as the
// program's host and engine do; without it the window is shown first and draws after.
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
    if (QGuiApplication::arguments().contains(QStringLiteral("--after-first-frame")))
        view.grabWindow();
    view.show();
    return QGuiApplication::exec();
}
