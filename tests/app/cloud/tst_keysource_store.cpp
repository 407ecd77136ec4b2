// Against the real protected store (qtkeychain over Secret Service). Needs a D-Bus session with
// an unlocked keyring, see the "keychain" label. The "unreachableStore" case runs separately with
// a session bus address that leads nowhere.

#include "cloud/encrypt.h"
#include "cloud/key_stores.h"
#include "platform/preferences.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <memory>

using namespace quillory;
using Status = SecretStore::ReadResult::Status;

namespace {

constexpr int kWaitMs = 30000; // a bound for a hung bus, not a speed requirement

// Turns the callback read into a blocking call: qWaitFor runs the event loop until the callback
// fills result. The callback refers to these locals, so returning on a timeout could leave it
// writing into a dead frame; qFatal ends the process instead.
SecretStore::ReadResult readNow(SecretStore &store, const QString &name)
{
    std::optional<SecretStore::ReadResult> result;
    store.read(name, [&](SecretStore::ReadResult r) { result = std::move(r); });
    if (!QTest::qWaitFor([&] { return result.has_value(); }, kWaitMs))
        qFatal("the protected store did not answer a read");
    return *result;
}

// Blocking write, built like readNow. An empty return value means success, so a separate flag has
// to tell that apart from "not answered yet".
std::optional<QString> writeNow(SecretStore &store, const QString &name, const QString &value)
{
    bool called = false;
    std::optional<QString> error;
    store.write(name, value, [&](std::optional<QString> e) {
        called = true;
        error = e;
    });
    if (!QTest::qWaitFor([&] { return called; }, kWaitMs))
        qFatal("the protected store did not answer a write");
    return error;
}

// The callback of Encrypt::init carries no result and also runs when the store has no value or
// cannot be reached. What was loaded shows only in what encrypt then produces.
void initNow()
{
    bool done = false;
    Encrypt::init([&] { done = true; });
    if (!QTest::qWaitFor([&] { return done; }, kWaitMs))
        qFatal("Encrypt::init did not complete");
}

// The key source in memory, observed through what it encrypts to.
QString probeUnder(const QString &keySource)
{
    // The given key source stays in memory afterwards, so a test must encrypt with a loaded key
    // before it calls this. Comparing works because equal key sources give equal cipher texts for
    // the probe.
    Encrypt::setKeySourceForTesting(keySource);
    return Encrypt::encrypt(QStringLiteral("probe"));
}

} // namespace

// One store under one service name serves the whole run, so an entry written by one test is still
// there for the next. Preferences and the key source in memory start afresh before each test.
class TestKeySourceStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void writeThenReadBack_data();
    void writeThenReadBack();
    void missingNameHasNoValue();
    void initReadsProtectedStoreFirst();
    void initFallsBackToPreferences();
    void createKeySourceWritesOnlyTheProtectedStore();
    void unreachableStore();

private:
    // Only the presence of the variable counts; setting it to 0 or to nothing still selects the
    // unreachable run.
    bool expectUnreachable() const
    {
        return qEnvironmentVariableIsSet("QUILLORY_KEYCHAIN_EXPECT_UNREACHABLE");
    }

    // A service of its own per run, so a test in a real session never touches real entries.
    QString m_service;
    std::shared_ptr<KeychainSecretStore> m_store;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Preferences> m_preferences;
};

void TestKeySourceStore::initTestCase()
{
    m_service =
        QStringLiteral("Quillory test %1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    m_store = std::make_shared<KeychainSecretStore>(m_service);
    Encrypt::configure({QStringLiteral("k3Jq9ZxW2mP7vR4tL8nB5cY1hG6dF0sE"),
                        QStringLiteral("5q2Y0k9pQm7TzXvB3nL8wRcD1fHsJ4gA")});
    Encrypt::setSecretStore(m_store);
}

void TestKeySourceStore::init()
{
    // Skips when the run and the case do not belong together. With the variable set,
    // writeThenReadBack compares true with false and is skipped, while unreachableStore compares
    // true with true and goes on.
    if (expectUnreachable() !=
        (QString::fromLatin1(QTest::currentTestFunction()) == "unreachableStore"))
        QSKIP(expectUnreachable()
                  ? "runs only with a reachable store"
                  : "runs only without a session bus (tst_keysource_store_unreachable)");
    // The old preferences go before m_dir is replaced, because replacing it deletes the folder
    // their file lies in.
    m_preferences.reset();
    m_dir = std::make_unique<QTemporaryDir>();
    m_preferences = std::make_unique<Preferences>(m_dir->filePath("preferences.ini"));
    Preferences::setInstance(m_preferences.get());
    // No key may be left over from an earlier test, or a check could pass without init having
    // loaded anything.
    Encrypt::setKeySourceForTesting(QString());
}

void TestKeySourceStore::cleanupTestCase()
{
    // Both globals are detached here because the preferences object dies with the test object, and
    // setInstance was given only a plain pointer to it.
    Encrypt::setSecretStore(nullptr);
    Preferences::setInstance(nullptr);
}

void TestKeySourceStore::writeThenReadBack_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("key source") << "NqXY8P/4MGc=";
    QTest::newRow("overwrite") << "dvWZsLyidDT042Q2bg1Ijdor/vSQFQgO1Y7iijk4TQ5Hc514";
    QTest::newRow("non-ASCII") << QStringLiteral("Grüße \U0001F600");
}

