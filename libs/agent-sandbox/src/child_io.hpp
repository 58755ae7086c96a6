#pragma once
// Private pieces the process modules share: a child handle that kills and reaps on drop,
// waiting for exit through the pidfd, reading a pipe in chunks, and a wake-up flag for
// coroutines that share one strand.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/process/process.hpp"

namespace agent_sandbox::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A child that is killed (SIGKILL, the child alone) and reaped if dropped unreaped. Its group
// is signalled only while it is unreaped: until then no other process can take its id.
class OwnedChild {
public:
    explicit OwnedChild(platform::process::Child child) : child_(std::move(child)) {}
    OwnedChild(OwnedChild&&) = default;
    ~OwnedChild() { kill_and_reap(); }

    platform::process::Child& get() { return child_; }
    bool reaped() const { return child_.exit_status().has_value(); }

    void kill_and_reap() {
        if (child_.pid() <= 0 || reaped())
            return;
        child_.signal(SIGKILL).ignore();
        child_.wait().ignore();
    }
    // SIGKILL to the child's own group, if it has one and is not reaped yet.
    void end_group() {
        if (child_.pid() > 0 && child_.process_group() > 0)
            child_.signal_group(SIGKILL).ignore();
    }
    void end_group_and_reap() {
        end_group();
        kill_and_reap();
    }

private:
    platform::process::Child child_;
};

// Ends the child's group when dropped while armed (the child must outlive the guard).
class GroupGuard {
public:
    explicit GroupGuard(OwnedChild& child) : child_(child) {}
    ~GroupGuard() {
        if (armed_)
            child_.end_group();
    }
    GroupGuard(const GroupGuard&) = delete;
    GroupGuard& operator=(const GroupGuard&) = delete;
    void disarm() { armed_ = false; }

private:
    OwnedChild& child_;
    bool armed_ = true;
};

// The descriptor for an owned fd (given up by the UniqueFd), or an empty one.
inline asio::posix::stream_descriptor adopt(const asio::any_io_executor& ex, platform::fs::UniqueFd fd) {
    asio::posix::stream_descriptor d(ex);
    if (fd.valid())
        d.assign(fd.release());
    return d;
}

// How waiting for the exit ended. Not a Result: a race may drop the loser's value unseen.
struct ExitWait {
    std::optional<platform::process::ExitStatus> status;
    std::string error;  // when there is no status
};

// Waits until the pidfd is readable (the child exited). The child is left unreaped, so that
// its group can still be ended safely; dropping the OwnedChild reaps it.
inline asio::awaitable<ExitWait> wait_exit(OwnedChild& child, asio::posix::stream_descriptor& pidfd) {
    for (;;) {
        auto status = child.get().peek_exit();
        if (!status.has_value())
            co_return ExitWait{std::nullopt, platform::process::message(status.error())};
        if (*status)
            co_return ExitWait{**status, {}};
        auto [ec] = co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return ExitWait{std::nullopt, "wait: " + ec.message()};
    }
}

// One read of up to buf.size() bytes; 0 at end of stream, on error and on cancellation.
inline asio::awaitable<std::size_t> read_chunk(asio::posix::stream_descriptor& pipe, std::string& buf) {
    if (!pipe.is_open())
        co_return 0;
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                 asio::as_tuple(asio::use_awaitable));
    co_return ec ? 0 : n;
}

// A flag with a timer to wake one waiter on the same strand. A cancel() before the wait
// begins would be lost, so waiters check the flag first.
struct Wakeup {
    explicit Wakeup(const asio::any_io_executor& ex) : timer(ex, Clock::time_point::max()) {}
    void set() {
        done = true;
        timer.cancel();
    }
    // Waits for set() until `deadline`; true when set.
    asio::awaitable<bool> wait_until(Clock::time_point deadline) {
        if (done)
            co_return true;
        timer.expires_at(deadline);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return done;
    }
    bool done = false;
    asio::steady_timer timer;
};

inline Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
    Clock::time_point now = Clock::now();
    if (limit > Clock::time_point::max() - now)
        return Clock::time_point::max();  // no deadline
    return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// Spawn options for a child whose three streams are pipes, in a process group of its own,
// with exactly the environment the caller gives (service processes and line sessions).
template <class Spec>
platform::process::SpawnOptions piped_group_options(const Spec& spec) {
    platform::process::SpawnOptions options;
    options.argv.push_back(spec.program);
    options.argv.insert(options.argv.end(), spec.args.begin(), spec.args.end());
    options.env.reserve(spec.env.size());
    for (const auto& [name, value] : spec.env)
        options.env.push_back(name + "=" + value);
    if (spec.cwd)
        options.cwd = *spec.cwd;
    options.stdin_mode = platform::process::Input::Pipe;
    options.stdout_mode = platform::process::Output::Pipe;
    options.stderr_mode = platform::process::Output::Pipe;
    options.grouping = platform::process::Grouping::NewProcessGroup;
    if constexpr (requires { spec.write_lock; })
        options.write_lock = spec.write_lock;
    if constexpr (requires { spec.boundary; })
        options.boundary = spec.boundary;
    return options;
}

}  // namespace agent_sandbox::detail
