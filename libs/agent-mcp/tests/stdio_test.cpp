/*
 * Runs StdioTransport against a fake server process whose behaviour each test scripts through the
 * parameters of a "fake/script" request. A test starts a transport inside a coroutine, awaits its
 * requests there, and hands the outcomes back through run_async to be checked afterwards. Where
 * the bytes sent matter, the fake writes a log of what it received, which is read once the
 * transport is closed. The tests cover matching replies to requests, time limits, size limits,
 * error texts and the end of the processes involved.
 */
#include "agent_mcp/stdio.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"
#include "platform/process/process.hpp"
#include "test_support.hpp"

namespace agent_mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::fake_stdio;
using testing_support::expect_eq;
using testing_support::expect_true;
using testing_support::run_async;
using Outcome = mivo::Result<json, McpError>;

// The comma expression makes the call during static initialisation, before the tests run. With the
// default action, writing to the pipe of a server that has exited would kill the test program
// instead of giving an error.
const bool kSigpipeIgnored = (platform::process::ignore_sigpipe(), true);

// Used where an answer or the server's exit is expected, so a slow machine does not turn into a
// timeout. Tests that want a timeout pass 1000 or 1500 ms instead.
constexpr std::chrono::milliseconds kPatient = 30s;

// Throws the error's text when the start fails, so callers can use the transport without checking.
// Tests about failing starts call StdioTransport::start themselves.
StdioTransport started(const agent_sandbox::ServiceSpec& spec, const asio::any_io_executor& ex,
                       std::vector<std::string> secrets = {}, StdioSettings settings = {}) {
    auto transport = StdioTransport::start(spec, std::move(secrets), ex, settings);
    if (!transport.has_value())
        throw std::runtime_error(transport.error().display());
    return std::move(transport).value();
}

