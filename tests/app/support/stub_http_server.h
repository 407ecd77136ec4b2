// A minimal HTTP/1.1 server on 127.0.0.1 for the cloud-function tests: it answers every request
// with the status and body the test chooses, byte for byte, records each request, and keeps the
// connection open so a test can see when the client lets go of it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace quillory::testsupport {

// Cuts whole requests out of the bytes that arrive on a socket, records them and answers each with
// the reply chosen beforehand. Every connection gathers its bytes in a buffer of its own until the
// headers and the announced body are complete. A test sets the status and answer before the client
// calls, then reads the recorded requests and the connection counters. All of it runs from socket
// signals, so the test has to keep the event loop turning.
struct StubRequest
{
    QByteArray method;
    QByteArray path;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The first header of that name wins, in any letter case. A missing header and one with an
    // empty value both give an empty array.
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &[k, v] : headers)
            if (k.compare(name, Qt::CaseInsensitive) == 0)
                return v;
        return {};
    }
};

class StubHttpServer : public QObject
{
public:
    int status = 200;
    QByteArray answer = "{}";
    QList<StubRequest> requests;
    int connections = 0;
    int openConnections = 0;

    StubHttpServer()
    {
        // Port 0 lets the system choose a free port, which base() reads back.
        QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++connections;
                ++openConnections;
                // Shared with the readyRead handler, so partial requests survive between two
                // signals.
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket,
                        [this, socket, buffer] { onData(socket, *buffer); });
                connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
                    --openConnections;
                    socket->deleteLater();
                });
            }
        });
    }

    QString base() const
    {
        return QStringLiteral("http://127.0.0.1:%1/demo-quillory/us-central1")
            .arg(m_server.serverPort());
    }

private:
    void onData(QTcpSocket *socket, QByteArray &buffer)
    {
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        // The blank line that ends the headers has not come yet; the bytes stay for the next call.
        if (end < 0)
            return;
        StubRequest r;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.first().trimmed().split(' ');
        r.method = first.value(0);
        r.path = first.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            r.headers.append({name, value});
            if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                length = value.toLongLong();
        }
        // With the headers ending at byte 100 and a Content-Length of 20, the request is complete
        // at 124 bytes. Without that header the length is 0.
        if (buffer.size() < end + 4 + length)
            return;
        r.body = buffer.mid(end + 4, length);
        buffer.remove(0, end + 4 + length);
        requests.append(r);
        QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + " Stub\r\n";
        // A 204 reply has no body. Any other needs its length stated, because the connection stays
        // open and its end cannot mark the end of the body.
        if (status != 204)
            reply += "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
                     QByteArray::number(answer.size()) + "\r\n";
        reply += "\r\n";
        if (status != 204)
            reply += answer;
        socket->write(reply);
    }

    QTcpServer m_server;
};

} // namespace quillory::testsupport
