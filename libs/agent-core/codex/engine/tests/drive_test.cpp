// Whole runs of the Codex engine on mivo-fake-codex: the set-up, the drive's handshake, its event
// loop and its answers to the child's requests, each failure the drive can end with, and the
// clean-up. The fake replays a data file of tests/data and keeps a transcript of both ways.
#include "agent_core/codex/adapter.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "agent_core/assembly/prompt_assembler.hpp"

#include "agent_core/codex/shim/server.hpp"
#include "agent_core/quarle_adapter/mapping.hpp"
#include "agent_core/result_budget/result_budget.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/program_copy.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/process/process.hpp"
#include "platform/process/boundary.hpp"
#include "platform/process/write_lock.hpp"
#include "platform/runtime/runtime.hpp"
#include "schema_check.hpp"

namespace agent_core::codex {
namespace {

namespace events = agent_types::events;
using agent_types::AgentError;
using agent_types::AgentEvent;
using mivo_testing::ScriptedReply;
using nlohmann::json;
using namespace std::chrono_literals;

class FakeSession final : public engine::SessionProvider {
public:
    boost::asio::awaitable<mivo::Result<std::string, AgentError>> access_token() override { co_return std::string("tok-1"); }
};

class HookTrustAll final : public hooks::HookTrust {
public:
    boost::asio::awaitable<std::optional<std::string>> approved(std::filesystem::path) override { co_return std::nullopt; }
};

std::filesystem::path fake_codex() {
    const char* bin = std::getenv("MIVO_BIN_DIR");
    return std::filesystem::path(bin ? bin : "bin") / "mivo-fake-codex";
}

const mivo_testing::TempDir& spill_home() {
    static const mivo_testing::TempDir dir("mivo-codex-spill");
    return dir;
}

// What the user does when asked.
using Answer = std::function<std::optional<approval::ApprovalOutcome>(const events::ApprovalRequired&)>;

class DriveTest : public ::testing::Test {
protected:
    DriveTest() {
        platform::process::ignore_sigpipe();
        result_budget::set_spill_root(spill_home().path());
        settings_.request_limit = 30s;
        settings_.interrupt_limit = 300ms;
        // The stand-in keeps its records beside itself, also under a read-only run's lock.
        settings_.locked_writable = {program_.path().parent_path()};
        trust_->set_trust(project_.path(), true);
    }

    void play(const std::string& data_file) {
        std::filesystem::copy_file(data_file, program_.path().string() + ".script",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::path transcript_file() const { return program_.path().string() + ".transcript"; }
    // The lines the engine wrote to the child, parsed.
    std::vector<json> written() const {
        std::vector<json> out;
        std::ifstream in(transcript_file());
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("< ")) out.push_back(json::parse(line.substr(2)));
        return out;
    }
    std::vector<json> written(std::string_view method) const {
        std::vector<json> out;
        for (json& line : written())
            if (line.value("method", "") == method) out.push_back(std::move(line));
        return out;
    }
    // The replies to the child's requests, by request id.
    std::map<int, json> replies() const {
        std::map<int, json> out;
        for (const json& line : written())
            if (!line.contains("method") && line.contains("id") && line["id"].is_number_integer())
                out[line["id"].get<int>()] = line.contains("result") ? line["result"] : line["error"];
        return out;
    }

    agent_types::RunRequest request() {
        agent_types::RunRequest r;
        r.run_id = platform::crypto::Uuid::v4();
        r.mode = agent_types::RunMode::Agent;
        r.prompt = "make the probe";
        r.workspace_root = project_.path();
        r.model.provider = "openai";
        r.model.model = "gpt-test";
        r.proxy_base_url = gateway_.base_url();
        r.permissions = agent_types::PermissionSnapshot{};
        r.permissions->session_allow_common_shell = false;  // every command is the policy's to judge
        return r;
    }

    CodexAdapter& adapter() {
        if (!adapter_) {
            adapter_.emplace(CodexConfig{program_.path(), runs_.path(), debug_}, approvals_, trust_, std::make_shared<FakeSession>(),
                             settings_);
        }
        return *adapter_;
    }

    // Runs `r` to its end; the user answers with `answer`, and `cancel_when` names the event
    // after which the run is cancelled.
    engine::RunResult run(agent_types::RunRequest r, Answer answer = {}, std::string_view cancel_when = {}) {
        platform::runtime::CancellationToken stop;
        auto pending = std::async(std::launch::async, [&] {
            auto result = rt_.block_on(adapter().run_stream(std::move(r), events_, cancel_));
            stop.cancel();
            return result;
        });
        for (;;) {
            auto event = events_.blocking_receive(stop);
            if (!event.has_value()) {
                event.ignore();
                break;
            }
            if (const auto* ask = event->get_if<events::ApprovalRequired>(); ask && answer) {
                if (auto outcome = answer(*ask)) approvals_->resolve(r.run_id, ask->tool_call_id, *outcome);
            }
            if (!cancel_when.empty() && event->type() == cancel_when) cancel_.cancel();
            seen_.push_back(std::move(event).value());
        }
        for (auto left = events_.try_receive(); left.has_value(); left = events_.try_receive()) seen_.push_back(std::move(*left));
        return pending.get();
    }

    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const auto& e : seen_) out.emplace_back(e.type());
        return out;
    }
    template <class T>
    std::vector<T> all() const {
        std::vector<T> out;
        for (const auto& e : seen_)
            if (const auto* v = e.get_if<T>()) out.push_back(*v);
        return out;
    }
    void expect_conforms() {
        if (!mivo_testing::codex_program()) return;
        EXPECT_EQ(testing::schema_faults("transcript", {transcript_file()}), std::vector<std::string>{});
    }

