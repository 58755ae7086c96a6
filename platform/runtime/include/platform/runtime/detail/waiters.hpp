#pragma once
// The machinery shared by every waiting primitive (channels, oneshot, watch, mutexes,
// semaphore, task group). A primitive keeps its state behind one std::mutex; a caller that
// must wait becomes a Waiter linked into one of the state's lists. Whoever frees what the
// waiter needs unlinks it and finishes it *under the state's lock*: an asynchronous waiter
// then posts its handler to the executor it completes on, a blocking waiter wakes its thread.
// Cancellation (a slot emit, or a token for blocking waits) takes the same lock and finishes
// the waiter with Cancelled only if it is still linked, so a value is never both delivered
// and cancelled. Slot handlers hold weak references only, so a late emit is harmless.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/error.hpp"

namespace platform::runtime::detail {

class WaiterList;

struct WaiterBase {
    virtual ~WaiterBase() = default;
    // Finishes the wait with an error; called once, under the owner's lock, after unlinking.
    virtual void fail(Error error) = 0;

    WaiterBase* prev = nullptr;
    WaiterBase* next = nullptr;
    WaiterList* list = nullptr;               // set while linked
    std::shared_ptr<WaiterBase> self;         // the list's reference while linked
    bool linked() const noexcept { return list != nullptr; }
};

// FIFO of waiters, intrusive. Guarded by the owner's mutex.
class WaiterList {
public:
    WaiterList() = default;
    WaiterList(const WaiterList&) = delete;
    WaiterList& operator=(const WaiterList&) = delete;
    ~WaiterList() {
        while (head_ != nullptr) unlink(head_).reset();
    }

    bool empty() const noexcept { return head_ == nullptr; }
    std::size_t size() const noexcept { return size_; }
    WaiterBase* front() const noexcept { return head_; }

    void push_back(std::shared_ptr<WaiterBase> w) {
        WaiterBase* raw = w.get();
        raw->self = std::move(w);
        raw->list = this;
        raw->prev = tail_;
        raw->next = nullptr;
        if (tail_ != nullptr) tail_->next = raw; else head_ = raw;
        tail_ = raw;
        ++size_;
    }

    // Returns the list's reference; the caller keeps it alive while it finishes the waiter.
    std::shared_ptr<WaiterBase> unlink(WaiterBase* w) noexcept {
        if (w->prev != nullptr) w->prev->next = w->next; else head_ = w->next;
        if (w->next != nullptr) w->next->prev = w->prev; else tail_ = w->prev;
        w->prev = w->next = nullptr;
        w->list = nullptr;
        --size_;
        return std::move(w->self);
    }

    // Fails every waiter (close()).
    void fail_all(const Error& error) {
        while (head_ != nullptr) {
            auto w = unlink(head_);
            w->fail(error);
        }
    }

private:
    WaiterBase* head_ = nullptr;
    WaiterBase* tail_ = nullptr;
    std::size_t size_ = 0;
};

// Base of each primitive's shared state.
struct WaitState {
    virtual ~WaitState() = default;
    // After a waiter was cancelled and unlinked (lock held): hand out what it no longer blocks.
    virtual void after_cancel() {}

    std::mutex mutex;
};

// A waiter whose wait ends with R (always a Result<..., Error>). Node types add payload.
template <class R>
struct Waiter : WaiterBase {
    using result_type = R;
    virtual void finish(R result) = 0;
    void fail(Error error) override { finish(R(mivo::fail(std::move(error)))); }
};

// A wait's outcome on its way to the waiter. A context that stops before the completion runs
// destroys it unrun: nobody is left to look at the Result then, so that is no unchecked drop.
template <class R>
struct Delivered {
    explicit Delivered(R r) : value(std::move(r)) {}
    Delivered(Delivered&&) = default;
    Delivered& operator=(Delivered&&) = default;
    ~Delivered() {
        if constexpr (requires { value.ignore(); }) value.ignore();
    }
    R value;
};

inline bool coroutine_cancelled(const boost::asio::cancellation_state& state) {
    return state.cancelled() != boost::asio::cancellation_type::none;
}

inline Error cancelled_error() { return Error{ErrorKind::Cancelled}; }

// Unlinks and cancels `w` if it still waits. Lock held.
inline void cancel_locked(WaitState& state, WaiterBase* w) {
    if (!w->linked()) return;
    auto keep = w->list->unlink(w);
    keep->fail(Error{ErrorKind::Cancelled});
    state.after_cancel();
}

template <class Node, class Handler>
struct AsyncWaiter final : Node {
    using R = typename Node::result_type;
    using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
        std::declval<boost::asio::associated_executor_t<Handler>>(),
        boost::asio::execution::outstanding_work.tracked))>;

    template <class... NodeArgs>
    explicit AsyncWaiter(Handler h, NodeArgs&&... node_args)
        : Node(std::forward<NodeArgs>(node_args)...),
          handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                   boost::asio::execution::outstanding_work.tracked)) {}

    void finish(R result) override {
        auto ex = std::move(*work);
        work.reset();
        boost::asio::post(ex, [h = std::move(handler), r = Delivered<R>(std::move(result))]() mutable {
            std::move(h)(std::move(r.value));
        });
    }

    Handler handler;
    std::optional<WorkExecutor> work;
};

