#include "quarle_mcp/transport.hpp"

#include <sys/wait.h>

#include <csignal>

#include <gtest/gtest.h>

namespace quarle_mcp::transport {
namespace {

// Dropping the transport kills its child; we stay its parent, so we can reap it here.
TEST(StdioTransport, DropKillsChildWithoutWaiting) {
    pid_t pid = -1;
    {
        auto transport = StdioTransport::spawn({"/bin/sleep", "30"});
        ASSERT_TRUE(transport.has_value());
        ASSERT_NE(transport->child(), nullptr);
        EXPECT_GE(transport->child()->stdin_fd(), 0);
        EXPECT_GE(transport->child()->stdout_fd(), 0);
        pid = transport->child()->pid();
        StdioTransport moved = std::move(*transport);  // the moved-from one must not kill twice
        EXPECT_EQ(transport->child(), nullptr);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(StdioTransport, DropAfterChildExitedIsQuiet) {
    auto transport = StdioTransport::spawn({"/bin/true"});
    ASSERT_TRUE(transport.has_value());
    auto status = transport->child()->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success());
    // Destruction signals a reaped child: the error is ignored.
}

TEST(StdioTransport, SpawnErrorIsReported) {
    auto transport = StdioTransport::spawn({"/nonexistent/program"});
    EXPECT_FALSE(transport.has_value());
}

}  // namespace
}  // namespace quarle_mcp::transport
