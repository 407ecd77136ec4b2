// The store gateway. File pastes sealed end to end through the real server: round trips at the
// chunk edges and of 100 MiB, damaged objects refused with no file left, clear pastes made before
// encryption still copied (whatever their first bytes), and pastes of an earlier password listed
// as locked.
#include "gateway_fixture.h"

#include <QCryptographicHash>

using namespace quillory;
using namespace quillory::gatewaytest;
namespace fc = quillory::contract::file_crypto;

namespace {

// The damage text comes from the contract header and follows any rewording there. The two labels
// below are written out, so a change to the gateway's wording has to be repeated here.
const QString kDamaged = QString::fromLatin1(fc::kDamagedMessage);
const QString kLockedLabel = QStringLiteral("Encrypted with an earlier password");
const QString kNoNameLabel = QStringLiteral("Sent without a usable file name");

// Feeds the file to the hash from the device, so a 100 MiB file never sits in memory as one array.
// An empty result means the file could not be opened or read.
QByteArray sha256Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result();
}

// A fixed key that stands for one the signed-in user does not have: that of another account, or of
// an earlier password.
fc::Key otherKey()
{
    fc::Key key{};
    key.fill(0x5a);
    return key;
}

} // namespace

// QtTest also runs the fixture's initTestCase, init and cleanup around these slots, so one server,
// messenger and temporary folder serve the whole run. Tests stay apart because each signs in a
// user of its own: newest() and recent() then see only the pastes that test made.
class TestGatewayFiles : public GatewayFixture
{
    Q_OBJECT
public:
    TestGatewayFiles()
    {
        // Set in the constructor because initTestCase copies the options when it starts the
        // server; a later change would have no effect. The fixture's limit of 3 pastes gives way
        // to 1000. The body limit leaves room for growth in transit: as Base64, four letters for
        // three bytes, 100 MiB becomes about 133 MiB.
        m_serverOptions.pasteLimit = 1000;
        m_serverOptions.planStorage = 2LL * 1024 * 1024 * 1024;
        m_serverOptions.bodyLimit = 300LL * 1024 * 1024;
    }

private slots:
    void roundTrips_data();
    void roundTrips();
    void hundredMebibytes();
    void damagedObjects_data();
    void damagedObjects();
    void clearPasteOfBeforeStillCopied();
    void clearPasteThatBeginsLikeAContainer_data();
    void clearPasteThatBeginsLikeAContainer();
    void pasteOfAnEarlierPasswordIsLocked();
    void sealedNames_data();
    void sealedNames();

private:
    // A pasteFile call as another client would make it; the new paste's id.
    QString pasteRaw(const TestUser &user, const json &body);
    TestUser m_user;
};

// Calls the function directly, past the gateway, so that a test chooses the exact object bytes and
// fields. A refusal is logged, and gives an empty id when its JSON object has no pasteId; a body
// that is not JSON makes json::parse throw.
QString TestGatewayFiles::pasteRaw(const TestUser &user, const json &body)
{
    const auto answer = m_server->callFunction("pasteFile", user.idToken, body.dump());
    if (answer.status != 200)
        qWarning("pasteFile answered %d: %s", answer.status, answer.body.c_str());
    return QString::fromStdString(json::parse(answer.body).value("pasteId", std::string()));
}

void TestGatewayFiles::roundTrips_data()
{
    QTest::addColumn<qint64>("size");
    // Empty, a single byte, one byte either side of a full chunk, the full chunk itself, and
    // several chunks with a remainder. The casts give the braced list one element type; a plain 0
    // would be an int and the loop would not compile.
    for (qint64 size : {qint64(0), qint64(1), fc::kChunkBytes - 1, fc::kChunkBytes,
                        fc::kChunkBytes + 1, 5 * fc::kChunkBytes + 12345})
        QTest::addRow("%lld bytes", static_cast<long long>(size)) << size;
}