std::vector<json> logged(const mivo_testing::TempDir& dir) {
    std::vector<json> lines;
    std::istringstream in(dir.read("log"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(json::parse(line));
    return lines;
}

// Runs one "fake/script" request on a fresh fake and gives its outcome.
Outcome scripted(json params, std::chrono::milliseconds limit = kPatient, std::vector<std::string> secrets = {}) {
    return run_async([&](asio::any_io_executor ex) -> asio::awaitable<Outcome> {
        // The transport is new for each call, so the request has id 1, and it is dropped without
        // close when the coroutine ends.
        StdioTransport transport = started(fake_stdio(), ex, secrets);
        co_return co_await transport.request("fake/script", params, limit);
    });
}

TEST(StdioTransport, NumbersRequestsAndSendsOneLinePerMessage) {
    mivo_testing::TempDir dir("mcp-stdio");
    // Outcomes are collected here and asserted after the coroutine, because the ASSERT macros
    // contain a plain return, which a coroutine cannot have.
    auto results = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<Outcome>> {
        StdioTransport transport = started(fake_stdio({"--log", (dir / "log").string()}), ex);
        std::vector<Outcome> out;
        expect_eq(transport.next_id(), 1u);
        const json init = {{"protocolVersion", "2025-06-18"}};
        out.push_back(co_await transport.request("initialize", init, kPatient));
        auto notified = co_await transport.notify("notifications/initialized", json::object());
        expect_true(notified.has_value());
        const json echo = {{"name", "echo"}, {"arguments", {{"text", "hi"}}}};
        out.push_back(co_await transport.request("tools/call", echo,
                                                 kPatient));
        // Two requests took ids 1 and 2. The notification between them took none, and its logged
        // line has no id.
        expect_eq(transport.next_id(), 3u);
        co_await transport.close();
        co_return out;
    });
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(results[0].has_value()) << results[0].error().display();
    EXPECT_EQ((*results[0])["protocolVersion"], "2025-06-18");
    ASSERT_TRUE(results[1].has_value()) << results[1].error().display();
    EXPECT_EQ((*results[1])["content"][0]["text"], "hi");

    const std::vector<json> lines = logged(dir);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["id"], 1);
    EXPECT_EQ(lines[0]["method"], "initialize");
    EXPECT_EQ(lines[1], json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"));
    EXPECT_EQ(lines[2]["id"], 2);
}

TEST(StdioTransport, FindsTheReplyAmongWhatElseTheServerWrites) {
    // The fake puts the id of the request it is answering in place of $ID, so the same text serves
    // as a matching reply for any request.
    const std::string reply = R"({"id":$ID,"jsonrpc":"2.0","result":{"ok":true}})";
    struct Case {
        const char* name;
        std::vector<std::string> out;
        bool split;
    } cases[] = {
        {"blank, blanks-only and log lines first", {"\n", "   \t \n", "server starting...\n", "{not json\n", reply + "\n"}, false},
        {"carriage return before the line feed", {reply + "\r\n"}, false},
        {"a notification and an old reply first", {R"({"jsonrpc":"2.0","method":"notifications/message"})" "\n",
                                                   R"({"id":0,"jsonrpc":"2.0","result":"stale"})" "\n", reply + "\n"},
         false},
        {"two messages in one write", {R"({"jsonrpc":"2.0","method":"notifications/x"})" "\n" + reply + "\n"}, false},
        {"arrays, strings and numbers skipped", {"[1,2]\n", "\"text\"\n", "42\n", reply + "\n"}, false},
        {"the reply one byte at a time", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With no_reply the fake adds no answer of its own, so the reply has to be found among the
        // lines in out. The split case leaves the reply to the fake, which writes it in single
        // bytes.
        json params = c.split ? json{{"split", true}, {"result", {{"ok", true}}}} : json{{"out", c.out}, {"no_reply", true}};
        Outcome got = scripted(params);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(*got, json({{"ok", true}}));
    }
}

TEST(StdioTransport, AnswersPingWhileWaitingAndRefusesOtherServerRequests) {
    mivo_testing::TempDir dir("mcp-stdio");
    auto got = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<Outcome>> {
        StdioTransport transport = started(fake_stdio({"--log", (dir / "log").string()}), ex);
        std::vector<Outcome> out;
        const json ping_first = {{"ping_first", true}, {"result", "after ping"}};
        out.push_back(co_await transport.request("fake/script", ping_first, kPatient));
        // A request of another method is refused under its own id, and the wait goes on.
        json other = {{"out", {R"({"id":"s9","jsonrpc":"2.0","method":"sampling/createMessage"})" "\n",
                               R"({"id":$ID,"jsonrpc":"2.0","result":"done"})" "\n"}},
                      {"no_reply", true}};
        out.push_back(co_await transport.request("fake/script", other, kPatient));
        // One more exchange, so the fake has read (and logged) the refusal before it.
        out.push_back(co_await transport.request("fake/script", json::object(), kPatient));
        co_await transport.close();
        co_return out;
    });
    ASSERT_TRUE(got[0].has_value()) << got[0].error().display();
    EXPECT_EQ(*got[0], "after ping");
    ASSERT_TRUE(got[1].has_value()) << got[1].error().display();
    EXPECT_EQ(*got[1], "done");
    ASSERT_TRUE(got[2].has_value()) << got[2].error().display();
    const std::vector<json> lines = logged(dir);
    // The five lines are request 1, the answer to ping p1, request 2, the refusal of s9, and
    // request 3. Both answers carry the server's own text ids unchanged.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], json::parse(R"({"id":"p1","jsonrpc":"2.0","result":{}})"));
    EXPECT_EQ(lines[3], json::parse(R"({"error":{"code":-32601,"message":"not supported by this client"},)"
                                    R"("id":"s9","jsonrpc":"2.0"})"));
}

TEST(StdioTransport, ATimedOutRequestIsCancelledAndTheTransportStaysUsable) {
    mivo_testing::TempDir dir("mcp-stdio");
    struct Got {
        Outcome late;
        Outcome text_id;
        Outcome next;
    };
    auto got = run_async([&](asio::any_io_executor ex) -> asio::awaitable<Got> {
        StdioTransport transport = started(fake_stdio({"--log", (dir / "log").string()}), ex);
        const json silent = {{"no_reply", true}};
        Outcome late = co_await transport.request("fake/script", silent, 1500ms);
        // The id written as text does not match request 2.
        json text_id = {{"out", {R"({"id":"2","jsonrpc":"2.0","result":{}})" "\n"}}, {"no_reply", true}};
        Outcome wrong = co_await transport.request("fake/script", text_id, 1000ms);
        const json three = {{"result", 3}};
        Outcome next = co_await transport.request("fake/script", three, kPatient);
        co_await transport.close();
        co_return Got{std::move(late), std::move(wrong), std::move(next)};
    });
    ASSERT_FALSE(got.late.has_value());
    // The limit is reported in whole seconds, rounded down: 1500 ms gives 1, just as the 1000 ms
    // of the second request does.
    EXPECT_EQ(got.late.error(), McpError::timeout(1));
    EXPECT_EQ(got.late.error().display(), "the server did not answer within 1 s");
    ASSERT_FALSE(got.text_id.has_value());
    EXPECT_EQ(got.text_id.error(), McpError::timeout(1));
    ASSERT_TRUE(got.next.has_value()) << got.next.error().display();
    EXPECT_EQ(*got.next, 3);

    const std::vector<json> lines = logged(dir);
    ASSERT_GE(lines.size(), 2u);
    // The cancellation directly follows the request it names, and it is a notification, so it
    // takes no id and the next request is still number 2.
    EXPECT_EQ(lines[1], json::parse(R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                                    R"("params":{"reason":"timed out","requestId":1}})"));
}

TEST(StdioTransport, ALineBegunDuringAnAbandonedRequestIsFinishedByTheNext) {
    auto got = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<Outcome>> {
        StdioTransport transport = started(fake_stdio(), ex);
        std::vector<Outcome> out;
        // The first half of request 2's reply arrives while request 1 waits, the rest later.
        const json first_half = {{"out", {R"({"id":2,"jsonrpc":"2.0",)"}}, {"no_reply", true}};
        out.push_back(co_await transport.request("fake/script", first_half, 1000ms));
        const json second_half = {{"out", {R"("result":"joined"})" "\n"}}, {"no_reply", true}};
        out.push_back(co_await transport.request("fake/script", second_half, kPatient));
        co_return out;
    });
    ASSERT_FALSE(got[0].has_value());
    EXPECT_EQ(got[0].error(), McpError::timeout(1));
    ASSERT_TRUE(got[1].has_value()) << got[1].error().display();
    EXPECT_EQ(*got[1], "joined");
}