    platform::runtime::Runtime rt_{{.threads = 2, .blocking_threads = 1}};
    mivo_testing::TempDir project_{"mivo-codex-project"};
    mivo_testing::TempDir runs_{"mivo-codex-runs"};
    mivo_testing::ProgramCopy program_{fake_codex()};
    mivo_testing::FakeModelServer gateway_;
    CodexSettings settings_;
    bool debug_ = false;  // MIVO_CODEX_DEBUG
    std::optional<CodexAdapter> adapter_;
    std::shared_ptr<approval::ApprovalWaiter> approvals_ = std::make_shared<approval::ApprovalWaiter>();
    std::shared_ptr<agent_sandbox::TrustStore> trust_ = std::make_shared<agent_sandbox::TrustStore>();
    engine::EventSender events_{1000};
    platform::runtime::CancellationToken cancel_;
    std::vector<AgentEvent> seen_;
};

TEST_F(DriveTest, AWorkspaceWriteTurnPassesHooksPolicyAndUser) {
    mivo_testing::TempDir hook_dir("mivo-codex-hooks");
    const json hook_file = {
        {"hooks",
         {{"PreToolUse", {{{"matcher", "apply_patch"}, {"hooks", {{{"command", R"(echo '{"decision":"block","reason":"no patches"}')"}}}}}}},
          {"PostToolUse", {{{"matcher", "run_command"}, {"hooks", {{{"command", "cat > /dev/null"}}}}}}}}}};
    hook_dir.write("user/hooks.json", hook_file.dump());
    adapter().hooks_slot().set(std::make_shared<hooks::HooksManager>(
        hooks::HooksManager{hook_dir.path() / "user", std::make_shared<HookTrustAll>()}));
    play("data/fake/drive-turn.script");
    auto r = request();
    std::vector<std::string> asked;
    auto result = run(r, [&](const events::ApprovalRequired& ask) {
        asked.push_back(ask.tool_call_id + ": " + ask.name + " " + ask.arguments.dump() + " / " + ask.justification.value_or(""));
        return approval::ApprovalOutcome::ApprovedForSession;
    });
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->tokens, 4294967295u);
    EXPECT_EQ(result->cost_usd_micros, 26'000'000'000u);  // the totals at gpt-test's list price, 2 and 10 dollars a million

    // Only the command the policy leaves open is put to the user; its repeat then runs on the
    // session grant, the sudo line is declined unasked, the hook blocks the patch.
    EXPECT_EQ(asked, (std::vector<std::string>{R"(c2: run_command {"command":"make probe","cwd":"/w"} / write the probe)"}));
    const auto answers = replies();
    EXPECT_EQ(answers.at(0), json({{"decision", "decline"}}));
    EXPECT_EQ(answers.at(1), json({{"decision", "acceptForSession"}}));
    EXPECT_EQ(answers.at(2), json({{"decision", "accept"}}));
    EXPECT_EQ(answers.at(3), json({{"decision", "decline"}}));
    EXPECT_EQ(answers.at(4), json({{"action", "accept"}, {"content", json::object()}}));
    EXPECT_EQ(answers.at(5), json({{"code", -32601}, {"message", "not supported by this client"}}));

    const auto t = types();
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0], "meta");
    EXPECT_EQ(t[1], "context_usage");
    EXPECT_EQ(t.back(), "run_complete");
    // PostToolUse after each command's end: after c2's and c3's tool_end; the patch's PreToolUse
    // block. The declined sudo line and the blocked patch end their rows with their reasons.
    std::vector<std::string> hook_order;
    for (const auto& e : seen_) {
        if (const auto* end = e.get_if<events::ToolEnd>()) hook_order.push_back("end " + end->tool_call_id);
        if (const auto* hook = e.get_if<events::HookResult>())
            hook_order.push_back(hook->hook_event + " " + hook->tool_call_id.value_or("") + " " + hook->outcome);
    }
    EXPECT_EQ(json(hook_order), json({"end c1", "end c2", "PostToolUse c2 ok", "end c3", "PostToolUse c3 ok",
                                      "PreToolUse p1 blocked", "end p1"}));
    for (const auto& e : seen_) {
        const auto* end = e.get_if<events::ToolEnd>();
        if (!end) continue;
        if (end->tool_call_id == "c1") {
            EXPECT_EQ(end->result["error"], "run_command was blocked by the workspace policy.");
        } else if (end->tool_call_id == "p1") {
            EXPECT_EQ(end->result["error"], "Blocked by a hook: no patches");
        }
    }

    // The engine's preview before a run is the run's first estimate.
    const auto preview = rt_.block_on(adapter().context_preview(r));
    ASSERT_TRUE(preview);
    const auto first = seen_.at(1).get_if<events::ContextUsage>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(preview->snapshot.categories, first->categories);
    EXPECT_EQ(preview->snapshot.used, first->used);
    EXPECT_GT(first->used, 0u);

    // The conversation: a thread that asks before every command, in Codex's workspace sandbox
    // with the project's own .git writable.
    const auto thread = written("thread/start");
    ASSERT_EQ(thread.size(), 1u);
    EXPECT_FALSE(thread[0]["params"].contains("sandbox"));
    EXPECT_EQ(thread[0]["params"]["approvalPolicy"], "untrusted");
    EXPECT_EQ(thread[0]["params"]["config"]["default_permissions"], "mivo");
    EXPECT_EQ(thread[0]["params"]["config"]["permissions"]["mivo"],
              json({{"extends", ":workspace"}, {"filesystem", {{":project_roots", {{".", "write"}, {".git", "write"}}}}}}));
    EXPECT_EQ(thread[0]["params"]["cwd"], project_.path().string());
    EXPECT_EQ(thread[0]["params"]["modelProvider"], "mivo");
    EXPECT_TRUE(written("turn/interrupt").empty());
    EXPECT_FALSE(std::filesystem::exists(runs_.path() / r.run_id.to_string()));
    expect_conforms();
}

