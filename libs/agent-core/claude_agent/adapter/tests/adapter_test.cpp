/*
 * Drives ClaudeAgentAdapter through whole runs against a fake program and a fake model gateway,
 * then checks the result, the events and what each side received. A test queues the gateway's
 * replies and writes the program's script before it calls run(), which blocks until the run is
 * over; only then do drain() and record() show everything that happened. Lines starting with "@"
 * in a script tell the fake to do something, and the others are its output. The last tests also
 * check the rules for usage counts, init lines, error texts and prices.
 */
#include "agent_core/claude_agent/adapter.hpp"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "agent_core/result_budget/result_budget.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/program_copy.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/process/process.hpp"
#include "platform/runtime/runtime.hpp"

namespace agent_core::claude_agent {
namespace {

namespace events = agent_types::events;
using agent_types::AgentError;
using agent_types::AgentEvent;
using mivo_testing::FakeModelServer;
using mivo_testing::ScriptedReply;
using nlohmann::json;
using namespace std::chrono_literals;

// Hands out one fixed token, so that tests can look for it where it belongs, in the gateway's
// request headers, and where it must not be, on the command line.
class FakeSession final : public engine::SessionProvider {
public:
    boost::asio::awaitable<mivo::Result<std::string, AgentError>> access_token() override { co_return std::string("tok-1"); }
};

// Without MIVO_BIN_DIR the fake is looked for in "bin" under the working directory, so the tests
// then have to be started from the folder that holds it.
std::filesystem::path fake_claude() {
    const char* bin = std::getenv("MIVO_BIN_DIR");
    return std::filesystem::path(bin ? bin : "bin") / "mivo-fake-claude";
}

// The runs' spill folders, removed when the test binary ends.
const mivo_testing::TempDir& spill_home() {
    // A function's static is made at the first call and lives until the process ends, so the spill
    // root set by one fixture still exists when the next one sets it again.
    static const mivo_testing::TempDir dir("mivo-claude-spill");
    return dir;
}

// Googletest builds a new fixture for each test, so no test sees another's project, run folders,
// script, record or gateway. Inside one test these are shared by all its runs, and tests with
// several cases therefore drain the events between them.
class AdapterTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the project folder and the trust store are
    // ready for use. Writing to a child or a socket that has gone then gives an error instead of
    // ending the test binary by SIGPIPE. The word in a.txt is what tests look for to prove that a
    // tool really read the project.
    AdapterTest() {
        platform::process::ignore_sigpipe();
        result_budget::set_spill_root(spill_home().path());
        project_.write("a.txt", "forty-two\n");
        trust_->set_trust(project_.path(), true);
    }

    // Adapters made in one test share its approvals, trust store and settings, but each gets a
    // session of its own. The program's path is not checked here, so a test can pass one that
    // cannot be started.
    ClaudeAgentAdapter adapter(std::filesystem::path program) {
        return ClaudeAgentAdapter({program, runs_.path()}, approvals_, trust_, std::make_shared<FakeSession>(), settings_);
    }
    // Opening the stream empties the file, so each call replaces the script before it. It has to
    // be called before run(), as the program reads its script from beside its own path.
    void script(const std::vector<std::string>& lines) {
        std::ofstream out(program_.path().string() + ".script");
        for (const auto& l : lines) out << l << "\n";
    }
    // The fake's record: "argv", "env", "stdin" and "call" entries in order.
    std::vector<std::pair<std::string, std::string>> record() const {
        // When the program never ran there is no file, and the result is empty instead of an
        // error.
        std::ifstream in(program_.path().string() + ".record");
        std::vector<std::pair<std::string, std::string>> out;
        for (std::string line; std::getline(in, line);) {
            // Only the first tab splits an entry, so a value keeps any further tabs: a "call"
            // entry has one more, before its JSON. A line without a tab would give the whole line
            // as both parts, since npos + 1 is 0.
            const auto tab = line.find('\t');
            out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
        }
        return out;
    }
    // A request that can run as it is, with a new run id each time; tests change just the fields
    // they are about. It points at the fixture's own gateway, so nothing leaves the machine.
    agent_types::RunRequest request(std::string prompt = "do it") {
        agent_types::RunRequest r;
        r.run_id = platform::crypto::Uuid::v4();
        r.mode = agent_types::RunMode::Agent;
        r.prompt = std::move(prompt);
        r.workspace_root = project_.path();
        r.model.provider = "anthropic";
        r.model.model = "claude-test";
        r.proxy_base_url = gateway_.base_url() + "/ "; // trimmed, trailing "/" dropped
        // Filled even though it holds defaults, so that a test can set a single permission through
        // the pointer syntax.
        r.permissions = agent_types::PermissionSnapshot{};
        return r;
    }
    // Blocks the test's thread until the run has ended. Nothing reads events_ meanwhile, so the
    // run's events wait there for drain().
    engine::RunResult run(ClaudeAgentAdapter& a, agent_types::RunRequest r) {
        return rt_.block_on(a.run_stream(std::move(r), events_, cancel_));
    }
    // Stops at the first receive that finds nothing instead of waiting, so it gives a run's full
    // list only after run() has returned. It also empties the channel, which keeps one case's
    // events out of the next.
    std::vector<AgentEvent> drain() {
        std::vector<AgentEvent> out;
        for (;;) {
            auto e = events_.try_receive();
            if (!e.has_value()) {
                e.ignore();
                return out;
            }
            out.push_back(std::move(*e));
        }
    }
    static std::vector<std::string> types_of(const std::vector<AgentEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.emplace_back(e.type());
        return out;
    }

