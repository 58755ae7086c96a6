/*
 * Runs shell commands through ProcessSupervisor and checks exit status, captured output, time
 * limits and cancellation. Most tests cover both the plain call, which collects the two streams,
 * and the streaming call, which also passes decoded text to a callback. Scripts write their own
 * process id, which is also their group id, to a file; the tests then count the live members of
 * that group in /proc to learn whether a kill reached the children. The last test cancels
 * thousands of short commands from four threads around the moment they end.
 */
#include "agent_sandbox/process_supervisor.hpp"

#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async_test_util.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace agent_sandbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::process::ExitStatus;
using platform::process::SpawnOptions;
using testing_util::run_async;

// The environment holds nothing but PATH, so results do not depend on the caller's variables.
SpawnOptions sh(std::string script) {
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", std::move(script)};
    options.env = {"PATH=/usr/bin:/bin"};
    return options;
}

// The default limit of 10 s is far longer than the short scripts need, so tests about timeouts
// pass their own.
ProcessSupervisor quick(std::chrono::nanoseconds timeout = 10s) {
    ProcessSupervisor supervisor;
    supervisor.timeout = timeout;
    return supervisor;
}

// The group id the script wrote (its own $$), or -1.
pid_t read_pid(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t pid = -1;
    in >> pid;
    return pid;
}

// Live (not zombie) members of a process group, from /proc.
int live_members(pid_t pgid) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // An entry that is no process has no stat file, and a process may exit during the scan;
        // both are skipped.
        if (!std::getline(stat, line))
            continue;
        // pid (comm) state ppid pgrp ...; comm may hold spaces, so read after the last ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        // Starts at the state letter: "42 (my sh) S 1 40" leaves "S 1 40", which reads as state S,
        // parent 1 and group 40.
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == pgid && state != 'Z')
            ++count;
    }
    return count;
}

// True once no live process of the group is left (orphans' zombies may wait for init).
bool group_gone(pid_t pgid) {
    // Gives a killed group about two seconds (200 polls, 10 ms apart) to disappear.
    for (int i = 0; i < 200; ++i) {
        if (live_members(pgid) == 0)
            return true;
        ::usleep(10'000);
    }
    return false;
}

TEST(ProcessSupervisor, CollectsStatusAndBothStreams) {
    // readlink prints where the child's stdin leads, and its output follows "err" on the same
    // stream.
    auto got = run_async(quick().spawn_and_wait(sh("printf out; printf err >&2; readlink /proc/self/fd/0 >&2; exit 3")));
    ASSERT_TRUE(got.has_value()) << message(got.error());
    EXPECT_EQ(got->status, (ExitStatus{ExitStatus::Kind::Exited, 3}));
    EXPECT_EQ(got->stdout_text, "out");
    EXPECT_EQ(got->stderr_text, "err/dev/null\n");  // stdin is /dev/null, never ours

    // The shell kills itself, so the status carries the signal number in place of an exit code.
    auto killed = run_async(quick().spawn_and_wait(sh("kill -9 $$")));
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(killed->status, (ExitStatus{ExitStatus::Kind::Signaled, SIGKILL}));

    SpawnOptions missing;
    missing.argv = {"/no/such/program"};
    auto not_started = run_async(quick().spawn_and_wait(missing));
    ASSERT_FALSE(not_started.has_value());
    EXPECT_EQ(not_started.error().kind, ProcessError::Kind::Io);
    EXPECT_TRUE(message(not_started.error()).starts_with("IO error: ")) << message(not_started.error());
}

TEST(ProcessSupervisor, CapsOutputWhileReading) {
    ProcessSupervisor supervisor = quick();
    supervisor.max_output = 1000;
    // Of 3,000,000 bytes the cap of 1000 keeps 250 from the start and 750 from the end, leaving
    // 2,999,000 omitted. The line that says so comes on top of the cap.
    auto got = run_async(supervisor.spawn_and_wait(sh("head -c 3000000 /dev/zero | tr '\\0' a")));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->stdout_text, std::string(250, 'a') +
                                    "\n[\u2026 2999000 bytes omitted from the middle of the output \u2026]\n" +
                                    std::string(750, 'a'));
}