void TestGatewayFiles::roundTrips()
{
    QFETCH(qint64, size);
    signInNewUser();
    // Seeded by the size, so a failing row fails again with the same bytes.
    const QByteArray bytes = randomBytes(size, quint32(size) + 1);
    const QString name = QStringLiteral("Größe %1.dat").arg(size);
    // The source lies beside the documents folder, not in it, so the copy compared at the end is a
    // different file from the one sent.
    const QString source = m_temp.filePath("sources/") + name;
    QVERIFY(writeFile(source, bytes));

    FirebaseManager gateway(settings());
    pasteFile(gateway, source);

    // What the cloud holds: a neutral object name, the real name sealed, the sealed size.
    const auto list = recent(gateway, 1);
    QVERIFY(list->pastes && list->pastes->size() == 1);
    const Paste &paste = list->pastes->first();
    // Read straight from Firestore, since the gateway's own listing already has the name opened.
    const json document = readDocument("users/" + FirebaseAuth::instance().currentUser()->uid +
                                       "/pastes/" + paste.id);
    QVERIFY(QString::fromStdString(document.value("textContent", std::string()))
                .endsWith("/encrypted.bin"));
    QVERIFY(document.contains("encryptedName"));
    QVERIFY(!QString::fromStdString(document.dump()).contains(QStringLiteral("Größe")));
    // The user's storage is charged for the sealed container, header and chunk overhead included,
    // not for the size of the source.
    QCOMPARE(qint64(paste.storageUsed), fc::containerSize(size));

    // Recent and Copy show the real name and give the very bytes.
    QCOMPARE(paste.textContent.value_or(QString()), name);
    QVERIFY(!paste.locked);
    const auto m = newest(gateway);
    QVERIFY2(!m->error, qPrintable(m->text()));
    QCOMPARE(QFileInfo(m->file()).fileName(), name);
    QCOMPARE(readFile(m->file()), bytes);
    QVERIFY(m_unhandled.isEmpty());
}

void TestGatewayFiles::hundredMebibytes()
{
    signInNewUser();
    const QString source = m_temp.filePath("sources/hundred.bin");
    {
        // The block closes the file, which flushes it, before the gateway reads it. Each MiB has
        // its own seed, so pieces that came back in another order would change the hash.
        QFile file(source);
        QVERIFY(QDir().mkpath(QFileInfo(source).path()) && file.open(QIODevice::WriteOnly));
        for (int i = 0; i < 100; ++i)
            QCOMPARE(file.write(randomBytes(1024 * 1024, quint32(i))), qint64(1024 * 1024));
    }
    FirebaseManager gateway(settings());
    pasteFile(gateway, source);
    const auto m = newest(gateway);
    QVERIFY2(!m->error, qPrintable(m->text()));
    QCOMPARE(QFileInfo(m->file()).fileName(), QStringLiteral("hundred.bin"));
    QCOMPARE(QFileInfo(m->file()).size(), qint64(100) * 1024 * 1024);
    QCOMPARE(sha256Of(m->file()), sha256Of(source));
    // The temporary folder lives until the whole run ends, so the large copy is dropped now.
    QFile::remove(m->file());
}

void TestGatewayFiles::damagedObjects_data()
{
    // The object as a function of the good container; the key the name and object are sealed
    // under (false: the user's own).
    QTest::addColumn<int>("damage");
    QTest::addColumn<bool>("foreignKey");
    // A name's position is the `damage` number the switch in damagedObjects acts on: "chunks
    // swapped" stands eighth and is case 7. Add or move a name only together with its case.
    const char *names[] = {"a bit in the magic",         "a bit in the version",
                           "a bit in the stream header", "a bit in a chunk",
                           "a bit in the last chunk",    "truncated at a chunk edge",
                           "truncated mid-chunk",        "chunks swapped",
                           "header of another version",  "the clear file itself"};
    for (int i = 0; i < int(std::size(names)); ++i)
        QTest::newRow(names[i]) << i << false;
    // The name is the user's, the object another account's.
    QTest::newRow("another account's key") << -1 << true;
}

