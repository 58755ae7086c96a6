/*
 * Reads files through a guard-bound reader and checks the byte cap, the refusal of paths outside
 * the workspace and the refusal of anything but a regular file.
 */
#include "agent_tools/guard_reader.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tool_test_util.hpp"

namespace agent_tools {
namespace {

TEST(GuardReader, ReadsUpToTheCapWhatTheGuardAllows) {
    testing::Workspace ws;
    ws.write("ten.txt", "0123456789");
    // The file really exists, so the refusal below is about its place, not its absence.
    ws.dir.write("../outside.txt", "secret");
    // Opening a pipe that has no writer would normally block.
    ASSERT_EQ(::mkfifo((ws.dir / "pipe").c_str(), 0600), 0);
    const GuardReader reader(ws.guard);

    auto head = reader.read("ten.txt", 4);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(*head, "0123");
    auto all = reader.read("ten.txt", 100);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, "0123456789");

    auto outside = reader.read("../outside.txt", 100);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().code, std::errc::permission_denied);
    EXPECT_EQ(outside.error().message, "Path escaped workspace root");

    auto pipe = reader.read("pipe", 100);  // refused, not waited on
    ASSERT_FALSE(pipe.has_value());
    EXPECT_EQ(pipe.error().message, "pipe is not a regular file");
}

}  // namespace
}  // namespace agent_tools
