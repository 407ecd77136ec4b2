// Names from the cloud turned into local paths: whatever a storage path or a paste id holds, the
// local copy lies inside <documents>/Quillory/<paste id>/, or the name is refused with a reason.
#include "cloud/local_paste_files.h"

#include <QDir>
#include <QTest>

using namespace quillory;

class TestLocalPasteFiles : public QObject
{
    Q_OBJECT

private slots:
    void hostileStoragePaths_data();
    void hostileStoragePaths();
    void pasteIds_data();
    void pasteIds();
    void ownFileName_data();
    void ownFileName();
};

namespace {
const QString kDocuments = QStringLiteral("/home/me/Documents");
const QString kPasteFolder = QStringLiteral("/home/me/Documents/Quillory/p1");
} // namespace

// The rows fix the order of the rules: the part after the last slash is taken; an empty part, "."
// or ".." is refused; anything else is repaired by writing an underscore for each unsuitable
// character or in front of a device name.
void TestLocalPasteFiles::hostileStoragePaths_data()
{
    QTest::addColumn<QString>("storagePath");
    // The file name inside the paste's folder; empty: the name is refused.
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << "users/u/pastes/p1/report.pdf"
                           << "report.pdf";
    QTest::newRow("spaces and accents") << "users/u/pastes/p1/Résumé 2024.pdf"
                                        << "Résumé 2024.pdf";
    QTest::newRow("no folders") << "notes.txt"
                                << "notes.txt";
    QTest::newRow("parent then name") << "../x"
                                      << "x";
    QTest::newRow("deep parents") << "../../../../etc/passwd"
                                  << "passwd";
    QTest::newRow("ends in ..") << "a/.."
                                << "";
    QTest::newRow("ends in .") << "a/."
                               << "";
    QTest::newRow("just ..") << ".."
                             << "";
    // Only the forward slash separates folders in a storage path. The backslashes here belong to
    // the name and are replaced one for one, whatever the platform, so the ".." between them ends
    // up as ordinary text.
    QTest::newRow("backslash parents") << "a\\..\\b"
                                       << "a_.._b";
    QTest::newRow("backslash only") << "\\"
                                    << "_";
    QTest::newRow("windows absolute") << "C:\\Windows\\win.ini"
                                      << "C__Windows_win.ini";
    QTest::newRow("drive relative") << "users/u/C:x"
                                    << "C_x";
    QTest::newRow("empty") << ""
                           << "";
    // Nothing follows the last slash; the name is refused rather than taken from the folder b.
    QTest::newRow("trailing slash") << "a/b/"
                                    << "";
    // Windows reserves such names in every folder, whatever their case or extension, so opening
    // CON would reach the console and not a file. The underscore in front keeps the name
    // recognisable.
    QTest::newRow("device name") << "users/u/pastes/p1/CON"
                                 << "_CON";
    QTest::newRow("device name, lower case, extension") << "x/lpt1.txt"
                                                        << "_lpt1.txt";
    // Windows ignores a space before the extension, so "nul " still counts as nul; the space
    // itself stays in the result.
    QTest::newRow("device name with space before extension") << "x/nul .txt"
                                                             << "_nul .txt";
    QTest::newRow("console input") << "x/CONIN$"
                                   << "_CONIN$";
    QTest::newRow("not a device name") << "x/CONSOLE.log"
                                       << "CONSOLE.log";
    // The numbered device names end at COM9, so a match on the first four characters alone would
    // be wrong here.
    QTest::newRow("COM10 is not a device") << "x/COM10"
                                           << "COM10";
    QTest::newRow("refused characters") << "x/a<b>c:d\"e|f?g*h"
                                        << "a_b_c_d_e_f_g_h";
    QTest::newRow("control characters") << QStringLiteral("x/a\nb\tc") << "a_b_c";
    // Windows drops a dot or space at the end of a name, so the file on disk would not have the
    // name asked for.
    QTest::newRow("trailing dot") << "x/name."
                                  << "name_";
    // Dot, space, dot: the whole tail is replaced, giving three underscores, not just the last
    // character.
    QTest::newRow("trailing dots and spaces") << "x/name. ."
                                              << "name___";
    // Not one of the two refused names, so it is repaired; all three dots count as trailing.
    QTest::newRow("three dots") << "x/..."
                                << "___";
    QTest::newRow("leading dot is fine") << "x/.profile"
                                         << ".profile";
}