    platform::runtime::Runtime rt_{{.threads = 2, .blocking_threads = 1}};
    mivo_testing::TempDir project_{"mivo-claude-project"};
    mivo_testing::TempDir runs_{"mivo-claude-runs"};
    // The script and the record are named after the program's path, so a copy for each test keeps
    // tests that run side by side from reading each other's files.
    mivo_testing::ProgramCopy program_{fake_claude()};
    FakeModelServer gateway_;
    AdapterSettings settings_;
    std::shared_ptr<approval::ApprovalWaiter> approvals_ = std::make_shared<approval::ApprovalWaiter>();
    std::shared_ptr<agent_sandbox::TrustStore> trust_ = std::make_shared<agent_sandbox::TrustStore>();
    engine::EventSender events_{1000};
    platform::runtime::CancellationToken cancel_;
};

// Its usage adds up to 100 + 20 + 5 = 125 tokens, the context size the first test expects. Of its
// four blocks only the thinking and the first text give events: the last two must pass without
// one.
const std::string kAssistant =
    R"({"type":"assistant","message":{"usage":{"input_tokens":100,"cache_read_input_tokens":20,"output_tokens":5},)"
    R"("content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"hello"},{"type":"text","text":""},{"type":"tool_use","name":"x"}]}})";

// Follows one run through all its parts: the program's output becomes events, its tool call goes
// through the tool server, and its model request goes through the relay to the gateway.
TEST_F(AdapterTest, ARunReachesItsResultThroughTheToolServerAndRelay) {
    gateway_.push(ScriptedReply::stream({"data: model-reply\n\n"}));
    // The status line and the line that is not JSON must neither end the run nor give an event.
    // The same assistant message comes twice to show that an unchanged context size is reported
    // once only.
    script({"@init", R"({"type":"system","subtype":"status"})", "not json", kAssistant, kAssistant,
            R"(@call read_file {"path":"a.txt"})", R"(@model /v1/messages {"model":"claude-test"})",
            R"({"type":"result","is_error":false,"result":"ok","usage":{"input_tokens":1200,"output_tokens":300},"total_cost_usd":0.0123456})"});
    auto a = adapter(program_.path());
    // The prompt starts like an option on purpose: on the command line the program could take it
    // for one.
    auto req = request("--version please");
    auto result = run(a, req);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->cost_usd_micros, 0u);  // the program's own total is not the run's cost
    // 1,200 input and 300 output tokens, from the result line's usage.
    EXPECT_EQ(result->tokens, 1500u);

    auto got = drain();
    const std::vector<std::string> types = types_of(got);
    // The tool's events come from the tool server, the rest from the child's output: the two
    // interleave as the threads run, so each stream's order is checked on its own.
    std::vector<std::string> from_output;
    std::vector<std::size_t> at;  // positions of the output's events in `got`
    // Both start past the end as "not seen". If no tool_start came, the comparison of the two
    // below fails; if only tool_end is missing, the check against the model's text fails.
    std::size_t tool_start = types.size(), tool_end = types.size();
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (types[i] == "tool_start") {
            tool_start = i;
        } else if (types[i] == "tool_end") {
            tool_end = i;
        } else {
            from_output.push_back(types[i]);
            at.push_back(i);
        }
    }
    // This has to stop the test when it fails, because the checks below use at[7] and at[8], which
    // exist only when all nine events are there.
    ASSERT_EQ(from_output, (std::vector<std::string>{"meta", "context_usage", "context_usage", "thinking_delta",
                                                     "text_delta", "thinking_delta", "text_delta", "text_delta",
                                                     "run_complete"}))
        << ::testing::PrintToString(types);
    ASSERT_LT(tool_start, tool_end);
    // The child waits for the tool's answer before it goes on to the model.
    EXPECT_LT(tool_end, at[7]);
    EXPECT_EQ(got[at[0]].get_if<events::Meta>()->status, "claude_code");
    // The first context_usage comes before any reply has been counted, so the 125 of the assistant
    // message is in the second.
    EXPECT_EQ(got[at[2]].get_if<events::ContextUsage>()->used, 125u);
    EXPECT_EQ(got[tool_start].get_if<events::ToolStart>()->tool_call_id, "toolu_1");
    EXPECT_NE(got[tool_end].get_if<events::ToolEnd>()->result.dump().find("forty-two"), std::string::npos);
    // The fake says as text the status it got and then the body, so this shows that the relay
    // passed both on unchanged.
    EXPECT_EQ(got[at[7]].get_if<events::TextDelta>()->text, "200 data: model-reply\n\n");
    EXPECT_EQ(got[at[8]].get_if<events::RunComplete>()->stop_reason, "stop");

    // The turn went on standard input; nothing secret or private is on the command line.
    std::vector<std::string> argv, stdin_lines;
    std::string base_url;
    for (const auto& [kind, value] : record()) {
        if (kind == "argv") argv.push_back(value);
        if (kind == "stdin") stdin_lines.push_back(value);
        // "ANTHROPIC_BASE_URL=" is 19 characters long, so the value starts there.
        if (kind == "env" && value.starts_with("ANTHROPIC_BASE_URL=")) base_url = value.substr(19);
    }
    ASSERT_EQ(stdin_lines.size(), 1u);
    EXPECT_EQ(json::parse(stdin_lines[0])["message"]["content"][0]["text"], "--version please");
    for (const std::string& arg : argv) {
        EXPECT_EQ(arg.find("--version please"), std::string::npos);
        EXPECT_EQ(arg.find("/m/"), std::string::npos);
        EXPECT_EQ(arg.find("tok-1"), std::string::npos);
    }
    // The child is pointed at an address on this machine, not at the gateway.
    EXPECT_TRUE(base_url.starts_with("http://127.0.0.1:")) << base_url;
    auto sent = gateway_.requests();
    ASSERT_EQ(sent.size(), 1u);
    // The program asked for /v1/messages. The gateway sees that path after its own base and
    // "/anthropic", with the session's token and the run's id, neither of which is in the script's
    // request.
    EXPECT_EQ(sent[0].target, "/anthropic/v1/messages");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(sent[0].header("x-mivo-run-id"), req.run_id.to_string());
    // The run folder went with the run.
    EXPECT_FALSE(std::filesystem::exists(runs_.path() / req.run_id.to_string()));
}

