/*
 * Hands out counted permits in arrival order to coroutines and to blocking threads, which wait in
 * the same queue. A request is met in full or not at all: its count leaves the free total before
 * the Permit is made, and the Permit gives the same count back when it is released or destroyed.
 * Each return of permits, and the after_cancel() hook, serves the queue from its head. The state
 * is shared with the permits, so they may outlive the Semaphore, and its mutex guards both the
 * free count and the queue.
 */
#include "platform/runtime/semaphore.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/detail/waiters.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

namespace {

struct AcquireNode : detail::Waiter<Result<Semaphore::Permit>> {
    explicit AcquireNode(std::size_t n) : count(n) {}
    std::size_t count;
};

}  // namespace

struct Semaphore::State final : detail::WaitState, std::enable_shared_from_this<Semaphore::State> {
    explicit State(std::size_t n) : permits(n) {}

    // Newcomers queue behind existing waiters even when their own count would fit. A request
    // larger than the permits that can ever come free stays at the head, and holds up those behind
    // it, until it is cancelled or add_permits() supplies enough.
    void prepare_locked(std::shared_ptr<AcquireNode> w) {
        if (waiters.empty() && permits >= w->count) {
            permits -= w->count;
            w->finish(Result<Permit>(Permit(shared_from_this(), w->count)));
        } else {
            waiters.push_back(std::move(w));
        }
    }

    // Hands free permits to the queue in order; stops at the first request that does not fit.
    void grant_locked() {
        // With 4 permits free and requests for 3, 2 and 1 queued, the first is served and leaves
        // 1; the 2 does not fit, and the 1 waits behind it although it would. That keeps large
        // requests from starving.
        while (!waiters.empty()) {
            auto& front = static_cast<AcquireNode&>(*waiters.front());
            if (front.count > permits) return;
            permits -= front.count;
            // Owns the node from here on, so front.count can still be read below.
            auto w = waiters.unlink(&front);
            static_cast<AcquireNode&>(*w).finish(Result<Permit>(Permit(shared_from_this(), front.count)));
        }
    }

    // When a large request at the head gives up, smaller ones behind it may already fit, and no
    // release need follow to wake them.
    void after_cancel() override { grant_locked(); }

    // Serves both returned permits and add_permits(). There is no upper limit, so the total may
    // grow past the number given at construction.
    void release(std::size_t n) {
        std::lock_guard lock(mutex);
        permits += n;
        grant_locked();
    }

    std::size_t permits;
    detail::WaiterList waiters;
};

namespace {

asio::awaitable<Result<Semaphore::Permit>> acquire_impl(std::shared_ptr<Semaphore::State> st, std::size_t n,
                                                        std::optional<CancellationToken> cancel) {
    if ((cancel && cancel->is_cancelled()) || detail::coroutine_cancelled(co_await asio::this_coro::cancellation_state))
        co_return mivo::fail(detail::cancelled_error());
    auto prepare = [st](std::shared_ptr<AcquireNode> w) { st->prepare_locked(std::move(w)); };
    if (cancel) co_return co_await detail::async_wait<AcquireNode>(st, cancel_on(*cancel), prepare, n);
    co_return co_await detail::async_wait<AcquireNode>(st, asio::use_awaitable, prepare, n);
}

}  // namespace

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    // The permits held so far go back before the new ones are taken over; on a self-move that
    // would give away permits still in use.
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        count_ = other.count_;
    }
    return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() noexcept {
    // state_ is null after a move, a release or forget(), which makes a repeated release harmless.
    // The local st keeps the mutex alive until release() has unlocked it.
    if (auto st = std::move(state_)) st->release(count_);
}

// Drops the link to the state without returning the count, so the semaphore stays smaller by that
// number unless add_permits() makes it up.
void Semaphore::Permit::forget() noexcept { state_.reset(); }

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

Semaphore::~Semaphore() = default;

asio::awaitable<Result<Semaphore::Permit>> Semaphore::acquire(std::size_t n) {
    return acquire_impl(state_, n, std::nullopt);
}

asio::awaitable<Result<Semaphore::Permit>> Semaphore::acquire(std::size_t n, const CancellationToken& cancel) {
    return acquire_impl(state_, n, cancel);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) {
    std::lock_guard lock(state_->mutex);
    // Fails while others are queued even if n permits are free, to keep arrival order.
    if (!state_->waiters.empty() || state_->permits < n) return std::nullopt;
    state_->permits -= n;
    return Permit(state_, n);
}

Result<Semaphore::Permit> Semaphore::blocking_acquire(std::size_t n, const CancellationToken& cancel) {
    auto st = state_;
    // Uses the same prepare step as the coroutine path, so a blocked thread takes its turn in the
    // queue among the coroutines.
    return detail::blocking_wait<AcquireNode>(
        st, &cancel, [st](std::shared_ptr<AcquireNode> w) { st->prepare_locked(std::move(w)); }, n);
}

void Semaphore::add_permits(std::size_t n) { state_->release(n); }

std::size_t Semaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->permits;
}

}  // namespace platform::runtime
