// The real Claude Agent program, driven by the engine. It runs only inside a network namespace of
// its own (loopback up, nothing else reachable), as root and as an unprivileged user, each with a
// private home, and its model requests reach the fake model server through the run's relay.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "agent_core/claude_agent/adapter.hpp"
#include "agent_core/result_budget/result_budget.hpp"
#include "agent_mcp/manager.hpp"
#include "agent_mcp/source.hpp"
#include "agent_mcp/trust.hpp"
#include "agent_policy/presets.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/private_network.hpp"
#include "mivo_testing/program_copy.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::claude_agent {
namespace {

namespace events = agent_types::events;
using agent_types::AgentError;
using agent_types::AgentEvent;
using mivo_testing::FakeModelServer;
using mivo_testing::ScriptedReply;
using mivo_testing::sse_event;
using nlohmann::json;
using namespace std::chrono_literals;

// The outer test forks a child for each user, gives it a network namespace of its own and
// re-executes this same binary with a filter that names the disabled inner test. The inner test
// queues scripted model replies on a fake gateway and drives three runs through one adapter: a
// full run of tool calls, a cancelled one and one with an empty model. The helpers before it build
// the streamed replies and stand in for the session, hook approval and MCP sources the adapter
// needs. The gateway's request list keeps growing over the three runs, so their order matters and
// later checks count from the size seen before.
constexpr const char* kInner = "RealProgram.DISABLED_RunsInsideAPrivateNetwork";

// As root, which is how many start the desktop, and as an unprivileged user: the program
// refuses some of its permission modes to root, so both must finish a run.
TEST(RealProgram, RunsThroughTheToolServerAndRelayAsRootAndAsAUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a private network namespace and drop to nobody";
    if (!std::filesystem::exists(MIVO_CLAUDE_PROGRAM)) GTEST_SKIP() << "the Claude Agent package is not installed";
    // Copies every user can run: the build tree and node_modules may lie in a private folder.
    mivo_testing::ProgramCopy self(std::filesystem::read_symlink("/proc/self/exe"));
    mivo_testing::ProgramCopy claude(MIVO_CLAUDE_PROGRAM);
    for (const uid_t uid : {uid_t(0), uid_t(65534)}) {
        SCOPED_TRACE(uid == 0 ? "as root" : "as nobody");
        mivo_testing::TempDir home("mivo-claude-home");
        // The directory is created by root, so without this the child could not write to its own
        // HOME once it has become uid 65534.
        ASSERT_EQ(::chown(home.path().c_str(), uid, uid), 0);

        // The full name selects the inner test alone, so the child never starts the outer test
        // again. The string must match the suite and test name of that TEST exactly.
        const std::string filter = std::string("--gtest_filter=") + kInner;
        const std::string program_env = "MIVO_CLAUDE_REAL=" + claude.path().string();
        const std::string uid_env = "MIVO_CLAUDE_REAL_UID=" + std::to_string(uid);
        const std::string home_env = "HOME=" + home.path().string();
        // GoogleTest skips names that start with DISABLED_ unless this flag is given, which is
        // also why an ordinary test run leaves the inner test alone.
        const char* argv[] = {self.path().c_str(), "--gtest_also_run_disabled_tests", filter.c_str(), nullptr};
        // This is the child's whole environment: nothing is inherited from the shell that started
        // the tests, and the inner test reads its program path and expected uid from here.
        const char* envp[] = {program_env.c_str(), uid_env.c_str(), home_env.c_str(), "PATH=/usr/bin:/bin",
                              "LANG=C.UTF-8", nullptr};
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The namespace has to be made before root is given up, since unshare with
            // CLONE_NEWNET needs the privilege. A new namespace starts with its loopback down, and
            // the fake gateway could not be reached until it is up. _exit leaves without running
            // the exit handlers copied from the parent.
            if (::unshare(CLONE_NEWNET) != 0 || !mivo_testing::bring_loopback_up()) ::_exit(100);
            // Groups go first, then the gid, then the uid: once setresuid has dropped root, the
            // other two calls would be refused. Setting the real, effective and saved ids together
            // leaves no way back to root.
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                             ::setresuid(uid, uid, uid) != 0))
                ::_exit(100);
            ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
            ::_exit(101);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal has no exit status to read, so this is checked before
        // WEXITSTATUS.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the namespace failed (100: no namespace, 101: no exec)";
    }
}

