#pragma once
// Watches the waits of one reader coroutine for the next stream event: a wait that lasts
// longer than the silence limit, or a cancel of the run's token, emits a terminal cancellation
// into the reader (bound to `signal`) and records why. One timer serves all waits of an
// attempt: it is moved only when it expires, so a busy stream costs two clock reads per event
// rather than a timer and a race each.
//
// Lives on the run's executor (strand); the token's callback only posts to it. Call stop()
// when the attempt ends; the timer handler and the posted cancel hold only a weak reference.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/runtime/cancellation.hpp"
#include "waits.hpp"

namespace quarle_agent::detail {

class StreamWatch : public std::enable_shared_from_this<StreamWatch> {
public:
    using Clock = std::chrono::steady_clock;

    StreamWatch(boost::asio::any_io_executor executor, std::chrono::milliseconds limit)
        : executor_(std::move(executor)), timer_(executor_), limit_(limit) {}

    // Starts the timer and follows `token`.
    void start(const platform::runtime::CancellationToken& token) {
        std::weak_ptr<StreamWatch> weak = weak_from_this();
        registration_ = token.on_cancel([weak, ex = executor_] {
            boost::asio::post(ex, [weak] {
                if (auto self = weak.lock()) self->fire(WaitEnd::Cancelled);
            });
        });
        arm(limit_);
    }

    void stop() {
        stopped_ = true;
        registration_.reset();
        timer_.cancel();
    }

    void begin_wait() {
        waiting_ = true;
        since_ = Clock::now();
    }
    void end_wait() { waiting_ = false; }

    // Why the reader was cancelled, if it was.
    std::optional<WaitEnd> fired() const { return fired_; }
    boost::asio::cancellation_slot slot() { return signal_.slot(); }

private:
    void arm(Clock::duration in) {
        timer_.expires_after(in);
        std::weak_ptr<StreamWatch> weak = weak_from_this();
        timer_.async_wait([weak](boost::system::error_code ec) {
            auto self = weak.lock();
            if (!self || ec || self->stopped_ || self->fired_) return;
            self->on_timer();
        });
    }

    void on_timer() {
        if (!waiting_) {
            arm(limit_);
            return;
        }
        auto silent = Clock::now() - since_;
        if (silent >= limit_) {
            fire(WaitEnd::TimedOut);
        } else {
            arm(limit_ - silent);
        }
    }

    void fire(WaitEnd why) {
        if (stopped_ || fired_) return;
        fired_ = why;
        signal_.emit(boost::asio::cancellation_type::terminal);
    }

    boost::asio::any_io_executor executor_;
    boost::asio::steady_timer timer_;
    boost::asio::cancellation_signal signal_;
    platform::runtime::CancelRegistration registration_;
    std::chrono::milliseconds limit_;
    Clock::time_point since_{};
    bool waiting_ = false;
    bool stopped_ = false;
    std::optional<WaitEnd> fired_;
};

}  // namespace quarle_agent::detail
