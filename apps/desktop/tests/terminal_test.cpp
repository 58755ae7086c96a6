// terminal_create against a real host: its refusals in order, the rate limit, and a real
// shell on a PTY whose output and end reach the caller's channel.
#include <filesystem>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace desktop {
namespace {

using desktop_test::FrameLog;
using desktop_test::Harness;
using nlohmann::json;

std::string frame_text(const std::vector<json>& frames) {
    std::string out;
    for (const auto& f : frames) {
        if (f.value("type", "") != "data") continue;
        for (const auto& b : f["payload"]["bytes"]) out += static_cast<char>(b.get<int>());
    }
    return out;
}

TEST(TerminalCreate, RefusalsInOrderAndTheRateLimit) {
    Harness h;
    FrameLog log;
    const json args = {{"cols", 80}, {"rows", 24}, {"onFrame", {{"__mivoChannel", 1}}}};
    const json none = {{"message", "No workspace open"}, {"type", "NotFound"}};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(h.call("terminal_create", args, log.lookup()).value, none);

    auto project = h.dir.path() / "project";
    std::filesystem::create_directories(project);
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
    EXPECT_EQ(no_channel.value, "invalid args `onFrame` for command `terminal_create`: expected a channel");
    json too_wide = args;
    too_wide["cols"] = 70000;
    EXPECT_TRUE(h.call("terminal_create", too_wide, log.lookup()).value.get<std::string>().starts_with(
        "invalid args `cols` for command `terminal_create`: "));

    // Twenty creations a minute, failed ones included.
    const json bad_size = {{"message", "invalid size: cols and rows must both be non-zero"}, {"type", "Internal"}};
    for (int i = 0; i < 19; ++i) ASSERT_EQ(h.call("terminal_create", zero, log.lookup()).value, bad_size) << i;
    json missing_shell = args;
    missing_shell["shell"] = (h.dir.path() / "no-such-shell").string();
    auto no_shell = h.call("terminal_create", missing_shell, log.lookup());
    EXPECT_EQ(no_shell.value["type"], "Internal");
    EXPECT_TRUE(no_shell.value["message"].get<std::string>().starts_with("no shell available: ")) << no_shell.value;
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
    auto created = h.call("terminal_create",
                          {{"cols", 80}, {"rows", 24}, {"shell", "/bin/sh"}, {"cwd", nullptr}, {"onFrame", {{"__mivoChannel", 7}}}},
                          log.lookup());
    ASSERT_TRUE(created.ok) << created.value;
    EXPECT_EQ(created.value["degraded"], nullptr);
    auto id = platform::crypto::Uuid::parse(created.value["terminalId"].get<std::string>());
    ASSERT_TRUE(id.has_value());

    auto& terminals = *h.app->host->terminals();
    ASSERT_TRUE(h.runtime.block_on(terminals.write(*id, "echo \"in $(pwd)\" hi-$((40+2))\n")).has_value());
    ASSERT_TRUE(h.runtime.block_on(terminals.write(*id, "exit 3\n")).has_value());
    auto frames = log.wait_for("exited");
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), json({{"type", "exited"}, {"payload", {{"code", 3}}}}));
    EXPECT_EQ(frames.front()["type"], "data");
    EXPECT_EQ(frames.front()["payload"]["seq"], 1);  // the first output, numbered from 1
    const auto text = frame_text(frames);
    EXPECT_NE(text.find("hi-42"), std::string::npos) << text;
    EXPECT_NE(text.find("in " + std::filesystem::canonical(project).string()), std::string::npos) << text;
}

}  // namespace
}  // namespace desktop