TEST_F(DriveTest, WhoIsAskedDependsOnTheWorkspace) {
    // An untrusted project: the run is read-only, and what Codex asks for is declined unasked
    // (approving would let it run or write in a project the user has not trusted).
    mivo_testing::TempDir untrusted("mivo-codex-untrusted");
    play("data/fake/drive-ask.script");
    auto r = request();
    r.workspace_root = untrusted.path();
    int asked = 0;
    ASSERT_TRUE(run(r, [&](const auto&) { return ++asked, approval::ApprovalOutcome::Approved; }).has_value());
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(replies().at(0), json({{"decision", "decline"}}));
    auto thread = written("thread/start").at(0)["params"];
    EXPECT_EQ(thread["sandbox"], "read-only");
    EXPECT_EQ(thread["approvalPolicy"], "untrusted");

    // No project: the user decides; an item never shown is named by the request's kind.
    std::filesystem::remove(transcript_file());
    seen_.clear();
    r = request();
    r.workspace_root.reset();
    std::optional<events::ApprovalRequired> shown;
    ASSERT_TRUE(run(r, [&](const auto& ask) { return shown = ask, approval::ApprovalOutcome::Denied; }).has_value());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->tool_call_id, "p9");
    EXPECT_EQ(shown->name, "apply_patch");
    EXPECT_EQ(shown->arguments, json({{"command", nullptr}, {"cwd", nullptr}}));
    EXPECT_EQ(shown->justification, "Allow apply_patch?");
    EXPECT_EQ(replies().at(0), json({{"decision", "decline"}}));
    thread = written("thread/start").at(0)["params"];
    EXPECT_EQ(thread["cwd"], (runs_.path() / r.run_id.to_string() / "workspace").string());
    expect_conforms();
}

