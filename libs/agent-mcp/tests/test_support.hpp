#pragma once
// Running coroutines to their end in tests, and the fake stdio server's description.

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "agent_sandbox/service_process.hpp"
#include "mivo_testing/loopback_port.hpp"

namespace agent_mcp::testing_support {

// Runs the coroutine that `make(executor)` returns on a private io_context until it ends.
template <class Make>
auto run_async(Make make) {
    boost::asio::io_context io;
    using T = typename decltype(make(io.get_executor()))::value_type;
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, make(io.get_executor()), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e)
            out.emplace(std::move(value));
    });
    io.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*out);
}

using mivo_testing::unused_loopback_port;

inline std::filesystem::path bin_dir() {
    const char* dir = std::getenv("MIVO_BIN_DIR");
    return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path("bin");
}

// Checks for coroutine bodies, where gtest's ASSERT_* cannot be used (they `return`).
inline void expect_true(bool condition, const std::string& what = {}) { EXPECT_TRUE(condition) << what; }
template <class A, class B>
void expect_eq(const A& actual, const B& expected) {
    EXPECT_EQ(actual, expected);
}

// The fake stdio MCP server with `args`.
inline agent_sandbox::ServiceSpec fake_stdio(std::vector<std::string> args = {}) {
    agent_sandbox::ServiceSpec spec;
    spec.program = (bin_dir() / "mivo-fake-mcp-stdio").string();
    spec.args = std::move(args);
    spec.env = agent_sandbox::base_os_env();
    return spec;
}

}  // namespace agent_mcp::testing_support
