/*
 * Runs short /bin/sh scripts as line sessions and checks what the caller sees: stdout cut into
 * lines, a stdin shared by copies of the writer, the kept end of stderr, and a kill that covers
 * the process group. with_session spawns the script, moves the session into a coroutine and drives
 * a private io_context until the coroutine ends or 20 seconds pass. The scripts steer the timing
 * through sleeps, traps and closed descriptors, and each body awaits kill() when it is through
 * with its child.
 */
#include "agent_sandbox/line_session.hpp"

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "async_test_util.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace agent_sandbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The comma expression turns the call into the initializer of a namespace-scope variable, so it
// runs before main() starts the tests.
const bool kSigpipeIgnored = (platform::process::ignore_sigpipe(), true);

SessionSpec sh(std::string script) {
    SessionSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script)};
    spec.env = {{"PATH", "/usr/bin:/bin"}};
    return spec;
}

// Runs `body` with a session of `spec` on a private io_context.
template <class Body>
void with_session(const SessionSpec& spec, SessionTimings timings, Body body) {
    asio::io_context io;
    auto session = spawn_session(spec, io.get_executor(), timings);
    ASSERT_TRUE(session.has_value()) << message(session.error());
    bool done = false;
    // The handler sets done before it rethrows, so an exception from the body leaves through
    // run_for() into the test and is not mistaken for a hang.
    asio::co_spawn(io, body(std::move(session).value()), [&](std::exception_ptr e) {
        done = true;
        if (e)
            std::rethrow_exception(e);
    });
    // Returns early once no work is left; a body still waiting after 20 s leaves done false.
    io.run_for(20s);
    EXPECT_TRUE(done);
}

asio::awaitable<std::vector<std::string>> all_lines(SessionLines& lines) {
    std::vector<std::string> out;
    // Stops at the first empty optional, so the script has to end its stdout or this waits until
    // the time limit of with_session.
    while (auto line = co_await lines.next())
        out.push_back(std::move(*line));
    co_return out;
}

TEST(LineSession, SplitsStdoutIntoLines) {
    // The first two printf calls join into "bbad", as no newline stands between them, and the \r
    // before \n is dropped. Byte \377 is not valid UTF-8 and becomes U+FFFD. The sleep parts \303
    // from \251, the two bytes of one é, so decoding has to carry over from one read to the next.
    with_session(sh("printf 'a\\r\\nb'; printf 'bad\\377byte\\n\\ncaf\\303'; sleep 0.05; printf '\\251\\n'"), {},
                 [](SessionProcess s) -> asio::awaitable<void> {
                     auto lines = co_await all_lines(s.lines);
                     EXPECT_EQ(lines, (std::vector<std::string>{"a", "bbad\ufffdbyte", "", "caf\u00e9"}));
                     co_await s.control->kill();
                 });
}

TEST(LineSession, TalksInLinesUntilInputCloses) {
    with_session(sh("while read l; do echo \"got $l\"; done; echo bye"), {},
                 [](SessionProcess s) -> asio::awaitable<void> {
                     SessionWriter other = s.writer;  // copies share the pipe
                     EXPECT_TRUE((co_await s.writer.send_line("one")).has_value());
                     EXPECT_EQ(co_await s.lines.next(), "got one");
                     EXPECT_TRUE((co_await other.send_line("two")).has_value());
                     EXPECT_EQ(co_await s.lines.next(), "got two");
                     // End of input makes the shell's read fail, which ends its loop and lets it
                     // print "bye".
                     co_await s.writer.close();
                     // The copy was made before the close, yet it must report the closed pipe too.
                     auto after = co_await other.send_line("three");
                     EXPECT_FALSE(after.has_value());
                     if (!after.has_value()) {
                         EXPECT_EQ(after.error(), (ProcessError{ProcessError::Kind::Io, "stdin closed"}));
                     }
                     EXPECT_EQ(co_await s.lines.next(), "bye");
                     EXPECT_EQ(co_await s.lines.next(), std::nullopt);
                     co_await s.control->kill();
                 });
}

