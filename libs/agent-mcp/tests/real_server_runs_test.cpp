// The published reference MCP servers (from third_party/node_modules) join a run through
// prepare_run, over stdio and over streamable HTTP. They run inside a network namespace of
// the test's own, with only loopback up, and with a temporary HOME, so nothing they do can
// leave the machine. Skipped when node or the packages are missing.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <fcntl.h>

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

constexpr int kHttpPort = 3917;

std::optional<std::filesystem::path> packages_dir() {
    const std::filesystem::path dir = std::filesystem::path(MIVO_THIRD_PARTY_DIR) / "node_modules/@modelcontextprotocol";
    std::error_code ec;
    if (std::filesystem::exists(dir / "server-everything/dist/index.js", ec) &&
        std::filesystem::exists(dir / "server-filesystem/dist/index.js", ec))
        return std::filesystem::weakly_canonical(dir, ec);
    return std::nullopt;
}

std::optional<std::string> node_program() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/node";
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

bool port_answers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

McpServerConfig node_server(std::string id, std::string name, const std::string& node, std::vector<std::string> args) {
    McpServerConfig c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.command = node;
    c.args = std::move(args);
    return c;
}

std::string output_of(const agent_tools::ToolOutput& out) {
    return out.has_value() ? out->dump() : "ToolError: " + out.error().text();
}

// The body, in the forked child inside its namespace: the empty text on success, else what failed.
std::string exercise(const std::filesystem::path& packages, const std::string& node) {
    mivo_testing::TempDir home("mivo-mcp-home");
    mivo_testing::TempDir shared("mivo-mcp-files");
    shared.write("inside.txt", "inside text");
    // Only this process is left after the fork: changing the environment is safe here.
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("MIVO_PARENT_ONLY", "1", 1);  // must not reach the servers

    const std::string everything = (packages / "server-everything/dist/index.js").string();
    const std::string filesystem = (packages / "server-filesystem/dist/index.js").string();

    // The HTTP server, started by hand as a user would run it.
    agent_sandbox::ServiceSpec spec;
    spec.program = node;
    spec.args = {everything, "streamableHttp"};
    spec.env = agent_sandbox::base_os_env();
    spec.env.emplace_back("PORT", std::to_string(kHttpPort));
    auto http_server = agent_sandbox::ServiceProcess::spawn(spec, testing::test_context().get_executor());
    if (!http_server.has_value()) return "the HTTP server did not start";
    for (int i = 0; i < 600 && !port_answers(kHttpPort); ++i) std::this_thread::sleep_for(100ms);
    if (!port_answers(kHttpPort)) return "the HTTP server never listened: " + http_server->stderr_text();

    auto source = std::make_shared<FakeSource>();
    McpServerConfig stdio_everything = node_server("ev", "Everything", node, {everything, "stdio"});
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
    manager->subscribe(std::make_shared<const McpListener>([&](const std::string& id) {
        heard.push_back(id + "=" + std::string(to_string(manager->status_of(id).state)));
    }));
    agent_policy::McpPolicy policy;
    policy.transports = {"stdio", "http"};
    McpRunSet set = run(manager->prepare_run(policy, std::nullopt));

    std::string problems;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) problems += what + "\n";
    };
    for (const auto& notice : set.notices) problems += "notice: " + notice + "\n";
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
        const std::string out = output_of(run(echo->execute({{"message", "hi [\xE2\x80\xA6 x]"}}, std::nullopt, {})));
        expect(out == R"({"output":"Echo: hi [... x]"})", "stdio echo: " + out);
    }
    const McpTool* env = find("mcp__everything__get-env");
    expect(env != nullptr, "no mcp__everything__get-env");
    if (env) {
        const std::string out = output_of(run(env->execute(nlohmann::json::object(), std::nullopt, {})));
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
    source->decide("ev", edited.fingerprint(), TrustDecision::AllowTools);
    if (echo) {
        const std::string refused = output_of(run(echo->execute({{"message", "x"}}, std::nullopt, {})));
        expect(refused.find("no longer trusted") != std::string::npos, "the gate let an edited server through: " + refused);
    }
    for (const auto& t : set.tools) run(t->handle()->shutdown());
    http_server->kill();
    return problems;
}

TEST(RealServerRuns, ReferenceServersJoinARunOverStdioAndHttp) {
    auto packages = packages_dir();
    auto node = node_program();
    if (!packages || !node) GTEST_SKIP() << "node or the reference MCP servers are not installed";

    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipe_fds[0]);
        testing::fresh_test_context();
        std::string problems;
        if (::unshare(CLONE_NEWNET) != 0 || !loopback_up())
            problems = "SKIP: no network namespace here";
        else
            problems = exercise(*packages, *node);
        (void)!::write(pipe_fds[1], problems.data(), problems.size());
        std::fflush(nullptr);
        ::_exit(problems.empty() ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string problems;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) problems.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (problems.starts_with("SKIP:")) GTEST_SKIP() << problems;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << problems;
    EXPECT_EQ(problems, "");
}

}  // namespace
}  // namespace agent_mcp
