/*
 * Starts a real McpServer on a loopback port and talks to it over HTTP, to check what the gateway
 * tests leave out: routing, status codes, the JSON-RPC envelope, the tool list and shutdown. A
 * test starts a server from a config, takes its url and posts to it; the reply is compared, and
 * where a tool ran, the events as well. The server object has to outlive the requests, since
 * dropping it closes the port.
 */
#include "agent_core/mcp_server/mcp_server.hpp"

#include <future>

#include "fixture.hpp"
#include "mivo_testing/raw_http.hpp"
#include "platform/http/client.hpp"

namespace agent_core::mcp_server::testing {
namespace {

namespace http = platform::http;
using agent_types::RunMode;

class EndpointTest : public ServerFixture {
protected:
    // status is set as soon as the head arrives. A failed reply with status 0 thus never got a
    // head, while one with a status broke off in its body.
    struct Reply {
        unsigned status = 0;
        std::string content_type;
        std::string body;
        bool failed = false;  // no answer: the connection broke
    };

    // The caller has to keep the returned object: a discarded one would take the endpoint down at
    // once.
    McpServer start(McpServerConfig c) {
        auto server = McpServer::start(rt_.executor(), std::move(c));
        EXPECT_TRUE(server.has_value());
        return std::move(server).value();
    }

