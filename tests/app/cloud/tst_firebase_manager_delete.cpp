// The store gateway. Deleting pastes: one at a time with its local copy, and all at once.
#include "gateway_fixture.h"

using namespace quillory;
using namespace quillory::gatewaytest;

// Deletes pastes through the gateway and checks three places afterwards: the recent list, the
// files on disk and the console. Deleting one file paste also removes its fetched local copy and
// the directory around it, while deleting all pastes empties the store but leaves local copies
// alone. Both tests build their pastes through the fixture's helpers and find them again by
// position in the recent list, so the order of pasting matters.
class TestGatewayDelete : public GatewayFixture
{
    Q_OBJECT

private slots:
    void deletePaste();
    void deleteAllPastesKeepsLocalCopies();
};

void TestGatewayDelete::deletePaste()
{
    const TestUser user = signInNewUser();
    FirebaseManager gateway(settings());
    const QString name = QStringLiteral("minutes.txt");
    const QString source = m_temp.filePath("delete/") + name;
    QVERIFY(writeFile(source, "minutes of the meeting"));
    // Same file name as the paste, but directly in the documents directory. It must survive, which
    // shows that the delete does not pick local files by name alone.
    const QString unrelated = QDir(m_documents).filePath(name);
    QVERIFY(writeFile(unrelated, "not the paste"));
    pasteText(gateway, "a text to delete");
    pasteFile(gateway, source);

    const auto list = recent(gateway, 5);
    QCOMPARE(list->pastes->size(), 2);
    // The list runs from newest to oldest: the file was pasted second, so it is at 0 and the text
    // at 1.
    const Paste filePaste = list->pastes->at(0);
    const Paste textPaste = list->pastes->at(1);
    const QString copy = fetchCopy(gateway, filePaste);
    QVERIFY(QFile::exists(copy));

    {
        ConsoleCapture console;
        bool finished = false;
        gateway.deletePaste(filePaste.id, [&] { finished = true; });
        QTRY_VERIFY_WITH_TIMEOUT(finished, kWait);
        // The storage path ends in the neutral name; the local copy has the real one.
        QVERIFY(console.has("Deleting file: users/" + QString::fromStdString(user.localId) +
                            "/pastes/" + filePaste.id + "/encrypted.bin"));
        QVERIFY(!console.text().contains("File deletion error"));
    }
    QVERIFY(!QFile::exists(copy));
    // The directory that held the copy goes too, not just the file in it.
    QVERIFY(!QFileInfo::exists(QFileInfo(copy).path()));
    QCOMPARE(readFile(unrelated), QByteArray("not the paste"));

    {
        ConsoleCapture console;
        bool finished = false;
        // A text paste has no stored file, so this delete prints no "Deleting file" line.
        gateway.deletePaste(textPaste.id, [&] { finished = true; });
        QTRY_VERIFY_WITH_TIMEOUT(finished, kWait);
        QVERIFY(console.lines().isEmpty());
    }
    QVERIFY(!recent(gateway, 5)->pastes);

    // An id that no longer exists: no function is called (the server would have answered 404,
    // and the caller printed it).
    {
        ConsoleCapture console;
        bool finished = false;
        gateway.deletePaste(textPaste.id, [&] { finished = true; });
        QTRY_VERIFY_WITH_TIMEOUT(finished, kWait);
        QVERIFY2(console.lines().isEmpty(), qPrintable(console.text()));
    }
    QVERIFY(m_unhandled.isEmpty());
}

void TestGatewayDelete::deleteAllPastesKeepsLocalCopies()
{
    signInNewUser();
    FirebaseManager gateway(settings());
    const QString source = m_temp.filePath("all/kept.txt");
    QVERIFY(writeFile(source, "kept"));
    pasteFile(gateway, source);
    pasteText(gateway, "gone");
    // Here the file was pasted first, so the newer text takes position 0 and the file is at 1.
    const QString copy = fetchCopy(gateway, recent(gateway, 5)->pastes->at(1));
    QVERIFY(QFile::exists(copy));

    ConsoleCapture console;
    // Counting the calls as well as keeping the value shows that the callback ran, since a value
    // of false alone could also mean that nothing has answered.
    auto flag = std::make_shared<Flag>();
    gateway.deleteAllPastes([flag](bool error) {
        ++flag->calls;
        flag->value = error;
    });
    QTRY_COMPARE_WITH_TIMEOUT(flag->calls, 1, kWait);
    QVERIFY(!flag->value);
    // The count covers both kinds of paste: one file and one text make 2.
    QVERIFY2(console.has("deleteAllPastes: {\"deleted\":2}"), qPrintable(console.text()));
    QVERIFY(!recent(gateway, 5)->pastes);
    QCOMPARE(readFile(copy), QByteArray("kept"));
}

QTEST_GUILESS_MAIN(TestGatewayDelete)
#include "tst_firebase_manager_delete.moc"
