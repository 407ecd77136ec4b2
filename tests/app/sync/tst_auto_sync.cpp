// The automatic sync: its decisions as a table, then the module's side of it against plug-ins the
// test plays (the clipboard, the listen, Authentication, Firestore reads, Storage downloads) and
// a loopback HTTP stub in place of the cloud functions, whose request bodies it records.
#include "app_test_support.h"
#include "sync/auto_sync.h"
#include "cloud/cloud_state.h"
#include "cloud/encrypt.h"
#include "cloud/firebase_services.h"
#include "home_state.h"
#include "memory_secret_store.h"
#include "module_context.h"
#include "module_setup.h"
#include "platform/clipboard.h"
#include "platform/device.h"
#include "platform/preferences.h"
#include "quillory/contract/channels.h"
#include "quillory/contract/file_crypto.h"
#include "quillory/engine/messenger.h"
#include "stub_http_server.h"
#include "toasts.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace quillory;
using namespace quillory::sync_rules;
using nlohmann::json;

namespace {

// The paths in the fakes and in the expected listens spell this id out ("users/u1",
// "users/u1/pastes"), so a change here needs the same change there.
constexpr char kUid[] = "u1";
// The key source and the file key are both made from this password, and the sign-in uses it too.
// Texts sealed by textPaste can therefore be opened by the module under test, and the bodies it
// sends can be opened by the tests.
constexpr char kPassword[] = "Secret-pass1";

// The plug-ins, as the test plays them.
struct FakeDesktop
{
    // The clipboard.
    json content = {{"text", nullptr}, {"image", nullptr}, {"secret", false}, {"files", false}};
    // Kept in order and never emptied. Tests compare the whole list, so one write too many fails
    // as surely as a missing one.
    QStringList textsSet;
    QList<json> filesSet;
    QList<bool> watchCalls;
    // The answer to a watch call: whether changes are also noticed while the program is in the
    // background. It has to be set before the sign-in that brings the watch about.
    bool inBackground = true;
    // Firestore.
    bool storedAutoPaste = true;
    // Fails reads of a document and nothing else: listens and field updates still succeed, so a
    // test can break the one-off read of the switches alone.
    bool documentReadFails = false;
    // Grows with each listen and is not emptied at a stop. Comparing its size before and after a
    // step shows whether the module asked again, which `listening` alone can't show when the
    // arguments are the same.
    QList<json> listens;
    int stopListens = 0;
    // What the listen holds now: the last listen's arguments, null once stopped.
    json listening;
    // Writes of the settings document; held unanswered while holdUpdates.
    QList<json> updates;
    // An update is recorded in `updates` either way; this flag only keeps back its answer. The
    // test then has to answer the replies in `heldUpdates` itself, which lets it place events
    // between a write and its answer.
    bool holdUpdates = false;
    QList<engine::MethodReply> heldUpdates;
    // Storage: the objects it holds, by path.
    QMap<QString, QByteArray> objects;
    // Noted before the object is looked up, so a download that fails is listed as well.
    QStringList downloads;

    // Set by install(). The methods that send events go through this pointer, so install() has to
    // come before them.
    engine::Messenger *messenger = nullptr;

    // Plays a change made by another program. The event carries no content, so the module has to
    // read the clipboard for it.
    void changeClipboard(const json &newContent)
    {
        // Replaced before the event goes out: a listener that reads at once must find the new
        // content, not the one before.
        content = newContent;
        messenger->invokeMethod(contract::clipboard::kEventsChannel, contract::clipboard::kChanged,
                                nullptr, [](const engine::MethodResponse &) {});
    }

