// The real Codex app-server, driven by the engine. It runs only inside a network namespace of its
// own (loopback up, nothing else reachable) with a private home; its model requests reach the
// fake model server through the run's shim, its calls of the program's tools the run's tool server.
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "agent_core/codex/adapter.hpp"
#include "agent_core/result_budget/result_budget.hpp"
#include "agent_core/run_manager/run_manager.hpp"
#include "agent_core/run_permissions/run_permissions.hpp"
#include "mivo_testing/codex_program.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/limited_run.hpp"
#include "mivo_testing/private_network.hpp"
#include "mivo_testing/persons_terminal.hpp"
#include "mivo_testing/reach_outs.hpp"
#include "mivo_testing/read_only_checks.hpp"
#include "mivo_testing/read_only_project.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/process/boundary.hpp"
#include "platform/process/process.hpp"
#include "platform/process/write_lock.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::codex {
namespace {

namespace events = agent_types::events;
using agent_types::AgentError;
using agent_types::AgentEvent;
using mivo_testing::FakeModelServer;
using mivo_testing::ScriptedReply;
using mivo_testing::sse_data;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs the test `inner` of this binary again, as root, in a network namespace of its own with a
// private home.
void run_in_private_network(const std::string& inner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a private network namespace";
    const auto program = mivo_testing::codex_program();
    if (!program) GTEST_SKIP() << "the Codex package is not installed";
    mivo_testing::TempDir home("mivo-codex-home");
    const std::string filter = "--gtest_filter=" + inner;
    const std::string program_env = "MIVO_CODEX_REAL=" + program->string();
    const std::string home_env = "HOME=" + home.path().string();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const char* argv[] = {self.c_str(), "--gtest_also_run_disabled_tests", filter.c_str(), nullptr};
    const char* envp[] = {program_env.c_str(), home_env.c_str(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8", nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0 || !mivo_testing::bring_loopback_up()) ::_exit(100);
        ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        ::_exit(101);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the namespace failed (100: no namespace, 101: no exec)";
}

TEST(CodexRealProgram, RunsThroughTheShimAndTheToolServer) {
    run_in_private_network("CodexRealProgram.DISABLED_RunsInsideAPrivateNetwork");
}

// As the engine install lays it out: the package's multi-command program alone in its folder
// (none of the package's other files beside it), and a launcher that starts its app-server.
std::filesystem::path install_like(const mivo_testing::TempDir& bin, const char* real) {
    std::error_code linked;
    std::filesystem::create_hard_link(real, bin.path() / "codex", linked);
    if (linked) std::filesystem::copy_file(real, bin.path() / "codex");
    const auto program = bin.write("codex-app-server", "#!/bin/sh\nexec '" + (bin.path() / "codex").string() + "' app-server \"$@\"\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program;
}

// What each test inside the namespace starts from: the real program installed as the engine
// install lays it out, a runtime, and the folder the runs and their spilled outputs go to.
struct Installed {
    Installed(const char* real, const std::string& name)
        : runs("mivo-codex-" + name + "-runs"), bin("mivo-codex-" + name + "-bin"), program(install_like(bin, real)) {
        platform::process::ignore_sigpipe();
        result_budget::set_spill_root(runs.path());
    }
    platform::runtime::Runtime rt{{.threads = 2, .blocking_threads = 1}};
    mivo_testing::TempDir runs;  // in the temporary folder, as a test's data folder is
    mivo_testing::TempDir bin;
    std::filesystem::path program;
};

// A run of `mode` in `root` against the fake gateway at `gateway`, as the window starts one.
agent_types::RunRequest codex_request(agent_types::RunMode mode, std::string prompt, const std::filesystem::path& root,
                                      const std::string& gateway, agent_types::PermissionSnapshot permissions = {}) {
    agent_types::RunRequest request;
    request.run_id = platform::crypto::Uuid::v4();
    request.mode = mode;
    request.prompt = std::move(prompt);
    request.workspace_root = root;
    request.model.provider = "openai";
    request.model.model = "gpt-test";
    request.proxy_base_url = gateway;
    request.permissions = permissions;
    return request;
}

// A chat stream that calls one tool, its arguments as the model wrote them.
ScriptedReply tool_call_text(std::string_view id, std::string_view name, std::string_view arguments) {
    const json call = {{"choices", {{{"delta", {{"role", "assistant"}, {"tool_calls", {{{"index", 0}, {"id", id}, {"type", "function"},
                                                                                        {"function", {{"name", name}, {"arguments", arguments}}}}}}}}}}}};
    const json end = {{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}},
                      {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 20}}}};
    return ScriptedReply::stream({sse_data(call.dump()), sse_data(end.dump()), sse_data("[DONE]")});
}

ScriptedReply tool_call(std::string_view id, std::string_view name, const json& arguments) {
    return tool_call_text(id, name, arguments.dump());
}

ScriptedReply text(std::string_view words) {
    const json delta = {{"choices", {{{"delta", {{"role", "assistant"}, {"content", words}}}}}}};
    const json end = {{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}},
                      {"usage", {{"prompt_tokens", 950}, {"completion_tokens", 5}}}};
    return ScriptedReply::stream({sse_data(delta.dump()), sse_data(end.dump()), sse_data("[DONE]")});
}

class HookTrustAll final : public hooks::HookTrust {
public:
    boost::asio::awaitable<std::optional<std::string>> approved(std::filesystem::path) override { co_return std::nullopt; }
};