TEST(LineSession, KeepsTheLastFortyStderrLines) {
    // Stdout ends before the child writes to stderr at all: the tail at the end still has it.
    SessionTimings timings;
    // Below the 20 s of with_session, so running into this limit would show as a wrong tail, not
    // as a hang.
    timings.stderr_end_limit = 15s;
    with_session(sh("echo end; exec 1>&-; i=1; while [ $i -le 50 ]; do echo line$i >&2; i=$((i+1)); done"), timings,
                 [](SessionProcess s) -> asio::awaitable<void> {
                     EXPECT_EQ(co_await s.lines.next(), "end");
                     EXPECT_EQ(co_await s.lines.next(), std::nullopt);
                     std::string want;
                     // Of 50 lines the last 40 are 11 to 50, joined by newlines with none at the
                     // end.
                     for (int i = 11; i <= 50; ++i)
                         want += (i > 11 ? "\n" : "") + std::string("line") + std::to_string(i);
                     EXPECT_EQ(co_await s.control->stderr_tail_at_end(), want);
                     co_await s.control->kill();  // reaps the child
                 });
}

TEST(LineSession, TheWaitForTheEndOfStderrIsBounded) {
    // The child is gone, but a descendant keeps its stderr open.
    SessionTimings timings;
    timings.stderr_end_limit = 300ms;
    // The sleep gives up stdout but inherits stderr, so stdout ends with the shell while stderr
    // stays open for 30 s.
    with_session(sh("echo first >&2; sleep 30 >/dev/null & exit 0"), timings,
                 [](SessionProcess s) -> asio::awaitable<void> {
                     EXPECT_EQ(co_await s.lines.next(), std::nullopt);
                     auto started = std::chrono::steady_clock::now();
                     (void)co_await s.control->stderr_tail_at_end();
                     // Only the lower bound is checked here; a wait for the sleep itself would
                     // overrun the 20 s of with_session and fail there.
                     EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
                     co_await s.control->kill();  // the sleep is in the group
                 });
}

// The state letter sits two places after the last ')': in "123 (sleep) S 1" that is index 10, so
// the letter is at 12. A zombie (Z) counts as dead, and so does a pid without a stat file.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return std::getline(stat, line) && line.substr(line.rfind(')') + 2, 1) != "Z";
}

TEST(LineSession, KillEscalatesAndReachesTheGroup) {
    mivo_testing::TempDir dir;
    struct Case {
        const char* name;
        std::string script;
        // The second case has a 5 s grace but must finish within 2.5 s, so waiting out the grace
        // fails it.
        std::chrono::milliseconds grace, min_took, max_took;
    } cases[] = {
        {"ignores SIGTERM", "trap '' TERM; echo $$ > " + (dir / "pid").string() + "; echo up; sleep 30", 300ms, 300ms,
         5s},
        // Ends on SIGTERM at once, but leaves a child that ignores it in its group: kill()
        // returns without sitting out its (long) grace.
        {"leaves a stubborn child",
         "(trap '' TERM; sleep 30) & echo $! > " + (dir / "pid").string() + "; echo up; sleep 30", 5s, 0ms, 2500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionTimings timings;
        timings.kill_grace = c.grace;
        with_session(sh(c.script), timings, [&](SessionProcess s) -> asio::awaitable<void> {
            EXPECT_EQ(co_await s.lines.next(), "up");
            pid_t pid = 0;
            // Both scripts write the file before they echo "up", so it is complete by now. It
            // holds the shell's own pid in the first case and that of the stubborn subshell in the
            // second.
            std::ifstream(dir / "pid") >> pid;
            EXPECT_GT(pid, 1);
            auto started = std::chrono::steady_clock::now();
            co_await s.control->kill();
            auto took = std::chrono::steady_clock::now() - started;
            EXPECT_GE(took, c.min_took);
            EXPECT_LT(took, c.max_took);
            bool gone = false;
            // Polls for about a second (100 times 10 ms), since a killed process may take a moment
            // to vanish from /proc.
            for (int i = 0; i < 100 && !gone; ++i) {
                gone = !alive(pid);
                ::usleep(10'000);
            }
            EXPECT_TRUE(gone);
        });
    }
}

TEST(LineSession, AMissingProgramFailsToSpawn) {
    asio::io_context io;
    SessionSpec spec;
    spec.program = "/no/such/engine";
    auto session = spawn_session(spec, io.get_executor());
    // The failure arrives as the return value of spawn_session; the io_context never has to run.
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().kind, ProcessError::Kind::Io);
}

}  // namespace
}  // namespace agent_sandbox
