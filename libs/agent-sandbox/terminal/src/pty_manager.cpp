/*
 * Keeps a table of terminal sessions keyed by the text of their id, and runs a delivery coroutine
 * for each on a strand of its own. create and spawn_command check the request and pick a shell,
 * then share start, which tests the shutdown flag and the caps, spawns, and records the session
 * under the write lock. Calls on one id hold the read lock just long enough to copy the session
 * pointer, then work without it. To end a session, its record leaves the table first; end_record
 * then runs on the record's strand, stops delivery and waits for the loop to finish.
 */
#include "agent_sandbox/pty_manager.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/oneshot.hpp"
#include "platform/text/utf8.hpp"

namespace agent_sandbox {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using platform::crypto::Uuid;

std::unexpected<PtyError> not_found() { return mivo::fail(PtyError{PtyError::Kind::NotFound, {}, 0}); }

// Plain values for racing: the loser's value is dropped unseen, so no Result may be in it.
asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point when) {
    // True when the time came, false when the wait was cancelled. as_tuple hands the cancellation
    // back as a value instead of throwing it.
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

// Turns a failed wait into nullopt. The watch is taken by reference, so the caller must keep its
// owner alive across the wait; flush_loop does so with its own shared_ptr to the session.
template <class T>
asio::awaitable<std::optional<platform::runtime::WatchSnapshot<T>>> watch_change(platform::runtime::Watch<T>& watch,
                                                                                 std::uint64_t seen) {
    auto r = co_await watch.changed(seen);
    if (!r.has_value())
        co_return std::nullopt;
    co_return *r;
}

// A status other than Killed becomes Exited, Running included, so callers rule out Running before
// they ask.
PtyEvent end_event(const PtyStatus& status) {
    PtyEvent end;
    end.kind = status.kind == PtyStatus::Kind::Killed ? PtyEvent::Kind::Killed : PtyEvent::Kind::Exited;
    end.code = status.code;
    return end;
}

// Delivery rounds start at least `interval` apart: while output keeps coming it is batched,
// one round per interval. Output that follows a quiet spell (no round in the last interval)
// goes out at once, so a keystroke's echo is not held back, and so does output that a viewer
// who has just joined is still waiting for (its first live frame after the replay); that
// costs at most one early round per attach. The end event follows a last round.
asio::awaitable<void> flush_loop(std::shared_ptr<PtySession> session, std::chrono::milliseconds interval) {
    using Clock = std::chrono::steady_clock;
    using StatusChange = std::optional<platform::runtime::WatchSnapshot<PtyStatus>>;  // none: the cell is gone
    auto& status = session->status_watch();
    auto& output = session->output_watch();
    auto seen = status.snapshot();
    // The session may have ended before this coroutine first ran. Waiting for a further change
    // could then last forever, so the end goes out at once.
    if (seen.value.kind != PtyStatus::Kind::Running) {
        co_await session->deliver_end(end_event(seen.value));
        co_return;
    }
    std::uint64_t seen_output = 0;
    std::optional<Clock::time_point> last_round;
    std::optional<Clock::time_point> due;  // set: output waits for the round due then
    for (;;) {
        // Catches a cancellation that arrived during the previous round, before another wait
        // begins.
        auto cancel = co_await asio::this_coro::cancellation_state;
        if (cancel.cancelled() != asio::cancellation_type::none)
            co_return;
        // Two levels of optional: the outer one is set when the status wait won the race, the
        // inner one is empty when that wait failed.
        std::optional<StatusChange> changed;
        bool round_due = false;
        std::optional<platform::runtime::WatchSnapshot<std::uint64_t>> arrived;
        // No output is waiting, so there is no deadline and no timer to race.
        if (!due) {
            auto first = co_await (watch_change(output, seen_output) || watch_change(status, seen.version));
            if (first.index() == 0) {
                arrived = std::get<0>(first);
                if (!arrived)
                    co_return;  // cancelled
            } else {
                changed = std::get<1>(first);
            }
        } else {
            // Output is still watched while a round is due. More of it does not push the round
            // back: last_round has not moved, so the due time comes out the same until the
            // interval has passed.
            auto first = co_await (sleep_until(*due) || watch_change(output, seen_output) ||
                                   watch_change(status, seen.version));
            if (first.index() == 0) {
                if (!std::get<0>(first))
                    co_return;  // cancelled
                round_due = true;
            } else if (first.index() == 1) {
                arrived = std::get<1>(first);
                if (!arrived)
                    co_return;
            } else {
                changed = std::get<2>(first);
            }
        }
        if (changed) {
            if (!*changed)
                co_return;  // the cell is gone
            // Later waits must look for changes after this version, or the same one would be
            // reported again.
            seen = **changed;
            // Still running, so this is no end. due and seen_output keep their values, and output
            // that lost this race is picked up by the next wait.
            if (seen.value.kind == PtyStatus::Kind::Running)
                continue;
            co_await session->deliver_end(end_event(seen.value));
            co_return;
        }
        if (arrived) {
            seen_output = arrived->version;
            const auto now = Clock::now();
            const bool quiet = !last_round || *last_round + interval <= now;
            // With an interval of 20 ms and a last round at 100, output at 105 is due at 120 and
            // waits for the timer. Output at 130 finds 120 already past, so it is due now and its
            // round runs in this same pass.
            due = quiet || session->viewer_awaits_output() ? now : *last_round + interval;
            round_due = *due <= now;
        }
        // The round lies in the future: go back and wait with the timer.
        if (!round_due)
            continue;
        due.reset();
        // Stamped before the dispatch, so the interval runs from the start of one round to the
        // start of the next and a slow dispatch does not lengthen it.
        last_round = Clock::now();
        co_await session->dispatch_pending();
    }
}

}  // namespace

