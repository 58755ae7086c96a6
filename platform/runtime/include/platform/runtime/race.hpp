#pragma once
// race(a, b): runs two awaitables on the caller's executor and completes with the first to
// finish, whether it returned or threw (a throw is rethrown to the caller); the loser is
// cancelled through its cancellation slot and awaited before race returns, so nothing it
// touches outlives the call. The variant's index says who won; void becomes std::monostate.
//
// The loser's value is dropped: do not race a receive whose item must not be lost.
//
// with_timeout(op, limit) / with_deadline(op, deadline): op's value, or TimedOut when the
// limit passes first (op is then cancelled and awaited). If op still ends with a successful
// Result after the limit (it had taken its item before the cancel reached it), that Result is
// returned rather than dropped. The limit counts from when with_timeout is awaited, so a
// positive limit always starts op however late the awaiting coroutine runs; a limit of zero or
// less, or a deadline already passed, fails at once without starting op. The cost is a timer
// and two spawned coroutines per call: for plain cancellation prefer a CancellationToken bound
// with cancel_on.
//
// sleep_for(d[, token]): waits d; Cancelled when the token or the coroutine's slot fires.

#include <array>
#include <chrono>
#include <cstddef>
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

// The loser's value is dropped on purpose (a Result would otherwise complain), also a Result
// inside optionals.
template <class V>
void discard_value(V& value) {
    if constexpr (requires { value.ignore(); }) {
        value.ignore();
    } else if constexpr (requires { value.has_value(); *value; }) {
        if (value.has_value()) discard_value(*value);
    }
}

template <class V>
void discard(std::optional<V>& value) {
    if (value) discard_value(*value);
}

// A branch's value on its way to the race. In an optional, so it needs no default (co_spawn
// makes one for a branch that threw); a value still inside when it is destroyed (the run time
// shut down before the race took it) is dropped without an unchecked Result.
template <class V>
struct Settled {
    std::optional<V> value;

    Settled() = default;
    explicit Settled(std::optional<V> v) : value(std::move(v)) {}
    Settled(Settled&& other) noexcept(std::is_nothrow_move_constructible_v<V>) : value(std::move(other.value)) {
        other.value.reset();
    }
    Settled& operator=(Settled&& other) noexcept(std::is_nothrow_move_assignable_v<V>) {
        discard(value);
        value = std::move(other.value);
        other.value.reset();
        return *this;
    }
    ~Settled() { discard(value); }
};

template <class T>
boost::asio::awaitable<Settled<RaceValue<T>>> as_value(boost::asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        co_return Settled<std::monostate>(std::optional<std::monostate>(std::in_place));
    } else {
        co_return Settled<T>(std::optional<T>(co_await std::move(op)));
    }
}

boost::asio::awaitable<void> wait_until(Clock::time_point deadline);

}  // namespace detail

namespace detail {

// Both branches' outcomes, once both have ended; order[0] is the one that ended first.
template <class A, class B>
struct RaceOutcome {
    std::array<std::size_t, 2> order;
    std::exception_ptr error_a;
    std::optional<RaceValue<A>> value_a;
    std::exception_ptr error_b;
    std::optional<RaceValue<B>> value_b;
};

template <class A, class B>
boost::asio::awaitable<RaceOutcome<A, B>> race_both(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto [order, error_a, value_a, error_b, value_b] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, as_value(std::move(a)), asio::deferred),
                                                         asio::co_spawn(ex, as_value(std::move(b)), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return RaceOutcome<A, B>{order, error_a, std::exchange(value_a.value, std::nullopt), error_b,
                                std::exchange(value_b.value, std::nullopt)};
}

// A loser that still ended with a successful Result (it had already taken its item when the
// cancel reached it) is worth keeping.
template <class V>
bool succeeded(const std::optional<V>& value) {
    if constexpr (requires { value->has_value(); }) {
        return value && value->has_value();
    } else {
        return false;
    }
}

}  // namespace detail

template <class A, class B>
boost::asio::awaitable<std::variant<detail::RaceValue<A>, detail::RaceValue<B>>> race(boost::asio::awaitable<A> a,
                                                                                   boost::asio::awaitable<B> b) {
    using Out = std::variant<detail::RaceValue<A>, detail::RaceValue<B>>;
    auto r = co_await detail::race_both(std::move(a), std::move(b));
    if (r.order[0] == 0) {
        detail::discard(r.value_b);
        if (r.error_a) std::rethrow_exception(r.error_a);
        co_return Out(std::in_place_index<0>, std::move(*r.value_a));
    }
    detail::discard(r.value_a);
    if (r.error_b) std::rethrow_exception(r.error_b);
    co_return Out(std::in_place_index<1>, std::move(*r.value_b));
}

namespace detail {

template <class T>
boost::asio::awaitable<Result<T>> race_deadline(boost::asio::awaitable<T> op, Clock::time_point deadline) {
    auto r = co_await detail::race_both(std::move(op), detail::wait_until(deadline));
    const bool op_first = r.order[0] == 0;
    if (!op_first && (r.error_a || !detail::succeeded(r.value_a))) {
        detail::discard(r.value_a);
        // A race cancelled from outside also ends with the timer branch first.
        auto cs = co_await boost::asio::this_coro::cancellation_state;
        if (cs.cancelled() != boost::asio::cancellation_type::none) co_return mivo::fail(Error{ErrorKind::Cancelled});
        co_return mivo::fail(Error{ErrorKind::TimedOut});
    }
    if (r.error_a) std::rethrow_exception(r.error_a);
    if constexpr (std::is_void_v<T>) {
        co_return Result<void>();
    } else {
        co_return Result<T>(std::move(*r.value_a));
    }
}

}  // namespace detail

template <class T>
boost::asio::awaitable<Result<T>> with_deadline(boost::asio::awaitable<T> op, Clock::time_point deadline) {
    if (deadline <= Clock::now()) co_return mivo::fail(Error{ErrorKind::TimedOut});
    co_return co_await detail::race_deadline(std::move(op), deadline);
}

template <class T>
boost::asio::awaitable<Result<T>> with_timeout(boost::asio::awaitable<T> op, Clock::duration limit) {
    if (limit <= Clock::duration::zero()) co_return mivo::fail(Error{ErrorKind::TimedOut});
    co_return co_await detail::race_deadline(std::move(op), Clock::now() + limit);
}

boost::asio::awaitable<Result<void>> sleep_for(Clock::duration d);
boost::asio::awaitable<Result<void>> sleep_for(Clock::duration d, CancellationToken cancel);

}  // namespace platform::runtime