std::string message_start() {
    return sse_event("message_start",
                     R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-test",)"
                     R"("content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":50,"output_tokens":1}}})");
}

// The stop reason decides what the program does next: after "tool_use" it runs the tool and asks
// the model again, after "end_turn" it finishes. Doubled braces are fmt's escape for literal ones;
// only the single {} takes the reason. Both closing events are returned as one string.
std::string message_end(std::string_view stop_reason) {
    return sse_event("message_delta", fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":"{}","stop_sequence":null}},"usage":{{"output_tokens":7}}}})", stop_reason)) +
           sse_event("message_stop", R"({"type":"message_stop"})");
}

// A reply that calls one tool.
ScriptedReply tool_use(std::string_view id, std::string_view name, const json& input) {
    // The block opens with an empty input, as the streaming protocol has it; the real arguments
    // follow in the delta.
    const json start = {{"type", "content_block_start"}, {"index", 0},
                        {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}};
    // partial_json carries JSON text inside a JSON string, so the input is dumped here and escaped
    // again when the delta is dumped: {"path":"a.txt"} travels as "{\"path\":\"a.txt\"}". One
    // delta holds all of it.
    const json delta = {{"type", "content_block_delta"}, {"index", 0},
                        {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}};
    return ScriptedReply::stream({message_start(), sse_event("content_block_start", start.dump()),
                                  sse_event("content_block_delta", delta.dump()),
                                  sse_event("content_block_stop", R"({"type":"content_block_stop","index":0})"),
                                  message_end("tool_use")});
}

// A reply of one text block that ends the turn, so it belongs last in the replies queued for a
// run.
ScriptedReply text(std::string_view words) {
    const json start = {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}};
    const json delta = {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", words}}}};
    return ScriptedReply::stream({message_start(), sse_event("content_block_start", start.dump()),
                                  sse_event("content_block_delta", delta.dump()),
                                  sse_event("content_block_stop", R"({"type":"content_block_stop","index":0})"),
                                  message_end("end_turn")});
}

// Gives the same empty answer for whatever path it is asked about. The run_command hook in the
// inner test has to take effect under that answer.
class HookTrustAll final : public hooks::HookTrust {
public:
    boost::asio::awaitable<std::optional<std::string>> approved(std::filesystem::path) override { co_return std::nullopt; }
};

// A user's MCP server: one stdio program with one tool, its tools trusted.
constexpr std::string_view kNotesServer = R"SH(#!/bin/sh
while IFS= read -r line; do
  id=$(printf '%s\n' "$line" | sed -n 's/^{"id":\([0-9][0-9]*\),.*/\1/p')
  if [ -z "$id" ]; then continue; fi
  case "$line" in
  *'"method":"initialize"'*) printf '{"id":%s,"jsonrpc":"2.0","result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"notes","version":"1"}}}\n' "$id" ;;
  *'"method":"tools/list"'*) printf '{"id":%s,"jsonrpc":"2.0","result":{"tools":[{"name":"lookup","description":"Looks a word up.","inputSchema":{"type":"object"}}]}}\n' "$id" ;;
  *'"method":"tools/call"'*) printf '{"id":%s,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"a small bird"}]}}\n' "$id" ;;
  *) printf '{"error":{"code":-32601,"message":"no such method"},"id":%s,"jsonrpc":"2.0"}\n' "$id" ;;
  esac
done
)SH";

