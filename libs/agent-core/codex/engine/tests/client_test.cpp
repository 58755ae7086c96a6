/*
 * Runs RpcClient against a scripted child and checks the exact lines it writes and how it sorts
 * the lines it reads. In a script, "<" waits for a message from the client, ">" sends one with $ID
 * replaced by the id of the request just read, and "@" lines steer the child itself. Replies
 * complete the waiting request with the same id, while the child's own requests and notifications
 * queue up in incoming() until the test takes them. When the child's output ends, waiting requests
 * fail and the queue reports Closed.
 */
#include "agent_core/codex/client.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace agent_core::codex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeChild;

// Long enough for any loaded machine; only the time-out tests wait it out.
constexpr auto kLimit = 30s;

class RpcClientTest : public ::testing::Test {
protected:
    // Blocks the calling thread until the coroutine is done, so the tests read as plain sequential
    // code. It is also called from several threads at once, each waiting for its own task.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return rt_.block_on(std::move(task));
    }
    platform::runtime::Runtime rt_{{.threads = 2, .blocking_threads = 1}};
};

TEST_F(RpcClientTest, WritesRequestsAndRepliesInItsOwnFraming) {
    FakeChild child(rt_,
                    "< initialize\n> {\"id\":$ID,\"result\":{\"userAgent\":\"x\"}}\n"
                    "< thread/start\n> {\"id\":$ID}\n"
                    "< initialized\n"
                    "> {\"id\":\"srv-1\",\"method\":\"item/commandExecution/requestApproval\",\"params\":{\"b\":1,\"a\":2}}\n"
                    "< reply\n< reply\n@close\n");
    // The keys are given out of order on purpose: nlohmann::json keeps object keys sorted, so the
    // recorded line has a before z and b before y.
    auto first = run(child.client().request("initialize", {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}}, kLimit));
    ASSERT_TRUE(first);
    EXPECT_EQ(first.value(), json({{"userAgent", "x"}}));
    // Null params are still written, as "params":null, whereas the notification below, given no
    // params, has no such key.
    auto second = run(child.client().request("thread/start", nullptr, kLimit));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second.value().is_null());  // {"id":2} without result or error
    ASSERT_TRUE(run(child.client().notify("initialized")));

    Incoming request = run(child.incoming().next());
    EXPECT_EQ(request.kind, Incoming::Kind::Request);
    // The child chose a text id, and the replies must carry it back with its type unchanged.
    EXPECT_EQ(request.id, "srv-1");
    EXPECT_EQ(request.params, json({{"a", 2}, {"b", 1}}));
    ASSERT_TRUE(run(child.client().respond(request.id, {{"decision", "accept"}})));
    // The same id is answered a second time just to record the error framing; the client writes
    // both replies.
    ASSERT_TRUE(run(child.client().respond_error(request.id, -32601, "not supported by this client")));
    EXPECT_EQ(run(child.incoming().next()).kind, Incoming::Kind::Closed);
    // Closed repeats on later calls, so a reader that asks again does not hang.
    EXPECT_EQ(run(child.incoming().next()).kind, Incoming::Kind::Closed);

    // Ids count up from 1 for requests alone: the notification takes none. The lines carry no
    // "jsonrpc" member.
    EXPECT_EQ(child.recorded(), (std::vector<std::string>{
                                    R"({"id":1,"method":"initialize","params":{"a":{"b":null,"y":true},"z":1}})",
                                    R"({"id":2,"method":"thread/start","params":null})",
                                    R"({"method":"initialized"})",
                                    R"({"id":"srv-1","result":{"decision":"accept"}})",
                                    R"({"error":{"code":-32601,"message":"not supported by this client"},"id":"srv-1"})",
                                }));
}