    // Registers one handler for each plug-in channel. A method the fake doesn't know is answered
    // with an error rather than left open, so a caller isn't kept waiting. The handlers keep
    // `this`, so the object must not move once installed.
    void install(engine::Messenger &m)
    {
        messenger = &m;
        namespace clip = contract::clipboard;
        m.setMethodHandler(clip::kChannel, [this](const std::string &method, const json &args,
                                                  engine::MethodReply reply) {
            if (method == clip::kRead)
                return reply.success(content);
            if (method == clip::kWatch) {
                watchCalls << args[clip::kValue].get<bool>();
                return reply.success(inBackground);
            }
            // The write is answered first and the change reported after it, so the module hears
            // that its write succeeded before it sees the clipboard move.
            if (method == clip::kSetText) {
                textsSet << QString::fromStdString(args[clip::kText].get<std::string>());
                reply.success();
                // As the real clipboard does, this program's own write is a change too.
                changeClipboard({{"text", args[clip::kText]},
                                 {"image", nullptr},
                                 {"secret", false},
                                 {"files", false}});
                return;
            }
            // The arguments are kept whole, because a test compares the image entry with the list
            // of paths. The content afterwards has `files` set and no text, as when files are
            // copied.
            if (method == clip::kSetFiles) {
                filesSet << args;
                reply.success();
                changeClipboard(
                    {{"text", nullptr}, {"image", nullptr}, {"secret", false}, {"files", true}});
                return;
            }
            reply.error("not-implemented", method);
        });
        namespace auth = contract::firebase_auth;
        m.setMethodHandler(auth::kChannel, [](const std::string &method, const json &,
                                              engine::MethodReply reply) {
            const json user = {{"uid", kUid}, {"email", "a@example.com"}, {"emailVerified", true}};
            if (method == auth::kSignInWithEmailAndPassword)
                return reply.success({{"user", user}});
            if (method == auth::kSignOut)
                return reply.success({{"user", nullptr}});
            if (method == auth::kGetIdToken)
                return reply.success({{"token", "id-token"}, {"user", user}});
            reply.error("not-implemented", method);
        });
        namespace fs = contract::cloud_firestore;
        m.setMethodHandler(fs::kChannel, [this](const std::string &method, const json &args,
                                                engine::MethodReply reply) {
            if (method == fs::kGetDocument && documentReadFails)
                return reply.error("unavailable", "The service is unavailable");
            // Built from `storedAutoPaste` at the moment of the read. Changing that field reaches
            // the module at its next read; a report through the listen has to be sent separately
            // with settingsDocument().
            if (method == fs::kGetDocument)
                return reply.success({{"id", kUid},
                                      {"exists", true},
                                      {"fields",
                                       {{"autoPaste", storedAutoPaste},
                                        {"autoDeleteWhenFull", true},
                                        {"storageUsed", 0}}}});
            // A new listen takes the place of the one before, without a stop between them. The
            // fake holds one set of arguments at a time.
            if (method == fs::kListen) {
                listens << args;
                listening = args;
                return reply.success();
            }
            if (method == fs::kStopListen) {
                ++stopListens;
                listening = nullptr;
                return reply.success();
            }
            // The write is recorded but doesn't change `storedAutoPaste`, so a later read still
            // gives the old value unless the test sets it.
            if (method == fs::kUpdateField) {
                updates << args;
                // The `void()` after the comma gives the returned expression the type void, which
                // lets the reply be stored and the handler left in one statement.
                if (holdUpdates)
                    return heldUpdates << reply, void();
                return reply.success();
            }
            reply.error("not-implemented", method);
        });
        namespace st = contract::firebase_storage;
        m.setMethodHandler(st::kChannel, [this](const std::string &method, const json &args,
                                                engine::MethodReply reply) {
            if (method != st::kDownloadToFile)
                return reply.error("not-implemented", method);
            const QString path = QString::fromStdString(args[st::kPath].get<std::string>());
            downloads << path;
            QFile file(QString::fromStdString(args[st::kFile].get<std::string>()));
            // The file is opened only after the object is found, so a missing object leaves no
            // empty file behind. A target that can't be opened gives the same error.
            if (!objects.contains(path) || !file.open(QIODevice::WriteOnly))
                return reply.error("object-not-found", "No such object");
            file.write(objects[path]);
            reply.success();
        });
    }

    // The listen reports the account's newest paste.
    void newest(const json &documents)
    {
        namespace fs = contract::cloud_firestore;
        // The documents go out as given. An empty array is an answer too: the account has no
        // pastes.
        messenger->invokeMethod(fs::kEventsChannel, fs::kListenChanged,
                                {{fs::kDocuments, documents}},
                                [](const engine::MethodResponse &) {});
    }

    // The listen reports the account's settings document.
    void settingsDocument(const json &fields, const std::string &id = kUid, bool exists = true)
    {
        namespace fs = contract::cloud_firestore;
        // A document that doesn't exist carries no "fields" entry at all, and whatever was passed
        // as `fields` is dropped.
        json document = {{"id", id}, {"exists", exists}};
        if (exists)
            document["fields"] = fields;
        messenger->invokeMethod(fs::kEventsChannel, fs::kListenDocument,
                                {{fs::kDocument, document}}, [](const engine::MethodResponse &) {});
    }

    // The listen reports that the service refused the settings document beside the pastes.
    void settingsRefused(const std::string &code)
    {
        namespace fs = contract::cloud_firestore;
        // This is the event that otherwise brings the document, with a code and a message in its
        // place. The listen's state isn't touched, so the pastes beside it go on.
        messenger->invokeMethod(fs::kEventsChannel, fs::kListenDocument,
                                {{fs::kCode, code}, {fs::kMessage, "refused"}},
                                [](const engine::MethodResponse &) {});
    }

    static json settings(bool autoPaste, bool autoDeleteWhenFull = true)
    {
        return {{"autoPaste", autoPaste},
                {"autoDeleteWhenFull", autoDeleteWhenFull},
                {"storageUsed", 0}};
    }

    // The listen holds the account's pastes (and its settings document).
    bool pastesListened() const
    {
        // A listen for the settings document alone is an object without "collectionPath", and a
        // stopped one is null. Both give false.
        return listening.is_object() && listening.contains("collectionPath");
    }

    void listenState(const json &state)
    {
        namespace fs = contract::cloud_firestore;
        messenger->invokeMethod(fs::kEventsChannel, fs::kListenState, state,
                                [](const engine::MethodResponse &) {});
    }
};

// Makes a paste as the listen reports it. The text is sealed with the module's current key source,
// so a Module must have been set up before this is called.
json textPaste(const std::string &id, double postDate, const QString &text,
               std::optional<std::string> deviceId, const std::string &deviceName = "Laptop")
{
    json fields = {{"type", "text"},
                   {"textContent", Encrypt::encrypt(text).toStdString()},
                   {"postDate", postDate},
                   {"expireDate", postDate + 1e9},
                   {"storageUsed", 0}};
    // Without a device both fields are left out, not sent empty. That is how a paste that names no
    // computer looks.
    if (deviceId) {
        fields["deviceId"] = *deviceId;
        fields["deviceName"] = deviceName;
    }
    return {{"id", id}, {"exists", true}, {"fields", fields}};
}

// For a file, "textContent" is the plain path of the object in Storage. The test that has it
// fetched must put the object in `objects` under exactly this path. Pictures have the type "file"
// as well.
json filePaste(const std::string &id, double postDate, const std::string &name, double size)
{
    return {{"id", id},
            {"exists", true},
            {"fields",
             {{"type", "file"},
              {"textContent", "users/u1/pastes/" + id + "/" + name},
              {"postDate", postDate},
              {"expireDate", postDate + 1e9},
              {"storageUsed", size},
              {"deviceId", "other-device"},
              {"deviceName", "Laptop"}}}};
}

json textOnClipboard(const std::string &text, bool secret = false)
{
    return {{"text", text}, {"image", nullptr}, {"secret", secret}, {"files", false}};
}

} // namespace

