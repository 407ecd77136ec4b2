// The one form of sizes outside the texts the screens fix.
#include "cloud/size_text.h"

#include <QtTest>

using quillory::sizeText;

class TestSizeText : public QObject
{
    Q_OBJECT
private slots:
    void sizes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing") << qint64(0) << "0 B";
        QTest::newRow("below a kilobyte") << qint64(1023) << "1023 B";
        QTest::newRow("one kilobyte") << qint64(1024) << "1 KB";
        QTest::newRow("a half") << qint64(1536) << "1.5 KB";
        // 1048575 / 1024 is 1023.999, and cutting after one decimal gives 1023.9; rounding would
        // show 1024 KB.
        QTest::newRow("cut, not rounded up") << qint64(1048575) << "1023.9 KB";
        QTest::newRow("one megabyte") << qint64(1048576) << "1 MB";
        QTest::newRow("the 200 MB file") << qint64(200) * 1024 * 1024 << "200 MB";
        // The sum gives 37699584 bytes, or 35.95 MB, which is cut to 35.9 where rounding would
        // give 36.
        QTest::newRow("a file the server takes") << qint64((50331648 - 65536) / 4 * 3) << "35.9 MB";
        QTest::newRow("the storage plan") << qint64(100'000'000) << "95.3 MB";
        // The cast comes first so that the product is computed in 64 bits; 5368709120 does not fit
        // a 32-bit int.
        QTest::newRow("gigabytes") << qint64(5) * 1024 * 1024 * 1024 << "5 GB";
    }
    void sizes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(sizeText(bytes), text);
    }
};

QTEST_GUILESS_MAIN(TestSizeText)
#include "tst_size_text.moc"
