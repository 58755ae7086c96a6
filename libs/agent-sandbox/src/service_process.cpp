/*
 * Manages a child process with piped streams as an object that can be polled, read and killed, and
 * builds on it a one-shot run with input, time limit and cancellation. spawn() starts draining
 * stderr at once and leaves stdin and stdout to whoever takes them. Polling also records the
 * child's descendants, which kill() uses to end them before the group. An exit is first seen
 * without reaping, so the process id stays valid until kill() has done its work.
 */
#include "agent_sandbox/service_process.hpp"

#include <cstdlib>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "child_io.hpp"
#include "descendants.hpp"
#include "platform/runtime/run_on.hpp"
#include "platform/runtime/runtime.hpp"
#include "stream_drain.hpp"

namespace agent_sandbox {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using platform::process::ExitStatus;

constexpr std::size_t kDrainChunk = 4096;

// Owns the pipe for the length of the write. Without a pipe there is nothing to do, which is not
// an error.
asio::awaitable<void> write_and_close(std::optional<asio::posix::stream_descriptor> pipe, std::string input) {
    if (!pipe)
        co_return;
    if (!input.empty()) {
        // A child that does not read, or has gone, is no failure of the run.
        co_await asio::async_write(*pipe, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
    }
    // The close is the child's end of input, also when the input was empty: a child like cat would
    // otherwise go on waiting.
    boost::system::error_code ignored;
    pipe->close(ignored);
}

// Timeout and cancellation are results with a flag set, and they keep the output gathered so far;
// a failed spawn or wait is an error without output.
asio::awaitable<mivo::Result<ServiceOutput, ProcessError>> run_on_strand(ServiceSpec spec, std::string input,
                                                                        std::size_t stdout_cap,
                                                                        std::chrono::nanoseconds time_limit,
                                                                        ServiceTimings timings,
                                                                        std::optional<platform::runtime::CancellationToken> cancel) {
    auto ex = co_await asio::this_coro::executor;
    MIVO_CO_TRY(ServiceProcess service, ServiceProcess::spawn(spec, ex));
    auto stdout_pipe = service.take_stdout();
    std::shared_ptr<detail::DrainState> out;
    if (stdout_pipe) {
        // Draining begins before the input is written. Otherwise a child that fills its stdout
        // pipe would stop reading, and both sides would wait for each other.
        out = detail::start_drain(ex, platform::fs::UniqueFd(stdout_pipe->release()), stdout_cap, kDrainChunk);
    }
    // The exit is watched through our own copy of the pidfd, so the service keeps its child.
    pid_t pid = service.pgid().value_or(-1);
    // The child has not been reaped yet, so the pid still names it. Without a pid the call gets -1
    // and fails, which leads to the wait_failed branch.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto pidfd_desc = detail::adopt(ex, platform::fs::UniqueFd(pidfd));
    asio::steady_timer timer(ex, detail::deadline_after(time_limit));

    auto wait_gone = [&]() -> asio::awaitable<bool> {
        // Readable once the child has exited; the status is collected by is_running().
        auto [ec] = co_await pidfd_desc.async_wait(asio::posix::descriptor_base::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    };
    ServiceOutput result;
    bool wait_failed = pidfd < 0;
    if (!wait_failed) {
        // A token that nobody cancels stands in when the caller gave none, so one expression
        // serves both cases.
        platform::runtime::CancellationToken never;
        auto first = co_await ((write_and_close(service.take_stdin(), std::move(input)) && wait_gone()) ||
                               timer.async_wait(platform::runtime::cancel_on(cancel.value_or(never),
                                                                             asio::as_tuple(asio::use_awaitable))));
        // Cancelling the token ends the timer's wait early, so index 1 means either timeout or
        // cancellation. If both have happened, cancellation is reported.
        if (first.index() == 1) {
            service.kill();
            if (cancel && cancel->is_cancelled())
                result.cancelled = true;
            else
                result.timed_out = true;
        } else if (!std::get<0>(first)) {
            wait_failed = true;
        }
    }
    if (wait_failed) {
        service.kill();
        co_return mivo::fail(ProcessError{ProcessError::Kind::Io, "wait for the child failed"});
    }
    // A child ended by a signal has no exit code, so exit_code keeps its default, as it does after
    // a timeout or cancellation.
    if (!result.timed_out && !result.cancelled) {
        service.is_running();  // sees its status
        auto status = service.exit_status();
        if (status && status->kind == ExitStatus::Kind::Exited)
            result.exit_code = status->code;
    }
    // A descendant may still hold the pipe after the child is gone, so the wait for its end is
    // bounded by the grace. The texts are read after these waits to include late output.
    if (out)
        co_await detail::finish_drain(out, timings.drain_grace);
    co_await service.finish_stderr(timings.drain_grace);
    if (out) {
        result.stdout_text = out->text();
        result.stdout_truncated = out->truncated();
    }
    result.stderr_text = service.stderr_text();
    co_return result;
}

}  // namespace

mivo::Result<ServiceProcess, ProcessError> ServiceProcess::spawn(const ServiceSpec& spec,
                                                                 const asio::any_io_executor& executor) {
    auto spawned = platform::process::spawn(detail::piped_group_options(spec));
    if (!spawned.has_value())
        return mivo::fail(ProcessError{ProcessError::Kind::Io, platform::process::message(spawned.error()),
                                       spawned.error().code});
    // The pid and the pipes are taken out before the spawned child is moved into OwnedChild below;
    // that order must stay.
    ServiceProcess service;
    pid_t pid = spawned->pid();
    // The child leads its own process group, so its pid is also the group's id.
    if (pid > 0)
        service.pgid_ = pid;
    platform::fs::UniqueFd in = spawned->take_stdin();
    platform::fs::UniqueFd out = spawned->take_stdout();
    platform::fs::UniqueFd err = spawned->take_stderr();
    service.child_ = std::make_unique<detail::OwnedChild>(std::move(spawned).value());
    service.descendants_ = std::make_unique<detail::Descendants>();
    if (in.valid())
        service.stdin_ = detail::adopt(executor, std::move(in));
    if (out.valid())
        service.stdout_ = detail::adopt(executor, std::move(out));
    if (err.valid()) {
        // Read from the start, so a child that writes much to stderr cannot block on a full pipe
        // while nobody asks for the text.
        service.stderr_ = detail::start_drain(executor, std::move(err), spec.stderr_cap, kDrainChunk);
    } else {
        service.stderr_ = std::make_shared<detail::DrainState>(asio::make_strand(executor), spec.stderr_cap);
        // Without a pipe no reader would set this, and finish_stderr() would wait for nothing.
        service.stderr_->finished.done = true;
    }
    return service;
}

// Defaulted here, where the included headers complete the types held by the unique_ptr members, as
// destroying them requires.
ServiceProcess::ServiceProcess(ServiceProcess&&) noexcept = default;
ServiceProcess& ServiceProcess::operator=(ServiceProcess&&) noexcept = default;
ServiceProcess::~ServiceProcess() = default;

// Moving out of an optional leaves it engaged, so exchange() is used to empty it: a second call
// returns nullopt.
std::optional<asio::posix::stream_descriptor> ServiceProcess::take_stdin() { return std::exchange(stdin_, std::nullopt); }

std::optional<asio::posix::stream_descriptor> ServiceProcess::take_stdout() {
    return std::exchange(stdout_, std::nullopt);
}

// Besides answering, a call records the exit status once the child has ended and refreshes the
// list of descendants while it runs. A failed peek also gives false, but records no status.
bool ServiceProcess::is_running() {
    if (!child_ || exited_ || child_->reaped())
        return false;
    // Seen without reaping: the group's id stays ours until kill() has ended the group.
    auto status = child_->get().peek_exit();
    if (!status.has_value())
        return false;
    if (status->has_value()) {
        exited_ = **status;
        return false;
    }
    track_descendants();
    return true;
}

// Does not look at the process itself: before is_running() or kill() has noticed the end, the
// result is empty. A reaped status takes precedence over the peeked one.
std::optional<ExitStatus> ServiceProcess::exit_status() const {
    if (!child_)
        return std::nullopt;
    if (auto reaped = child_->get().exit_status())
        return reaped;
    return exited_;
}

// After reaping, the pid may belong to a stranger, whose children must not be recorded.
void ServiceProcess::track_descendants() {
    if (child_ && !child_->reaped())
        descendants_->refresh(child_->get().pid());
}

std::string ServiceProcess::stderr_text() const { return stderr_ ? stderr_->text() : std::string(); }

// Descendants go first, while the unreaped child still holds its pid; reaping comes last. A
// moved-from object has no child and returns at once.
void ServiceProcess::kill() {
    if (!child_)
        return;
    if (!child_->reaped())
        descendants_->end_all(child_->get().pid());
    child_->end_group_and_reap();
}

asio::awaitable<void> ServiceProcess::finish_stderr(std::chrono::nanoseconds grace) {
    if (stderr_)
        co_await detail::finish_drain(stderr_, grace);
}

// The strand keeps the steps of one run from overlapping on an executor with several threads.
// Arguments are moved into the inner coroutine, which then owns them.
asio::awaitable<mivo::Result<ServiceOutput, ProcessError>> run_to_completion(ServiceSpec spec, std::string input,
                                                                            std::size_t stdout_cap,
                                                                            std::chrono::nanoseconds time_limit,
                                                                            ServiceTimings timings,
                                                                            std::optional<platform::runtime::CancellationToken> cancel) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await platform::runtime::run_on(
        strand, run_on_strand(std::move(spec), std::move(input), stdout_cap, time_limit, timings, std::move(cancel)));
}

// Passes on a short list of variables instead of the whole environment. Unset values and values
// that are not UTF-8 are left out, except that PATH falls back to the standard folders, so it is
// present in the result either way.
EnvPairs base_os_env() {
    EnvPairs env;
    for (const char* name : {"HOME", "USER", "LOGNAME", "SHELL", "LANG", "LC_ALL", "TMPDIR", "TERM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && platform::text::is_valid_utf8(value))
            env.emplace_back(name, value);
    }
    const char* path = std::getenv("PATH");
    env.emplace_back("PATH", path != nullptr && platform::text::is_valid_utf8(path) ? path
                                                                                      : "/usr/bin:/bin:/usr/sbin:/sbin");
    return env;
}

}  // namespace agent_sandbox
