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
    explicit RawServer(QByteArray response)
    {
        QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server,
                         [this, response = std::move(response)] {
                             QTcpSocket *socket = m_server.nextPendingConnection();
                             QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                              [socket, response] {
                                                  if (!socket->readAll().contains("\r\n\r\n"))
                                                      return;
                                                  socket->write(response);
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
} // namespace

class TestStorageClient : public QObject
{
    Q_OBJECT

private slots:
    void outcomes_data();
    void outcomes();
};

void TestStorageClient::outcomes_data()
{
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<QString>("code");        // empty: success
    QTest::addColumn<QByteArray>("expected"); // the target's content afterwards

    QTest::newRow("complete") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
                              << QString() << QByteArray("hello");
    QTest::newRow("empty object") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                                  << QString() << QByteArray();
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
    AppOptions options;
    options.apiKey = "k";
    options.projectId = "p";
    options.storageBucket = "b";
    options.serviceOrigin = server.origin();
    auto endpoints = std::make_shared<const Endpoints>(options);
    QNetworkAccessManager network;
    AuthClient auth(&network);
    auth.setEndpoints(endpoints);
    StorageClient storage(&network, &auth);
    storage.setEndpoints(endpoints);

    QTemporaryDir dir;
    const QString target = dir.filePath("a.txt");
    QFile old(target);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old content");
    old.close();

    std::optional<std::optional<Error>> result;
    storage.downloadToFile("users/u/pastes/p/a.txt", target,
                           [&](std::optional<Error> e) { result.emplace(std::move(e)); });
    QTRY_VERIFY(result.has_value());
    QCOMPARE(result->has_value() ? QString::fromStdString((*result)->code) : QString(), code);

    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), expected);
    // No temporary file is left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"a.txt"});
}

QTEST_GUILESS_MAIN(TestStorageClient)
#include "tst_storage_client.moc"
