// The store gateway. The account: every operation without a signed-in user, the settings document,
// sign-out.
#include "gateway_fixture.h"

using namespace quillory;
using namespace quillory::gatewaytest;

// Exercises the gateway at the edges of an account: with nobody signed in, with the settings
// document absent, created and then changed, and with sign-out failing and succeeding. Answers
// arrive through callbacks that write to locals, so each step spins the event loop until its local
// changes before the next step relies on it. Two side channels are checked along with the
// callbacks: ConsoleCapture for printed lines, and the fixture's m_unhandled for errors that reach
// no callback. Each test signs in a fresh user first, so no test depends on documents left by
// another.
class TestGatewayAccount : public GatewayFixture
{
    Q_OBJECT

private slots:
    void notSignedIn();
    void accountSettings();
    void signOutFailureIsPrinted();
};

void TestGatewayAccount::notSignedIn()
{
    // The account is kept in a local because the end of the test signs in to it again, to look for
    // pastes that the refused calls might have stored.
    const TestUser user = signInNewUser();
    signOut();
    const QString file = m_temp.filePath("not-signed-in.txt");
    QVERIFY(writeFile(file, "content"));

    ConsoleCapture console;
    FirebaseManager gateway(settings());
    QVERIFY(!gateway.isUserSignedIn());
    QCOMPARE(gateway.userEmail(), QString(""));
    // QCOMPARE treats a null QString and an empty one as equal, so the non-null half of the rule
    // needs its own check.
    QVERIFY(!gateway.userEmail().isNull());

    auto text = std::make_shared<Message>();
    auto sentFile = std::make_shared<Message>();
    auto fetched = std::make_shared<Message>();
    gateway.submitNewPlainText("secret", record(text));
    gateway.submitNewFile(LocalFile{file}, record(sentFile));
    gateway.getNewestPaste(record(fetched));
    // No callback runs inside the call that started it.
    QCOMPARE(text->calls + sentFile->calls + fetched->calls, 0);
    for (const auto &m : {text, sentFile, fetched}) {
        QTRY_COMPARE(m->calls, 1);
        QVERIFY(m->error);
        QCOMPARE(m->text(), QStringLiteral("Not Signed In"));
    }
    const auto list = recent(gateway, 5);
    QVERIFY(!list->pastes);

    // Both maps start empty and even a failure answer has entries, so a non-empty map means its
    // callback has run.
    QVariantMap limit, storage;
    gateway.pasteLimit([&](QVariantMap m) { limit = m; });
    gateway.storageLeft([&](QVariantMap m) { storage = m; });
    QTRY_VERIFY(!limit.isEmpty() && !storage.isEmpty());
    // The failure answer keeps the usual keys with fallback numbers, a limit of 1 with 0 left, and
    // adds the reason under "failure".
    QCOMPARE(limit,
             (QVariantMap{{"pasteLimit", 1.0}, {"pastesLeft", 0.0}, {"failure", "Not Signed In"}}));
    QCOMPARE(
        storage,
        (QVariantMap{{"storageLeft", 0.0}, {"precentLeft", 0.0}, {"failure", "Not Signed In"}}));
    QVERIFY(console.has("Storage left error: Invalid response format"));

    bool deleted = false;
    // This callback carries no error, so a delete that could do nothing still ends by calling it.
    gateway.deletePaste("any", [&] { deleted = true; });
    QTRY_VERIFY(deleted);
    // The outer optional tells whether the callback has run, the inner one whether it brought a
    // user. Here the outer must become set while the inner stays empty.
    std::optional<std::optional<LUser>> info;
    gateway.getUserInfo([&](std::optional<LUser> u) { info = u; });
    QTRY_VERIFY(info.has_value());
    QVERIFY(!info->has_value());
    QVERIFY(m_unhandled.isEmpty());

    // Nothing reached the account.
    signInAs(user);
    const auto after = newest(gateway);
    QVERIFY(after->error);
    QCOMPARE(after->text(), QStringLiteral("No Paste Found"));
}

