#pragma once
// Waits of the loop that end early on the run's cancel token or a silence limit.

#include <chrono>
#include <exception>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/race.hpp"

namespace quarle_agent::detail {

enum class WaitEnd { Cancelled, TimedOut };

// Completes when `token` fires or `limit` (none: never) passes.
inline boost::asio::awaitable<WaitEnd> cancelled_or_elapsed(platform::runtime::CancellationToken token,
                                                            std::optional<std::chrono::milliseconds> limit) {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (limit) {
        timer.expires_after(*limit);
    } else {
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    auto [ec] = co_await timer.async_wait(platform::runtime::cancel_on(token, asio::as_tuple(asio::use_awaitable)));
    (void)ec;
    co_return token.is_cancelled() ? WaitEnd::Cancelled : WaitEnd::TimedOut;
}

// co_spawn needs a default value for a coroutine that threw, which a Result over a move-only
// value lacks; this holder always has one. ignore() lets the race drop a losing Result.
template <class T>
struct Held {
    std::optional<T> value;
    void ignore() const {
        if constexpr (requires { value->ignore(); }) {
            if (value) value->ignore();
        }
    }
};

template <class T>
boost::asio::awaitable<Held<T>> held(boost::asio::awaitable<T> op) {
    // Named steps: g++ 12 mishandles temporaries around a co_await.
    T value = co_await std::move(op);
    Held<T> out;
    out.value.emplace(std::move(value));
    co_return out;
}

// `op`'s value, or why it was given up: the token fired or `limit` passed first (op is then
// cancelled and awaited). An exception escaping `op` is rethrown.
template <class T>
boost::asio::awaitable<std::variant<T, WaitEnd>> watched(boost::asio::awaitable<T> op,
                                                         platform::runtime::CancellationToken token,
                                                         std::optional<std::chrono::milliseconds> limit) {
    auto r = co_await platform::runtime::race(held(std::move(op)), cancelled_or_elapsed(token, limit));
    if (r.index() == 0) co_return std::variant<T, WaitEnd>(std::in_place_index<0>, std::move(*std::get<0>(r).value));
    co_return std::variant<T, WaitEnd>(std::in_place_index<1>, std::get<1>(r));
}

}  // namespace quarle_agent::detail
