// The Firestore methods a client sends beside its Listen stream, against a real server on the
// Listen port: Commit and the Write stream answered as the security rules answer them (the
// settings document created with storageUsed 0, then only its two switches changed; everything
// else refused at once), with the same Listen changes as a REST write; BatchGetDocuments and
// RunQuery for the owner's documents; and no call left without an answer.
#include "listen_stream.h"
#include "server_client.h"

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <functional>

using namespace quillory::servertest;

namespace {

// The tests of this suite share one LocalServer, so what one test stores is still there for the
// next. A test therefore makes users of its own and addresses documents by their ids; it must not
// expect an empty server or a given order of tests.
class FirestoreRpcTest : public ::testing::Test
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

    // The channel connects lazily, so an unreachable server shows up as the status of the first
    // call, not here. The stub holds a reference to the channel, which is why the channel itself
    // need not be kept.
    std::unique_ptr<v1::Firestore::Stub> stub() const
    {
        return v1::Firestore::NewStub(
            grpc::CreateChannel(server_->listenTarget(), grpc::InsecureChannelCredentials()));
    }
    // Must run before the context is handed to a call, since metadata added later is not sent, and
    // a ClientContext serves a single call. The token goes in as plain metadata because gRPC does
    // not accept call credentials on an insecure channel. With an empty token no authorization
    // header is sent at all, which is how the cases without a token are made.
    static void authorize(grpc::ClientContext &context, const std::string &idToken)
    {
        if (!idToken.empty()) {
            context.AddMetadata("authorization", "Bearer " + idToken);
        }
        // A guard against a server that never answers, not a measure of its speed.
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(3));
    }

    static LocalServer *server_;
};

LocalServer *FirestoreRpcTest::server_ = nullptr;

v1::Value boolean(bool b)
{
    v1::Value v;
    v.set_boolean_value(b);
    return v;
}

v1::Value integer(std::int64_t i)
{
    v1::Value v;
    v.set_integer_value(i);
    return v;
}

// A set of the user's settings document, with the fields given.
v1::Write setUser(const std::string &uid, std::map<std::string, v1::Value> fields)
{
    // There is neither a mask nor a precondition, so this write stands for the whole document and
    // creates it when it is absent. The refused and accepted creations in the Commit test depend
    // on that.
    v1::Write w;
    // The name of the user's document is also the parent path of the pastes: the tests append
    // "/pastes/" and an id to the same string.
    w.mutable_update()->set_name(userParent(uid));
    for (auto &[name, value] : fields) {
        (*w.mutable_update()->mutable_fields())[name] = value;
    }
    return w;
}

// An update of only the masked fields, of a document that must exist.
v1::Write updateUser(const std::string &uid, std::map<std::string, v1::Value> fields)
{
    v1::Write w = setUser(uid, fields);
    // The mask lists exactly the fields that carry a value. In Firestore a value outside the mask
    // is ignored, and a masked path without a value deletes that field, so the two lists have to
    // agree.
    for (const auto &[name, value] : fields) {
        w.mutable_update_mask()->add_field_paths(name);
    }
    // Without this precondition an update of a missing document would create it, and the case
    // would be judged as a creation instead of a change.
    w.mutable_current_document()->set_exists(true);
    return w;
}

