/*
 * Hands out exclusive ownership to coroutines as a Guard that shares ownership of the lock state.
 * A free lock is granted at once, otherwise the request joins a queue. Releasing a Guard passes
 * ownership to the front waiter, or clears the flag if none waits. The state's own mutex covers
 * the flag and the queue together.
 */
#include "platform/runtime/async_mutex.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mivo/diag.hpp"
#include "platform/runtime/detail/waiters.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

struct AsyncMutex::State final : detail::WaitState, std::enable_shared_from_this<AsyncMutex::State> {
    using Node = detail::Waiter<Result<Guard>>;

    void prepare_locked(std::shared_ptr<Node> w) {
        if (!locked && waiters.empty()) {
            // Set before the Guard exists, because Guard::unlock() is what later clears it or
            // passes it on.
            locked = true;
            w->finish(Result<Guard>(Guard(shared_from_this())));
        } else {
            waiters.push_back(std::move(w));
        }
    }

    void unlock() {
        std::lock_guard lock(mutex);
        if (waiters.empty()) {
            locked = false;
            return;
        }
        // Straight to the longest waiter: the lock stays taken.
        auto w = waiters.unlink(waiters.front());
        // The new Guard owns a reference to the state, so it can be released even after the
        // AsyncMutex is gone.
        static_cast<Node&>(*w).finish(Result<Guard>(Guard(shared_from_this())));
    }

    bool locked = false;
    detail::WaiterList waiters;
};

namespace {

asio::awaitable<Result<AsyncMutex::Guard>> lock_impl(std::shared_ptr<AsyncMutex::State> st,
                                                     std::optional<CancellationToken> cancel) {
    using Node = AsyncMutex::State::Node;
    if ((cancel && cancel->is_cancelled()) || detail::coroutine_cancelled(co_await asio::this_coro::cancellation_state))
        co_return mivo::fail(detail::cancelled_error());
    auto prepare = [st](std::shared_ptr<Node> w) { st->prepare_locked(std::move(w)); };
    if (cancel) co_return co_await detail::async_wait<Node>(st, cancel_on(*cancel), prepare);
    co_return co_await detail::async_wait<Node>(st, asio::use_awaitable, prepare);
}

}  // namespace

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // Overwriting the pointer alone would drop a reference but leave the lock taken.
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() noexcept {
    // Moving the pointer out first empties the Guard, so a second unlock() or the destructor does
    // nothing.
    if (auto st = std::move(state_)) st->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() {
    std::lock_guard lock(state_->mutex);
    // Reported and nothing more: lock_impl holds its own reference to the state, so a queued task
    // can still receive the lock.
    if (!state_->waiters.empty()) mivo::diag("runtime", "an AsyncMutex was destroyed with tasks waiting for it");
}

asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::lock() { return lock_impl(state_, std::nullopt); }

asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::lock(const CancellationToken& cancel) {
    return lock_impl(state_, cancel);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked || !state_->waiters.empty()) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
}

}  // namespace platform::runtime
