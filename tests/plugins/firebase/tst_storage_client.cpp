// Downloads cut off or refused half-way: the target file is either complete or untouched.
#include "rest/auth_client.h"
#include "rest/storage_client.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace quillory::firebase;

namespace {
// Answers every request with the given raw bytes, then closes the connection.
class RawServer
{
public:
    // The response is moved into the handler, which copies it for each connection, so the server
    // can answer more than one request with the same bytes.
    explicit RawServer(QByteArray response)
    {
        // Port 0 lets the system pick a free port, so tests running side by side don't collide;
        // origin() reports the port chosen.
        QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server,
                         [this, response = std::move(response)] {
                             QTcpSocket *socket = m_server.nextPendingConnection();
                             QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                              [socket, response] {
                                                  // Nothing is answered until the blank line that ends
                                                  // a request's header has arrived.
                                                  if (!socket->readAll().contains("\r\n\r\n"))
                                                      return;
                                                  socket->write(response);
                                                  // The socket sends what is still pending before it
                                                  // closes. When the response promises more bytes than
                                                  // it holds, this close is what cuts the body off.
                                                  socket->disconnectFromHost();
                                              });
                         });
    }
    QString origin() const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
    }

private:
    QTcpServer m_server;
};
// Sends an object of `size` bytes one chunk at a time, each when the test asks for it, so the
// client's progress is seen step by step whatever the machine's speed.
class PacedServer
{
public:
    static constexpr qint64 kChunk = 64 * 1024;

    // Keeps a single socket and a single send position, so one instance serves one download.
    explicit PacedServer(qint64 size)
        : m_size(size)
    {
        QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            m_socket = m_server.nextPendingConnection();
            QObject::connect(m_socket, &QTcpSocket::readyRead, m_socket, [this] {
                if (!m_socket->readAll().contains("\r\n\r\n"))
                    return;
                // The full length is announced at once, which lets the client know the total from
                // the start. Only the first chunk follows by itself; later ones wait for
                // sendChunk().
                m_socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(m_size) +
                                "\r\n\r\n");
                sendChunk();
            });
        });
    }
    QString origin() const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
    }
    // The bytes sent so far are the object's first bytes: byte i is i % 251.
    static QByteArray content(qint64 from, qint64 length)
    {
        QByteArray bytes(length, Qt::Uninitialized);
        // 251 doesn't divide the chunk size: 65536 % 251 is 25, so the second chunk starts with
        // byte 25 and the third with 50. A repeated, lost or swapped chunk therefore shows up when
        // the contents are compared.
        for (qint64 i = 0; i < length; ++i)
            bytes[i] = char((from + i) % 251);
        return bytes;
    }
    void sendChunk()
    {
        // The last chunk is shorter, and once everything is sent the length is 0 and the call does
        // nothing. Callers may thus ask for a chunk after each progress report without counting.
        const qint64 length = std::min(kChunk, m_size - m_sent);
        if (!m_socket || length <= 0)
            return;
        m_socket->write(content(m_sent, length));
        m_sent += length;
    }

private:
    QTcpServer m_server;
    QTcpSocket *m_socket = nullptr;
    qint64 m_size;
    qint64 m_sent = 0;
};

// A storage client of its own, with the server's address for every service.
struct Client
{
    explicit Client(const QString &origin)
    {
        AppOptions options;
        options.apiKey = "k";
        options.projectId = "p";
        options.storageBucket = "b";
        options.serviceOrigin = origin;
        // Both clients share one immutable Endpoints object, so they can't disagree about the
        // addresses.
        auto endpoints = std::make_shared<const Endpoints>(options);
        auth.setEndpoints(endpoints);
        storage.setEndpoints(endpoints);
    }
    // The order of these members matters: the network manager is built before the clients that
    // take its address and destroyed after them.
    QNetworkAccessManager network;
    AuthClient auth{&network};
    StorageClient storage{&network, &auth};
};
} // namespace

class TestStorageClient : public QObject
{
    Q_OBJECT

private slots:
    void outcomes_data();
    void outcomes();
    void progressAndCancel_data();
    void progressAndCancel();
};

void TestStorageClient::progressAndCancel_data()
{
    QTest::addColumn<int>("cancelAtStep"); // -1: never; 0: before the request is out
    QTest::newRow("to the end") << -1;
    QTest::newRow("cancelled before it starts") << 0;
    QTest::newRow("cancelled part-way") << 3;
}