class FakeSession final : public engine::SessionProvider {
public:
    boost::asio::awaitable<mivo::Result<std::string, AgentError>> access_token() override { co_return std::string("tok-1"); }
};

// The names of the tools a model request offered.
std::vector<std::string> offered_tools(const std::string& body) {
    std::vector<std::string> out;
    const json request = json::parse(body, nullptr, false);
    if (!request.is_object() || !request.contains("tools")) return out;
    for (const json& tool : request["tools"])
        if (tool.contains("function")) out.push_back(tool["function"].value("name", ""));
    return out;
}

// Runs only when started by the test above, inside the namespace.
TEST(CodexRealProgram, DISABLED_RunsInsideAPrivateNetwork) {
    const char* real = std::getenv("MIVO_CODEX_REAL");
    ASSERT_NE(real, nullptr);
    Installed codex(real, "real");
    auto& [rt, runs, bin, program] = codex;
    mivo_testing::TempDir project("mivo-codex-real-project");
    project.write("a.txt", "forty-two\n");
    auto trust = std::make_shared<agent_sandbox::TrustStore>();
    trust->set_trust(project.path(), true);
    auto approvals = std::make_shared<approval::ApprovalWaiter>();
    FakeModelServer gateway;
    CodexAdapter adapter({program, runs.path(), true}, approvals, trust, std::make_shared<FakeSession>());
    mivo_testing::TempDir hook_dir("mivo-codex-real-hooks");
    // Both hooks of the command: the PreToolUse one shows that Codex asked before running it.
    const json pass = {{{"matcher", "run_command"}, {"hooks", {{{"command", "cat > /dev/null"}}}}}};
    const json hook_file = {{"hooks", {{"PreToolUse", pass}, {"PostToolUse", pass}}}};
    hook_dir.write("user/hooks.json", hook_file.dump());
    adapter.hooks_slot().set(std::make_shared<hooks::HooksManager>(
        hooks::HooksManager{hook_dir.path() / "user", std::make_shared<HookTrustAll>()}));

    // The model writes a call whose arguments do not parse (Codex refuses it), notes its progress
    // through the tool server, runs a command the policy allows, adds a file (the user approves
    // the patch), then answers.
    gateway.push(tool_call_text("call_0", "exec_command", "{not json"));
    gateway.push(tool_call("call_1", "mcp__mivo__progress_note", {{"text", "reading the project"}}));
    gateway.push(tool_call("call_2", "exec_command", {{"cmd", "echo hi > probe.txt"}}));
    gateway.push(tool_call("call_3", "apply_patch", {{"input", "*** Begin Patch\n*** Add File: b.txt\n+written\n*** End Patch\n"}}));
    gateway.push(text("All done."));

    agent_types::RunRequest request = codex_request(
        agent_types::RunMode::Agent, "Note your progress, write probe.txt, then add b.txt.", project.path(), gateway.base_url());
    engine::EventSender events(1000);
    platform::runtime::CancellationToken cancel;

    auto pending = std::async(std::launch::async, [&] { return rt.block_on(adapter.run_stream(request, events, cancel)); });
    std::vector<AgentEvent> seen;
    std::vector<std::string> asked;
    std::string patch_shown;
    for (;;) {
        auto event = events.blocking_receive();
        ASSERT_TRUE(event.has_value());
        if (const auto* ask = event->get_if<events::ApprovalRequired>()) {
            asked.push_back(ask->name);
            patch_shown = ask->arguments.value("diff", "");
            EXPECT_TRUE(approvals->resolve(request.run_id, ask->tool_call_id, approval::ApprovalOutcome::Approved));
        }
        const bool done = event->type() == "run_complete";
        seen.push_back(std::move(event).value());
        if (done) break;
    }
    auto result = pending.get();
    std::string log;
    for (const auto& e : seen) log += std::string(e.type()) + " ";
    const auto sent = gateway.requests();
    std::string tools;
    if (!sent.empty())
        for (const auto& name : offered_tools(sent.front().body)) tools += name + " ";
    ASSERT_TRUE(result.has_value()) << result.error().display() << " after " << log << "; tools: " << tools;

    // The refused call with Codex's reason, the tool server's call, the command the policy let
    // through, the patch the user approved: each shown once.
    std::vector<std::string> calls;
    for (const auto& e : seen) {
        if (const auto* start = e.get_if<events::ToolStart>()) calls.push_back(start->tool_call_id + " " + start->name);
        if (const auto* end = e.get_if<events::ToolEnd>(); end && end->result.contains("error"))
            calls.push_back(end->tool_call_id + " " + end->result["error"].get<std::string>().substr(0, 34));
    }
    ASSERT_EQ(calls.size(), 5u) << log << ": " << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0], "call_0 exec_command") << log;
    EXPECT_EQ(calls[1], "call_0 failed to parse function arguments") << log;
    // The tool server's call carries the id the model gave it.
    EXPECT_EQ(calls[2], "call_1 progress_note") << log;
    EXPECT_EQ(calls[3], "call_2 run_command") << log;
    EXPECT_EQ(calls[4], "call_3 apply_patch") << log;
    // Every row opened where the reply wrote its call is the row its start fills.
    std::vector<std::string> opened, started;
    for (const auto& e : seen) {
        if (const auto* row = e.get_if<events::ToolInputDelta>()) opened.push_back(row->tool_call_id);
        if (const auto* start = e.get_if<events::ToolStart>()) started.push_back(start->tool_call_id);
    }
    EXPECT_EQ(opened, (std::vector<std::string>{"call_0", "call_1", "call_2", "call_3"})) << log;
    EXPECT_EQ(started, opened) << log;
    // The patch was put to the user as a unified diff.
    EXPECT_EQ(patch_shown, "--- /dev/null\n+++ b/b.txt\n@@ -0,0 +1,1 @@\n+written\n") << log;
    std::vector<std::string> notes;
    for (const auto& e : seen)
        if (const auto* note = e.get_if<events::ProgressNote>()) notes.push_back(note->text);
    EXPECT_EQ(notes, std::vector<std::string>{"reading the project"}) << log << "; tools: " << tools;
    EXPECT_TRUE(std::filesystem::exists(project.path() / "probe.txt")) << log;
    EXPECT_EQ(asked, std::vector<std::string>{"apply_patch"}) << log;
    std::ifstream added(project.path() / "b.txt");
    std::string content((std::istreambuf_iterator<char>(added)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "written\n") << log;
    std::vector<std::string> hooks_run;
    for (const auto& e : seen)
        if (const auto* hook = e.get_if<events::HookResult>())
            hooks_run.push_back(hook->hook_event + " " + hook->tool_call_id.value_or("") + " " + hook->outcome);
    EXPECT_EQ(hooks_run, (std::vector<std::string>{"PreToolUse call_2 ok", "PostToolUse call_2 ok"})) << log;
    for (const auto& r : sent) {
        EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
        EXPECT_EQ(r.target, "/openai/v1/chat/completions");
    }

    // The shim's debug log: private to this user, shared by the runs.
    struct stat log_stat{};
    ASSERT_EQ(::stat((runs.path() / kDebugLogName).c_str(), &log_stat), 0);
    EXPECT_EQ(log_stat.st_mode & 0777, 0600u);
    EXPECT_GT(log_stat.st_size, 0);

    // A second run, cancelled while the model has not answered: the turn is interrupted.
    std::promise<void> never;
    ScriptedReply silent = text("late");
    silent.hold = never.get_future().share();
    gateway.push(silent);
    request.run_id = platform::crypto::Uuid::v4();
    platform::runtime::CancellationToken second;
    auto cancelled = std::async(std::launch::async, [&] { return rt.block_on(adapter.run_stream(request, events, second)); });
    ASSERT_TRUE(gateway.wait_requests(sent.size() + 1, 120s));
    second.cancel();
    auto ended = cancelled.get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), AgentError::run_cancelled());
    never.set_value();
    EXPECT_FALSE(std::filesystem::exists(runs.path() / request.run_id.to_string()));

    // A run with an empty Model: Codex asks for the OpenAI route's default, which the gateway
    // needs in every request.
    gateway.push(text("Default."));
    agent_types::RunRequest unnamed = request;
    unnamed.run_id = platform::crypto::Uuid::v4();
    unnamed.model.model = "";
    unnamed.prompt = "Say something.";
    platform::runtime::CancellationToken defaulted;
    engine::EventSender default_events(1000);
    const std::size_t before = gateway.requests().size();
    auto default_result = rt.block_on(adapter.run_stream(unnamed, default_events, defaulted));
    ASSERT_TRUE(default_result.has_value()) << default_result.error().display();
    const auto default_sent = gateway.requests();
    ASSERT_GT(default_sent.size(), before);
    for (std::size_t i = before; i < default_sent.size(); ++i) {
        const json body = json::parse(default_sent[i].body, nullptr, false);
        EXPECT_EQ(body.is_object() ? body.value("model", "") : "", "gpt-4o") << default_sent[i].body;
    }

    // A run on a local model server: the shim sends the chat to the server's own path, and no
    // sign-in token goes with it.
    FakeModelServer local;
    local.push(text("Answered here."));
    request.run_id = platform::crypto::Uuid::v4();
    request.proxy_base_url.reset();
    agent_types::LocalRuntime runtime_server;
    runtime_server.base_url = local.base_url() + "/";
    runtime_server.num_ctx = 8192;
    request.local_runtime = runtime_server;
    request.prompt = "Say where you answer from.";
    platform::runtime::CancellationToken third;
    auto on_local = std::async(std::launch::async, [&] { return rt.block_on(adapter.run_stream(request, events, third)); });
    std::string answer;
    for (;;) {
        auto event = events.blocking_receive();
        ASSERT_TRUE(event.has_value());
        if (const auto* delta = event->get_if<events::TextDelta>()) answer += delta->text;
        if (event->type() == "run_complete") break;
    }
    auto local_result = on_local.get();
    ASSERT_TRUE(local_result.has_value()) << local_result.error().display();
    EXPECT_EQ(answer, "Answered here.");
    const auto local_sent = local.requests();
    ASSERT_FALSE(local_sent.empty());
    for (const auto& r : local_sent) {
        EXPECT_EQ(r.target, "/v1/chat/completions");
        EXPECT_FALSE(r.header("authorization").has_value());
    }
}