    // A broken connection comes back as failed and does not fail the test here, because the
    // shutdown test expects one.
    Reply post(const std::string& url, std::string body, std::string method = "POST") {
        http::Request request;
        request.method = std::move(method);
        request.url = url;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = std::move(body);
        auto transfer = client_.start(std::move(request));
        EXPECT_TRUE(transfer.has_value());
        // The transfer is passed by value, so it lives in the coroutine's frame across both
        // awaits.
        auto read = [](http::Transfer t) -> boost::asio::awaitable<Reply> {
            Reply out;
            auto head = co_await t.head();
            if (!head.has_value()) {
                out.failed = true;
                co_return out;
            }
            out.status = head->status;
            out.content_type = std::string(head->header("content-type").value_or(""));
            auto body = co_await t.read_all();
            if (!body.has_value()) out.failed = true;
            else out.body = std::move(body).value();
            co_return out;
        };
        return rt_.block_on(read(std::move(transfer).value()));
    }
    // Expects 200 even for a JSON-RPC error, which travels in the body. A body that is no JSON
    // gives a discarded value instead of an exception, so the caller's comparison fails.
    json rpc(const std::string& url, const json& message) {
        Reply r = post(url, message.dump());
        EXPECT_EQ(r.status, 200u) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    static std::vector<std::string> tool_names(const json& result) {
        std::vector<std::string> names;
        for (const json& t : result["result"]["tools"]) names.push_back(t["name"].get<std::string>());
        return names;
    }

    http::Client client_ = [] {
        http::ClientSettings s;
        s.direct = true;
        return http::Client::create(s).value();
    }();
};

// Each request is turned away at the first check it fails: the path gives 404, then the method
// 405, then the body 413 or 400.
TEST_F(EndpointTest, RouteTableAnswersInPathMethodBodyOrder) {
    McpServer server = start(config());
    const std::string url = server.url();
    const std::string base = url.substr(0, url.find("/m/"));
    std::string other = url;
    // Changes the last character to a different one of the same kind, so the token keeps its
    // length but no longer matches.
    other.back() = other.back() == '0' ? '1' : '0';
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

    // 3 for "/m/" and 64 for the token.
    ASSERT_EQ(url.size(), base.size() + 3 + 64);
    struct Case {
        const char* name;
        std::string url, method, body;
        unsigned status;
        std::string body_want;  // exact, or "*" for any
    };
    // A message without an id, and likewise a batch, gets 202 and an empty body, even for
    // initialize. An id of null does count as an id and is echoed, as is 2.5. A body of kBodyLimit
    // spaces fails as JSON and not by size, which shows that it was read to the end; one more byte
    // gives 413.
    const Case cases[] = {
        {"another token", other, "POST", ping, 404, R"({"error":"not found"})"},
        {"a slash added", url + "/", "POST", ping, 404, R"({"error":"not found"})"},
        {"no token", base + "/m/", "POST", ping, 404, R"({"error":"not found"})"},
        {"query string ignored", url + "?x=1", "POST", ping, 200, "*"},
        {"GET", url, "GET", "", 405, R"({"error":"no server-push stream"})"},
        {"PUT", url, "PUT", ping, 405, R"({"error":"method not allowed"})"},
        {"DELETE", url, "DELETE", "", 405, R"({"error":"method not allowed"})"},
        {"wrong path wins over a wrong method", other, "PUT", ping, 404, R"({"error":"not found"})"},
        {"exactly 8 MiB is read", url, "POST", std::string(kBodyLimit, ' '), 400, R"({"error":"invalid JSON"})"},
        {"one byte more", url, "POST", std::string(kBodyLimit + 1, ' '), 413, R"({"error":"request too large"})"},
        {"not JSON", url, "POST", "{", 400, R"({"error":"invalid JSON"})"},
        {"a notification", url, "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
        {"initialize without id", url, "POST", R"({"jsonrpc":"2.0","method":"initialize"})", 202, ""},
        {"a batch", url, "POST", "[" + ping + "]", 202, ""},
        {"ping", url, "POST", ping, 200, R"({"error":{"code":-32601,"message":"unknown method ping"},"id":1,"jsonrpc":"2.0"})"},
        {"no method", url, "POST", R"({"id":"a"})", 200,
         R"({"error":{"code":-32601,"message":"unknown method "},"id":"a","jsonrpc":"2.0"})"},
        {"a method that is no string", url, "POST", R"({"id":null,"method":7})", 200,
         R"({"error":{"code":-32601,"message":"unknown method "},"id":null,"jsonrpc":"2.0"})"},
        {"discovery", url, "POST", R"({"id":2.5,"method":"server/discover"})", 200,
         R"({"error":{"code":-32601,"message":"unknown method server/discover"},"id":2.5,"jsonrpc":"2.0"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = post(c.url, c.body, c.method);
        EXPECT_EQ(r.status, c.status);
        if (c.body_want != "*") {
            EXPECT_EQ(r.body, c.body_want);
        }
        // A 202 has no body and therefore no content type.
        EXPECT_EQ(r.content_type, c.status == 202 ? "" : "application/json");
    }
}

// The port is open to every local user: a wrong token is answered from the head, whatever body
// it says follows, and that body is never read.
TEST_F(EndpointTest, AStrangerIsAnsweredFromItsHead) {
    McpServer server = start(config());
    const std::string rest = server.url().substr(std::string("http://127.0.0.1:").size());
    // With the scheme and host cut off, "PORT/m/TOKEN" is left: the part before the first slash is
    // the port, the rest the path.
    const std::string port = rest.substr(0, rest.find('/'));
    std::string path = rest.substr(port.size());
    path.back() = path.back() == '0' ? '1' : '0';
    // Announces kBodyLimit bytes but sends 1000. A server that waited for the body would not
    // answer, and the length is just within the limit, so the 404 can't be a matter of size.
    const std::string got = mivo_testing::raw_exchange(
        static_cast<unsigned short>(std::stoi(port)),
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBodyLimit) + "\r\n\r\n" +
            std::string(1000, '{'));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 404")) << got;
    EXPECT_TRUE(got.ends_with(R"({"error":"not found"})")) << got;
}

// A version that is missing or not a string falls back to 2025-06-18.
TEST_F(EndpointTest, InitializeEchoesAStringProtocolVersion) {
    McpServer server = start(config());
    struct Case {
        json params;
        std::string want;
    };
    const Case cases[] = {
        {json{{"protocolVersion", "2025-11-25"}}, "2025-11-25"},
        {json{{"protocolVersion", 3}}, "2025-06-18"},
        {json(), "2025-06-18"},
    };
    for (const Case& c : cases) {
        json message = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}};
        // A null in the table means that the message has no params key at all.
        if (!c.params.is_null()) message["params"] = c.params;
        json got = rpc(server.url(), message);
        EXPECT_EQ(got["result"], (json{{"capabilities", {{"tools", json::object()}}},
                                       {"protocolVersion", c.want},
                                       {"serverInfo", {{"name", "mivo"}, {"version", "5.15.28"}}}}));
        // An id of 0 must be treated like any other and not as missing.
        EXPECT_EQ(got["id"], 0);
    }
}

// The list offers only what the mode and the project's trust allow; the gateway tests check that a
// call to a tool left out is refused too.
TEST_F(EndpointTest, ToolsListFollowsModeTrustAndPlan) {
    const std::vector<std::string> changing = {"edit_file",     "write_file",    "run_command",  "run_tests",
                                               "process_start", "process_write", "process_output", "process_list",
                                               "process_stop",  "process_close", "generate_image"};
    auto has = [](const std::vector<std::string>& names, std::string_view n) {
        return std::ranges::find(names, n) != names.end();
    };
    const json list = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}};
    {
        McpServer server = start(config(RunMode::Agent, true));
        json got = rpc(server.url(), list);
        auto names = tool_names(got);
        EXPECT_TRUE(has(names, "read_file"));
        EXPECT_TRUE(has(names, "write_file"));
        EXPECT_TRUE(has(names, "run_command"));
        EXPECT_TRUE(std::ranges::is_sorted(names));
        const json& first = got["result"]["tools"][0];
        EXPECT_TRUE(first.contains("description"));
        EXPECT_TRUE(first.contains("inputSchema"));
    }
    // Without trust the mode makes no difference: even Agent and Build must not list a tool that
    // changes files or runs processes.
    for (RunMode mode : {RunMode::Ask, RunMode::Plan, RunMode::Agent, RunMode::Build}) {
        SCOPED_TRACE(agent_types::to_string(mode));
        McpServer server = start(config(mode, false));
        auto names = tool_names(rpc(server.url(), list));
        for (const std::string& n : changing) EXPECT_FALSE(has(names, n)) << n;
    }
    // Trust does not widen Plan mode to commands. The tools that only look at processes, such as
    // process_list, are left out along with those that start them.
    McpServer plan = start(config(RunMode::Plan, true));
    auto names = tool_names(rpc(plan.url(), list));
    EXPECT_TRUE(has(names, "read_file"));
    for (std::string_view n : {"run_command", "process_start", "process_write", "process_output", "process_list",
                               "process_stop", "process_close"})
        EXPECT_FALSE(has(names, n)) << n;
}

