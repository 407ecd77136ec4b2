/*
 * Gives Qt Quick Test a setup object whose slot readies the import path, the module settings and a
 * temporary preferences store before the QML tests load.
 */
#include "app_test_support.h"
#include "module_setup.h"
#include "platform/preferences.h"

#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

// Registers the module's types and gives the root what the module entry would.
class Setup : public QObject
{
    Q_OBJECT
    quillory::ModuleContext context;
    QTemporaryDir dir;
    // Declared after the directory, so it is destroyed first, while its file's folder still
    // exists.
    std::unique_ptr<quillory::Preferences> prefs;

public slots:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath("qrc:/");
        quillory::setUpModule(nullptr, quillory::testsupport::testModuleSettings());
        context.assetsDirectory = qEnvironmentVariable("QUILLORY_BIN_DIR") + "/data/app_assets";
        prefs = std::make_unique<quillory::Preferences>(dir.filePath("preferences.ini"));
        quillory::Preferences::setInstance(prefs.get());
    }
};

QUICK_TEST_MAIN_WITH_SETUP(screens, Setup)
#include "tst_screens_qml.moc"
