// The store gateway. Fetching pastes: the newest and the recent ones, local copies of file pastes
// and their downloads, hostile storage paths.
#include "gateway_fixture.h"

using namespace quillory;
using namespace quillory::gatewaytest;

// Four of the tests sign in a new user and drive FirebaseManager through the fixture's helpers.
// The hostile path test swaps in its own messenger, HTTP stub and documents folder. Errors that
// reach no callback are checked through m_unhandled, downloads through per-object counts.
class TestGatewayFetch : public GatewayFixture
{
    Q_OBJECT

private slots:
    void noPastes();
    void fileRoundTrip();
    void recentPastesNewestFirst();
    void concurrentFetchesDownloadOnce();
    // Qt Test finds this slot by name, the test's name plus _data, and runs the test once for each
    // row it adds.
    void hostileStoragePaths_data();
    void hostileStoragePaths();
};

// The same empty account gives two different answers: asking for the newest paste is an error with
// a text, asking for the recent ones gives no list.
void TestGatewayFetch::noPastes()
{
    signInNewUser();
    FirebaseManager gateway(settings());
    const auto m = newest(gateway);
    QVERIFY(m->error);
    QCOMPARE(m->text(), QStringLiteral("No Paste Found"));

    // Started after the newest-paste call, so the exact comparison below sees just what recent()
    // printed. The second line is the limit that was passed, 5.
    ConsoleCapture console;
    const auto list = recent(gateway, 5);
    // Absent, not an empty list: the screen tells "nothing yet" from "nothing left".
    QVERIFY(!list->pastes.has_value());
    QCOMPARE(console.lines(), (QStringList{"Getting recent pastes", "5"}));
}

void TestGatewayFetch::fileRoundTrip()
{
    signInNewUser();
    // Every byte value, several megabytes, not a multiple of 3 and not of any chunk size.
    const QByteArray bytes = randomBytes(6 * 1024 * 1024 + 7, 42);
    // Accents and spaces must come through unchanged: the name is compared again on the local copy
    // and in the listed paste.
    const QString name = QStringLiteral("Résumé data 2024.bin");
    const QString source = m_temp.filePath("picked/deep folder/") + name;
    QVERIFY(writeFile(source, bytes));
    // A document of the user's own, with the same name, straight in the documents folder.
    const QString unrelated = QDir(m_documents).filePath(name);
    QVERIFY(writeFile(unrelated, "the user's own file"));

    FirebaseManager gateway(settings());
    {
        ConsoleCapture console;
        pasteFile(gateway, source);
        QVERIFY2(console.hasStartingWith("Upload success: {\"pasteId\":"),
                 qPrintable(console.text()));
    }

    // This call makes the first download. The later checks rely on the copy it leaves on disk.
    const auto m = newest(gateway);
    QVERIFY2(!m->error, qPrintable(m->text()));
    const QString copy = m->file();
    QVERIFY(!copy.isEmpty());
    // The cloud got the file's own name, not the local path, and the copy lies in the paste's
    // own folder.
    QCOMPARE(QFileInfo(copy).fileName(), name);
    // The copy lies at <documents>/Quillory/<paste id>/<name>. The inner path() drops the name,
    // the outer one the id, and <documents>/Quillory is left.
    QCOMPARE(QFileInfo(QFileInfo(copy).path()).path(), QDir(m_documents).filePath("Quillory"));
    QVERIFY(readFile(copy) == bytes);
    QCOMPARE(readFile(unrelated), QByteArray("the user's own file"));

    // Listed after the copy was made, so fileContent is already filled with the local path.
    const auto list = recent(gateway, 5);
    QVERIFY(list->pastes);
    QCOMPARE(list->pastes->size(), 1);
    const Paste &paste = list->pastes->first();
    QCOMPARE(paste.type.value_or(""), QString("file"));
    QCOMPARE(paste.textContent.value_or(""), name);
    QCOMPARE(paste.fileContent.value_or(""), copy);
    QCOMPARE(QFileInfo(copy).dir().dirName(), paste.id);
    QVERIFY(paste.storageUsed >= bytes.size());

    // An existing copy of the same paste is given as it is, without a download.
    QTRY_COMPARE(objectDownloads(paste.id), 1);
    // Different content makes a second download visible: fetching again would put the original
    // bytes back over this text.
    QVERIFY(writeFile(copy, "changed locally"));
    const auto again = newest(gateway);
    QCOMPARE(again->file(), copy);
    QCOMPARE(readFile(copy), QByteArray("changed locally"));
    // A late download would not be counted yet right after the callback, so the count is read
    // again after a pause.
    QTest::qWait(100);
    QCOMPARE(objectDownloads(paste.id), 1);
    QVERIFY(m_unhandled.isEmpty());
}