TEST(StdioTransport, LinesUpToTheCapAreRead) {
    struct Case {
        std::size_t bytes;
        bool accepted;
    } cases[] = {{StdioTransport::kMaxReplyBytes - 1, true},
                 {StdioTransport::kMaxReplyBytes, true},
                 {StdioTransport::kMaxReplyBytes + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Outcome got = scripted(json{{"line_bytes", c.bytes}});
        if (c.accepted) {
            ASSERT_TRUE(got.has_value()) << got.error().display();
            // The cap counts the whole line with its line feed, which is the extra 1 taken off
            // below. The empty frame is 44 bytes, so a line of 16777216 bytes carries a pad of
            // 16777171.
            const std::size_t frame = std::string(R"({"id":1,"jsonrpc":"2.0","result":{"pad":""}})").size();
            EXPECT_EQ((*got)["pad"].get_ref<const std::string&>().size(), c.bytes - frame - 1);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), McpError::too_large(16777216));
            EXPECT_EQ(got.error().display(), "the server's reply was too large (over 16777216 bytes)");
        }
    }
}

TEST(StdioTransport, AServerThatExitsQuotesTheEndOfItsStderrWithoutSecrets) {
    const std::string secret = "sk-test-0123456789";
    const std::string noise(400, 'n');
    // In the long case the masked ending " key=***" is 8 characters, which leaves room for 292 of
    // the 400 n's. Cutting to 300 before masking would keep only 277 of them, and a cut inside a
    // secret would leave a fragment that no longer matches it. Blanks at the end are trimmed, and
    // a text of blanks alone counts as none.
    struct Case {
        const char* name;
        std::string stderr_text;
        std::string error;
    } cases[] = {
        {"nothing on stderr", "", "connection to the server was lost: the server closed its output"},
        {"only blanks", " \n\t\n", "connection to the server was lost: the server closed its output"},
        {"a secret", "fatal: token " + secret + " refused\n",
         "connection to the server was lost: the server closed its output; the server said: fatal: token *** refused"},
        // Only the last 300 characters, taken after the secret is gone.
        {"a long text", noise + " key=" + secret,
         "connection to the server was lost: the server closed its output; the server said: " +
             std::string(292, 'n') + " key=***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome got = scripted(json{{"stderr", c.stderr_text}, {"exit", 3}}, kPatient, {secret});
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), McpError::Kind::Lost);
        EXPECT_EQ(got.error().display(), c.error);
    }
}