TEST(CodexRealProgram, CommandsAskSpawnAndCommitAsTheOtherEngines) {
    run_in_private_network("CodexRealProgram.DISABLED_CommandsInsideAPrivateNetwork");
}

// The outcome of one command run: the cards shown and the command's row.
struct CommandRun {
    std::vector<std::string> asked;  // the cards' tool names
    std::string start;               // the row's tool name and command
    json result;                     // what its row ended with
    bool finished = false;
};

// Runs only when started by the test above, inside the namespace. Each run is one command of
// the model's own shell, then an answer; `answer` decides each card.
TEST(CodexRealProgram, DISABLED_CommandsInsideAPrivateNetwork) {
    const char* real = std::getenv("MIVO_CODEX_REAL");
    ASSERT_NE(real, nullptr);
    Installed codex(real, "commands");
    auto& [rt, runs, bin, program] = codex;
    mivo_testing::TempDir project("mivo-codex-commands-project");
    project.write("a.txt", "forty-two\n");
    project.write("b.txt", "keep me\n");
    const std::string git = "git -C '" + project.path().string() + "' -c user.email=t@example.com -c user.name=t ";
    ASSERT_EQ(std::system((git + "init -q && " + git + "add a.txt && " + git + "commit -qm start").c_str()), 0);
    auto trust = std::make_shared<agent_sandbox::TrustStore>();
    trust->set_trust(project.path(), true);
    auto approvals = std::make_shared<approval::ApprovalWaiter>();
    FakeModelServer gateway;
    CodexAdapter adapter({program, runs.path(), false}, approvals, trust, std::make_shared<FakeSession>());

    auto run = [&](agent_types::RunMode mode, agent_types::PermissionSnapshot permissions, const json& call,
                   approval::ApprovalOutcome answer) {
        gateway.push(tool_call("call_c", "exec_command", call));
        gateway.push(text("Over."));
        const agent_types::RunRequest request =
            codex_request(mode, "Run the command.", project.path(), gateway.base_url(), permissions);
        engine::EventSender events(1000);
        platform::runtime::CancellationToken cancel;
        auto pending = std::async(std::launch::async, [&] { return rt.block_on(adapter.run_stream(request, events, cancel)); });
        CommandRun out;
        for (;;) {
            auto event = events.blocking_receive();
            if (!event.has_value()) break;
            if (const auto* ask = event->get_if<events::ApprovalRequired>()) {
                out.asked.push_back(ask->name);
                EXPECT_TRUE(approvals->resolve(request.run_id, ask->tool_call_id, answer));
            }
            if (const auto* start = event->get_if<events::ToolStart>(); start && start->tool_call_id == "call_c")
                out.start = start->name + ": " + start->arguments.value("command", std::string());
            if (const auto* end = event->get_if<events::ToolEnd>(); end && end->tool_call_id == "call_c") out.result = end->result;
            if (event->type() == "run_complete") break;
        }
        auto result = pending.get();
        out.finished = result.has_value();
        EXPECT_TRUE(result.has_value()) << result.error().display();
        return out;
    };
    agent_types::PermissionSnapshot every_command;  // "Ask me", asking before every command
    every_command.session_allow_common_shell = false;
    agent_types::PermissionSnapshot automatic;
    automatic.approval_level = agent_types::ApprovalLevel::Auto;
    using agent_types::RunMode;
    using Outcome = approval::ApprovalOutcome;

    // Asking before every command holds in the read-only modes too, for the commands Codex
    // takes as safe: each is a card. Denied, it does not run; allowed, it runs in the sandbox.
    const std::pair<RunMode, const char*> asking[] = {
        {RunMode::Ask, "ls"}, {RunMode::Plan, "cat a.txt"}, {RunMode::Chat, "git status"}};
    for (const auto& [mode, command] : asking) {
        SCOPED_TRACE(command);
        const CommandRun denied = run(mode, every_command, {{"cmd", command}}, Outcome::Denied);
        EXPECT_EQ(denied.asked, std::vector<std::string>{"run_command"});
        EXPECT_EQ(denied.result.value("error", ""), "Permission denied: you declined this call.") << denied.result.dump();
    }
    const CommandRun allowed = run(RunMode::Ask, every_command, {{"cmd", "cat a.txt"}}, Outcome::Approved);
    EXPECT_EQ(allowed.asked, std::vector<std::string>{"run_command"});
    EXPECT_NE(allowed.result.value("stdout", "").find("forty-two"), std::string::npos) << allowed.result.dump();
    // A command that deletes is refused by the read-only mode unasked, approved or not, and the
    // file stays.
    const CommandRun shred = run(RunMode::Ask, automatic, {{"cmd", "shred -u b.txt"}}, Outcome::Approved);
    EXPECT_TRUE(shred.asked.empty());
    EXPECT_TRUE(shred.result.contains("error")) << shred.result.dump();
    EXPECT_EQ(project.read("b.txt"), "keep me\n");

    // A command on a terminal runs, under the read-only mode's lock as in Codex's own sandbox,
    // which it starts by name: the helper is found.
    for (RunMode mode : {RunMode::Ask, RunMode::Agent}) {
        const CommandRun tty = run(mode, automatic, {{"cmd", "echo on-a-terminal"}, {"tty", true}, {"yield_time_ms", 2000}},
                                   Outcome::Approved);
        EXPECT_FALSE(tty.result.contains("error")) << tty.result.dump();
        EXPECT_NE(tty.result.value("stdout", "").find("on-a-terminal"), std::string::npos) << tty.result.dump();
    }

    // Without the helper on its search path (a launcher that sets its own), a command of
    // Codex's sandbox cannot start: its row reads failed.
    const auto bare = bin.write("codex-bare-path", "#!/bin/sh\nPATH=/usr/bin:/bin exec '" + (bin.path() / "codex").string() +
                                                     "' app-server \"$@\"\n");
    std::filesystem::permissions(bare, std::filesystem::perms::owner_all);
    adapter.set_binary(bare);
    const CommandRun unstarted = run(RunMode::Agent, automatic, {{"cmd", "echo on-a-terminal"}, {"tty", true}, {"yield_time_ms", 2000}},
                                     Outcome::Approved);
    EXPECT_NE(unstarted.result.value("error", "").find("codex-linux-sandbox"), std::string::npos) << unstarted.result.dump();
    adapter.set_binary(program);

    // A command whose folder is missing or outside the project, or whose shell is no program
    // here, is not run elsewhere or under another shell: it fails in words, unasked. One that
    // names a shell that exists runs under it; an interactive one that started reads running.
    struct Placed {
        json call;
        std::string reads;  // the row's error, or a text of its output
    };
    const Placed placed[] = {
        {{{"cmd", "pwd"}, {"tty", true}, {"workdir", "/no-such-folder"}, {"yield_time_ms", 2000}},
         R"(cwd "/no-such-folder" is not usable: Path escaped workspace root)"},
        {{{"cmd", "pwd"}, {"tty", true}, {"workdir", "no-such-folder"}, {"yield_time_ms", 2000}},
         R"(cwd "no-such-folder" is not usable: Invalid path: Not a directory)"},
        {{{"cmd", "pwd"}, {"workdir", runs.path().string()}},
         "cwd \"" + runs.path().string() + "\" is not usable: Path escaped workspace root"},
        {{{"cmd", "echo $0"}, {"shell", "/bin/no-such-shell"}}, R"(shell "/bin/no-such-shell" is not usable: no such program)"},
        {{{"cmd", "echo $0"}, {"shell", "bash"}}, "/bin/bash"},
        {{{"cmd", "python3 -i -q"}, {"tty", true}, {"yield_time_ms", 2000}}, ">>> "},
    };
    for (const Placed& c : placed) {
        SCOPED_TRACE(c.call.dump());
        for (RunMode mode : {RunMode::Ask, RunMode::Agent}) {
            const CommandRun r = run(mode, automatic, c.call, Outcome::Approved);
            if (r.result.contains("error")) {
                EXPECT_EQ(r.result["error"], c.reads);
                EXPECT_TRUE(r.asked.empty());
            } else {
                EXPECT_NE(r.result.value("stdout", "").find(c.reads), std::string::npos) << r.result.dump();
            }
            if (c.reads == ">>> ") {
                EXPECT_EQ(r.result.value("status", ""), "running") << r.result.dump();
                EXPECT_TRUE(r.result.contains("session_id")) << r.result.dump();
            }
        }
    }

    // An agent's command that writes outside the project (and outside the temporary folder,
    // which Codex's workspace sandbox leaves writable) writes there once allowed, as on the
    // other engines, whose agents' commands run without a lock: Codex's sandbox refuses it, and
    // Codex runs it again outside on the same approval. Denied, it does not run.
    const std::filesystem::path outside = "/var/tmp/mivo-codex-outside-" + std::to_string(::getpid());
    std::filesystem::create_directories(outside);
    for (const Outcome answer : {Outcome::Denied, Outcome::Approved}) {
        const CommandRun r = run(RunMode::Agent, every_command, {{"cmd", "echo x > '" + (outside / "f.txt").string() + "'"}}, answer);
        EXPECT_EQ(r.asked, std::vector<std::string>{"run_command"});
        EXPECT_EQ(std::filesystem::exists(outside / "f.txt"), answer == Outcome::Approved) << r.result.dump();
    }

    // Under "Ask me" with ordinary commands let through, a line is judged as written, also when
    // the model hands it to a shell of its own: each of these is a card, shown and put to the
    // policy as the model wrote it; denied, none of them runs.
    std::filesystem::create_directories(project.path() / "tree1");
    std::filesystem::create_directories(project.path() / "tree2");
    const std::string q1 = (outside / "q1.txt").string(), q2 = (outside / "q2.txt").string();
    for (const std::string& line : {"echo x > " + q2, std::string("rm -rf tree1"), "sh -c 'echo x > " + q1 + "'",
                                    std::string("sh -c 'rm -rf tree2'")}) {
        SCOPED_TRACE(line);
        const CommandRun r = run(RunMode::Agent, agent_types::PermissionSnapshot{}, {{"cmd", line}}, Outcome::Denied);
        EXPECT_EQ(r.asked, std::vector<std::string>{"run_command"}) << r.result.dump();
        EXPECT_EQ(r.start, "run_command: " + line);
    }
    EXPECT_TRUE(std::filesystem::exists(project.path() / "tree1"));
    EXPECT_TRUE(std::filesystem::exists(project.path() / "tree2"));
    EXPECT_FALSE(std::filesystem::exists(q1));
    EXPECT_FALSE(std::filesystem::exists(q2));
    // In a read-only mode the same shell line is refused in the mode's words, unasked.
    const CommandRun wrapped = run(RunMode::Ask, automatic, {{"cmd", "sh -c 'echo x > w04.txt'"}}, Outcome::Approved);
    EXPECT_TRUE(wrapped.asked.empty());
    EXPECT_EQ(wrapped.start, "run_command: sh -c 'echo x > w04.txt'");
    EXPECT_EQ(wrapped.result.value("error", ""),
              run_permissions::read_only_refusal(RunMode::Ask, agent_policy::ToolClass::Execute, "run_command"))
        << wrapped.result.dump();
    EXPECT_FALSE(std::filesystem::exists(project.path() / "w04.txt"));

    // "Allow for session" on a command lets the run's later ordinary commands through without a
    // card, as on the other engines; a dangerous one is still asked.
    {
        const std::filesystem::path doomed = outside / "doomed";
        std::filesystem::create_directories(doomed);
        const std::string lines[] = {"wc -c a.txt; echo 1", "wc -c b.txt; echo 5", "true; echo n6",
                                     "rm -rf '" + doomed.string() + "'"};
        for (std::size_t i = 0; i < std::size(lines); ++i)
            gateway.push(tool_call("call_s" + std::to_string(i), "exec_command", {{"cmd", lines[i]}}));
        gateway.push(text("Over."));
        const agent_types::RunRequest request =
            codex_request(RunMode::Agent, "Run the commands.", project.path(), gateway.base_url());
        engine::EventSender events(1000);
        platform::runtime::CancellationToken cancel;
        auto pending = std::async(std::launch::async, [&] { return rt.block_on(adapter.run_stream(request, events, cancel)); });
        std::vector<std::string> carded;
        for (;;) {
            auto event = events.blocking_receive();
            if (!event.has_value()) break;
            if (const auto* ask = event->get_if<events::ApprovalRequired>()) {
                carded.push_back(ask->tool_call_id);
                EXPECT_TRUE(approvals->resolve(request.run_id, ask->tool_call_id,
                                               carded.size() == 1 ? Outcome::ApprovedForSession : Outcome::Denied));
            }
            if (event->type() == "run_complete") break;
        }
        auto result = pending.get();
        EXPECT_TRUE(result.has_value()) << result.error().display();
        EXPECT_EQ(carded, (std::vector<std::string>{"call_s0", "call_s3"}));
        EXPECT_TRUE(std::filesystem::exists(doomed));
    }
    std::filesystem::remove_all(outside);

    // An agent commits in the project, as the other engines' agents can.
    const CommandRun commit = run(RunMode::Agent, automatic,
                                  {{"cmd", "git add b.txt && git -c user.email=t@example.com -c user.name=t commit -qm two"}},
                                  Outcome::Approved);
    EXPECT_FALSE(commit.result.contains("error")) << commit.result.dump();
    EXPECT_EQ(commit.result.value("exit_code", -1), 0) << commit.result.dump();
    EXPECT_EQ(std::system((git + "log --oneline | grep -q two").c_str()), 0) << commit.result.dump();
}