void TestGatewayFiles::damagedObjects()
{
    QFETCH(int, damage);
    QFETCH(bool, foreignKey);
    const TestUser user = signInNewUser();
    // The key exists only once signInNewUser has set it, so signing in has to come first.
    const fc::Key key = *Encrypt::fileKey();
    // Three full chunks and 10 bytes seal into a header, three sealed chunks of full size and a
    // short last one. That gives every case below a chunk to hit.
    const QByteArray plain = randomBytes(3 * fc::kChunkBytes + 10, 9);
    QByteArray object = fc::seal(foreignKey ? otherKey() : key, plain);
    const qint64 sealedChunk = fc::kChunkBytes + fc::kChunkOverhead;
    const qint64 first = fc::kHeaderBytes;
    // XOR with one set bit always changes the byte, whatever it held: a version byte of 1 becomes
    // 5.
    auto flip = [&](qint64 at) { object[at] = char(object[at] ^ 0x04); };
    switch (damage) {
    case 0:
        flip(1);
        break;
    case 1:
        flip(6);
        break;
    case 2:
        flip(fc::kPrefixBytes + 3);
        break;
    case 3:
        // Byte 100 of the second chunk, counted from 0: the first chunk is still good, so the
        // damage shows only after some of the file could have been written.
        flip(first + sealedChunk + 100);
        break;
    case 4:
        flip(object.size() - 3);
        break;
    case 5:
        // Two whole, undamaged chunks remain. Only the absence of the last one tells that the file
        // is incomplete.
        object.truncate(first + 2 * sealedChunk);
        break;
    case 6:
        object.truncate(first + sealedChunk + 999);
        break;
    case 7: {
        // The first chunk is copied out before the second overwrites it. Both stay intact in
        // themselves; only their order is wrong.
        const QByteArray a = object.mid(first, sealedChunk);
        object.replace(first, sealedChunk, object.mid(first + sealedChunk, sealedChunk));
        object.replace(first + sealedChunk, sealedChunk, a);
        break;
    }
    case 8:
        object[6] = char(2);
        break;
    case 9:
        // The paste still carries a sealed name, so clear bytes must be refused here, whereas the
        // pastes without one further down are copied as they are.
        object = plain;
        break;
    default:
        break;
    }
    // The name is sealed under the user's own key in every row, so it opens and the paste is not
    // locked. The refusal has to come from the object itself.
    const QString id =
        pasteRaw(user, {{"fileName", "encrypted.bin"},
                        {"contentType", "application/octet-stream"},
                        {"encryptedName", fc::sealName(key, "victim.txt").toStdString()},
                        {"fileBase64", object.toBase64().toStdString()},
                        {"expireDate", 9e12}});
    QVERIFY(!id.isEmpty());

    FirebaseManager gateway(settings());
    const auto m = newest(gateway);
    QVERIFY(m->error);
    QVERIFY2(m->text().contains(kDamaged), qPrintable(m->text()));
    // Nothing is left: not the file, not a temporary one, not the paste's folder.
    const QString folder = QDir(m_documents).filePath("Quillory/" + id);
    QVERIFY2(!QFileInfo::exists(folder), qPrintable(QDir(folder).entryList().join(", ")));
    // Errors reported along the way are dropped unchecked: this test does not settle whether a
    // refused object also reaches the unhandled-error handler.
    m_unhandled.clear();
}

// No encryptedName is sent, and that alone marks the paste as clear: its name and bytes are
// expected back as stored, across more than two chunks.
void TestGatewayFiles::clearPasteOfBeforeStillCopied()
{
    const TestUser user = signInNewUser();
    const QByteArray bytes = randomBytes(2 * fc::kChunkBytes + 3, 77);
    const QString id = pasteRaw(user, {{"fileName", "old notes.txt"},
                                       {"contentType", "text/plain"},
                                       {"fileBase64", bytes.toBase64().toStdString()},
                                       {"expireDate", 9e12}});
    FirebaseManager gateway(settings());
    const auto m = newest(gateway);
    QVERIFY2(!m->error, qPrintable(m->text()));
    QCOMPARE(QFileInfo(m->file()).fileName(), QStringLiteral("old notes.txt"));
    QCOMPARE(readFile(m->file()), bytes);
    const auto list = recent(gateway, 5);
    QVERIFY(list->pastes);
    QCOMPARE(list->pastes->first().textContent.value_or(QString()),
             QStringLiteral("old notes.txt"));
    QVERIFY(!list->pastes->first().locked);
    QCOMPARE(list->pastes->first().id, id);
}