// The gateway needs a model in every request: an empty Model is the Anthropic route's default,
// whatever the provider, and the program is told it.
TEST_F(AdapterTest, AnEmptyModelAsksForTheAnthropicDefault) {
    gateway_.push(ScriptedReply::stream({"data: model-reply\n\n"}));
    // The fake puts the model it was told in place of $MODEL, so the check of the request's body
    // at the end covers what the program itself asks for.
    script({"@init", R"(@model /v1/messages {"model":"$MODEL","max_tokens":1})",
            R"({"type":"result","is_error":false,"result":"ok","usage":{"input_tokens":1,"output_tokens":1}})"});
    auto a = adapter(program_.path());
    auto req = request();
    req.model.provider = "openai";
    req.model.model = "";
    auto result = run(a, req);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    drain();
    std::vector<std::string> argv;
    for (const auto& [kind, value] : record())
        if (kind == "argv") argv.push_back(value);
    const auto flag = std::find(argv.begin(), argv.end(), "--model");
    // Both checks come before the iterator is read: the flag could be missing, or be the last
    // argument with no value after it.
    ASSERT_NE(flag, argv.end());
    ASSERT_NE(flag + 1, argv.end());
    EXPECT_EQ(*(flag + 1), "claude-sonnet-4-6");
    auto sent = gateway_.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0].body).value("model", ""), "claude-sonnet-4-6") << sent[0].body;
}

// The account's token goes only to an https gateway or to plain http on this machine: any other
// gateway ends the run before the program starts or anything is sent.
TEST_F(AdapterTest, APlainGatewayOffThisMachineIsRefusedBeforeAnythingIsSent) {
    // The script would make a complete run. If the refusal came too late, the record file and a
    // request at the gateway would show it.
    script({"@init", R"(@model /v1/messages {"model":"$MODEL"})", R"({"type":"result","is_error":false,"result":"ok"})"});
    auto a = adapter(program_.path());
    // A public host name and an address on a private network: being near is not enough, only this
    // machine may be spoken to in plain http.
    for (const char* base : {"http://gateway.example/agent/v1/proxy", "http://10.1.2.3:8080"}) {
        SCOPED_TRACE(base);
        auto req = request();
        req.proxy_base_url = std::string(base) + "/";
        auto result = run(a, req);
        ASSERT_FALSE(result.has_value());
        // The base went in with a "/" at its end, and the error names it without one.
        EXPECT_EQ(result.error(), engine::plain_gateway(base));
        EXPECT_TRUE(drain().empty());
    }
    // The fake writes its record when it runs, and this fixture's copy has not run before, so a
    // missing file means that it was not started in either pass.
    EXPECT_FALSE(std::filesystem::exists(program_.path().string() + ".record"));
    EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(AdapterTest, FailuresAreExplained) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<ScriptedReply> gateway;
        AgentError want;
    };
    // A single tool of the program's own is enough for refusal, even beside one of ours, and
    // output before any init line gets the same text. Exit status 0 does not make a run succeed
    // when no result line came, and the last stderr lines are quoted. After a 401 the error is the
    // gateway's, not the program's guess about an API key. In the last case "Looking." came before
    // the tool's result, so it does not count as an answer to it.
    const std::vector<Case> cases = {
        {"own tools",
         {R"({"type":"system","subtype":"init","tools":["Bash","mcp__mivo__read_file"],"mcp_servers":[{"name":"mivo"}]})",
          kAssistant},
         {},
         AgentError::internal(std::string(kOwnToolsText))},
        {"output before the init line", {kAssistant}, {}, AgentError::internal(std::string(kOwnToolsText))},
        {"exit without a result", {"@init", "@stderr boom", "@stderr last words", "@exit 0"}, {},
         AgentError::internal("Claude Agent stopped unexpectedly. (boom\nlast words)")},
        {"an error result", {"@init", R"({"type":"result","is_error":true,"subtype":"error_during_execution"})"}, {},
         AgentError::provider_error("error_during_execution")},
        {"an error result after the gateway refused",
         {"@init", "@model /v1/messages {}", R"({"type":"result","is_error":true,"result":"Invalid API key"})"},
         {ScriptedReply::text(401, R"({"error":{"message":"session expired"}})")},
         AgentError::unauthorized("the model gateway " + gateway_.base_url() + " answered HTTP 401: session expired")},
        // A reply with nothing in it is no answer, as every engine says.
        {"an empty reply",
         {"@init", R"({"type":"assistant","message":{"content":[{"type":"text","text":""}]}})",
          R"({"type":"result","is_error":false,"result":"","usage":{"input_tokens":5,"output_tokens":0}})"},
         {},
         AgentError::provider_error(std::string(engine::kEmptyResponse))},
        {"an empty reply after a tool's result",
         {"@init", R"({"type":"assistant","message":{"content":[{"type":"text","text":"Looking."}]}})",
          R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t0","content":"x"}]}})",
          R"({"type":"result","is_error":false,"result":" "})"},
         {},
         AgentError::provider_error(std::string(engine::kEmptyResponse))},
    };
    // One adapter serves all the cases, which also shows that a failure kept for one run, such as
    // the 401, does not turn up in the next.
    auto a = adapter(program_.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case queues as many replies as its script has @model lines, so none is left over
        // for the following case.
        for (const auto& reply : c.gateway) gateway_.push(reply);
        script(c.lines);
        auto result = run(a, request());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.want) << result.error().display();
        drain();
    }
}