// A file paste stands between two text pastes, so the order and the different fields of both kinds
// are checked in one list.
void TestGatewayFetch::recentPastesNewestFirst()
{
    signInNewUser();
    FirebaseManager gateway(settings());
    const QString file = m_temp.filePath("two.txt");
    QVERIFY(writeFile(file, "second paste"));
    // The list is expected in the reverse of this order: "three" at index 0, "two.txt" at 1 and
    // "one" at 2.
    pasteText(gateway, "one");
    pasteFile(gateway, file);
    pasteText(gateway, "three");

    ConsoleCapture console;
    const auto list = recent(gateway, 5);
    // Just the first two lines are compared, so more output from listing does not fail the test.
    QCOMPARE(console.lines().mid(0, 2), (QStringList{"Getting recent pastes", "5"}));
    QVERIFY(list->pastes);
    QCOMPARE(list->pastes->size(), 3);
    const QList<Paste> &p = *list->pastes;
    QCOMPARE(p[0].textContent.value_or(""), QString("three"));
    QCOMPARE(p[0].type.value_or(""), QString("text"));
    QVERIFY(!p[0].fileContent);
    QCOMPARE(p[1].textContent.value_or(""), QString("two.txt"));
    QCOMPARE(p[1].type.value_or(""), QString("file"));
    QCOMPARE(p[2].textContent.value_or(""), QString("one"));
    // Strictly greater, so two pastes with the same date would fail even when they are listed in
    // the right order.
    QVERIFY(*p[0].postDate > *p[1].postDate && *p[1].postDate > *p[2].postDate);

    // The list comes from the documents alone: the file is fetched only when asked for.
    QVERIFY(!p[1].fileContent);
    QVERIFY(p[1].storagePath);
    QCOMPARE(objectDownloads(p[1].id), 0);
    auto fetched = std::make_shared<Message>();
    // Takes the paste as listed, with its storagePath but no local file. The download count goes
    // from 0 to 1 through this call.
    gateway.fetchFile(p[1], record(fetched));
    QTRY_COMPARE_WITH_TIMEOUT(fetched->calls, 1, kWait);
    QVERIFY2(!fetched->error, qPrintable(fetched->text()));
    QCOMPARE(readFile(fetched->file()), QByteArray("second paste"));
    QCOMPARE(QFileInfo(fetched->file()).fileName(), QString("two.txt"));
    QCOMPARE(objectDownloads(p[1].id), 1);
    // Listed again, the paste comes with the copy this computer now has.
    const auto again = recent(gateway, 5);
    QCOMPARE(again->pastes->at(1).fileContent.value_or(""), fetched->file());

    // With three pastes and a limit of 2 the oldest must fall away, so the first entry is still
    // "three".
    const auto two = recent(gateway, 2);
    QCOMPARE(two->pastes->size(), 2);
    QCOMPARE(two->pastes->at(0).id, p[0].id);
}

