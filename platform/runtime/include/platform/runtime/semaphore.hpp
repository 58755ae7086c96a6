#pragma once
// Semaphore: a count of permits for coroutines and threads. acquire(n) waits until n permits
// are free and hands them out in FIFO order (a large request at the head is not overtaken by
// smaller ones behind it). The Permit returns them when destroyed, from any thread; forget()
// keeps them taken. A cancelled acquire ends with Cancelled and takes nothing.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/error.hpp"

namespace platform::runtime {

class Semaphore {
public:
    struct State;

    class Permit {
    public:
        Permit() = default;
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        ~Permit();
        void release() noexcept;
        void forget() noexcept;  // the permits stay taken
        std::size_t count() const noexcept { return state_ ? count_ : 0; }

    private:
        friend class Semaphore;
        friend struct State;
        Permit(std::shared_ptr<State> state, std::size_t count) : state_(std::move(state)), count_(count) {}
        std::shared_ptr<State> state_;
        std::size_t count_ = 0;
    };

    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore();

    boost::asio::awaitable<Result<Permit>> acquire(std::size_t n = 1);
    boost::asio::awaitable<Result<Permit>> acquire(std::size_t n, const CancellationToken& cancel);
    std::optional<Permit> try_acquire(std::size_t n = 1);
    Result<Permit> blocking_acquire(std::size_t n, const CancellationToken& cancel);

    void add_permits(std::size_t n);
    std::size_t available() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::runtime