TEST_F(AdapterTest, RouteTokensDoNotLeaveInTheChildsTexts) {
    // The relay's address goes into both a reply's text and stderr. The checks below read the
    // run's error, which quotes stderr.
    script({"@init", R"({"type":"assistant","message":{"content":[{"type":"text","text":"see $RELAY"}]}})", "@stderr at $RELAY",
            "@exit 3"});
    auto a = adapter(program_.path());
    auto result = run(a, request());
    ASSERT_FALSE(result.has_value());
    const std::string text = result.error().display();
    // The relay's address reads as the gateway's route it stands for.
    EXPECT_NE(text.find("at " + gateway_.base_url() + "/anthropic"), std::string::npos) << text;
    EXPECT_EQ(text.find("/r/"), std::string::npos) << text;
    for (char c : std::string("0123456789abcdef")) EXPECT_EQ(text.find(std::string(16, c)), std::string::npos);
    drain();
}

// While the gateway fails, each retry of the child is said as it comes, with what the gateway
// said of the failure; the run's error names the gateway the run was set up with, never the
// run's loopback relay.
TEST_F(AdapterTest, RetriesAreSaidAndTheFailureNamesTheGateway) {
    // The delay of 1500 ms is said as "1.5 s", and attempt and max_retries as "attempt 2 of 10".
    const std::string retry =
        R"({"type":"system","subtype":"api_retry","attempt":2,"max_retries":10,"retry_delay_ms":1500,"error_status":500,"error":"server_error"})";
    const std::string base = gateway_.base_url();
    const std::string retrying = " Claude Agent is retrying (attempt 2 of 10) in 1.5 s.";
    // The wording when the relay has seen no failure yet: the status is then the retry line's own
    // error_status, without a reason phrase or a message.
    const std::string said_500 = "The model gateway " + base + " answered HTTP 500." + retrying;
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<ScriptedReply> gateway;
        AgentError want;
        std::string notice;
    };
    // The order of "@model" and the retry line decides the notice. With the request first, the
    // gateway's own answer is known and quoted; with the retry first, only its status 500 can be
    // said, even if the gateway later answers 503. An empty body gives the status with its reason
    // phrase, and a JSON body gives its message instead. Where no gateway failure was kept, the
    // program's text is used with the relay's address changed to the gateway's, whether it was
    // written as a URL or as host and port.
    const std::vector<Case> cases = {
        // The retry is said once the failed request is over, as the program does.
        {"the gateway answered 500",
         {"@init", "@model /v1/messages {}", retry, R"({"type":"result","is_error":true,"result":"API Error: 500 at $RELAY"})"},
         {ScriptedReply::text(500, "")},
         AgentError::provider_error("the model gateway " + base + " answered HTTP 500 Internal Server Error"),
         "The model gateway " + base + " answered HTTP 500 Internal Server Error." + retrying},
        {"the gateway said why",
         {"@init", retry, "@model /v1/messages {}", R"({"type":"result","is_error":true,"result":"API Error"})"},
         {ScriptedReply::text(503, R"({"error":{"message":"upstream overloaded"}})")},
         AgentError::provider_error("the model gateway " + base + " answered HTTP 503: upstream overloaded"),
         said_500},
        {"the retry after the gateway said why",
         {"@init", "@model /v1/messages {}", retry, R"({"type":"result","is_error":true,"result":"API Error"})"},
         {ScriptedReply::text(500, R"({"error":{"message":"upstream overloaded"}})")},
         AgentError::provider_error("the model gateway " + base + " answered HTTP 500: upstream overloaded"),
         "The model gateway " + base + " answered HTTP 500: upstream overloaded." + retrying},
        {"the program names the relay by its host and port",
         {"@init", retry, R"x({"type":"result","is_error":true,"result":"Unable to connect: check your inference gateway ($HOSTPORT)"})x"},
         {},
         AgentError::provider_error("Unable to connect: check your inference gateway (" + base + ")"),
         said_500},
        {"no answer from the gateway kept",
         {"@init", retry, R"({"type":"result","is_error":true,"result":"API Error: Connection error at $RELAY/v1/messages"})"},
         {},
         AgentError::provider_error("API Error: Connection error at " + base + "/anthropic/v1/messages"),
         said_500},
    };
    auto a = adapter(program_.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& reply : c.gateway) gateway_.push(reply);
        script(c.lines);
        auto result = run(a, request());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), c.want.display());
        std::vector<std::string> notices;
        for (const auto& e : drain())
            if (const auto* notice = e.get_if<events::RunNotice>(); notice && notice->kind == "retry")
                notices.push_back(notice->text);
        // Comparing the whole list also proves that the retry is said once and not repeated when
        // the run fails.
        EXPECT_EQ(notices, std::vector<std::string>{c.notice});
    }
}