void TestGatewayFiles::clearPasteThatBeginsLikeAContainer_data()
{
    // A file stored in the clear whose bytes happen to start like a container, up to one that is
    // a whole container under the user's own key: without a sealed name the document says it is
    // clear, and it comes back byte for byte.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ownContainer");
    QTest::newRow("the magic alone") << QByteArray(fc::kMagic) << false;
    QTest::newRow("the magic, then text") << QByteArray("QLYENC meeting notes\n") << false;
    QTest::newRow("a whole prefix, then chunks of noise")
        << QByteArray("QLYENC\x01\x10", fc::kPrefixBytes) + randomBytes(2 * fc::kChunkBytes + 9, 4)
        << false;
    // The bytes stay empty here because the user and the key do not exist yet when the rows are
    // made; the flag has the test build them after signing in.
    QTest::newRow("a container under the user's own key") << QByteArray() << true;
}

void TestGatewayFiles::clearPasteThatBeginsLikeAContainer()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ownContainer);
    const TestUser user = signInNewUser();
    // The container itself is the expected content. Opening it on the way and returning the bytes
    // inside would fail the comparison below.
    if (ownContainer)
        bytes = fc::seal(*Encrypt::fileKey(), randomBytes(fc::kChunkBytes + 1, 8));
    const QString id = pasteRaw(user, {{"fileName", "capture.bin"},
                                       {"contentType", "application/octet-stream"},
                                       {"fileBase64", bytes.toBase64().toStdString()},
                                       {"expireDate", 9e12}});
    QVERIFY(!id.isEmpty());
    FirebaseManager gateway(settings());
    const auto m = newest(gateway);
    QVERIFY2(!m->error, qPrintable(m->text()));
    QCOMPARE(QFileInfo(m->file()).fileName(), QStringLiteral("capture.bin"));
    QCOMPARE(readFile(m->file()), bytes);
    QVERIFY(m_unhandled.isEmpty());
}

// Name and object are both sealed under a key the user lacks. The name already fails to open, so
// the paste is locked from the listing on, before any download.
void TestGatewayFiles::pasteOfAnEarlierPasswordIsLocked()
{
    const TestUser user = signInNewUser();
    const QString id =
        pasteRaw(user, {{"fileName", "encrypted.bin"},
                        {"contentType", "application/octet-stream"},
                        {"encryptedName", fc::sealName(otherKey(), "old.pdf").toStdString()},
                        {"fileBase64", fc::seal(otherKey(), "old").toBase64().toStdString()},
                        {"expireDate", 9e12}});
    FirebaseManager gateway(settings());
    const auto list = recent(gateway, 5);
    QVERIFY(list->pastes);
    QCOMPARE(list->pastes->size(), 1);
    const Paste &paste = list->pastes->first();
    QVERIFY(paste.locked);
    QCOMPARE(paste.textContent.value_or(QString()), kLockedLabel);
    QVERIFY(!paste.fileContent);
    // Never downloaded as garbage, not even by Copy.
    const auto m = newest(gateway);
    QVERIFY(m->error);
    QCOMPARE(m->text(), kLockedLabel);
    // Gives a stray download time to reach the server's log before the count. objectDownloads
    // returns -1 for a log it cannot open, so an unreadable log does not pass as 0.
    QTest::qWait(100);
    QCOMPARE(objectDownloads(id), 0);
    QVERIFY(!QFileInfo::exists(QDir(m_documents).filePath("Quillory/" + id)));

    // It can be deleted.
    bool deleted = false;
    gateway.deletePaste(id, [&] { deleted = true; });
    QTRY_VERIFY_WITH_TIMEOUT(deleted, kWait);
    // With its only paste gone, the user's list is expected to come back as no value, not as an
    // empty list.
    QVERIFY(!recent(gateway, 5)->pastes);
    QVERIFY(m_unhandled.isEmpty());
}