// Qt Test runs the private slots as tests, and a slot whose name ends in _data fills the table for
// the slot it is named after. The first tests call the decision functions directly; those that
// follow the device test drive a whole Module.
class TestAutoSync : public QObject
{
    Q_OBJECT

    // Each module test has a fresh module: context, messenger, plug-ins, stub and sync.
    struct Module
    {
        // Members are destroyed in reverse order, so the context, being first, outlives the
        // messenger, the fakes and the objects that use it.
        ModuleContext context;
        engine::Messenger messenger;
        FakeDesktop desktop;
        testsupport::StubHttpServer functions;
        QTemporaryDir folder;
        // The module gets this as a plain pointer through Preferences::setInstance, so the object
        // must live until the destructor has cleared that pointer.
        std::unique_ptr<Preferences> preferences;
        std::shared_ptr<testsupport::MemorySecretStore> secrets;
        std::unique_ptr<HomeState> home;
        std::unique_ptr<AutoSync> sync;
        QStringList toasts;

        // Sets up everything up to a started sync with nobody signed in. A test can still change
        // the fakes' answers before it calls signIn().
        Module()
        {
            desktop.install(messenger);
            ModuleSettings settings = testsupport::testModuleSettings();
            // Calls of the cloud functions go to the loopback stub, where pasteBodies() finds them
            // again.
            settings.functionsBaseUrl = functions.base();
            // In bytes, and small so that test pictures stay small: the tests send one of 500
            // bytes, which passes, and one of 1001, which is too large.
            settings.autoPasteImageLimit = 1000;
            setUpModule(&messenger, settings);
            // setUpModule publishes the Storage events; the fakes stay for the plug-ins.
            desktop.install(messenger);
            FirebaseManagerSettings::defaults().documentsDirectory = folder.filePath("documents");
            // A file in the temporary folder, so the device id and the paused switch start unset
            // for each Module and the user's own settings stay untouched.
            preferences = std::make_unique<Preferences>(folder.filePath("preferences.ini"));
            Preferences::setInstance(preferences.get());
            secrets = std::make_shared<testsupport::MemorySecretStore>();
            secrets->value = Encrypt::makeKeySource(kPassword);
            Encrypt::setSecretStore(secrets);
            // The store answers on a later turn of the event loop. Setting the key source directly
            // as well lets a test seal or open texts without waiting for that read.
            Encrypt::setKeySourceForTesting(secrets->value);
            // The file key depends on the user id as well as the password, so it has to be derived
            // for the same account the fake sign-in reports.
            Encrypt::setFileKeyForTesting(
                contract::file_crypto::deriveFileKey(kPassword, QString::fromLatin1(kUid)));
            QObject::connect(Toasts::instance(), &Toasts::shown,
                             [this](const QString &text) { toasts << text; });
            home = std::make_unique<HomeState>();
            sync = std::make_unique<AutoSync>(home.get());
            sync->start();
        }
        // The sync goes first because it was given a plain pointer to the home state. The two
        // shared pointers are cleared before the members go, so neither is left on an object that
        // no longer exists.
        ~Module()
        {
            sync.reset();
            home.reset();
            Encrypt::setSecretStore(nullptr);
            Preferences::setInstance(nullptr);
        }

        // Waits for the answer to the sign-in, not for what the sync does next. Callers therefore
        // still wait for the listen or the watch before they send events.
        void signIn()
        {
            bool done = false;
            FirebaseAuth::instance().signInWithEmailAndPassword("a@example.com", kPassword,
                                                                [&](auto) { done = true; });
            QTRY_VERIFY(done);
        }
        void signOut()
        {
            bool done = false;
            FirebaseAuth::instance().signOut([&](auto) { done = true; });
            QTRY_VERIFY(done);
        }
        // The texts of the pasteText calls the functions received.
        QList<json> pasteBodies(const char *function = "pasteText") const
        {
            // A request counts when its path ends in a slash and the function's name. The list is
            // made anew from the recorded requests at each call, so callers can poll it while the
            // module is still sending.
            QList<json> bodies;
            for (const auto &request : functions.requests)
                if (request.path.endsWith(QByteArray("/") + function))
                    bodies << json::parse(request.body.toStdString());
            return bodies;
        }
    };

private slots:
    void sendDecisions_data()
    {
        QTest::addColumn<bool>("autoPaste");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("hasText");
        QTest::addColumn<qint64>("imageBytes");
        QTest::addColumn<bool>("secret");
        QTest::addColumn<bool>("files");
        // What the fingerprint equals: "" nothing, "written" the module's last write, "sent".
        QTest::addColumn<QString>("same");
        QTest::addColumn<int>("expected");
        const auto row = [](const char *name, bool autoPaste, bool paused, bool signedIn,
                            bool hasText, qint64 image, bool secret, bool files, const char *same,
                            Send expected) {
            // The values must follow the order of the addColumn calls above, with matching types;
            // the decision goes in as an int.
            QTest::newRow(name) << autoPaste << paused << signedIn << hasText << image << secret
                                << files << QString::fromLatin1(same) << int(expected);
        };
        row("text", true, false, true, true, 0, false, false, "", Send::Send);
        // The limit itself still passes: with a limit of 1000, a picture of 1000 bytes is sent and
        // the next row's 1001 bytes are refused.
        row("image at the limit", true, false, true, false, 1000, false, false, "", Send::Send);
        row("image over the limit", true, false, true, false, 1001, false, false, "",
            Send::TooLarge);
        // The picture's size doesn't count when there is text: 5000 bytes are five times the
        // limit, yet the text goes.
        row("text beside a large image", true, false, true, true, 5000, false, false, "",
            Send::Send);
        row("switch off", false, false, true, true, 0, false, false, "", Send::Off);
        row("paused", true, true, true, true, 0, false, false, "", Send::Off);
        row("signed out", true, false, false, true, 0, false, false, "", Send::Off);
        row("secret text", true, false, true, true, 0, true, false, "", Send::Secret);
        row("secret image", true, false, true, false, 10, true, false, "", Send::Secret);
        // This row has text too. Copied files can come with their paths as text, and that text
        // must not be sent in their place.
        row("files", true, false, true, true, 0, false, true, "", Send::Files);
        row("nothing", true, false, true, false, 0, false, false, "", Send::Empty);
        row("own write", true, false, true, true, 0, false, false, "written", Send::Echo);
        row("sent already", true, false, true, true, 0, false, false, "sent", Send::Repeat);
    }
    void sendDecisions()
    {
        QFETCH(bool, autoPaste);
        QFETCH(bool, paused);
        QFETCH(bool, signedIn);
        QFETCH(bool, hasText);
        QFETCH(qint64, imageBytes);
        QFETCH(bool, secret);
        QFETCH(bool, files);
        QFETCH(QString, same);
        QFETCH(int, expected);
        ClipboardFacts facts{hasText, imageBytes, secret, files, "fp"};
        // The content's fingerprint is "fp" throughout. A row gets its echo or repeat by giving
        // "fp" to the written or the sent side; otherwise these hold "other" and an empty array,
        // which don't match.
        const QByteArray written = same == "written" ? "fp" : "other";
        const QByteArray sent = same == "sent" ? "fp" : "";
        QCOMPARE(int(decideSend({autoPaste, paused, signedIn}, facts, written, sent, 1000)),
                 expected);
    }