TEST_F(FirestoreRpcTest, CommitIsAnsweredAsTheRulesAnswerIt)
{
    Client c = client();
    // No settings document yet: the program creates it after the sign-up.
    TestUser user = server().createVerifiedUser(uniqueEmail(), "secret-password");
    // A second account with a document of its own, so that the refusal of a write to it is about
    // who owns it.
    TestUser other = c.readyUser();
    std::string pasteId = c.pasteText(other, "b25l");
    const std::string uid = user.localId;

    struct Case
    {
        const char *what;
        // Runs after the database has been set on the request, so a case can also replace the
        // database and not just add writes.
        std::function<void(v1::CommitRequest &)> build;
        grpc::StatusCode expected;
        // A selector, not a token: "mine" sends the user's own token, "forged" a damaged copy of
        // it, and other values none. The default lets most rows leave it out.
        std::string token = "mine";
    };
    // The write is captured by value because the closure is kept in the table and called long
    // after the temporary it was built from is gone.
    auto with = [](v1::Write w) { return [w](v1::CommitRequest &r) { *r.add_writes() = w; }; };
    v1::Write deletion;
    // The trailing underscore comes from the protobuf generator, as delete is a C++ keyword. This
    // write carries a document name and no fields.
    deletion.set_delete_(userParent(uid));
    v1::Write transform;
    transform.mutable_transform()->set_document(userParent(uid));
    transform.mutable_transform()->add_field_transforms()->set_field_path("storageUsed");
    // The field is one that a settings document may be created with, and the next line changes
    // just the name. What sets this write apart is its path below the user's document.
    v1::Write paste = setUser(uid, {{"storageUsed", integer(0)}});
    paste.mutable_update()->set_name(userParent(uid) + "/pastes/mine");
    v1::Write createOnly = setUser(uid, {{"storageUsed", integer(0)}});
    // Turns the set into a pure creation. By the time this row runs the document exists, so the
    // answer is ALREADY_EXISTS and not a permission error.
    createOnly.mutable_current_document()->set_exists(false);
    // The rows run in order against one account and build on each other. The first two must leave
    // no document behind, the third creates it, and "created again" and the updates need it to
    // exist. Moving or removing a row can change the expected code of later rows and the document
    // checked at the end.
    const std::vector<Case> cases = {
        {"created with storage used", with(setUser(uid, {{"storageUsed", integer(5)}})),
         grpc::StatusCode::PERMISSION_DENIED},
        {"created with a field of its own",
         with(setUser(uid, {{"storageUsed", integer(0)}, {"colour", boolean(true)}})),
         grpc::StatusCode::PERMISSION_DENIED},
        {"created as it must be",
         with(setUser(uid, {{"storageUsed", integer(0)}, {"autoPaste", boolean(true)}})),
         grpc::StatusCode::OK},
        {"created again", with(createOnly), grpc::StatusCode::ALREADY_EXISTS},
        {"a switch changed", with(updateUser(uid, {{"autoDeleteWhenFull", boolean(true)}})),
         grpc::StatusCode::OK},
        {"a switch set to a number", with(updateUser(uid, {{"autoPaste", integer(1)}})),
         grpc::StatusCode::PERMISSION_DENIED},
        {"storage used changed", with(updateUser(uid, {{"storageUsed", integer(7)}})),
         grpc::StatusCode::PERMISSION_DENIED},
        {"the document deleted", with(deletion), grpc::StatusCode::PERMISSION_DENIED},
        {"a transform", with(transform), grpc::StatusCode::PERMISSION_DENIED},
        {"a paste written", with(paste), grpc::StatusCode::PERMISSION_DENIED},
        {"another account's settings",
         with(updateUser(other.localId, {{"autoPaste", boolean(true)}})),
         grpc::StatusCode::PERMISSION_DENIED},
        {"a good write beside a refused one",
         [&](v1::CommitRequest &r) {
             *r.add_writes() = updateUser(uid, {{"autoPaste", boolean(false)}});
             *r.add_writes() = paste;
         },
         grpc::StatusCode::PERMISSION_DENIED},
        {"without a token", with(updateUser(uid, {{"autoPaste", boolean(false)}})),
         grpc::StatusCode::PERMISSION_DENIED, ""},
        {"with a forged token", with(updateUser(uid, {{"autoPaste", boolean(false)}})),
         grpc::StatusCode::UNAUTHENTICATED, "forged"},
        {"another project",
         [&](v1::CommitRequest &r) {
             // Overrides the valid database set before build was called. The write itself would be
             // accepted, so the database name is what makes the request invalid.
             r.set_database("projects/x/databases/(default)");
             *r.add_writes() = updateUser(uid, {{"autoPaste", boolean(false)}});
         },
         grpc::StatusCode::INVALID_ARGUMENT},
    };
    auto firestore = stub();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        grpc::ClientContext context;
        // One extra character spoils a token that was valid. The table expects different codes for
        // the two failures: a token that does not verify is UNAUTHENTICATED, while a call without
        // one is judged as nobody's and gets PERMISSION_DENIED.
        authorize(context, k.token == "mine"     ? user.idToken
                           : k.token == "forged" ? user.idToken + "x"
                                                 : "");
        v1::CommitRequest request;
        request.set_database(kDatabase);
        k.build(request);
        v1::CommitResponse response;
        grpc::Status status = firestore->Commit(&context, request, &response);
        EXPECT_EQ(status.error_code(), k.expected) << status.error_message();
        if (status.ok()) {
            // Firestore returns one result per write, in the order of the request.
            EXPECT_EQ(response.write_results_size(), request.writes_size());
            EXPECT_GT(response.commit_time().seconds(), 0);
        }
    }
    // What the accepted writes left, as the REST side reads it.
    Answer doc = c.document("GET", "users/" + uid, user.idToken);
    // Three fields must remain: storageUsed 0 and autoPaste true from the creation,
    // autoDeleteWhenFull true from the accepted switch. The later rows that set autoPaste to false
    // are all refused. One of them sent that good write beside a refused one, so a true here also
    // shows that a commit is applied as a whole or not at all.
    ASSERT_EQ(doc.status, 200) << doc.raw.body;
    EXPECT_EQ(doc.body["fields"],
              json::parse(R"({"storageUsed":{"integerValue":"0"},"autoPaste":{"booleanValue":true},
                              "autoDeleteWhenFull":{"booleanValue":true}})"));
}