void TestLocalPasteFiles::hostileStoragePaths()
{
    QFETCH(QString, storagePath);
    QFETCH(QString, expected);

    if (expected.isEmpty()) {
        // Caught by hand and not with QVERIFY_THROWS_EXCEPTION because the message is checked too.
        // QFAIL returns from the function and throws nothing, so the catch below cannot swallow
        // it.
        try {
            const QString path = LocalPasteFiles::localCopyPath(kDocuments, "p1", storagePath);
            QFAIL(qPrintable("Expected a refusal, got " + path));
        } catch (const LocalPathError &e) {
            // The message names the offending path so that the console line explains itself.
            QVERIFY2(QString::fromUtf8(e.what()).contains("\"" + storagePath + "\""), e.what());
        }
        return;
    }
    const QString path = LocalPasteFiles::localCopyPath(kDocuments, "p1", storagePath);
    QCOMPARE(path, kPasteFolder + "/" + expected);
    // Nothing in the name can step out of the folder, whatever the platform's separators.
    QCOMPARE(QDir::cleanPath(QDir::fromNativeSeparators(path)), path);
    QCOMPARE(QFileInfo(path).path(), kPasteFolder);
    QVERIFY(!expected.contains('\\') && !expected.contains('/'));
}

void TestLocalPasteFiles::pasteIds_data()
{
    QTest::addColumn<QString>("pasteId");
    QTest::addColumn<bool>("usable");

    QTest::newRow("server id") << "Xk3d9QpL0aZ7mB2cR4tY" << true;
    QTest::newRow("with dash and underscore") << "a-b_c" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow(".") << "." << false;
    QTest::newRow("..") << ".." << false;
    QTest::newRow("slash") << "a/b" << false;
    QTest::newRow("parent path") << "../../x" << false;
    QTest::newRow("backslash") << "a\\b" << false;
    QTest::newRow("colon") << "c:" << false;
    // As a file name this would be repaired to _aux; as an id it is refused.
    QTest::newRow("device name") << "aux" << false;
    QTest::newRow("trailing dot") << "id." << false;
    QTest::newRow("control character") << QStringLiteral("a\x01") << false;
}

void TestLocalPasteFiles::pasteIds()
{
    QFETCH(QString, pasteId);
    QFETCH(bool, usable);

    if (usable) {
        QCOMPARE(LocalPasteFiles::pasteFolder(kDocuments, pasteId),
                 kDocuments + "/Quillory/" + pasteId);
        return;
    }
    // A changed id could be another paste's folder, so an unusable one is refused, not repaired.
    QVERIFY_THROWS_EXCEPTION(LocalPathError, LocalPasteFiles::pasteFolder(kDocuments, pasteId));
    // The storage path is a usable one, so the id is the only reason left to throw.
    QVERIFY_THROWS_EXCEPTION(LocalPathError,
                             LocalPasteFiles::localCopyPath(kDocuments, pasteId, "a/b.txt"));
}

// Each path is read under both sets of rules. Under Posix a backslash is an ordinary character, so
// a Windows path without forward slashes comes back whole.
void TestLocalPasteFiles::ownFileName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("posix");
    QTest::addColumn<QString>("windows");

    QTest::newRow("posix path") << "/home/me/Documents/a.pdf"
                                << "a.pdf"
                                << "a.pdf";
    QTest::newRow("windows path") << "C:\\Users\\me\\Documents\\a.pdf"
                                  << "C:\\Users\\me\\Documents\\a.pdf"
                                  << "a.pdf";
    // Posix cuts after the last forward slash and keeps "x\b c.txt"; Windows also cuts at the
    // backslash and keeps "b c.txt".
    QTest::newRow("mixed separators") << "C:/Users\\me/x\\b c.txt"
                                      << "x\\b c.txt"
                                      << "b c.txt";
    QTest::newRow("bare name") << "a.pdf"
                               << "a.pdf"
                               << "a.pdf";
    QTest::newRow("unc path") << "\\\\server\\share\\r.doc"
                              << "\\\\server\\share\\r.doc"
                              << "r.doc";
}

void TestLocalPasteFiles::ownFileName()
{
    QFETCH(QString, path);
    QFETCH(QString, posix);
    QFETCH(QString, windows);

    using Rules = LocalPasteFiles::PathRules;
    // Naming the rules lets both sets be checked on any platform; the call without them, below,
    // must follow the platform of the build.
    QCOMPARE(LocalPasteFiles::fileNameOfLocalPath(path, Rules::Posix), posix);
    QCOMPARE(LocalPasteFiles::fileNameOfLocalPath(path, Rules::Windows), windows);
#ifdef Q_OS_WIN
    QCOMPARE(LocalPasteFiles::fileNameOfLocalPath(path), windows);
#else
    QCOMPARE(LocalPasteFiles::fileNameOfLocalPath(path), QFileInfo(path).fileName());
#endif
}

QTEST_GUILESS_MAIN(TestLocalPasteFiles)
#include "tst_local_paste_files.moc"
