/*
 * Tests tool calls from McpTool or ServerHandle down to a fake server process, and the conversion
 * of raw results into a ToolOutcome. The process ids the fake server reports show whether a
 * connection was kept or replaced, and its log shows which messages reached it. Handles are given
 * a null gate except in the test of the gate itself. Tests that start a server end by running the
 * handle's shutdown.
 */
#include <gtest/gtest.h>


#include "agent_mcp/tool.hpp"
#include "mcp_test_support.hpp"

namespace agent_mcp {
namespace {

using namespace std::chrono_literals;
using testing::FakeServerFiles;
using testing::FakeSource;
using testing::run;

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Shortens only the grace period for closing, so the other limits keep their defaults.
McpOptions quick_options() {
    McpOptions o;
    o.stdio.close_grace = 300ms;
    return o;
}

// The prefixed name is what the agent sees, while the origin carries the bare name that execute
// sends. The description is empty and the schema null because these tests only make calls.
std::shared_ptr<const McpTool> tool_on(std::shared_ptr<ServerHandle> handle, std::string tool) {
    agent_tools::ExternalOrigin origin{handle->server().config().id, "Fake", tool, "stdio", "user", false, {}};
    return std::make_shared<const McpTool>("mcp__fake__" + tool, ToolInfo{tool, "", nullptr}, origin, handle);
}

agent_tools::ToolOutput execute(const McpTool& tool, nlohmann::json input = nlohmann::json::object()) {
    return run(tool.execute(std::move(input), std::nullopt, {}));
}

// Puts errors and results into one string form, so a single comparison also shows which of the two
// came back.
std::string text_of(const agent_tools::ToolOutput& out) {
    if (!out.has_value()) return "ToolError: " + out.error().text();
    return out->dump();
}

TEST(OutcomeFrom, JoinsTextsAndStandsInForOtherBlocks) {
    struct Case {
        const char* result;
        ToolOutcome outcome;
    };
    // Texts are joined by line breaks, and a block of another type leaves a placeholder.
    // structuredContent is used only when the blocks gave no text: the image's placeholder counts
    // as text and wins over it, while text blocks without a string give nothing, so {"n":1} is
    // used. A structuredContent of null is still present and gives "null". Only the boolean true
    // sets the error flag, not "true" or 1.
    const Case cases[] = {
        {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", {"a\nb", false}},
        {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"c"}]})",
         {"a\n[image/resource omitted]\nc", false}},
        {R"({"content":[{"type":"image"}],"structuredContent":{"n":1}})", {"[image/resource omitted]", false}},
        {R"({"content":[{"type":"text"},{"type":"text","text":5}],"structuredContent":{"n":1}})", {R"({"n":1})", false}},
        {R"({"content":[7,{"text":"no type"}]})", {"[image/resource omitted]\n[image/resource omitted]", false}},
        {R"({"content":[],"structuredContent":null})", {"null", false}},
        {R"({"content":[]})", {"", false}},
        {R"("not an object")", {"", false}},
        {R"({"content":[{"type":"text","text":"x"}],"isError":true})", {"x", true}},
        {R"({"content":[{"type":"text","text":"x"}],"isError":"true"})", {"x", false}},
        {R"({"isError":1})", {"", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(outcome_from(nlohmann::json::parse(c.result)), c.outcome);
    }
}

TEST(McpToolCalls, ResultsAreCleanedAndErrorsKeepOrDropTheClient) {
    FakeServerFiles files;
    // The plain value is there to be replaced below by a secret whose value comes from the rows.
    McpServerConfig config = files.server("s", "Fake", {{"FAKE_SECRET", "plain-not-secret"}});
    config.env.emplace("TOKEN", ConfigValue::secret());
    // emplace would leave the existing plain value in place, so this key needs insert_or_assign.
    config.env.insert_or_assign("FAKE_SECRET", ConfigValue::secret());
    const SecretRow rows[] = {{"env", "FAKE_SECRET", "s3cr3t-value"}, {"env", "TOKEN", "abc"}};
    auto handle = ServerHandle::create(ResolvedServer(config, rows), std::nullopt, quick_options(), nullptr);

    auto echo = tool_on(handle, "echo");
    // The default call timeout plus kRunnerSlackMs, in milliseconds.
    EXPECT_EQ(echo->timeout_ms(), 65000u);
    EXPECT_EQ(text_of(execute(*echo, {{"text", "hello"}})), R"({"output":"hello"})");
    // The server's tool error is a result; its secret and the marker are rewritten.
    EXPECT_EQ(text_of(execute(*tool_on(handle, "leak"))), "{\"error\":\"key=*** [... cut]\"}");

    // The process id identifies the connection: the same id later means the server was not
    // restarted.
    const std::string pid = text_of(execute(*tool_on(handle, "pid")));
    // A JSON-RPC error reply keeps the connection: the same process answers next.
    EXPECT_EQ(text_of(execute(*tool_on(handle, "bad"))), "ToolError: the server returned an error (-32602): bad arguments");
    EXPECT_EQ(text_of(execute(*tool_on(handle, "pid"))), pid);

    // A server that exits mid-call loses the connection; the next call starts it again.
    auto lost = execute(*tool_on(handle, "exit"));
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().kind(), agent_tools::ToolError::Kind::Execution);
    // Compares only the beginning, so the test does not depend on the details that may follow.
    EXPECT_TRUE(lost.error().text().starts_with("connection to the server was lost")) << lost.error().text();
    const std::string restarted = text_of(execute(*tool_on(handle, "pid")));
    EXPECT_NE(restarted, pid);
    // One handshake for the first client and one after the exit. Both have id 1, so each client
    // numbers its requests from the start.
    EXPECT_EQ(count(files.log_text(), R"({"id":1,"jsonrpc":"2.0","method":"initialize")"), 2u);
    run(handle->shutdown());
}