TEST_F(EndpointTest, ToolsCallAnswersWithTheToolResult) {
    add_tool("echo", agent_policy::ToolClass::Read, echo());
    McpServer server = start(config());
    json got = rpc(server.url(), {{"jsonrpc", "2.0"},
                                  {"id", "c1"},
                                  {"method", "tools/call"},
                                  {"params", {{"name", "echo"}, {"arguments", {{"q", 1}}}, {"_meta", {{"claudecode/toolUseId", "toolu_9"}}}}}});
    // The tool's output is JSON within JSON: it is serialized into the text field, so the inner
    // quotes are part of a string. The id is echoed as the string it was sent as.
    EXPECT_EQ(got, (json{{"id", "c1"},
                         {"jsonrpc", "2.0"},
                         {"result", {{"content", {{{"type", "text"}, {"text", R"({"input":{"q":1}})"}}}}, {"isError", false}}}}));
    auto events = drain();
    ASSERT_EQ(types_of(events), (std::vector<std::string>{"tool_start", "tool_end"}));
    // Shows that the id in _meta survives the way through HTTP to the events.
    EXPECT_EQ(events[0].get_if<agent_types::events::ToolStart>()->tool_call_id, "toolu_9");
}

TEST_F(EndpointTest, DroppingTheServerEndsACallThatWaitsForApproval) {
    auto tool = add_tool("mcp__docs__search", agent_policy::ToolClass::Mcp, echo());
    // Neither trusted nor given a setting of its own, so the call has to stop and ask.
    tool->origin_ = agent_tools::ExternalOrigin{"srv", "docs", "search", "stdio", "user", false, std::nullopt};
    // Held in an optional so that reset() can destroy it in the middle of the test.
    std::optional<McpServer> server = start(config());
    const std::string url = server->url();
    auto pending = std::async(std::launch::async, [&] {
        return post(url, json{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", "mcp__docs__search"}}}}.dump());
    });
    // Waiting for the question makes sure that the call is inside the server before it is dropped;
    // otherwise the reset could come before the request.
    AgentEvent asked = next_event();
    ASSERT_EQ(asked.type(), "approval_required");
    // Nobody ever answers the question, so it is the destruction alone that must end the waiting
    // call.
    server.reset();
    Reply r = pending.get();
    EXPECT_TRUE(r.failed);
    // Not even a head was sent: the client sees a broken connection, not an error reply.
    EXPECT_EQ(r.status, 0u);
    EXPECT_TRUE(post(url, "{}").failed);  // the port is closed
}

}  // namespace
}  // namespace agent_core::mcp_server::testing