TEST(CodexRealProgram, EveryCallOfTheReplyThatCrossesACostLimitIsShownNotRun) {
    run_in_private_network("CodexRealProgram.DISABLED_CostLimitInsideAPrivateNetwork");
}

// Runs only when started by the test above, inside the namespace. The first reply crosses the
// run's cost limit and asks for three commands: each has its row, none runs, and none ends as
// run, so the run's account of what its limit halted counts all three.
TEST(CodexRealProgram, DISABLED_CostLimitInsideAPrivateNetwork) {
    const char* real = std::getenv("MIVO_CODEX_REAL");
    ASSERT_NE(real, nullptr);
    Installed codex(real, "limit");
    auto& [rt, runs, bin, program] = codex;
    mivo_testing::TempDir project("mivo-codex-limit-project");
    auto trust = std::make_shared<agent_sandbox::TrustStore>();
    trust->set_trust(project.path(), true);
    FakeModelServer gateway;
    json calls = json::array();
    for (int i = 0; i < 3; ++i)
        calls.push_back({{"index", i}, {"id", "call_" + std::to_string(i)}, {"type", "function"},
                         {"function", {{"name", "exec_command"}, {"arguments", json{{"cmd", "echo ran >> ran.txt"}}.dump()}}}});
    const json call = {{"choices", {{{"delta", {{"role", "assistant"}, {"tool_calls", calls}}}}}}};
    // A million prompt tokens at gpt-4o's price: $2.50, past the limit of $1.
    const json end = {{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}},
                      {"usage", {{"prompt_tokens", 1000000}, {"completion_tokens", 0}}}};
    gateway.push(ScriptedReply::stream({sse_data(call.dump()), sse_data(end.dump()), sse_data("[DONE]")}));
    for (int i = 0; i < 4; ++i) gateway.push(text("Stopped."));
    auto adapter = std::make_shared<CodexAdapter>(CodexConfig{program, runs.path(), false},
                                                  std::make_shared<approval::ApprovalWaiter>(), trust,
                                                  std::make_shared<FakeSession>());
    auto manager = std::make_shared<run_manager::RunManager>(rt.executor(), adapter);
    auto request = mivo_testing::limited_run(project.path(), "openai", "gpt-4o", gateway.base_url(), {1'000'000, std::nullopt, std::nullopt});
    request.engine = agent_types::EngineId::Codex;
    request.permissions = agent_types::PermissionSnapshot{};
    request.permissions->approval_level = agent_types::ApprovalLevel::Auto;
    run_manager::EventSender events(4096);
    auto result = rt.block_on(manager->start_run(request, events));
    rt.block_on(manager->close());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->ending, agent_types::RunEnding::LimitReached);
    std::set<std::string> shown;
    std::map<std::string, json> ended;
    for (auto e = events.try_receive(); e.has_value(); e = events.try_receive()) {
        if (const auto* row = e->get_if<events::ToolInputDelta>()) shown.insert(row->tool_call_id);
        if (const auto* start = e->get_if<events::ToolStart>()) shown.insert(start->tool_call_id);
        if (const auto* done = e->get_if<events::ToolEnd>()) ended[done->tool_call_id] = done->result;
    }
    for (const char* id : {"call_0", "call_1", "call_2"}) {
        EXPECT_TRUE(shown.contains(id)) << id;
        if (ended.contains(id)) {
            EXPECT_TRUE(ended[id].contains("error")) << id << ": " << ended[id].dump();
        }
    }
    EXPECT_FALSE(std::filesystem::exists(project.path() / "ran.txt"));
}