// Starts an asynchronous wait. `prepare(lock, waiter)` runs under the state's lock and either
// finishes the waiter at once or links it into one of the state's lists.
template <class Node, class Token, class Prepare, class... NodeArgs>
auto async_wait(std::shared_ptr<WaitState> state, Token&& token, Prepare prepare, NodeArgs... node_args) {
    using R = typename Node::result_type;
    return boost::asio::async_initiate<Token, void(R)>(
        [state = std::move(state), prepare = std::move(prepare)](auto handler, NodeArgs... args) mutable {
            using Handler = decltype(handler);
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            auto w = std::make_shared<AsyncWaiter<Node, Handler>>(std::move(handler), std::move(args)...);
            std::lock_guard lock(state->mutex);
            prepare(std::shared_ptr<Node>(w));
            constexpr bool ignores_cancellation = requires { Node::ignores_cancellation; };
            if (!ignores_cancellation && w->linked() && slot.is_connected()) {
                std::weak_ptr<WaitState> weak_state = state;
                std::weak_ptr<WaiterBase> weak_waiter = w;
                slot.assign([weak_state, weak_waiter](boost::asio::cancellation_type_t type) {
                    if ((type & (boost::asio::cancellation_type::terminal | boost::asio::cancellation_type::partial |
                                 boost::asio::cancellation_type::total)) == boost::asio::cancellation_type::none)
                        return;
                    auto s = weak_state.lock();
                    auto w = weak_waiter.lock();
                    if (!s || !w) return;
                    std::lock_guard lock(s->mutex);
                    cancel_locked(*s, w.get());
                });
            }
        },
        token, std::move(node_args)...);
}

template <class Node>
struct BlockingWaiter final : Node {
    using R = typename Node::result_type;
    template <class... NodeArgs>
    explicit BlockingWaiter(NodeArgs&&... node_args) : Node(std::forward<NodeArgs>(node_args)...) {}

    void finish(R r) override {
        result.emplace(std::move(r));
        wake.notify_one();  // under the state's lock, so the waiter is still there
    }

    std::optional<R> result;
    std::condition_variable wake;
};

// Waits on the calling (plain OS) thread. Never call it on a run-time thread.
template <class Node, class Prepare, class... NodeArgs>
typename Node::result_type blocking_wait(const std::shared_ptr<WaitState>& state, const CancellationToken* cancel,
                                         Prepare prepare, NodeArgs&&... node_args) {
    using R = typename Node::result_type;
    if (cancel != nullptr && cancel->is_cancelled()) return R(mivo::fail(Error{ErrorKind::Cancelled}));
    auto w = std::make_shared<BlockingWaiter<Node>>(std::forward<NodeArgs>(node_args)...);
    std::unique_lock lock(state->mutex);
    prepare(std::shared_ptr<Node>(w));
    if (!w->result.has_value()) {
        CancelRegistration registration;
        if (cancel != nullptr) {
            lock.unlock();
            registration = cancel->on_cancel([&state, raw = w.get()] {
                std::lock_guard l(state->mutex);
                cancel_locked(*state, raw);
            });
            lock.lock();
        }
        w->wake.wait(lock, [&] { return w->result.has_value(); });
        lock.unlock();
        registration.reset();  // outside the lock: its callback takes it
        lock.lock();
    }
    R r = std::move(*w->result);
    return r;
}

}  // namespace platform::runtime::detail
