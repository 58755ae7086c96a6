/*
 * Runs a child process as a session of text lines over its three pipes. spawn_session starts the
 * process and two detached coroutines: one splits stdout into lines and feeds a bounded queue that
 * SessionLines reads, the other keeps the last stderr lines in SessionControl. SessionWriter
 * writes to stdin under an async mutex, so lines from concurrent senders do not mix.
 * SessionControl owns the child and ends its process group; the stderr reader holds it weakly, so
 * a running reader does not keep the child alive.
 */
#include "agent_sandbox/line_session.hpp"

#include <csignal>
#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "child_io.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/race.hpp"
#include "platform/text/utf8.hpp"

namespace agent_sandbox {

namespace detail {

// An empty `pipe` means stdin was closed. The mutex is held for a whole write, so close() cannot
// pull the descriptor away in the middle of a line.
struct WriterState {
    platform::runtime::AsyncMutex mutex;
    std::optional<asio::posix::stream_descriptor> pipe;
};

}  // namespace detail

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kReadChunk = 8192;

ProcessError io_error(std::string detail) { return ProcessError{ProcessError::Kind::Io, std::move(detail)}; }

// Splits a byte stream into lines at "\n", dropping a "\r" before it; the last line is
// delivered even without a line feed.
class LineSplitter {
public:
    // Bytes after the last "\n" wait in partial_ for the next call: "ab\ncd" emits "ab" and keeps
    // "cd", then "e\n" emits "cde".
    template <class Emit>
    void feed(std::string_view bytes, Emit&& emit) {
        std::size_t start = 0;
        for (std::size_t nl; (nl = bytes.find('\n', start)) != std::string_view::npos; start = nl + 1) {
            partial_.append(bytes.substr(start, nl - start));
            emit(take());
        }
        partial_.append(bytes.substr(start));
    }
    // For the end of the stream. Input that ended in "\n" has left partial_ empty, so no extra
    // empty line appears.
    std::optional<std::string> finish() {
        if (partial_.empty())
            return std::nullopt;
        return take();
    }

private:
    // Works on the joined line, not on chunks, so a "\r\n" or a multibyte character cut by a chunk
    // boundary is still handled whole.
    std::string take() {
        if (!partial_.empty() && partial_.back() == '\r')
            partial_.pop_back();
        std::string line = platform::text::lossy_utf8(partial_);
        partial_.clear();
        return line;
    }
    std::string partial_;
};

asio::awaitable<void> read_stdout(asio::posix::stream_descriptor pipe, platform::runtime::Channel<std::string> lines) {
    LineSplitter splitter;
    std::string chunk(kReadChunk, '\0');
    bool open = true;
    while (open) {
        std::size_t n = co_await detail::read_chunk(pipe, chunk);
        if (n == 0)
            break;
        // The emit callback is a plain lambda and cannot co_await, so the lines of a chunk are
        // gathered first and sent afterwards. While a send waits, nothing is read, and a child
        // that keeps writing blocks on its full pipe.
        std::vector<std::string> ready;
        splitter.feed(std::string_view(chunk.data(), n), [&](std::string line) { ready.push_back(std::move(line)); });
        for (std::string& line : ready) {
            // Waits while 256 lines are unread; fails once the receiver is gone.
            if (!(co_await lines.send(std::move(line))).has_value()) {
                open = false;
                break;
            }
        }
    }
    // `open` is still true when the stream itself ended; after a failed send nobody is left to
    // take the rest.
    if (open) {
        if (auto last = splitter.finish())
            (co_await lines.send(std::move(*last))).ignore();
    }
    // Wakes a reader waiting in next() so that it sees the end of the output.
    lines.close();
}

// The control is locked per line, not for the whole run. Once it is gone, lines are dropped but
// reading goes on, so the child does not block on a full stderr pipe.
asio::awaitable<void> read_stderr(asio::posix::stream_descriptor pipe, std::weak_ptr<SessionControl> control) {
    LineSplitter splitter;
    std::string chunk(kReadChunk, '\0');
    auto push = [&](std::string line) {
        if (auto c = control.lock())
            c->push_stderr_line(std::move(line));
    };
    for (;;) {
        std::size_t n = co_await detail::read_chunk(pipe, chunk);
        if (n == 0)
            break;
        splitter.feed(std::string_view(chunk.data(), n), push);
    }
    if (auto last = splitter.finish())
        push(std::move(*last));
    // Comes after the last push, so that whoever waits for the end finds the complete tail.
    if (auto c = control.lock())
        c->stderr_ended();
}

}  // namespace