// A time-out is not a Server error, so call drops the client and the next call gets a new process.
TEST(McpToolCalls, ATimedOutCallIsCancelledAndTheServerRestarted) {
    FakeServerFiles files;
    auto handle = ServerHandle::create(ResolvedServer(files.server("s", "Fake"), {}), std::nullopt, quick_options(), nullptr);
    const std::string pid = text_of(execute(*tool_on(handle, "pid")));
    // Only this call has a short limit: the test waits for it.
    auto timed_out = run(handle->call("silent", nlohmann::json::object(), 1s));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().display(), "the server did not answer within 1 s");
    // Request 1 was initialize and 2 the pid call, so the silent call is 3. The liveness check
    // between the two calls therefore takes no number.
    EXPECT_EQ(count(files.log_text(), R"("method":"notifications/cancelled","params":{"reason":"timed out","requestId":3})"),
              1u);
    EXPECT_NE(text_of(execute(*tool_on(handle, "pid"))), pid);
    run(handle->shutdown());
}

// Both calls find the slot empty. The one that gets the lock first connects, and the other waits
// in ensure and then finds that client alive.
TEST(McpToolCalls, TwoFirstCallsShareOneConnection) {
    FakeServerFiles files;
    auto handle = ServerHandle::create(ResolvedServer(files.server("s", "Fake"), {}), std::nullopt, quick_options(), nullptr);
    std::string a, b;
    // The coroutine reads its captures through the lambda object, so the lambda needs a name and
    // must outlive both coroutines.
    auto one = [&](std::string& out) -> boost::asio::awaitable<void> {
        auto r = co_await handle->call("pid", nlohmann::json::object(), 20s);
        out = r.has_value() ? r->text : r.error().display();
    };
    run(testing::both(one(a), one(b)));
    EXPECT_EQ(a, b);
    // Equal ids alone could not rule out a second handshake, so the log is counted as well.
    EXPECT_EQ(count(files.log_text(), "\"method\":\"initialize\""), 1u);
    run(handle->shutdown());
}