TEST_F(FirestoreRpcTest, TheWriteStreamCommitsAndTheListenFollows)
{
    Client c = client();
    TestUser user = c.readyUser();
    // The Listen is opened before the write, so that the write arrives as a change and not as part
    // of the initial state.
    ListenStream listen(server(), user.idToken);
    v1::Target settings;
    settings.set_target_id(2);
    settings.mutable_documents()->add_documents(userParent(user.localId));
    ASSERT_TRUE(listen.add(settings));
    // The initial snapshot has to be consumed here; otherwise its responses would be taken for
    // those caused by the write below.
    ASSERT_EQ(listen.snapshot().size(), 4u) << listen.status().error_message();

    auto firestore = stub();
    grpc::ClientContext context;
    authorize(context, user.idToken);
    auto stream = firestore->Write(&context);
    // The first request of a Write stream names the database and carries no writes. The server
    // answers it with the stream's id and first token, and that token is needed before a write can
    // be sent.
    v1::WriteRequest handshake;
    handshake.set_database(kDatabase);
    ASSERT_TRUE(stream->Write(handshake));
    v1::WriteResponse opened;
    ASSERT_TRUE(stream->Read(&opened));
    EXPECT_FALSE(opened.stream_id().empty());
    EXPECT_FALSE(opened.stream_token().empty());

    v1::WriteRequest request;
    // A request returns the token of the latest response. The server moves the token on with the
    // commit, as the inequality below checks, so the refused write further down uses the one from
    // the second response.
    request.set_stream_token(opened.stream_token());
    *request.add_writes() = updateUser(user.localId, {{"autoPaste", boolean(true)}});
    ASSERT_TRUE(stream->Write(request));
    v1::WriteResponse written;
    ASSERT_TRUE(stream->Read(&written));
    EXPECT_EQ(written.write_results_size(), 1);
    EXPECT_NE(written.stream_token(), opened.stream_token());

    // The changed document must come first, ahead of the response that closes the snapshot.
    auto change = listen.snapshot();
    ASSERT_EQ(change.size(), 2u);
    ASSERT_TRUE(change[0].has_document_change()) << change[0].DebugString();
    EXPECT_TRUE(change[0].document_change().document().fields().at("autoPaste").boolean_value());

    // A refused write ends the stream with the refusal, as Firestore's does.
    v1::WriteRequest refused;
    refused.set_stream_token(written.stream_token());
    *refused.add_writes() = updateUser(user.localId, {{"storageUsed", integer(9)}});
    ASSERT_TRUE(stream->Write(refused));
    v1::WriteResponse none;
    // Read returns false once the server has ended the call, and Finish then yields the status. No
    // WritesDone is needed, because the refusal closes the stream from the server's side.
    EXPECT_FALSE(stream->Read(&none));
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::PERMISSION_DENIED);
}