PtyManager::PtyManager(asio::any_io_executor executor, std::string app_version, PtyManagerSettings settings)
    : executor_(std::move(executor)), app_version_(std::move(app_version)), settings_(settings) {}

// Asks the loops to stop but cannot wait for them. A loop still running holds its own shared_ptr
// to the session and the signal is shared with its handler, so neither depends on the table any
// more.
PtyManager::~PtyManager() {
    for (auto& [id, managed] : sessions_)
        abort_flush(managed);
}

// Fills in the strand, the stop signal and the end notice of a record, then launches its loop. The
// record may be moved afterwards, because the loop and its handler hold copies or shared pointers
// and no reference to the record.
void PtyManager::start_flush(Managed& managed) {
    // A cancellation signal may not be used from two threads at once. The strand keeps the loop
    // and the emit posted by abort_flush from overlapping.
    managed.strand = asio::make_strand(executor_);
    managed.abort_flush = std::make_shared<asio::cancellation_signal>();
    auto [ended, flush_ended] = platform::runtime::Oneshot<std::monostate>::create();
    managed.flush_ended = std::make_shared<platform::runtime::Oneshot<std::monostate>::Receiver>(std::move(flush_ended));
    // Runs however the loop ends, by return, cancellation or exception, so a wait on flush_ended
    // is released in each case. Capturing the signal keeps the bound slot valid until then.
    auto on_end = [signal = managed.abort_flush, ended = std::make_shared<decltype(ended)>(std::move(ended))](
                      std::exception_ptr) { ended->send(std::monostate{}).ignore(); };
    asio::co_spawn(managed.strand, flush_loop(managed.session, settings_.flush_interval),
                   asio::bind_cancellation_slot(managed.abort_flush->slot(), std::move(on_end)));
}

// Takes the record by reference across a suspension, so callers keep it in their own coroutine
// frame. Call it on the record's strand and after the record has left the table. The stop request
// goes first and the wait last; waiting first would hang on a loop that nobody has told to stop.
asio::awaitable<void> PtyManager::end_record(Managed& managed) {
    abort_flush(managed);
    // The stopped delivery loop may not have handed the end out: nobody may wait on it.
    managed.session->close_subscribers();
    // Empty if no loop was started for this record.
    if (managed.flush_ended)
        (co_await managed.flush_ended->receive()).ignore();
}

void PtyManager::abort_flush(const Managed& managed) {
    if (!managed.abort_flush)
        return;
    // Posted rather than emitted here, since the caller may be on another thread. The captured
    // pointer keeps the signal alive until the post runs, even if the record is gone. Terminal is
    // the cancellation type that spawned coroutines accept by default.
    asio::post(managed.strand, [signal = managed.abort_flush] { signal->emit(asio::cancellation_type::terminal); });
}

