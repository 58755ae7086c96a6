// The transports against a real MCP server from third_party. Each test runs itself again in
// a private network namespace with only loopback up and a temporary HOME, so the server can
// neither reach nor be reached from outside this machine, nor touch the user's files.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_mcp/http.hpp"
#include "agent_mcp/rpc.hpp"
#include "agent_mcp/stdio.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/process/process.hpp"
#include "test_support.hpp"

namespace agent_mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::expect_eq;
using testing_support::expect_true;
using testing_support::run_async;
using testing_support::unused_loopback_port;
using Outcome = mivo::Result<json, McpError>;

// The comma expression runs ignore_sigpipe() while static objects are set up, before main starts a
// test. A write to a pipe or socket whose reader has gone then fails with an error instead of
// ending the whole test process.
const bool kSigpipeIgnored = (platform::process::ignore_sigpipe(), true);

// For the requests that are meant to succeed. The slow call in the HTTP test passes its own, much
// shorter limit.
constexpr std::chrono::milliseconds kPatient = 60s;
// Set by the shell command in run_in_namespace. Only its presence is tested, so the value 1
// carries no meaning.
constexpr const char* kInsideVariable = "MIVO_MCP_TEST_NETNS";

std::filesystem::path everything_server() {
    return std::filesystem::path(MIVO_THIRD_PARTY_DIR) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// Looks through PATH entry by entry; an unset PATH finds nothing. Empty entries are skipped rather
// than read as the current directory.
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        // For "/usr/bin:/bin" the colon is at 8, so the first directory is "/usr/bin" and "/bin"
        // remains. The next search gives npos: substr then takes all that is left, and rest
        // becomes empty, which ends the loop.
        const std::size_t colon = rest.find(':');
        const std::filesystem::path dir(std::string(rest.substr(0, colon)));
        if (!dir.empty() && ::access((dir / program).c_str(), X_OK) == 0)
            return true;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return false;
}

// Stops the recursion: the inner run sees the variable and goes on to the test body instead of
// starting yet another copy.
bool inside_namespace() { return std::getenv(kInsideVariable) != nullptr; }

// Runs the current test again inside `unshare -n`; its verdict becomes this test's.
void run_in_namespace() {
    // GTEST_SKIP returns from this function only. The tests call it as "return
    // run_in_namespace()", so that a skip here ends the test as well.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a private network namespace";
    if (!on_path("node"))
        GTEST_SKIP() << "node is not installed";
    if (!std::filesystem::exists(everything_server()))
        GTEST_SKIP() << "the third_party npm packages are not installed (scripts/install-deps)";
    if (!on_path("unshare") || !on_path("ip"))
        GTEST_SKIP() << "needs unshare and ip";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Gives for example "RealServers.EverythingOverStdio", so the inner run holds exactly one
    // test. The searches for "1 test" below depend on that.
    const std::string filter = fmt::format("{}.{}", info->test_suite_name(), info->name());
    mivo_testing::TempDir home("mcp-home");
    // Resolved here, because inside the shell command /proc/self would name a different process.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // A new network namespace starts with loopback down, so it is brought up first, and && keeps
    // the test from running without it. The exec lets the test replace the shell, and 2>&1 is
    // needed because popen reads only standard output.
    const std::string command =
        fmt::format("unshare -n sh -c 'ip link set lo up && exec env HOME={} {}=1 {} --gtest_filter={}' 2>&1",
                    home.path().string(), kInsideVariable, self, filter);
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[4096];
    // Reads until the child closes its output. Calling pclose before that could leave the child
    // writing to a pipe that nobody reads.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        output.append(buf, n);
    const int status = ::pclose(pipe);
    // Checked before the verdict, because a run whose only test was skipped also exits with 0 and
    // would otherwise be reported as a failure for lack of the PASSED line.
    if (output.find("[  SKIPPED ] 1 test") != std::string::npos)
        GTEST_SKIP() << "skipped in the namespace:\n" << output;
    // Exit code 0 is not enough: a filter that matches no test gives it too. The PASSED line
    // proves that the one test really ran.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                output.find("[  PASSED  ] 1 test") != std::string::npos)
        << output;
}

// Gives an empty string for an error, a missing "content" or an empty one. The callers search for
// non-empty text, so these cases fail their expectation. The contains() check must come first, as
// operator[] on a const json needs the key to exist.
std::string first_text(const Outcome& result) {
    if (!result.has_value() || !result->contains("content") || (*result)["content"].empty())
        return {};
    return (*result)["content"][0].value("text", "");
}

bool lists_tool(const Outcome& listed, std::string_view name) {
    if (!listed.has_value() || !listed->contains("tools"))
        return false;
    for (const json& tool : (*listed)["tools"])
        if (tool.value("name", "") == name)
            return true;
    return false;
}

