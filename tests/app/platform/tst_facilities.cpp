/*
 * Checks the platform layer without a window or a messenger: installing facilities one by one,
 * what the facades answer when nothing is registered, version trimming, and preferences kept in a
 * file. Answers arrive through callbacks, so the tests let the event loop run with the QTRY macros
 * before they compare. Table-driven tests take their rows from the function of the same name
 * ending in _data.
 */
#include "platform/app_info.h"
#include "platform/clipboard.h"
#include "platform/facilities.h"
#include "platform/preferences.h"
#include "platform/url_launcher.h"

#include <QTemporaryDir>
#include <QtTest>

#include <iostream>
#include <sstream>

using namespace quillory;

// Asks one facade; the argument is called with the error text of the answer.
using Ask = std::function<void(std::function<void(QString)>)>;
// Lets a test table hold a callable as a column value, so each row can bring its own facade call.
Q_DECLARE_METATYPE(Ask)

class TestFacilities : public QObject
{
    Q_OBJECT
private slots:
    void aFailingFacilityPrintsItsLineAndTheNextIsInstalled()
    {
        QStringList installed;
        std::ostringstream out;
        auto *old = std::cout.rdbuf(out.rdbuf());
        const int count = installFacilities({
            {"FilePicker", [&] { installed << "FilePicker"; }},
            {"AppInfo", [] { throw std::runtime_error("version block unreadable"); }},
            {"Folders", [&] { installed << "Folders"; }},
        });
        // Restored before the first comparison, because a failing QCOMPARE returns at once and
        // would leave std::cout writing to a destroyed local buffer.
        std::cout.rdbuf(old);
        QCOMPARE(count, 2);
        QCOMPARE(installed, QStringList({"FilePicker", "Folders"}));
        QCOMPARE(QString::fromStdString(out.str()),
                 QString("`AppInfo` threw an error: version block unreadable. The app may not "
                         "function as expected until you remove this plugin from "
                         "app/CMakeLists.txt\n"));
    }

    // A facade whose plug-in is missing still answers as a channel would: never inside the call.
    void facadesWithoutAMessengerAnswerOnALaterTurn_data()
    {
        QTest::addColumn<Ask>("ask");
        QTest::addColumn<QString>("error");
        // The inner callback copies `answered`, since it runs after this lambda has returned. An
        // answer without an error becomes an empty string, which fails against the expected
        // message.
        QTest::newRow("clipboard getText") << Ask([](auto answered) {
            Clipboard::getText(
                [answered](auto, std::optional<QString> e) { answered(e.value_or("")); });
        }) << "The clipboard is not installed";
        QTest::newRow("clipboard setText") << Ask([](auto answered) {
            Clipboard::setText("x",
                               [answered](std::optional<QString> e) { answered(e.value_or("")); });
        }) << "The clipboard is not installed";
        QTest::newRow("URL launcher canLaunch") << Ask([](auto answered) {
            UrlLauncher::canLaunch(
                "https://example.invalid/",
                [answered](bool, std::optional<QString> e) { answered(e.value_or("")); });
        }) << "The URL launcher is not installed";
    }

    void facadesWithoutAMessengerAnswerOnALaterTurn()
    {
        QFETCH(Ask, ask);
        QFETCH(QString, error);
        QStringList answers;
        ask([&](const QString &e) { answers << e; });
        // No event loop has run yet, so an entry here means the facade called back from inside the
        // call.
        QVERIFY(answers.isEmpty());
        QTRY_COMPARE(answers, QStringList{error});
    }

    void displayVersionIsTheProductVersionUpToThePlus_data()
    {
        QTest::addColumn<QString>("productVersion");
        QTest::addColumn<QString>("shown");
        QTest::newRow("with build") << "1.2.0+12" << "1.2.0";
        QTest::newRow("without build") << "1.2.0" << "1.2.0";
        QTest::newRow("empty") << "" << "";
    }

    void displayVersionIsTheProductVersionUpToThePlus()
    {
        QFETCH(QString, productVersion);
        QFETCH(QString, shown);
        const AppInfo info{"Quillory", "Quillory", productVersion};
        QCOMPARE(info.displayVersion(), shown);
    }

    void preferencesKeepBooleansAcrossInstances()
    {
        QTemporaryDir dir;
        // The test never creates the "prefs" folder, so the first write also covers a missing
        // parent directory.
        const QString file = dir.filePath("prefs/preferences.ini");
        {
            Preferences prefs(file);
            // Starts as true, so finding it empty later proves that the callback passed on an
            // absent key.
            std::optional<bool> missing = true;
            bool answered = false;
            prefs.getBool("loggedIn", [&](std::optional<bool> v) {
                missing = v;
                answered = true;
            });
            QVERIFY(!answered); // asynchronous
            QTRY_VERIFY(answered);
            QVERIFY(!missing.has_value());
            bool written = false;
            prefs.setBool("loggedIn", true, [&](bool ok) { written = ok; });
            // The write must be confirmed before the scope destroys `prefs`; the second instance
            // then has only the file to read from.
            QTRY_VERIFY(written);
        }
        Preferences again(file);
        std::optional<bool> read;
        again.getBool("loggedIn", [&](std::optional<bool> v) { read = v; });
        // Waits for a value, not just an answer: a key reported as absent leaves `read` empty and
        // times out.
        QTRY_VERIFY(read.has_value());
        QCOMPARE(*read, true);
    }
};

QTEST_GUILESS_MAIN(TestFacilities)
#include "tst_facilities.moc"