// The caller holds the write lock, as start does: this reads the table and erases from it.
void PtyManager::evict_oldest_finished(const Uuid& workspace_id) {
    std::vector<std::pair<std::int64_t, Uuid>> finished;
    for (const auto& [key, managed] : sessions_) {
        PtySessionInfo info = managed.session->info();
        if (info.workspace_id == workspace_id && info.status.kind != PtyStatus::Kind::Running)
            finished.emplace_back(info.started_at, info.terminal_id);
    }
    if (finished.size() <= settings_.max_finished_per_workspace)
        return;
    // Pairs sort by start time, then by id, so the oldest come first.
    std::sort(finished.begin(), finished.end());
    // With a limit of 10 and 12 finished sessions, the excess is 2 and the two that started
    // earliest go.
    std::size_t excess = finished.size() - settings_.max_finished_per_workspace;
    for (std::size_t i = 0; i < excess; ++i) {
        // The id was collected from this table a moment ago under the same lock, so the lookup
        // finds it.
        auto it = sessions_.find(finished[i].second.to_string());
        // Ended, and let go of, on its own strand, as close() does.
        const auto strand = it->second.strand ? it->second.strand : executor_;
        // The record is passed as an argument and so lives in the coroutine's frame; a capture
        // would die with the lambda. Nobody waits for this coroutine, so the start that triggered
        // the eviction is not held up.
        asio::co_spawn(
            strand, [](Managed ending) -> asio::awaitable<void> { co_await end_record(ending); }(std::move(it->second)),
            asio::detached);
        sessions_.erase(it);
    }
}

asio::awaitable<mivo::Result<PtyStarted, PtyError>> PtyManager::start(
    Uuid workspace_id, PtySpawnSpec spec, ShellSpec shell,
    std::optional<platform::runtime::Channel<PtyEvent>> initial_subscriber) {
    SanitizedEnv env = sanitize(inherited_environment(), spec.cwd, app_version_);
    Uuid terminal_id = Uuid::v7();
    {
        // The registry pointer has a mutex of its own because set_registry_path is not a coroutine
        // and does not take the table lock.
        std::lock_guard lock(registry_mutex_);
        spec.registry = registry_;
    }
    // Held from the count to the insert, across the spawn. Otherwise two starts could both see the
    // last free place and both take it.
    auto guard = co_await lock_.write();
    if (!guard.has_value())
        co_return mivo::fail(PtyError{PtyError::Kind::Io, "cancelled", 0});
    // shutdown_all sets the flag before it takes the table under this lock: a session started
    // after that would be in nobody's table and outlive the program's end.
    if (shutting_down_.load(std::memory_order_acquire))
        co_return mivo::fail(PtyError{PtyError::Kind::Io, "the program is shutting down", 0});
    // A run id marks an agent's terminal. Agent and user terminals are counted separately within a
    // workspace: with an agent cap of 4 and 4 of them running, a fifth is refused, while a user
    // terminal is measured against the user cap alone.
    bool agent = spec.run_id.has_value();
    std::size_t cap = agent ? agent_cap_.load() : user_cap_.load();
    std::size_t running = 0;
    for (const auto& [key, managed] : sessions_) {
        PtySessionInfo info = managed.session->info();
        if (info.workspace_id == workspace_id && info.owner_run_id.has_value() == agent &&
            info.status.kind == PtyStatus::Kind::Running)
            ++running;
    }
    // The error carries which kind hit its limit and the limit itself.
    if (running >= cap)
        co_return mivo::fail(PtyError{PtyError::Kind::LimitReached, agent ? "agent" : "user", cap});
    evict_oldest_finished(workspace_id);
    auto spawned = PtySession::spawn(terminal_id, workspace_id, std::move(spec), shell, env, settings_.ring_capacity,
                                     settings_.pending_limit, settings_.session_timings);
    if (!spawned.has_value())
        co_return mivo::fail(spawned.error());
    Managed managed{*spawned, nullptr, {}, nullptr};
    // Subscribed before the delivery loop starts, from offset 0, so the first round already finds
    // this subscriber.
    if (initial_subscriber)
        managed.session->subscribe(*initial_subscriber, 0);
    start_flush(managed);
    // Read before the record is moved into the table.
    PtySessionInfo info = managed.session->info();
    sessions_.insert_or_assign(terminal_id.to_string(), std::move(managed));
    co_return PtyStarted{terminal_id, std::move(info)};
}