void TestGatewayAccount::accountSettings()
{
    const TestUser user = signInNewUser();
    const QString doc = "users/" + QString::fromStdString(user.localId);
    FirebaseManager gateway(settings());
    QCOMPARE(gateway.userEmail(), QString::fromStdString(user.email));

    // Before the document exists: absent, and an update fails without its callback.
    std::optional<std::optional<LUser>> info;
    gateway.getUserInfo([&](std::optional<LUser> u) { info = u; });
    QTRY_VERIFY_WITH_TIMEOUT(info.has_value(), kWait);
    QVERIFY(!info->has_value());
    bool updated = false;
    gateway.setUserInfo("autoPaste", true, [&] { updated = true; });
    // The failed update never calls back, so the wait is on the error list instead.
    QTRY_COMPARE_WITH_TIMEOUT(m_unhandled.size(), 1, kWait);
    QVERIFY2(m_unhandled.first().contains("not-found"), qPrintable(m_unhandled.first()));
    QVERIFY(!updated);
    // Emptied so that the check at the end counts only errors from the steps that follow.
    m_unhandled.clear();

    ConsoleCapture console;
    bool ready = false;
    gateway.setUpNewUser([&] { ready = true; });
    QTRY_VERIFY_WITH_TIMEOUT(ready, kWait);
    bool exists = false;
    json fields = readDocument(doc, &exists);
    QVERIFY(exists);
    QCOMPARE(fields.size(), size_t(3));
    // JSON comparison treats 0 and 0.0 as equal, so the stored type is checked apart from the
    // value.
    QVERIFY(fields.at("storageUsed").is_number_float());
    QCOMPARE(fields.at("storageUsed").get<double>(), 0.0);
    QVERIFY(fields.at("autoPaste") == json(false));
    QVERIFY(fields.at("autoDeleteWhenFull") == json(true));

    // Without the reset the wait below would pass at once on the earlier answer.
    info.reset();
    gateway.getUserInfo([&](std::optional<LUser> u) { info = u; });
    QTRY_VERIFY_WITH_TIMEOUT(info.has_value(), kWait);
    QVERIFY(info->has_value());
    // The first star opens the "has answered" optional, the second the user. The last LUser field
    // is autoPaste: it alone turns true after the update below.
    QCOMPARE(**info, (LUser{0.0, true, false}));

    gateway.setUserInfo("autoPaste", true, [&] { updated = true; });
    QTRY_VERIFY_WITH_TIMEOUT(updated, kWait);
    fields = readDocument(doc);
    // Comparing the whole document shows that the update changed one field and kept the other two.
    QVERIFY2(fields ==
                 (json{{"storageUsed", 0.0}, {"autoPaste", true}, {"autoDeleteWhenFull", true}}),
             fields.dump().c_str());
    info.reset();
    gateway.getUserInfo([&](std::optional<LUser> u) { info = u; });
    QTRY_VERIFY_WITH_TIMEOUT(info.has_value(), kWait);
    QCOMPARE(**info, (LUser{0.0, true, true}));
    QVERIFY(console.lines().isEmpty());
    QVERIFY(m_unhandled.isEmpty());
}

void TestGatewayAccount::signOutFailureIsPrinted()
{
    signInNewUser();
    FirebaseManager gateway(settings());
    // The authentication plug-in is out of reach: the sign-out cannot be done.
    engine::Messenger unreachable;
    // Nothing is registered on this messenger, which is why the error is channel-not-found. It is
    // a local, so the fixture's messenger is put back before anything else uses the services.
    FirebaseServices::setMessenger(&unreachable);
    ConsoleCapture console;
    bool done = false;
    gateway.signOut([&] { done = true; });
    // The callback runs although the sign-out failed; the printed line is the only sign of the
    // failure.
    QTRY_VERIFY(done);
    FirebaseServices::setMessenger(&m_messenger);
    QVERIFY2(console.hasStartingWith("Sign out error: [channel-not-found]"),
             qPrintable(console.text()));

    // Through the plug-in it succeeds and prints nothing.
    signInNewUser();
    ConsoleCapture quiet;
    done = false;
    gateway.signOut([&] { done = true; });
    QTRY_VERIFY_WITH_TIMEOUT(done, kWait);
    QVERIFY(!gateway.isUserSignedIn());
    QVERIFY(quiet.lines().isEmpty());
}

QTEST_GUILESS_MAIN(TestGatewayAccount)
#include "tst_firebase_manager_account.moc"