// Chat, ask and plan runs are read-only: what Codex asks to run is declined unasked when it
// would change the project (a command that writes, any patch) or leave its sandbox (asked
// again, to retry unsandboxed), even with approvals on auto; a command that only reads is the
// policy's as before. The kernel's write lock holds Codex there, so Codex's own sandbox (which
// cannot start under it) is not asked for; where the kernel has no lock, Codex keeps its
// read-only sandbox and no command runs; where the machine cannot keep commands apart, no
// command runs either.
TEST_F(DriveTest, AReadOnlyModeDeclinesWhatWouldChangeTheProject) {
    struct Restore {
        ~Restore() {
            platform::process::pretend_landlock_missing(false);
            platform::process::pretend_boundary_unavailable(false);
        }
    } restore;
    struct Held {
        bool lock;
        bool boundary;
        const char* name;
    };
    for (const Held held : {Held{true, true, " under the lock"}, Held{false, true, " without the lock"},
                            Held{true, false, " without a boundary"}}) {
        const bool lock = held.lock;
        platform::process::pretend_landlock_missing(!lock);
        if (lock && platform::process::landlock_abi() < 1) continue;
        platform::process::pretend_boundary_unavailable(!held.boundary);
        const std::string no_boundary = platform::process::boundary_unavailable().value_or("");
        for (agent_types::RunMode mode : {agent_types::RunMode::Ask, agent_types::RunMode::Plan}) {
            SCOPED_TRACE(std::string(agent_types::to_string(mode)) + held.name);
            std::filesystem::remove(transcript_file());
            seen_.clear();
            play("data/fake/drive-read-only.script");
            auto r = request();
            r.mode = mode;
            r.permissions->approval_level = agent_types::ApprovalLevel::Auto;
            int asked = 0;
            ASSERT_TRUE(run(r, [&](const auto&) { return ++asked, approval::ApprovalOutcome::Approved; }).has_value());
            EXPECT_EQ(asked, 0);
            const auto answers = replies();
            EXPECT_EQ(answers.at(0), json({{"decision", "decline"}}));
            EXPECT_EQ(answers.at(1), json({{"decision", lock && held.boundary ? "accept" : "decline"}}));
            EXPECT_EQ(answers.at(2), json({{"decision", "decline"}}));
            EXPECT_EQ(answers.at(3), json({{"decision", "decline"}}));
            // Each declined call's row ends with the mode's reason, the command's and the patch's alike.
            std::vector<std::string> ended;
            for (const auto& e : seen_)
                if (const auto* end = e.get_if<events::ToolEnd>())
                    ended.push_back(end->tool_call_id + " " + end->result.value("error", std::string("ran")));
            const std::string name(assembly::mode_display_name(mode));
            std::vector<std::string> expected = {
                "c1 run_command was blocked: " + name + " mode is read-only, and this command may write, move or "
                "delete files. Commands that only read still run; switching the composer to Agent mode allows changes.",
                "c2 run_command was blocked: " + name + " mode is read-only, and this asked to run outside its "
                "read-only sandbox. Switching the composer to Agent mode allows changes.",
                "p1 apply_patch was blocked: " + name + " mode is read-only, so files cannot be created, edited or "
                "deleted in it. Switching the composer to Agent mode allows changes.",
            };
            if (!lock)
                expected.insert(expected.begin() + 1, "c2 run_command was blocked: " + name + " mode is read-only, and "
                                "commands run in it only under the kernel's lock on file writes (Landlock), which this "
                                "computer does not offer: the kernel has no Landlock. Switching the composer to Agent "
                                "mode allows commands.");
            else if (!held.boundary)
                expected.insert(expected.begin() + 1, "c2 run_command was blocked: " + name + " mode is read-only, and "
                                "commands run in it only kept apart from the rest of this computer (their own "
                                "processes, without the display, the session bus or this program's data), which this "
                                "computer cannot do: " + no_boundary + ". Switching the composer to Agent mode allows "
                                "commands.");
            EXPECT_EQ(ended, expected);
            // Codex asks before every command of its own here too.
            const auto thread = written("thread/start").at(0)["params"];
            EXPECT_EQ(thread["sandbox"], lock ? "danger-full-access" : "read-only");
            EXPECT_EQ(thread["approvalPolicy"], "untrusted");
            EXPECT_FALSE(thread.contains("config"));
            expect_conforms();
        }
    }
}