// Leaves run_id unset, so start counts the terminal against the user cap.
asio::awaitable<mivo::Result<PtyStarted, PtyError>> PtyManager::create(
    Uuid workspace_id, std::string workspace_root, std::optional<std::string> cwd, std::optional<std::string> shell,
    std::uint16_t cols, std::uint16_t rows, std::optional<platform::runtime::Channel<PtyEvent>> initial_subscriber) {
    if (cols == 0 || rows == 0)
        co_return mivo::fail(PtyError{PtyError::Kind::InvalidSize, {}, 0});
    MIVO_CO_TRY(ShellSpec spec_shell, resolve_shell(shell));
    PtySpawnSpec spec;
    spec.cwd = cwd.value_or(workspace_root);
    spec.cols = cols;
    spec.rows = rows;
    co_return co_await start(workspace_id, std::move(spec), std::move(spec_shell), std::move(initial_subscriber));
}

asio::awaitable<mivo::Result<PtyStarted, PtyError>> PtyManager::spawn_command(PtyCommandSpec request) {
    if (request.cols == 0 || request.rows == 0)
        co_return mivo::fail(PtyError{PtyError::Kind::InvalidSize, {}, 0});
    // Trimmed first, so a command of nothing but blanks is refused as well.
    if (platform::text::trim(request.command).empty())
        co_return mivo::fail(PtyError{PtyError::Kind::Backend, "empty command", 0});
    MIVO_CO_TRY(ShellSpec shell, resolve_command_shell(request.shell, request.command));
    PtySpawnSpec spec;
    spec.cwd = request.cwd.value_or(request.workspace_root);
    // When set, this is what makes start apply the agent cap.
    spec.run_id = request.run_id;
    spec.title = request.title;
    spec.command = request.command;
    spec.write_locked = request.write_locked;
    spec.cols = request.cols;
    spec.rows = request.rows;
    co_return co_await start(request.workspace_id, std::move(spec), std::move(shell),
                             std::move(request.initial_subscriber));
}

// Hands out a shared pointer, so the session stays usable after the lock is released, even if
// close removes the record meanwhile. A cancelled wait for the lock looks the same to the caller
// as an unknown id.
asio::awaitable<mivo::Result<std::shared_ptr<PtySession>, PtyError>> PtyManager::session(Uuid id) {
    auto guard = co_await lock_.read();
    if (!guard.has_value())
        co_return not_found();
    auto it = sessions_.find(id.to_string());
    if (it == sessions_.end())
        co_return not_found();
    co_return it->second.session;
}

asio::awaitable<mivo::Result<PtySessionInfo, PtyError>> PtyManager::info(Uuid id) {
    MIVO_CO_TRY(auto s, co_await session(id));
    co_return s->info();
}

asio::awaitable<std::vector<PtySessionInfo>> PtyManager::list(std::optional<Uuid> workspace_id) {
    std::vector<PtySessionInfo> out;
    {
        // The lock covers just the copying; sorting happens after it is released. A cancelled wait
        // yields an empty list.
        auto guard = co_await lock_.read();
        if (!guard.has_value())
            co_return out;
        for (const auto& [key, managed] : sessions_) {
            PtySessionInfo info = managed.session->info();
            if (!workspace_id || info.workspace_id == *workspace_id)
                out.push_back(std::move(info));
        }
    }
    // The table is unordered; ids are time-ordered, which settles equal start times.
    std::sort(out.begin(), out.end(), [](const PtySessionInfo& a, const PtySessionInfo& b) {
        return a.started_at != b.started_at ? a.started_at < b.started_at : a.terminal_id < b.terminal_id;
    });
    co_return out;
}

asio::awaitable<mivo::Result<PtyAttachment, PtyError>> PtyManager::attach(Uuid id, std::size_t queue_capacity) {
    MIVO_CO_TRY(auto s, co_await session(id));
    PtyAttach attached = s->attach(queue_capacity);
    // The info is read after attaching, so it may be newer than the snapshot beside it.
    co_return PtyAttachment{s->info(), std::move(attached.snapshot), attached.offset, std::move(attached.events)};
}

asio::awaitable<mivo::Result<void, PtyError>> PtyManager::write(Uuid id, std::string bytes) {
    MIVO_CO_TRY(auto s, co_await session(id));
    co_return s->write(bytes);
}