asio::awaitable<mivo::Result<void, ProcessError>> SessionWriter::send_line(std::string line) {
    // The local copy keeps the mutex and pipe alive across the waits below, even if the writer is
    // destroyed meanwhile. It is declared before the guard and so outlives it.
    auto state = state_;
    auto guard = co_await state->mutex.lock();
    if (!guard.has_value())
        co_return mivo::fail(io_error("cancelled"));
    // Checked under the lock, since close() may have run while this call waited for it.
    if (!state->pipe)
        co_return mivo::fail(io_error("stdin closed"));
    line += '\n';
    auto [ec, n] = co_await asio::async_write(*state->pipe, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return mivo::fail(io_error(ec.message()));
    co_return mivo::Result<void, ProcessError>{};
}

// Waits for a line being written, then closes the pipe, which the child sees as end of input. A
// second call finds no pipe and does nothing.
asio::awaitable<void> SessionWriter::close() {
    auto state = state_;
    auto guard = co_await state->mutex.lock();
    if (!guard.has_value())
        co_return;
    if (state->pipe) {
        boost::system::error_code ignored;
        state->pipe->close(ignored);
        state->pipe.reset();
    }
}

// Folds the end of output and a failed receive into nullopt; the overload with a token passes the
// error on.
asio::awaitable<std::optional<std::string>> SessionLines::next() {
    if (!channel_)
        co_return std::nullopt;
    auto line = co_await channel_->receive();
    if (!line.has_value())
        co_return std::nullopt;
    co_return std::move(line).value();
}

asio::awaitable<platform::runtime::Result<std::string>> SessionLines::next(const platform::runtime::CancellationToken& cancel) {
    if (!channel_)
        co_return mivo::fail(platform::runtime::Error{platform::runtime::ErrorKind::Closed});
    co_return co_await channel_->receive(cancel);
}

SessionControl::SessionControl(std::optional<pid_t> pgid, std::unique_ptr<detail::OwnedChild> child,
                               SessionTimings timings)
    : pgid_(pgid), timings_(timings), child_(std::move(child)) {}

SessionControl::~SessionControl() = default;

// Oldest line first, with "\n" between lines and none at the end. The lock is needed because the
// stderr reader may push from another thread.
std::string SessionControl::stderr_tail() const {
    std::lock_guard lock(tail_mutex_);
    std::string out;
    for (std::size_t i = 0; i < tail_.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += tail_[i];
    }
    return out;
}

// One line goes in per call, so testing for equality is enough to hold the limit.
void SessionControl::push_stderr_line(std::string line) {
    std::lock_guard lock(tail_mutex_);
    if (tail_.size() == kStderrTailLines)
        tail_.pop_front();
    tail_.push_back(std::move(line));
}

void SessionControl::stderr_ended() { stderr_ended_.set(true); }

// The wait is bounded because a grandchild that inherited stderr can keep the pipe open after the
// child has exited.
asio::awaitable<std::string> SessionControl::stderr_tail_at_end() {
    if (!stderr_ended_.get()) {
        // Version 0 is the initial "not ended"; the one set() makes it 1, also when it came
        // between the get() and this wait.
        auto ended = co_await platform::runtime::with_deadline(stderr_ended_.changed(0),
                                                               detail::deadline_after(timings_.stderr_end_limit));
        if (ended.has_value())  // else out of time: what was read by now
            ended->ignore();     // Closed never comes: the watch is not closed
    }
    co_return stderr_tail();
}

// SIGTERM, then up to kill_grace for the leader to exit, then the forced end. The mutex makes a
// second caller wait; it then finds the child reaped and skips the grace.
asio::awaitable<void> SessionControl::kill() {
    auto guard = co_await child_mutex_.lock();
    if (!guard.has_value())
        co_return;
    child_->get().signal_group(SIGTERM).ignore();  // refused once the leader is reaped
    auto ex = co_await asio::this_coro::executor;
    if (!child_->reaped()) {
        // A duplicate is adopted because the asio object closes its descriptor when it goes; the
        // child's own pidfd must stay open.
        auto pidfd = detail::adopt(ex, platform::fs::UniqueFd(::fcntl(child_->get().pidfd(), F_DUPFD_CLOEXEC, 0)));
        asio::steady_timer timer(ex, detail::deadline_after(timings_.kill_grace));
        // The exit or the end of the grace, whichever comes first; a failed wait ends it too.
        co_await (detail::wait_exit(*child_, pidfd) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    // Runs after either outcome of the wait: a leader that exits early can leave group members
    // that ignored SIGTERM.
    child_->end_group_and_reap();  // whatever of the group is left, then the leader
}

mivo::Result<SessionProcess, ProcessError> spawn_session(const SessionSpec& spec, const asio::any_io_executor& executor,
                                                         SessionTimings timings) {
    auto spawned = platform::process::spawn(detail::piped_group_options(spec));
    if (!spawned.has_value())
        return mivo::fail(io_error(platform::process::message(spawned.error())));
    // The pid and pipe ends are taken out before `spawned` is moved into the OwnedChild.
    pid_t pid = spawned->pid();
    platform::fs::UniqueFd in = spawned->take_stdin();
    platform::fs::UniqueFd out = spawned->take_stdout();
    platform::fs::UniqueFd err = spawned->take_stderr();
    auto child = std::make_unique<detail::OwnedChild>(std::move(spawned).value());
    for (auto [fd, name] : {std::pair{&in, "stdin"}, std::pair{&out, "stdout"}, std::pair{&err, "stderr"}}) {
        if (!fd->valid())
            return mivo::fail(io_error(std::string(name) + " pipe missing"));  // dropping the child kills it
    }
    auto control = std::make_shared<SessionControl>(pid > 0 ? std::optional<pid_t>(pid) : std::nullopt,
                                                    std::move(child), timings);
    platform::runtime::Channel<std::string> lines(kSessionQueueLines);
    // With one strand per reader the two can run in parallel on a multi-threaded executor, while
    // the steps of each stay in sequence.
    asio::any_io_executor out_strand = asio::make_strand(executor);
    asio::co_spawn(out_strand, read_stdout(detail::adopt(out_strand, std::move(out)), lines), asio::detached);
    asio::any_io_executor err_strand = asio::make_strand(executor);
    asio::co_spawn(err_strand, read_stderr(detail::adopt(err_strand, std::move(err)), control), asio::detached);

    SessionWriter writer;
    writer.state_ = std::make_shared<detail::WriterState>();
    // Needs no strand: the writer's mutex already orders its use.
    writer.state_->pipe = detail::adopt(executor, std::move(in));
    return SessionProcess{std::move(writer), SessionLines(std::move(lines)), std::move(control)};
}

}  // namespace agent_sandbox