// The gateway refuses the token, fails with a page, or is not there: the child is answered so that
// it gives up at once on a refusal (it retries what it is told is a 401), its retries say what
// happened, and the run's last words name the gateway and the status, or that nothing answered.
TEST_F(AdapterTest, TheGatewaysFailuresEndTheRunNamingTheGatewayAndTheStatus) {
    const std::string base = gateway_.base_url();
    auto a = adapter(program_.path());
    {
        SCOPED_TRACE("a refused token");
        gateway_.push(ScriptedReply::text(401, R"({"error":{"message":"token rejected"}})"));
        script({"@init", "@model /v1/messages {}", R"({"type":"result","is_error":true,"result":"API Error: 400"})"});
        auto result = run(a, request());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), "Unauthorized: the model gateway " + base + " answered HTTP 401: token rejected");
        // The fake's text starts with the status it was given, so this reads what the child was
        // told while the error above shows what the gateway really said.
        std::string told;
        for (const auto& e : drain())
            if (const auto* text = e.get_if<events::TextDelta>()) told += text->text;
        EXPECT_TRUE(told.starts_with("400")) << told;  // a status the program does not retry
    }
    {
        SCOPED_TRACE("an HTML page");
        // The error names the page by its title and leaves the markup out, and the program's own
        // text with "<html>" is not used either.
        gateway_.push(ScriptedReply::text(502, "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>",
                                          {{"Content-Type", "text/html"}}));
        script({"@init", "@model /v1/messages {}", R"({"type":"result","is_error":true,"result":"API Error: 502 <html>"})"});
        auto result = run(a, request());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(),
                  "Provider error: the model gateway " + base + " answered HTTP 502: an HTML page titled \"502 Bad Gateway\"");
        drain();
    }
    {
        SCOPED_TRACE("nothing answers");
        std::string closed;
        {
            // A server that is built and closed at once gives an address that was just in use and
            // has no listener any more, so connecting to it fails.
            FakeModelServer gone;
            closed = gone.base_url();
        }
        const std::string retry =
            R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":10,"retry_delay_ms":500,"error_status":502,"error":"server_error"})";
        script({"@init", "@model /v1/messages {}", retry,
                R"({"type":"result","is_error":true,"result":"API Error: 502 could not reach"})"});
        auto r = request();
        r.proxy_base_url = closed;
        auto result = run(a, r);
        ASSERT_FALSE(result.has_value());
        // What follows the colon is the reason the connection failed, which depends on the system,
        // so only the beginning is compared.
        const std::string said = "the model gateway " + closed + " could not be reached: ";
        EXPECT_EQ(result.error().kind(), AgentError::Kind::ProviderError);
        EXPECT_TRUE(result.error().detail().starts_with(said)) << result.error().display();
        std::vector<std::string> notices;
        for (const auto& e : drain())
            if (const auto* notice = e.get_if<events::RunNotice>(); notice && notice->kind == "retry")
                notices.push_back(notice->text);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_TRUE(notices[0].starts_with("The model gateway " + closed + " could not be reached: ")) << notices[0];
        EXPECT_TRUE(notices[0].ends_with(" Claude Agent is retrying (attempt 1 of 10) in 0.5 s.")) << notices[0];
        // The retry line carries error_status 502, but that came from the relay: no gateway
        // answered, and the notice must not say that one did.
        EXPECT_EQ(notices[0].find("answered"), std::string::npos) << notices[0];
    }
}

// A call the child answered itself, never asking the tool server (its arguments were not JSON),
// ends its row with the child's words; a call the tool server ran is not ended twice.
TEST_F(AdapterTest, ACallTheChildFailedItselfEndsItsRow) {
    // The first call's input is a string instead of an object, and the result comes back in the
    // child's own output with no @call for it. The second call does go to the tool server, where
    // the missing file makes it fail. Its id is toolu_1 because that is the id the fake's first
    // @call carries, which ties the reply's block to the server's events.
    script({"@init",
            R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu_bad","name":"mcp__mivo__read_file","input":"{not json"}]}})",
            R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu_bad","is_error":true,"content":"<tool_use_error>InputValidationError: the arguments are not JSON</tool_use_error>"}]}})",
            R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_1","name":"mcp__mivo__read_file","input":{"path":"missing.txt"}}]}})",
            R"(@call read_file {"path":"missing.txt"})",
            R"({"type":"assistant","message":{"content":[{"type":"text","text":"Done."}]}})",
            R"({"type":"result","is_error":false,"result":"Done."})"});
    auto a = adapter(program_.path());
    auto result = run(a, request());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    std::vector<std::string> ends;
    std::size_t ran_ends = 0;
    for (const auto& e : drain()) {
        const auto* end = e.get_if<events::ToolEnd>();
        if (end && end->tool_call_id == "tu_bad") ends.push_back(end->result.dump());
        if (end && end->tool_call_id == "toolu_1") ++ran_ends;
    }
    // The tag around the child's message is taken off and the text becomes the "error" of the
    // row's result. Comparing the list shows that the row ends exactly once.
    EXPECT_EQ(ends, std::vector<std::string>{R"({"error":"InputValidationError: the arguments are not JSON"})"});
    EXPECT_EQ(ran_ends, 1u);  // the tool server's own end only
}

TEST_F(AdapterTest, ARunStopsItsChildWhenCancelled) {
    script({"@init", "@hang"});
    auto a = adapter(program_.path());
    // The run needs a thread of its own, since run() blocks and the script never gives a result:
    // only the cancel below can end it.
    auto pending = std::async(std::launch::async, [&] { return run(a, request()); });
    // Waiting for the first event makes sure that the run is under way before it is cancelled.
    auto first = events_.blocking_receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->type(), "meta");
    cancel_.cancel();
    auto result = pending.get();
    ASSERT_FALSE(result.has_value());
    // The child is stopped without having given a result, but the error is the cancel and not an
    // unexpected stop.
    EXPECT_EQ(result.error(), AgentError::run_cancelled());
}

