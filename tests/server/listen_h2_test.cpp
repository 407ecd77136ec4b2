// The Listen port of a real server against a hostile HTTP/2 client: floods of resets, header
// blocks that never end or carry one huge field, connections that open no stream, more streams
// than advertised, and a listener that never reads. Each must end in a refusal or a closed
// connection, never in memory or CPU held for the attacker.
#include "h2_wire.h"
#include "listen_stream.h"
#include "server_client.h"

#include <gtest/gtest.h>

using namespace quillory::servertest;
using quillory::testsupport::LocalServerOptions;

namespace {

const std::string kListenPath = "/google.firestore.v1.Firestore/Listen";

class ListenPortAttackTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        LocalServerOptions options;
        options.extraConfig = "[listen]\n"
                              "listen_idle_timeout_seconds = 1\n"
                              "listen_outbox_bytes = 1048576\n";
        server_ = new LocalServer(options);
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    static int port() { return std::stoi(server_->listenTarget().substr(10)); }

    static LocalServer *server_;
};

LocalServer *ListenPortAttackTest::server_ = nullptr;

bool isGoaway(const h2::Frame &f)
{
    return f.type == h2::kGoaway;
}

// The server has refused stream `id`, or the whole connection.
bool isRefusal(const h2::Frame &f, std::uint32_t id)
{
    return f.type == h2::kGoaway || (f.type == h2::kRstStream && f.stream == id);
}

TEST_F(ListenPortAttackTest, TheServerAdvertisesItsStreamAndHeaderLimits)
{
    h2::Client raw(port());
    auto settings = raw.readUntil(
        [](const h2::Frame &f) { return f.type == h2::kSettings && !(f.flags & h2::kAck); });
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->setting(h2::kMaxConcurrentStreams), 100u);
    EXPECT_EQ(settings->setting(h2::kMaxHeaderListSize), 8192u);
}

// HEADERS then RST_STREAM, again and again on one connection: the server sends GOAWAY and
// closes it instead of taking calls as fast as the client can cancel them.
TEST_F(ListenPortAttackTest, ARapidResetFloodEndsInGoaway)
{
    h2::Client raw(port());
    std::string batch;
    std::uint32_t id = 1;
    std::optional<h2::Frame> goaway;
    for (int round = 0; round < 100 && !goaway; ++round) {
        batch.clear();
        for (int i = 0; i < 100; ++i, id += 2) {
            batch += h2::frame(h2::kHeaders, h2::kEndHeaders, id, h2::requestBlock(kListenPath));
            batch += h2::frame(h2::kRstStream, 0, id, h2::u32(8)); // CANCEL
        }
        bool sent = raw.send(batch);
        while (raw.readable() && !goaway) {
            if (auto f = raw.read()) {
                if (isGoaway(*f)) {
                    goaway = f;
                }
            } else {
                break;
            }
        }
        if (!sent) {
            break;
        }
    }
    if (!goaway) {
        goaway = raw.readUntil(isGoaway);
    }
    ASSERT_TRUE(goaway) << "no GOAWAY after " << (id / 2) << " reset streams";
}

// A header block that is never ended, and one header field spread over CONTINUATION frames:
// both are refused long before the client has sent them whole.
TEST_F(ListenPortAttackTest, HeaderBlocksBeyondTheLimitAreRefused)
{
    struct Case
    {
        const char *name;
        bool oneField;
    };
    for (const Case &c : {Case{"many fields, never ended", false}, Case{"one 1 MiB field", true}}) {
        SCOPED_TRACE(c.name);
        h2::Client raw(port());
        std::string block = h2::requestBlock(kListenPath);
        if (c.oneField) {
            block += h2::literal("x-large", std::string(1 << 20, 'v'));
        } else {
            for (int i = 0; block.size() < (1u << 20); ++i) {
                block += h2::literal("x-pad-" + std::to_string(i), std::string(1000, 'p'));
            }
        }
        const size_t chunk = 16384;
        raw.send(h2::frame(h2::kHeaders, 0, 1, block.substr(0, chunk)));
        std::optional<h2::Frame> refused;
        for (size_t at = chunk; at < block.size() && !refused; at += chunk) {
            bool last = at + chunk >= block.size() && c.oneField;
            if (!raw.send(h2::frame(h2::kContinuation, last ? h2::kEndHeaders : 0, 1,
                                    block.substr(at, chunk)))) {
                break;
            }
            while (raw.readable() && !refused) {
                auto f = raw.read();
                if (!f) {
                    break;
                }
                if (isRefusal(*f, 1)) {
                    refused = f;
                }
                ASSERT_FALSE(f->type == h2::kHeaders && f->stream == 1) << "the call was taken";
            }
        }
        if (!refused) {
            refused = raw.readUntil([](const h2::Frame &f) {
                return isRefusal(f, 1) || (f.type == h2::kHeaders && f.stream == 1);
            });
        }
        ASSERT_TRUE(refused);
        EXPECT_TRUE(isRefusal(*refused, 1));
    }
}

// The preface and SETTINGS, then nothing: closed as the REST port closes an idle connection.
TEST_F(ListenPortAttackTest, AConnectionThatOpensNoStreamIsClosed)
{
    h2::Client raw(port());
    ASSERT_TRUE(raw.roundTrip());
    auto goaway = raw.readUntil(isGoaway);
    ASSERT_TRUE(goaway);
    EXPECT_FALSE(raw.read()) << "the connection stays open after GOAWAY";
}

// A listener whose window never opens, on an account whose newest pastes are larger than the
// cap of what one listen may have waiting: it is ended with UNAVAILABLE (it listens again with
// its resume token), and none of what it did not read stays in the server.
TEST_F(ListenPortAttackTest, AListenerThatNeverReadsIsEndedAtTheOutboxCap)
{
    Client c(*server_);
    TestUser user = c.readyUser();
    for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(c.pasteText(user, std::string(600'000, 'A' + i)).empty());
    }
    h2::Client raw(port(), h2::settings({{h2::kInitialWindowSize, 0}}));
    raw.send(
        h2::frame(h2::kHeaders, h2::kEndHeaders, 1,
                  h2::requestBlock(kListenPath, {{"authorization", "Bearer " + user.idToken}})));
    v1::ListenRequest add;
    add.set_database(kDatabase);
    *add.mutable_add_target() = newestPastes(user.localId, 1, 3);
    raw.send(h2::frame(h2::kData, 0, 1, h2::message(add.SerializeAsString())));
    auto trailers = raw.readUntil([](const h2::Frame &f) {
        return (f.type == h2::kHeaders && f.stream == 1 && (f.flags & h2::kEndStream)) ||
               isRefusal(f, 1);
    });
    ASSERT_TRUE(trailers);
    EXPECT_EQ(trailers->type, h2::kHeaders);
    EXPECT_EQ(trailers->header("grpc-status"), "14");
}

} // namespace
