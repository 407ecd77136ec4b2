// A Listen stream to a test server, through the same generated gRPC code the program uses: opens
// it with an ID token, adds the newest-pastes query, and reads what the server sends, grouped by
// the snapshot markers that close each consistent state.
#pragma once

#include "firestore_listen.grpc.pb.h"
#include "local_server.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillory::servertest {

namespace v1 = google::firestore::v1;

inline const std::string kDatabase = "projects/demo-quillory/databases/(default)";

inline std::string userParent(const std::string &uid)
{
    return kDatabase + "/documents/users/" + uid;
}

// The query the program keeps live: the newest `limit` pastes of `uid`.
inline v1::Target newestPastes(const std::string &uid, int targetId = 1, int limit = 1)
{
    v1::Target target;
    target.set_target_id(targetId);
    auto *query = target.mutable_query();
    query->set_parent(userParent(uid));
    auto *q = query->mutable_structured_query();
    q->add_from()->set_collection_id("pastes");
    auto *order = q->add_order_by();
    order->mutable_field()->set_field_path("postDate");
    order->set_direction(v1::StructuredQuery::DESCENDING);
    q->mutable_limit()->set_value(limit);
    return target;
}

inline bool isSnapshotMarker(const v1::ListenResponse &r)
{
    return r.has_target_change() && r.target_change().target_change_type() == 0 &&
           r.target_change().target_ids_size() == 0 && r.target_change().has_read_time();
}

class ListenStream
{
public:
    // An empty token sends no authorization metadata. Without credentials: plain (loopback).
    ListenStream(const testsupport::LocalServer &server, const std::string &idToken,
                 std::shared_ptr<grpc::ChannelCredentials> credentials = nullptr)
    {
        channel_ = grpc::CreateChannel(
            server.listenTarget(), credentials ? credentials : grpc::InsecureChannelCredentials());
        stub_ = v1::Firestore::NewStub(channel_);
        if (!idToken.empty()) {
            context_.AddMetadata("authorization", "Bearer " + idToken);
        }
        // A guard against a server that never answers, not a measure of its speed.
        context_.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(3));
        stream_ = stub_->Listen(&context_);
    }
    ~ListenStream()
    {
        if (!finished_) {
            context_.TryCancel();
            v1::ListenResponse ignored;
            while (stream_->Read(&ignored)) {
            }
            stream_->Finish();
        }
    }

    bool add(const v1::Target &target, const std::string &database = kDatabase)
    {
        v1::ListenRequest request;
        request.set_database(database);
        *request.mutable_add_target() = target;
        return stream_->Write(request);
    }
    bool write(const v1::ListenRequest &request) { return stream_->Write(request); }
    bool remove(int targetId)
    {
        v1::ListenRequest request;
        request.set_database(kDatabase);
        request.set_remove_target(targetId);
        return stream_->Write(request);
    }

    // The next message; nullopt once the stream has ended (status() then tells how).
    std::optional<v1::ListenResponse> next()
    {
        v1::ListenResponse r;
        if (finished_ || !stream_->Read(&r)) {
            finish();
            return std::nullopt;
        }
        return r;
    }

    // Everything up to and including the next snapshot marker; empty when the stream ended first.
    std::vector<v1::ListenResponse> snapshot()
    {
        std::vector<v1::ListenResponse> out;
        while (auto r = next()) {
            out.push_back(*r);
            if (isSnapshotMarker(*r)) {
                return out;
            }
        }
        return {};
    }

    // Reads until the stream ends; its status.
    grpc::Status end()
    {
        while (next()) {
        }
        return status_;
    }
    const grpc::Status &status() const { return status_; }
    // Ends the stream from another thread: a next() waiting there then returns nullopt.
    void cancel() { context_.TryCancel(); }

private:
    void finish()
    {
        if (!finished_) {
            finished_ = true;
            status_ = stream_->Finish();
        }
    }

    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<v1::Firestore::Stub> stub_;
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReaderWriter<v1::ListenRequest, v1::ListenResponse>> stream_;
    bool finished_ = false;
    grpc::Status status_;
};

} // namespace quillory::servertest
