// The store gateway. Sending pastes: text and files, refused and failed sends, the request bodies,
// and sends that outlive their screen.
#include "gateway_fixture.h"

#include "cloud/transfers.h"
#include "platform/device.h"

#include <QFileInfo>

using namespace quillory;
using namespace quillory::gatewaytest;

class TestGatewaySend : public GatewayFixture
{
    Q_OBJECT

private slots:
    void textRoundTripAcrossDevices();
    void encryptionFailureIsReported();
    void refusedPastesAreFailures();
    void textLongerThanOnePasteIsRefusedBeforeSending_data();
    void textLongerThanOnePasteIsRefusedBeforeSending();
    void requestBodies();
    void unreadableFileEndsWithoutCallback();
    void fileShrinkingWhileSentIsAFailure();
    void operationsOutliveTheGateway();
    void fileTooLargeIsRefusedBeforeSending();
    void refusedUploadIsNotSentAgain();
};

void TestGatewaySend::textRoundTripAcrossDevices()
{
    const TestUser user = signInNewUser();
    const QString text = QStringLiteral("Grüße, 世界 ✓\nsecond line\tand a tab");
    {
        FirebaseManager first(settings());
        pasteText(first, text);
    }

    // The second device has only the password: its key source is in its protected store, and
    // its gateway loads it.
    Encrypt::setKeySourceForTesting(QStringLiteral("someone else's key source"));
    m_secrets->value = Encrypt::makeKeySource(QString::fromStdString(user.password));
    const int reads = m_secrets->reads;
    FirebaseManager second(settings());
    QTRY_VERIFY(m_secrets->reads > reads);
    const auto m = newest(second);
    QVERIFY2(!m->error, qPrintable(m->text()));
    QCOMPARE(m->text(), text);

    // What the cloud holds is the cipher text, not the text.
    const auto list = recent(second, 1);
    QCOMPARE(list->pastes->size(), 1);
    const json stored = readDocument("users/" + QString::fromStdString(user.localId) + "/pastes/" +
                                     list->pastes->first().id);
    QCOMPARE(QString::fromStdString(stored.at("type").get<std::string>()), QStringLiteral("text"));
    QCOMPARE(QString::fromStdString(stored.at("textContent").get<std::string>()),
             Encrypt::encrypt(text));
    QVERIFY(m_unhandled.isEmpty());

    // Under another password's key the text does not decrypt: the reason goes to the handler
    // of unhandled errors, and the callback gets it once, flagged, for the person who asked.
    Encrypt::setKeySourceForTesting(Encrypt::makeKeySource("another password"));
    auto wrongKey = std::make_shared<Message>();
    second.getNewestPaste(record(wrongKey));
    QTRY_COMPARE_WITH_TIMEOUT(m_unhandled.size(), 1, kWait);
    QTest::qWait(50);
    QCOMPARE(wrongKey->calls, 1);
    QVERIFY(wrongKey->error);
    QCOMPARE(wrongKey->text(), "Copy failed: " + m_unhandled.first());
}

void TestGatewaySend::encryptionFailureIsReported()
{
    signInNewUser();
    // A device where no key source was ever loaded.
    Encrypt::setKeySourceForTesting(QString());
    FirebaseManager gateway(settings());
    ConsoleCapture console;
    auto m = std::make_shared<Message>();
    gateway.submitNewPlainText("text", record(m));
    QTRY_COMPARE(m->calls, 1);
    QVERIFY(m->error);
    QVERIFY(!m->text().isEmpty());
    QCOMPARE(console.lines(), QStringList{m->text()});
    QTest::qWait(50);
    QCOMPARE(m->calls, 1);
}