void TestGatewayFiles::sealedNames_data()
{
    // The UTF-8 bytes another program sealed as the name, under the user's own key, and what the
    // paste is listed as: the local copy's name, or (empty) the row of a name that names no file.
    QTest::addColumn<QByteArray>("sealed");
    QTest::addColumn<QString>("listedAs");
    QTest::newRow("a folder in front") << QByteArray("reports/q1.pdf") << QStringLiteral("q1.pdf");
    // The literal is "tab", a tab character, then "here.txt"; the control character becomes an
    // underscore.
    QTest::newRow("a control character")
        << QByteArray("tab\there.txt") << QStringLiteral("tab_here.txt");
    // Windows reserves CON even with an extension, so such a name gets an underscore in front.
    QTest::newRow("a Windows device name") << QByteArray("con.txt") << QStringLiteral("_con.txt");
    QTest::newRow("empty") << QByteArray() << QString();
    // The byte 0xff never occurs in UTF-8, so these bytes cannot be read as text at all.
    QTest::newRow("not UTF-8") << QByteArray("\xff\xfe.txt") << QString();
    QTest::newRow("nothing after the last slash") << QByteArray("notes/") << QString();
    QTest::newRow("dot dot") << QByteArray("..") << QString();
}

void TestGatewayFiles::sealedNames()
{
    QFETCH(QByteArray, sealed);
    QFETCH(QString, listedAs);
    const TestUser user = signInNewUser();
    const fc::Key key = *Encrypt::fileKey();
    const QByteArray plain = randomBytes(1000, 21);
    // The name goes through seal and Base64 by hand instead of sealName, so that bytes which are
    // no valid text can be sealed too. The key is the user's own: the name opens, and only what it
    // says is odd.
    const QString id =
        pasteRaw(user, {{"fileName", "encrypted.bin"},
                        {"contentType", "application/octet-stream"},
                        {"encryptedName", fc::seal(key, sealed).toBase64().toStdString()},
                        {"fileBase64", fc::seal(key, plain).toBase64().toStdString()},
                        {"expireDate", 9e12}});
    QVERIFY(!id.isEmpty());
    FirebaseManager gateway(settings());
    // One odd name never stops the list.
    const auto list = recent(gateway, 5);
    QVERIFY(list->pastes);
    QCOMPARE(list->pastes->size(), 1);
    const Paste &paste = list->pastes->first();
    const auto m = newest(gateway);
    // An empty listedAs marks the rows whose name gives no usable file name; they skip this block
    // and go on to the checks below it.
    if (!listedAs.isEmpty()) {
        QVERIFY(!paste.locked);
        QCOMPARE(paste.textContent.value_or(QString()), listedAs);
        QVERIFY2(!m->error, qPrintable(m->text()));
        QCOMPARE(QFileInfo(m->file()).fileName(), listedAs);
        QCOMPARE(readFile(m->file()), plain);
        return;
    }
    // Listed with its own reason, not as another password's; never downloaded, and deletable.
    QVERIFY(paste.locked);
    // Locked like a paste of an earlier password, but with a different label, because the key was
    // right and only the name is unusable.
    QCOMPARE(paste.textContent.value_or(QString()), kNoNameLabel);
    QVERIFY(m->error);
    QCOMPARE(m->text(), kNoNameLabel);
    QCOMPARE(objectDownloads(id), 0);
    QVERIFY(!QFileInfo::exists(QDir(m_documents).filePath("Quillory/" + id)));
    bool deleted = false;
    gateway.deletePaste(id, [&] { deleted = true; });
    QTRY_VERIFY_WITH_TIMEOUT(deleted, kWait);
    QVERIFY(m_unhandled.isEmpty());
}

// Runs on a QCoreApplication: the tests need an event loop for their callbacks but no display.
QTEST_GUILESS_MAIN(TestGatewayFiles)
#include "tst_firebase_manager_files.moc"
