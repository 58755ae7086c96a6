#pragma once
// Helpers for terminal tests: a sanitised environment, waiting for a condition, running a
// coroutine to its end, and whether a process is still alive (zombies excluded).

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_sandbox/terminal_env.hpp"

namespace agent_sandbox::testing_util {

inline SanitizedEnv test_env(const std::string& cwd) {
    return sanitize({{"PATH", "/usr/bin:/bin"}, {"HOME", cwd}, {"LANG", "C.UTF-8"}}, cwd, "test");
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

inline void run_to_end(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
    io.run();
}

inline bool process_alive(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return std::getline(stat, line) && line.substr(line.rfind(')') + 2, 1) != "Z";
}

}  // namespace agent_sandbox::testing_util
