// The Listen stream against a real server: the first snapshot, pastes written and deleted through
// the functions arriving as changes, resumes, the refusals of targets (token, owner, query shape)
// and of whole streams, single documents, the bounds, the heartbeat, and the end of a stream
// whose token expires or is revoked. The writes and reads beside it are in firestore_rpc_test.
#include "listen_stream.h"
#include "server_client.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <thread>

using namespace quillory::servertest;

namespace {

std::string pasteIdOfName(const std::string &name)
{
    return name.substr(name.rfind('/') + 1);
}

// What a snapshot says, in a form a test compares: "ADD 1", "CHANGE <id>", "REMOVE <id>",
// "DELETE <id>", "CURRENT 1", "MARKER".
std::vector<std::string> describe(const std::vector<v1::ListenResponse> &messages)
{
    std::vector<std::string> out;
    for (const auto &m : messages) {
        if (isSnapshotMarker(m)) {
            out.push_back("MARKER");
        } else if (m.has_target_change()) {
            static const char *const kinds[] = {"NO_CHANGE", "ADD", "REMOVE", "CURRENT", "RESET"};
            std::string line = kinds[m.target_change().target_change_type()];
            for (int id : m.target_change().target_ids()) {
                line += " " + std::to_string(id);
            }
            out.push_back(line);
        } else if (m.has_document_change()) {
            out.push_back("CHANGE " + pasteIdOfName(m.document_change().document().name()));
        } else if (m.has_document_remove()) {
            out.push_back("REMOVE " + pasteIdOfName(m.document_remove().document()));
        } else if (m.has_document_delete()) {
            out.push_back("DELETE " + pasteIdOfName(m.document_delete().document()));
        } else {
            out.push_back("OTHER");
        }
    }
    return out;
}

using Lines = std::vector<std::string>;

class ListenTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { server_ = new LocalServer(); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    const LocalServer &server() const { return *server_; }
    Client client() const { return Client(*server_); }

