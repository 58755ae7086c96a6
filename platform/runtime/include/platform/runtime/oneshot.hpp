/*
 * Hands a single value across through one shared, mutex-guarded state that both halves own. send()
 * gives the value straight to a receive already waiting, or parks it in the state for a later one.
 * The awaiting, polling and blocking receives all settle through the same locked step, so they
 * agree on when the channel is ready, empty or closed. Destroying or reassigning a half marks it
 * gone in the state, which is how the other side learns of it.
 */
#pragma once
// Oneshot<T>: one value from one Sender to one Receiver (Oneshot<T>::create()). send() never
// waits; it fails with Closed when the receiver is gone or a value was already sent. A Sender
// destroyed without sending reads as Closed on the receiving side. receive() waits for the
// value; it may be cancelled (Cancelled, the value stays for a later receive). Both halves may
// be used and destroyed on any thread.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/detail/waiters.hpp"
#include "platform/runtime/error.hpp"

namespace platform::runtime {

namespace detail {

// Its fields are touched only with the inherited mutex held, which the _locked methods expect of
// their caller. after_cancel() is not overridden because a cancelled receive holds nothing that
// another would need.
template <class T>
struct OneshotState final : WaitState {
    std::optional<Result<T>> try_receive_locked() {
        if (value) {
            Result<T> r(std::move(*value));
            // Moving from the optional leaves it engaged, so without the reset a second receive
            // would get the moved-from value.
            value.reset();
            taken = true;
            return r;
        }
        // Checked after the value, so a sender that sends 7 and is then destroyed still delivers:
        // the first receive gets 7, the next one Closed.
        if (taken || sender_gone) return Result<T>(mivo::fail(Error{ErrorKind::Closed}));
        return std::nullopt;
    }
    void prepare_locked(std::shared_ptr<Waiter<Result<T>>> w) {
        if (auto r = try_receive_locked()) {
            // Finished without being linked, so async_wait installs no cancel handler and
            // blocking_wait does not sleep.
            w->finish(std::move(*r));
        } else {
            receivers.push_back(std::move(w));
        }
    }

    std::optional<T> value;
    // Stays true after the value is taken, so a second send fails.
    bool sent = false;
    bool taken = false;
    bool sender_gone = false;
    bool receiver_gone = false;
    // Never holds a waiter while a value is stored: a receive links itself only when there is
    // none, and send() stores only when this is empty.
    WaiterList receivers;
};

template <class T>
struct OneshotNode : Waiter<Result<T>> {};

template <class T>
boost::asio::awaitable<Result<T>> oneshot_receive(std::shared_ptr<OneshotState<T>> st,
                                                  std::optional<CancellationToken> cancel) {
    // Runs before the state is touched, so an already cancelled receive leaves a ready value in
    // place.
    if ((cancel && cancel->is_cancelled()) ||
        coroutine_cancelled(co_await boost::asio::this_coro::cancellation_state))
        co_return mivo::fail(Error{ErrorKind::Cancelled});
    auto prepare = [st](std::shared_ptr<OneshotNode<T>> w) { st->prepare_locked(std::move(w)); };
    if (cancel) co_return co_await async_wait<OneshotNode<T>>(st, cancel_on(*cancel), prepare);
    co_return co_await async_wait<OneshotNode<T>>(st, boost::asio::use_awaitable, prepare);
}

}  // namespace detail

template <class T>
struct Oneshot {
    class Sender {
    public:
        Sender() = default;
        Sender(Sender&&) noexcept = default;
        // Drops the old channel first, so a receive waiting there ends with Closed if nothing was
        // sent.
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                drop();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { drop(); }

        Result<void> send(T value) {
            if (!state_) return mivo::fail(Error{ErrorKind::Closed});
            std::lock_guard lock(state_->mutex);
            if (state_->sent || state_->receiver_gone) return mivo::fail(Error{ErrorKind::Closed});
            state_->sent = true;
            if (!state_->receivers.empty()) {
                auto w = state_->receivers.unlink(state_->receivers.front());
                // The value bypasses the stored slot here, so this flag is what makes a later
                // receive read Closed instead of waiting.
                state_->taken = true;
                // The cast relies on the list holding only OneshotNode<T> waiters, which is what
                // each receive path links.
                static_cast<detail::OneshotNode<T>&>(*w).finish(Result<T>(std::move(value)));
            } else {
                state_->value.emplace(std::move(value));
            }
            return {};
        }
        // The receiver is gone (a send would fail).
        bool is_closed() const {
            // A default-made or moved-from sender has no state and counts as closed.
            if (!state_) return true;
            std::lock_guard lock(state_->mutex);
            return state_->receiver_gone;
        }

    private:
        friend struct Oneshot;
        explicit Sender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
        void drop() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
            if (!state_->sent) state_->receivers.fail_all(Error{ErrorKind::Closed});
        }
        std::shared_ptr<detail::OneshotState<T>> state_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            if (this != &other) {
                drop();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Receiver() { drop(); }

        // The state is copied into the coroutine at the call, but nothing is taken until the
        // result is awaited.
        boost::asio::awaitable<Result<T>> receive() { return detail::oneshot_receive(state_, std::nullopt); }
        boost::asio::awaitable<Result<T>> receive(const CancellationToken& cancel) {
            return detail::oneshot_receive(state_, std::optional<CancellationToken>(cancel));
        }
        // Empty while nothing was sent yet and the sender lives.
        Result<T> try_receive() {
            std::lock_guard lock(state_->mutex);
            // A Closed outcome comes back here too; only "nothing yet" falls through to Empty.
            if (auto r = state_->try_receive_locked()) return std::move(*r);
            return mivo::fail(Error{ErrorKind::Empty});
        }
        Result<T> blocking_receive() { return blocking(nullptr); }
        Result<T> blocking_receive(const CancellationToken& cancel) { return blocking(&cancel); }

    private:
        friend struct Oneshot;
        explicit Receiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
        Result<T> blocking(const CancellationToken* cancel) {
            auto st = state_;
            return detail::blocking_wait<detail::OneshotNode<T>>(
                st, cancel, [st](std::shared_ptr<detail::OneshotNode<T>> w) { st->prepare_locked(std::move(w)); });
        }
        void drop() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            // Nobody needs waking, since a sender never waits; its next send() sees the flag.
            state_->receiver_gone = true;
        }
        std::shared_ptr<detail::OneshotState<T>> state_;
    };

    static std::pair<Sender, Receiver> create() {
        auto st = std::make_shared<detail::OneshotState<T>>();
        // The temporaries are moved into the pair and left without a state, so their destructors
        // do not mark either half gone.
        return {Sender(st), Receiver(st)};
    }
};

}  // namespace platform::runtime