void TestGatewaySend::refusedPastesAreFailures()
{
    signInNewUser();
    FirebaseManager gateway(settings());
    bool ready = false;
    gateway.setUpNewUser([&] { ready = true; });
    QTRY_VERIFY_WITH_TIMEOUT(ready, kWait);
    ready = false;
    gateway.setUserInfo("autoDeleteWhenFull", false, [&] { ready = true; });
    QTRY_VERIFY_WITH_TIMEOUT(ready, kWait);
    for (const char *text : {"1", "2", "3"})
        pasteText(gateway, text);

    ConsoleCapture console;
    auto text = std::make_shared<Message>();
    gateway.submitNewPlainText("one too many", record(text));
    QTRY_COMPARE_WITH_TIMEOUT(text->calls, 1, kWait);
    QVERIFY(text->error);
    QVERIFY2(text->text().contains("Paste limit reached"), qPrintable(text->text()));
    QVERIFY(console.hasStartingWith("Error: 429 - "));
    QVERIFY(console.has(text->text()));

    const QString file = m_temp.filePath("refused.txt");
    QVERIFY(writeFile(file, "no room"));
    auto sent = std::make_shared<Message>();
    gateway.submitNewFile(LocalFile{file}, record(sent));
    QTRY_COMPARE_WITH_TIMEOUT(sent->calls, 1, kWait);
    QVERIFY(sent->error);
    QVERIFY(sent->text().contains("Paste limit reached"));
    QVERIFY(console.has("Upload failed: " + sent->text()));
    QVERIFY(!console.hasStartingWith("Upload success"));

    // Each callback ran once, and the store still holds three.
    QTest::qWait(50);
    QCOMPARE(text->calls, 1);
    QCOMPARE(sent->calls, 1);
    QCOMPARE(recent(gateway, 10)->pastes->size(), 3);
}

void TestGatewaySend::textLongerThanOnePasteIsRefusedBeforeSending_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("refusal"); // empty: sent and stored
    const qint64 most = FirebaseManager::kMaxTextBytes;
    // The most the backends take, and one byte past it; sizes count UTF-8 bytes, not letters.
    QTest::newRow("the most") << QString(most, 'a') << QString();
    QTest::newRow("one byte more")
        << QString(most + 1, 'a') << "Text too long for one paste: 0.75 MB; the most is 0.75 MB";
    QTest::newRow("1.1 MB") << QString(1'100'000, 'a')
                            << "Text too long for one paste: 1.1 MB; the most is 0.75 MB";
    QTest::newRow("two bytes a letter")
        << QString(400'000, QChar(0xe9))
        << "Text too long for one paste: 0.8 MB; the most is 0.75 MB";
}

void TestGatewaySend::textLongerThanOnePasteIsRefusedBeforeSending()
{
    QFETCH(QString, text);
    QFETCH(QString, refusal);
    signInNewUser();
    FirebaseManager gateway(settings());
    ConsoleCapture console;
    auto m = std::make_shared<Message>();
    gateway.submitNewPlainText(text, record(m));
    QTRY_COMPARE_WITH_TIMEOUT(m->calls, 1, kWait);
    if (refusal.isEmpty()) {
        QVERIFY2(!m->error, qPrintable(m->text()));
    } else {
        QVERIFY(m->error);
        QCOMPARE(m->text(), refusal);
        QCOMPARE(console.lines(), QStringList{refusal}); // no "Error: 400": nothing was sent
    }
    const auto stored = recent(gateway, 10);
    QCOMPARE(stored->pastes->size(), refusal.isEmpty() ? 1 : 0);
    if (refusal.isEmpty())
        QCOMPARE(stored->pastes->first().textContent, text);
}

