/*
 * Runs a child process under a time limit and returns its exit status with capped stdout and
 * stderr, at the end or also chunk by chunk through a callback. Both ways begin in start(), then
 * race the child's exit against a timer. A GroupGuard stays armed until the run is over, so an
 * early return or a destroyed coroutine ends the child's process group. Handlers of one run share
 * a strand made for that call, which is why the state they share has no locks.
 */
#include "agent_sandbox/process_supervisor.hpp"

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "child_io.hpp"
#include "platform/runtime/run_on.hpp"
#include "platform/text/utf8.hpp"

namespace agent_sandbox {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using detail::Clock;
using detail::OwnedChild;
using platform::process::ExitStatus;
using platform::process::SpawnOptions;
using Kind = ProcessError::Kind;

constexpr std::size_t kReadChunk = 8192;

ProcessError io_error(std::string detail) { return ProcessError{Kind::Io, std::move(detail)}; }

ProcessError timeout_error() { return ProcessError{Kind::Timeout, {}}; }

struct Started {
    OwnedChild child;
};

// The command comes by value, so the settings forced here do not reach the caller's copy. They
// replace what the caller chose: null stdin, piped outputs, no pty.
mivo::Result<Started, ProcessError> start(SpawnOptions command) {
    command.stdin_mode = platform::process::Input::Null;
    command.stdout_mode = platform::process::Output::Pipe;
    command.stderr_mode = platform::process::Output::Pipe;
    // A group of its own, or a session (a group too) when the caller wants the child without a
    // controlling terminal.
    if (command.grouping != platform::process::Grouping::NewSession)
        command.grouping = platform::process::Grouping::NewProcessGroup;
    command.pty.reset();
    auto spawned = platform::process::spawn(command);
    if (!spawned.has_value())
        return mivo::fail(io_error(platform::process::message(spawned.error())));
    return Started{OwnedChild(std::move(spawned).value())};
}

// The duplicate belongs to the returned descriptor, which closes it, while the child keeps its own
// pidfd. Sharing one number would have it closed twice.
asio::posix::stream_descriptor pidfd_of(const asio::any_io_executor& ex, OwnedChild& child) {
    return detail::adopt(ex, platform::fs::UniqueFd(::fcntl(child.get().pidfd(), F_DUPFD_CLOEXEC, 0)));
}

// The timed-out run: the group first (its other members), then the child, reaped.
void end_by_force(OwnedChild& child, detail::GroupGuard& guard) {
    child.end_group_and_reap();
    // Once the child is reaped the kernel may give its id to another process, so the guard must
    // not signal that group later.
    guard.disarm();
}

// Reads until read_chunk gives 0. One decoder serves the whole stream, because a read can end
// inside a character: of the bytes E2 82 AC, two may come in one chunk and the last in the next.
asio::awaitable<void> drain_into(asio::posix::stream_descriptor& pipe, CappedBuf& buf) {
    platform::text::Utf8Decoder decoder;
    std::string chunk(kReadChunk, '\0');
    for (;;) {
        std::size_t n = co_await detail::read_chunk(pipe, chunk);
        if (n == 0)
            break;
        buf.append(decoder.feed(std::string_view(chunk.data(), n)));
    }
    buf.append(decoder.finish());
}

asio::awaitable<mivo::Result<CommandOutput, ProcessError>> run_plain(ProcessSupervisor self, SpawnOptions command) {
    MIVO_CO_TRY(Started started, start(std::move(command)));
    OwnedChild& child = started.child;
    // Declared after the child it refers to, hence destroyed before it. From here on, leaving
    // without disarm() ends the group.
    detail::GroupGuard guard(child);
    auto ex = co_await asio::this_coro::executor;
    auto out = detail::adopt(ex, child.get().take_stdout());
    auto err = detail::adopt(ex, child.get().take_stderr());
    auto pidfd = pidfd_of(ex, child);
    // Capped while reading, so a chatty child cannot exhaust memory; the result is the same
    // as capping the whole text at the end.
    CappedBuf out_buf(self.max_output);
    CappedBuf err_buf(self.max_output);
    asio::steady_timer timer(ex, detail::deadline_after(self.timeout));

    // && needs the exit and the end of both pipes, so a grandchild that keeps a pipe open holds
    // the run until the timer fires. || takes the first side to finish and cancels the other.
    // as_tuple turns the timer's error into a value instead of an exception.
    auto first = co_await ((detail::wait_exit(child, pidfd) && drain_into(out, out_buf) && drain_into(err, err_buf)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 is the timer. Output read so far is dropped, as the error carries no text.
    if (first.index() == 1) {
        end_by_force(child, guard);
        co_return mivo::fail(timeout_error());
    }
    detail::ExitWait exit = std::get<0>(std::move(first));
    if (!exit.status)
        co_return mivo::fail(io_error(exit.error));  // the guard kills the group
    guard.disarm();
    co_return CommandOutput{*exit.status, out_buf.rendered(), err_buf.rendered()};
}

// State the streaming readers share with the run; everything runs on one strand.
struct StreamReader {
    StreamReader(const asio::any_io_executor& ex, std::size_t cap, std::optional<CappedBuf::SpillTarget> spill)
        : buf(cap, std::move(spill)), finished(ex) {}
    CappedBuf buf;
    detail::Wakeup finished;
    asio::cancellation_signal abort;
    bool detached = false;  // the run has returned: no more callbacks
};

// Shares ownership of reader and callback, since it may still be unwinding after the run has
// returned. name is a view, so its text must outlive the coroutine; run_streaming passes literals.
asio::awaitable<void> read_stream(std::shared_ptr<StreamReader> reader, asio::posix::stream_descriptor pipe,
                                  std::shared_ptr<ChunkCallback> on_chunk, std::string_view name) {
    platform::text::Utf8Decoder decoder;
    std::string chunk(kReadChunk, '\0');
    // Text is empty when a chunk completes no character. The callback gets the full text even
    // after the buffer has reached its cap.
    auto deliver = [&](const std::string& text) {
        if (text.empty() || reader->detached)
            return;
        reader->buf.append(text);
        if (*on_chunk)
            (*on_chunk)(name, text);
    };
    for (;;) {
        std::size_t n = co_await detail::read_chunk(pipe, chunk);
        if (n == 0)
            break;
        deliver(decoder.feed(std::string_view(chunk.data(), n)));
    }
    deliver(decoder.finish());
}

void start_reader(const asio::any_io_executor& ex, const std::shared_ptr<StreamReader>& reader,
                  asio::posix::stream_descriptor pipe, const std::shared_ptr<ChunkCallback>& on_chunk,
                  std::string_view name) {
    // The handler runs on success, cancellation and exception alike, so a wait on finished also
    // sees a reader that failed. Its captured pointer keeps the cancellation signal alive as long
    // as the coroutine may use the slot.
    asio::co_spawn(ex, read_stream(reader, std::move(pipe), on_chunk, name),
                   asio::bind_cancellation_slot(reader->abort.slot(),
                                                [reader](std::exception_ptr) { reader->finished.set(); }));
}

// May be called repeatedly. detached is set before the signal, so a reader resumed by it delivers
// nothing more.
void stop_reader(StreamReader& reader) {
    reader.detached = true;
    if (!reader.finished.done)
        reader.abort.emit(asio::cancellation_type::terminal);
}

StreamCapture capture(const StreamReader& reader) {
    return StreamCapture{reader.buf.rendered(), reader.buf.truncated(), reader.buf.spill_path()};
}

// Unlike in run_plain, the exit alone decides the end here; the pipes then get reader_grace to run
// dry.
asio::awaitable<mivo::Result<StreamedOutput, ProcessError>> run_streaming(ProcessSupervisor self, SpawnOptions command,
                                                                         ChunkCallback callback) {
    MIVO_CO_TRY(Started started, start(std::move(command)));
    OwnedChild& child = started.child;
    detail::GroupGuard guard(child);
    auto ex = co_await asio::this_coro::executor;
    auto out = detail::adopt(ex, child.get().take_stdout());
    // Returns while the guard is armed, so the child just started is not left running.
    if (!out.is_open())
        co_return mivo::fail(io_error("stdout pipe missing"));
    auto err = detail::adopt(ex, child.get().take_stderr());
    if (!err.is_open())
        co_return mivo::fail(io_error("stderr pipe missing"));
    // The stream's name keeps the two spill files apart: a stem of job gives job.stdout and
    // job.stderr.
    auto spill_for = [&](std::string_view name) -> std::optional<CappedBuf::SpillTarget> {
        if (!self.spill)
            return std::nullopt;
        return CappedBuf::SpillTarget{self.spill->first, fmt::format("{}.{}", self.spill->second, name)};
    };
    auto on_chunk = std::make_shared<ChunkCallback>(std::move(callback));
    auto out_reader = std::make_shared<StreamReader>(ex, self.max_output, spill_for("stdout"));
    auto err_reader = std::make_shared<StreamReader>(ex, self.max_output, spill_for("stderr"));
    start_reader(ex, out_reader, std::move(out), on_chunk, "stdout");
    start_reader(ex, err_reader, std::move(err), on_chunk, "stderr");
    // Whatever way this coroutine ends (returned, cancelled, destroyed), the readers stop
    // calling back into the caller.
    struct Detach {
        StreamReader& a;
        StreamReader& b;
        // Runs before the guard's destructor, so callbacks cease before the group is ended.
        ~Detach() {
            stop_reader(a);
            stop_reader(b);
        }
    } detach{*out_reader, *err_reader};

    auto pidfd = pidfd_of(ex, child);
    asio::steady_timer timer(ex, detail::deadline_after(self.timeout));
    auto first = co_await (detail::wait_exit(child, pidfd) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) {
        end_by_force(child, guard);
        co_return mivo::fail(timeout_error());
    }
    detail::ExitWait exit = std::get<0>(std::move(first));
    if (!exit.status)
        co_return mivo::fail(io_error(exit.error));
    // One end time serves both waits, so they share the grace: with 2 s, a stdout that takes 1.5 s
    // leaves stderr 0.5 s.
    Clock::time_point grace_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(self.reader_grace);
    co_await out_reader->finished.wait_until(grace_end);
    co_await err_reader->finished.wait_until(grace_end);
    // Stopped before capture(), because a descendant may still hold a pipe open and write to it.
    stop_reader(*out_reader);
    stop_reader(*err_reader);
    guard.disarm();
    co_return StreamedOutput{*exit.status, capture(*out_reader), capture(*err_reader)};
}

}  // namespace

std::string message(const ProcessError& error) {
    return error.kind == Kind::Timeout ? "Execution timed out" : "IO error: " + error.detail;
}

// run_plain works on a copy of the supervisor, so the original need not outlive a run that has
// begun. The strand serialises handlers even if the caller's executor has several threads.
asio::awaitable<mivo::Result<CommandOutput, ProcessError>> ProcessSupervisor::spawn_and_wait(SpawnOptions command) const {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await platform::runtime::run_on(strand, run_plain(*this, std::move(command)));
}

asio::awaitable<mivo::Result<StreamedOutput, ProcessError>> ProcessSupervisor::spawn_and_wait_streaming_detailed(
    SpawnOptions command, ChunkCallback on_chunk) const {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await platform::runtime::run_on(strand, run_streaming(*this, std::move(command), std::move(on_chunk)));
}

// Goes through the same CappedBuf as a run's output, so both are cut by the same rule.
std::string ProcessSupervisor::truncate_output(std::string_view text) const {
    CappedBuf buf(max_output);
    buf.append(text);
    return buf.rendered();
}

}  // namespace agent_sandbox