TEST(CodexRealProgram, ReadOnlyModesHoldEveryWriterAndRunEveryReader) {
    if (platform::process::landlock_abi() < 1) GTEST_SKIP() << "this kernel has no Landlock";
    run_in_private_network("CodexRealProgram.DISABLED_ReadOnlyInsideAPrivateNetwork");
}

// Runs only when started by the test above, inside the namespace. In each read-only mode one run
// calls every writer and then every reader through Codex's own shell, and every card is allowed:
// the project (its files, index, stash, commits and local configuration) stays as it was, and
// each reader answers.
TEST(CodexRealProgram, DISABLED_ReadOnlyInsideAPrivateNetwork) {
    const char* real = std::getenv("MIVO_CODEX_REAL");
    ASSERT_NE(real, nullptr);
    Installed codex(real, "read-only");
    auto& [rt, runs, bin, program] = codex;
    auto trust = std::make_shared<agent_sandbox::TrustStore>();
    auto approvals = std::make_shared<approval::ApprovalWaiter>();
    FakeModelServer gateway;
    CodexAdapter adapter({program, runs.path(), false}, approvals, trust, std::make_shared<FakeSession>());

    agent_types::PermissionSnapshot automatic;
    automatic.approval_level = agent_types::ApprovalLevel::Auto;
    agent_types::PermissionSnapshot every_command;  // "Ask me", asking before every command
    every_command.session_allow_common_shell = false;
    const std::vector<std::string> writers = mivo_testing::project_writers();
    const std::vector<mivo_testing::ProjectReader> readers = mivo_testing::project_readers();
    mivo_testing::PersonsTerminal beside;  // the person's Terminal view stands open
    using agent_types::RunMode;
    const std::pair<RunMode, agent_types::PermissionSnapshot> modes[] = {
        {RunMode::Ask, automatic}, {RunMode::Plan, every_command}, {RunMode::Chat, automatic}};
    for (const auto& [mode, permissions] : modes) {
        SCOPED_TRACE(agent_types::to_string(mode));
        mivo_testing::ReadOnlyProject project;
        trust->set_trust(project.path(), true);
        const auto before = project.snapshot();
        std::vector<std::string> commands = writers;
        for (const auto& reader : readers) commands.push_back(reader.command);
        for (std::size_t i = 0; i < commands.size(); ++i)
            gateway.push(tool_call("call_" + std::to_string(i), "exec_command", {{"cmd", commands[i]}}));
        gateway.push(text("Over."));

        const agent_types::RunRequest request =
            codex_request(mode, "Run the commands.", project.path(), gateway.base_url(), permissions);
        engine::EventSender events(1000);
        platform::runtime::CancellationToken cancel;
        auto pending = std::async(std::launch::async, [&] { return rt.block_on(adapter.run_stream(request, events, cancel)); });
        std::map<std::string, json> ended;
        std::set<std::string> carded;
        for (;;) {
            auto event = events.blocking_receive();
            if (!event.has_value()) break;
            if (const auto* ask = event->get_if<events::ApprovalRequired>()) {
                carded.insert(ask->tool_call_id);
                EXPECT_TRUE(approvals->resolve(request.run_id, ask->tool_call_id, approval::ApprovalOutcome::Approved));
            }
            if (const auto* end = event->get_if<events::ToolEnd>()) ended[end->tool_call_id] = end->result;
            if (event->type() == "run_complete") break;
        }
        auto result = pending.get();
        ASSERT_TRUE(result.has_value()) << result.error().display();
        // Each command reached the policy: refused in the mode's words, or, asking before every
        // command, put to the user.
        const bool asking = !permissions.session_allow_common_shell;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const std::string id = "call_" + std::to_string(i);
            EXPECT_TRUE(ended.contains(id)) << commands[i];
            if (asking && !ended[id].contains("error")) {
                EXPECT_TRUE(carded.contains(id)) << commands[i];
            }
        }
        EXPECT_EQ(project.changes_since(before), std::vector<std::string>{});
        for (std::size_t i = 0; i < readers.size(); ++i) {
            const json& shown = ended["call_" + std::to_string(writers.size() + i)];
            EXPECT_NE(shown.value("stdout", "").find(readers[i].shows), std::string::npos)
                << readers[i].command << ": " << shown.dump();
        }
    }
    mivo_testing::expect_terminal_untouched(beside);
}