TEST(RealServers, EverythingOverStdio) {
    if (!inside_namespace())
        return run_in_namespace();
    // Carries the outcomes out of the coroutine. The ASSERT macros use a plain return, which a
    // coroutine does not allow, so the checks wait until run_async is done and failures inside are
    // thrown.
    struct Got {
        Outcome init;
        Outcome listed;
        Outcome echoed;
    };
    auto got = run_async([&](asio::any_io_executor ex) -> asio::awaitable<Got> {
        agent_sandbox::ServiceSpec spec;
        spec.program = "node";
        spec.args = {everything_server().string(), "stdio"};
        spec.env = agent_sandbox::base_os_env();
        auto started = StdioTransport::start(spec, {}, ex);
        if (!started.has_value())
            throw std::runtime_error(started.error().display());
        StdioTransport transport = std::move(started).value();
        Outcome init = co_await transport.request("initialize", rpc::initialize_params(), kPatient);
        // The protocol's handshake order: the initialize reply first, then this notification, and
        // only then ordinary requests.
        auto notified = co_await transport.notify("notifications/initialized", json::object());
        expect_true(notified.has_value());
        Outcome listed = co_await transport.request("tools/list", json::object(), kPatient);
        const json echo = {{"name", "echo"}, {"arguments", {{"message", "over a pipe"}}}};
        Outcome echoed = co_await transport.request("tools/call", echo, kPatient);
        co_await transport.close();
        expect_true(!transport.is_running());
        co_return Got{std::move(init), std::move(listed), std::move(echoed)};
    });
    ASSERT_TRUE(got.init.has_value()) << got.init.error().display();
    EXPECT_EQ((*got.init)["protocolVersion"], "2025-06-18");
    EXPECT_TRUE(lists_tool(got.listed, "echo"));
    // A substring search, so the server may put words of its own around the echoed message.
    EXPECT_NE(first_text(got.echoed).find("over a pipe"), std::string::npos);
}

// One connection attempt on a fresh socket, closed again at once; a refused connection gives
// false.
bool accepts(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

TEST(RealServers, EverythingOverStreamableHttp) {
    if (!inside_namespace())
        return run_in_namespace();
    const unsigned short port = unused_loopback_port();
    struct Got {
        Outcome init;
        std::optional<std::string> session;
        Outcome echoed;
        Outcome slow;
    };
    auto got = run_async([&](asio::any_io_executor ex) -> asio::awaitable<Got> {
        agent_sandbox::ServiceSpec spec;
        spec.program = "node";
        spec.args = {everything_server().string(), "streamableHttp"};
        spec.env = agent_sandbox::base_os_env();
        // The server takes its port from the environment, and it must be the one in the URL given
        // to HttpTransport below.
        spec.env.emplace_back("PORT", std::to_string(port));
        auto server = agent_sandbox::ServiceProcess::spawn(spec, ex);
        if (!server.has_value())
            throw std::runtime_error(message(server.error()));
        // The process exists before it listens, so the port is probed up to 3000 times, 20 ms
        // apart, about 60 s in all. If it never opens, the loop just ends and the initialize
        // request reports the failure.
        for (int i = 0; i < 3000 && !accepts(port); ++i)
            std::this_thread::sleep_for(20ms);
        auto made = HttpTransport::create(fmt::format("http://127.0.0.1:{}/mcp", port), {}, {}, 10s);
        if (!made.has_value())
            throw std::runtime_error(made.error().display());
        HttpTransport transport = std::move(made).value();
        Outcome init = co_await transport.request("initialize", rpc::initialize_params(), kPatient);
        std::optional<std::string> session = transport.session_id();
        // Set before the next message, since streamable HTTP wants the agreed version on what
        // follows initialize.
        transport.set_protocol(std::string(rpc::kProtocolVersion));
        auto notified = co_await transport.notify("notifications/initialized", json::object());
        expect_true(notified.has_value(), notified.has_value() ? "" : notified.error().display());
        const json echo = {{"name", "echo"}, {"arguments", {{"message", "over http"}}}};
        Outcome echoed = co_await transport.request("tools/call", echo, kPatient);
        const json slow_call = {{"name", "trigger-long-running-operation"}, {"arguments", {{"duration", 30}, {"steps", 3}}}};
        // The operation is asked to take 30 s but gets 2 s, so it can only end in a timeout. It
        // comes last, so no other request has to share the server with it.
        Outcome slow = co_await transport.request("tools/call", slow_call, 2s);
        // Closed while the server is still alive, so that the transport can still reach it; the
        // kill comes after.
        co_await transport.close();
        server->kill();
        co_return Got{std::move(init), std::move(session), std::move(echoed), std::move(slow)};
    });
    ASSERT_TRUE(got.init.has_value()) << got.init.error().display();
    EXPECT_EQ((*got.init)["protocolVersion"], "2025-06-18");
    ASSERT_TRUE(got.session.has_value());
    EXPECT_FALSE(got.session->empty());
    EXPECT_NE(first_text(got.echoed).find("over http"), std::string::npos)
        << (got.echoed.has_value() ? got.echoed->dump() : got.echoed.error().display());
    ASSERT_FALSE(got.slow.has_value());
    // The error holds whole seconds, so the 2s limit must come back as 2.
    EXPECT_EQ(got.slow.error(), McpError::timeout(2));
}

}  // namespace
}  // namespace agent_mcp