    void applyDecisions_data()
    {
        QTest::addColumn<bool>("on");
        QTest::addColumn<bool>("baseline");
        QTest::addColumn<QString>("id");
        QTest::addColumn<double>("postDate");
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("isFile");
        QTest::addColumn<bool>("isImage");
        QTest::addColumn<int>("expected");
        // Seen: the last paste "p1" of post date 100.
        const auto row = [](const char *name, bool on, bool baseline, const char *id,
                            double postDate, const char *device, bool isFile, bool isImage,
                            Apply expected) {
            QTest::newRow(name) << on << baseline << QString::fromLatin1(id) << postDate
                                << QString::fromLatin1(device) << isFile << isImage
                                << int(expected);
        };
        row("newer text", true, true, "p2", 200, "other", false, false, Apply::Apply);
        row("newer image", true, true, "p2", 200, "other", true, true, Apply::Apply);
        row("newer file", true, true, "p2", 200, "other", true, false, Apply::Announce);
        // The empty name is turned into "no value" before the decision. A paste that names no
        // computer counts as coming from another one.
        row("no device named", true, true, "p2", 200, "", false, false, Apply::Apply);
        // "me" is the id that the test passes as this computer's own. The paste is newer than the
        // last one seen, yet must not come back to the clipboard it was copied from.
        row("own device", true, true, "p2", 200, "me", false, false, Apply::OwnDevice);
        row("the same again", true, true, "p1", 100, "other", false, false, Apply::AlreadyApplied);
        // When the newest paste is deleted, the one before it becomes the newest report. Here p0
        // of date 50 arrives after p1 of date 100, and must not replace what is on the clipboard.
        row("older after a deletion", true, true, "p0", 50, "other", false, false, Apply::Older);
        // Without a baseline even a newer paste from another computer is just taken note of: it
        // was there before this computer began to listen.
        row("first answer", true, false, "p2", 200, "other", false, false, Apply::Baseline);
        row("off", false, true, "p2", 200, "other", false, false, Apply::Off);
    }
    void applyDecisions()
    {
        QFETCH(bool, on);
        QFETCH(bool, baseline);
        QFETCH(QString, id);
        QFETCH(double, postDate);
        QFETCH(QString, device);
        QFETCH(bool, isFile);
        QFETCH(bool, isImage);
        QFETCH(int, expected);
        const Seen seen{baseline, QStringLiteral("p1"), 100};
        Incoming paste{id, postDate,
                       device.isEmpty() ? std::nullopt : std::optional<QString>(device), isFile,
                       isImage};
        const Apply decision = decideApply({on, false, true}, paste, QStringLiteral("me"), seen);
        QCOMPARE(int(decision), expected);
        // The decision is fed back into what has been seen, and the same paste is asked about
        // again. In the row "first answer", p2 sets the baseline the first time and must not be
        // applied the second time.
        const Seen after = afterDecision(seen, paste, decision);
        // Whatever was decided, the same paste is never applied twice, and nothing older after.
        if (decision != Apply::Off) {
            QVERIFY(after.haveBaseline);
            QVERIFY(decideApply({true, false, true}, paste, "me", after) != Apply::Apply);
        }
    }

    void notificationTexts()
    {
        // Blanks at the start go, and the text ends at the line break, so "  hello\nworld" leaves
        // "hello".
        QCOMPARE(fromText(QStringLiteral("Laptop"), firstLine("  hello\nworld")),
                 QStringLiteral("From Laptop: hello"));
        QCOMPARE(fromText(std::nullopt, QStringLiteral("x")),
                 QStringLiteral("From another computer: x"));
        // A long line is cut to 60 characters with the ellipsis counted in: of the 100 letters, 59
        // stay.
        const QString line = firstLine(QString(100, QLatin1Char('a')));
        QCOMPARE(line.size(), 60);
        QVERIFY(line.endsWith(QChar(0x2026)));
    }