// A character whose bytes arrive in two reads stays one character, in the callback, the
// capped text and the spill file alike.
TEST(ProcessSupervisor, DecodesCharactersSplitAcrossReads) {
    mivo_testing::TempDir dir;
    // Bytes \342 \202 \254 form the euro sign, and the sleep puts a pause after the first of them.
    // The final \377 is invalid and becomes U+FFFD.
    const std::string script = "printf 'x\\342'; sleep 0.1; printf '\\202\\254y\\377'";
    auto plain = run_async(quick().spawn_and_wait(sh(script)));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->stdout_text, "x\u20acy\ufffd");

    ProcessSupervisor supervisor = quick();
    // The decoded text is 1 + 3 + 1 + 3 bytes plus 40 times 2, so 88 in all, which exceeds 64 and
    // forces truncation and a spill file.
    supervisor.max_output = 64;
    supervisor.spill = std::pair{dir / "spill", std::string("call-1")};
    std::string streamed;
    int chunks = 0;
    auto got = run_async(supervisor.spawn_and_wait_streaming_detailed(
        sh(script + "; i=0; while [ $i -lt 40 ]; do printf '\\303\\251'; i=$((i+1)); done"),
        [&](std::string_view stream, std::string_view text) {
            // The script writes nothing to stderr, so no callback may name that stream.
            EXPECT_EQ(stream, "stdout");
            streamed += text;
            ++chunks;
        }));
    ASSERT_TRUE(got.has_value()) << message(got.error());
    std::string eacute;
    for (int i = 0; i < 40; ++i)
        eacute += "\u00e9";
    EXPECT_EQ(streamed, "x\u20acy\ufffd" + eacute);
    // The pause splits the output, so the callback has to see text before the command is finished.
    EXPECT_GE(chunks, 2);
    EXPECT_TRUE(got->stdout_capture.truncated);
    ASSERT_TRUE(got->stdout_capture.saved_to.has_value());
    EXPECT_EQ(got->stdout_capture.saved_to->filename(), "call-1.stdout.txt");
    // The spill file holds the complete decoded text, although the captured text is cut.
    EXPECT_EQ(dir.read("spill/call-1.stdout.txt"), "x\u20acy\ufffd" + eacute);
    // An empty stream is not truncated and gets no spill file.
    EXPECT_FALSE(got->stderr_capture.saved_to.has_value());
    EXPECT_EQ(got->stderr_capture.text, "");
}

TEST(ProcessSupervisor, TimeoutKillsTheWholeGroup) {
    mivo_testing::TempDir dir;
    // One sleep runs in the background and one in the foreground, so killing the shell alone would
    // leave live members in the group.
    std::string script = "echo $$ > " + (dir / "pgid").string() + "; sleep 30 & sleep 30";
    for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "streaming" : "plain");
        auto started = std::chrono::steady_clock::now();
        ProcessSupervisor supervisor = quick(300ms);
        std::optional<ProcessError> error;
        if (streaming) {
            auto got = run_async(supervisor.spawn_and_wait_streaming_detailed(sh(script), {}));
            ASSERT_FALSE(got.has_value());
            error = got.error();
        } else {
            auto got = run_async(supervisor.spawn_and_wait(sh(script)));
            ASSERT_FALSE(got.has_value());
            error = got.error();
        }
        EXPECT_EQ(*error, (ProcessError{ProcessError::Kind::Timeout, ""}));
        EXPECT_EQ(message(*error), "Execution timed out");
        // Well below the 30 s of the sleeps, so the call cannot have waited for them.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        pid_t pgid = read_pid(dir / "pgid");
        // A missing file gives -1, and the group check means nothing without a real id.
        ASSERT_GT(pgid, 1);
        EXPECT_TRUE(group_gone(pgid));
    }
}

