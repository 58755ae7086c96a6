#pragma once
// The store thread's bounded command queue and the one-shot replies, on Asio.
//
// Senders await room from run-time tasks; the store thread blocks on `receive()`. A sender
// whose wait is cancelled before its command got in queues nothing. Closing the receiving
// end drops the queued commands (their replies close, which their callers read as "Actor
// closed"), fails waiting and later senders, and wakes everyone awaiting the close.
//
// Completions are always posted to the waiter's own executor, never run on the store
// thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "agent_store/value.hpp"

namespace agent_store::detail {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// A waiting handler, type-erased. It keeps its executor busy (outstanding work) while it
// waits, so a run time does not run out of work under it, and it completes by posting to
// that executor.
template <class... Args>
class Completion {
public:
    Completion() = default;
    template <class Handler>
    explicit Completion(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

    explicit operator bool() const { return impl_ != nullptr; }

    void post(Args... args) {
        auto impl = std::move(impl_);
        impl->post(std::move(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void post(Args... args) = 0;
    };
    template <class Handler>
    struct Impl final : Base {
        explicit Impl(Handler h)
            : handler(std::move(h)),
              work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
        void post(Args... args) override {
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, asio::append(std::move(handler), std::move(args)...));
        }
        Handler handler;
        decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                              asio::execution::outstanding_work.tracked)) work;
    };
    std::unique_ptr<Base> impl_;
};

// Posts a handler that never waited.
template <class Handler, class... Args>
void post_now(Handler handler, Args... args) {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, asio::append(std::move(handler), std::move(args)...));
}

inline StoreError actor_closed() { return StoreError::migration(std::string(kActorClosed)); }

// One reply. The store thread sends once; a sender dropped unsent reads as "Actor closed".
// A receiver that is cancelled gets nullopt, and what is sent later is dropped.
template <class T>
class Oneshot : public std::enable_shared_from_this<Oneshot<T>> {
public:
    ~Oneshot() {
        if (value_.has_value())
            discard(*value_);
    }

    void send(T value) {
        std::unique_lock lock(mutex_);
        if (done_ || cancelled_) {
            discard(value);  // nobody waits for it any more
            return;
        }
        done_ = true;
        if (handler_) {
            auto handler = std::move(handler_);
            lock.unlock();
            handler.post(std::optional<T>(std::move(value)));
            return;
        }
        value_.emplace(std::move(value));
    }

    void close() { send(T(mivo::fail(actor_closed()))); }

    template <class Token>
    auto async_receive(Token&& token) {
        return asio::async_initiate<Token, void(std::optional<T>)>(
            [self = this->shared_from_this()](auto handler) { self->start_receive(std::move(handler)); }, token);
    }

private:
    template <class Handler>
    void start_receive(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(mutex_);
        if (value_.has_value()) {
            std::optional<T> value = std::move(value_);
            value_.reset();
            lock.unlock();
            post_now(std::move(handler), std::move(value));
            return;
        }
        if (slot.is_connected())
            slot.assign([self = this->shared_from_this()](asio::cancellation_type) { self->cancel(); });
        handler_ = Completion<std::optional<T>>(std::move(handler));
    }

    static void discard(T& value) {
        if constexpr (requires { value.ignore(); })
            value.ignore();
    }

    void cancel() {
        std::unique_lock lock(mutex_);
        if (!handler_)
            return;
        cancelled_ = true;
        auto handler = std::move(handler_);
        lock.unlock();
        handler.post(std::optional<T>());
    }

    std::mutex mutex_;
    bool done_ = false;
    bool cancelled_ = false;
    std::optional<T> value_;
    Completion<std::optional<T>> handler_;
};

// The sending end of a reply, owned by the command; closes the reply when dropped unsent.
template <class T>
class ReplySender {
public:
    ReplySender() = default;
    explicit ReplySender(std::shared_ptr<Oneshot<T>> reply) : reply_(std::move(reply)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            close();
            reply_ = std::move(other.reply_);
        }
        return *this;
    }
    ~ReplySender() { close(); }

    void send(T value) {
        if (reply_)
            std::exchange(reply_, nullptr)->send(std::move(value));
    }

private:
    void close() {
        if (reply_)
            std::exchange(reply_, nullptr)->close();
    }
    std::shared_ptr<Oneshot<T>> reply_;
};

struct Command {
    enum class Kind { Execute, Query, Transaction, Shutdown };
    Kind kind = Kind::Shutdown;
    std::string sql;
    std::vector<SqlValue> params;
    std::vector<SqlStatement> statements;
    ReplySender<Result<std::uint64_t>> execute_reply;
    ReplySender<Result<SqlRows>> query_reply;
    ReplySender<Result<void>> transaction_reply;
};

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
public:
    explicit CommandQueue(std::size_t capacity) : capacity_(capacity) {}

    // Completes with success once the command is in the queue, not_connected when the
    // receiving end is closed, operation_aborted when cancelled while waiting for room.
    template <class Token>
    auto async_send(Command command, Token&& token) {
        return asio::async_initiate<Token, void(ErrorCode)>(
            [self = shared_from_this()](auto handler, Command command) {
                self->start_send(std::move(handler), std::move(command));
            },
            token, std::move(command));
    }

    // Completes once the receiving end is closed.
    template <class Token>
    auto async_wait_closed(Token&& token) {
        return asio::async_initiate<Token, void()>(
            [self = shared_from_this()](auto handler) {
                std::unique_lock lock(self->mutex_);
                if (self->closed_) {
                    lock.unlock();
                    post_now(std::move(handler));
                    return;
                }
                self->close_waiters_.emplace_back(std::move(handler));
            },
            token);
    }

    // Blocks until a command arrives; nullopt once every sender is gone and nothing is left.
    std::optional<Command> receive();
    void close_receiver();

    void add_sender();
    void drop_sender();

private:
    struct SendWaiter {
        Command command;
        Completion<ErrorCode> handler;
    };

    template <class Handler>
    void start_send(Handler handler, Command command) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(mutex_);
        if (closed_) {
            lock.unlock();
            post_now(std::move(handler), ErrorCode(asio::error::not_connected));
            return;  // the command dies here, closing its reply
        }
        if (items_.size() < capacity_ && waiting_.empty()) {
            items_.push_back(std::move(command));
            lock.unlock();
            ready_.notify_one();
            post_now(std::move(handler), ErrorCode());
            return;
        }
        auto waiter = std::make_shared<SendWaiter>(SendWaiter{std::move(command), {}});
        if (slot.is_connected())
            slot.assign([self = shared_from_this(), weak = std::weak_ptr<SendWaiter>(waiter)](asio::cancellation_type) {
                self->cancel_send(weak);
            });
        waiter->handler = Completion<ErrorCode>(std::move(handler));
        waiting_.push_back(std::move(waiter));
    }

    void cancel_send(const std::weak_ptr<SendWaiter>& weak);

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Command> items_;
    std::list<std::shared_ptr<SendWaiter>> waiting_;
    std::vector<Completion<>> close_waiters_;
    std::size_t senders_ = 0;
    bool closed_ = false;
};

}  // namespace agent_store::detail