    void deviceIdentity()
    {
        ModuleContext context;
        QTemporaryDir folder;
        Preferences preferences(folder.filePath("preferences.ini"));
        Preferences::setInstance(&preferences);
        const QString id = Device::id();
        QVERIFY(Device::isValidId(id));
        QCOMPARE(id.size(), 22);
        QCOMPARE(Device::id(), id); // made once
        QVERIFY(!Device::name().isEmpty());
        // White space inside a name, here a tab, becomes one space, and blanks and line breaks at
        // the ends go. The name is cleaned before it is stored.
        QVERIFY(Device::setName(QStringLiteral("  Work\tlaptop\n ")));
        QCOMPARE(Device::name(), QStringLiteral("Work laptop"));
        QVERIFY(!Device::setName(QStringLiteral("   ")));
        // The longest name allowed is 64 characters. One of 65 is refused as a whole rather than
        // cut.
        QVERIFY(!Device::setName(QString(65, QLatin1Char('x'))));
        QVERIFY(Device::setName(QString(64, QLatin1Char('x'))));
        QCOMPARE(Device::name().size(), 64);
        // The preferences are local to this test, so the shared pointer has to be cleared before
        // they go.
        Preferences::setInstance(nullptr);
    }

    // The listen holds the account's settings document while someone is signed in, and its
    // pastes only while the switch is on and sync is not paused.
    void listenFollowsTheSwitches()
    {
        // The exact arguments of a full listen. A limit of 1 with the newest date first means that
        // the reports carry the newest paste and not the history.
        const json both = {{"collectionPath", "users/u1/pastes"},
                           {"orderBy", "postDate"},
                           {"descending", true},
                           {"limit", 1},
                           {"documentPath", "users/u1"}};
        const json settingsAlone = {{"documentPath", "users/u1"}};
        Module m;
        QVERIFY(m.desktop.listens.isEmpty());
        m.signIn();
        QTRY_COMPARE(m.desktop.listening, both);
        QTRY_COMPARE(m.desktop.watchCalls, QList<bool>{true});
        QVERIFY(m.sync->listening());
        QVERIFY(m.sync->followsAccount());

        m.sync->setPaused(true);
        QTRY_COMPARE(m.desktop.listening, settingsAlone);
        QTRY_COMPARE(m.desktop.watchCalls, (QList<bool>{true, false}));
        // The pause is stored on this computer, under its own key in the preferences.
        QVERIFY(m.preferences->value(AutoSync::kPausedKey).toBool());
        QVERIFY(!m.sync->listening());
        m.sync->setPaused(false);
        QTRY_COMPARE(m.desktop.listening, both);

        m.sync->setAutoPaste(false);
        QTRY_COMPARE(m.desktop.listening, settingsAlone);
        m.sync->setAutoPaste(true);
        QTRY_COMPARE(m.desktop.listening, both);

        m.signOut();
        // One stop in all, after several changes of the switches: moving between the full listen
        // and the settings document alone starts a new listen without stopping the old one first.
        QTRY_COMPARE(m.desktop.stopListens, 1);
        QCOMPARE(m.desktop.listening, json());
        QVERIFY(!m.sync->listening());
        QVERIFY(!m.sync->followsAccount());

        // Stored off for the account: the settings document alone at sign-in.
        m.desktop.storedAutoPaste = false;
        m.signIn();
        QTRY_COMPARE(m.desktop.listening, settingsAlone);
        // Nothing marks the moment when a wrong listen would have come, so the test gives it 200
        // ms and then looks again. The other checks that something does not happen work the same
        // way.
        QTest::qWait(200);
        QCOMPARE(m.desktop.listening, settingsAlone);
    }

    // A switch moved on another computer reaches this one through the listen, window in front
    // or not; a report of the same document again, another account's late one or a document
    // not set up yet moves nothing.
    void switchesMovedElsewhereAreFollowed()
    {
        Module m;
        m.signIn();
        QTRY_VERIFY(m.desktop.pastesListened());
        // Connected after the sign-in has settled, so the counts below cover only the reports this
        // test sends.
        QSignalSpy moved(m.sync.get(), &AutoSync::accountSwitchesChanged);
        QCOMPARE(m.sync->autoDeleteWhenFull(), std::optional<bool>(true));

        m.desktop.settingsDocument(FakeDesktop::settings(false, false));
        QTRY_VERIFY(!m.sync->autoPaste());
        QTRY_VERIFY(!m.desktop.pastesListened());
        QCOMPARE(m.sync->autoDeleteWhenFull(), std::optional<bool>(false));
        // Both switches moved in one report, and that gives one signal, not two.
        QCOMPARE(moved.size(), 1);
        QVERIFY(m.sync->followsAccount());

        // The new listen reports the document as it is: nothing moves.
        m.desktop.settingsDocument(FakeDesktop::settings(false, false));
        // This report and the next would each do harm if believed: the other account's would turn
        // the switch on again, and the missing document has no switches to read.
        m.desktop.settingsDocument(FakeDesktop::settings(true), "another-user");
        m.desktop.settingsDocument({}, kUid, false);
        QTest::qWait(200);
        QVERIFY(!m.sync->autoPaste());
        QCOMPARE(moved.size(), 1);

        m.desktop.settingsDocument(FakeDesktop::settings(true, false));
        QTRY_VERIFY(m.sync->autoPaste());
        QTRY_VERIFY(m.desktop.pastesListened());
        QCOMPARE(moved.size(), 2);
        // Followed, the window coming to the front reads nothing.
        m.desktop.storedAutoPaste = false;
        // The signal is emitted by hand, so the test doesn't need a window that really comes to
        // the front. The stored value was just set to off, so a read at this point would show as a
        // switch turned off.
        emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        QTest::qWait(200);
        QVERIFY(m.sync->autoPaste());
    }

