/*
 * Runs a program on a pseudo-terminal and hands its output to viewers. spawn() starts two detached
 * threads: one copies terminal output into the scrollback ring and the pending buffer, the other
 * reaps the child and records its end through finalize(). dispatch_pending() sends the pending
 * bytes to the listed viewers, each from its own offset in the stream. terminate() signals the
 * session's process groups, stops the I/O and records the end if the wait thread has not. Where
 * locks nest, pending_mutex_ comes first, then ring_mutex_ or end_mutex_, and info_mutex_ or
 * subscribers_mutex_ last.
 */
#include "agent_sandbox/pty_session.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_sandbox/command_boundary.hpp"
#include "platform/text/utf8.hpp"
#include "session_signals.hpp"

namespace agent_sandbox {
namespace {

namespace asio = boost::asio;
using platform::fs::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 32768;

std::int64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

std::optional<std::int32_t> exit_code_of(const platform::process::ExitStatus& status) {
    // A program ended by a signal has no exit code.
    if (status.kind != platform::process::ExitStatus::Kind::Exited)
        return std::nullopt;
    return status.code;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

PtyError backend(std::string text) { return PtyError{PtyError::Kind::Backend, std::move(text), 0}; }

nlohmann::ordered_json status_json(const PtyStatus& status) {
    nlohmann::ordered_json j;
    switch (status.kind) {
    case PtyStatus::Kind::Running:
        j["state"] = "running";
        break;
    case PtyStatus::Kind::Exited:
        j["state"] = "exited";
        // The code is null, for example, when a signal that terminate() did not send ended the
        // shell: exit_code_of() gives nullopt and killed_ is false, so finalize() records Exited
        // without a code.
        j["code"] = status.code ? nlohmann::ordered_json(*status.code) : nlohmann::ordered_json(nullptr);
        break;
    case PtyStatus::Kind::Killed:
        j["state"] = "killed";
        break;
    }
    return j;
}

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string to_json(const PtySessionInfo& info) {
    using platform::text::lossy_utf8;
    nlohmann::ordered_json j;
    j["terminalId"] = info.terminal_id.to_string();
    j["workspaceId"] = info.workspace_id.to_string();
    // dump() throws on text that is not valid UTF-8, and titles, paths and commands may hold other
    // bytes, so they go through lossy_utf8 first.
    j["title"] = lossy_utf8(info.title);
    j["cwd"] = lossy_utf8(info.cwd);
    j["shell"] = lossy_utf8(info.shell);
    j["cols"] = info.cols;
    j["rows"] = info.rows;
    j["pid"] = or_null(info.pid);
    j["status"] = status_json(info.status);
    j["createdAt"] = info.created_at;
    j["degraded"] = or_null(info.degraded);
    if (info.owner_run_id)
        j["owner"] = {{"kind", "agent"}, {"runId", lossy_utf8(*info.owner_run_id)}};
    else
        j["owner"] = {{"kind", "user"}};
    j["label"] = lossy_utf8(info.label);
    j["command"] = info.command ? nlohmann::ordered_json(lossy_utf8(*info.command)) : nlohmann::ordered_json(nullptr);
    j["startedAt"] = info.started_at;
    j["exitCode"] = or_null(info.exit_code);
    j["endedAt"] = or_null(info.ended_at);
    return j.dump();
}

asio::awaitable<std::optional<PtyEvent>> PtyEventReceiver::next() {
    if (!channel_)
        co_return std::nullopt;
    auto event = co_await channel_->receive();
    if (!event.has_value())
        co_return std::nullopt;
    co_return std::move(event).value();
}

std::optional<PtyEvent> PtyEventReceiver::blocking_next() {
    if (!channel_)
        return std::nullopt;
    auto event = channel_->blocking_receive();
    if (!event.has_value())
        return std::nullopt;
    return std::move(event).value();
}

// ring_capacity must not be 0, as the ring's constructor aborts the process on it.
PtySession::PtySession(const platform::crypto::Uuid& terminal_id, std::size_t ring_capacity, std::size_t pending_limit,
                       PtySessionTimings timings)
    : terminal_id_(terminal_id), timings_(timings), ring_(ring_capacity), pending_limit_(pending_limit) {}

PtySession::~PtySession() {
    // Nothing signals the session's groups any more: an exited shell can be reaped now.
    if (child_)
        child_->try_wait().ignore();
}

mivo::Result<std::shared_ptr<PtySession>, PtyError> PtySession::spawn(
    const platform::crypto::Uuid& terminal_id, const platform::crypto::Uuid& workspace_id, PtySpawnSpec spec,
    const ShellSpec& shell, const SanitizedEnv& env, std::size_t ring_capacity, std::size_t pending_limit,
    PtySessionTimings timings) {
    platform::process::SpawnOptions options;
    options.program = shell.program;
    options.argv.push_back(shell.program);
    options.argv.insert(options.argv.end(), shell.args.begin(), shell.args.end());
    options.env = env.entries();
    options.cwd = strip_verbatim_prefix(spec.cwd);
    options.pty = platform::process::WindowSize{spec.rows, spec.cols};
    if (spec.write_locked)
        options.write_lock = platform::process::WriteLock{};
    // An agent's command; the person's own shells stay outside.
    if (spec.run_id)
        options.boundary = command_boundary(spec.write_locked);
    auto spawned = platform::process::spawn(options);
    if (!spawned.has_value())
        return mivo::fail(backend(platform::process::message(spawned.error())));
    UniqueFd master = spawned->take_pty_master();
    if (!master)
        return mivo::fail(backend("no terminal master"));
    // The writer gets its own duplicate, so stop_io() can close it while the reader thread still
    // polls the master. Duplicates share their status flags, so setting O_NONBLOCK on the master
    // below covers the writer too.
    UniqueFd writer(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
    // Nothing reads this event, so one write to it stays visible and wakes both the reader thread
    // and a write() waiting for room.
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    UniqueFd watch_pidfd(::fcntl(spawned->pidfd(), F_DUPFD_CLOEXEC, 0));
    if (!writer || !stop || !watch_pidfd)
        return mivo::fail(backend(std::strerror(errno)));
    // Reader and writer wait in poll(), so neither ever blocks inside read or write.
    ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);

    auto session = std::shared_ptr<PtySession>(new PtySession(terminal_id, ring_capacity, pending_limit, timings));
    pid_t pid = spawned->pid();
    pid_t pgid = ::getpgid(pid);
    // Without a group id terminate() sends no signals and alive() goes by the recorded status
    // alone.
    session->pgid_ = pgid > 0 ? std::optional<pid_t>(pgid) : std::nullopt;
    session->registry_ = spec.registry;
    session->writer_ = std::move(writer);
    session->stop_event_ = std::move(stop);
    // Must be in place before the threads start: watch_pidfd_loop() uses child_ without checking
    // that it is set.
    session->child_.emplace(std::move(spawned).value());

    std::string program = platform::text::lossy_utf8(shell.program);
    auto slash = program.rfind('/');
    // "/usr/bin/bash" gives "bash"; a path ending in a slash leaves nothing and falls back to
    // "shell". A title that is not blank replaces either.
    std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
    if (name.empty())
        name = "shell";
    if (spec.title && !platform::text::trim(*spec.title).empty())
        name = *spec.title;
    std::int64_t now = now_ms();
    PtySessionInfo& info = session->info_;
    info.terminal_id = terminal_id;
    info.workspace_id = workspace_id;
    info.title = name;
    info.cwd = spec.cwd;
    info.shell = program;
    info.cols = spec.cols;
    info.rows = spec.rows;
    if (pid > 0)
        info.pid = static_cast<std::uint32_t>(pid);
    info.created_at = now;
    info.owner_run_id = spec.run_id;
    info.label = name;
    info.command = spec.command;
    info.write_locked = spec.write_locked;
    info.started_at = now;

    // Registered before the wait thread exists; a command that ends at once could otherwise be
    // unregistered by finalize() first and then stay in the registry.
    if (spec.registry && pid > 0)
        spec.registry->register_terminal(terminal_id, workspace_id, static_cast<std::uint32_t>(pid),
                                         static_cast<std::uint32_t>(session->pgid_.value_or(pid)), now);
    try {
        // Each thread holds a reference to the session, which keeps it alive until both loops
        // return, even if the caller drops its pointer.
        std::thread([session, fd = std::move(master)]() mutable { session->reader_loop(std::move(fd)); }).detach();
        std::thread([session, pidfd = std::move(watch_pidfd)]() mutable {
            session->watch_pidfd_loop(std::move(pidfd));
        }).detach();
    } catch (const std::system_error& e) {
        return mivo::fail(PtyError{PtyError::Kind::Io, e.what(), 0});
    }
    return session;
}

static void name_thread(std::string_view role, const platform::crypto::Uuid& id) {
    // "pty-read-{id}" / "pty-wait-{id}", cut to the 15 characters a thread name may hold.
    std::string name = std::string(role) + id.to_string();
    name.resize(std::min<std::size_t>(name.size(), 15));
    ::pthread_setname_np(::pthread_self(), name.c_str());
}

void PtySession::reader_loop(UniqueFd master) {
    name_thread("pty-read-", terminal_id_);
    std::string buf(kReadChunk, '\0');
    pollfd fds[2] = {{master.get(), POLLIN, 0}, {stop_event_.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;  // the terminal is being closed
        ssize_t n = ::read(master.get(), buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;  // EIO once the program's side has gone
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        // Held across the ring push and the total_ update, so attach(), which takes the same lock,
        // never finds bytes in the ring that are not yet counted in total_ and pending_.
        std::lock_guard pending_lock(pending_mutex_);
        {
            std::lock_guard ring_lock(ring_mutex_);
            ring_.push(chunk);
        }
        const bool was_empty = pending_.empty();
        pending_.append(chunk);
        total_ += chunk.size();
        // The delivery loop hears of output that lands in an empty buffer, and of the first
        // output for a viewer that has just joined; under the pending lock, so every wake-up
        // finds output waiting.
        if (was_empty || viewer_joined_) {
            viewer_joined_ = false;
            output_.set(total_);
        }
    }
    master.reset();  // only now: nobody else ever uses this descriptor
    // watch_pidfd_loop() waits for this flag before it records the end, so it is set after the
    // last bytes are in the ring and the pending buffer.
    reader_done_ = true;
}

void PtySession::watch_pidfd_loop(UniqueFd pidfd) {
    name_thread("pty-wait-", terminal_id_);
    for (;;) {
        std::optional<platform::process::ExitStatus> exited;
        bool failed = false;
        {
            // Reaped as soon as it has exited: a session kept for its output must not leave
            // a defunct child behind. A stop that follows still reaches what the shell left
            // running: the id of a group stays in use while a live member holds it, and the
            // shell's own group is signalled only then (Leader::Reaped).
            std::lock_guard lock(child_mutex_);
            auto status = child_->try_wait();
            if (!status.has_value())
                failed = true;
            else
                exited = *status;
        }
        if (failed) {
            finalize(std::nullopt);
            return;
        }
        if (exited) {
            // Output written just before the exit may still sit in the terminal, so the reader
            // gets time to finish. The wait is bounded because a background job that keeps the
            // terminal open can hold off the reader's end for as long as it runs.
            auto until = Clock::now() + timings_.drain_wait;
            while (!reader_done_ && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            finalize(exit_code_of(*exited));
            return;
        }
        if (info().status.kind != PtyStatus::Kind::Running)
            return;  // terminate recorded the end
        // The timeout brings the loop back to the status check above even if the pidfd stays
        // silent. The result of poll() does not matter, since try_wait() decides.
        pollfd p{pidfd.get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(timings_.exit_poll.count()));
    }
}

// Records the end once: the wait thread and terminate() may both arrive here, and the later one
// returns at the status check with nothing changed.
void PtySession::finalize(std::optional<std::int32_t> code) {
    PtyStatus status;
    {
        // Covers both the record and its announcement. attach() holds this lock while it checks
        // the status and joins, so a viewer comes either before the end or after it, never
        // halfway.
        std::lock_guard end_lock(end_mutex_);
        {
            std::lock_guard lock(info_mutex_);
            if (info_.status.kind != PtyStatus::Kind::Running)
                return;
            info_.exit_code = code;
            info_.ended_at = static_cast<std::uint64_t>(now_ms());
            // killed_ decides the status even if the shell left a code of its own: a shell that
            // exits with 0 after the signals gives Killed with no status code, while
            // info_.exit_code still holds 0.
            info_.status = killed_ ? PtyStatus{PtyStatus::Kind::Killed, std::nullopt}
                                   : PtyStatus{PtyStatus::Kind::Exited, code};
            status = info_.status;
        }
        status_.set(status);
    }
    // terminate() unregisters by itself once it has ended the session.
    if (registry_ && !terminating_) {
        // Leftover members of the session are ended at the next start.
        if (!pgid_ || !detail::session_alive(*pgid_))
            registry_->unregister(terminal_id_);
    }
}

void PtySession::stop_io() {
    std::uint64_t one = 1;
    // The event comes before the lock: a write() waiting for room holds writer_mutex_ while it
    // polls, and this event makes it return even if the program never reads again.
    [[maybe_unused]] ssize_t n = ::write(stop_event_.get(), &one, sizeof one);
    std::lock_guard lock(writer_mutex_);
    writer_.reset();
}

bool PtySession::alive() const {
    if (info().status.kind == PtyStatus::Kind::Running)
        return true;
    return pgid_ && detail::session_alive(*pgid_);
}

PtySessionInfo PtySession::info() const {
    std::lock_guard lock(info_mutex_);
    return info_;
}

PtyRead PtySession::read(std::optional<std::uint64_t> from, std::size_t max) const {
    std::lock_guard lock(ring_mutex_);
    std::uint64_t end = ring_.end_offset();
    // Without an offset the last max bytes are read: with end 100 and max 30 the read starts at
    // 70, with end 20 at 0. An evicted start moves up to the oldest byte, so the returned begin
    // can be later than the one asked for.
    std::uint64_t start = from ? *from : (end > max ? end - max : 0);
    auto [begin, bytes] = ring_.read_from(start, max);
    return PtyRead{std::move(bytes), begin, end, ring_.oldest_offset()};
}

mivo::Result<void, PtyError> PtySession::write(std::string_view bytes) {
    if (info().status.kind != PtyStatus::Kind::Running)
        return mivo::fail(PtyError{PtyError::Kind::Ended, {}, 0});
    std::lock_guard lock(writer_mutex_);
    if (!writer_)
        return mivo::fail(PtyError{PtyError::Kind::Ended, {}, 0});
    // The lock stays held until all bytes are out, so two writes cannot mix their text. A failure
    // partway does not take back what the terminal has already accepted.
    while (!bytes.empty()) {
        ssize_t n = ::write(writer_.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // The program is not reading: wait for room, or for the terminal to close.
            pollfd fds[2] = {{writer_.get(), POLLOUT, 0}, {stop_event_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return mivo::fail(PtyError{PtyError::Kind::Io, std::strerror(errno), 0});
            if (fds[1].revents != 0)
                return mivo::fail(PtyError{PtyError::Kind::Io, "terminal closed", 0});
            continue;
        }
        return mivo::fail(PtyError{PtyError::Kind::Io, std::strerror(n < 0 ? errno : EIO), 0});
    }
    return {};
}

mivo::Result<void, PtyError> PtySession::resize(std::uint16_t cols, std::uint16_t rows) {
    if (cols == 0 || rows == 0)
        return mivo::fail(PtyError{PtyError::Kind::InvalidSize, {}, 0});
    {
        std::lock_guard lock(writer_mutex_);
        if (writer_) {
            auto resized = platform::process::set_window_size(writer_.get(), {rows, cols});
            if (!resized.has_value())
                return mivo::fail(backend(platform::process::message(resized.error())));
        }
    }
    std::lock_guard lock(info_mutex_);
    info_.cols = cols;
    info_.rows = rows;
    return {};
}

std::string PtySession::capture(std::optional<std::size_t> lines) const {
    std::lock_guard lock(ring_mutex_);
    return lines ? ring_.tail_lines(*lines) : ring_.snapshot();
}

PtyAttach PtySession::attach(std::size_t queue_capacity) {
    platform::runtime::Channel<PtyEvent> queue(queue_capacity);
    std::string snapshot;
    std::uint64_t offset = 0;
    // Held until the viewer has joined, so no delivery round can take bytes past the
    // snapshot before the viewer is in the list to receive them.
    std::lock_guard pending_lock(pending_mutex_);
    {
        std::lock_guard lock(ring_mutex_);
        snapshot = ring_.snapshot();
        offset = ring_.end_offset();
    }
    // Without this lock the session could end and its viewers be closed between the status check
    // and the join, leaving this viewer in the list with no end event.
    std::lock_guard end_lock(end_mutex_);
    PtyStatus status = info().status;
    if (status.kind == PtyStatus::Kind::Running) {
        std::lock_guard lock(subscribers_mutex_);
        // Bytes still pending are already in the snapshot. With 100 bytes delivered and 120 read,
        // the offset is 120; if the next round covers 100 to 150, dispatch_pending() skips the
        // first 20 for this viewer.
        subscribers_.push_back(Subscriber{queue, offset});
        viewer_joined_ = true;
    } else {
        PtyEvent end;
        end.kind = status.kind == PtyStatus::Kind::Killed ? PtyEvent::Kind::Killed : PtyEvent::Kind::Exited;
        end.code = status.code;
        queue.try_send(std::move(end)).ignore();
        queue.close();
    }
    return PtyAttach{std::move(snapshot), offset, PtyEventReceiver(queue)};
}

void PtySession::subscribe(platform::runtime::Channel<PtyEvent> queue, std::uint64_t start_offset) {
    std::lock_guard lock(subscribers_mutex_);
    subscribers_.push_back(Subscriber{std::move(queue), start_offset});
}

void PtySession::signal_groups(const detail::SessionMembers& members, int sig) {
    // Under the child's lock, so the shell cannot be reaped between the look and the signals.
    std::lock_guard lock(child_mutex_);
    const bool reaped = child_->exit_status().has_value();
    detail::signal_members(members, sig, reaped ? detail::Leader::Reaped : detail::Leader::Unreaped);
}

asio::awaitable<void> PtySession::terminate(std::chrono::milliseconds grace) {
    auto self = shared_from_this();
    // Tells a finalize() on the wait thread to leave the registry alone; the entry goes only at
    // the end of this function, after the session's processes have been signalled.
    terminating_ = true;
    // Set before any signal goes out, because the wait thread may record the shell's death at once
    // and finalize() picks Killed by this flag. A session that has already ended keeps its
    // recorded status.
    if (info().status.kind == PtyStatus::Kind::Running)
        killed_ = true;
    // One pass over /proc finds the session; the polls then look at its members only.
    detail::SessionMembers members;
    if (pgid_) {
        members = detail::session_members(*pgid_);
        signal_groups(members, SIGTERM);
        // Interactive shells such as bash ignore SIGTERM yet end on SIGHUP, so both are sent.
        signal_groups(members, SIGHUP);
    }
    stop_io();
    auto until = Clock::now() + grace;
    while (detail::members_alive(members) && Clock::now() < until)
        co_await sleep_for(timings_.terminate_poll);
    if (detail::members_alive(members))
        signal_groups(members, SIGKILL);
    std::optional<std::int32_t> code;
    // Reaping has its own limit, so a child that does not go away even after SIGKILL cannot hold
    // this coroutine forever; the end is then recorded without a code.
    auto reap_until = Clock::now() + timings_.reap_wait;
    for (;;) {
        std::optional<platform::process::ExitStatus> exited;
        bool failed = false;
        {
            std::lock_guard lock(child_mutex_);
            auto status = child_->try_wait();
            failed = !status.has_value();
            if (!failed)
                exited = *status;
        }
        if (exited)
            code = exit_code_of(*exited);
        if (exited || failed || Clock::now() >= reap_until)
            break;
        co_await sleep_for(timings_.terminate_poll);
    }
    finalize(code);
    if (registry_)
        registry_->unregister(terminal_id_);
}

// Sends one round of output: takes the pending bytes in one go, then gives each viewer the part
// from its own offset on. No lock is held while a send is awaited, so the reader thread can go on
// filling the buffer.
asio::awaitable<void> PtySession::dispatch_pending() {
    std::string bytes;
    std::uint64_t dropped = 0;
    std::uint64_t seq = 0;
    std::uint64_t total = 0;
    {
        std::lock_guard lock(pending_mutex_);
        if (pending_.empty())
            co_return;
        // The oldest bytes go first: with 10 pending and a limit of 6, 4 are dropped. The ring has
        // its own copy, so read() may still find them.
        if (pending_.size() > pending_limit_) {
            dropped = pending_.size() - pending_limit_;
            pending_.erase(0, dropped);
        }
        seq = ++seq_;
        bytes.swap(pending_);
        total = total_;
        delivered_ = total;
    }
    // Offset of the first byte kept: with total 100 and 6 bytes it is 94. A viewer starting at 94
    // or earlier gets all 6, one starting at 97 gets the last 3, and one starting at 100 gets
    // nothing this round.
    std::uint64_t chunk_start = total - bytes.size();
    std::vector<Subscriber> targets;
    {
        std::lock_guard lock(subscribers_mutex_);
        targets = subscribers_;
    }
    bool any_gone = false;
    for (Subscriber& target : targets) {
        PtyEvent event;
        event.seq = seq;
        if (target.start_offset <= chunk_start) {
            event.dropped_before = dropped;
            event.bytes = bytes;
        } else if (target.start_offset < total) {
            event.bytes = bytes.substr(static_cast<std::size_t>(target.start_offset - chunk_start));
        } else {
            continue;
        }
        if (!(co_await target.queue.send(std::move(event))).has_value())
            any_gone = true;
    }
    if (any_gone) {
        std::lock_guard lock(subscribers_mutex_);
        // Goes by the queue's state rather than by which send failed, as viewers may have joined
        // or left since the copy was made.
        std::erase_if(subscribers_, [](const Subscriber& s) { return s.queue.is_closed(); });
    }
}

bool PtySession::viewer_awaits_output() const {
    std::lock_guard pending_lock(pending_mutex_);
    std::lock_guard lock(subscribers_mutex_);
    return std::any_of(subscribers_.begin(), subscribers_.end(), [this](const Subscriber& s) {
        // delivered_ is the stream offset the last round reached, so an open viewer starting at or
        // past it has not been sent a byte yet. One that joined at 100 counts until a round goes
        // past 100.
        return s.start_offset >= delivered_ && !s.queue.is_closed();
    });
}

void PtySession::close_subscribers() {
    PtyStatus status = info().status;
    if (status.kind == PtyStatus::Kind::Running)
        return;
    std::vector<Subscriber> targets;
    {
        std::lock_guard end_lock(end_mutex_);
        std::lock_guard lock(subscribers_mutex_);
        // Taken under the end lock, so a viewer in attach() is either in this list or finds the
        // recorded end and gets its end event there.
        targets.swap(subscribers_);
    }
    PtyEvent end;
    end.kind = status.kind == PtyStatus::Kind::Killed ? PtyEvent::Kind::Killed : PtyEvent::Kind::Exited;
    end.code = status.code;
    for (Subscriber& target : targets) {
        if (!target.queue.is_closed())
            target.queue.try_send(PtyEvent(end)).ignore();
        target.queue.close();
    }
}

asio::awaitable<void> PtySession::deliver_end(PtyEvent end) {
    // Output first: the queues are closed below, so bytes left pending would no longer reach these
    // viewers.
    co_await dispatch_pending();
    std::vector<Subscriber> targets;
    {
        std::lock_guard lock(subscribers_mutex_);
        targets = subscribers_;
    }
    for (Subscriber& target : targets) {
        (co_await target.queue.send(end)).ignore();
        target.queue.close();
    }
}

}  // namespace agent_sandbox
