#pragma once
// Runs one tool call to completion on a private io_context, as the execution path would.

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_tools/tool.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace agent_tools::testing {

inline ToolOutput run_tool(const Tool& tool, nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard,
                           ToolCallContext context = {}) {
    boost::asio::io_context io;
    std::optional<ToolOutput> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            out.emplace(co_await tool.execute(std::move(input), std::move(guard), std::move(context)));
        },
        boost::asio::detached);
    io.run();
    if (!out) return mivo::fail(ToolError::execution("the call did not finish"));
    return std::move(*out);
}

// The error's display text, or "" when the call succeeded (then the test fails too).
inline std::string error_of(ToolOutput out) {
    if (out.has_value()) {
        ADD_FAILURE() << "expected an error, got " << out->dump();
        return {};
    }
    return out.error().display();
}

inline nlohmann::json value_of(ToolOutput out) {
    if (!out.has_value()) {
        ADD_FAILURE() << out.error().display();
        return nullptr;
    }
    return std::move(out).value();
}

// A workspace in a private temporary folder.
struct Workspace {
    mivo_testing::TempDir dir{"mivo-tools"};
    agent_sandbox::PathGuard guard{dir.path(), {}, false};

    std::filesystem::path write(std::string_view relative, std::string_view contents) const {
        return dir.write(relative, contents);
    }
    std::string read(std::string_view relative) const { return dir.read(relative); }
};

}  // namespace agent_tools::testing