TEST(StdioTransport, StartFailuresNameTheProgramAndTheReason) {
    mivo_testing::TempDir dir("mcp-stdio");
    // The file exists but has no execute permission after the chmod, which separates "permission
    // denied" from "entity not found".
    const std::string plain_file = dir.write("not-executable", "#!/bin/sh\n").string();
    ::chmod(plain_file.c_str(), 0644);
    struct Case {
        std::string program;
        std::string error;
    } cases[] = {
        {"/nonexistent/mcp-server", "could not start the server: /nonexistent/mcp-server: entity not found"},
        {"no-such-mcp-server", "could not start the server: no-such-mcp-server: entity not found"},
        {plain_file, "could not start the server: " + plain_file + ": permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        // This context is never run, so the failure has to be returned by start itself and not by
        // later asynchronous work.
        asio::io_context io;
        agent_sandbox::ServiceSpec spec = fake_stdio();
        spec.program = c.program;
        auto got = StdioTransport::start(spec, {}, io.get_executor());
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().display(), c.error);
    }
}

TEST(StdioTransport, AServerThatStopsReadingCannotHoldAWriteAndBreaksTheTransport) {
    struct Got {
        Outcome stuck;
        Outcome blocked;
        Outcome after;
        mivo::Result<void, McpError> notified;
    };
    auto got = run_async([&](asio::any_io_executor ex) -> asio::awaitable<Got> {
        StdioTransport transport = started(fake_stdio(), ex);
        const json stop = {{"stop_reading", true}};
        Outcome stuck = co_await transport.request("fake/script", stop, 1000ms);
        // Far more than a pipe holds: the write is cut off by the limit, half written.
        json big = {{"text", std::string(4u << 20, 'b')}};
        // The time limit covers writing the message as well as waiting for the reply. Once it cuts
        // the write off, the pipe holds the start of a line without its end, and anything sent
        // later would be read as part of that line.
        Outcome blocked = co_await transport.request("tools/call", big, 1000ms);
        // The transport therefore refuses this request and the notification with a Lost error,
        // even though the request has 30 seconds and nothing is wrong with either message.
        Outcome after = co_await transport.request("tools/call", json::object(), kPatient);
        auto notified = co_await transport.notify("notifications/x", json::object());
        co_return Got{std::move(stuck), std::move(blocked), std::move(after), std::move(notified)};
    });
    ASSERT_FALSE(got.stuck.has_value());
    EXPECT_EQ(got.stuck.error(), McpError::timeout(1));
    ASSERT_FALSE(got.blocked.has_value());
    EXPECT_EQ(got.blocked.error(), McpError::timeout(1));
    const McpError broken = McpError::lost("an earlier message to the server was left half written");
    ASSERT_FALSE(got.after.has_value());
    EXPECT_EQ(got.after.error(), broken);
    ASSERT_FALSE(got.notified.has_value());
    EXPECT_EQ(got.notified.error(), broken);
}

