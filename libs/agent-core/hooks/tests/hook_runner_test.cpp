/*
 * Runs real shell commands through the hook runner and checks their outcomes, environment,
 * clean-up, approval, chaining and concurrency. Each test writes a hooks file into a temporary
 * folder, asks the slot for a runner, and then reads back the events that the runner sent. Reading
 * events removes them from the queue, so a check sees only what arrived since the previous read.
 * The cancel token is shared by the runners of one fixture and stays cancelled once set, so steps
 * that need a live token must come first.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "agent_core/hooks/hook_runner.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_group.hpp"

namespace agent_core::hooks {
namespace {

using namespace std::chrono_literals;
using agent_types::AgentEvent;
using nlohmann::json;

// Hooks that do not read their input must not end the test with SIGPIPE.
const bool kSigpipeIgnored = (platform::process::ignore_sigpipe(), true);

// Answers from a fixed map of approved fingerprints.
class FakeTrust final : public HookTrust {
public:
    std::map<std::filesystem::path, std::string> approvals;
    // The lookup needs the exact path used as the key, and a missing entry means not approved.
    // Tests change the map between calls to `runner()` to approve a file or withdraw approval.
    boost::asio::awaitable<std::optional<std::string>> approved(std::filesystem::path file) override {
        auto it = approvals.find(file);
        co_return it == approvals.end() ? std::nullopt : std::optional(it->second);
    }
};

// Builds the JSON text of a hooks file from (event, matcher, command) entries. Entries are grouped
// first because an event name may appear only once as a key; within one event they keep the order
// given, which the chaining test relies on. Matcher and command pass through `json(...).dump()`,
// so quotes inside a command arrive escaped.
std::string hooks_file(const std::vector<std::tuple<std::string, std::string, std::string>>& entries, int timeout = 30) {
    std::map<std::string, std::vector<std::string>> by_event;
    for (const auto& [event, matcher, command] : entries)
        by_event[event].push_back(fmt::format(R"({{"matcher":{},"hooks":[{{"command":{},"timeoutSec":{}}}]}})",
                                              json(matcher).dump(), json(command).dump(), timeout));
    std::string out = R"({"hooks":{)";
    bool first = true;
    for (const auto& [event, list] : by_event) {
        out += fmt::format(R"({}"{}":[{}])", first ? "" : ",", event, fmt::join(list, ","));
        first = false;
    }
    return out + "}}";
}

struct Fixture {
    mivo_testing::TempDir dir{"mivo-hooks"};
    platform::runtime::Runtime rt;
    engine::EventSender events{1024};
    platform::runtime::CancellationToken cancel;
    std::shared_ptr<FakeTrust> trust = std::make_shared<FakeTrust>();
    HooksSlot slot;
    // Fixed for the whole fixture, so tests can look for this id in the environment and payload of
    // a hook.
    Uuid run = Uuid::v4();

    Fixture() {
        slot.set(std::make_shared<HooksManager>(HooksManager{dir / "user", trust}));
        std::filesystem::create_directories(dir / "user");
        std::filesystem::create_directories(dir / "project");
    }
    agent_policy::WorkspaceContext workspace(bool trusted) {
        return {(dir / "project").string(), Uuid::v4(),
                trusted ? agent_sandbox::WorkspaceTrust::Trusted : agent_sandbox::WorkspaceTrust::Untrusted};
    }
    // Blocks the test thread until the slot has loaded the hooks. The result is null when no hook
    // may run, which is why callers assert on it before use. Hook files must be written before
    // this call to be part of the runner.
    std::shared_ptr<HookRunner> runner(std::optional<agent_policy::WorkspaceContext> ws, HookSettings settings = {}) {
        return rt.block_on(slot.runner(run, std::move(ws), events, cancel, settings));
    }
    // Stops at the first empty read instead of waiting, so call it only after the work that sends
    // the events has finished.
    std::vector<AgentEvent> drain() {
        std::vector<AgentEvent> out;
        while (true) {
            auto ev = events.try_receive();
            if (!ev.has_value()) {
                ev.ignore();
                return out;
            }
            out.push_back(std::move(ev).value());
        }
    }
    // Events of other kinds are drained too and dropped, so a notice cannot be read after this
    // call.
    std::vector<agent_types::events::HookResult> results() {
        std::vector<agent_types::events::HookResult> out;
        for (const AgentEvent& e : drain())
            if (auto* r = e.get_if<agent_types::events::HookResult>()) out.push_back(*r);
        return out;
    }
    std::string user_hooks(const std::vector<std::tuple<std::string, std::string, std::string>>& entries, int timeout = 30) {
        return dir.write("user/hooks.json", hooks_file(entries, timeout)).string();
    }
};

// Leaves out a replaced input; tests that care about it look at `PreOutcome` instead.
std::string outcome_text(const HookOutcome& o) {
    if (auto* b = std::get_if<Block>(&o)) return "block: " + b->reason;
    if (auto* e = std::get_if<HookError>(&o)) return "error: " + e->message;
    auto& c = std::get<Continue>(o);
    return c.context ? "context: " + *c.context : "ok";
}

TEST(HookExec, ExitStatusAndOutput) {
    Fixture f;
    f.user_hooks({{"RunStart", "", "true"}});
    auto runner = f.runner(std::nullopt);
    ASSERT_TRUE(runner);
    // A copy whose command is swapped for each case: `exec` runs the hook it is handed, so the
    // "true" in the file only serves to obtain a runner.
    LoadedHook hook = runner->hooks().front();
    struct Case {
        std::string command;
        std::string want;
    };
    const std::string long_err(500, 'e');
    // Exit code 2 blocks, with stderr as the reason and stdout disregarded; with empty stderr a
    // default reason is used. Other non-zero codes are errors that carry stderr after the code,
    // clipped here from 500 to 300 characters. In the last case `$$` is the shell itself, so the
    // hook ends by signal and has no exit code.
    const Case cases[] = {
        {"echo hello", "ok"},
        {R"(echo '{"decision":"block","reason":"  why  "}')", "block: why"},
        {R"(echo '{"additionalContext":"note"}')", "context: note"},
        {"printf '  stop \\n' >&2; echo ignored; exit 2", "block: stop"},
        {"exit 2", "block: blocked by a hook"},
        {"printf '" + long_err + "' >&2; exit 1", "error: exited with code 1: " + std::string(300, 'e') + "…"},
        {"exit 3", "error: exited with code 3"},
        {"kill -9 $$", "error: the hook was ended by a signal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        hook.command = c.command;
        EXPECT_EQ(outcome_text(f.rt.block_on(runner->exec(hook, json::object(), true))), c.want);
    }
}

TEST(HookExec, EnvironmentStdinAndWorkingFolder) {
    Fixture f;
    f.user_hooks({{"RunStart", "", "true"}});
    for (bool with_workspace : {false, true}) {
        SCOPED_TRACE(with_workspace);
        auto runner = f.runner(with_workspace ? std::optional(f.workspace(true)) : std::nullopt);
        ASSERT_TRUE(runner);
        LoadedHook hook = runner->hooks().front();
        std::string out = (f.dir / "env.txt").string();
        // The order matters: the first `>` empties the file left by the previous pass, the CWD
        // line marks the end of the environment, and `cat` comes last so that the file ends with
        // exactly what arrived on stdin.
        hook.command = fmt::format("env | sort > {0}; echo CWD=$(pwd) >> {0}; cat >> {0}", out);
        json payload = runner->payload(HookEvent::RunStart, json{{"z", 1}, {"a", {{"y", 1}, {"b", 2}}}});
        EXPECT_EQ(outcome_text(f.rt.block_on(runner->exec(hook, payload, true))), "ok");
        std::string text = f.dir.read("env.txt");
        EXPECT_NE(text.find("MIVO_HOOK_EVENT=RunStart\n"), std::string::npos);
        EXPECT_NE(text.find("MIVO_RUN_ID=" + f.run.to_string() + "\n"), std::string::npos);
        // The variable must be present with a workspace and absent without one.
        EXPECT_EQ(text.find("MIVO_WORKSPACE=") != std::string::npos, with_workspace);
        std::filesystem::path cwd = with_workspace ? f.dir / "project" : std::filesystem::temp_directory_path();
        // Both sides must be resolved paths, because the temporary folder may be reached through a
        // symbolic link that `pwd` has already followed.
        EXPECT_NE(text.find("CWD=" + std::filesystem::canonical(cwd).string() + "\n"), std::string::npos);
        // Nothing of our own environment leaks beyond the base names and the three hook names.
        std::istringstream lines(text);
        std::string line;
        // PWD, SHLVL, OLDPWD and `_` are listed because a shell may set them itself, whatever
        // environment it was given.
        const std::set<std::string> allowed = {"HOME", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL", "TMPDIR", "TERM",
                                               "PATH", "MIVO_HOOK_EVENT", "MIVO_RUN_ID", "MIVO_WORKSPACE", "PWD",
                                               "SHLVL", "OLDPWD", "_"};
        while (std::getline(lines, line) && !line.starts_with("CWD="))
            if (auto eq = line.find('='); eq != std::string::npos) {
                EXPECT_TRUE(allowed.contains(line.substr(0, eq))) << line;
            }
        // `payload` adds cwd, event and runId to the given fields. Keys come out sorted at each
        // level, so "z" given first ends up last and "b" precedes "y". The match at the very end
        // of the file also shows that no newline follows the JSON.
        std::string expected_stdin = fmt::format(R"({{"a":{{"b":2,"y":1}},"cwd":{},"event":"RunStart","runId":"{}","z":1}})",
                                                 json(cwd.string()).dump(), f.run.to_string());
        EXPECT_TRUE(text.ends_with(expected_stdin)) << text;
    }
}

// Signal 0 delivers nothing and only tests whether the process can be signalled. A process that
// has exited but is not yet reaped still counts as alive, so callers that expect an end must poll.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The redirection creates the file before `echo` fills it, so an empty file means keep waiting,
// and the final newline shows that the number is complete. Gives up with -1 after about 10 s (2000
// waits of 5 ms).
pid_t read_pid(const mivo_testing::TempDir& dir, std::string_view name) {
    for (int i = 0; i < 2000; ++i) {
        std::string text = dir.read(name);
        if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stoi(text));
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

// Allows about 10 s, since the end of a background process can become visible some time after
// `exec` returns.
void expect_gone(pid_t pid) {
    for (int i = 0; i < 2000 && process_alive(pid); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(process_alive(pid));
}

TEST(HookExec, TimeOutAndCancelEndTheWholeGroup) {
    Fixture f;
    f.user_hooks({{"RunStart", "", "true"}});
    HookSettings quick{std::chrono::milliseconds(200)};
    auto runner = f.runner(std::nullopt, quick);
    ASSERT_TRUE(runner);
    LoadedHook hook = runner->hooks().front();
    hook.timeout_secs = 1;
    // The shell starts a background job, records its pid from `$!` and waits. Ending only the
    // shell would leave the `sleep` running, so the recorded pid shows whether the whole group was
    // ended.
    hook.command = fmt::format("sleep 300 & echo $! > {}; wait", (f.dir / "bg1").string());
    EXPECT_EQ(outcome_text(f.rt.block_on(runner->exec(hook, json::object(), true))), "error: timed out after 1 s");
    // On a loaded machine the shell may not have started its job within the second; then the
    // group ended before there was a job to outlive it.
    if (std::filesystem::exists(f.dir / "bg1"))
        expect_gone(read_pid(f.dir, "bg1"));

    // Long enough that the cancel arrives first; the expected message tells the two endings apart.
    hook.timeout_secs = 120;
    hook.command = fmt::format("sleep 300 & echo $! > {}; wait", (f.dir / "bg2").string());
    // Needs its own thread because `block_on` occupies this one. Waiting for the pid makes sure
    // that the cancel hits a command whose background job has already started.
    std::thread canceller([&] {
        read_pid(f.dir, "bg2");
        f.cancel.cancel();
    });
    EXPECT_EQ(outcome_text(f.rt.block_on(runner->exec(hook, json::object(), true))), "error: the run was cancelled");
    canceller.join();
    expect_gone(read_pid(f.dir, "bg2"));

    // A hook that may not be cancelled (RunEnd) runs to its end.
    hook.command = "echo '{\"additionalContext\":\"done\"}'";
    // The token is still cancelled from the step above. The same command therefore finishes or is
    // refused depending on the last argument alone.
    EXPECT_EQ(outcome_text(f.rt.block_on(runner->exec(hook, json::object(), false))), "context: done");
    EXPECT_EQ(outcome_text(f.rt.block_on(runner->exec(hook, json::object(), true))), "error: the run was cancelled");
}

TEST(HooksSlot, LoadsByTrustAndApprovalAndCountsWaitingHooks) {
    Fixture f;
    f.user_hooks({{"PreToolUse", "", "true"}});
    std::string project = hooks_file({{"PreToolUse", "read_file", "echo p1"}, {"PostToolUse", "", "echo p2"}});
    std::filesystem::path project_file = f.dir.write("project/.mivo/hooks.json", project);

    // Each call empties the queue, so it returns only the notices sent since the previous call.
    auto notices = [&] {
        std::vector<std::string> out;
        for (const AgentEvent& e : f.drain())
            if (auto* n = e.get_if<agent_types::events::RunNotice>()) out.push_back(n->kind + ": " + n->text);
        return out;
    };
    const std::string two_waiting =
        "hooks: 2 hooks in this project (or a plugin) are not active: hooks run commands on your machine, so they stay "
        "off until you approve them in Settings.";

    // In an untrusted workspace the project's hooks are neither loaded nor announced as waiting;
    // the user's own hook still runs.
    auto untrusted = f.runner(f.workspace(false));
    ASSERT_TRUE(untrusted);
    EXPECT_EQ(untrusted->hooks().size(), 1u);
    EXPECT_TRUE(notices().empty());

    // Trust alone does not activate project hooks. The user's hook is loaded, and the two
    // unapproved ones are counted in a single notice.
    auto trusted = f.runner(f.workspace(true));
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->hooks().size(), 1u);
    EXPECT_EQ(notices(), std::vector<std::string>{two_waiting});

    auto read = agent_instructions::hooks::read_file(agent_instructions::HookSource::Project, project_file, f.dir / "project");
    ASSERT_TRUE(read);
    // Approval ties the file's path to the fingerprint of its present content. With it, the two
    // project hooks join the user's one, giving 3.
    f.trust->approvals[project_file] = read->fingerprint;
    auto approved = f.runner(f.workspace(true));
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->hooks().size(), 3u);
    EXPECT_EQ(approved->hooks()[0].label, "true");  // the user's file comes first
    EXPECT_TRUE(notices().empty());

    // An edited file no longer matches its approval.
    f.dir.write("project/.mivo/hooks.json", hooks_file({{"PreToolUse", "", "echo changed"}}));
    // The approval entry is still in the map, but its fingerprint belongs to the earlier text, so
    // the one hook now in the file waits again.
    auto edited = f.runner(f.workspace(true));
    EXPECT_EQ(edited->hooks().size(), 1u);
    EXPECT_EQ(notices(), std::vector<std::string>{
                             "hooks: 1 hook in this project (or a plugin) is not active: hooks run commands on your "
                             "machine, so they stay off until you approve them in Settings."});

    // No runnable hook, or no manager: no runner.
    std::filesystem::remove(f.dir / "user/hooks.json");
    f.trust->approvals.clear();
    EXPECT_FALSE(f.runner(f.workspace(false)));
    // No manager was set on this slot, which gives a null runner in the same way as having no
    // hooks.
    HooksSlot empty;
    EXPECT_FALSE(f.rt.block_on(empty.runner(f.run, std::nullopt, f.events, f.cancel)));
}

TEST(HookRunner, PreToolChainsReplacementsAndStopsAtABlock) {
    Fixture f;
    std::string seen = (f.dir / "seen.txt").string();
    // Order within the event is part of the test: the first hook rewrites the input and the second
    // saves what it receives. The matchers cover a wildcard, alternatives split by `|`, and exact
    // names.
    f.user_hooks({
        {"PreToolUse", "write_*", R"(echo '{"updatedInput":{"path":"b.txt"},"additionalContext":"moved"}')"},
        {"PreToolUse", "write_file|edit_file", fmt::format("cat > {}", seen)},
        {"PreToolUse", "read_file", "echo nope >&2; exit 2"},
        {"PreToolUse", "read_file", fmt::format("touch {}.never", seen)},
        {"PreToolUse", "grep", "exit 7"},
    });
    auto runner = f.runner(std::nullopt);
    ASSERT_TRUE(runner);

    // Two of the five hooks match. The first turns a.txt into b.txt, and the second must already
    // see b.txt on its stdin. Each run gives its own report, in the order of the hooks.
    PreOutcome write = f.rt.block_on(runner->pre_tool("c1", "write_file", json{{"path", "a.txt"}}, false));
    EXPECT_FALSE(write.blocked);
    EXPECT_TRUE(write.changed);
    EXPECT_EQ(write.input, (json{{"path", "b.txt"}}));
    EXPECT_EQ(write.notes, std::vector<std::string>{"moved"});
    EXPECT_NE(f.dir.read("seen.txt").find(R"("toolInput":{"path":"b.txt"})"), std::string::npos);
    auto reports = f.results();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].outcome, "context");
    EXPECT_EQ(reports[0].tool_call_id, "c1");
    EXPECT_EQ(reports[0].hook_event, "PreToolUse");
    EXPECT_EQ(reports[1].outcome, "ok");

    // The first matching hook blocks with its stderr as the reason, so the second never starts:
    // its marker file is missing and there is just one report.
    PreOutcome read = f.rt.block_on(runner->pre_tool("c2", "read_file", json::object(), false));
    EXPECT_EQ(read.blocked, "nope");
    EXPECT_FALSE(std::filesystem::exists(seen + ".never"));
    reports = f.results();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome, "blocked");

    // With the last argument true the input may not be replaced. The rewriting hook then leads to
    // a block, so the tool does not run with input that the hook wanted changed.
    PreOutcome rewrite = f.rt.block_on(runner->pre_tool("c3", "write_file", json::object(), true));
    EXPECT_EQ(rewrite.blocked, "a hook asked to change the input of write_file, which cannot be rewritten here; the call "
                               "was blocked instead");

    // Discards the reports of the c3 call, which would otherwise be counted with those of c4.
    f.drain();
    // A hook that fails with a code other than 2 does not stop the tool; the failure shows up only
    // as an "error" report.
    PreOutcome failing = f.rt.block_on(runner->pre_tool("c4", "grep", json::object(), false));
    EXPECT_FALSE(failing.blocked);
    reports = f.results();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome, "error");
    EXPECT_EQ(reports[0].message, "exited with code 7");
    EXPECT_TRUE(f.rt.block_on(runner->pre_tool("c5", "list_dir", json::object(), false)).notes.empty());
}

TEST(HookRunner, PostToolAndBoundaryNotes) {
    Fixture f;
    std::string seen = (f.dir / "post.txt").string();
    // The empty matcher fits any tool name. The payload is saved before `exit 2`, so it can be
    // examined although the hook asks to block.
    f.user_hooks({
        {"PostToolUse", "", fmt::format("cat > {}; echo stop >&2; exit 2", seen)},
        {"RunStart", "", R"(echo '{"additionalContext":"start note"}')"},
        {"RunEnd", "", R"(echo '{"additionalContext":"end"}')"},
    });
    auto runner = f.runner(std::nullopt);
    ASSERT_TRUE(runner);
    f.rt.block_on(runner->run_start());
    EXPECT_EQ(runner->take_start_notes(), std::vector<std::string>{"start note"});
    // Taking the notes empties them, so they are handed over once.
    EXPECT_TRUE(runner->take_start_notes().empty());

    // At 70000 characters the result is too large to pass whole. The hook receives an object in
    // its place, with a `truncated` flag and a preview of 32768 characters.
    json big{{"data", std::string(70000, 'x')}};
    auto notes = f.rt.block_on(runner->post_tool("c", "read_file", json{{"path", "a"}}, big, true));
    // The tool has already run, so there is nothing left to block; the stderr text comes back as a
    // note and is reported as "context".
    EXPECT_EQ(notes, std::vector<std::string>{"stop"});
    json payload = json::parse(f.dir.read("post.txt"));
    EXPECT_EQ(payload["toolIsError"], true);
    EXPECT_EQ(payload["toolResult"]["truncated"], true);
    EXPECT_EQ(payload["toolResult"]["preview"].get<std::string>().size(), 32768u);

    // Cancelled on purpose before `run_end`, whose hook must still run and deliver its note.
    f.cancel.cancel();
    f.rt.block_on(runner->run_end("cancelled"));
    // The queue was not read earlier in this test, so all three reports are here in order:
    // RunStart, PostToolUse, RunEnd.
    auto reports = f.results();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1].outcome, "context");  // PostToolUse block
    EXPECT_EQ(reports[2].hook_event, "RunEnd");
    EXPECT_EQ(reports[2].outcome, "context");
    EXPECT_EQ(reports[2].message, "end");
    EXPECT_FALSE(reports[2].tool_call_id);
}

TEST(HookRunner, AtMostFourCommandsAtOnce) {
    Fixture f;
    std::filesystem::create_directories(f.dir / "running");
    std::string d = f.dir.path().string();
    // Each command leaves a file named after its shell's pid, appends the number of such files to
    // `counts`, and holds its place until `release` exists. The file is made before counting, so a
    // command includes itself.
    f.user_hooks({{"PreToolUse", "",
                   fmt::format("touch {0}/running/$$; ls {0}/running | wc -l >> {0}/counts; "
                               "while [ ! -e {0}/release ]; do sleep 0.01; done; rm {0}/running/$$",
                               d)}});
    auto runner = f.runner(std::nullopt);
    ASSERT_TRUE(runner);
    // Each call gets its own strand, so the strands do not put the calls in sequence and the limit
    // has to come from the runner they share.
    std::vector<std::future<PreOutcome>> calls;
    for (int i = 0; i < 5; ++i)
        calls.push_back(boost::asio::co_spawn(f.rt.make_strand(), runner->pre_tool(std::to_string(i), "x", json::object(), false),
                                              boost::asio::use_future));
    auto running = [&] { return std::distance(std::filesystem::directory_iterator(f.dir / "running"), {}); };
    // Waits up to about 20 s for four commands to be running. None can finish before the release,
    // so a fifth file would mean that the limit was broken.
    for (int i = 0; i < 4000 && running() < 4; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(running(), 4);
    // Must come before the `get()` calls, which would otherwise wait on commands that are still
    // polling for this file.
    f.dir.write("release", "");
    for (auto& call : calls) call.get();
    std::istringstream counts(f.dir.read("counts"));
    int lines = 0;
    // Five lines show that the call held back did run later, and no count above 4 shows that the
    // limit also held while places were being freed.
    for (int n; counts >> n; ++lines) EXPECT_LE(n, 4);
    EXPECT_EQ(lines, 5);
}

}  // namespace
}  // namespace agent_core::hooks