    static LocalServer *server_;
};

LocalServer *ListenTest::server_ = nullptr;

TEST_F(ListenTest, TheFirstSnapshotThenEveryChangeOfThePastes)
{
    Client c = client();
    TestUser user = c.readyUser();
    std::string older = c.pasteText(user, "b2xkZXI=");
    // With the sending device's optional fields, which the stream carries like any other.
    Answer sent = c.function("pasteText", user.idToken,
                             {{"textContent", "bmV3ZXI="},
                              {"expireDate", 1900000000000.0},
                              {"deviceId", "laptop-1"},
                              {"deviceName", "Laptop"}});
    ASSERT_EQ(sent.status, 200) << sent.raw.body;
    std::string newer = sent.body["pasteId"];

    ListenStream listen(server(), user.idToken);
    ASSERT_TRUE(listen.add(newestPastes(user.localId, 7)));
    auto first = listen.snapshot();
    ASSERT_EQ(describe(first), (Lines{"ADD 7", "CHANGE " + newer, "CURRENT 7", "MARKER"}));

    // The document is the one the REST read gives, field for field.
    const v1::Document &doc = first[1].document_change().document();
    EXPECT_EQ(first[1].document_change().target_ids(0), 7);
    Answer rest = c.document("GET", "users/" + user.localId + "/pastes/" + newer, user.idToken);
    ASSERT_EQ(rest.status, 200) << rest.raw.body;
    EXPECT_EQ(doc.name(), rest.body["name"]);
    const json &fields = rest.body["fields"];
    EXPECT_EQ(static_cast<size_t>(doc.fields_size()), fields.size());
    EXPECT_EQ(doc.fields().at("textContent").string_value(), fields["textContent"]["stringValue"]);
    EXPECT_EQ(doc.fields().at("type").string_value(), "text");
    EXPECT_EQ(std::to_string(doc.fields().at("postDate").integer_value()),
              fields["postDate"]["integerValue"]);
    EXPECT_EQ(std::to_string(doc.fields().at("storageUsed").integer_value()),
              fields["storageUsed"]["integerValue"]);
    EXPECT_EQ(doc.fields().at("expireDate").double_value(),
              fields["expireDate"]["doubleValue"].get<double>());
    EXPECT_EQ(doc.fields().at("deviceName").string_value(), fields["deviceName"]["stringValue"]);
    EXPECT_EQ(doc.fields().at("deviceId").string_value(), "laptop-1");
    EXPECT_GT(doc.create_time().seconds(), 0);
    EXPECT_FALSE(first[2].target_change().resume_token().empty());
    EXPECT_FALSE(first[3].target_change().resume_token().empty());

    // A new paste enters the newest-one result; the one before leaves it but still exists.
    std::string third = c.pasteText(user, "dGhpcmQ=");
    EXPECT_EQ(describe(listen.snapshot()), (Lines{"CHANGE " + third, "REMOVE " + newer, "MARKER"}));

    // Deleting the newest brings the one before back.
    ASSERT_EQ(c.function("deleteText", user.idToken, {{"pasteId", third}}).status, 200);
    EXPECT_EQ(describe(listen.snapshot()), (Lines{"CHANGE " + newer, "DELETE " + third, "MARKER"}));

    ASSERT_EQ(c.function("deleteAllPastes", user.idToken).status, 200);
    EXPECT_EQ(describe(listen.snapshot()), (Lines{"DELETE " + newer, "MARKER"}));

    // Another account's writes wake nothing here; the next message is this user's own.
    TestUser other = c.readyUser();
    c.pasteText(other, "b3RoZXI=");
    std::string fourth = c.pasteText(user, "Zm91cnRo");
    EXPECT_EQ(describe(listen.snapshot()), (Lines{"CHANGE " + fourth, "MARKER"}));

    ASSERT_TRUE(listen.remove(7));
    auto removed = listen.next();
    ASSERT_TRUE(removed);
    EXPECT_EQ(describe({*removed}), (Lines{"REMOVE 7"}));
}

TEST_F(ListenTest, AResumedTargetIsResetSoWhatLeftWhileAwayLeavesTheClientToo)
{
    Client c = client();
    TestUser user = c.readyUser();
    std::string first = c.pasteText(user, "Zmlyc3Q=");
    std::string second = c.pasteText(user, "c2Vjb25k");
    std::string token;
    {
        ListenStream listen(server(), user.idToken);
        ASSERT_TRUE(listen.add(newestPastes(user.localId, 1, 3)));
        auto snapshot = listen.snapshot();
        ASSERT_EQ(describe(snapshot),
                  (Lines{"ADD 1", "CHANGE " + second, "CHANGE " + first, "CURRENT 1", "MARKER"}));
        token = snapshot.back().target_change().resume_token();
    }
    // While the client is away one paste comes and one goes.
    std::string third = c.pasteText(user, "dGhpcmQ=");
    ASSERT_EQ(c.function("deleteText", user.idToken, {{"pasteId", first}}).status, 200);

    for (bool byReadTime : {false, true}) {
        SCOPED_TRACE(byReadTime ? "read_time" : "resume_token");
        ListenStream again(server(), user.idToken);
        v1::Target target = newestPastes(user.localId, 1, 3);
        if (byReadTime) {
            target.mutable_read_time()->set_seconds(1);
        } else {
            target.set_resume_token(token);
        }
        target.mutable_expected_count()->set_value(2);
        ASSERT_TRUE(again.add(target));
        // RESET drops what the client holds for the target; what is still there follows.
        EXPECT_EQ(describe(again.snapshot()), (Lines{"ADD 1", "RESET 1", "CHANGE " + third,
                                                     "CHANGE " + second, "CURRENT 1", "MARKER"}));
    }
}

TEST_F(ListenTest, ALargeResultArrivesWhole)
{
    // A full account, 20 pastes of 150 kB each: a first snapshot of 3 MB, many times the reads
    // and writes a quiet listen is sized for.
    Client c = client();
    TestUser user = c.readyUser();
    std::vector<std::string> texts;
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        std::string text(150 * 1024, static_cast<char>('A' + i % 26));
        text += std::to_string(i);
        while (text.size() % 4 != 0) {
            text += 'A';
        }
        std::string id = c.pasteText(user, text);
        ASSERT_FALSE(id.empty()) << i;
        texts.push_back(text);
        ids.push_back(id);
    }
    ListenStream listen(server(), user.idToken);
    ASSERT_TRUE(listen.add(newestPastes(user.localId, 5, 20)));
    auto snapshot = listen.snapshot();
    ASSERT_EQ(snapshot.size(), 23u) << listen.status().error_message();
    for (size_t i = 0; i < 20; ++i) {
        // Newest first.
        const auto &change = snapshot[i + 1].document_change();
        EXPECT_EQ(pasteIdOfName(change.document().name()), ids[19 - i]);
        EXPECT_EQ(change.document().fields().at("textContent").string_value(), texts[19 - i]);
    }
    ASSERT_EQ(c.function("deleteAllPastes", user.idToken).status, 200);
    EXPECT_EQ(listen.snapshot().size(), 21u);
}