    // A switch moved here stands against the document's older value, which the listen that
    // starts again because of it may report first; once the write has answered, the document
    // speaks again, and a later move on another computer is followed.
    void aSwitchMovedHereIsNotUndoneByTheOlderDocument()
    {
        Module m;
        m.signIn();
        QTRY_VERIFY(m.desktop.pastesListened());
        m.desktop.holdUpdates = true;

        m.sync->chooseAutoPaste(false);
        // Checked without waiting: the switch moves at once, while the write to the account is
        // still unanswered.
        QVERIFY(!m.sync->autoPaste());
        QTRY_COMPARE(m.desktop.updates.size(), 1);
        QCOMPARE(m.desktop.updates[0], json({{"path", "users/u1"},
                                             {"field", "autoPaste"},
                                             {"value", false}}));
        QTRY_VERIFY(!m.desktop.pastesListened());
        // The account's older value, still on, arrives while the write of "off" is held. If it
        // were believed, the switch would jump back and the pastes would be listened to again.
        m.desktop.settingsDocument(FakeDesktop::settings(true));
        QTest::qWait(200);
        QVERIFY(!m.sync->autoPaste());
        QVERIFY(!m.desktop.pastesListened());

        m.sync->chooseAutoDeleteWhenFull(false);
        QTRY_COMPARE(m.desktop.updates.size(), 2);
        // This report already has the first switch as chosen here but the second one still at its
        // older value, so the second must be held against it.
        m.desktop.settingsDocument(FakeDesktop::settings(false, true));
        QTest::qWait(100);
        QCOMPARE(m.sync->autoDeleteWhenFull(), std::optional<bool>(false));

        for (engine::MethodReply &reply : m.desktop.heldUpdates)
            reply.success();
        m.desktop.heldUpdates.clear();
        // Lets the answers reach the module first. The next report must find no write still open,
        // or its values would be held back as older ones.
        QTest::qWait(100);
        m.desktop.settingsDocument(FakeDesktop::settings(true, true));
        QTRY_VERIFY(m.sync->autoPaste());
        QCOMPARE(m.sync->autoDeleteWhenFull(), std::optional<bool>(true));
    }

    // A service that will not follow the settings document on the listen (it ends the listen
    // that asks for it): the pastes alone, and the switch read each time the window comes to
    // the front, as before; a read that fails then leaves the switch as it was. A sign-in on the
    // form asks for the document again.
    void withoutTheDocumentTheSwitchIsReadAtTheFront()
    {
        Module m;
        m.signIn();
        QTRY_VERIFY(m.desktop.pastesListened());
        // The service ends the whole listen, so the module has to start one again without the
        // document. The listen expected next has no "documentPath".
        m.desktop.listenState({{"state", "ended"},
                               {"code", "invalid-argument"},
                               {"message", "Only query targets are served here."},
                               {"query", true}});
        QTRY_COMPARE(m.desktop.listening,
                     json({{"collectionPath", "users/u1/pastes"},
                           {"orderBy", "postDate"},
                           {"descending", true},
                           {"limit", 1}}));
        QVERIFY(!m.sync->followsAccount());
        QVERIFY(m.sync->listening());
        // Ended again without it: no third try.
        const qsizetype listens = m.desktop.listens.size();
        m.desktop.listenState({{"state", "ended"}, {"code", "permission-denied"}, {"query", true}});
        QTRY_VERIFY(!m.sync->listening());
        QTest::qWait(100);
        QCOMPARE(m.desktop.listens.size(), listens);

        m.desktop.storedAutoPaste = false;
        emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        QTRY_VERIFY(!m.sync->autoPaste());
        m.desktop.storedAutoPaste = true;
        // Only coming to the front causes a read. The account already says "on" here, yet the
        // switch stays off until the window is active.
        emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
        QTest::qWait(200);
        QVERIFY(!m.sync->autoPaste());
        emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        QTRY_VERIFY(m.sync->autoPaste());
        QTRY_VERIFY(m.desktop.pastesListened());
        // The switch is on at this point. A failed read must not be taken for "off", which would
        // stop the sync whenever the network is away.
        m.desktop.documentReadFails = true;
        emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        QTest::qWait(200);
        QVERIFY(m.sync->autoPaste());

        m.desktop.documentReadFails = false;
        // Called directly in place of a sign-in on the form. It clears the earlier refusal, so the
        // next listen asks for the settings document again.
        m.sync->signedIn();
        QVERIFY(m.sync->followsAccount());
        QTRY_COMPARE(m.desktop.listening.value("documentPath", ""), "users/u1");
    }

    // The settings document refused beside the pastes, which go on: nothing is listened again
    // for it, and the switch is read when the window comes to the front.
    void aRefusedDocumentLeavesThePastes()
    {
        Module m;
        m.signIn();
        QTRY_VERIFY(m.desktop.pastesListened());
        QTRY_VERIFY(m.sync->autoPaste());
        const qsizetype listens = m.desktop.listens.size();
        m.desktop.settingsRefused("resource-exhausted");
        QTRY_VERIFY(!m.sync->followsAccount());
        QVERIFY(m.sync->listening());
        m.desktop.storedAutoPaste = false;
        emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        QTRY_VERIFY(!m.sync->autoPaste());
        QTRY_VERIFY(!m.desktop.pastesListened());
        // Sync off: the listen that held the pastes stops, and the document is not asked for.
        QCOMPARE(m.desktop.listens.size(), listens);
        QCOMPARE(m.desktop.listening, json());
    }