asio::awaitable<mivo::Result<void, PtyError>> PtyManager::resize(Uuid id, std::uint16_t cols, std::uint16_t rows) {
    MIVO_CO_TRY(auto s, co_await session(id));
    co_return s->resize(cols, rows);
}

asio::awaitable<mivo::Result<std::string, PtyError>> PtyManager::capture(Uuid id, std::optional<std::size_t> lines) {
    MIVO_CO_TRY(auto s, co_await session(id));
    co_return s->capture(lines);
}

// The record stays in the table, unlike after close, so the session can still be looked up and
// captured until it is closed or evicted.
asio::awaitable<mivo::Result<PtySessionInfo, PtyError>> PtyManager::stop(Uuid id) {
    MIVO_CO_TRY(auto s, co_await session(id));
    co_await s->terminate(settings_.stop_grace);
    co_return s->info();
}

asio::awaitable<mivo::Result<void, PtyError>> PtyManager::close(Uuid id) {
    std::optional<Managed> removed;
    {
        auto guard = co_await lock_.write();
        if (!guard.has_value())
            co_return not_found();
        auto it = sessions_.find(id.to_string());
        if (it == sessions_.end())
            co_return not_found();
        // Taken out of the table before the terminate, which may last for the grace period: other
        // calls are not blocked meanwhile, and a second close of the same id gets NotFound.
        removed = std::move(it->second);
        sessions_.erase(it);
    }
    co_await removed->session->terminate(settings_.stop_grace);
    // Ended, and let go of, on the record's own strand; this call waits for that.
    auto [done, finished] = platform::runtime::Oneshot<std::monostate>::create();
    // Copied out first, because the record is moved into the coroutine below.
    const auto strand = removed->strand ? removed->strand : executor_;
    asio::co_spawn(
        strand,
        [](Managed ending, platform::runtime::Oneshot<std::monostate>::Sender done) -> asio::awaitable<void> {
            co_await end_record(ending);
            done.send(std::monostate{}).ignore();
        }(std::move(*removed), std::move(done)),
        asio::detached);
    (co_await finished.receive()).ignore();
    co_return mivo::Result<void, PtyError>{};
}

asio::awaitable<void> PtyManager::shutdown_all(std::chrono::milliseconds grace) {
    shutting_down_.store(true, std::memory_order_release);
    std::vector<Managed> all;
    {
        auto guard = co_await lock_.write();
        if (!guard.has_value())
            co_return;
        // Moved out under the lock, so a close that comes later finds nothing and no record is
        // ended twice.
        for (auto& [key, managed] : sessions_)
            all.push_back(std::move(managed));
        sessions_.clear();
    }
    // Every session gets its grace at the same time, so exit takes one grace, not one per
    // terminal; the ends are then awaited in order.
    using Done = platform::runtime::Oneshot<std::monostate>;
    std::vector<Done::Receiver> pending;
    for (Managed& managed : all) {
        auto [done, finished] = Done::create();
        // On the record's strand, which the record is also let go of on.
        const auto strand = managed.strand ? managed.strand : executor_;
        // Record, grace and sender are arguments, so they live in the coroutine's frame and do not
        // depend on this loop's variables.
        asio::co_spawn(
            strand,
            [](Managed ending, std::chrono::milliseconds grace, Done::Sender done) -> asio::awaitable<void> {
                co_await ending.session->terminate(grace);
                co_await end_record(ending);
                done.send(std::monostate{}).ignore();
            }(std::move(managed), grace, std::move(done)),
            asio::detached);
        pending.push_back(std::move(finished));
    }
    for (Done::Receiver& finished : pending)
        (co_await finished.receive()).ignore();
}

// Values outside 1 to 64 are pulled in, so (0, 100) becomes (1, 64), and the pair in force is
// returned. A lowered cap ends no running session; it is read by the next start.
std::pair<std::size_t, std::size_t> PtyManager::set_caps(std::size_t user, std::size_t agent) {
    user = std::clamp<std::size_t>(user, 1, 64);
    agent = std::clamp<std::size_t>(agent, 1, 64);
    user_cap_ = user;
    agent_cap_ = agent;
    return {user, agent};
}

// No path means no registry for later starts. A session already started was given the earlier
// pointer and is not switched over.
void PtyManager::set_registry_path(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(registry_mutex_);
    registry_ = path ? std::make_shared<PidRegistry>(std::move(*path)) : nullptr;
}

}  // namespace agent_sandbox