struct Ending {
    const char* name;
    const char* data_file;
    const char* cancel_when;  // the event after which the run is cancelled, or ""
    AgentError error;
};

class DriveEndings : public DriveTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(DriveEndings, EndTheRunWithTheirError) {
    const Ending& ending = GetParam();
    if (std::string_view(ending.name) == "silent") settings_.request_limit = 1500ms;
    play(std::string("data/") + ending.data_file);
    auto r = request();
    auto result = run(r, {}, ending.cancel_when);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ending.error) << result.error().display();
    EXPECT_FALSE(std::filesystem::exists(runs_.path() / r.run_id.to_string()));
}

INSTANTIATE_TEST_SUITE_P(
    Drive, DriveEndings,
    ::testing::Values(
        Ending{"silent", "fake/drive-silent.script", "",
               AgentError::internal("Codex could not start: Codex did not answer initialize in time "
                                    "(codex: cannot read config.toml)")},
        Ending{"refused_thread", "fake/drive-refused-thread.script", "",
               AgentError::internal("Codex could not open a session: Codex refused thread/start: unknown model")},
        Ending{"no_thread_id", "drive/no-thread-id.script", "", AgentError::internal("Codex did not return a session id")},
        Ending{"refused_turn", "fake/drive-refused-turn.script", "",
               AgentError::internal("Codex could not start the task: Codex refused turn/start: empty input")},
        Ending{"closed", "fake/drive-closed.script", "",
               AgentError::internal("Codex stopped unexpectedly. codex: the sandbox could not start")},
        Ending{"cancelled", "fake/drive-idle.script", "context_usage", AgentError::run_cancelled()},
        Ending{"cancelled_waiting", "fake/drive-wait.script", "approval_required", AgentError::run_cancelled()},
        Ending{"interrupted", "fake/drive-interrupted.script", "", AgentError::run_cancelled()},
        Ending{"failed", "fake/drive-failed.script", "", AgentError::provider_error("the model is overloaded")}),
    [](const auto& info) { return std::string(info.param.name); });

// Codex may repeat the URLs of its configuration, route tokens and all, in its refusals, its
// error notifications and on its standard error; the run's error keeps the rest of its words.
TEST_F(DriveTest, RouteTokensStayOutOfTheRunsErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"fake/leaky-refused.script", "Codex could not open a session: Codex refused thread/start: no provider at http://127.0.0.1:"},
        {"fake/leaky-failed.script", "MCP server at http://127.0.0.1:"},
        {"fake/leaky-closed.script", "Codex stopped unexpectedly. codex: giving up on http://127.0.0.1:"},
    };
    for (const auto& [data_file, opening] : cases) {
        SCOPED_TRACE(data_file);
        play(std::string("data/") + data_file);
        auto result = run(request());
        ASSERT_FALSE(result.has_value());
        const std::string text = result.error().display();
        EXPECT_NE(text.find(opening), std::string::npos) << text;
        // Each URL is still there, without its token.
        const bool model = std::string_view(data_file) != "fake/leaky-failed.script";
        const bool tools = std::string_view(data_file) != "fake/leaky-refused.script";
        if (model) {
            EXPECT_NE(text.find("/r/\xE2\x80\xA6/v1"), std::string::npos) << text;
        }
        if (tools) {
            EXPECT_NE(text.find("/m/\xE2\x80\xA6"), std::string::npos) << text;
        }
        // Nothing as long as a token is left: no run of 32 hex digits.
        std::size_t run_of_hex = 0, longest = 0;
        for (char c : text) {
            run_of_hex = std::isxdigit(static_cast<unsigned char>(c)) ? run_of_hex + 1 : 0;
            longest = std::max(longest, run_of_hex);
        }
        EXPECT_LT(longest, 32u) << text;
    }
}

