#pragma once
// run_on(strand, task): awaits `task` run on another strand, with the caller's cancellation
// forwarded to it.
//
// Why not `co_await co_spawn(strand, task, use_awaitable)`: when the caller is cancelled, that
// co_spawn's cancellation handler dispatches an emit of its own signal to the strand, holding a
// raw pointer. If the task ends first, the caller resumes on its own thread and its next await
// replaces (frees) that handler while the emit is still queued: a use after free, and a result
// that can be dropped on the way. Here the task's signal lives in state both sides share; a
// caller's cancel is posted to the task's strand and emitted there only while the task runs.
//
// `executor` must be a strand (or a one-thread context): the task's steps, its end and the
// forwarded emit are serialised on it.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::runtime {

namespace detail {

struct RunOnState {
    explicit RunOnState(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
    boost::asio::any_io_executor executor;   // the task's strand
    boost::asio::cancellation_signal signal;  // the task's cancellation slot
    bool done = false;                        // touched on `executor` only
};

template <class V>
struct RunOnInitiation {
    template <class Handler>
    void operator()(Handler handler, std::shared_ptr<RunOnState> state,
                    boost::asio::awaitable<std::optional<V>> work) const {
        auto outer = boost::asio::get_associated_cancellation_slot(handler);
        if (outer.is_connected())
            outer.assign([state](boost::asio::cancellation_type_t type) {
                boost::asio::post(state->executor, [state, type] {
                    if (!state->done)
                        state->signal.emit(type);
                });
            });
        auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        // A plain completion (no executor of its own): co_spawn then emits the forwarded cancel
        // into the task directly, on the strand, rather than dispatching a pointer to it.
        auto finish = [state, handler = std::move(handler), home = std::move(home)](
                          std::exception_ptr error, std::optional<V> value) mutable {
            state->done = true;
            auto ex = std::move(home);
            boost::asio::dispatch(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected())
                    slot.clear();
                std::move(handler)(error, std::move(value));
            });
        };
        auto& signal = state->signal;
        boost::asio::co_spawn(state->executor, std::move(work),
                              boost::asio::bind_cancellation_slot(signal.slot(), std::move(finish)));
    }
};

template <class T>
boost::asio::awaitable<std::optional<T>> run_on_held(boost::asio::awaitable<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}

inline boost::asio::awaitable<std::optional<std::monostate>> run_on_held(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return std::monostate{};
}

}  // namespace detail

template <class T, class Executor>
boost::asio::awaitable<T> run_on(Executor executor, boost::asio::awaitable<T> task) {
    using V = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    auto state = std::make_shared<detail::RunOnState>(boost::asio::any_io_executor(std::move(executor)));
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto [error, value] = co_await boost::asio::async_initiate<decltype(token), void(std::exception_ptr, std::optional<V>)>(
        detail::RunOnInitiation<V>{}, token, std::move(state), detail::run_on_held(std::move(task)));
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*value);
}

}  // namespace platform::runtime
