#pragma once
// StallWatch: aborts an upstream transfer that goes silent for longer than the current limit
// (a local model that stopped answering). Stable; the Codex model shim uses it too.
//
// `arm(limit)` starts a limit for the wait that follows (the head, the next chunk); `pause()`
// lifts it while the reader waits for its own consumer (a slow child is no stalled model);
// `finish()` ends the watch. When a limit passes the transfer is aborted, so the pending
// head() or next_chunk() ends with an error, and `fired()` says why. One timer per transfer,
// no task per chunk.
//
// Thread: make, use and drop it on one strand (the transfer reader's); `start` spawns the
// watching task there.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/client.hpp"

namespace agent_core::claude_agent {

class StallWatch : public std::enable_shared_from_this<StallWatch> {
public:
    using Clock = std::chrono::steady_clock;

    static std::shared_ptr<StallWatch> start(boost::asio::any_io_executor strand, platform::http::AbortHandle abort,
                                             Clock::duration first_limit);

    void arm(Clock::duration limit);
    void pause() { set_deadline(Clock::time_point::max()); }
    void finish();
    bool fired() const { return fired_; }

    StallWatch(boost::asio::any_io_executor strand, platform::http::AbortHandle abort);

private:
    void set_deadline(Clock::time_point deadline);
    static void wait(std::shared_ptr<StallWatch> self);

    boost::asio::steady_timer timer_;
    platform::http::AbortHandle abort_;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool fired_ = false;
    bool done_ = false;
    bool started_ = false;
};

}  // namespace agent_core::claude_agent
