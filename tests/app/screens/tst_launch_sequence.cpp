#include "console_capture.h"
#include "launch_screen_state.h"
#include "module_context.h"
#include "platform/preferences.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace quillory;

using testsupport::ConsoleCapture;

class TestLaunchSequence : public QObject
{
    Q_OBJECT
    ModuleContext context;
    QTemporaryDir dir;
    std::unique_ptr<Preferences> prefs;

private slots:
    // The folder is shared by the tests, so the old file is removed before Preferences opens it; a
    // flag stored by one row would otherwise be found by the "missing" row.
    void init()
    {
        QFile::remove(dir.filePath("preferences.ini"));
        prefs = std::make_unique<Preferences>(dir.filePath("preferences.ini"));
        Preferences::setInstance(prefs.get());
    }
    void cleanup() { prefs.reset(); }

    void launchesToTheWelcomeScreenWhateverTheStoredFlag_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << QVariant(true) << true;
        QTest::newRow("false") << QVariant(false) << false;
        QTest::newRow("missing") << QVariant() << false;
    }

    void launchesToTheWelcomeScreenWhateverTheStoredFlag()
    {
        QFETCH(QVariant, stored);
        QFETCH(bool, expected);
        // An invalid QVariant means that nothing is written, so the key is absent and loggedIn()
        // has to fall back to false.
        if (stored.isValid()) {
            prefs->setValue("loggedIn", stored);
            prefs->sync();
        }
        int initialisations = 0;
        // The three members are the initialisation, the cache clearing and the kept session. Both
        // callbacks here complete at once, inside the call, and an empty optional stands for a
        // clearing without error.
        LaunchServices services{[&](std::function<void()> done) {
                                    ++initialisations;
                                    done();
                                },
                                [](auto done) { done(std::nullopt); },
                                // No kept session.
                                {}};
        ConsoleCapture console;
        LaunchScreenState state(services);
        QVERIFY(!state.launched());
        state.build();
        QTRY_VERIFY(state.launched());
        QCOMPARE(state.loggedIn(), expected);
        QVERIFY(console.text().contains("Firestore cache cleared successfully.\n"));
        // The flag's change builds the root again, which starts the initialisation again and
        // does nothing more.
        QTRY_COMPARE(initialisations, 2);
        // Gives the second initialisation time to clear the cache again, which would raise the
        // count below to 2.
        QTest::qWait(20);
        QCOMPARE(console.text().count("Firestore cache cleared"), 1);
    }

    void aCacheThatCannotBeClearedIsPrintedAndTheLaunchGoesOn()
    {
        LaunchServices services{[](std::function<void()> done) { done(); },
                                [](auto done) { done(QString("[no-app] No Firebase App")); },
                                {}};
        ConsoleCapture console;
        LaunchScreenState state(services);
        state.build();
        QTRY_VERIFY(state.launched());
        // Compares the whole output, so the success message must not appear beside the failure.
        QCOMPARE(console.text(),
                 QString("Failed to clear Firestore cache: [no-app] No Firebase App\n"));
    }

    void aFailedInitialisationStillLaunches()
    {
        // The initialisation reports completion whatever its outcome; only completion matters.
        bool cleared = false;
        LaunchServices services{[](std::function<void()> done) { done(); },
                                [&](auto done) {
                                    cleared = true;
                                    done(std::nullopt);
                                },
                                {}};
        ConsoleCapture console;
        LaunchScreenState state(services);
        state.build();
        QTRY_VERIFY(state.launched());
        // The launch must not skip the clearing on its way.
        QVERIFY(cleared);
    }
};

// Needs no clipboard or window, so a plain QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestLaunchSequence)
#include "tst_launch_sequence.moc"
