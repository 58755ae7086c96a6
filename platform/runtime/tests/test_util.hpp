#pragma once
// Runs coroutines to completion for tests: on a single-thread io_context, or on a Runtime.

#include <chrono>
#include <future>
#include <optional>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace platform::runtime::testing_util {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `task` and everything it started until the context has no more work.
// Held in an optional: on a throw, co_spawn hands its handler a default-made value, and a
// default-made Result that nobody looks at would abort the test.
template <class T>
asio::awaitable<std::optional<T>> held(asio::awaitable<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}

template <class T>
T run_until_done(asio::awaitable<T> task) {
    asio::io_context io;
    if constexpr (std::is_void_v<T>) {
        auto f = asio::co_spawn(io, std::move(task), asio::use_future);
        io.run();
        f.get();
    } else {
        auto f = asio::co_spawn(io, held(std::move(task)), asio::use_future);
        io.run();
        return std::move(*f.get());
    }
}

}  // namespace platform::runtime::testing_util