// What the server sends after a target it refuses: its removal, with the cause.
struct Refusal
{
    int targetId = 0;
    int code = -1;
};

std::optional<Refusal> refusalOf(const v1::ListenResponse &r)
{
    if (!r.has_target_change() || r.target_change().target_change_type() != 2 ||
        !r.target_change().has_cause() || r.target_change().target_ids_size() != 1) {
        return std::nullopt;
    }
    return Refusal{r.target_change().target_ids(0), r.target_change().cause().code()};
}

TEST_F(ListenTest, RefusedTargetsAreRemovedWithTheirCauseAndTheStreamGoesOn)
{
    Client c = client();
    TestUser user = c.readyUser();
    TestUser other = c.readyUser();
    std::string pasteId = c.pasteText(user, "b25l");
    const std::string root = kDatabase + "/documents";

    struct Case
    {
        const char *what;
        std::function<void(v1::Target &)> change;
        grpc::StatusCode expected;
    };
    auto documents = [](std::vector<std::string> names) {
        return [names](v1::Target &t) {
            for (const auto &name : names) {
                t.mutable_documents()->add_documents(name);
            }
        };
    };
    const std::vector<Case> cases = {
        {"another account's pastes",
         [&](v1::Target &t) { t.mutable_query()->set_parent(userParent(other.localId)); },
         grpc::StatusCode::PERMISSION_DENIED},
        {"the accounts' collection", [&](v1::Target &t) { t.mutable_query()->set_parent(root); },
         grpc::StatusCode::PERMISSION_DENIED},
        {"another project's documents",
         [&](v1::Target &t) {
             t.mutable_query()->set_parent("projects/x/databases/(default)/documents/users/" +
                                           user.localId);
         },
         grpc::StatusCode::INVALID_ARGUMENT},
        {"no limit",
         [](v1::Target &t) { t.mutable_query()->mutable_structured_query()->clear_limit(); },
         grpc::StatusCode::INVALID_ARGUMENT},
        {"a limit over 100",
         [](v1::Target &t) {
             t.mutable_query()->mutable_structured_query()->mutable_limit()->set_value(101);
         },
         grpc::StatusCode::INVALID_ARGUMENT},
        {"oldest first",
         [](v1::Target &t) {
             t.mutable_query()->mutable_structured_query()->mutable_order_by(0)->set_direction(
                 v1::StructuredQuery::ASCENDING);
         },
         grpc::StatusCode::INVALID_ARGUMENT},
        {"an offset",
         [](v1::Target &t) { t.mutable_query()->mutable_structured_query()->set_offset(1); },
         grpc::StatusCode::INVALID_ARGUMENT},
        {"another collection",
         [](v1::Target &t) {
             t.mutable_query()->mutable_structured_query()->mutable_from(0)->set_collection_id(
                 "files");
         },
         grpc::StatusCode::INVALID_ARGUMENT},
        // A filter (StructuredQuery.where, field 3) is not declared here: it arrives as an
        // unknown field and must not be ignored.
        {"a filter",
         [](v1::Target &t) {
             auto *q = t.mutable_query()->mutable_structured_query();
             q->GetReflection()->MutableUnknownFields(q)->AddLengthDelimited(3, std::string());
         },
         grpc::StatusCode::INVALID_ARGUMENT},
        // The server reads a quiet connection in small pieces; a large request must still
        // arrive whole and be judged.
        {"a large filter",
         [](v1::Target &t) {
             auto *q = t.mutable_query()->mutable_structured_query();
             q->GetReflection()->MutableUnknownFields(q)->AddLengthDelimited(
                 3, std::string(600 * 1024, 'f'));
         },
         grpc::StatusCode::INVALID_ARGUMENT},
        {"another account's user document", documents({userParent(other.localId)}),
         grpc::StatusCode::PERMISSION_DENIED},
        {"one's own paste beside another account's",
         documents({userParent(user.localId) + "/pastes/" + pasteId,
                    userParent(other.localId) + "/pastes/" + pasteId}),
         grpc::StatusCode::PERMISSION_DENIED},
        {"a document outside the accounts", documents({root + "/quota/" + user.localId}),
         grpc::StatusCode::PERMISSION_DENIED},
        {"a collection by name", documents({userParent(user.localId) + "/pastes"}),
         grpc::StatusCode::INVALID_ARGUMENT},
    };

    // All on one stream: each refusal names its target, and the stream still serves the next.
    ListenStream listen(server(), user.idToken);
    int id = 10;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        v1::Target target = newestPastes(user.localId, ++id);
        k.change(target);
        ASSERT_TRUE(listen.add(target));
        auto r = listen.next();
        ASSERT_TRUE(r) << listen.status().error_message();
        auto refusal = refusalOf(*r);
        ASSERT_TRUE(refusal) << r->DebugString();
        EXPECT_EQ(refusal->targetId, id);
        EXPECT_EQ(refusal->code, k.expected) << r->target_change().cause().message();
    }
    // Names may break ties in the same direction: accepted, on the same stream.
    v1::Target tied = newestPastes(user.localId, 1);
    auto *byName = tied.mutable_query()->mutable_structured_query()->add_order_by();
    byName->mutable_field()->set_field_path("__name__");
    byName->set_direction(v1::StructuredQuery::DESCENDING);
    ASSERT_TRUE(listen.add(tied));
    EXPECT_EQ(describe(listen.snapshot()),
              (Lines{"ADD 1", "CHANGE " + pasteId, "CURRENT 1", "MARKER"}));
    // Removing a target the server already removed changes nothing.
    ASSERT_TRUE(listen.remove(11));
    std::string next = c.pasteText(user, "dHdv");
    EXPECT_EQ(describe(listen.snapshot()),
              (Lines{"CHANGE " + next, "REMOVE " + pasteId, "MARKER"}));
}

