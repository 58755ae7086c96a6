#pragma once
// A migrated store in a private temporary data folder, served by its own store thread, for
// tests of code that keeps rows. `shutdown()` stops the store thread early, after which every
// call through the handle fails with the store's "Actor closed" error: the stand-in for a
// failing store. The destructor shuts it down (if the test has not) and removes the folder.
//
// run_to_end(task) runs one awaitable to completion on a private single-thread run time and
// hands back its value (an exception thrown by the task is rethrown).

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_store/actor.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace mivo_testing {

template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    auto held = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return std::optional<T>(co_await std::move(t));
    };
    boost::asio::co_spawn(io, held(std::move(task)), [&](std::exception_ptr e, std::optional<T> value) {
        failure = e;
        out = std::move(value);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

inline void run_to_end(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

class TempStore {
public:
    TempStore();
    ~TempStore();
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;

    const agent_store::StoreActorHandle& handle() const { return *handle_; }
    const TempDir& dir() const { return dir_; }
    // Stops the store thread; later calls fail.
    void shutdown();

    // The first column of the first row of a query, as text ("" when there is none or it is
    // NULL), for looking at rows behind the code under test.
    std::string scalar(std::string sql, std::string param) const;

private:
    TempDir dir_;
    std::optional<agent_store::StoreActorHandle> handle_;
    bool shut_ = false;
};

}  // namespace mivo_testing