    void pauseIsKeptForTheNextStart()
    {
        Module m;
        m.sync->setPaused(true);
        // The first sync goes before the second is made, so two never run at once. Both use the
        // same preferences, and these are the only way the pause can reach the second.
        m.sync.reset();
        m.sync = std::make_unique<AutoSync>(m.home.get());
        m.sync->start();
        QVERIFY(m.sync->paused());
        m.signIn();
        QTest::qWait(200);
        QVERIFY(!m.desktop.pastesListened());
    }

    void watchAnswerShowsInSettings()
    {
        Module m;
        m.desktop.inBackground = false;
        QSignalSpy changed(m.sync.get(), &AutoSync::changed);
        m.signIn();
        QTRY_VERIFY(!m.sync->watchesInBackground());
    }

    void pastesFromOtherComputersGoOnTheClipboard()
    {
        Module m;
        m.signIn();
        QTRY_VERIFY(m.desktop.pastesListened());
        QSignalSpy received(m.sync.get(), &AutoSync::received);

        // The first answer is what was there before: it is not applied.
        m.desktop.newest(json::array({textPaste("p1", 100, "old", "other-device")}));
        QTest::qWait(100);
        QVERIFY(m.desktop.textsSet.isEmpty());

        // Newer than p1, whose report set the baseline, so this one is applied. The whole text
        // goes on the clipboard while the toast shows the first line.
        m.desktop.newest(json::array({textPaste("p2", 200, "hello\nsecond line", "other-device")}));
        QTRY_COMPARE(m.desktop.textsSet, QStringList{"hello\nsecond line"});
        QCOMPARE(received.size(), 1);
        QVERIFY(m.toasts.contains("From Laptop: hello"));
        // Its own write comes back as a change of the clipboard: it is not sent back.
        QSignalSpy considered(m.sync.get(), &AutoSync::considered);
        QTRY_COMPARE(considered.size(), 1);
        QCOMPARE(considered[0][0].toInt(), int(Send::Echo));
        QVERIFY(m.pasteBodies().isEmpty());

        // The same report again (a reconnect), then the newest deleted (p1 newest again), then
        // this computer's own paste: none of them changes the clipboard.
        m.desktop.newest(json::array({textPaste("p2", 200, "hello\nsecond line", "other-device")}));
        m.desktop.newest(json::array({textPaste("p1", 100, "old", "other-device")}));
        m.desktop.newest(json::array({textPaste("p3", 300, "mine", Device::id().toStdString())}));
        // An old paste without a device: applied, from "another computer".
        m.desktop.newest(json::array({textPaste("p4", 400, "no device", std::nullopt)}));
        // p4 was reported last, so this exact list also shows that the three reports before it put
        // nothing on the clipboard.
        QTRY_COMPARE(m.desktop.textsSet, (QStringList{"hello\nsecond line", "no device"}));
        QVERIFY(m.toasts.contains("From another computer: no device"));
        QCOMPARE(received.size(), 2);
    }

    void filesAreAnnouncedAndImagesFetched()
    {
        Module m;
        m.signIn();
        QTRY_VERIFY(m.desktop.pastesListened());
        // An empty first answer sets the baseline. Without it the report of f1 would be the first
        // answer and would be passed over as already there.
        m.desktop.newest(json::array());
        QSignalSpy received(m.sync.get(), &AutoSync::received);

        m.desktop.newest(json::array({filePaste("f1", 100, "report.pdf", 2048)}));
        QTRY_COMPARE(received.size(), 1);
        // A file that isn't a picture is announced with its size, 2048 bytes as "2 KB", and stays
        // in Storage until someone asks for it.
        QVERIFY2(m.toasts.contains("From Laptop: report.pdf (2 KB)"),
                 qPrintable(m.toasts.join('|')));
        QVERIFY(m.desktop.downloads.isEmpty());
        QVERIFY(m.desktop.filesSet.isEmpty());

        m.desktop.objects["users/u1/pastes/f2/photo.png"] = "\x89PNG\r\n\x1a\nfake";
        m.desktop.newest(json::array({filePaste("f2", 200, "photo.png", 12)}));
        QTRY_COMPARE(m.desktop.filesSet.size(), 1);
        QCOMPARE(m.desktop.downloads, QStringList{"users/u1/pastes/f2/photo.png"});
        const json set = m.desktop.filesSet[0];
        // The picture is handed over both as a file and as an image, and the two entries name the
        // same downloaded file.
        QCOMPARE(set["image"], set["paths"][0]);
        QVERIFY(m.toasts.contains("From Laptop: photo.png"));
    }

    // A change after a quiet spell goes without waiting out the burst window; the changes that
    // follow within the window are read once, when it is over, and what they leave is sent only
    // when it differs from what was sent.
    void aLoneChangeGoesAtOnceAndTheBurstAfterItOnce()
    {
        Module m;
        m.signIn();
        QTRY_COMPARE(m.desktop.watchCalls, QList<bool>{true});
        QSignalSpy considered(m.sync.get(), &AutoSync::considered);
        const auto sentTexts = [&] {
            QStringList texts;
            for (const json &body : m.pasteBodies())
                texts << Encrypt::decrypt(QString::fromStdString(body["textContent"]));
            return texts;
        };

        // A window of ten minutes: a change that waited for it would not be sent in this test.
        m.sync->settleMs = 10 * 60 * 1000;
        m.desktop.changeClipboard(textOnClipboard("alone"));
        QTRY_COMPARE(sentTexts(), QStringList{"alone"});

        // Two changes within the window: one read when it is over, the last content sent.
        m.sync->settleMs = 300;
        // Both changes fall in the window that "alone" opened. At its end the clipboard is read
        // once and holds "three", so "two" is never sent.
        m.desktop.changeClipboard(textOnClipboard("two"));
        QTest::qWait(50);
        m.desktop.changeClipboard(textOnClipboard("three"));
        QTRY_COMPARE(sentTexts(), (QStringList{"alone", "three"}));
        QCOMPARE(considered.size(), 2);

        // The same content set again within the window is no second paste.
        QTest::qWait(400);
        m.desktop.changeClipboard(textOnClipboard("four"));
        QTRY_COMPARE(sentTexts(), (QStringList{"alone", "three", "four"}));
        m.desktop.changeClipboard(textOnClipboard("four"));
        // Four reads so far: "alone", "three", "four" and "four" again. The last one is read but
        // not sent, because it equals what was sent before.
        QTRY_COMPARE(considered.size(), 4);
        QCOMPARE(considered.last()[0].toInt(), int(Send::Repeat));
        QTest::qWait(400);
        QCOMPARE(sentTexts().size(), 3);
    }