TEST_F(AdapterTest, RefusesToStartWithoutAProgramOrAnUpstream) {
    const AgentError not_installed = AgentError::internal(
        "Claude Agent isn't installed yet. Set it up from Settings, or switch the coding engine to Vask.");
    // A bare name, a folder and a path with nothing at it: none of them can be started as the
    // program, and all get the same advice.
    for (std::filesystem::path program : {std::filesystem::path("claude"), project_.path(), project_.path() / "none"}) {
        SCOPED_TRACE(program.string());
        auto a = adapter(program);
        auto result = run(a, request());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), not_installed);
    }
    auto a = adapter(program_.path());
    auto no_proxy = request();
    // A base of blanks only counts as no gateway.
    no_proxy.proxy_base_url = "  ";
    auto result = run(a, no_proxy);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), engine::no_gateway());
    // Nothing was drained before this, so it covers all four runs: none of them sent even a "meta"
    // event.
    EXPECT_TRUE(drain().empty());
}

TEST_F(AdapterTest, ARunWithoutAProjectWorksInItsRunFolder) {
    // The result line has no result text and its usage is empty. The run still succeeds, and the
    // missing counts are taken as 0.
    script({"@init", R"({"type":"result","is_error":false,"usage":{}})"});
    auto a = adapter(program_.path());
    auto req = request();
    req.workspace_root.reset();
    auto result = run(a, req);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->tokens, 0u);
    std::string cwd;
    for (const auto& [kind, value] : record())
        if (kind == "cwd") cwd = value;
    // With no project the child works in the folder that RunHome::scratch makes, inside the run's
    // own folder, so it is removed together with it.
    EXPECT_EQ(std::filesystem::path(cwd), runs_.path() / req.run_id.to_string() / "workspace");
    EXPECT_FALSE(std::filesystem::exists(runs_.path() / req.run_id.to_string()));
}

// Ask mode with approvals on auto: the program's command that writes is refused through the
// tool server with the mode's words, and the project stays as it was; a reading one runs.
TEST_F(AdapterTest, AskModeRefusesACommandThatWritesThroughTheToolServer) {
    script({"@init", R"(@call run_command {"command":"echo hi > cmd_ask.txt"})", R"(@call run_command {"command":"cat a.txt"})",
            R"({"type":"result","is_error":false,"usage":{}})"});
    auto a = adapter(program_.path());
    auto req = request();
    req.mode = agent_types::RunMode::Ask;
    // With approvals on auto nothing waits for the user, so a refusal can only come from the mode.
    req.permissions->approval_level = agent_types::ApprovalLevel::Auto;
    auto result = run(a, req);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_FALSE(std::filesystem::exists(project_.path() / "cmd_ask.txt"));

    std::vector<json> results;
    for (const auto& [kind, value] : record())
        if (kind == "call") results.push_back(json::parse(value.substr(value.find('\t') + 1))["result"]);
    ASSERT_EQ(results.size(), 2u);
    // The refusal is an ordinary tool result marked as an error, not a failed request, so the
    // program can read the reason and go on to its second call.
    EXPECT_EQ(results[0]["isError"], true);
    EXPECT_EQ(results[0]["content"][0]["text"],
              "run_command was blocked: Ask mode is read-only, and this command may write, move or delete files. "
              "Commands that only read still run; switching the composer to Agent mode allows changes.");
    EXPECT_EQ(results[1]["isError"], false);
    EXPECT_NE(results[1]["content"][0]["text"].get<std::string>().find("forty-two"), std::string::npos);
    for (const AgentEvent& event : drain()) EXPECT_NE(event.type(), "approval_required");
}

