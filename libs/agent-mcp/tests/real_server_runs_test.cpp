// The published reference MCP servers (from third_party/node_modules) join a run through
// prepare_run, over stdio and over streamable HTTP. The test runs itself again inside a
// network namespace of its own (`unshare -n`, only loopback up) with a temporary HOME, so
// nothing the servers do can leave the machine. Skipped when node or the packages are missing.

#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "agent_mcp/manager.hpp"
#include "agent_mcp/tool.hpp"
#include "agent_sandbox/service_process.hpp"
#include "mcp_test_support.hpp"

namespace agent_mcp {
namespace {

using namespace std::chrono_literals;
using testing::FakeSource;
using testing::run;

// In the test's own network namespace no listener of the host can occupy this port, so a fixed
// number will do.
constexpr int kHttpPort = 3917;

// Both servers' entry scripts must exist, otherwise the result is empty and the test is skipped.
// With the error_code overloads a folder that can't be examined counts as missing instead of
// throwing.
std::optional<std::filesystem::path> packages_dir() {
    const std::filesystem::path dir = std::filesystem::path(MIVO_THIRD_PARTY_DIR) / "node_modules/@modelcontextprotocol";
    std::error_code ec;
    if (std::filesystem::exists(dir / "server-everything/dist/index.js", ec) &&
        std::filesystem::exists(dir / "server-filesystem/dist/index.js", ec))
        return std::filesystem::weakly_canonical(dir, ec);
    return std::nullopt;
}

// Looks in fixed folders instead of PATH and returns the first hit as an absolute path, so
// /usr/bin wins over /usr/local/bin.
std::optional<std::string> node_program() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/node";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// Makes one connection attempt over loopback and closes it at once. No data is sent, and a failure
// to create the socket counts as no answer.
bool port_answers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address must be in network byte order: 3917 is 0x0F4D and is stored as the bytes 0F
    // 4D on any machine.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Leaves the transport at its default, which the servers built here use as stdio; the HTTP
// server's config is filled in separately.
McpServerConfig node_server(std::string id, std::string name, const std::string& node, std::vector<std::string> args) {
    McpServerConfig c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.command = node;
    c.args = std::move(args);
    return c;
}

// Puts both outcomes into one string. An error reported by the tool itself stays JSON
// ({"error":...}), while a failed call starts with "ToolError: ", so checks can tell the two
// apart.
std::string output_of(const agent_tools::ToolOutput& out) {
    return out.has_value() ? out->dump() : "ToolError: " + out.error().text();
}

// The body, inside the namespace: the empty text on success, else what failed.
std::string exercise(const std::filesystem::path& packages, const std::string& node) {
    // The filesystem server is given this folder as its argument, so inside.txt must be readable
    // through it and /etc/hostname must not.
    mivo_testing::TempDir shared("mivo-mcp-files");
    shared.write("inside.txt", "inside text");

    const std::string everything = (packages / "server-everything/dist/index.js").string();
    const std::string filesystem = (packages / "server-filesystem/dist/index.js").string();

    // The HTTP server, started by hand as a user would run it.
    agent_sandbox::ServiceSpec spec;
    spec.program = node;
    spec.args = {everything, "streamableHttp"};
    spec.env = agent_sandbox::base_os_env();
    // Ties the server to the port that is polled below and that the remote URL names.
    spec.env.emplace_back("PORT", std::to_string(kHttpPort));
    auto http_server = agent_sandbox::ServiceProcess::spawn(spec, testing::test_context().get_executor());
    if (!http_server.has_value()) return "the HTTP server did not start";
    // Up to 600 tries with 100 ms between them allow about a minute for startup, and the first
    // answer ends the wait. The loop can also end by running out, hence the check after it.
    for (int i = 0; i < 600 && !port_answers(kHttpPort); ++i) std::this_thread::sleep_for(100ms);
    if (!port_answers(kHttpPort)) return "the HTTP server never listened: " + http_server->stderr_text();

    auto source = std::make_shared<FakeSource>();
    McpServerConfig stdio_everything = node_server("ev", "Everything", node, {everything, "stdio"});
    // The config holds only the secret mark; the row passed to add supplies the value. The child
    // needs the real value in its environment, so that get-env prints it and the redaction has
    // something to replace.
    stdio_everything.env.emplace("MIVO_TEST_SECRET", ConfigValue::secret());
    source->add(stdio_everything, TrustDecision::AllowTools, {}, {{"env", "MIVO_TEST_SECRET", "hush-hush-value"}});
    source->add(node_server("fs", "Files", node, {filesystem, shared.path().string()}), TrustDecision::AskEach);
    McpServerConfig remote;
    remote.id = "remote";
    remote.name = "Everything over HTTP";
    remote.transport = TransportKind::Http;
    remote.url = "http://127.0.0.1:" + std::to_string(kHttpPort) + "/mcp";
    source->add(remote, TrustDecision::AskEach);

    McpOptions options;
    auto manager = McpManager::with_options(source, options);
    std::vector<std::string> heard;
    // Subscribed before prepare_run, since a later listener would miss the connects. The lambda
    // borrows manager and heard by reference, so the manager does not end up owning itself, and
    // both must outlive the calls.
    manager->subscribe(std::make_shared<const McpListener>([&](const std::string& id) {
        heard.push_back(id + "=" + std::string(to_string(manager->status_of(id).state)));
    }));
    agent_policy::McpPolicy policy;
    policy.transports = {"stdio", "http"};
    McpRunSet set = run(manager->prepare_run(policy, std::nullopt));

    std::string problems;
    // Collects failures instead of stopping, so one run reports them all; the returned text is
    // what the test compares with the empty string.
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) problems += what + "\n";
    };
    // Any notice counts as a failure, because all three servers are expected to join without
    // trouble.
    for (const auto& notice : set.notices) problems += "notice: " + notice + "\n";
    // The pointer is borrowed from set.tools and is null when no tool has that name, so each use
    // below is guarded after the missing tool is recorded.
    auto find = [&](std::string_view name) -> const McpTool* {
        for (const auto& t : set.tools)
            if (t->name() == name) return t.get();
        return nullptr;
    };
    for (const char* id : {"ev", "fs", "remote"}) {
        expect(manager->status_of(id).state == ServerState::Connected, std::string(id) + " is not connected");
        expect(std::find(heard.begin(), heard.end(), std::string(id) + "=connected") != heard.end(),
               std::string(id) + ": no listener heard it connect");
    }

