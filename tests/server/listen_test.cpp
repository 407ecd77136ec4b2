// The Listen stream against a real server: the first snapshot, pastes written and deleted through
// the functions arriving as changes, the refusals (token, owner, query shape), the bounds, the
// heartbeat, and the end of a stream whose token expires or is revoked.
#include "listen_stream.h"
#include "server_client.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <algorithm>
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

TEST_F(ListenTest, AResumedListenGetsTheWholeResultAgainAndAServerAssignedId)
{
    Client c = client();
    TestUser user = c.readyUser();
    std::string first = c.pasteText(user, "Zmlyc3Q=");
    std::string second = c.pasteText(user, "c2Vjb25k");
    std::string token;
    {
        ListenStream listen(server(), user.idToken);
        ASSERT_TRUE(listen.add(newestPastes(user.localId, 1, 2)));
        auto snapshot = listen.snapshot();
        ASSERT_EQ(describe(snapshot),
                  (Lines{"ADD 1", "CHANGE " + second, "CHANGE " + first, "CURRENT 1", "MARKER"}));
        token = snapshot.back().target_change().resume_token();
    }
    std::string third = c.pasteText(user, "dGhpcmQ=");
    ListenStream again(server(), user.idToken);
    v1::Target target = newestPastes(user.localId, 0, 2);
    target.set_resume_token(token);
    ASSERT_TRUE(again.add(target));
    EXPECT_EQ(describe(again.snapshot()),
              (Lines{"ADD 1", "CHANGE " + third, "CHANGE " + second, "CURRENT 1", "MARKER"}));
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

TEST_F(ListenTest, RefusalsOfTokenOwnerAndQuery)
{
    Client c = client();
    TestUser user = c.readyUser();
    TestUser other = c.readyUser();

    struct Case
    {
        const char *what;
        std::string token;
        std::function<void(v1::Target &)> change;
        std::string database;
        grpc::StatusCode expected;
    };
    auto unchanged = [](v1::Target &) {};
    v1::StructuredQuery::Order byName;
    byName.mutable_field()->set_field_path("__name__");
    byName.set_direction(v1::StructuredQuery::DESCENDING);
    const std::vector<Case> cases = {
        {"no token", "", unchanged, kDatabase, grpc::StatusCode::UNAUTHENTICATED},
        {"a forged token", user.idToken + "x", unchanged, kDatabase,
         grpc::StatusCode::UNAUTHENTICATED},
        {"another account's pastes", user.idToken,
         [&](v1::Target &t) { t.mutable_query()->set_parent(userParent(other.localId)); },
         kDatabase, grpc::StatusCode::PERMISSION_DENIED},
        {"another project", user.idToken, unchanged, "projects/someone-else/databases/(default)",
         grpc::StatusCode::INVALID_ARGUMENT},
        {"no limit", user.idToken,
         [](v1::Target &t) { t.mutable_query()->mutable_structured_query()->clear_limit(); },
         kDatabase, grpc::StatusCode::INVALID_ARGUMENT},
        {"a limit over 100", user.idToken,
         [](v1::Target &t) {
             t.mutable_query()->mutable_structured_query()->mutable_limit()->set_value(101);
         },
         kDatabase, grpc::StatusCode::INVALID_ARGUMENT},
        {"oldest first", user.idToken,
         [](v1::Target &t) {
             t.mutable_query()->mutable_structured_query()->mutable_order_by(0)->set_direction(
                 v1::StructuredQuery::ASCENDING);
         },
         kDatabase, grpc::StatusCode::INVALID_ARGUMENT},
        {"another collection", user.idToken,
         [](v1::Target &t) {
             t.mutable_query()->mutable_structured_query()->mutable_from(0)->set_collection_id(
                 "files");
         },
         kDatabase, grpc::StatusCode::INVALID_ARGUMENT},
        // A filter (StructuredQuery.where, field 3) is not declared here: it arrives as an
        // unknown field and must not be ignored.
        {"a filter", user.idToken,
         [](v1::Target &t) {
             auto *q = t.mutable_query()->mutable_structured_query();
             q->GetReflection()->MutableUnknownFields(q)->AddLengthDelimited(3, std::string());
         },
         kDatabase, grpc::StatusCode::INVALID_ARGUMENT},
        // The server reads a quiet connection in small pieces; a large request must still
        // arrive whole and be judged, and one over the 1 MiB bound be refused as too large.
        {"a large filter", user.idToken,
         [](v1::Target &t) {
             auto *q = t.mutable_query()->mutable_structured_query();
             q->GetReflection()->MutableUnknownFields(q)->AddLengthDelimited(
                 3, std::string(600 * 1024, 'f'));
         },
         kDatabase, grpc::StatusCode::INVALID_ARGUMENT},
        {"a request over 1 MiB", user.idToken,
         [](v1::Target &t) {
             auto *q = t.mutable_query()->mutable_structured_query();
             q->GetReflection()->MutableUnknownFields(q)->AddLengthDelimited(
                 3, std::string(1100 * 1024, 'f'));
         },
         kDatabase, grpc::StatusCode::RESOURCE_EXHAUSTED},
        {"documents by name", user.idToken,
         [&](v1::Target &t) {
             t.mutable_documents()->add_documents(userParent(user.localId) + "/pastes/x");
         },
         kDatabase, grpc::StatusCode::INVALID_ARGUMENT},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ListenStream listen(server(), k.token);
        v1::Target target = newestPastes(user.localId);
        k.change(target);
        listen.add(target, k.database);
        EXPECT_TRUE(listen.snapshot().empty());
        EXPECT_EQ(listen.status().error_code(), k.expected) << listen.status().error_message();
    }

    // Names may break ties in the same direction: accepted.
    ListenStream tied(server(), user.idToken);
    v1::Target target = newestPastes(user.localId);
    *target.mutable_query()->mutable_structured_query()->add_order_by() = byName;
    ASSERT_TRUE(tied.add(target));
    EXPECT_EQ(describe(tied.snapshot()), (Lines{"ADD 1", "CURRENT 1", "MARKER"}));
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
