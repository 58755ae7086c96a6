#pragma once
// AsyncMutex: a mutual-exclusion lock for coroutines, granted in FIFO order. lock() waits
// without blocking the thread and yields a Guard that unlocks when destroyed (or by unlock()),
// on whatever thread. unlock hands the lock straight to the longest waiter, so a newcomer
// never overtakes. A cancelled lock() ends with Cancelled and leaves its place in the queue;
// it never holds the lock. Not recursive: locking twice from one task waits for ever.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/error.hpp"

namespace platform::runtime {

class AsyncMutex {
public:
    struct State;

    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        ~Guard();
        void unlock() noexcept;
        bool owns_lock() const noexcept { return state_ != nullptr; }

    private:
        friend class AsyncMutex;
        friend struct State;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    boost::asio::awaitable<Result<Guard>> lock();
    boost::asio::awaitable<Result<Guard>> lock(const CancellationToken& cancel);
    std::optional<Guard> try_lock();
    bool is_locked() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::runtime