TEST_F(DriveTest, CancellingInterruptsTheTurnOnce) {
    // Without a turn id the interrupt names an empty turn; the child never answers it.
    play("data/drive/no-turn-id.script");
    ASSERT_EQ(run(request(), {}, "context_usage").error(), AgentError::run_cancelled());
    EXPECT_EQ(written("turn/interrupt"), (std::vector<json>{json::parse(
                                             R"({"id":4,"method":"turn/interrupt","params":{"threadId":"th-1","turnId":""}})")}));

    // Cancelled while the user is asked: no answer and no interrupt reach the child.
    std::filesystem::remove(transcript_file());
    cancel_ = {};
    play("data/fake/drive-wait.script");
    ASSERT_EQ(run(request(), {}, "approval_required").error(), AgentError::run_cancelled());
    EXPECT_TRUE(replies().empty());
    EXPECT_TRUE(written("turn/interrupt").empty());
}

TEST_F(DriveTest, AClosedEventStreamEndsTheRunAsCancelled) {
    play("data/fake/drive-turn.script");
    events_.close();
    auto result = rt_.block_on(adapter().run_stream(request(), events_, cancel_));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), AgentError::run_cancelled());
}

TEST_F(DriveTest, SetUpFailuresComeBeforeTheChild) {
    auto r = request();
    r.proxy_base_url = "   ";
    EXPECT_EQ(run(r).error(), engine::no_gateway());
    r = request();
    adapter().set_binary("codex-app-server");  // a bare name is never looked up
    EXPECT_EQ(run(r).error(), AgentError::internal(std::string(kNotInstalled)));
    EXPECT_FALSE(std::filesystem::exists(transcript_file()));
}

// Which tools the tool server offers is said on stderr only when Codex debugging is on.
TEST_F(DriveTest, TheToolServersOfferIsSaidOnlyWhenDebugging) {
    for (const bool debug : {false, true}) {
        debug_ = debug;
        adapter_.reset();
        cancel_ = {};
        play("data/fake/drive-refused-thread.script");
        ::testing::internal::CaptureStderr();
        const auto result = run(request());
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(result.has_value());
        EXPECT_EQ(said.find("tool server offers") != std::string::npos, debug) << "debug " << debug << ": " << said;
        if (debug) {
            EXPECT_NE(said.find("mivo: codex: tool server offers: "), std::string::npos) << said;
        }
    }
}

// The shim adds the account's token to what Codex posts: a gateway that would carry it in the
// clear off this machine ends the run before the child starts.
TEST_F(DriveTest, APlainGatewayOffThisMachineIsRefusedBeforeTheChild) {
    for (const char* base : {"http://gateway.example/agent/v1/proxy", "http://10.1.2.3:8080"}) {
        SCOPED_TRACE(base);
        auto r = request();
        r.proxy_base_url = std::string(base) + "//";
        EXPECT_EQ(run(r).error(), engine::plain_gateway(base));
    }
    EXPECT_TRUE(seen_.empty());
    EXPECT_FALSE(std::filesystem::exists(transcript_file()));
    EXPECT_TRUE(gateway_.requests().empty());
}

// An empty Model is the OpenAI route's default whatever the provider: Codex opens its thread
// with it (and the shim sends it upstream).
TEST_F(DriveTest, AnEmptyModelOpensTheThreadWithTheRoutesDefault) {
    play("data/fake/drive-refused-thread.script");
    auto r = request();
    r.model.provider = "anthropic";
    r.model.model = "";
    ASSERT_FALSE(run(r).has_value());
    const auto threads = written("thread/start");
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0]["params"]["model"], "gpt-4o");
}