    const McpTool* echo = find("mcp__everything__echo");
    expect(echo != nullptr, "no mcp__everything__echo");
    if (echo) {
        expect(echo->external()->trusted_tools, "allow_tools does not mark the tools trusted");
        // The message carries a real ellipsis character after a bracket and must come back as
        // three plain dots: "[… x]" becomes "[... x]". Server text thus can't imitate a marker
        // written with that character.
        const std::string out = output_of(run(echo->execute({{"message", "hi [\xE2\x80\xA6 x]"}}, std::nullopt, {})));
        expect(out == R"({"output":"Echo: hi [... x]"})", "stdio echo: " + out);
    }
    const McpTool* env = find("mcp__everything__get-env");
    expect(env != nullptr, "no mcp__everything__get-env");
    if (env) {
        const std::string out = output_of(run(env->execute(nlohmann::json::object(), std::nullopt, {})));
        // The variable's name must appear, which proves that it reached the child, with *** shown
        // and the value itself nowhere in the output.
        expect(out.find("MIVO_TEST_SECRET") != std::string::npos && out.find("***") != std::string::npos &&
                   out.find("hush-hush-value") == std::string::npos,
               "get-env does not show the secret redacted: " + out.substr(0, 400));
        expect(out.find("MIVO_PARENT_ONLY") == std::string::npos, "the child inherited the parent's environment");
    }
    const McpTool* read = find("mcp__files__read_text_file");
    expect(read != nullptr, "no mcp__files__read_text_file");
    if (read) {
        const std::string inside = output_of(
            run(read->execute({{"path", (shared.path() / "inside.txt").string()}}, std::nullopt, {})));
        expect(inside == R"({"output":"inside text"})", "filesystem inside: " + inside);
        // The refusal must come from the server as a tool error, so the text has to start with the
        // JSON error member and not with "ToolError: ".
        const std::string outside = output_of(run(read->execute({{"path", "/etc/hostname"}}, std::nullopt, {})));
        expect(outside.starts_with(R"({"error":)"), "filesystem outside its folder: " + outside);
    }
    const McpTool* remote_echo = find("mcp__everything_over_http__echo");
    expect(remote_echo != nullptr, "no mcp__everything_over_http__echo");
    if (remote_echo) {
        expect(remote_echo->external()->transport == "http", "the HTTP server's label");
        const std::string out = output_of(run(remote_echo->execute({{"message", "over http"}}, std::nullopt, {})));
        expect(out == R"({"output":"Echo: over http"})", "http echo: " + out);
    }

