#pragma once
// CancellationToken: a shared cancel flag on std::stop_source. Copies share one state;
// cancel() may be called from any thread, any number of times. A child token is cancelled
// with its parent (and may be cancelled alone). on_cancel() registers a callback for as
// long as the returned registration lives; it runs on the cancelling thread (at once, on the
// calling thread, if the token is already cancelled), so it must only post or set flags.
//
// cancel_on(token, completion_token) binds a token to one Asio operation's cancellation
// slot: a cancel() from any thread *posts* a terminal cancellation onto the executor the
// operation completes on, never emitting from the cancelling thread. A slot the operation
// already had (a coroutine's, a race's) still reaches it too. Example:
//   auto [ec] = co_await timer.async_wait(cancel_on(token, asio::as_tuple(asio::use_awaitable)));
// As everywhere in Asio, a waiter that may be cancelled should run on a strand (or a
// single-thread context), so the emit and the completion are serialised.
//
// Once a coroutine's own slot has been cancelled (a race it lost, TaskGroup::close), Asio makes
// its next co_await throw operation_aborted; a wait of ours that is already pending ends with
// Cancelled instead. A coroutine that must still await clean-up after that (closing a TaskGroup
// of its own) first does `co_await asio::this_coro::reset_cancellation_state();`.
// g++ 12 destroys a capturing lambda that is created inside a co_await expression twice: name
// such a lambda in a statement of its own first.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::runtime {

class CancellationToken;

// Keeps a callback registered with a token; deregisters on destruction (waiting for a run of
// the callback on another thread to finish). Empty when default-constructed.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&&) noexcept = default;
    CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
    ~CancelRegistration() = default;
    void reset() noexcept { callback_.reset(); }

private:
    friend class CancellationToken;
    using Callback = std::stop_callback<std::move_only_function<void()>>;
    std::unique_ptr<Callback> callback_;
};

class CancellationToken {
public:
    // A new token, not cancelled.
    CancellationToken();

    void cancel() const noexcept;
    bool is_cancelled() const noexcept;

    // Cancelled when this token is; cancelling the child leaves this token alone.
    CancellationToken child() const;

    [[nodiscard]] CancelRegistration on_cancel(std::move_only_function<void()> callback) const;

    std::stop_token stop_token() const noexcept;

private:
    struct State;
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

namespace detail {

// What one bound operation shares with the token's callback and the emit it posts.
struct CancelBinding {
    virtual ~CancelBinding() = default;
    // Deregisters from the token; called once `done` is set, outside the mutex.
    virtual void drop_callback() noexcept = 0;

    void emit(boost::asio::cancellation_type_t type) {
        std::lock_guard lock(mutex);
        if (!done) signal.emit(type);
    }

    std::mutex mutex;  // serialises the emit with the completion
    bool done = false;
    boost::asio::cancellation_signal signal;
};

// The token's callback lives inside the binding (one allocation per bound operation). It runs
// on the cancelling thread and only posts the emit to the operation's executor.
template <class Executor>
struct CancelBindingOn final : CancelBinding {
    struct PostEmit {
        std::weak_ptr<CancelBinding> binding;
        Executor executor;
        void operator()() const {
            boost::asio::post(executor, [b = binding] {
                if (auto live = b.lock()) live->emit(boost::asio::cancellation_type::terminal);
            });
        }
    };

    void drop_callback() noexcept override { callback.reset(); }

    std::optional<std::stop_callback<PostEmit>> callback;
};

template <class Handler>
class CancelOnHandler {
public:
    using executor_type = boost::asio::associated_executor_t<Handler>;
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    using cancellation_slot_type = boost::asio::cancellation_slot;

    CancelOnHandler(Handler handler, std::shared_ptr<CancelBinding> binding,
                    boost::asio::associated_cancellation_slot_t<Handler> outer)
        : handler_(std::move(handler)), binding_(std::move(binding)), outer_(outer) {}

    executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(handler_); }
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler_); }
    cancellation_slot_type get_cancellation_slot() const noexcept { return binding_->signal.slot(); }

    template <class... Args>
    void operator()(Args&&... args) {
        {
            std::lock_guard lock(binding_->mutex);
            binding_->done = true;
            binding_->signal.slot().clear();
        }
        binding_->drop_callback();
        if (outer_.is_connected()) outer_.clear();
        std::move(handler_)(std::forward<Args>(args)...);
    }

private:
    Handler handler_;
    std::shared_ptr<CancelBinding> binding_;
    boost::asio::associated_cancellation_slot_t<Handler> outer_;
};

}  // namespace detail

// Completion token adapter: see the header paragraph.
template <class InnerToken>
struct CancelOn {
    CancellationToken token;
    InnerToken inner;
};

template <class InnerToken = boost::asio::use_awaitable_t<>>
CancelOn<std::decay_t<InnerToken>> cancel_on(const CancellationToken& token, InnerToken&& inner = {}) {
    return {token, std::forward<InnerToken>(inner)};
}

}  // namespace platform::runtime

template <class InnerToken, class... Signatures>
struct boost::asio::async_result<platform::runtime::CancelOn<InnerToken>, Signatures...> {
    template <class Initiation, class RawToken, class... Args>
    static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
        return boost::asio::async_initiate<InnerToken, Signatures...>(
            [init = std::forward<Initiation>(initiation),
             cancel = token.token](auto&& handler, auto&&... call_args) mutable {
                namespace detail = platform::runtime::detail;
                using Handler = std::decay_t<decltype(handler)>;
                using Executor = boost::asio::associated_executor_t<Handler>;
                using Binding = detail::CancelBindingOn<Executor>;
                auto binding = std::make_shared<Binding>();
                auto outer = boost::asio::get_associated_cancellation_slot(handler);
                Executor executor = boost::asio::get_associated_executor(handler);
                if (outer.is_connected())
                    outer.assign([binding](boost::asio::cancellation_type_t type) { binding->emit(type); });
                std::move(init)(detail::CancelOnHandler<Handler>(std::forward<decltype(handler)>(handler),
                                                                  binding, outer),
                                std::forward<decltype(call_args)>(call_args)...);
                // Registered only once the operation has installed its slot handler, so a
                // token that is already cancelled (the callback then runs at once) still
                // reaches it.
                std::lock_guard lock(binding->mutex);
                if (!binding->done)
                    binding->callback.emplace(cancel.stop_token(),
                                              typename Binding::PostEmit{binding, std::move(executor)});
            },
            token.inner, std::forward<Args>(args)...);
    }
};
