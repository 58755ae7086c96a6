#include "agent_core/claude_agent/stall_watch.hpp"

namespace agent_core::claude_agent {

StallWatch::StallWatch(boost::asio::any_io_executor strand, platform::http::AbortHandle abort)
    : timer_(std::move(strand), Clock::time_point::max()), abort_(std::move(abort)) {}

std::shared_ptr<StallWatch> StallWatch::start(boost::asio::any_io_executor strand, platform::http::AbortHandle abort,
                                              Clock::duration first_limit) {
    auto watch = std::make_shared<StallWatch>(std::move(strand), std::move(abort));
    watch->arm(first_limit);
    return watch;
}

void StallWatch::arm(Clock::duration limit) { set_deadline(Clock::now() + limit); }

void StallWatch::set_deadline(Clock::time_point deadline) {
    if (done_) return;
    deadline_ = deadline;
    // Moving the expiry cancels the pending wait, which then waits again for the new deadline;
    // the first arm starts the wait.
    timer_.expires_at(deadline_);
    if (!started_) {
        started_ = true;
        wait(shared_from_this());
    }
}

void StallWatch::wait(std::shared_ptr<StallWatch> self) {
    StallWatch& watch = *self;
    watch.timer_.async_wait([self = std::move(self)](boost::system::error_code ec) {
        StallWatch& w = *self;
        if (w.done_) return;
        if (!ec && Clock::now() >= w.deadline_) {
            w.fired_ = true;
            w.done_ = true;
            w.abort_.abort();
            return;
        }
        wait(std::move(self));  // the deadline moved: wait for the new one
    });
}

void StallWatch::finish() {
    done_ = true;
    timer_.cancel();
}

}  // namespace agent_core::claude_agent