// The gateway fails Codex's model request, or is not there: Codex gives up, and the run's error
// names the gateway and the status it answered, or says that nothing answered, as every engine.
TEST_F(DriveTest, TheGatewaysFailuresEndTheRunNamingTheGatewayAndTheStatus) {
    std::ofstream(program_.path().string() + ".script")
        << "< initialize\n"
           R"(> {"id":$ID,"result":{"userAgent":"fake","codexHome":"/run/codex","platformFamily":"unix","platformOs":"linux"}})" "\n"
           "< initialized\n< thread/start\n"
           R"(> {"id":$ID,"result":{"thread":{"id":"th-1"}}})" "\n"
           "< turn/start\n"
           R"(> {"id":$ID,"result":{"turn":{"id":"tu-1","items":[],"status":"inProgress","error":null}}})" "\n"
           "@responses 1\n@done\n"
           R"(> {"method":"error","params":{"threadId":"th-1","turnId":"tu-1","error":{"message":"unexpected status 400 Bad Request: Unauthorized: token rejected","codexErrorInfo":null,"additionalDetails":null},"willRetry":false}})" "\n"
           R"(> {"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"tu-1","items":[],"status":"failed","error":null}}})" "\n";
    const std::string g = gateway_.base_url();
    const std::vector<std::pair<std::string, std::string>> json_type = {{"Content-Type", "application/json"}};
    const std::pair<ScriptedReply, std::string> cases[] = {
        {ScriptedReply::text(401, R"({"error":{"message":"Unauthorized: token rejected"}})", json_type),
         "Unauthorized: the model gateway " + g + " answered HTTP 401: Unauthorized: token rejected"},
        {ScriptedReply::text(429, R"({"error":{"message":"slow down"}})", json_type),
         "Provider rate limit exceeded: the model gateway " + g + " answered HTTP 429: slow down"},
        {ScriptedReply::text(500, "<html><head><title>Internal Server Error</title></head></html>", {{"Content-Type", "text/html"}}),
         "Provider error: the model gateway " + g + " answered HTTP 500: an HTML page titled \"Internal Server Error\""},
    };
    for (const auto& [reply, display] : cases) {
        SCOPED_TRACE(display);
        gateway_.push(reply);
        auto result = run(request());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), display);
        seen_.clear();
    }
    std::string closed;
    {
        mivo_testing::FakeModelServer gone;
        closed = gone.base_url();
    }
    auto r = request();
    r.proxy_base_url = closed;
    auto result = run(r);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().display().starts_with("Provider error: the model gateway " + closed + " could not be reached: "))
        << result.error().display();
}

TEST(CodexFailure, TheShimsKeptFailureWinsOverTheTurnsText) {
    const std::string g = "https://gw.example/agent/v1/proxy";
    EXPECT_EQ(failure(std::nullopt, "the turn failed", g), AgentError::provider_error("the turn failed"));
    const AgentError kept = failure(shim::UpstreamFailure{429, "slow down", std::nullopt}, "the turn failed", g);
    EXPECT_EQ(kept, AgentError::provider_rate_limit("the model gateway " + g + " answered HTTP 429: slow down"));
    EXPECT_EQ(failure(shim::UpstreamFailure{429, "slow down", std::nullopt}, "the turn failed", ""),
              quarle_adapter::map_provider_error("HTTP 429: slow down"));
}

TEST(CodexTools, TheRegistryOffersOnlyTheProgramsOwnExtras) {
    auto names = [](const std::vector<agent_types::ToolDefinition>& defs) {
        std::vector<std::string> out;
        for (const auto& d : defs) out.push_back(d.name);
        std::ranges::sort(out);
        return out;
    };
    const auto agent = names(mcp_tool_definitions(nullptr, "run-1", agent_types::RunMode::Agent,
                                                   std::vector<std::string>{"be brief"}, true));
    EXPECT_EQ(agent, (std::vector<std::string>{"ask_user", "progress_note", "remember", "repo_map", "symbol_search"}));
    EXPECT_TRUE(mcp_tool_definitions(nullptr, "run-1", agent_types::RunMode::Ask, std::nullopt, true).empty());
}

}  // namespace
}  // namespace agent_core::codex
