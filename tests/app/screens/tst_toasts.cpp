/*
 * Checks the toast model without drawing anything: which instance QML receives, how opacity
 * depends on a toast's age, and when toasts leave the list. The lifetime tests build their own
 * model and replace its clock with a local variable, so time moves only when the test sets it.
 * Each change of the variable is followed by tick(), which brings the model up to date with the
 * clock.
 */
#include "toasts.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QtTest>

using namespace quillory;

class TestToasts : public QObject
{
    Q_OBJECT
private slots:
    // The layer's model as QML sees it is the one every screen posts to, whichever side asks
    // first: here QML does, as the program's root screen does, in two engines.
    void qmlAndTheScreensShareOneModel()
    {
        // Declared before the objects created in them, so the engines are destroyed last.
        QQmlEngine engines[2];
        std::unique_ptr<QObject> users[2];
        QList<QObject *> seen;
        for (int i = 0; i < 2; ++i) {
            engines[i].addImportPath(QStringLiteral("qrc:/"));
            QQmlComponent component(&engines[i]);
            component.setData(
                "import QtQml\nimport Quillory\nQtObject { property var model: Module.toasts }",
                QUrl(QStringLiteral("qrc:/tests/ToastsUser.qml")));
            users[i].reset(component.create());
            QVERIFY2(users[i], qPrintable(component.errorString()));
            seen << users[i]->property("model").value<QObject *>();
        }
        QVERIFY(seen[0]);
        QVERIFY(seen[0] == Toasts::instance());
        QVERIFY(seen[1] == Toasts::instance());
    }

    // -1 is the value opacityAt() returns for a toast past its life. -2 is never returned; it is
    // this table's marker for a range check.
    void opacityFollowsTheTimeline_data()
    {
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<double>("opacity");
        QTest::newRow("just added") << qint64(0) << 0.0;
        QTest::newRow("before fading in") << qint64(29) << 0.0;
        QTest::newRow("fade-in starts") << qint64(30) << 0.0;
        QTest::newRow("fully in") << qint64(280) << 1.0;
        QTest::newRow("steady") << qint64(1500) << 1.0;
        QTest::newRow("fade-out starts") << qint64(2050) << 1.0;
        QTest::newRow("last moment") << qint64(2299) << -2.0; // between 0 and 0.05
        QTest::newRow("removed") << qint64(2300) << -1.0;
    }

    void opacityFollowsTheTimeline()
    {
        QFETCH(qint64, elapsed);
        QFETCH(double, opacity);
        const double actual = Toasts::opacityAt(elapsed);
        if (opacity == -2.0)
            QVERIFY2(actual > 0 && actual < 0.05, qPrintable(QString::number(actual)));
        else
            QCOMPARE(actual, opacity);
    }

    void easeInIsSlowFirst()
    {
        // Ease-in: at half the fade the toast is well under half visible.
        const double halfIn = Toasts::opacityAt(30 + 125);
        QVERIFY(halfIn > 0.2 && halfIn < 0.45);
        const double halfOut = Toasts::opacityAt(2050 + 125);
        QVERIFY(halfOut > 0.55 && halfOut < 0.8);
    }

    void twoToastsOneSecondApartOverlapAndEachLives2300ms()
    {
        // A separate instance, so neither the shared model nor real time affects the result.
        Toasts toasts(nullptr);
        qint64 now = 0;
        toasts.setClock([&] { return now; });
        toasts.showToast("first");
        now = 1000;
        toasts.tick();
        toasts.showToast("second");
        QCOMPARE(toasts.visibleTexts(), QStringList({"first", "second"})); // later on top

        // The first toast was added at 0 and goes at 2300; the second, added at 1000, goes at
        // 3300. Each limit is tried 1 ms before and exactly on it.
        now = 2299;
        toasts.tick();
        QCOMPARE(toasts.visibleTexts(), QStringList({"first", "second"}));
        now = 2300;
        toasts.tick();
        QCOMPARE(toasts.visibleTexts(), QStringList({"second"}));
        now = 3299;
        toasts.tick();
        QCOMPARE(toasts.rowCount(), 1);
        now = 3300;
        toasts.tick();
        QCOMPARE(toasts.rowCount(), 0);
    }

    void theModelCarriesTextAndOpacity()
    {
        Toasts toasts(nullptr);
        qint64 now = 0;
        toasts.setClock([&] { return now; });
        QSignalSpy shown(&toasts, &Toasts::shown);
        toasts.showToast("Pasted");
        QCOMPARE(shown.count(), 1);
        // 500 ms lies between the end of the fade-in at 280 and the start of the fade-out at 2050,
        // so the opacity is exactly 1.
        now = 500;
        toasts.tick();
        const QModelIndex first = toasts.index(0);
        QCOMPARE(toasts.data(first, Toasts::TextRole).toString(), QString("Pasted"));
        QCOMPARE(toasts.data(first, Toasts::OpacityRole).toDouble(), 1.0);
    }
};

// No window or clipboard is used, so a core application is enough.
QTEST_GUILESS_MAIN(TestToasts)
#include "tst_toasts.moc"
