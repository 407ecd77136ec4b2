/*
 * Exercises the messenger's method calls from both ends: a handler registered on a channel
 * receives a call together with a MethodReply, and the caller's callback later gets a
 * MethodResponse through the event loop. The tests pin down that the callback does not run inside
 * invokeMethod, that failures arrive as responses with a code and a message, and that one call
 * yields one callback however its reply is used. Callbacks write to locals of the test, so each
 * test spins the event loop before it checks them.
 */
#include "quillory/engine/messenger.h"

#include <QtTest>

#include <optional>

using quillory::engine::MethodReply;
using quillory::engine::MethodResponse;
using quillory::engine::Messenger;
using nlohmann::json;

class TestMessenger : public QObject
{
    Q_OBJECT
private slots:
    void callReachesItsHandlerAndRepliesLater()
    {
        Messenger messenger;
        std::string seenMethod;
        json seenArgs;
        // The handler answers with what it was sent: {"n", 7} goes in, so {"got", 7} must come
        // back in the response's value.
        messenger.setMethodHandler("echo", [&](const std::string &method, const json &args,
                                               MethodReply reply) {
            seenMethod = method;
            seenArgs = args;
            reply.success({{"got", args["n"]}});
        });
        std::optional<MethodResponse> response;
        messenger.invokeMethod("echo", "ping", {{"n", 7}},
                               [&](const MethodResponse &r) { response = r; });
        QVERIFY(!response); // never inside the call
        QTRY_VERIFY(response.has_value());
        QVERIFY(response->ok);
        QCOMPARE(seenMethod, std::string("ping"));
        QCOMPARE(response->value["got"].get<int>(), 7);
    }

    void failuresComeBackAsErrors_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("code");
        // No handler is registered under "nobody", so this row checks that the caller still hears
        // back when there is nothing to call.
        QTest::newRow("nobody handles the channel") << "nobody" << "channel-not-found";
        QTest::newRow("handler replies with an error") << "refuses" << "refused";
        QTest::newRow("handler drops the call") << "drops" << "no-reply";
        QTest::newRow("handler throws") << "throws" << "handler-exception";
    }

    void failuresComeBackAsErrors()
    {
        QFETCH(QString, channel);
        QFETCH(QString, code);
        Messenger messenger;
        messenger.setMethodHandler("refuses", [](auto &, auto &, MethodReply reply) {
            reply.error("refused", "No, thanks");
        });
        // The reply object is destroyed unanswered when this handler returns, and the caller must
        // get "no-reply" instead of waiting for good.
        messenger.setMethodHandler("drops", [](auto &, auto &, MethodReply) {});
        messenger.setMethodHandler("throws", [](auto &, auto &, MethodReply) -> void {
            throw std::runtime_error("broken");
        });
        int calls = 0;
        MethodResponse response;
        messenger.invokeMethod(channel.toStdString(), "m", nullptr, [&](const MethodResponse &r) {
            ++calls;
            response = r;
        });
        QTRY_COMPARE(calls, 1);
        QVERIFY(!response.ok);
        QCOMPARE(QString::fromStdString(response.code), code);
        QVERIFY(!response.message.empty());
        // QTRY_COMPARE stops at the first match, so the loop runs another 20 ms to let an unwanted
        // second callback show itself.
        QTest::qWait(20);
        QCOMPARE(calls, 1);
    }

    void onlyTheFirstAnswerCountsAndLateAnswersWork()
    {
        Messenger messenger;
        std::optional<MethodReply> kept;
        // Copying the reply out of the handler keeps the call open after the handler has returned;
        // this must not count as dropping it, so calls is still 0 after the 10 ms wait below.
        messenger.setMethodHandler("later", [&](auto &, auto &, MethodReply reply) {
            kept = reply;
        });
        int calls = 0;
        MethodResponse response;
        messenger.invokeMethod("later", "m", nullptr, [&](const MethodResponse &r) {
            ++calls;
            response = r;
        });
        QTRY_VERIFY(kept.has_value());
        QTest::qWait(10);
        QCOMPARE(calls, 0);
        kept->success("first");
        // The call was settled by "first", so neither this error nor the release of the kept reply
        // may reach the callback.
        kept->error("late", "ignored");
        kept.reset();
        QTRY_COMPARE(calls, 1);
        QCOMPARE(response.value.get<std::string>(), std::string("first"));
        QTest::qWait(20);
        QCOMPARE(calls, 1);
    }

    void replyAfterTheMessengerIsGoneIsDropped()
    {
        std::optional<MethodReply> kept;
        int calls = 0;
        {
            // The inner block ends the messenger while kept, declared outside it, still holds the
            // unanswered reply.
            Messenger messenger;
            messenger.setMethodHandler("later", [&](auto &, auto &, MethodReply reply) {
                kept = reply;
            });
            messenger.invokeMethod("later", "m", nullptr, [&](const MethodResponse &) { ++calls; });
            QTRY_VERIFY(kept.has_value());
        }
        // Answering now must be harmless and silent: the callback belonged to the destroyed
        // messenger, so calls stays 0.
        kept->success();
        kept.reset();
        QTest::qWait(20);
        QCOMPARE(calls, 0);
    }
};

// Queued replies need an event loop but no display, hence the main without a GUI.
QTEST_GUILESS_MAIN(TestMessenger)
#include "tst_messenger.moc"