void TestKeySourceStore::writeThenReadBack()
{
    QFETCH(QString, value);
    const auto error = writeNow(*m_store, QStringLiteral("roundTrip"), value);
    QVERIFY2(!error, qPrintable(error.value_or(QString())));
    const auto read = readNow(*m_store, QStringLiteral("roundTrip"));
    QCOMPARE(int(read.status), int(Status::Found));
    QCOMPARE(read.value, value);
}

void TestKeySourceStore::missingNameHasNoValue()
{
    // No test writes this name and the service is new for the run, so the store must answer
    // NoValue, which is distinct from Unreachable.
    const auto read = readNow(*m_store, QStringLiteral("neverWritten"));
    QVERIFY2(read.status == Status::NoValue, qPrintable(read.error));
    QVERIFY(read.value.isEmpty());
}

void TestKeySourceStore::initReadsProtectedStoreFirst()
{
    QVERIFY(!writeNow(*m_store, QStringLiteral("cryptorKey"), QStringLiteral("FromStore")));
    m_preferences->setValue(QStringLiteral("cryptorKey"), QStringLiteral("FromPrefs"));
    initNow();
    const QString loaded = Encrypt::encrypt(QStringLiteral("probe"));
    QCOMPARE(loaded, probeUnder(QStringLiteral("FromStore")));
}

void TestKeySourceStore::initFallsBackToPreferences()
{
    // A service that holds nothing: the store answers "no value".
    const auto empty = std::make_shared<KeychainSecretStore>(m_service + " empty");
    Encrypt::setSecretStore(empty);
    m_preferences->setValue(QStringLiteral("cryptorKey"), QStringLiteral("FromPrefs"));
    initNow();
    const QString loaded = Encrypt::encrypt(QStringLiteral("probe"));
    // Restored before the comparison: a failing QCOMPARE returns at once and would leave the later
    // tests with the empty store.
    Encrypt::setSecretStore(m_store);
    QCOMPARE(loaded, probeUnder(QStringLiteral("FromPrefs")));
}

void TestKeySourceStore::createKeySourceWritesOnlyTheProtectedStore()
{
    const QString password = QStringLiteral("hunter22 ");
    const QString before = probeUnder(QStringLiteral("OldSource"));

    bool called = false;
    // Starts as an error, so success shows only if the callback really clears it.
    std::optional<QString> error = QStringLiteral("not called");
    Encrypt::createKeySource(password, [&](std::optional<QString> e) {
        called = true;
        error = e;
    });
    QTRY_VERIFY_WITH_TIMEOUT(called, kWaitMs);
    QVERIFY2(!error, qPrintable(error.value_or(QString())));

    // In memory: unchanged until the next init.
    QCOMPARE(Encrypt::encrypt(QStringLiteral("probe")), before);
    // Protected store: the new key source.
    const auto stored = readNow(*m_store, QStringLiteral("cryptorKey"));
    QCOMPARE(int(stored.status), int(Status::Found));
    QCOMPARE(stored.value, Encrypt::makeKeySource(password));
    // Preferences: nothing, neither in memory nor on disk.
    QVERIFY(!m_preferences->value(QStringLiteral("cryptorKey")).isValid());
    // Writes out pending changes first, or the check of the file could pass merely because a value
    // had not reached it yet.
    m_preferences->sync();
    QVERIFY(!QSettings(m_preferences->filePath(), QSettings::IniFormat).contains("cryptorKey"));

    initNow();
    QCOMPARE(Encrypt::encrypt(QStringLiteral("probe")), probeUnder(stored.value));
}

void TestKeySourceStore::unreachableStore()
{
    const auto read = readNow(*m_store, QStringLiteral("cryptorKey"));
    QCOMPARE(int(read.status), int(Status::Unreachable));
    QVERIFY(!read.error.isEmpty());

    // init goes on to the preferences, as for a store without a value.
    m_preferences->setValue(QStringLiteral("cryptorKey"), QStringLiteral("FromPrefs"));
    initNow();
    QCOMPARE(Encrypt::encrypt(QStringLiteral("probe")), probeUnder(QStringLiteral("FromPrefs")));

    // The key-source creation cannot succeed and must say so.
    bool called = false;
    // Starts empty, the reverse of the success case, so the error can come only from the callback.
    std::optional<QString> error;
    Encrypt::createKeySource(QStringLiteral("password"), [&](std::optional<QString> e) {
        called = true;
        error = e;
    });
    QTRY_VERIFY_WITH_TIMEOUT(called, kWaitMs);
    QVERIFY(error.has_value());
    QVERIFY(!error->isEmpty());
}

QTEST_GUILESS_MAIN(TestKeySourceStore)
#include "tst_keysource_store.moc"