// A call that waited for the transport while another call's failure shut the client down
// must not go to the dead session: it sends on a new one.
TEST(McpToolCalls, ACallQueuedBehindAShutdownGoesToANewClient) {
    FakeServerFiles files;
    auto handle = ServerHandle::create(ResolvedServer(files.server("s", "Fake"), {}), std::nullopt, quick_options(), nullptr);
    // Connects beforehand, so both calls below begin with an open client and its process id is
    // known.
    auto first = run(handle->call("pid", nlohmann::json::object(), 20s));
    ASSERT_TRUE(first.has_value());
    const std::string old_pid = first->text;
    std::string silent, queued;
    // The tool name is taken by value, so the coroutine owns it while it is suspended.
    auto call = [&](std::string tool, std::chrono::milliseconds limit, std::string& out) -> boost::asio::awaitable<void> {
        auto r = co_await handle->call(tool, nlohmann::json::object(), limit);
        out = r.has_value() ? r->text : r.error().display();
    };
    // On one thread: "silent" takes the transport; "pid" then waits for it inside ensure's
    // liveness check; the time-out's shutdown queues before "pid" can send its call.
    run(testing::both(call("silent", 1s, silent), call("pid", 20s, queued)));
    EXPECT_EQ(silent, "the server did not answer within 1 s");
    // all_of is true for an empty string, so emptiness is checked on its own. Only digits means
    // that a process id came back and not an error text.
    EXPECT_FALSE(queued.empty());
    EXPECT_TRUE(std::all_of(queued.begin(), queued.end(), ::isdigit)) << queued;
    EXPECT_NE(queued, old_pid);
    run(handle->shutdown());
}

// The steps share one handle. The client opened by the second step does not exempt later calls:
// Deny is refused although the connection is open.
TEST(McpToolCalls, TheGateIsAskedBeforeEveryCall) {
    FakeServerFiles files;
    auto source = std::make_shared<FakeSource>();
    McpServerConfig config = files.server("srv", "Fake");
    auto handle = ServerHandle::create(ResolvedServer(config, {}), std::nullopt, quick_options(),
                                       std::make_shared<Gate>(source));
    auto echo = tool_on(handle, "echo");
    // The first part is how execute shows an McpError::config; the rest is the gate's own refusal
    // text.
    const std::string refusal =
        "ToolError: invalid server configuration: this MCP server is no longer trusted; decide again in Settings";
    struct Step {
        TrustDecision decision;
        std::string fingerprint;
        std::string expected;
    };
    const std::string fp = config.fingerprint();
    // The handle asks with the fingerprint of its configuration, so permission stored for another
    // fingerprint does not count.
    const Step steps[] = {
        {TrustDecision::Undecided, fp, refusal},
        {TrustDecision::AskEach, fp, R"({"output":"x"})"},
        {TrustDecision::Deny, fp, refusal},
        {TrustDecision::AllowTools, "another fingerprint", refusal},
        {TrustDecision::AllowTools, fp, R"({"output":"x"})"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(to_string(s.decision)));
        source->decide("srv", s.fingerprint, s.decision);
        EXPECT_EQ(text_of(execute(*echo, {{"text", "x"}})), s.expected);
    }
    // Refused calls connected nothing and sent nothing.
    EXPECT_EQ(count(files.log_text(), "\"method\":\"initialize\""), 1u);
    // Matches the two steps that expect an output.
    EXPECT_EQ(count(files.log_text(), "\"method\":\"tools/call\""), 2u);
    run(handle->shutdown());
}

// The empty name fails validate inside ensure, before connect. Had the command been run, it would
// have exited without a handshake and given another error, so the exact text shows where the call
// stopped.
TEST(McpToolCalls, InvalidConfigurationFailsInEnsureAndConnectsNothing) {
    McpServerConfig config;
    config.id = "x";
    config.name = "";
    config.command = "/bin/true";
    auto handle = ServerHandle::create(ResolvedServer(config, {}), std::nullopt, quick_options(), nullptr);
    auto out = execute(*tool_on(handle, "echo"));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text(),
              "invalid server configuration: the name must be 1 to 64 characters without control characters");
}

}  // namespace
}  // namespace agent_mcp