void TestStorageClient::progressAndCancel()
{
    QFETCH(int, cancelAtStep);
    // Ten full chunks and a short one of 123 bytes, 655483 in all, so the download has several
    // steps and doesn't end on a chunk boundary.
    const qint64 size = 10 * PacedServer::kChunk + 123;
    PacedServer server(size);
    Client client(server.origin());
    QTemporaryDir dir;
    const QString target = dir.filePath("b.bin");

    QList<qint64> steps;
    qint64 total = 0;
    // The outer optional tells whether the callback has run, the inner one whether it brought an
    // error. A success is thus an outer value holding an empty inner one.
    std::optional<std::optional<Error>> result;
    client.storage.downloadToFile(
        "users/u/pastes/p/b.bin", target,
        [&](std::optional<Error> e) { result.emplace(std::move(e)); },
        [&](qint64 received, qint64 of) {
            steps << received;
            total = of;
            // The step has already been added, so the count is at least 1 here, and neither -1 nor
            // 0 can match. On a match no further chunk is sent, so the download can't finish by
            // itself and hide a cancel that failed.
            if (steps.size() == cancelAtStep)
                QVERIFY(client.storage.cancelDownload(target));
            else
                server.sendChunk();
        });
    // The event loop hasn't run since the download was asked for, so no progress has been reported
    // yet.
    if (cancelAtStep == 0)
        QVERIFY(client.storage.cancelDownload(target));
    // Client and server share this thread, and waiting here runs the event loop that drives them
    // both.
    QTRY_VERIFY(result.has_value());

    for (qsizetype i = 1; i < steps.size(); ++i)
        QVERIFY2(steps[i] > steps[i - 1], "progress went back or stood still");
    // Hidden files are listed as well, so a temporary file with a leading dot would be noticed.
    const QStringList left =
        QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    if (cancelAtStep < 0) {
        QVERIFY(!result->has_value());
        QVERIFY2(steps.size() > 2, "one jump is no progress");
        QCOMPARE(steps.last(), size);
        QCOMPARE(total, size);
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), PacedServer::content(0, size));
        return;
    }
    QVERIFY(result->has_value());
    QCOMPARE((*result)->code, std::string("canceled"));
    // No progress may be reported after the cancel: three steps for a cancel at the third, none
    // for one at the start.
    QCOMPARE(steps.size(), cancelAtStep);
    // Neither the target nor a temporary file beside it; and nothing more to cancel.
    QCOMPARE(left, QStringList{});
    // A finished cancel leaves no download registered for this target, so a second call returns
    // false.
    QVERIFY(!client.storage.cancelDownload(target));
}

void TestStorageClient::outcomes_data()
{
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<QString>("code");        // empty: success
    QTest::addColumn<QByteArray>("expected"); // the target's content afterwards

    QTest::newRow("complete") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
                              << QString() << QByteArray("hello");
    // An empty object is still a success: the old content must give way to an empty file.
    QTest::newRow("empty object") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                                  << QString() << QByteArray();
    // Seven of the 1000 promised bytes arrive before the connection closes. Neither those seven
    // nor an empty file may replace the old content.
    QTest::newRow("cut off after a part of the body")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial") << "unknown"
        << QByteArray("old content");
    QTest::newRow("not found, with an error body that must not land in the file")
        << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Length: 45\r\n\r\n"
                      "{\"error\":{\"code\":404,\"message\":\"Not Found.\"}}")
        << "object-not-found" << QByteArray("old content");
}

void TestStorageClient::outcomes()
{
    QFETCH(QByteArray, response);
    QFETCH(QString, code);
    QFETCH(QByteArray, expected);

    RawServer server(response);
    Client client(server.origin());
    StorageClient &storage = client.storage;

    QTemporaryDir dir;
    const QString target = dir.filePath("a.txt");
    // The target exists beforehand, so an untouched file can be told from one that was emptied or
    // removed.
    QFile old(target);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old content");
    // Closing writes the content out and releases the file before the download may replace it.
    old.close();

    std::optional<std::optional<Error>> result;
    storage.downloadToFile("users/u/pastes/p/a.txt", target,
                           [&](std::optional<Error> e) { result.emplace(std::move(e)); });
    QTRY_VERIFY(result.has_value());
    // Success is turned into an empty string, which matches the empty code column.
    QCOMPARE(result->has_value() ? QString::fromStdString((*result)->code) : QString(), code);

    // Opening by name again reads whatever file now stands at the path, even if the download put a
    // new one there.
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), expected);
    // No temporary file is left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"a.txt"});
}

// No window is needed, but the sockets and the waiting need an event loop, which this main
// provides through QCoreApplication.
QTEST_GUILESS_MAIN(TestStorageClient)
#include "tst_storage_client.moc"
