/*
 * Keeps one program per desktop session by means of a local socket whose path is derived from the
 * display. handOver first tries to connect: if that succeeds, it sends the request line and
 * returns true; otherwise it starts listening itself and returns false. From then on, later starts
 * arrive at the newConnection handler set up in the constructor, which acknowledges each line and
 * passes it to the handler given to onRequest.
 */
#include "single_instance.h"

#include <QDir>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

#include <cstdio>

namespace quillory::host {

SingleInstance::SingleInstance(QString socketPath)
    : m_path(socketPath.isEmpty() ? sessionSocketPath() : std::move(socketPath))
{
    QObject::connect(&m_server, &QLocalServer::newConnection, &m_server, [this] {
        while (QLocalSocket *socket = m_server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                // Data can arrive in pieces, so only complete lines are taken; the rest waits for
                // the next readyRead.
                while (socket->canReadLine()) {
                    const QByteArray request = socket->readLine().trimmed();
                    socket->write("ok\n");
                    if (m_handler)
                        m_handler(request);
                }
            });
        }
    });
}

SingleInstance::~SingleInstance()
{
    m_server.close();
}

QString SingleInstance::sessionSocketPath()
{
    QString display = qEnvironmentVariable(
        QGuiApplication::platformName() == QLatin1String("wayland") ? "WAYLAND_DISPLAY"
                                                                    : "DISPLAY");
    if (display.isEmpty())
        display = qEnvironmentVariable("WAYLAND_DISPLAY", qEnvironmentVariable("DISPLAY"));
    QString name;
    // The result becomes part of a file name, so a colon or slash must go: ":0" turns into "_0".
    for (const QChar c : display)
        name += c.isLetterOrNumber() || c == '-' || c == '.' ? c : QChar('_');
    if (name.isEmpty())
        name = QStringLiteral("default");
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
           QLatin1String("/quillory-") + name + QLatin1String(".socket");
}

void SingleInstance::onRequest(std::function<void(const QByteArray &)> handler)
{
    m_handler = std::move(handler);
}

bool SingleInstance::handOver(const QByteArray &request)
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // Two starts at once: the second waits until the first listens, then finds it.
    QLockFile lock(m_path + QLatin1String(".lock"));
    // Held until return, across connecting, removing and listening; otherwise one start could
    // remove the socket another had just opened.
    lock.lock();

    QLocalSocket socket;
    socket.connectToServer(m_path);
    if (socket.waitForConnected(3000)) {
        socket.write(request + '\n');
        socket.waitForBytesWritten(3000);
        // The running program answers once it has taken the request.
        socket.waitForReadyRead(5000);
        return true;
    }
    // Nobody listens: a socket left behind by a program that ended without closing it goes.
    QLocalServer::removeServer(m_path);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    // A failed listen is only reported: the result is still false, so the program starts.
    if (!m_server.listen(m_path))
        std::fprintf(stderr,
                     "Quillory: cannot listen on %s (%s); a second start will not find "
                     "this one\n",
                     qPrintable(m_path), qPrintable(m_server.errorString()));
    return false;
}

} // namespace quillory::host
