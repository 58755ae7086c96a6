// The fake servers of testing/ (the stdio program, the loopback HTTP server plain and over
// TLS) join one run through prepare_run, and their tools' calls pass the gate.

#include <gtest/gtest.h>

#include "agent_mcp/manager.hpp"
#include "agent_mcp/tool.hpp"
#include "mcp_test_support.hpp"
#include "mivo_testing/fake_mcp_http_server.hpp"

namespace agent_mcp {
namespace {

using testing::FakeSource;
using testing::run;

// MIVO_BIN_DIR names the directory of the built programs. Without it the path is relative, so the
// test then depends on the working directory it is started from.
std::filesystem::path fake_stdio_program() {
    const char* dir = std::getenv("MIVO_BIN_DIR");
    return (dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path("bin")) / "mivo-fake-mcp-stdio";
}

McpServerConfig remote(std::string id, std::string name, std::string url) {
    McpServerConfig c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.transport = TransportKind::Http;
    c.url = std::move(url);
    return c;
}

TEST(FakeServerRuns, StdioPlainHttpAndTlsServersJoinOneRun) {
    // The two HTTP servers differ in reply style as well as in transport, so one run covers plain
    // JSON replies and event streams.
    mivo_testing::FakeMcpHttpServer plain({mivo_testing::FakeMcpHttpServer::Transport::Plain,
                                           mivo_testing::FakeMcpHttpServer::Style::Json, "plain-session"});
    mivo_testing::FakeMcpHttpServer tls({mivo_testing::FakeMcpHttpServer::Transport::Tls,
                                         mivo_testing::FakeMcpHttpServer::Style::EventStream, "tls-session"});
    auto source = std::make_shared<FakeSource>();
    McpServerConfig stdio;
    // The transport is left at its default, and the command below is what gets started.
    stdio.id = "stdio";
    stdio.name = "Local";
    stdio.command = fake_stdio_program().string();
    source->add(stdio, TrustDecision::AskEach);
    McpServerConfig with_header = remote("plain", "Plain", plain.url());
    // The configuration says just that this header is a secret. Its value comes from the row
    // handed to the source, and the two are joined by kind and name.
    with_header.headers.emplace("X-Api-Key", ConfigValue::secret());
    source->add(with_header, TrustDecision::AskEach, {}, {{"header", "X-Api-Key", "key-0123456789"}});
    source->add(remote("tls", "Secure", tls.url()), TrustDecision::AllowTools);

    McpOptions options;
    // The TLS server's certificate is not signed by an authority the client knows by default.
    // Without this bundle the third server would fail to connect.
    options.http.ca_bundle = tls.ca_bundle();
    auto manager = McpManager::with_options(source, options);
    std::vector<std::string> heard;
    manager->subscribe(std::make_shared<const McpListener>([&](const std::string& id) { heard.push_back(id); }));
    agent_policy::McpPolicy policy;
    // "streamable-http" admits the plain and the TLS server alike. This is the policy's word for
    // the transport and differs from the "https" label checked on the tool below.
    policy.transports = {"stdio", "streamable-http"};
    McpRunSet set = run(manager->prepare_run(policy, std::nullopt));

    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(set.notices.empty()) << set.notices.front();
    std::vector<std::string> names;
    for (const auto& t : set.tools) names.emplace_back(t->name());
    // The middle part comes from the server's name in lower case and not from its id: the server
    // with id "tls" appears as "secure". The order matters too, since set.tools[2] is used below
    // as the TLS server's tool.
    EXPECT_EQ(names, (std::vector<std::string>{"mcp__local__echo", "mcp__plain__echo", "mcp__secure__echo"}));
    for (const char* id : {"stdio", "plain", "tls"}) EXPECT_EQ(manager->status_of(id).state, ServerState::Connected) << id;
    // Three servers with two changes each make six calls of the listener.
    EXPECT_EQ(heard.size(), 6u);  // connecting and connected, per server

    // Stops the test here when a tool is missing, before index 2 is read.
    ASSERT_EQ(set.tools.size(), 3u);
    EXPECT_EQ(set.tools[2]->external()->transport, "https");
    for (const auto& t : set.tools) {
        SCOPED_TRACE(std::string(t->name()));
        // The text holds U+2026, a single character of three bytes, and comes back as three ASCII
        // dots, so the output is not a byte-for-byte echo.
        auto out = run(t->execute({{"text", "hello [\xE2\x80\xA6]"}}, std::nullopt, {}));
        ASSERT_TRUE(out.has_value()) << out.error().text();
        EXPECT_EQ(out->dump(), R"({"output":"hello [...]"})");
    }
    // The configured header (its secret filled in) and the session went with the call.
    const auto requests = plain.requests();
    // back() needs at least one request, hence the assertion.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("x-api-key"), "key-0123456789");
    EXPECT_EQ(requests.back().header("mcp-session-id"), "plain-session");

    // Trust withdrawn while the run goes on: the next call is refused and sends nothing.
    const std::size_t before = tls.requests().size();
    // The new decision still says AllowTools, but for another fingerprint. That alone must refuse
    // the call, which shows that the gate asks for the current trust on each call and compares
    // fingerprints, and does not rely on the answer from when the run began.
    source->decide("tls", "another fingerprint", TrustDecision::AllowTools);
    auto refused = run(set.tools[2]->execute({{"text", "x"}}, std::nullopt, {}));
    ASSERT_FALSE(refused.has_value());
    // An unchanged count proves that the refusal happened before any traffic, and not through an
    // error from the server.
    EXPECT_EQ(tls.requests().size(), before);
    for (const auto& t : set.tools) run(t->handle()->shutdown());
}

// The version the server answered goes on every later POST.
TEST(FakeServerRuns, TheNegotiatedVersionGoesWithEveryLaterRequest) {
    // The handler takes over just the initialize reply and returns no value for the rest, which
    // leaves those requests to the server's built-in answers.
    mivo_testing::FakeMcpHttpServer server;
    server.set_handler([&](const mivo_testing::RecordedRequest& request, std::size_t) -> std::optional<mivo_testing::McpHttpReply> {
        nlohmann::json body = mivo_testing::body_json(request);
        // value() throws on JSON that is not an object, so the type is tested first.
        if (body.is_object() && body.value("method", "") == "initialize") {
            auto reply = server.result_reply(body["id"], {{"protocolVersion", "2025-03-26"}});
            // The session id is needed for the end of the test: shutdown has a session to end and
            // so sends the DELETE.
            reply.headers.emplace_back("mcp-session-id", "s-1");
            return reply;
        }
        return std::nullopt;
    });
    auto handle = ServerHandle::create(ResolvedServer(remote("h", "H", server.url()), {}), std::nullopt, {}, nullptr);
    // This one call also performs the handshake, so initialize and initialized come before
    // tools/list in the record.
    auto tools = run(handle->list_tools());
    ASSERT_TRUE(tools.has_value()) << tools.error().display();
    // Must come before the requests are read, or the DELETE would be missing from them.
    run(handle->shutdown());
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 4u);  // initialize, initialized, tools/list, DELETE
    // No version has been agreed on when initialize is sent, so the header must be absent.
    EXPECT_EQ(requests[0].header("mcp-protocol-version"), std::nullopt);
    // The bound i + 1 < size leaves out the last request, the DELETE. With four requests, i takes
    // the values 1 and 2.
    for (std::size_t i = 1; i + 1 < requests.size(); ++i) {  // every POST after the first
        SCOPED_TRACE(requests[i].method + " " + requests[i].body);
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].header("mcp-protocol-version"), "2025-03-26");
    }
    EXPECT_EQ(requests.back().method, "DELETE");
}

}  // namespace
}  // namespace agent_mcp