TEST_F(FirestoreRpcTest, ReadsServeTheOwnersDocumentsAndRefuseTheRest)
{
    Client c = client();
    TestUser user = c.readyUser();
    TestUser other = c.readyUser();
    // The two pastes are made one after the other, so their creation order is known and the query
    // results below can be compared exactly.
    std::string older = c.pasteText(user, "b25l");
    std::string newer = c.pasteText(user, "dHdv");
    const std::string mine = userParent(user.localId);
    auto firestore = stub();

    // BatchGetDocuments: found and missing, in the order asked.
    auto batchGet = [&](const std::string &token, std::vector<std::string> names,
                        std::vector<std::string> &found) {
        grpc::ClientContext context;
        authorize(context, token);
        v1::BatchGetDocumentsRequest request;
        request.set_database(kDatabase);
        for (const auto &name : names) {
            request.add_documents(name);
        }
        auto reader = firestore->BatchGetDocuments(&context, request);
        v1::BatchGetDocumentsResponse r;
        while (reader->Read(&r)) {
            // Each response becomes one string holding the outcome and the full name, so that a
            // single vector comparison checks outcome, name and order together.
            found.push_back(r.has_found() ? "found " + r.found().name() : "missing " + r.missing());
        }
        return reader->Finish();
    };
    std::vector<std::string> found;
    grpc::Status status =
        batchGet(user.idToken, {mine, mine + "/pastes/" + older, mine + "/pastes/absent"}, found);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(found,
              (std::vector<std::string>{"found " + mine, "found " + mine + "/pastes/" + older,
                                        "missing " + mine + "/pastes/absent"}));
    struct Refused
    {
        const char *what;
        std::string token;
        std::vector<std::string> names;
        grpc::StatusCode expected;
    };
    // The first row asks for the user's own document before the other account's. Since nothing at
    // all may be received, the server has to check the whole list of names before it sends its
    // first answer; checking while streaming would let the allowed document out.
    for (const auto &k :
         std::vector<Refused>{{"another account's",
                               user.idToken,
                               {mine, userParent(other.localId)},
                               grpc::StatusCode::PERMISSION_DENIED},
                              {"without a token", "", {mine}, grpc::StatusCode::PERMISSION_DENIED},
                              {"another project's",
                               user.idToken,
                               {"projects/x/databases/(default)/documents/users/" + user.localId},
                               grpc::StatusCode::INVALID_ARGUMENT}}) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> none;
        EXPECT_EQ(batchGet(k.token, k.names, none).error_code(), k.expected);
        EXPECT_TRUE(none.empty());
    }

    // RunQuery: the newest pastes, as the REST runQuery gives them.
    auto runQuery = [&](const std::string &token, const std::string &parent,
                        std::function<void(v1::StructuredQuery &)> change,
                        std::vector<std::string> &ids) {
        grpc::ClientContext context;
        authorize(context, token);
        v1::RunQueryRequest request;
        request.set_parent(parent);
        *request.mutable_structured_query() =
            newestPastes(user.localId, 1, 10).query().structured_query();
        // The edit is applied last, on a complete query, so a case states only how it differs from
        // the ordinary one.
        change(*request.mutable_structured_query());
        auto reader = firestore->RunQuery(&context, request);
        v1::RunQueryResponse r;
        while (reader->Read(&r)) {
            // A RunQuery response may carry no document, for example just a read time, and such
            // responses add no id.
            if (r.has_document()) {
                ids.push_back(r.document().name().substr(r.document().name().rfind('/') + 1));
            }
        }
        return reader->Finish();
    };
    auto unchanged = [](v1::StructuredQuery &) {};
    std::vector<std::string> ids;
    status = runQuery(user.idToken, mine, unchanged, ids);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(ids, (std::vector<std::string>{newer, older}));
    ids.clear();
    status = runQuery(
        user.idToken, mine,
        [](v1::StructuredQuery &q) {
            // Ascending order gives older, newer, and the offset of 1 skips older. The result
            // tells the faults apart: ignoring the direction would leave older, and ignoring the
            // offset would leave both ids.
            q.mutable_order_by(0)->set_direction(v1::StructuredQuery::ASCENDING);
            q.set_offset(1);
        },
        ids);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(ids, (std::vector<std::string>{newer}));

    struct RefusedQuery
    {
        const char *what;
        std::string token;
        std::string parent;
        std::function<void(v1::StructuredQuery &)> change;
        grpc::StatusCode expected;
    };
    for (const auto &k : std::vector<RefusedQuery>{
             {"another account's", user.idToken, userParent(other.localId), unchanged,
              grpc::StatusCode::PERMISSION_DENIED},
             {"without a token", "", mine, unchanged, grpc::StatusCode::PERMISSION_DENIED},
             // A filter (field 3) must not be ignored.
             {"a filter", user.idToken, mine,
              [](v1::StructuredQuery &q) {
                  // Unknown fields are serialized together with the known ones, so field 3 reaches
                  // the server on the wire without a typed setter. A server that dropped it would
                  // answer with unfiltered results, hence INVALID_ARGUMENT is required.
                  q.GetReflection()->MutableUnknownFields(&q)->AddLengthDelimited(3, "");
              },
              grpc::StatusCode::INVALID_ARGUMENT}}) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> none;
        EXPECT_EQ(runQuery(k.token, k.parent, k.change, none).error_code(), k.expected);
        EXPECT_TRUE(none.empty());
    }
}

