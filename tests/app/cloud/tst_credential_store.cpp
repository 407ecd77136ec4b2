// The secret store on Windows against the real credential store (under Wine here): values kept
// whole at any length, nothing left behind by a shorter value or a removal, and a damaged value
// never taken for a missing one.
#include "cloud/key_stores.h"

#include <QUuid>
#include <QtTest>

#include <windows.h>
#include <wincred.h>

using quillory::KeychainSecretStore;
using quillory::SecretStore;
using Status = SecretStore::ReadResult::Status;

namespace {

SecretStore::ReadResult readNow(SecretStore &store, const QString &name)
{
    std::optional<SecretStore::ReadResult> result;
    store.read(name, [&](SecretStore::ReadResult r) { result = std::move(r); });
    if (!QTest::qWaitFor([&] { return result.has_value(); }, 10000))
        return {Status::Unreachable, {}, QStringLiteral("no answer")};
    return *result;
}

std::optional<QString> writeNow(SecretStore &store, const QString &name, const QString &value)
{
    std::optional<std::optional<QString>> result;
    store.write(name, value, [&](std::optional<QString> error) { result = std::move(error); });
    if (!QTest::qWaitFor([&] { return result.has_value(); }, 10000))
        return QStringLiteral("no answer");
    return *result;
}

std::optional<QString> removeNow(SecretStore &store, const QString &name)
{
    std::optional<std::optional<QString>> result;
    store.remove(name, [&](std::optional<QString> error) { result = std::move(error); });
    if (!QTest::qWaitFor([&] { return result.has_value(); }, 10000))
        return QStringLiteral("no answer");
    return *result;
}

// The credential itself as Credential Manager lists it; null when there is none.
struct Credential
{
    bool found = false;
    DWORD type = 0;
    DWORD persist = 0;
    DWORD size = 0;
};

Credential credential(const QString &target)
{
    Credential result;
    PCREDENTIALW stored = nullptr;
    if (!CredReadW(target.toStdWString().c_str(), CRED_TYPE_GENERIC, 0, &stored))
        return result;
    result = {true, stored->Type, stored->Persist, stored->CredentialBlobSize};
    CredFree(stored);
    return result;
}

// A session's worth of text: longer than several credentials hold.
QString longValue(int length)
{
    QString value;
    for (int i = 0; value.size() < length; ++i)
        value += QStringLiteral("token-%1.").arg(i);
    value.truncate(length);
    return value;
}

} // namespace

class CredentialStoreTest : public QObject
{
    Q_OBJECT

    QString m_service;
    QStringList m_names;