TEST_F(RpcClientTest, ErrorRepliesAndOddLines) {
    // Before the first reply come lines of several odd shapes. The plain text, the array and the
    // object with neither method nor id are dropped without failing the waiting request.
    FakeChild child(rt_,
                    "< thread/start\n"
                    "not json at all\n"
                    "> {\"method\":\"item/started\",\"id\":null,\"params\":{}}\n"
                    "> [1,2]\n"
                    "> {\"params\":{}}\n"
                    "> {\"method\":\"turn/started\"}\n"
                    "> {\"id\":$ID,\"error\":{\"code\":5,\"message\":\"bad\"},\"result\":{}}\n"
                    "< turn/start\n> {\"id\":$ID,\"error\":null}\n"
                    "< turn/interrupt\n> {\"id\":$ID,\"error\":{\"code\":1.5,\"message\":7}}\n"
                    "< other\n> {\"method\":5,\"id\":$ID,\"result\":\"as a reply\"}\n");
    auto refused = run(child.client().request("thread/start", json::object(), kLimit));
    ASSERT_FALSE(refused);
    // The reply has both an error and a result, and the error wins.
    EXPECT_EQ(refused.error(), (RpcError{RpcError::Kind::Refused, "thread/start", 5, "bad"}));
    EXPECT_EQ(refused.error().text(), "Codex refused thread/start: bad");
    auto null_error = run(child.client().request("turn/start", json::object(), kLimit));
    ASSERT_FALSE(null_error);
    // The presence of the error key is enough for a refusal, even when it is null. Code 0 and
    // "unknown error" fill in for what is missing, and below also for a code of 1.5 and a message
    // of 7, which have the wrong types.
    EXPECT_EQ(null_error.error(), (RpcError{RpcError::Kind::Refused, "turn/start", 0, "unknown error"}));
    auto odd_error = run(child.client().request("turn/interrupt", json::object(), kLimit));
    ASSERT_FALSE(odd_error);
    EXPECT_EQ(odd_error.error(), (RpcError{RpcError::Kind::Refused, "turn/interrupt", 0, "unknown error"}));
    // A method that is not a string does not make the line a request, so its id decides and it
    // completes the call.
    auto numeric_method = run(child.client().request("other", json::object(), kLimit));
    ASSERT_TRUE(numeric_method);
    EXPECT_EQ(numeric_method.value(), "as a reply");

    Incoming request = run(child.incoming().next());
    EXPECT_EQ(request.kind, Incoming::Kind::Request);
    EXPECT_EQ(request.method, "item/started");
    // An id key makes the message a request even when its value is null; without the key, as in
    // turn/started, it is a notification.
    EXPECT_TRUE(request.id.is_null());
    Incoming notification = run(child.incoming().next());
    EXPECT_EQ(notification.kind, Incoming::Kind::Notification);
    EXPECT_EQ(notification.method, "turn/started");
    EXPECT_TRUE(notification.params.is_null());
}

TEST_F(RpcClientTest, TimeOutIgnoresTheLateReplyAndTextIdsCompleteNothing) {
    // The first reply has the text "1", which must not match the number 1. The real reply follows
    // after 1500 ms, well past the 200 ms the caller waits.
    FakeChild child(rt_,
                    "< slow\n> {\"id\":\"1\",\"result\":\"text id\"}\n@sleep 1500\n> {\"id\":1,\"result\":\"late\"}\n"
                    "< next\n> {\"id\":$ID,\"result\":\"on time\"}\n");
    auto slow = run(child.client().request("slow", nullptr, 200ms));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), (RpcError{RpcError::Kind::Timeout, "slow", 0, {}}));
    EXPECT_EQ(slow.error().text(), "Codex did not answer slow in time");
    // This request has id 2. The child sends the late reply for id 1 before it reads this one, so
    // that reply must be dropped and not handed to the new caller.
    auto next = run(child.client().request("next", nullptr, kLimit));
    ASSERT_TRUE(next);
    EXPECT_EQ(next.value(), "on time");
}

TEST_F(RpcClientTest, EndOfOutputFailsEveryWaiterThenCloses) {
    // "*" takes any method, since either caller may write first. @hang keeps the process alive
    // after its output ends, so the failures come from the end of output and not from an exit.
    FakeChild child(rt_, "< *\n< *\n@close\n@hang\n");
    // Two callers wait at once; the child reads both requests, then ends its output.
    auto wait = [&](const char* method) {
        // Each caller needs its own thread because run blocks. The method is captured by value, as
        // the parameter is gone once wait returns.
        return std::async(std::launch::async, [this, &child, method] {
            return run(child.client().request(method, nullptr, kLimit));
        });
    };
    auto one = wait("one");
    auto two = wait("two");
    for (auto* f : {&one, &two}) {
        auto reply = f->get();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), RpcError::not_running());
    }
    EXPECT_EQ(run(child.incoming().next()).kind, Incoming::Kind::Closed);
    // The child would hang on after the test, so it is killed explicitly.
    run(child.client().control()->kill());
}

TEST_F(RpcClientTest, WritingAfterTheInputClosedFailsAtOnce) {
    FakeChild child(rt_, "@hang\n");
    run(child.client().close_input());
    // The limit is 30 seconds, yet the error is "not running" and not a time-out: the failed write
    // itself ends the request.
    auto late = run(child.client().request("initialize", nullptr, kLimit));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "the Codex process is not running");
    EXPECT_FALSE(run(child.client().notify("initialized")));
    run(child.client().control()->kill());
}

}  // namespace
}  // namespace agent_core::codex
