#pragma once
// A pipe drained into a capped buffer by a task of its own, which the owner can wait for
// (with a grace period) and stop. The buffer sits behind a mutex: the owner may read it from
// another thread. The drain and its waiter share one strand.

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "agent_sandbox/capped_buf.hpp"
#include "child_io.hpp"
#include "platform/runtime/run_on.hpp"
#include "platform/text/utf8.hpp"

namespace agent_sandbox::detail {

struct DrainState {
    DrainState(const asio::any_io_executor& ex, std::size_t cap) : executor(ex), buf(cap), finished(ex) {}

    std::string text() const {
        std::lock_guard lock(mutex);
        return buf.rendered();
    }
    bool truncated() const {
        std::lock_guard lock(mutex);
        return buf.truncated();
    }

    asio::any_io_executor executor;  // a strand
    mutable std::mutex mutex;
    CappedBuf buf;
    Wakeup finished;
    asio::cancellation_signal abort;
};

inline asio::awaitable<void> drain(std::shared_ptr<DrainState> state, asio::posix::stream_descriptor pipe,
                                   std::size_t chunk_size) {
    platform::text::Utf8Decoder decoder;
    std::string chunk(chunk_size, '\0');
    for (;;) {
        std::size_t n = co_await read_chunk(pipe, chunk);
        if (n == 0)
            break;
        std::string text = decoder.feed(std::string_view(chunk.data(), n));
        std::lock_guard lock(state->mutex);
        state->buf.append(text);
    }
    std::string rest = decoder.finish();
    std::lock_guard lock(state->mutex);
    state->buf.append(rest);
}

// Starts draining `fd` on a new strand of `ex`.
inline std::shared_ptr<DrainState> start_drain(const asio::any_io_executor& ex, platform::fs::UniqueFd fd,
                                               std::size_t cap, std::size_t chunk_size) {
    asio::any_io_executor strand = asio::make_strand(ex);
    auto state = std::make_shared<DrainState>(strand, cap);
    asio::co_spawn(strand, drain(state, adopt(strand, std::move(fd)), chunk_size),
                   asio::bind_cancellation_slot(state->abort.slot(), [state](std::exception_ptr) {
                       state->finished.set();
                   }));
    return state;
}

// Stops the drain (posted to its strand); what it collected stays readable.
inline void stop_drain(const std::shared_ptr<DrainState>& state) {
    asio::post(state->executor, [state] {
        if (!state->finished.done)
            state->abort.emit(asio::cancellation_type::terminal);
    });
}

inline asio::awaitable<void> finish_on_strand(std::shared_ptr<DrainState> state, Clock::time_point deadline) {
    co_await state->finished.wait_until(deadline);
    if (!state->finished.done)
        state->abort.emit(asio::cancellation_type::terminal);
}

// Waits on the drain's strand until it ended or `grace` passed, then stops it.
inline asio::awaitable<void> finish_drain(std::shared_ptr<DrainState> state, std::chrono::nanoseconds grace) {
    asio::any_io_executor strand = state->executor;
    co_await platform::runtime::run_on(strand, finish_on_strand(std::move(state), deadline_after(grace)));
}

}  // namespace agent_sandbox::detail
