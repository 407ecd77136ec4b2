// The documents folder on Windows is the user's Documents, as the shell knows it (Qt asks the
// shell for FOLDERID_Documents, so a folder the user moved is followed), under Wine here.
#include "platform/folders.h"

#include <QDir>
#include <QtTest>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

using quillory::Folders;

namespace {

QString shellDocuments()
{
    PWSTR path = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_Documents, KF_FLAG_DEFAULT, nullptr, &path)))
        return {};
    const QString result = QDir::fromNativeSeparators(QString::fromWCharArray(path));
    CoTaskMemFree(path);
    return result;
}

} // namespace

class FoldersWin32Test : public QObject
{
    Q_OBJECT

private slots:
    void documentsAreTheUsersDocuments()
    {
        const QString expected = shellDocuments();
        QVERIFY(!expected.isEmpty());
        QCOMPARE(QDir::cleanPath(Folders::documentsDirectorySync()).toLower(),
                 QDir::cleanPath(expected).toLower());
        std::optional<QString> later;
        Folders::documentsDirectory([&](QString path) { later = path; });
        QTRY_VERIFY(later.has_value());
        QCOMPARE(QDir::cleanPath(*later).toLower(), QDir::cleanPath(expected).toLower());
    }
};

QTEST_MAIN(FoldersWin32Test)
#include "tst_folders_win32.moc"
