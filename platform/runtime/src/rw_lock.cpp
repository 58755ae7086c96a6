/*
 * Gives coroutines shared or exclusive access in arrival order. A request enters at once when
 * nobody is queued and its mode is free; otherwise it waits in one queue that readers and writers
 * share. A release and the after_cancel() hook both drain that queue from its head. The lock and
 * its outstanding holds share ownership of one state object, so a hold may outlive the RwLock that
 * issued it. The reader count, the writer flag and the queue belong to that state's mutex, which
 * must be held around the *_locked functions.
 */
#include "platform/runtime/rw_lock.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/detail/waiters.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

namespace {

struct RwNode : detail::Waiter<Result<RwLock::Hold>> {
    explicit RwNode(bool w) : write(w) {}
    bool write;
};

}  // namespace

struct RwLock::State final : detail::WaitState, std::enable_shared_from_this<RwLock::State> {
    bool can_enter(bool write) const noexcept { return write ? (!writer && readers == 0) : !writer; }

    // The counters change before the Hold is made, because the Hold's destructor gives the access
    // back through release().
    void enter_locked(RwNode& w) {
        if (w.write) writer = true; else ++readers;
        w.finish(Result<Hold>(Hold(shared_from_this(), w.write)));
    }

    // A non-empty queue blocks newcomers even when their mode is free. With one reader inside and
    // a writer queued, a new reader goes behind the writer, so a stream of readers cannot starve
    // it.
    void prepare_locked(std::shared_ptr<RwNode> w) {
        if (queue.empty() && can_enter(w->write)) {
            enter_locked(*w);
        } else {
            queue.push_back(std::move(w));
        }
    }

    // Admits the head of the queue: one writer, or every reader up to the next writer.
    void grant_locked() {
        // With the lock free and the queue R R W R, both leading readers enter, the writer then
        // fails can_enter() because readers is 2, and the last reader stays behind it.
        while (!queue.empty()) {
            auto& front = static_cast<RwNode&>(*queue.front());
            if (!can_enter(front.write)) return;
            // Keeps the node alive after it leaves the queue; front is only a reference into it.
            auto w = queue.unlink(&front);
            enter_locked(front);
            if (front.write) return;
        }
    }

    // A waiter that gives up may have been the one holding others back. If readers are inside and
    // the writer at the head is cancelled, the readers behind it can enter now, with no release to
    // trigger it.
    void after_cancel() override { grant_locked(); }

    // The mode must be the one the hold entered with: a mismatch would wrap readers below zero or
    // leave writer set.
    void release(bool write) {
        std::lock_guard lock(mutex);
        if (write) writer = false; else --readers;
        grant_locked();
    }

    // Readers and a writer exclude each other: readers is 0 whenever writer is true.
    std::size_t readers = 0;
    bool writer = false;
    detail::WaiterList queue;
};

namespace {

asio::awaitable<Result<RwLock::Hold>> acquire(std::shared_ptr<RwLock::State> st, bool write,
                                              std::optional<CancellationToken> cancel) {
    // Checked before any queueing, so a caller that is already cancelled does not take the lock
    // even if it is free.
    if ((cancel && cancel->is_cancelled()) || detail::coroutine_cancelled(co_await asio::this_coro::cancellation_state))
        co_return mivo::fail(detail::cancelled_error());
    auto prepare = [st](std::shared_ptr<RwNode> w) { st->prepare_locked(std::move(w)); };
    if (cancel) co_return co_await detail::async_wait<RwNode>(st, cancel_on(*cancel), prepare, write);
    co_return co_await detail::async_wait<RwNode>(st, asio::use_awaitable, prepare, write);
}

template <class Guard>
asio::awaitable<Result<Guard>> acquire_as(std::shared_ptr<RwLock::State> st, bool write,
                                          std::optional<CancellationToken> cancel) {
    // Turns the untyped hold into the read or write guard; a failed wait passes its error through
    // and no guard exists.
    auto r = co_await acquire(std::move(st), write, std::move(cancel));
    if (!r.has_value()) co_return mivo::fail(r.error());
    co_return Guard(std::move(*r));
}

}  // namespace

RwLock::Hold& RwLock::Hold::operator=(Hold&& other) noexcept {
    // Without this check a self-move would release the lock the hold still owns.
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
        write_ = other.write_;
    }
    return *this;
}

RwLock::Hold::~Hold() { unlock(); }

void RwLock::Hold::unlock() noexcept {
    // Moving state_ out leaves it null, so a second unlock, or the destructor after an unlock or a
    // move, does nothing. The local st also keeps the state, and the mutex inside it, alive until
    // release() has returned.
    if (auto st = std::move(state_)) st->release(write_);
}

RwLock::RwLock() : state_(std::make_shared<State>()) {}
RwLock::~RwLock() = default;

asio::awaitable<Result<RwLock::ReadGuard>> RwLock::read() { return acquire_as<ReadGuard>(state_, false, std::nullopt); }
asio::awaitable<Result<RwLock::ReadGuard>> RwLock::read(const CancellationToken& cancel) {
    return acquire_as<ReadGuard>(state_, false, cancel);
}
asio::awaitable<Result<RwLock::WriteGuard>> RwLock::write() { return acquire_as<WriteGuard>(state_, true, std::nullopt); }
asio::awaitable<Result<RwLock::WriteGuard>> RwLock::write(const CancellationToken& cancel) {
    return acquire_as<WriteGuard>(state_, true, cancel);
}

std::optional<RwLock::ReadGuard> RwLock::try_read() {
    std::lock_guard lock(state_->mutex);
    // Refuses while anyone is queued, even if a reader could enter, so that a try call does not
    // overtake waiters.
    if (!state_->queue.empty() || !state_->can_enter(false)) return std::nullopt;
    ++state_->readers;
    return ReadGuard(Hold(state_, false));
}

std::optional<RwLock::WriteGuard> RwLock::try_write() {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty() || !state_->can_enter(true)) return std::nullopt;
    state_->writer = true;
    return WriteGuard(Hold(state_, true));
}

std::size_t RwLock::readers() const {
    std::lock_guard lock(state_->mutex);
    return state_->readers;
}

bool RwLock::is_write_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->writer;
}

}  // namespace platform::runtime
