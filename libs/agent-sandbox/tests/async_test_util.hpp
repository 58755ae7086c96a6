#pragma once
// Runs one coroutine to its end on a private io_context, for tests.

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace agent_sandbox::testing_util {

template <class T>
T run_async(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e)
            out.emplace(std::move(value));
    });
    io.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace agent_sandbox::testing_util
