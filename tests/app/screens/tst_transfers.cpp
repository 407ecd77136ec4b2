// Uploads and downloads of file pastes as the screens show them: how far each has come, and
// cancel, against a real quillory-server. A cancelled transfer must leave nothing behind: no
// paste and no stored object on the server, no temporary file and no partial copy on this side.
#include "module_fixture.h"

#include "cloud/transfers.h"
#include "home_state.h"
#include "quillory/contract/file_crypto.h"

#include <QBuffer>
#include <QClipboard>
#include <QDirIterator>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QRandomGenerator>
#include <QtTest>

#include <filesystem>

using namespace quillory;
using namespace quillory::testsupport;

namespace {

constexpr char kPassword[] = "Secret-pass1";
// Large enough that a transfer is still under way when its first progress arrives.
constexpr qint64 kLargeFile = 12 * 1024 * 1024;

QByteArray noise(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(16);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// What one transfer reported, in order, and a cancel if asked.
struct Watch
{
    enum class Cancel
    {
        Never,
        AtFirstStep,
        AtOnce
    };
    QList<qint64> done;
    qint64 total = 0;
    int begun = 0;
    bool cancelAtFirst = false;
    // The step at which it was cancelled, and its total then.
    std::optional<std::pair<qint64, qint64>> cancelledAt;

    explicit Watch(Cancel cancel)
        : cancelAtFirst(cancel == Cancel::AtFirstStep)
    {
        Transfers &transfers = Transfers::instance();
        QObject::connect(&transfers, &Transfers::rowsInserted, &context,
                         [this, cancel](const QModelIndex &, int row) {
                             ++begun;
                             if (cancel != Cancel::AtOnce)
                                 return;
                             Transfers &transfers = Transfers::instance();
                             cancelledAt = {0, 0};
                             transfers.cancel(
                                 transfers.data(transfers.index(row), Transfers::IdRole).toInt());
                         });
        QObject::connect(&transfers, &Transfers::progressed, &context,
                         [this](int id, qint64 bytes, qint64 of) {
                             done << bytes;
                             total = of;
                             if (cancelAtFirst && !cancelledAt) {
                                 cancelledAt = {bytes, of};
                                 Transfers::instance().cancel(id);
                             }
                         });
    }

    bool strictlyGrowingTo(qint64 expected) const
    {
        for (qsizetype i = 1; i < done.size(); ++i)
            if (done[i] <= done[i - 1])
                return false;
        return !done.isEmpty() && done.last() == expected && total == expected;
    }

    QObject context;
};

} // namespace

class TestTransfers : public QObject
{
    Q_OBJECT
    std::unique_ptr<ModuleFixture> f;
    QTemporaryDir files;
    QTemporaryDir temporary;
    int serial = 0;

    QClipboard *clipboard() { return QGuiApplication::clipboard(); }

    QString signInFreshUser()
    {
        return f->signInNewUser("transfer" + std::to_string(++serial) + "@example.com", kPassword);
    }

    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(files.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the test file");
        return file.fileName();
    }

    // The server's stored objects of one user.
    QStringList storedObjects(const QString &uid) const
    {
        QStringList found;
        const QString objects = QString::fromStdString(f->server.dataDir()) + "/objects";
        QDirIterator it(objects, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.contains(uid))
                found << path;
        }
        return found;
    }