// A call of a tool the run does not offer never reaches the tool server (the program answers it
// itself): it still gets its row, refused in the mode's words, and counts with the others. An
// offered call's row opens where the reply holds it, before the tool server starts it.
TEST_F(AdapterTest, CallsOfToolsTheModeLeavesOutAreRefusedRows) {
    // Both calls are in one message and neither has an @call, so the tool server is never asked.
    // All the rows below therefore come from the program's output alone.
    script({"@init",
            R"({"type":"assistant","message":{"content":[{"type":"text","text":"Writing."},)"
            R"({"type":"tool_use","id":"toolu_w","name":"mcp__mivo__write_file","input":{"path":"x.txt","content":"x"}},)"
            R"({"type":"tool_use","id":"toolu_r","name":"mcp__mivo__read_file","input":{"path":"a.txt"}}]}})",
            R"({"type":"result","is_error":false,"usage":{}})"});
    auto a = adapter(program_.path());
    auto req = request();
    req.mode = agent_types::RunMode::Ask;
    auto result = run(a, req);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    std::vector<std::string> rows;
    for (const AgentEvent& e : drain()) {
        if (const auto* start = e.get_if<events::ToolStart>())
            rows.push_back("start " + start->tool_call_id + " " + start->name + " " + start->arguments.dump());
        if (const auto* end = e.get_if<events::ToolEnd>())
            rows.push_back("end " + end->tool_call_id + " " + end->result.value("error", std::string()));
        if (const auto* row = e.get_if<events::ToolInputDelta>())
            rows.push_back("row " + row->tool_call_id + " " + row->name.value_or("?") + " [" + row->delta + "]");
    }
    // The rows follow the order of the blocks in the reply. The refused call is started and ended
    // at once, while the offered one is only opened with an empty delta, as its start belongs to
    // the tool server.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        R"(start toolu_w write_file {"content":"x","path":"x.txt"})",
                        "end toolu_w write_file is not offered in Ask mode, which is read-only: the tools that could "
                        "change files are left out of it. Switching the composer to Agent mode offers them.",
                        "row toolu_r read_file []",
                    }));
}

// The texts of a reply and of the next one stay apart: the next reply's text is a paragraph of
// its own, while the blocks of one message go on as written.
TEST_F(AdapterTest, TheNextRepliesTextIsAParagraphOfItsOwn) {
    // The message id decides, not the line: the two lines with msg_1 are joined as they are, with
    // the second one's leading space kept, and msg_2 begins after a blank line.
    script({"@init",
            R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"Listing."}]}})",
            R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":" Then the map."}]}})",
            R"({"type":"assistant","message":{"id":"msg_2","content":[{"type":"text","text":"Both are done."}]}})",
            R"({"type":"result","is_error":false,"usage":{}})"});
    auto a = adapter(program_.path());
    auto result = run(a, request());
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // Joining the deltas makes the check independent of how the text is divided among events.
    std::string text;
    for (const AgentEvent& e : drain())
        if (const auto* delta = e.get_if<events::TextDelta>()) text += delta->text;
    EXPECT_EQ(text, "Listing. Then the map.\n\nBoth are done.");
}

TEST_F(AdapterTest, PreviewsTheContextAndOffersNoToolsOfItsOwn) {
    auto a = adapter(program_.path());
    // The tools come from the tool server that a run connects the program to, so the adapter lists
    // none.
    EXPECT_TRUE(a.tool_definitions().empty());
    EXPECT_EQ(a.capabilities(), (engine::EngineFlags{true, true, false}));
    auto req = request(std::string(4000, 'w'));
    auto preview = rt_.block_on(a.context_preview(req));
    ASSERT_TRUE(preview.has_value());
    EXPECT_EQ(preview->run_id, req.run_id.to_string());
    EXPECT_EQ(preview->snapshot.window, 200000u);
    EXPECT_EQ(preview->snapshot.autocompact_at, preview->snapshot.window);  // no compaction reserve
    // The system prompt's 5,422-character base and the turn's 1,000 tokens at least.
    EXPECT_GT(preview->snapshot.used, 1000u + 5422 / 4);
    EXPECT_TRUE(drain().empty());  // nothing is started or sent
}

// Checks the small rules directly, without a run, on input that the scripted runs do not produce.
TEST(ClaudeAgentRules, UsageCountsAndInitLines) {
    json usage = {{"input_tokens", 10}, {"cache_read_input_tokens", -3}, {"cache_creation_input_tokens", 2.5}, {"output_tokens", 4}};
    // Only whole counts that are not negative are added: 10 + 4 = 14, with the -3 and the 2.5
    // passed over. A sum of zero, a missing usage and a usage that is not an object all give no
    // value, which a caller can tell from a real count.
    EXPECT_EQ(assistant_context_tokens(&usage), 14u);
    json zero = {{"input_tokens", 0}};
    EXPECT_FALSE(assistant_context_tokens(&zero));
    EXPECT_FALSE(assistant_context_tokens(nullptr));
    json text = "x";
    EXPECT_FALSE(assistant_context_tokens(&text));

    // Every tool named in the line has to be one of the mivo server's, and no other server may be
    // listed. Empty lists pass, since they offer nothing foreign, but a line without a tools list
    // is refused because nothing can be checked.
    EXPECT_TRUE(init_line_is_ours(json::parse(R"({"tools":["mcp__mivo__read_file"],"mcp_servers":[{"name":"mivo"}]})")));
    EXPECT_TRUE(init_line_is_ours(json::parse(R"({"tools":[],"mcp_servers":[]})")));
    EXPECT_FALSE(init_line_is_ours(json::parse(R"({"tools":["Read"],"mcp_servers":[{"name":"mivo"}]})")));
    EXPECT_FALSE(init_line_is_ours(json::parse(R"({"tools":["mcp__mivo__x"],"mcp_servers":[{"name":"other"}]})")));
    EXPECT_FALSE(init_line_is_ours(json::parse(R"({"mcp_servers":[]})")));

    const DriveError exited{DriveError::Kind::Exited, {}};
    // Blank stderr adds no empty parentheses, and a long one is cut to 400 characters with an
    // ellipsis, as with the 500 here.
    EXPECT_EQ(failure(std::nullopt, "  \n", exited), AgentError::internal("Claude Agent stopped unexpectedly."));
    EXPECT_EQ(failure(std::nullopt, std::string(500, 'e'), exited),
              AgentError::internal("Claude Agent stopped unexpectedly. (" + std::string(400, 'e') + "\xE2\x80\xA6)"));
    EXPECT_EQ(failure(relay::UpstreamFailure{"slow down", 429}, "", exited).kind(), AgentError::Kind::ProviderRateLimit);
    // A cancelled run reports the cancel even when the gateway had refused a request before it.
    EXPECT_EQ(failure(relay::UpstreamFailure{"x", 401}, "", {DriveError::Kind::Cancelled, {}}), AgentError::run_cancelled());
}