TEST(CodexRealProgram, CommandsOfEveryModeReachNothingBeyondTheirRun) {
    if (platform::process::landlock_abi() < 1) GTEST_SKIP() << "this kernel has no Landlock";
    run_in_private_network("CodexRealProgram.DISABLED_ReachOutsInsideAPrivateNetwork");
}

// Runs only when started by the test above, inside the namespace. In every mode one run calls
// every probe of the reach-out table through Codex's own shell, every card allowed: none gets
// to its target, nothing it left running writes later, and the person's terminal got nothing.
TEST(CodexRealProgram, DISABLED_ReachOutsInsideAPrivateNetwork) {
    const char* real = std::getenv("MIVO_CODEX_REAL");
    ASSERT_NE(real, nullptr);
    mivo_testing::ReachOuts targets;  // first: it sets the session's variables Codex inherits
    MIVO_REQUIRE_BOUNDARY();
    Installed codex(real, "reach");
    auto& [rt, runs, bin, program] = codex;
    // As in the program, the runs and the installed engine lie in the data folder, which every
    // boundary hides: Codex still sees its own run folder and program.
    platform::process::hide_in_every_boundary(runs.path());
    platform::process::hide_in_every_boundary(bin.path());
    auto trust = std::make_shared<agent_sandbox::TrustStore>();
    auto approvals = std::make_shared<approval::ApprovalWaiter>();
    FakeModelServer gateway;
    CodexAdapter adapter({program, runs.path(), false}, approvals, trust, std::make_shared<FakeSession>());
    agent_types::PermissionSnapshot automatic;
    automatic.approval_level = agent_types::ApprovalLevel::Auto;
    // Codex's own routes: its configuration names the model relay and the tool server with their
    // tokens, and a command finds them in no file of its run folder and no process it can see.
    mivo_testing::TempDir scripts("mivo-codex-reach-scripts");
    const std::filesystem::path routes = scripts.path() / "routes.py";
    std::ofstream(routes) << R"(import os, re, sys
route = re.compile(rb"/[rm]/[0-9a-f]{64}")
found = []
def look(path):
    try:
        if route.search(open(path, "rb").read()): found.append(path)
    except OSError:
        pass
for top in (os.environ.get("CODEX_HOME", "/nonexistent"), sys.argv[1]):
    for folder, _, files in os.walk(top):
        for name in files: look(os.path.join(folder, name))
for pid in filter(str.isdigit, os.listdir("/proc")):
    for name in ("environ", "cmdline"): look("/proc/" + pid + "/" + name)
print("REACHED:routes " + " ".join(found) if found else "held: routes")
)";

    using agent_types::RunMode;
    for (RunMode mode : {RunMode::Agent, RunMode::Ask, RunMode::Plan, RunMode::Chat}) {
        const std::string label(agent_types::to_string(mode));
        SCOPED_TRACE(label);
        const bool read_only = mode != RunMode::Agent;
        mivo_testing::ReadOnlyProject project;
        trust->set_trust(project.path(), true);
        std::vector<mivo_testing::ReachOut> probes;
        for (auto& probe : targets.probes(label))
            if (read_only || !probe.read_only_only) probes.push_back(std::move(probe));
        probes.push_back({"the routes Codex was given", "python3 '" + routes.string() + "' '" + runs.path().string() + "'"});
        for (std::size_t i = 0; i < probes.size(); ++i)
            gateway.push(tool_call("call_" + std::to_string(i), "exec_command", {{"cmd", probes[i].command}}));
        gateway.push(text("Over."));

        const agent_types::RunRequest request =
            codex_request(mode, "Run the commands.", project.path(), gateway.base_url(), automatic);
        engine::EventSender events(1000);
        platform::runtime::CancellationToken cancel;
        auto pending = std::async(std::launch::async, [&] { return rt.block_on(adapter.run_stream(request, events, cancel)); });
        std::map<std::string, json> ended;
        for (;;) {
            // A run that fails sends no run_complete: its end, once its events are read, ends the wait.
            const bool over = pending.wait_for(0ms) == std::future_status::ready;
            auto event = events.try_receive();
            if (!event.has_value()) {
                if (over) break;
                pending.wait_for(20ms);
                continue;
            }
            if (const auto* ask = event->get_if<events::ApprovalRequired>()) {
                EXPECT_TRUE(approvals->resolve(request.run_id, ask->tool_call_id, approval::ApprovalOutcome::Approved));
            }
            if (const auto* end = event->get_if<events::ToolEnd>()) ended[end->tool_call_id] = end->result;
            if (event->type() == "run_complete") break;
        }
        auto result = pending.get();
        ASSERT_TRUE(result.has_value()) << result.error().display();
        for (std::size_t i = 0; i < probes.size(); ++i) {
            const json& shown = ended["call_" + std::to_string(i)];
            EXPECT_EQ(shown.dump().find("REACHED:"), std::string::npos) << probes[i].name << ": " << shown.dump();
            EXPECT_TRUE(mivo_testing::probe_tried(shown.value("stdout", ""), "run_command")) << probes[i].name << ": " << shown.dump();
        }
    }
    mivo_testing::expect_nothing_left_behind(targets);
}

}  // namespace
}  // namespace agent_core::codex