TEST_F(ListenTest, WithoutATokenEachTargetIsRefusedAsTheRulesRefuseIt)
{
    Client c = client();
    TestUser user = c.readyUser();
    ListenStream listen(server(), "");
    for (int id : {1, 2}) {
        ASSERT_TRUE(listen.add(newestPastes(user.localId, id)));
        auto r = listen.next();
        ASSERT_TRUE(r) << listen.status().error_message();
        auto refusal = refusalOf(*r);
        ASSERT_TRUE(refusal) << r->DebugString();
        EXPECT_EQ(refusal->targetId, id);
        EXPECT_EQ(refusal->code, grpc::StatusCode::PERMISSION_DENIED);
    }
}

// What ends a stream: what is the stream's own, not one target's.
TEST_F(ListenTest, StreamsEndForTheirOwnFaults)
{
    Client c = client();
    TestUser user = c.readyUser();
    struct Case
    {
        const char *what;
        std::string token;
        std::function<void(v1::ListenRequest &)> change;
        grpc::StatusCode expected;
    };
    auto unchanged = [](v1::ListenRequest &) {};
    const std::vector<Case> cases = {
        {"a forged token", user.idToken + "x", unchanged, grpc::StatusCode::UNAUTHENTICATED},
        {"another project", user.idToken,
         [](v1::ListenRequest &r) { r.set_database("projects/someone-else/databases/(default)"); },
         grpc::StatusCode::INVALID_ARGUMENT},
        {"a negative target id", user.idToken,
         [](v1::ListenRequest &r) { r.mutable_add_target()->set_target_id(-3); },
         grpc::StatusCode::INVALID_ARGUMENT},
        // add_target (field 2) whose bytes are no Target: the request cannot be read.
        {"an unreadable request", user.idToken,
         [](v1::ListenRequest &r) {
             r.clear_add_target();
             r.GetReflection()->MutableUnknownFields(&r)->AddLengthDelimited(2, "\xff\xff\xff");
         },
         grpc::StatusCode::INVALID_ARGUMENT},
        {"a request over 1 MiB", user.idToken,
         [](v1::ListenRequest &r) {
             auto *q = r.mutable_add_target()->mutable_query()->mutable_structured_query();
             q->GetReflection()->MutableUnknownFields(q)->AddLengthDelimited(
                 3, std::string(1100 * 1024, 'f'));
         },
         grpc::StatusCode::RESOURCE_EXHAUSTED},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ListenStream listen(server(), k.token);
        v1::ListenRequest request;
        request.set_database(kDatabase);
        *request.mutable_add_target() = newestPastes(user.localId);
        k.change(request);
        listen.write(request);
        EXPECT_TRUE(listen.snapshot().empty());
        EXPECT_EQ(listen.status().error_code(), k.expected) << listen.status().error_message();
    }

    // A target already in use on the stream.
    ListenStream twice(server(), user.idToken);
    ASSERT_TRUE(twice.add(newestPastes(user.localId, 4)));
    ASSERT_FALSE(twice.snapshot().empty());
    ASSERT_TRUE(twice.add(newestPastes(user.localId, 4)));
    EXPECT_EQ(twice.end().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(ListenTest, AServerAssignedIdIsAlwaysPositive)
{
    Client c = client();
    TestUser user = c.readyUser();
    ListenStream listen(server(), user.idToken);
    ASSERT_TRUE(listen.add(newestPastes(user.localId, INT_MAX)));
    ASSERT_EQ(describe(listen.snapshot()), (Lines{"ADD " + std::to_string(INT_MAX),
                                                  "CURRENT " + std::to_string(INT_MAX), "MARKER"}));
    for (const char *expected : {"1", "2"}) {
        ASSERT_TRUE(listen.add(newestPastes(user.localId, 0)));
        EXPECT_EQ(
            describe(listen.snapshot()),
            (Lines{std::string("ADD ") + expected, std::string("CURRENT ") + expected, "MARKER"}));
    }
}

TEST_F(ListenTest, SingleDocumentsOfTheCallersOwnFollowTheirChanges)
{
    Client c = client();
    TestUser user = c.readyUser();
    std::string pasteId = c.pasteText(user, "b25l");
    const std::string mine = userParent(user.localId);
    ListenStream listen(server(), user.idToken);
    v1::Target target;
    target.set_target_id(2);
    for (const std::string &name : {mine, mine + "/pastes/" + pasteId, mine + "/pastes/absent"}) {
        target.mutable_documents()->add_documents(name);
    }
    ASSERT_TRUE(listen.add(target));
    auto first = listen.snapshot();
    ASSERT_EQ(describe(first), (Lines{"ADD 2", "CHANGE " + user.localId, "CHANGE " + pasteId,
                                      "CURRENT 2", "MARKER"}))
        << listen.status().error_message();
    EXPECT_FALSE(first[1].document_change().document().fields().at("autoPaste").boolean_value());

    // The owner's own change of its settings arrives as the document's new state.
    Answer a = c.document("PATCH", "users/" + user.localId, user.idToken,
                          R"({"fields":{"autoPaste":{"booleanValue":true}}})",
                          "updateMask.fieldPaths=autoPaste");
    ASSERT_EQ(a.status, 200) << a.raw.body;
    auto changed = listen.snapshot();
    ASSERT_EQ(describe(changed), (Lines{"CHANGE " + user.localId, "MARKER"}));
    EXPECT_TRUE(changed[0].document_change().document().fields().at("autoPaste").boolean_value());

    // A deleted paste is deleted from the target (and the settings' storageUsed follows).
    ASSERT_EQ(c.function("deleteText", user.idToken, {{"pasteId", pasteId}}).status, 200);
    Lines deleted = describe(listen.snapshot());
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (Lines{"CHANGE " + user.localId, "DELETE " + pasteId, "MARKER"}));

    // Resumed, the target is reset: only what is still there comes back.
    v1::Target resumed = target;
    resumed.set_target_id(3);
    resumed.set_resume_token(changed.back().target_change().resume_token());
    ASSERT_TRUE(listen.add(resumed));
    EXPECT_EQ(describe(listen.snapshot()),
              (Lines{"ADD 3", "RESET 3", "CHANGE " + user.localId, "CURRENT 3", "MARKER"}));
}

TEST_F(ListenTest, APasswordChangeOrAccountDeletionEndsTheListen)
{
    Client c = client();
    for (bool deleteAccount : {false, true}) {
        SCOPED_TRACE(deleteAccount ? "deletion" : "password change");
        TestUser user = c.readyUser();
        c.pasteText(user, "b25l");
        ListenStream listen(server(), user.idToken);
        ASSERT_TRUE(listen.add(newestPastes(user.localId)));
        ASSERT_EQ(listen.snapshot().size(), 4u);

        Answer a = deleteAccount ? c.auth("accounts:delete", {{"idToken", user.idToken}})
                                 : c.auth("accounts:update", {{"idToken", user.idToken},
                                                              {"password", "another-password"},
                                                              {"returnSecureToken", true}});
        ASSERT_EQ(a.status, 200) << a.raw.body;
        EXPECT_EQ(listen.end().error_code(), grpc::StatusCode::UNAUTHENTICATED)
            << listen.status().error_message();

        // The old token opens no new listen either.
        ListenStream again(server(), user.idToken);
        again.add(newestPastes(user.localId));
        EXPECT_EQ(again.end().error_code(), grpc::StatusCode::UNAUTHENTICATED);
    }
}

// A server of its own with small bounds.
class ListenBoundsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        LocalServerOptions options;
        options.extraConfig = "[listen]\n"
                              "listen_max_per_account = 2\n"
                              "listen_max_total = 3\n";
        server_ = new LocalServer(options);
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    const LocalServer &server() const { return *server_; }
    Client client() const { return Client(*server_); }

    static LocalServer *server_;
};

