/*
 * Checks how Expire reads its clock, adds the expiry span and turns a timestamp into local date
 * text. The tests drive it through two process-wide settings: a replaceable clock that counts
 * microseconds since the epoch, and the TZ environment variable. cleanup() resets both after every
 * test function and data row, so no row depends on an earlier one. Each _data function fills a
 * table, and the slot with the matching name runs once per row. Bad timestamps are told apart by
 * exception type and by a word in the message.
 */
#include "cloud/expire.h"

#include <QTest>

#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>

using quillory::Expire;

class TestExpire : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void currentTime_data();
    void currentTime();
    void expireTimeAdds86400Milliseconds();
    void readable_data();
    void readable();
    void sameInstantReadsDifferentlyPerZone();
    void readableErrors_data();
    void readableErrors();

private:
    static void setZone(const QByteArray &zone);
};

void TestExpire::setZone(const QByteArray &zone)
{
    qputenv("TZ", zone);
    // POSIX does not oblige localtime_r() to look at TZ again, so tzset() makes the C library take
    // up the new value.
    tzset();
}

void TestExpire::cleanup()
{
    // An empty function puts the system clock back.
    Expire::setClock({});
    setZone("UTC");
}

void TestExpire::currentTime_data()
{
    QTest::addColumn<qint64>("micros");
    QTest::addColumn<double>("millis");

    // Microseconds go in and whole milliseconds come out, so 999 us is still millisecond 0.
    QTest::newRow("epoch") << qint64(0) << 0.0;
    QTest::newRow("sub-millisecond dropped") << qint64(999) << 0.0;
    QTest::newRow("typical") << qint64(1'700'000'000'000'999) << 1'700'000'000'000.0;
    // Before the epoch the count rounds down, not towards zero.
    QTest::newRow("-1 us") << qint64(-1) << -1.0;
    QTest::newRow("-1000 us") << qint64(-1000) << -1.0;
    // -1000 us is exactly -1 ms, but -1001 us is -1.001 ms and rounds down to -2.
    QTest::newRow("-1001 us") << qint64(-1001) << -2.0;
}

void TestExpire::currentTime()
{
    QFETCH(qint64, micros);
    QFETCH(double, millis);
    Expire::setClock([micros] { return micros; });
    const double now = Expire::currentTime();
    QCOMPARE(now, millis);
    QCOMPARE(now, std::trunc(now));
}

void TestExpire::expireTimeAdds86400Milliseconds()
{
    Expire::setClock([] { return std::int64_t(1'700'000'000'000'500); });
    // The clock is cut to milliseconds before the span is added: 1'700'000'000'000 + 86'400 =
    // 1'700'000'086'400.
    QCOMPARE(Expire::getExpireTime(), 1'700'000'086'400.0);
    QCOMPARE(Expire::getExpireTime() - Expire::currentTime(), 86400.0);

    // The system clock is back after an empty clock; a whole number near now.
    Expire::setClock({});
    const double now = Expire::currentTime();
    QCOMPARE(now, std::trunc(now));
    QVERIFY(now > 1'700'000'000'000.0);
}

void TestExpire::readable_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<double>("timestamp");
    QTest::addColumn<QString>("expected");

    const double march5 = 1'709'629'620'000; // 2024-03-05 09:07:00 UTC
    QTest::newRow("UTC 1.7e12") << QByteArray("UTC") << 1.7e12 << "11/14/2023 22:13";
    // No part of the text is padded, so midnight reads 0:0.
    QTest::newRow("UTC epoch") << QByteArray("UTC") << 0.0 << "1/1/1970 0:0";
    QTest::newRow("UTC -1") << QByteArray("UTC") << -1.0 << "12/31/1969 23:59";
    // A fraction is cut towards zero, unlike the clock's rounding: -0.5 becomes 0 and stays in
    // 1970, while -1 falls in the last minute of 1969.
    QTest::newRow("UTC -0.5 cut to 0") << QByteArray("UTC") << -0.5 << "1/1/1970 0:0";
    QTest::newRow("UTC 5 March 2024 9:07") << QByteArray("UTC") << march5 << "3/5/2024 9:7";
    QTest::newRow("UTC fraction cut") << QByteArray("UTC") << march5 + 59'999.9 << "3/5/2024 9:7";
    // 8.64e15 ms is 100'000'000 days of 86'400'000 ms. Both ends of the range are still accepted.
    QTest::newRow("UTC upper end") << QByteArray("UTC") << 8.64e15 << "9/13/275760 0:0";
    QTest::newRow("UTC lower end") << QByteArray("UTC") << -8.64e15 << "4/20/-271821 0:0";

    // POSIX zone strings, so the rows do not depend on the installed zone database.
    const QByteArray india("IST-5:30");
    QTest::newRow("+5:30 1.7e12") << india << 1.7e12 << "11/15/2023 3:43";
    QTest::newRow("+5:30 epoch") << india << 0.0 << "1/1/1970 5:30";
    QTest::newRow("+5:30 -1") << india << -1.0 << "1/1/1970 5:29";
    QTest::newRow("+5:30 -0.5") << india << -0.5 << "1/1/1970 5:30";
    QTest::newRow("+5:30 5 March 2024") << india << march5 << "3/5/2024 14:37";

    const QByteArray newYork("EST5EDT,M3.2.0,M11.1.0");
    QTest::newRow("EST 1.7e12") << newYork << 1.7e12 << "11/14/2023 17:13";
    QTest::newRow("EST epoch") << newYork << 0.0 << "12/31/1969 19:0";
    // This instant is 12:00 UTC; daylight time is four hours behind, hence 8:0 and not 7:0.
    QTest::newRow("EDT summer") << newYork << 1'719'835'200'000.0 << "7/1/2024 8:0";
}

void TestExpire::readable()
{
    QFETCH(QByteArray, zone);
    QFETCH(double, timestamp);
    QFETCH(QString, expected);
    setZone(zone);
    QCOMPARE(Expire::covertTimeToReadable(timestamp), expected);
}

void TestExpire::sameInstantReadsDifferentlyPerZone()
{
    // A zone change while running shows at the next call, with no restart.
    setZone("UTC");
    const QString utc = Expire::covertTimeToReadable(1.7e12);
    // TZ changes here without tzset(), so the conversion itself has to notice it.
    qputenv("TZ", "IST-5:30");
    const QString india = Expire::covertTimeToReadable(1.7e12);
    QCOMPARE(utc, QStringLiteral("11/14/2023 22:13"));
    QCOMPARE(india, QStringLiteral("11/15/2023 3:43"));
}

void TestExpire::readableErrors_data()
{
    QTest::addColumn<double>("timestamp");
    QTest::addColumn<bool>("rangeError"); // otherwise a finiteness (domain) error

    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << false;
    QTest::newRow("+inf") << inf << false;
    QTest::newRow("-inf") << -inf << false;
    // Still below 2^53, so a double holds this value exactly, one millisecond past the limit.
    QTest::newRow("just above") << 8'640'000'000'000'001.0 << true;
    QTest::newRow("just below") << -8'640'000'000'000'001.0 << true;
    QTest::newRow("huge") << 1e300 << true;
}

void TestExpire::readableErrors()
{
    QFETCH(double, timestamp);
    QFETCH(bool, rangeError);
    // The two exception types are not related by inheritance, so the order of the handlers does
    // not matter.
    try {
        Expire::covertTimeToReadable(timestamp);
        QFAIL("no error");
    } catch (const std::range_error &e) {
        QVERIFY2(rangeError, e.what());
        QVERIFY2(QString::fromUtf8(e.what()).contains("outside"), e.what());
    } catch (const std::domain_error &e) {
        QVERIFY2(!rangeError, e.what());
        QVERIFY2(QString::fromUtf8(e.what()).contains("finite"), e.what());
    }
}

QTEST_GUILESS_MAIN(TestExpire)
#include "tst_expire.moc"
