#pragma once
// A small run time for tool tests (two threads, as in the program) and helpers that run a
// tool call or any task to its end.

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent_tools/tool.hpp"

namespace agent_tools::testing {

class TestRuntime {
public:
    TestRuntime() : work_(io_.get_executor()) {
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }
    ~TestRuntime() {
        work_.reset();
        for (auto& t : threads_)
            t.join();
    }
    boost::asio::io_context& io() { return io_; }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }
    void run(boost::asio::awaitable<void> task) {
        boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }
    ToolOutput call(const Tool& tool, nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard = std::nullopt,
                    ToolCallContext context = {}) {
        return run(tool.execute(std::move(input), std::move(guard), std::move(context)));
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// The display text of a failed call, or "ok" for a successful one.
inline std::string outcome(const ToolOutput& output) {
    return output.has_value() ? std::string("ok") : output.error().display();
}

}  // namespace agent_tools::testing