    QString target(const QString &name, int part = 0) const
    {
        return m_service + QLatin1Char('/') + name + (part ? QStringLiteral("#%1").arg(part) : QString());
    }

private slots:
    void init()
    {
        // A service of its own for each test: nothing of another run is seen.
        m_service = QStringLiteral("QuilloryTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    }

    void cleanup()
    {
        KeychainSecretStore store(m_service);
        for (const QString &name : {QStringLiteral("value"), QStringLiteral("other")})
            removeNow(store, name);
    }

    void keepsValuesWhole_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("parts");
        QTest::newRow("key") << QStringLiteral("k3y+/=") << 1;
        QTest::newRow("empty") << QString() << 1;
        QTest::newRow("unicode") << QStringLiteral("pässwörd 中文 🔑") << 1;
        // The first credential holds the part count and 2,559 bytes.
        QTest::newRow("fills the first credential") << QString(2559, QLatin1Char('a')) << 1;
        QTest::newRow("one byte more") << QString(2560, QLatin1Char('a')) << 2;
        QTest::newRow("session") << longValue(9000) << 4;
        // 4,000 bytes of two-byte characters: a part ends inside a character.
        QTest::newRow("character across parts") << QString(2000, QChar(0xe9)) << 2;
    }

    void keepsValuesWhole()
    {
        QFETCH(QString, value);
        QFETCH(int, parts);
        KeychainSecretStore store(m_service);
        QCOMPARE(writeNow(store, QStringLiteral("value"), value), std::nullopt);
        const SecretStore::ReadResult read = readNow(store, QStringLiteral("value"));
        QCOMPARE(int(read.status), int(Status::Found));
        QCOMPARE(read.value.size(), value.size());
        QVERIFY(read.value == value);
        // Generic credentials of this user on this computer, none over the store's limit.
        for (int part = 0; part < parts; ++part) {
            const Credential stored = credential(target(QStringLiteral("value"), part));
            QVERIFY2(stored.found, qPrintable(target(QStringLiteral("value"), part)));
            QCOMPARE(stored.type, DWORD(CRED_TYPE_GENERIC));
            QCOMPARE(stored.persist, DWORD(CRED_PERSIST_LOCAL_MACHINE));
            QVERIFY(stored.size <= 5 * 512); // a credential's limit since Windows 7
        }
        QVERIFY(!credential(target(QStringLiteral("value"), parts)).found);
    }

    void replacingLeavesNoStaleParts()
    {
        KeychainSecretStore store(m_service);
        QCOMPARE(writeNow(store, QStringLiteral("value"), longValue(9000)), std::nullopt);
        QCOMPARE(writeNow(store, QStringLiteral("value"), QStringLiteral("short")), std::nullopt);
        QCOMPARE(readNow(store, QStringLiteral("value")).value, QStringLiteral("short"));
        for (int part = 1; part < 4; ++part)
            QVERIFY(!credential(target(QStringLiteral("value"), part)).found);

        QCOMPARE(writeNow(store, QStringLiteral("value"), longValue(6000)), std::nullopt);
        QCOMPARE(readNow(store, QStringLiteral("value")).value, longValue(6000));
    }

    void removeForgetsEveryPart()
    {
        KeychainSecretStore store(m_service);
        QCOMPARE(writeNow(store, QStringLiteral("value"), longValue(9000)), std::nullopt);
        QCOMPARE(writeNow(store, QStringLiteral("other"), QStringLiteral("kept")), std::nullopt);
        QCOMPARE(removeNow(store, QStringLiteral("value")), std::nullopt);
        QCOMPARE(int(readNow(store, QStringLiteral("value")).status), int(Status::NoValue));
        for (int part = 0; part < 4; ++part)
            QVERIFY(!credential(target(QStringLiteral("value"), part)).found);
        // Another name, and another service's same name, are left alone.
        QCOMPARE(readNow(store, QStringLiteral("other")).value, QStringLiteral("kept"));
        // Nothing to remove counts as removed.
        QCOMPARE(removeNow(store, QStringLiteral("value")), std::nullopt);
        QCOMPARE(int(readNow(store, QStringLiteral("never written")).status), int(Status::NoValue));
    }

    void servicesAreSeparate()
    {
        KeychainSecretStore store(m_service);
        KeychainSecretStore elsewhere(m_service + QStringLiteral("-elsewhere"));
        QCOMPARE(writeNow(store, QStringLiteral("value"), QStringLiteral("here")), std::nullopt);
        QCOMPARE(int(readNow(elsewhere, QStringLiteral("value")).status), int(Status::NoValue));
    }

    // A value with a part gone is not "no value": the program would make a new key and lose
    // the old pastes. It is unreachable, and the error does not carry what is left of it.
    void damagedValueIsUnreachable()
    {
        KeychainSecretStore store(m_service);
        const QString value = longValue(9000);
        QCOMPARE(writeNow(store, QStringLiteral("value"), value), std::nullopt);
        QVERIFY(CredDeleteW(target(QStringLiteral("value"), 2).toStdWString().c_str(),
                            CRED_TYPE_GENERIC, 0));
        const SecretStore::ReadResult read = readNow(store, QStringLiteral("value"));
        QCOMPARE(int(read.status), int(Status::Unreachable));
        QVERIFY(read.value.isEmpty());
        QVERIFY(!read.error.contains(QStringLiteral("token-")));
        // Removing still clears what is left.
        QCOMPARE(removeNow(store, QStringLiteral("value")), std::nullopt);
        QVERIFY(!credential(target(QStringLiteral("value"), 1)).found);
        QVERIFY(!credential(target(QStringLiteral("value"), 3)).found);
    }
};

QTEST_MAIN(CredentialStoreTest)
#include "tst_credential_store.moc"