    // Everything in a folder, at any depth (or only the files).
    static QStringList entriesIn(const QString &folder,
                                 QDir::Filters filter = QDir::AllEntries | QDir::NoDotAndDotDot)
    {
        QStringList found;
        QDirIterator it(folder, filter | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next();
        return found;
    }

    void uploadPicked(HomeState &home, const QString &path)
    {
        HomeState::setFilePicker([path](HomeState::PickDone done) { done(path, std::nullopt); });
        home.paste(true);
    }

private slots:
    void initTestCase()
    {
        f = std::make_unique<ModuleFixture>();
        qputenv("TMPDIR", QFile::encodeName(temporary.path()));
    }
    void cleanupTestCase()
    {
        HomeState::setFilePicker({});
        f.reset();
    }
    void init()
    {
        f->signOut();
        f->toasts.clear();
        f->unhandled.clear();
    }

    void uploadShowsItsProgressUpToTheFileSize()
    {
        signInFreshUser();
        HomeState home;
        Watch watch(Watch::Cancel::Never);
        uploadPicked(home, writeFile("large.bin", noise(kLargeFile)));
        QTRY_COMPARE_WITH_TIMEOUT(f->toastTexts(), (QStringList{"Uploading File...", "Pasted"}),
                                  60000);
        QCOMPARE(watch.begun, 1);
        QVERIFY2(watch.strictlyGrowingTo(kLargeFile),
                 qPrintable(QStringLiteral("%1 steps, last %2 of %3")
                                .arg(watch.done.size())
                                .arg(watch.done.value(watch.done.size() - 1))
                                .arg(watch.total)));
        QVERIFY2(watch.done.size() > 2, "one jump is no progress");
        QCOMPARE(Transfers::instance().count(), 0);
    }

    void cancelledUploadLeavesNothing_data()
    {
        QTest::addColumn<bool>("fromClipboard");
        QTest::newRow("picked file") << false;
        QTest::newRow("clipboard image") << true;
    }

    void cancelledUploadLeavesNothing()
    {
        QFETCH(bool, fromClipboard);
        const QString uid = signInFreshUser();
        HomeState home;
        Watch watch(Watch::Cancel::AtFirstStep);
        if (fromClipboard) {
            // Noise does not compress: the PNG is about as large as its pixels.
            QImage picture(1500, 1500, QImage::Format_ARGB32);
            const QByteArray pixels = noise(picture.sizeInBytes());
            std::memcpy(picture.bits(), pixels.constData(), pixels.size());
            QByteArray png;
            QBuffer buffer(&png);
            QVERIFY(buffer.open(QIODevice::WriteOnly) && picture.save(&buffer, "PNG"));
            auto *data = new QMimeData;
            data->setData("image/png", png);
            clipboard()->setMimeData(data);
            home.paste(false);
        } else {
            uploadPicked(home, writeFile("cancelled.bin", noise(kLargeFile)));
        }
        const QString started = fromClipboard ? "Uploading Image..." : "Uploading File...";
        QTRY_COMPARE_WITH_TIMEOUT(f->toastTexts(), (QStringList{started, "Upload cancelled"}),
                                  60000);
        QVERIFY(watch.cancelledAt);
        QVERIFY2(watch.cancelledAt->first < watch.cancelledAt->second,
                 "the upload was over before it could be cancelled");
        QCOMPARE(Transfers::instance().count(), 0);

        // Nothing on the server, nothing left on this side.
        home.copy(false);
        QTRY_COMPARE(f->toastTexts().last(), "No Paste Found");
        QCOMPARE(storedObjects(uid), QStringList{});
        QCOMPARE(entriesIn(temporary.path()), QStringList{});
    }

    void downloadShowsItsProgressAndCancelLeavesNoFile()
    {
        signInFreshUser();
        const QByteArray bytes = noise(kLargeFile);
        HomeState home;
        uploadPicked(home, writeFile("fetched.bin", bytes));
        QTRY_COMPARE_WITH_TIMEOUT(f->toastTexts(), (QStringList{"Uploading File...", "Pasted"}),
                                  60000);
        const QStringList before = entriesIn(f->documents.path(), QDir::Files);

        {
            // On loopback the whole object may well arrive in one step, so the download is
            // stopped as soon as it begins; stops part-way are the storage client's own test.
            Watch watch(Watch::Cancel::AtOnce);
            home.copy(false);
            QTRY_COMPARE_WITH_TIMEOUT(f->toastTexts().last(), "Download cancelled", 60000);
            QCOMPARE(watch.begun, 1);
            // No partial copy and no temporary file beside it; a cancel is no error to report.
            QCOMPARE(entriesIn(f->documents.path(), QDir::Files), before);
            QCOMPARE(f->unhandled, QStringList{});
            QCOMPARE(Transfers::instance().count(), 0);
        }

        Watch watch(Watch::Cancel::Never);
        home.copy(false);
        QTRY_COMPARE_WITH_TIMEOUT(f->toastTexts().last(), "Copied File", 60000);
        // A download counts the bytes of the stored object: the sealed file, a little larger.
        QVERIFY2(watch.strictlyGrowingTo(contract::file_crypto::containerSize(kLargeFile)),
                 qPrintable(QStringLiteral("%1 steps, last %2 of %3")
                                .arg(watch.done.size())
                                .arg(watch.done.value(watch.done.size() - 1))
                                .arg(watch.total)));
        QTRY_COMPARE(clipboard()->mimeData()->urls().size(), 1);
        QFile copy(clipboard()->mimeData()->urls().first().toLocalFile());
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), bytes);
    }
};

QTEST_MAIN(TestTransfers)
#include "tst_transfers.moc"
