#pragma once
// RwLock: an asynchronous read-write lock. Any number of readers or one writer hold it at a
// time. Fair in arrival order: once a writer waits, later readers queue behind it, so writers
// are not starved; a run of readers at the head of the queue is admitted together. Guards
// release on destruction from any thread. A cancelled wait ends with Cancelled and leaves the
// queue (letting in whoever it held back).

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/error.hpp"

namespace platform::runtime {

class RwLock {
public:
    struct State;

    // A held share of the lock (read or write).
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&&) noexcept = default;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold();
        void unlock() noexcept;
        bool owns_lock() const noexcept { return state_ != nullptr; }

    private:
        friend class RwLock;
        friend struct State;
        Hold(std::shared_ptr<State> state, bool write) : state_(std::move(state)), write_(write) {}
        std::shared_ptr<State> state_;
        bool write_ = false;
    };
    class ReadGuard : public Hold {
    public:
        ReadGuard() = default;
        explicit ReadGuard(Hold h) : Hold(std::move(h)) {}
    };
    class WriteGuard : public Hold {
    public:
        WriteGuard() = default;
        explicit WriteGuard(Hold h) : Hold(std::move(h)) {}
    };

    RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;
    ~RwLock();

    boost::asio::awaitable<Result<ReadGuard>> read();
    boost::asio::awaitable<Result<ReadGuard>> read(const CancellationToken& cancel);
    boost::asio::awaitable<Result<WriteGuard>> write();
    boost::asio::awaitable<Result<WriteGuard>> write(const CancellationToken& cancel);
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();

    std::size_t readers() const;  // holding now
    bool is_write_locked() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::runtime