class OneServer final : public agent_mcp::McpConfigSource {
public:
    // The fingerprint is taken in the initializer, before the body moves config away. The stored
    // decision carries that same fingerprint, so the evaluation sees a server unchanged since its
    // tools were allowed.
    explicit OneServer(agent_mcp::McpServerConfig config) : fingerprint_(config.fingerprint()) {
        agent_mcp::StoredTrust stored{fingerprint_, {}, 1, agent_mcp::TrustDecision::AllowTools};
        record_ = agent_mcp::ServerRecord{agent_mcp::trust::evaluate(fingerprint_, stored),
                                          agent_mcp::ResolvedServer(std::move(config), {})};
    }
    // Returns a copy of the one record whatever project is passed, so the server is present in
    // each run.
    boost::asio::awaitable<std::vector<agent_mcp::ServerRecord>> servers(std::optional<agent_sandbox::PathGuard>) override {
        co_return std::vector<agent_mcp::ServerRecord>{record_};
    }
    // The decision depends on the fingerprint alone: a server whose configuration differs from the
    // one given at construction comes back Undecided.
    boost::asio::awaitable<agent_mcp::TrustDecision> decision_now(std::string, std::string fingerprint) override {
        co_return fingerprint == fingerprint_ ? agent_mcp::TrustDecision::AllowTools : agent_mcp::TrustDecision::Undecided;
    }

private:
    std::string fingerprint_;
    agent_mcp::ServerRecord record_;
};

// The engines' view of the manager, as the host gives it.
class RunMcp final : public mcp_glue::McpManager {
public:
    explicit RunMcp(std::shared_ptr<agent_mcp::McpManager> manager) : manager_(std::move(manager)) {}
    // Turns the engine's workspace into the guard the manager expects and wraps the resulting set
    // for the engine. The request and the event sender are not used, and the MCP policy comes from
    // the standard preset rather than from the request.
    boost::asio::awaitable<std::unique_ptr<policy_glue::McpRunSet>> prepare_run(const agent_types::RunRequest&,
                                                                                 const agent_policy::WorkspaceContext* workspace,
                                                                                 engine::EventSender) override {
        std::optional<agent_sandbox::PathGuard> project;
        // Without a workspace the guard stays empty. The last field is true for a project that is
        // not trusted.
        if (workspace) project = agent_sandbox::PathGuard{workspace->root, workspace->id, !workspace->trusted()};
        auto set = co_await manager_->prepare_run(agent_policy::presets::standard_preset().mcp, std::move(project));
        co_return std::make_unique<policy_glue::McpRunSet>(std::move(set));
    }

private:
    std::shared_ptr<agent_mcp::McpManager> manager_;
};

// The fixed token is what the first run's requests must show at the gateway as "Bearer tok-1".
class FakeSession final : public engine::SessionProvider {
public:
    boost::asio::awaitable<mivo::Result<std::string, AgentError>> access_token() override { co_return std::string("tok-1"); }
};