    // A changed fingerprint drops the server from the next run.
    McpServerConfig edited = stdio_everything;
    edited.args.push_back("--edited");
    // The extra argument changes the fingerprint, and the decision is now stored under the new
    // one. The connected tool still belongs to the old config, so decision_now finds a mismatch
    // and answers Undecided, and the call is refused even though the stored decision is
    // AllowTools.
    source->decide("ev", edited.fingerprint(), TrustDecision::AllowTools);
    if (echo) {
        const std::string refused = output_of(run(echo->execute({{"message", "x"}}, std::nullopt, {})));
        expect(refused.find("no longer trusted") != std::string::npos, "the gate let an edited server through: " + refused);
    }
    // Each shutdown runs to its end before the next, and the HTTP server is killed last, so it is
    // still there while the remote handle closes.
    for (const auto& t : set.tools) run(t->handle()->shutdown());
    http_server->kill();
    return problems;
}

// Marks the inner process. Without it the restarted test would take the outer path again and keep
// starting itself.
constexpr const char* kInsideVariable = "MIVO_MCP_RUN_NETNS";

bool on_path(const char* program) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// Runs in two passes. The outer process checks the requirements, starts its own binary in a new
// network namespace and judges it by exit status and output; the inner one finds the variable set,
// does the real work and returns.
TEST(RealServerRuns, ReferenceServersJoinARunOverStdioAndHttp) {
    auto packages = packages_dir();
    auto node = node_program();
    if (!packages || !node) GTEST_SKIP() << "node or the reference MCP servers are not installed";
    if (std::getenv(kInsideVariable) != nullptr) {
        EXPECT_EQ(exercise(*packages, *node), "");
        return;
    }
    if (::geteuid() != 0 || !on_path("unshare") || !on_path("ip"))
        GTEST_SKIP() << "needs root, unshare and ip for a private network namespace";
    // MIVO_PARENT_ONLY is in the test's environment and must not reach any server.
    mivo_testing::TempDir home("mivo-mcp-home");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Gives the path of the running binary whatever the working folder is. It has to be read here,
    // because inside the shell command the same link would name another program.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Loopback is down in a new namespace, so it is brought up first. The exec lets the test's own
    // exit status come back through pclose, the filter limits the inner run to this test, and 2>&1
    // keeps its error output for the report.
    const std::string command = "unshare -n sh -c 'ip link set lo up && exec env HOME=" + home.path().string() + " " +
                                kInsideVariable + "=1 MIVO_PARENT_ONLY=1 " + self + " --gtest_filter=" +
                                info->test_suite_name() + "." + info->name() + "' 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    // Reads to the end before pclose, so the child can't block on a full pipe while this side
    // waits for it to exit.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A skipped test also exits with status 0, so a skip in the inner run is recognised by its
    // summary line and passed on.
    if (output.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << output;
    // Status 0 alone is not enough, since a filter that matches nothing exits with 0 as well; the
    // summary must also say that one test passed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.find("[  PASSED  ] 1 test") != std::string::npos)
        << output;
}

}  // namespace
}  // namespace agent_mcp