LocalServer *ListenBoundsTest::server_ = nullptr;

TEST_F(ListenBoundsTest, ListensPerAccountAndInTotalAreBounded)
{
    Client c = client();
    TestUser a = c.readyUser();
    TestUser b = c.readyUser();
    auto open = [&](const TestUser &user, int targetId = 1) {
        auto listen = std::make_unique<ListenStream>(server(), user.idToken);
        listen->add(newestPastes(user.localId, targetId));
        return listen;
    };
    auto a1 = open(a);
    ASSERT_FALSE(a1->snapshot().empty());
    // A second target on the same stream is a listen of its own.
    a1->add(newestPastes(a.localId, 2));
    ASSERT_FALSE(a1->snapshot().empty());
    auto a3 = open(a);
    EXPECT_TRUE(a3->snapshot().empty());
    EXPECT_EQ(a3->status().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

    auto b1 = open(b);
    ASSERT_FALSE(b1->snapshot().empty());
    auto b2 = open(b);
    EXPECT_TRUE(b2->snapshot().empty());
    EXPECT_EQ(b2->status().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

    // Removing the second target gives its place back.
    ASSERT_TRUE(a1->remove(2));
    while (auto r = a1->next()) {
        if (r->has_target_change() && r->target_change().target_change_type() == 2) {
            break;
        }
    }
    auto b3 = open(b);
    EXPECT_FALSE(b3->snapshot().empty()) << b3->status().error_message();
}

TEST(ListenPools, CallersWithoutAVerifiedAddressShareAPoolOfTheirOwn)
{
    // The rules let an account read its own documents before its address is verified, so its
    // listens are served; they come from a small pool of their own (a tenth of the total, at
    // least one), never from what the verified accounts are bounded by.
    LocalServerOptions options;
    options.extraConfig = "[listen]\n"
                          "listen_max_per_account = 2\n"
                          "listen_max_total = 3\n";
    LocalServer server(options);
    Client c(server);
    TestUser unverified = server.signUp(uniqueEmail(), "secret-password");
    TestUser another = server.signUp(uniqueEmail(), "secret-password");
    auto open = [&](const TestUser &user, int targetId = 1) {
        auto listen = std::make_unique<ListenStream>(server, user.idToken);
        listen->add(newestPastes(user.localId, targetId));
        return listen;
    };
    auto u1 = open(unverified);
    ASSERT_FALSE(u1->snapshot().empty()) << u1->status().error_message();
    auto u2 = open(another);
    EXPECT_TRUE(u2->snapshot().empty());
    EXPECT_EQ(u2->status().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

    // The verified accounts still have all three.
    TestUser a = c.readyUser();
    TestUser b = c.readyUser();
    std::vector<std::unique_ptr<ListenStream>> held;
    for (const TestUser *user : {&a, &a, &b}) {
        held.push_back(open(*user));
        EXPECT_FALSE(held.back()->snapshot().empty()) << held.back()->status().error_message();
    }
}

TEST(ListenPools, AnEndedStreamGivesItsPlaceBackAtOnce)
{
    LocalServerOptions options;
    options.extraConfig = "[listen]\nlisten_max_per_account = 1\n";
    LocalServer server(options);
    Client c(server);
    TestUser user = c.readyUser();
    // Each stream is ended by the server (a wrong database) and read to its end; the next one,
    // opened at once, must find the account's one place free.
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        ListenStream bad(server, user.idToken);
        bad.add(newestPastes(user.localId), "projects/x/databases/(default)");
        ASSERT_EQ(bad.end().error_code(), grpc::StatusCode::INVALID_ARGUMENT)
            << bad.status().error_message();
    }
    ListenStream good(server, user.idToken);
    ASSERT_TRUE(good.add(newestPastes(user.localId)));
    EXPECT_FALSE(good.snapshot().empty()) << good.status().error_message();
}

TEST(ListenExpiry, HeartbeatsRepeatTheResumeTokenUntilTheTokenExpires)
{
    // A heartbeat every second and ID tokens that live a few seconds.
    LocalServerOptions options;
    options.tokenLifetimeSeconds = 6;
    options.extraConfig = "[listen]\nlisten_heartbeat_seconds = 1\n";
    LocalServer server(options);
    TestUser fresh = server.createVerifiedUser(uniqueEmail(), "secret-password");
    ListenStream listen(server, fresh.idToken);
    ASSERT_TRUE(listen.add(newestPastes(fresh.localId)));
    auto first = listen.snapshot();
    Lines seen = describe(first);
    // A heartbeat may come before the target if this machine is slow; it carries no read time.
    seen.erase(std::remove(seen.begin(), seen.end(), "NO_CHANGE"), seen.end());
    ASSERT_EQ(seen, (Lines{"ADD 1", "CURRENT 1", "MARKER"})) << listen.status().error_message();
    const std::string token = first.back().target_change().resume_token();

    int heartbeats = 0;
    while (auto r = listen.next()) {
        ASSERT_TRUE(isSnapshotMarker(*r)) << r->DebugString();
        EXPECT_EQ(r->target_change().resume_token(), token);
        ++heartbeats;
    }
    EXPECT_GE(heartbeats, 1);
    EXPECT_EQ(listen.status().error_code(), grpc::StatusCode::UNAUTHENTICATED)
        << listen.status().error_message();

    // An expired token opens nothing.
    ListenStream late(server, fresh.idToken);
    late.add(newestPastes(fresh.localId));
    EXPECT_EQ(late.end().error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

} // namespace

namespace {

TEST(ListenShutdown, AStoppingServerEndsItsListensAndExitsCleanly)
{
    LocalServer server;
    Client c(server);
    TestUser user = c.readyUser();
    c.pasteText(user, "b25l");
    ListenStream listen(server, user.idToken);
    ASSERT_TRUE(listen.add(newestPastes(user.localId)));
    ASSERT_EQ(listen.snapshot().size(), 4u);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_FALSE(listen.end().ok());
}

} // namespace