// Runs only when started by the test above, inside the namespace as the user it names.
TEST(RealProgram, DISABLED_RunsInsideAPrivateNetwork) {
    const char* program = std::getenv("MIVO_CLAUDE_REAL");
    const char* uid = std::getenv("MIVO_CLAUDE_REAL_UID");
    ASSERT_NE(program, nullptr);
    ASSERT_NE(uid, nullptr);
    // Confirms that the change of user took hold before anything is concluded from the run. Both
    // sides are compared as text, "0" or "65534".
    ASSERT_EQ(std::to_string(::geteuid()), uid);
    // Writing to a child process that has already exited would otherwise raise SIGPIPE and end the
    // whole test.
    platform::process::ignore_sigpipe();
    platform::runtime::Runtime rt({.threads = 2, .blocking_threads = 1});
    mivo_testing::TempDir project("mivo-claude-real-project");
    mivo_testing::TempDir runs("mivo-claude-real-runs");
    project.write("a.txt", "forty-two\n");
    result_budget::set_spill_root(runs.path());
    auto trust = std::make_shared<agent_sandbox::TrustStore>();
    trust->set_trust(project.path(), true);
    auto approvals = std::make_shared<approval::ApprovalWaiter>();
    FakeModelServer gateway;
    ClaudeAgentAdapter adapter({program, runs.path()}, approvals, trust, std::make_shared<FakeSession>());
    mivo_testing::TempDir hook_dir("mivo-claude-real-hooks");
    // The matcher uses the tool's bare name, while the model calls it as mcp__mivo__run_command.
    // The hook command only prints its decision, and the reason in it returns in the tool's result
    // below.
    const json hook_file = {{"hooks", {{"PreToolUse", {{{"matcher", "run_command"},
                                                        {"hooks", {{{"command", R"(echo '{"decision":"block","reason":"not here"}')"}}}}}}}}}};
    hook_dir.write("user/hooks.json", hook_file.dump());
    adapter.hooks_slot().set(std::make_shared<hooks::HooksManager>(
        hooks::HooksManager{hook_dir.path() / "user", std::make_shared<HookTrustAll>()}));

    mivo_testing::TempDir mcp_dir("mivo-claude-real-mcp");
    // The script finds an id only in a line that begins with {"id": and digits followed by a
    // comma. Any other line gets no reply, which is what a notification needs.
    const auto notes = mcp_dir.write("notes-server", kNotesServer);
    // The file is started directly as the server's command, so it needs the execute bit for its #!
    // line to be used.
    std::filesystem::permissions(notes, std::filesystem::perms::owner_all);
    agent_mcp::McpServerConfig notes_config;
    notes_config.id = "notes-1";
    notes_config.name = "notes";
    notes_config.command = notes.string();
    adapter.mcp_slot().set(std::make_shared<RunMcp>(
        agent_mcp::McpManager::with_options(std::make_shared<OneServer>(notes_config), agent_mcp::McpOptions{})));

    // The model reads a file, writes one (the user approves), runs a command (a hook blocks it),
    // asks the user's MCP server, then answers.
    gateway.push(tool_use("toolu_01", "mcp__mivo__read_file", {{"path", "a.txt"}}));
    gateway.push(tool_use("toolu_02", "mcp__mivo__write_file", {{"path", "b.txt"}, {"content", "written"}}));
    // If the hook failed to stop this command, c.txt would appear in the project, which is checked
    // after the run.
    gateway.push(tool_use("toolu_03", "mcp__mivo__run_command", {{"command", "touch c.txt"}}));
    // Two prefixes are stacked: mcp__mivo__ for the engine's own tool server, then mcp__notes__
    // for the user's server behind it. The events show the name without the first.
    gateway.push(tool_use("toolu_04", "mcp__mivo__mcp__notes__lookup", {{"word", "wren"}}));
    gateway.push(text("All done."));

    agent_types::RunRequest request;
    request.run_id = platform::crypto::Uuid::v4();
    request.mode = agent_types::RunMode::Agent;
    request.prompt = "Read a.txt, then write b.txt.";
    request.workspace_root = project.path();
    request.model.provider = "anthropic";
    request.model.model = "claude-test";
    request.proxy_base_url = gateway.base_url();
    request.permissions = agent_types::PermissionSnapshot{};
    engine::EventSender events(1000);
    platform::runtime::CancellationToken cancel;

    // The run goes on another thread because it stops at the approval until this thread answers.
    // Blocking here instead would leave nobody to read the events and resolve it.
    auto pending = std::async(std::launch::async, [&] {
        auto ended = rt.block_on(adapter.run_stream(request, events, cancel));
        events.close();  // a run that fails sends no run_complete: the loop below ends all the same
        return ended;
    });
    std::vector<AgentEvent> seen;
    for (;;) {
        auto event = events.blocking_receive();
        if (!event.has_value()) {
            event.ignore();
            break;
        }
        // Each approval asked for is granted, matched by run id and tool call id. An unexpected
        // one would be granted too, but the comparison of tool names below still fixes which calls
        // were made.
        if (const auto* ask = event->get_if<events::ApprovalRequired>()) {
            EXPECT_TRUE(approvals->resolve(request.run_id, ask->tool_call_id, approval::ApprovalOutcome::Approved));
        }
        // Read before the event is moved into seen, since the moved-from value can no longer be
        // asked for its type.
        const bool done = event->type() == "run_complete";
        seen.push_back(std::move(event).value());
        if (done) break;
    }
    auto result = pending.get();
    std::string log;
    for (const auto& e : seen) log += std::string(e.type()) + " ";
    ASSERT_TRUE(result.has_value()) << result.error().display() << " after " << log;
    EXPECT_TRUE(std::filesystem::exists(project.path() / "b.txt")) << log;
    std::vector<std::string> tools;
    for (const auto& e : seen)
        if (const auto* start = e.get_if<events::ToolStart>()) tools.push_back(start->name + "/" + start->tool_call_id);
    // Checks order, names and ids together: the ids are the ones the scripted replies gave, so
    // each call keeps the model's id all the way to its event.
    EXPECT_EQ(tools, (std::vector<std::string>{"read_file/toolu_01", "write_file/toolu_02", "run_command/toolu_03",
                                               "mcp__notes__lookup/toolu_04"}))
        << log;
    std::optional<json> looked_up;
    for (const auto& e : seen)
        if (const auto* end = e.get_if<events::ToolEnd>(); end && end->tool_call_id == "toolu_04") looked_up = end->result;
    ASSERT_TRUE(looked_up);
    EXPECT_NE(looked_up->dump().find("a small bird"), std::string::npos) << looked_up->dump();
    std::optional<json> blocked;
    for (const auto& e : seen)
        if (const auto* end = e.get_if<events::ToolEnd>(); end && end->tool_call_id == "toolu_03") blocked = end->result;
    // If no ToolEnd came for this call, blocked is still empty and the comparison fails, so no
    // separate check is needed.
    EXPECT_EQ(blocked, (json{{"error", "Blocked by a hook: not here"}}));
    EXPECT_FALSE(std::filesystem::exists(project.path() / "c.txt"));
    auto sent = gateway.requests();
    // With no requests the loop below would pass without checking anything.
    ASSERT_FALSE(sent.empty());
    for (const auto& r : sent) {
        EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
        EXPECT_FALSE(r.header("x-api-key"));
    }

    // A second run, cancelled while the model has not answered: the child is stopped.
    std::promise<void> never;
    ScriptedReply silent = text("late");
    // The gateway holds this reply until the promise is fulfilled, which happens only after the
    // cancelled run has returned. The run therefore cannot end because the model answered.
    silent.hold = never.get_future().share();
    gateway.push(silent);
    request.run_id = platform::crypto::Uuid::v4();
    platform::runtime::CancellationToken second;
    engine::EventSender second_events(1000);
    auto cancelled =
        std::async(std::launch::async, [&] { return rt.block_on(adapter.run_stream(request, second_events, second)); });
    // The list still holds the first run's requests, so one more means the second run's has
    // arrived: after 5, this waits for the 6th. Cancelling earlier could hit the run before it had
    // asked the model.
    ASSERT_TRUE(gateway.wait_requests(sent.size() + 1, 120s));
    second.cancel();
    auto ended = cancelled.get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), AgentError::run_cancelled());
    never.set_value();
    // The cancelled run must leave no directory under its run id behind.
    EXPECT_FALSE(std::filesystem::exists(runs.path() / request.run_id.to_string()));

    // A run with an empty Model: the program asks for the Anthropic route's default, which the
    // gateway needs in every request.
    gateway.push(text("Default."));
    // Counted after the reply is queued but before the run starts, so entries from this index on
    // belong to the third run.
    const std::size_t before = gateway.requests().size();
    request.run_id = platform::crypto::Uuid::v4();
    request.model.model = "";
    request.prompt = "Say something.";
    platform::runtime::CancellationToken third;
    engine::EventSender third_events(1000);
    // The reply calls no tool, so no approval can hold the run up and this thread can block on it
    // with its events left unread.
    auto defaulted = rt.block_on(adapter.run_stream(request, third_events, third));
    ASSERT_TRUE(defaulted.has_value()) << defaulted.error().display();
    const auto default_sent = gateway.requests();
    ASSERT_GT(default_sent.size(), before);
    std::vector<std::string> models;
    for (std::size_t i = before; i < default_sent.size(); ++i) {
        // Parsing with exceptions off turns a malformed body into a value that is not an object.
        // It is recorded as an empty model name, which fails the comparison below rather than
        // throwing.
        const json body = json::parse(default_sent[i].body, nullptr, false);
        models.push_back(body.is_object() ? body.value("model", "") : "");
    }
    // The program may send more than one request, so the expected list is as long as the actual
    // one: two requests are compared with two copies of the name. The size check above rules out
    // an empty match.
    EXPECT_EQ(models, std::vector<std::string>(models.size(), "claude-sonnet-4-6"));
}

}  // namespace
}  // namespace agent_core::claude_agent
