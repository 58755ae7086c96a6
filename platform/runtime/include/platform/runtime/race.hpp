#pragma once
// race(a, b): runs two awaitables on the caller's executor and completes with the first to
// finish, whether it returned or threw (a throw is rethrown to the caller); the loser is
// cancelled through its cancellation slot and awaited before race returns, so nothing it
// touches outlives the call. The variant's index says who won; void becomes std::monostate.
//
// with_timeout(op, limit) / with_deadline(op, deadline): op's value, or TimedOut when the
// limit passes first (op is then cancelled and awaited). A limit already passed fails at once
// without starting op. The cost is a timer and two spawned coroutines per call: for plain
// cancellation prefer a CancellationToken bound with cancel_on.
//
// sleep_for(d[, token]): waits d; Cancelled when the token or the coroutine's slot fires.

#include <chrono>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/error.hpp"

namespace platform::runtime {

using Clock = std::chrono::steady_clock;

namespace detail {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// In an optional, so a branch's value needs no default (co_spawn makes one for a branch that
// threw) and no unchecked Result is made for it.
template <class T>
boost::asio::awaitable<std::optional<RaceValue<T>>> as_value(boost::asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        co_return std::optional<std::monostate>(std::in_place);
    } else {
        co_return std::optional<T>(co_await std::move(op));
    }
}

// The loser's value is dropped on purpose (a Result would otherwise complain).
template <class V>
void discard(std::optional<V>& value) {
    if constexpr (requires { value->ignore(); }) {
        if (value) value->ignore();
    }
}

boost::asio::awaitable<void> wait_until(Clock::time_point deadline);

}  // namespace detail

template <class A, class B>
boost::asio::awaitable<std::variant<detail::RaceValue<A>, detail::RaceValue<B>>> race(boost::asio::awaitable<A> a,
                                                                                   boost::asio::awaitable<B> b) {
    namespace asio = boost::asio;
    using Out = std::variant<detail::RaceValue<A>, detail::RaceValue<B>>;
    auto ex = co_await asio::this_coro::executor;
    auto [order, error_a, value_a, error_b, value_b] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, detail::as_value(std::move(a)), asio::deferred),
            asio::co_spawn(ex, detail::as_value(std::move(b)), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        detail::discard(value_b);
        if (error_a) std::rethrow_exception(error_a);
        co_return Out(std::in_place_index<0>, std::move(*value_a));
    }
    detail::discard(value_a);
    if (error_b) std::rethrow_exception(error_b);
    co_return Out(std::in_place_index<1>, std::move(*value_b));
}

template <class T>
boost::asio::awaitable<Result<T>> with_deadline(boost::asio::awaitable<T> op, Clock::time_point deadline) {
    if (deadline <= Clock::now()) co_return mivo::fail(Error{ErrorKind::TimedOut});
    auto r = co_await race(std::move(op), detail::wait_until(deadline));
    if (r.index() == 1) {
        // A race cancelled from outside also ends with the timer branch first.
        auto cs = co_await boost::asio::this_coro::cancellation_state;
        if (cs.cancelled() != boost::asio::cancellation_type::none) co_return mivo::fail(Error{ErrorKind::Cancelled});
        co_return mivo::fail(Error{ErrorKind::TimedOut});
    }
    if constexpr (std::is_void_v<T>) {
        co_return Result<void>();
    } else {
        co_return Result<T>(std::move(std::get<0>(r)));
    }
}

template <class T>
boost::asio::awaitable<Result<T>> with_timeout(boost::asio::awaitable<T> op, Clock::duration limit) {
    return with_deadline(std::move(op), Clock::now() + limit);
}

boost::asio::awaitable<Result<void>> sleep_for(Clock::duration d);
boost::asio::awaitable<Result<void>> sleep_for(Clock::duration d, CancellationToken cancel);

}  // namespace platform::runtime