TEST(ProcessSupervisor, BackgroundHolderOfThePipes) {
    mivo_testing::TempDir dir;
    // The sleep inherits stdout and stderr, so both pipes stay open for 3 s after the shell has
    // exited.
    std::string script = "echo $$ > " + (dir / "pgid").string() + "; echo started; sleep 3 & exit 0";
    // The plain variant waits for both streams, so the holder keeps it to the limit.
    auto plain = run_async(quick(400ms).spawn_and_wait(sh(script)));
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().kind, ProcessError::Kind::Timeout);

    // The streaming variant returns a grace period after the command itself exits, and
    // leaves the background process running.
    ProcessSupervisor supervisor = quick(10s);
    supervisor.reader_grace = 100ms;
    auto started = std::chrono::steady_clock::now();
    auto got = run_async(supervisor.spawn_and_wait_streaming_detailed(sh(script), {}));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(got.has_value()) << message(got.error());
    EXPECT_EQ(got->stdout_capture.text, "started\n");
    // Waiting for the pipes to close would take the 3 s of the sleep, so less than 2 s shows that
    // the grace period ended the call.
    EXPECT_LT(took, 2s);
    pid_t pgid = read_pid(dir / "pgid");
    // Exactly one member: the shell has exited and only the sleep remains. The test then kills the
    // group itself.
    EXPECT_EQ(live_members(pgid), 1) << "the background process should still run";
    ::kill(-pgid, SIGKILL);
}

TEST(ProcessSupervisor, AbandoningTheCallKillsTheGroup) {
    mivo_testing::TempDir dir;
    std::filesystem::path pid_file = dir / "pgid";
    // The id is written under a temporary name and then moved, so the poll below cannot find the
    // file while it is still empty.
    std::string script = "echo $$ > " + pid_file.string() + ".tmp; mv " + pid_file.string() + ".tmp " +
                         pid_file.string() + "; sleep 30 & sleep 30";
    for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "streaming" : "plain");
        // A file left from the first round would trigger the cancel before the new command has
        // started.
        std::filesystem::remove(pid_file);
        asio::io_context io;
        asio::cancellation_signal cancel;
        bool finished = false;
        // The two variants return different result types, so the handler takes either as auto.
        auto done = [&](std::exception_ptr, auto result) {
            result.ignore();
            finished = true;
        };
        ProcessSupervisor supervisor = quick(30s);
        if (streaming)
            asio::co_spawn(io, supervisor.spawn_and_wait_streaming_detailed(sh(script), {}),
                           asio::bind_cancellation_slot(cancel.slot(), done));
        else
            asio::co_spawn(io, supervisor.spawn_and_wait(sh(script)), asio::bind_cancellation_slot(cancel.slot(), done));
        asio::steady_timer poll(io);
        // Calls itself again through the timer every 10 ms until the file exists. After the cancel
        // it does not rearm, so the io_context can run out of work.
        std::function<void()> check = [&] {
            if (std::filesystem::exists(pid_file)) {
                cancel.emit(asio::cancellation_type::terminal);
                return;
            }
            poll.expires_after(10ms);
            poll.async_wait([&](auto) { check(); });
        };
        check();
        // Shorter than both the 30 s timeout and the sleeps, so a finished call can only be due to
        // the cancel.
        io.run_for(10s);
        EXPECT_TRUE(finished);
        pid_t pgid = read_pid(pid_file);
        ASSERT_GT(pgid, 1);
        EXPECT_TRUE(group_gone(pgid));
    }
}