TEST_F(FirestoreRpcTest, AMethodThatIsNotServedIsAnsweredAtOnce)
{
    // GetDocument, by its path, with an empty request: not served here, and answered.
    auto channel = grpc::CreateChannel(server().listenTarget(), grpc::InsecureChannelCredentials());
    // The generic stub calls a method by its path with raw bytes, so the method need not exist in
    // the generated stub.
    grpc::GenericStub generic(channel);
    grpc::ClientContext context;
    // The wait on the queue below has no timeout of its own. This deadline is what bounds it: an
    // unanswered call completes with DEADLINE_EXCEEDED and fails the status check instead of
    // hanging.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(3));
    grpc::CompletionQueue queue;
    grpc::ByteBuffer request;
    grpc::Slice empty("");
    request = grpc::ByteBuffer(&empty, 1);
    auto call = generic.PrepareUnaryCall(&context, "/google.firestore.v1.Firestore/GetDocument",
                                         request, &queue);
    // PrepareUnaryCall only sets the call up. It has to be started before Finish is requested.
    call->StartCall();
    grpc::ByteBuffer response;
    grpc::Status status;
    // Finish returns at once; response and status are filled in when the tag comes out of the
    // queue, so both must stay alive and unread until then.
    call->Finish(&response, &status, reinterpret_cast<void *>(1));
    void *tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(queue.Next(&tag, &ok));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
    // A completion queue must be shut down and drained before it is destroyed. Next returns false
    // when nothing is left.
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
}

} // namespace
