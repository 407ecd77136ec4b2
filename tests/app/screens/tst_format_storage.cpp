/*
 * Pins the exact text formatStorage gives for a byte count, one table row per rule. A value below
 * 1024, negatives included, prints in bytes with its shortest digits and at least one decimal.
 * Larger values are divided by 1024 per step up to GB and printed with two decimals.
 */
#include "format_storage.h"

#include <QTest>

#include <limits>

using quillory::formatStorage;

class TestFormatStorage : public QObject
{
    Q_OBJECT

private slots:
    void formats_data()
    {
        QTest::addColumn<double>("bytes");
        QTest::addColumn<QString>("text");

        QTest::newRow("zero") << 0.0 << "0.0 B";
        QTest::newRow("whole bytes keep one zero") << 512.0 << "512.0 B";
        QTest::newRow("a fraction as it is") << 999.5 << "999.5 B";
        QTest::newRow("largest byte count") << 1023.0 << "1023.0 B";
        QTest::newRow("shortest round-trip digits") << 0.1 << "0.1 B";
        QTest::newRow("no exponent for small values") << 1e-7 << "0.0000001 B";
        // The closest double under 1024 keeps its digits and its unit; rounding it first would
        // turn it into 1.00 KB.
        QTest::newRow("just below 1024") << 1023.9999999999999 << "1023.9999999999999 B";
        QTest::newRow("negative") << -512.0 << "-512.0 B";
        // This is minus five times 1073741824; the sign keeps it under the 1024 threshold, so no
        // division happens.
        QTest::newRow("negative beyond a gigabyte stays in bytes")
            << -5368709120.0 << "-5368709120.0 B";
        QTest::newRow("one kilobyte") << 1024.0 << "1.00 KB";
        QTest::newRow("a kilobyte and a half") << 1536.0 << "1.50 KB";
        // The unit is picked before rounding.
        QTest::newRow("one byte short of a megabyte") << 1048575.0 << "1024.00 KB";
        // 1029.12 / 1024 is 1.00499999999999989...: rounding a 3-digit string first would
        // give 1.01.
        QTest::newRow("no double rounding") << 1029.12 << "1.00 KB";
        // 1152 / 1024 is exactly 1.125: halfway, to the even digit.
        QTest::newRow("exact halfway") << 1152.0 << "1.12 KB";
        QTest::newRow("one megabyte") << 1048576.0 << "1.00 MB";
        // 100000000 / 1048576 is 95.367..., which rounds up to 95.37.
        QTest::newRow("default plan") << 100000000.0 << "95.37 MB";
        QTest::newRow("one byte short of a gigabyte") << 1073741823.0 << "1024.00 MB";
        QTest::newRow("one gigabyte") << 1073741824.0 << "1.00 GB";
        QTest::newRow("five gigabytes") << 5368709120.0 << "5.00 GB";
        // 1099511627776 / 1073741824 is 1024, and GB is the last unit.
        QTest::newRow("a terabyte stays in gigabytes") << 1099511627776.0 << "1024.00 GB";
    }

    void formats()
    {
        QFETCH(double, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatStorage(bytes), text);
    }
};

QTEST_APPLESS_MAIN(TestFormatStorage)
#include "tst_format_storage.moc"