// Gone, or a zombie nobody has reaped yet: either way it no longer runs.
bool process_gone(pid_t pid) {
    // The file reads like "123 (name) S 1 ...", with the state two places after the closing
    // parenthesis. The name may itself contain spaces and parentheses, so the last ")" is the one
    // to look for. An empty text means the file could not be read because the process no longer
    // exists.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (text.empty())
        return true;
    const std::size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

bool wait_gone(pid_t pid) {
    // Polls every 10 ms for about 20 seconds at most, and returns as soon as the process is gone.
    for (int i = 0; i < 2000; ++i) {
        if (process_gone(pid))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

pid_t read_pid(const mivo_testing::TempDir& dir) {
    for (int i = 0; i < 2000; ++i) {
        const std::string text = dir.read("grandchild");
        // The line feed shows that the number is complete; without this check a file caught at
        // "12" on its way to "1234\n" would give the wrong process. If it never appears, the
        // result is -1.
        if (text.find('\n') != std::string::npos)
            return static_cast<pid_t>(std::stol(text));
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// What the server left behind ends with it: in its group or not (setsid), whether the
// transport is dropped, closed, or the server ended by itself first.
TEST(StdioTransport, DroppingOrClosingEndsEverythingTheServerStarted) {
    enum class End { Dropped, Closed, ServerExitedThenClosed };
    struct Case {
        const char* name;
        bool new_session;
        End end;
    } cases[] = {
        {"in its group, dropped", false, End::Dropped},
        {"in its group, closed", false, End::Closed},
        {"own session, dropped", true, End::Dropped},
        {"own session, closed", true, End::Closed},
        {"own session, the server exited first", true, End::ServerExitedThenClosed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mivo_testing::TempDir dir("mcp-stdio");
        pid_t child = -1;
        auto got = run_async([&](asio::any_io_executor ex) -> asio::awaitable<Outcome> {
            StdioTransport transport = started(fake_stdio(), ex);
            // Taken while the server runs, since the transport is gone by the time of the checks.
            // The group id is used below as the server's own process id.
            child = transport.pgid().value_or(-1);
            const json leave = {{"grandchild", (dir / "grandchild").string()}, {"new_session", c.new_session}};
            Outcome outcome = co_await transport.request("fake/script", leave, kPatient);
            // Here the server has already ended when close is called, so close has to find a
            // grandchild in another session without its parent.
            if (c.end == End::ServerExitedThenClosed) {
                const json exit_now = {{"exit", 0}};
                Outcome gone = co_await transport.request("fake/script", exit_now, kPatient);
                gone.ignore();
            }
            // In the dropped cases nothing is called, and the transport's destructor does the work
            // as the coroutine ends.
            if (c.end != End::Dropped)
                co_await transport.close();
            co_return outcome;
        });
        ASSERT_TRUE(got.has_value()) << got.error().display();
        const pid_t grandchild = read_pid(dir);
        // Rules out the -1 of read_pid before the number is used as a process id.
        ASSERT_GT(grandchild, 1);
        EXPECT_TRUE(wait_gone(grandchild));
        // The grandchild is given time to disappear, but the server is checked once without
        // waiting: it must have ended by now.
        EXPECT_TRUE(process_gone(child));
    }
}

TEST(StdioTransport, CloseReapsAnExitedChildAndKillsOneThatKeepsRunning) {
    auto got = run_async([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<bool>> {
        std::vector<bool> running;
        StdioTransport exited = started(fake_stdio(), ex);
        const json exit_now = {{"exit", 0}};
        Outcome gone = co_await exited.request("fake/script", exit_now, kPatient);
        gone.ignore();
        co_await exited.close();
        running.push_back(exited.is_running());
        StdioTransport lingering = started(fake_stdio(), ex);
        // Shows that the second server is alive before close, so the false that follows is the
        // effect of close and not of a server that never ran.
        running.push_back(lingering.is_running());
        co_await lingering.close();
        running.push_back(lingering.is_running());
        co_return running;
    });
    EXPECT_EQ(got, (std::vector<bool>{false, true, false}));
}

}  // namespace
}  // namespace agent_mcp
