// The terminal commands against a real host: terminal_create's refusals in order and the
// rate limit, real shells on PTYs whose output and end reach the caller's channel, the thin
// commands on the manager, and attachment (replay, then live output).
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agent_host/workspace/workspace.hpp"
#include "agent_sandbox/pty_manager.hpp"
#include "harness.hpp"

namespace desktop {
namespace {

using desktop_test::FrameLog;
using desktop_test::Harness;
using nlohmann::json;

// Joins the bytes of the data frames in arrival order, so text split across two frames can still
// be searched as one string. Each entry of `bytes` is a JSON number cast back to a char. Frames of
// another type, such as `exited`, add nothing.
std::string frame_text(const std::vector<json>& frames) {
    std::string out;
    for (const auto& f : frames) {
        if (f.value("type", "") != "data") continue;
        for (const auto& b : f["payload"]["bytes"]) out += static_cast<char>(b.get<int>());
    }
    return out;
}

// The final refusal proves the token count. The three calls without a workspace, the untrusted
// call and the two argument errors must cost nothing, because the 19 bad sizes and the missing
// shell use up all 20 tokens. Had the first three calls been charged, the bad-size loop would
// already fail at i = 17.
TEST(TerminalCreate, RefusalsInOrderAndTheRateLimit) {
    Harness h;
    FrameLog log;
    const json args = {{"cols", 80}, {"rows", 24}, {"onFrame", {{"__mivoChannel", 1}}}};
    const json none = {{"message", "No workspace open"}, {"type", "NotFound"}};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(h.call("terminal_create", args, log.lookup()).value, none);

    auto project = h.dir.path() / "project";
    std::filesystem::create_directories(project);
    // Adopting opens the folder without trusting it, so the next refusal moves on from NotFound to
    // NotAuthorized.
    h.app->host->workspace().adopt(project);
    json zero = args;
    zero["cols"] = 0;
    // Untrusted wins over a bad size, and spends no token either.
    EXPECT_EQ(h.call("terminal_create", zero, log.lookup()).value,
              json({{"message", "This workspace is untrusted and runs read-only: no shell, no network, no MCP."},
                    {"type", "NotAuthorized"}}));
    h.app->host->trust()->set_trust(project, true);

    // Argument errors come first and spend nothing.
    auto no_channel = h.call("terminal_create", args);
    // Argument errors come back as a plain string, not as the message and type object of the other
    // refusals. The call above names channel 1 but passes no lookup that could resolve it.
    EXPECT_EQ(no_channel.value, "invalid args `onFrame` for command `terminal_create`: expected a channel");
    json too_wide = args;
    // 70000 is beyond 65535, the largest column count a terminal's winsize can hold, so it fails
    // as an argument, while 0 fits and is refused later as a size.
    too_wide["cols"] = 70000;
    EXPECT_TRUE(h.call("terminal_create", too_wide, log.lookup()).value.get<std::string>().starts_with(
        "invalid args `cols` for command `terminal_create`: "));

    // Twenty creations a minute, failed ones included.
    const json bad_size = {{"message", "invalid size: cols and rows must both be non-zero"}, {"type", "Internal"}};
    for (int i = 0; i < 19; ++i) ASSERT_EQ(h.call("terminal_create", zero, log.lookup()).value, bad_size) << i;
    json missing_shell = args;
    missing_shell["shell"] = (h.dir.path() / "no-such-shell").string();
    // The twentieth charged call has a valid size and gets as far as starting the shell, which
    // shows that a failure at that late point still costs its token.
    auto no_shell = h.call("terminal_create", missing_shell, log.lookup());
    EXPECT_EQ(no_shell.value["type"], "Internal");
    EXPECT_TRUE(no_shell.value["message"].get<std::string>().starts_with("no shell available: ")) << no_shell.value;
    // These arguments are valid and the workspace is trusted, so the limit is the one thing left
    // that can refuse the call.
    EXPECT_EQ(h.call("terminal_create", args, log.lookup()).value,
              json({{"message", "Rate limit exceeded for terminal_create (20/min)"}, {"type", "NotAuthorized"}}));
}

TEST(TerminalCreate, ShellOutputAndItsEndReachTheChannel) {
    Harness h;
    auto project = h.dir.path() / "project";
    std::filesystem::create_directories(project);
    h.app->host->workspace().adopt(project);
    h.app->host->trust()->set_trust(project, true);

    FrameLog log;
    // A null `cwd` is accepted, and the shell then starts in the project folder, which the `pwd`
    // check at the end confirms.
    auto created = h.call("terminal_create",
                          {{"cols", 80}, {"rows", 24}, {"shell", "/bin/sh"}, {"cwd", nullptr}, {"onFrame", {{"__mivoChannel", 7}}}},
                          log.lookup());
    ASSERT_TRUE(created.ok) << created.value;
    EXPECT_EQ(created.value["degraded"], nullptr);
    auto id = platform::crypto::Uuid::parse(created.value["terminalId"].get<std::string>());
    ASSERT_TRUE(id.has_value());

    auto& terminals = *h.app->host->terminals();
    // The terminal may echo the typed line, so the test searches for text that exists after
    // expansion: the input holds `$((40+2))`, and `hi-42` can come from the shell's own output
    // alone. The same goes for `$(pwd)`.
    ASSERT_TRUE(h.runtime.block_on(terminals.write(*id, "echo \"in $(pwd)\" hi-$((40+2))\n")).has_value());
    ASSERT_TRUE(h.runtime.block_on(terminals.write(*id, "exit 3\n")).has_value());
    auto frames = log.wait_for("exited");
    // Guards the `back()` and `front()` calls below, which are undefined on an empty vector.
    ASSERT_FALSE(frames.empty());
    // The end frame has to be the last one, after all output, and carries the shell's own exit
    // code from `exit 3`.
    EXPECT_EQ(frames.back(), json({{"type", "exited"}, {"payload", {{"code", 3}}}}));
    EXPECT_EQ(frames.front()["type"], "data");
    EXPECT_EQ(frames.front()["payload"]["seq"], 1);  // the first output, numbered from 1
    const auto text = frame_text(frames);
    EXPECT_NE(text.find("hi-42"), std::string::npos) << text;
    // The temporary folder may be reached through a symlink, so the expected path is resolved
    // before it is compared with what the shell prints.
    EXPECT_NE(text.find("in " + std::filesystem::canonical(project).string()), std::string::npos) << text;
}

// A trusted workspace and one /bin/sh session in it; its id text.
std::string open_shell(Harness& h, FrameLog& log) {
    auto project = h.dir.path() / "project";
    std::filesystem::create_directories(project);
    h.app->host->workspace().adopt(project);
    h.app->host->trust()->set_trust(project, true);
    auto created = h.call("terminal_create", {{"cols", 80}, {"rows", 24}, {"shell", "/bin/sh"}, {"onFrame", {{"__mivoChannel", 1}}}},
                          log.lookup());
    // ASSERT macros need a function returning void, so a failure is recorded here and the helper
    // carries on. A refusal object without `terminalId` yields an empty string, which the callers
    // assert against.
    EXPECT_TRUE(created.ok) << created.value;
    return created.value.value("terminalId", "");
}

// Polls terminal_capture until its text holds `needle`; the last text.
std::string capture_until(Harness& h, const std::string& id, const std::string& needle) {
    std::string text;
    // Allows 600 tries 100 ms apart, about a minute plus the calls themselves. On running out it
    // returns the last text instead of failing, so the caller's own check fails and prints it. The
    // needle should be text that the echoed command line does not contain.
    for (int i = 0; i < 600; ++i) {
        text = h.call("terminal_capture", {{"terminalId", id}}).value.value("text", "");
        if (text.find(needle) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return text;
}

// The order matters: writing and resizing need a running shell, stopping leaves the session listed
// but read-only, and closing removes it from the list.
TEST(TerminalCommands, DriveASessionToItsEnd) {
    Harness h;
    FrameLog log;
    const auto id = open_shell(h, log);
    ASSERT_FALSE(id.empty());
    const json missing = {{"message", "Terminal session not found"}, {"type", "NotFound"}};
    // A well-formed random id passes parsing, so the calls using it reach the session lookup and
    // test that refusal.
    const auto unknown = platform::crypto::Uuid::v4().to_string();

    // The doubled backslashes reach the shell as `\033` and `\t`, which `printf` turns into escape
    // and tab bytes. `do-42` is printed afterwards, so once the capture shows it, the coloured
    // text is there too.
    EXPECT_EQ(h.call("terminal_write", {{"terminalId", id}, {"data", "printf '\\033[31mred\\033[0m\\tx\\n'; echo do-$((6*7))\n"}}).value,
              nullptr);
    auto text = capture_until(h, id, "do-42");
    // Captured text loses its colour sequences but keeps the tab, so `red` and `x` end up
    // separated by the tab alone.
    EXPECT_NE(text.find("red\tx"), std::string::npos) << text;
    EXPECT_EQ(text.find("\x1b["), std::string::npos) << text;
    // Zero lines is a valid request for no text, not a request for the whole scrollback, while a
    // negative count is an argument error.
    EXPECT_EQ(h.call("terminal_capture", {{"terminalId", id}, {"lines", 0}}).value, json({{"text", ""}}));
    auto bad_lines = h.call("terminal_capture", {{"terminalId", id}, {"lines", -1}});
    EXPECT_FALSE(bad_lines.ok);
    EXPECT_TRUE(bad_lines.value.get<std::string>().starts_with("invalid args `lines` for command `terminal_capture`"));

    EXPECT_EQ(h.call("terminal_resize", {{"terminalId", id}, {"cols", 0}, {"rows", 10}}).value,
              json({{"message", "invalid size: cols and rows must both be non-zero"}, {"type", "Internal"}}));
    EXPECT_EQ(h.call("terminal_resize", {{"terminalId", id}, {"cols", 100}, {"rows", 40}}).value, nullptr);
    auto listed = h.call("terminal_list", json::object()).value;
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["terminalId"], id);
    EXPECT_EQ(listed[0]["cols"], 100);

    // One argument object serves all four commands. The extra `data` does no harm where it isn't
    // needed, since each must answer that the session is missing.
    for (const char* command : {"terminal_write", "terminal_capture", "terminal_stop", "terminal_close"}) {
        EXPECT_EQ(h.call(command, {{"terminalId", unknown}, {"data", "x"}}).value, missing) << command;
    }

    auto stopped = h.call("terminal_stop", {{"terminalId", id}});
    ASSERT_TRUE(stopped.ok) << stopped.value;
    EXPECT_EQ(stopped.value["treeKillNote"], nullptr);
    EXPECT_EQ(stopped.value["info"]["status"]["state"], "killed") << stopped.value;
    EXPECT_EQ(h.call("terminal_write", {{"terminalId", id}, {"data", "x"}}).value,
              json({{"message", "the process has ended; the session is read-only"}, {"type", "Internal"}}));
    EXPECT_EQ(h.call("terminal_list", json::object()).value.size(), 1u);
    EXPECT_EQ(h.call("terminal_close", {{"terminalId", id}}).value, nullptr);
    // Closing is not idempotent: the first close forgets the session, so a second one gets the
    // same answer as an unknown id.
    EXPECT_EQ(h.call("terminal_close", {{"terminalId", id}}).value, missing);
    EXPECT_EQ(h.call("terminal_list", json::object()).value, json::array());
}

TEST(TerminalCommands, CapsAreClampedToOneThroughSixtyFour) {
    Harness h;
    // Each pair holds the request and the caps reported back: 0 rises to 1, 1000 drops to 64, and
    // 5 and 64 stay. The largest unsigned 64-bit value must also come out as 64, not wrap round to
    // something small or negative.
    const std::vector<std::pair<json, json>> cases = {
        {{{"user", 0}, {"agent", 1000}}, {{"user", 1}, {"agent", 64}}},
        {{{"user", 5}, {"agent", 64}}, {{"user", 5}, {"agent", 64}}},
        {{{"user", 18446744073709551615ull}, {"agent", 10}}, {{"user", 64}, {"agent", 10}}},
    };
    for (const auto& [args, reply] : cases) EXPECT_EQ(h.call("terminal_set_caps", args).value, reply) << args;
    // Clamping covers unsigned values. A negative cap or a missing one is refused outright.
    EXPECT_FALSE(h.call("terminal_set_caps", {{"user", -1}, {"agent", 1}}).ok);
    EXPECT_FALSE(h.call("terminal_set_caps", {{"user", 1}}).ok);

    // With the user cap at 1, a second running shell is refused.
    FrameLog log;
    ASSERT_FALSE(open_shell(h, log).empty());
    // The cap is lowered after the first shell has started under the 64 left by the last case, and
    // that running shell still counts against the new limit.
    h.call("terminal_set_caps", {{"user", 1}, {"agent", 1}});
    EXPECT_EQ(h.call("terminal_create", {{"cols", 80}, {"rows", 24}, {"shell", "/bin/sh"}, {"onFrame", {{"__mivoChannel", 2}}}},
                     log.lookup())
                  .value,
              json({{"message", "workspace already has the maximum of 1 running user terminal sessions"},
                    {"type", "NotAuthorized"}}));
}

// Untrusting a folder ends what runs there, the user's shells and the agents' processes alike
// (a new one would be refused); another folder's shell and trusting again end nothing.
TEST(TerminalCommands, UntrustEndsTheFoldersShellsAndAgentProcesses) {
    Harness h;
    FrameLog log;
    const auto shell = open_shell(h, log);
    ASSERT_FALSE(shell.empty());
    const auto project = h.dir.path() / "project";
    auto& terminals = *h.app->host->terminals();
    agent_sandbox::PtyCommandSpec spec;
    spec.workspace_id = agent_host::workspace::workspace_id(project);
    spec.workspace_root = project.string();
    spec.run_id = "run-1";
    // Sleeps far longer than the test should take, so a process that is no longer running was
    // ended by the trust change and did not finish by itself.
    spec.command = "sleep 600";
    auto agent = h.runtime.block_on(terminals.spawn_command(spec));
    ASSERT_TRUE(agent.has_value());
    const auto other_root = h.dir.path() / "other";
    std::filesystem::create_directories(other_root);
    // The spec is reused with just the workspace changed. Both processes share `run-1`, so their
    // different fates must come from the folder and not from the run.
    spec.workspace_id = agent_host::workspace::workspace_id(other_root);
    spec.workspace_root = other_root.string();
    auto other = h.runtime.block_on(terminals.spawn_command(spec));
    ASSERT_TRUE(other.has_value());

    // A failed lookup counts as `Exited`, so a forgotten session passes as not running but can
    // never pass as running.
    auto state = [&](const platform::crypto::Uuid& id) {
        auto info = h.runtime.block_on(terminals.info(id));
        return info ? info->status.kind : agent_sandbox::PtyStatus::Kind::Exited;
    };
    const auto shell_id = *platform::crypto::Uuid::parse(shell);
    using Kind = agent_sandbox::PtyStatus::Kind;
    ASSERT_TRUE(h.call("workspace_trust_set", {{"path", project.string()}, {"trust", true}}).ok);
    EXPECT_EQ(state(shell_id), Kind::Running);
    ASSERT_TRUE(h.call("workspace_trust_set", {{"path", project.string()}, {"trust", false}}).ok);
    // There is no polling after the trust call, so the processes must already have ended by the
    // time it replies.
    EXPECT_NE(state(shell_id), Kind::Running);
    EXPECT_NE(state(agent->first), Kind::Running);
    EXPECT_EQ(state(other->first), Kind::Running);
    EXPECT_EQ(h.call("terminal_write", {{"terminalId", shell}, {"data", "touch x\n"}}).value,
              json({{"message", "the process has ended; the session is read-only"}, {"type", "Internal"}}));
    // The file would appear here if the shell had still carried out the refused input.
    EXPECT_FALSE(std::filesystem::exists(project / "x"));
}

TEST(TerminalAttach, ReplayFramesCoverTheSnapshotInChunks) {
    const std::string snapshot(70000, 'x');
    auto frames = replay_frames(snapshot, 5);
    ASSERT_EQ(frames.size(), 3u);
    // 70000 bytes split into 32768 + 32768 + 4464. Each `seq` is the start offset plus the bytes
    // sent before that frame, giving 5, 32773 and 65541.
    const std::vector<std::pair<std::uint64_t, std::size_t>> expected = {{5, 32768}, {5 + 32768, 32768}, {5 + 65536, 4464}};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& data = std::get<agent_types::frames::Data>(frames[i].frame);
        EXPECT_EQ(data.seq, expected[i].first);
        EXPECT_EQ(data.dropped_before, 0u);
        EXPECT_EQ(data.bytes.size(), expected[i].second);
    }
    EXPECT_TRUE(replay_frames("", 0).empty());
}

TEST(TerminalAttach, ReplaysTheScrollbackThenFollowsLiveOutputToTheEnd) {
    Harness h;
    FrameLog created;
    const auto id = open_shell(h, created);
    ASSERT_FALSE(id.empty());
    h.call("terminal_write", {{"terminalId", id}, {"data", "echo before-$((1+1))\n"}});
    // Waiting puts `before-2` into the scrollback before the attach, so it has to arrive through
    // the replay and not as live output.
    capture_until(h, id, "before-2");

    FrameLog attached;
    auto reply = h.call("terminal_attach", {{"terminalId", id}, {"onFrame", {{"__mivoChannel", 3}}}}, attached.lookup());
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value["info"]["terminalId"], id);
    // Output and exit share one line, so the shell prints `after-4` before it ends with code 5.
    h.call("terminal_write", {{"terminalId", id}, {"data", "echo after-$((2+2)); exit 5\n"}});
    auto frames = attached.wait_for("exited");
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.front()["payload"]["seq"], 0);  // the replay starts at the first byte
    EXPECT_EQ(frames.back(), json({{"type", "exited"}, {"payload", {{"code", 5}}}}));
    const auto text = frame_text(frames);
    const auto before = text.find("before-2");
    const auto after = text.find("after-4");
    // Both finds are checked separately because `npos` is the largest value: the order check alone
    // would pass with `after-4` missing.
    EXPECT_NE(before, std::string::npos) << text;
    EXPECT_NE(after, std::string::npos) << text;
    EXPECT_LT(before, after);

    // An ended session: the replay, one end frame, nothing more.
    FrameLog late;
    ASSERT_TRUE(h.call("terminal_attach", {{"terminalId", id}, {"onFrame", {{"__mivoChannel", 4}}}}, late.lookup()).ok);
    auto again = late.wait_for("exited");
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back()["type"], "exited");
    // `after-4` was live output for the earlier attachment and now comes from the replay, so the
    // scrollback outlasts the shell until the session is closed.
    EXPECT_NE(frame_text(again).find("after-4"), std::string::npos);

    EXPECT_EQ(h.call("terminal_attach", {{"terminalId", platform::crypto::Uuid::v4().to_string()}, {"onFrame", {{"__mivoChannel", 5}}}},
                     late.lookup())
                  .value,
              json({{"message", "Terminal session not found"}, {"type", "NotFound"}}));
}

}  // namespace
}  // namespace desktop