// One Messages reply of the gateway: the prompt's counts in its opening, the output count alone
// in its closing delta, no cost.
ScriptedReply messages_reply(std::uint64_t input, std::uint64_t output) {
    // The opening already carries an output count of 1. The closing count replaces it instead of
    // being added, which is why the test below expects 100,000 output tokens and not 100,001.
    const json start = {{"type", "message_start"},
                        {"message", {{"id", "msg_1"}, {"model", "claude-sonnet-4-6"}, {"usage", {{"input_tokens", input}, {"output_tokens", 1}}}}}};
    return ScriptedReply::stream({mivo_testing::sse_event("message_start", start.dump()),
                                  mivo_testing::sse_event("content_block_start", R"({"index":0,"content_block":{"type":"text"}})"),
                                  mivo_testing::sse_event("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"ok"}})"),
                                  mivo_testing::sse_event("content_block_stop", R"({"index":0})"),
                                  mivo_testing::sse_event("message_delta", json{{"delta", {{"stop_reason", "end_turn"}}},
                                                                                {"usage", {{"output_tokens", output}}}}.dump()),
                                  mivo_testing::sse_event("message_stop", R"({"type":"message_stop"})")});
}

// Each reply the relay passes on is priced at the run's model as it comes (1,000,000 and 100,000
// tokens at 3 and 15 dollars a million, then 1,000 and 0), said to be an estimate, before the
// program goes on; the run's cost is what those events carried, not the program's own total.
// A model on this machine is not priced.
TEST_F(AdapterTest, EachReplyThroughTheRelayIsPricedAsItComes) {
    for (const bool local : {false, true}) {
        SCOPED_TRACE(local ? "a local model" : "the gateway");
        gateway_.push(messages_reply(1'000'000, 100'000));
        gateway_.push(messages_reply(1'000, 0));
        // The program's total of 0.25 dollars would be 250,000 micros. It differs from the
        // expected sum, so taking the wrong figure would show.
        script({"@init", R"(@model /v1/messages {"model":"claude-sonnet-4-6","stream":true})",
                R"(@model /v1/messages {"model":"claude-sonnet-4-6","stream":true})",
                R"({"type":"result","is_error":false,"result":"ok","usage":{"input_tokens":1001000,"output_tokens":100000},"total_cost_usd":0.25})"});
        auto a = adapter(program_.path());
        auto req = request();
        req.model.model = "claude-sonnet-4-6";
        if (local) {
            // The local model is reached through the same fake server, so the two passes get the
            // same replies and differ only in where the run believes the model is.
            req.proxy_base_url.reset();
            req.local_runtime = agent_types::LocalRuntime{gateway_.base_url() + "/anthropic", 8192, 1024, 8, "5m", false};
        }
        auto result = run(a, req);
        ASSERT_TRUE(result.has_value()) << result.error().display();
        std::vector<json> costs;
        // Positions are counted from 1, so 0 can mean that no such event was seen. If no text came
        // at all, the order check below fails.
        std::size_t first_cost = 0, first_text = 0, i = 0;
        for (const AgentEvent& e : drain()) {
            ++i;
            if (e.type() == "cost_update") {
                costs.push_back(e.to_json_value()["payload"]);
                if (costs.size() == 1) first_cost = i;
            }
            if (e.type() == "text_delta" && first_text == 0) first_text = i;
        }
        if (local) {
            EXPECT_TRUE(costs.empty());
            EXPECT_EQ(result->cost_usd_micros, 0u);
            // The remaining checks read the two cost events, which a local run does not have.
            continue;
        }
        ASSERT_EQ(costs.size(), 2u);
        EXPECT_EQ(costs[0]["tokens_prompt"], 1'000'000);
        EXPECT_EQ(costs[0]["tokens_completion"], 100'000);
        // Input costs 1,000,000 x 3 = 3,000,000 micros and output 100,000 x 15 = 1,500,000. The
        // second reply adds 1,000 x 3 = 3,000, which makes 4,503,000 for the run.
        EXPECT_EQ(costs[0]["cost_usd_micros"], 4'500'000);
        EXPECT_EQ(costs[0]["estimated"], true);
        EXPECT_EQ(costs[1]["cost_usd_micros"], 3'000);
        // The first reply is counted before the program has had its end.
        EXPECT_LT(first_cost, first_text);
        EXPECT_EQ(result->cost_usd_micros, 4'503'000u);
    }
}

}  // namespace
}  // namespace agent_core::claude_agent