void TestGatewaySend::requestBodies()
{
    signInNewUser();
    testsupport::StubHttpServer stub;
    stub.answer = R"({"pasteId":"p1"})";
    FirebaseManager gateway(settings(stub.base()));
    const QByteArray bytes = randomBytes(1000, 3);
    const QString file = m_temp.filePath("bodies/photo of \"us\".png");
    QVERIFY(writeFile(file, bytes));

    ConsoleCapture console;
    pasteText(gateway, "hello");
    pasteFile(gateway, file);
    QVERIFY(console.has(R"(Upload success: {"pasteId":"p1"})"));
    // A file goes after the server has said how large a file it takes.
    QCOMPARE(stub.requests.size(), 3);
    QCOMPARE(stub.requests[1].path, QByteArray("/demo-quillory/us-central1/pasteLimit"));

    QCOMPARE(stub.requests[0].path, QByteArray("/demo-quillory/us-central1/pasteText"));
    const QString textBody = QString::fromUtf8(stub.requests[0].body);
    const QRegularExpression textShape(
        R"re(^\{"textContent":"([A-Za-z0-9+/=]+)","expireDate":(\d+)\.0,)re"
        R"re("deviceId":"([A-Za-z0-9_-]+)","deviceName":"([^"]+)"\}$)re");
    const auto textMatch = textShape.match(textBody);
    QVERIFY2(textMatch.hasMatch(), qPrintable(textBody));
    QCOMPARE(textMatch.captured(1), Encrypt::encrypt("hello"));
    // The sending computer, as this installation names itself.
    QCOMPARE(textMatch.captured(3), Device::id());
    QCOMPARE(textMatch.captured(4), Device::name());

    // The file goes sealed: a neutral name and type, the real name sealed beside the content.
    QCOMPARE(stub.requests[2].path, QByteArray("/demo-quillory/us-central1/pasteFile"));
    const QString fileBody = QString::fromUtf8(stub.requests[2].body);
    const QRegularExpression fileShape(
        R"re(^\{"fileName":"encrypted.bin","contentType":"application/octet-stream",)re"
        R"re("encryptedName":"([A-Za-z0-9+/=]+)",)re"
        R"re("fileBase64":"([A-Za-z0-9+/=]+)","expireDate":(\d+)\.0,)re"
        R"re("deviceId":"([A-Za-z0-9_-]+)","deviceName":"([^"]+)"\}$)re");
    const auto fileMatch = fileShape.match(fileBody);
    QVERIFY2(fileMatch.hasMatch(), qPrintable(fileBody.left(300)));
    const auto key = Encrypt::fileKey();
    QVERIFY(key);
    QCOMPARE(contract::file_crypto::openName(*key, fileMatch.captured(1)).name,
             QStringLiteral("photo of \"us\".png"));
    const QByteArray container = QByteArray::fromBase64(fileMatch.captured(2).toLatin1());
    QVERIFY(!container.contains(bytes.left(64)));
    QCOMPARE(contract::file_crypto::open(*key, container).value_or(QByteArray()), bytes);
    // 86 400 ms ahead of the moment it was sent.
    const double expire = fileMatch.captured(3).toDouble();
    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
    QVERIFY(expire > now && expire <= now + 86400);
    QCOMPARE(fileMatch.captured(4), Device::id());

    // A device without a file key sends nothing rather than the file in the clear.
    Encrypt::setFileKeyForTesting(std::nullopt);
    auto message = std::make_shared<Message>();
    gateway.submitNewFile(LocalFile{file}, record(message));
    QTRY_COMPARE_WITH_TIMEOUT(message->calls, 1, kWait);
    QVERIFY(message->error);
    QVERIFY2(message->text().contains("no file key"), qPrintable(message->text()));
    // Not even the question of how large a file the server takes.
    QCOMPARE(stub.requests.size(), 3);
}

void TestGatewaySend::unreadableFileEndsWithoutCallback()
{
    signInNewUser();
    testsupport::StubHttpServer stub;
    FirebaseManager gateway(settings(stub.base()));
    auto m = std::make_shared<Message>();
    gateway.submitNewFile(LocalFile{m_temp.filePath("no such file.txt")}, record(m));
    gateway.submitNewFile(LocalFile{m_temp.path()}, record(m));
    QTRY_COMPARE(m_unhandled.size(), 2);
    QVERIFY2(m_unhandled[0].contains("no such file.txt"), qPrintable(m_unhandled[0]));
    QTest::qWait(100);
    QCOMPARE(m->calls, 0);
    QVERIFY(stub.requests.isEmpty());
}

void TestGatewaySend::fileShrinkingWhileSentIsAFailure()
{
    signInNewUser();
    testsupport::StubHttpServer stub;
    FirebaseManager gateway(settings(stub.base()));
    const QString file = m_temp.filePath("shrinking/log.txt");
    QVERIFY(writeFile(file, QByteArray(1024 * 1024, 'x')));

    ConsoleCapture console;
    auto m = std::make_shared<Message>();
    gateway.submitNewFile(LocalFile{file}, record(m));
    // Opened and measured, not yet read: the body is produced as it is sent.
    QVERIFY(QFile::resize(file, 10));
    QTRY_COMPARE_WITH_TIMEOUT(m->calls, 1, kWait);
    QVERIFY(m->error);
    QVERIFY2(m->text().contains("became shorter"), qPrintable(m->text()));
    QVERIFY(console.has("Upload failed: " + m->text()));
    // Whatever reached the stub of the file is not a whole request.
    for (const auto &request : stub.requests)
        QVERIFY2(!request.path.endsWith("/pasteFile"), request.path.constData());
}

// A file larger than the server takes is turned down before a byte of it is read or sent, in
// the person's terms.
void TestGatewaySend::fileTooLargeIsRefusedBeforeSending()
{
    signInNewUser();
    FirebaseManager gateway(settings());
    QFile big(m_temp.filePath("large/film.mkv"));
    QVERIFY(QDir().mkpath(QFileInfo(big).path()));
    QVERIFY(big.open(QIODevice::WriteOnly));
    QVERIFY(big.resize(200LL * 1024 * 1024)); // sparse: nothing is written
    big.close();

    const int before = pasteFileRequests();
    ConsoleCapture console;
    auto m = std::make_shared<Message>();
    gateway.submitNewFile(LocalFile{big.fileName()}, record(m));
    QTRY_COMPARE_WITH_TIMEOUT(m->calls, 1, kWait);
    QVERIFY(m->error);
    QCOMPARE(m->text(), QString("File too large: 200 MB; the most this server takes is 35.9 MB"));
    QVERIFY(console.has("Upload refused: " + m->text()));
    QCOMPARE(Transfers::instance().count(), 0);
    QCOMPARE(pasteFileRequests(), before);
}

void TestGatewaySend::operationsOutliveTheGateway()
{
    signInNewUser();
    const QString file = m_temp.filePath("outlive/left behind.txt");
    QVERIFY(writeFile(file, "still sent"));
    auto text = std::make_shared<Message>();
    auto sent = std::make_shared<Message>();
    {
        // A screen sends, then leaves at once.
        auto gateway = std::make_unique<FirebaseManager>(settings());
        gateway->submitNewPlainText("sent as the screen closed", record(text));
        gateway->submitNewFile(LocalFile{file}, record(sent));
    }
    QTRY_COMPARE_WITH_TIMEOUT(text->calls, 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(sent->calls, 1, kWait);
    QVERIFY(!text->error && !sent->error);

    auto fetched = std::make_shared<Message>();
    auto list = std::make_shared<PasteList>();
    {
        FirebaseManager gateway(settings());
        gateway.getNewestPaste(record(fetched));
        gateway.getRecentPaste(5, [list](std::optional<QList<Paste>> p) {
            ++list->calls;
            list->pastes = std::move(p);
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(fetched->calls, 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(list->calls, 1, kWait);
    QVERIFY(!fetched->error);
    QCOMPARE(list->pastes->size(), 2);
    const auto filePaste = std::find_if(list->pastes->begin(), list->pastes->end(),
                                        [](const Paste &p) { return p.type == "file"; });
    QVERIFY(filePaste != list->pastes->end());
    // A tap's fetch, too, ends after its gateway has gone.
    auto tapped = std::make_shared<Message>();
    {
        FirebaseManager gateway(settings());
        gateway.fetchFile(*filePaste, record(tapped));
    }
    QTRY_COMPARE_WITH_TIMEOUT(tapped->calls, 1, kWait);
    const QString copy = tapped->file();
    QCOMPARE(readFile(copy), QByteArray("still sent"));

    bool deleted = false;
    {
        FirebaseManager gateway(settings());
        gateway.deletePaste(filePaste->id, [&] { deleted = true; });
    }
    QTRY_VERIFY_WITH_TIMEOUT(deleted, kWait);
    QVERIFY(!QFile::exists(copy));
    QVERIFY(m_unhandled.isEmpty());
}

QTEST_GUILESS_MAIN(TestGatewaySend)
// The server refuses a large body from its head alone, before reading it (here: an account that
// has not verified its address may not write), and closes the connection: the upload goes once.
void TestGatewaySend::refusedUploadIsNotSentAgain()
{
    const TestUser user = m_server->signUp("unverified@example.com", "pässword-unverified");
    signInAs(user);
    FirebaseManager gateway(settings());
    const QString file = m_temp.filePath("refused/large.bin");
    QVERIFY(writeFile(file, randomBytes(8 * 1024 * 1024, 11)));

    const int before = pasteFileRequests();
    auto m = std::make_shared<Message>();
    gateway.submitNewFile(LocalFile{file}, record(m));
    QTRY_COMPARE_WITH_TIMEOUT(m->calls, 1, kWait);
    QVERIFY(m->error);
    qInfo() << "told:" << m->text();
    QTest::qWait(500);
    QCOMPARE(pasteFileRequests(), before + 1);
}

#include "tst_firebase_manager_send.moc"