// Two gateways work for the same user and the same documents folder, so sharing one download has
// to work across instances and not just within one.
void TestGatewayFetch::concurrentFetchesDownloadOnce()
{
    signInNewUser();
    const QString file = m_temp.filePath("shared/same.bin");
    const QByteArray bytes = randomBytes(2 * 1024 * 1024, 7);
    QVERIFY(writeFile(file, bytes));
    FirebaseManager home(settings());
    FirebaseManager history(settings());
    pasteFile(home, file);

    // "Copy" pressed twice while the same paste is tapped in the recent pastes: one object, one
    // local file.
    const auto list = recent(history, 5);
    // The list must be present and filled before first() is used below, as first() on an empty
    // QList is not allowed.
    QVERIFY(list->pastes && !list->pastes->isEmpty());
    auto first = std::make_shared<Message>();
    auto second = std::make_shared<Message>();
    auto tapped = std::make_shared<Message>();
    // The three requests start back to back with no wait between them, so the later ones come in
    // before the event loop can deliver a network answer to the first.
    home.getNewestPaste(record(first));
    home.getNewestPaste(record(second));
    history.fetchFile(list->pastes->first(), record(tapped));
    QTRY_COMPARE_WITH_TIMEOUT(first->calls, 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(second->calls, 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(tapped->calls, 1, kWait);
    QCOMPARE(second->file(), first->file());
    QCOMPARE(tapped->file(), first->file());
    QVERIFY(readFile(first->file()) == bytes);
    // QTRY_COMPARE returns as soon as the count is 1. The pause and second comparison catch
    // another download that is counted later.
    QTRY_COMPARE(objectDownloads(list->pastes->first().id), 1);
    QTest::qWait(100);
    QCOMPARE(objectDownloads(list->pastes->first().id), 1);
    // No temporary file of a second download is left beside the copy.
    QCOMPARE(QFileInfo(first->file()).dir().entryList(QDir::Files | QDir::Hidden),
             QStringList{"same.bin"});
}

void TestGatewayFetch::hostileStoragePaths_data()
{
    QTest::addColumn<QString>("pasteId");
    QTest::addColumn<QString>("storagePath");
    // The local copy's name inside <documents>/Quillory/<paste id>/; empty: refused.
    QTest::addColumn<QString>("expected");

    // The name is what follows the last slash, so the parent step is dropped and "x" stays inside
    // the paste's folder.
    QTest::newRow("../x") << "p1"
                          << "../x"
                          << "x";
    QTest::newRow("deep parents") << "p1"
                                  << "../../../../../tmp/evil"
                                  << "evil";
    // Here the last part is "..", which would name the parent folder, so there is nothing usable
    // to keep.
    QTest::newRow("a/..") << "p1"
                          << "a/.."
                          << "";
    // The path holds no slash and is one single name. Its two backslashes, separators on Windows,
    // become underscores.
    QTest::newRow("a\\..\\b") << "p1"
                              << "a\\..\\b"
                              << "a_.._b";
    // CON is a reserved device name on Windows, so it gets an underscore in front.
    QTest::newRow("CON") << "p1"
                         << "CON"
                         << "_CON";
    QTest::newRow("empty") << "p1"
                           << ""
                           << "";
    // Nothing follows the last slash, so the name is empty, as in the row above.
    QTest::newRow("a/b/") << "p1"
                          << "a/b/"
                          << "";
    // The storage path is fine here and the id is at fault: Quillory/.. would be the documents
    // folder itself.
    QTest::newRow("paste id ..") << ".."
                                 << "users/u1/pastes/x/f.txt"
                                 << "";
    QTest::newRow("paste id with a slash") << "../../x"
                                           << "users/u1/pastes/x/f.txt"
                                           << "";
}

void TestGatewayFetch::hostileStoragePaths()
{
    QFETCH(QString, pasteId);
    QFETCH(QString, storagePath);
    QFETCH(QString, expected);

    HostileCloud cloud;
    cloud.pasteId = pasteId;
    cloud.storagePath = storagePath;
    FirebaseServices::setMessenger(&cloud.messenger);
    // A failed check returns early, so the fixture's messenger is put back by a guard. It is
    // declared after cloud and therefore runs before cloud is destroyed, and the global pointer
    // never outlives its target.
    auto restore = qScopeGuard([this] { FirebaseServices::setMessenger(&m_messenger); });
    bool signedIn = false;
    FirebaseAuth::instance().signInWithEmailAndPassword("a@example.com", "x",
                                                        [&](auto) { signedIn = true; });
    QTRY_VERIFY(signedIn);

    QTemporaryDir documents;
    testsupport::StubHttpServer stub;
    FirebaseManagerSettings s;
    s.functionsBaseUrl = stub.base();
    s.documentsDirectory = documents.path();
    FirebaseManager gateway(s);

    auto fetched = std::make_shared<Message>();
    gateway.getNewestPaste(record(fetched));
    ConsoleCapture console;
    bool deleted = false;
    if (expected.isEmpty()) {
        QTRY_COMPARE(m_unhandled.size(), 1);
        // The error must quote the value at fault: the path for p1, as in "a/..", otherwise the
        // id, as in "..".
        QVERIFY2(
            m_unhandled.first().contains(
                "\"" + (storagePath.isEmpty() || pasteId == "p1" ? storagePath : pasteId) + "\""),
            qPrintable(m_unhandled.first()));
        // Gives a wrong second callback time to arrive, which would make calls 2.
        QTest::qWait(50);
        QCOMPARE(fetched->calls, 1);
        QVERIFY(fetched->error);
        QCOMPARE(fetched->text(), "Copy failed: " + m_unhandled.first());
        QVERIFY(cloud.downloads.isEmpty());

        // Deleting must still complete for a paste whose local path is refused. The refusal is
        // just printed.
        gateway.deletePaste(pasteId, [&] { deleted = true; });
        QTRY_VERIFY(deleted);
        QVERIFY(console.has("Deleting file: " + storagePath));
        QVERIFY2(console.hasStartingWith("File deletion error: "), qPrintable(console.text()));
    } else {
        // For the first row this is <documents>/Quillory/p1/x.
        const QString inside = documents.filePath("Quillory/" + pasteId + "/" + expected);
        QTRY_COMPARE(fetched->calls, 1);
        QCOMPARE(fetched->file(), inside);
        QCOMPARE(cloud.downloads, QStringList{inside});

        gateway.deletePaste(pasteId, [&] { deleted = true; });
        QTRY_VERIFY(deleted);
        QVERIFY(!QFile::exists(inside));
        QVERIFY(!console.hasStartingWith("File deletion error"));
        QVERIFY(m_unhandled.isEmpty());
    }
    // Nothing was written anywhere but in the paste's own folder, which is gone again.
    QDir tree(documents.path());
    QCOMPARE(tree.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             expected.isEmpty() ? QStringList{} : QStringList{"Quillory"});
    // Refused rows pass here whatever the path says. For them the listing above has already shown
    // that the documents folder is empty.
    QVERIFY(!QFileInfo::exists(documents.filePath("Quillory/" + pasteId)) || expected.isEmpty());
}

QTEST_GUILESS_MAIN(TestGatewayFetch)
#include "tst_firebase_manager_fetch.moc"