// One caller's command, then what a run does next with its result: one more wait, which
// takes over the caller's cancellation slot. Returns whether the command's result arrived.
asio::awaitable<bool> run_then_wait(const ProcessSupervisor& supervisor, bool streaming) {
    SpawnOptions command;
    command.argv = {"/bin/true"};
    bool arrived = false;
    if (streaming) {
        auto got = co_await supervisor.spawn_and_wait_streaming_detailed(command, {});
        arrived = got.has_value();
        got.ignore();
    } else {
        auto got = co_await supervisor.spawn_and_wait(command);
        arrived = got.has_value();
        got.ignore();
    }
    // An expired timer still completes through the executor, so the coroutine suspends once more
    // after the command and gives a late cancel something to hit.
    asio::steady_timer next(co_await asio::this_coro::executor, 0ms);
    co_await next.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return arrived;
}

// Rounds of one lane: each caller is cancelled from the lane's strand at a moment spread
// around its command's end, so the cancel reaches the call before, during and after it ends.
asio::awaitable<void> cancel_lane(const ProcessSupervisor& supervisor, int lane, int rounds,
                                  std::atomic<int>& ended) {
    auto strand = co_await asio::this_coro::executor;
    for (int round = 0; round < rounds; ++round) {
        auto signal = std::make_shared<asio::cancellation_signal>();
        // Delays run from 0 to 89 steps of 40 microseconds, at most 3.56 ms. Round 3 of lane 2
        // gives (111 + 22) % 90 = 43, so 1720 microseconds. As 37 and 90 share no factor, 90
        // rounds in a row try every step.
        asio::steady_timer cancel_at(strand, std::chrono::microseconds((round * 37 + lane * 11) % 90 * 40));
        // The handler holds a share of the signal, which keeps it alive if the handler runs after
        // the round has ended.
        cancel_at.async_wait([signal](boost::system::error_code ec) {
            if (!ec)
                signal->emit(asio::cancellation_type::terminal);
        });
        // Streaming and plain calls alternate by round. The timer and the call use the same
        // strand, so the emit never runs at the same time as the coroutine it cancels.
        auto [thrown, arrived] =
            co_await asio::co_spawn(strand, run_then_wait(supervisor, (round + lane) % 2 == 0),
                                    asio::bind_cancellation_slot(signal->slot(), asio::as_tuple(asio::use_awaitable)));
        (void)thrown;  // a caller cancelled past its command ends with operation_aborted
        (void)arrived;
        // Cancelling the timer cannot stop a handler that is already queued with success; with the
        // slot cleared, its emit finds nothing to call.
        signal->slot().clear();
        cancel_at.cancel();
        ++ended;
    }
}

// A cancel that races the command's end never touches a call that has already finished
// (the call's own cancellation handler is gone by then), and never drops a result.
TEST(ProcessSupervisor, ACancelRacingTheCommandsEndIsSafe) {
    constexpr int kLanes = 4;
    constexpr int kRounds = 750;
    asio::io_context io(kLanes);
    // The lanes hold references to the supervisor and the counters, so these must outlive the
    // coroutines; the joins below make sure of it.
    ProcessSupervisor supervisor = quick(30s);
    std::atomic<int> ended{0};
    std::atomic<int> lanes_done{0};
    for (int lane = 0; lane < kLanes; ++lane)
        asio::co_spawn(asio::make_strand(io), cancel_lane(supervisor, lane, kRounds, ended),
                       [&](std::exception_ptr e) {
                           // Cancellations are caught as tuples inside the lane, so any exception
                           // that gets here is unexpected.
                           EXPECT_FALSE(e);
                           ++lanes_done;
                       });
    std::vector<std::thread> threads;
    // The lanes are queued before the threads start, so run() has work from the beginning. Each
    // lane stays ordered by its strand while different lanes run in parallel.
    for (int i = 0; i < kLanes; ++i)
        threads.emplace_back([&] { io.run(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(lanes_done.load(), kLanes);
    // All 4 times 750 = 3000 calls must have ended, whichever way the race went.
    EXPECT_EQ(ended.load(), kLanes * kRounds);
}

}  // namespace
}  // namespace agent_sandbox