    void changesAreSentOnceAndNeverWhatMustStay()
    {
        Module m;
        m.signIn();
        QTRY_VERIFY(m.desktop.pastesListened());
        QTRY_COMPARE(m.desktop.watchCalls, QList<bool>{true});
        QSignalSpy considered(m.sync.get(), &AutoSync::considered);

        // Three changes in a burst are one paste, of the last content.
        m.desktop.changeClipboard(textOnClipboard("one"));
        m.desktop.changeClipboard(textOnClipboard("two"));
        m.desktop.changeClipboard(textOnClipboard("three"));
        QTRY_COMPARE(m.pasteBodies().size(), 1);
        QCOMPARE(considered.size(), 1);
        const json body = m.pasteBodies()[0];
        QCOMPARE(Encrypt::decrypt(QString::fromStdString(body["textContent"])), "three");
        QCOMPARE(QString::fromStdString(body["deviceId"]), Device::id());
        QCOMPARE(QString::fromStdString(body["deviceName"]), Device::name());
        QTRY_VERIFY(m.toasts.contains("Pasted"));

        // Changes the clipboard and returns what the module decided, or -1 when no decision comes
        // within 30 seconds. The count is taken before the change, so an earlier decision isn't
        // mistaken for this one.
        const auto decisionFor = [&](const json &content) {
            const qsizetype before = considered.size();
            m.desktop.changeClipboard(content);
            if (!QTest::qWaitFor([&] { return considered.size() > before; }, 30000))
                return -1;
            return considered.last()[0].toInt();
        };
        QCOMPARE(decisionFor(textOnClipboard("pw", true)), int(Send::Secret));
        QCOMPARE(decisionFor({{"text", "/home/a/x.pdf"},
                              {"image", nullptr},
                              {"secret", false},
                              {"files", true}}),
                 int(Send::Files));
        QCOMPARE(decisionFor({{"text", nullptr},
                              {"image", QByteArray(1001, 'x').toBase64().toStdString()},
                              {"imageType", "image/png"},
                              {"secret", false},
                              {"files", false}}),
                 int(Send::TooLarge));
        // Secret text, files and a large picture came between, but none of them was sent. "three"
        // is still the last thing sent, so it counts as a repeat.
        QCOMPARE(decisionFor(textOnClipboard("three")), int(Send::Repeat));
        QCOMPARE(m.pasteBodies().size(), 1);

        // A small image goes as a press sends one: a file paste.
        QCOMPARE(decisionFor({{"text", nullptr},
                              {"image", QByteArray(500, 'x').toBase64().toStdString()},
                              {"imageType", "image/png"},
                              {"secret", false},
                              {"files", false}}),
                 int(Send::Send));
        // Pictures go through another function than texts, so they are looked for under
        // "pasteFile" and the count of text pastes stays at one.
        QTRY_COMPARE(m.pasteBodies("pasteFile").size(), 1);
        QCOMPARE(QString::fromStdString(m.pasteBodies("pasteFile")[0]["deviceId"]), Device::id());

        // Paused: nothing is even read.
        m.sync->setPaused(true);
        const qsizetype before = considered.size();
        m.desktop.changeClipboard(textOnClipboard("while paused"));
        QTest::qWait(300);
        QCOMPARE(considered.size(), before);
    }

    // A session the service refuses ends the listen and goes the way of every refusal.
    void refusedSessionSignsOut()
    {
        Module m;
        QStringList ended;
        CloudState::current().sessionEnded = [&](const std::string &code) {
            ended << QString::fromStdString(code);
        };
        m.signIn();
        QTRY_VERIFY(m.desktop.pastesListened());
        // A listen that is trying again is no news for the user: no toast, no end of the session,
        // and the user stays signed in.
        m.desktop.listenState({{"state", "retrying"}, {"retryInMs", 1000}});
        QTest::qWait(100);
        QVERIFY(m.toasts.isEmpty());
        QVERIFY(ended.isEmpty());
        QVERIFY(CloudState::current().currentUser);
        m.desktop.listenState({{"state", "ended"}, {"code", "user-token-expired"}});
        QTRY_COMPARE(ended, QStringList{"user-token-expired"});
        QVERIFY(!CloudState::current().currentUser);
        QVERIFY(!m.sync->listening());
        // The callback refers to the local list `ended`, so it has to be taken out before the test
        // returns.
        CloudState::current().sessionEnded = {};
    }
};

// Provides main() with the application object that the event loop and `qGuiApp` need. The moc file
// is included after it because the class with Q_OBJECT is declared in this source file and not in
// a header.
QTEST_MAIN(TestAutoSync)
#include "tst_auto_sync.moc"
