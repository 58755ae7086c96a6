// The Chat view with every kind of run event and the run request's choices, on the real page:
// an engine that reports a whole run (reasoning, a call's arguments, output and image while it
// runs, the context's use, a helper with its step, a process, a progress note, a hook, a
// proposed rule, the plan) and records what each run was asked; the person cancels the
// helper, switches the approvals, queues a message for the next run, accepts the rule, then runs a
// slash command and a skill with the run settings and composer choices they made.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_core/engine/agent_engine.hpp"
#include "agent_core/quarle_adapter/quarle_adapter.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"
#include "platform/runtime/race.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace page_test;
namespace ev = agent_types::events;
using agent_types::AgentEvent;
using platform::crypto::Uuid;
using platform::runtime::CancellationToken;

// Its first run reports one of each kind and waits for the test at two points: until the
// person cancels its helper, then until the test lets it end. Later runs end at once. The
// context preview is the built-in engine's own.
class ReportingEngine final : public agent_core::engine::AgentEngine {
public:
    ReportingEngine(std::shared_ptr<agent_core::engine::AgentEngine> real,
                    std::shared_ptr<agent_core::helper_tool::HelperCancels> helpers)
        : real_(std::move(real)), helpers_(std::move(helpers)) {}

    std::atomic<int> release{0};
    // The test is over: nothing is waited for any more (a failed step never hangs the program).
    std::atomic<bool> over{false};
    std::atomic<bool> helper_cancelled{false};

    agent_core::engine::RunTask run_stream(agent_types::RunRequest request, agent_core::engine::EventSender events,
                                           CancellationToken cancel) override {
        bool first;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            first = requests_.size() == 1;
        }
        const Uuid run = request.run_id;
        if (first) {
            const Uuid helper = Uuid::v4();
            const Uuid process = Uuid::v4();
            CancellationToken helper_token = cancel.child();
            auto registered = helpers_->add(run, helper, helper_token);
            for (auto& event : before_cancel(run, helper, process)) (co_await events.send(std::move(event))).ignore();
            while (!helper_token.is_cancelled() && !over.load())
                if (!(co_await platform::runtime::sleep_for(20ms, cancel))) co_return mivo::fail(agent_types::AgentError::run_cancelled());
            helper_cancelled = true;
            for (auto& event : after_cancel(helper)) (co_await events.send(std::move(event))).ignore();
            while (release.load() == 0 && !over.load())
                if (!(co_await platform::runtime::sleep_for(20ms, cancel))) co_return mivo::fail(agent_types::AgentError::run_cancelled());
            for (auto& event : at_end(run, process)) (co_await events.send(std::move(event))).ignore();
        }
        for (auto& event : ending(run)) (co_await events.send(std::move(event))).ignore();
        co_return agent_types::RunOutcome{run, 0, 0, std::nullopt};
    }

    static std::vector<AgentEvent> before_cancel(const Uuid& run, const Uuid& helper, const Uuid& process) {
        std::vector<AgentEvent> out;
        out.emplace_back(ev::ThinkingDelta{"Looking at the tests "});
        out.emplace_back(ev::ThinkingDelta{"first."});
        out.emplace_back(ev::TextDelta{"Running the tests."});
        out.emplace_back(ev::ToolInputDelta{"c1", "run_command", R"({"command":)"});
        out.emplace_back(ev::ToolStart{"c1", "run_command", json{{"command", "make test"}}});
        out.emplace_back(ev::ToolOutputDelta{"c1", "stdout", "test one ok\n"});
        out.emplace_back(ev::ToolMedia{"c1", "data:image/png;base64,iVBORw0KGgo=", "the report"});
        out.emplace_back(ev::ContextUsage{run, 12000, 200000, false, true, 180000,
                                          {{"history", "Conversation", 9000, true, std::nullopt, std::nullopt}}});
        out.emplace_back(ev::TurnComplete{Uuid::v4()});
        out.emplace_back(ev::SubagentSpawned{helper, "explorer", "Find the flaky test", std::nullopt, std::string("c1"), false,
                                             std::nullopt, std::nullopt, std::nullopt});
        out.emplace_back(ev::SubagentStep{run, helper, "s1", "grep", "flaky", "done", std::string("2 matches"), std::nullopt,
                                          std::nullopt});
        out.emplace_back(ev::ProcessStarted{run.to_string(), process, "dev server", std::string("npm run dev"), Uuid::v4(),
                                            "running", std::nullopt});
        out.emplace_back(ev::ProgressNote{run, "n1", "decision", "Keep the old parser."});
        out.emplace_back(ev::HookResult{run, "PreToolUse", std::string("c1"), "lint guard", "allowed", std::string("fine")});
        out.emplace_back(ev::RuleProposal{run, "p1", "Run make test before committing.", "project", std::nullopt,
                                          ".mivo/rules/learned.md"});
        out.emplace_back(ev::ContextWarning{150000, 200000, "The context is three quarters full."});
        out.emplace_back(ev::CompactStart{run, 150000, "threshold"});
        out.emplace_back(ev::ToolStart{"c2", "update_plan", json{{"steps", {{{"step", "Read"}, {"status", "done"}},
                                                                              {{"step", "Fix"}, {"status", "active"}}}}}});
        out.emplace_back(ev::ToolEnd{"c2", json{{"total", 2}}});
        return out;
    }
    static std::vector<AgentEvent> after_cancel(const Uuid& helper) {
        std::vector<AgentEvent> out;
        out.emplace_back(ev::SubagentComplete{helper, "It had looked at two files.", std::nullopt, false,
                                              std::string("Cancelled by the user."), 345, std::nullopt, 1, std::nullopt});
        return out;
    }
    static std::vector<AgentEvent> at_end(const Uuid& run, const Uuid& process) {
        std::vector<AgentEvent> out;
        out.emplace_back(ev::ToolEnd{"c1", json{{"stdout", "test one ok\n"}, {"exit_code", 0}}});
        out.emplace_back(ev::ProcessExited{run.to_string(), process, "dev server", std::string("npm run dev"), Uuid::v4(), "exited",
                                           0, std::nullopt, std::nullopt, std::nullopt});
        return out;
    }
    static std::vector<AgentEvent> ending(const Uuid& run) {
        std::vector<AgentEvent> out;
        out.emplace_back(ev::TextDelta{"Done."});
        out.emplace_back(ev::RunComplete{run, "stop"});
        return out;
    }

    std::vector<agent_types::ToolDefinition> tool_definitions() override { return real_->tool_definitions(); }
    boost::asio::awaitable<std::optional<agent_core::context_snapshot::ContextPreview>> context_preview(
        const agent_types::RunRequest& request) override {
        co_return co_await real_->context_preview(request);
    }
    agent_core::engine::EngineFlags capabilities() const override { return real_->capabilities(); }

    std::vector<agent_types::RunRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::shared_ptr<agent_core::engine::AgentEngine> real_;
    std::shared_ptr<agent_core::helper_tool::HelperCancels> helpers_;
    mutable std::mutex mutex_;
    std::vector<agent_types::RunRequest> requests_;
};

struct ChatRunPageTest : ::testing::Test {
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        project = std::filesystem::canonical(data.path()) / "project";
        put_file(project / ".mivo/commands/review.md", "---\ndescription: Review a file\nargument-hint: <file>\n---\nReview $ARGUMENTS carefully.\n");
        put_file(project / ".mivo/skills/tidy/SKILL.md", "---\nname: tidy\ndescription: Tidy the code\n---\nTidy every file you touch.\n");
    }
    mivo_testing::TempDir data;
    std::filesystem::path project;
    mivo_testing::FakeModelServer gateway;
};

TEST_F(ChatRunPageTest, EveryEventKindIsShownAndTheRunRequestCarriesWhatThePersonChose) {
    std::shared_ptr<ReportingEngine> engine;
    RunOptions options = page_options(gateway.base_url(), {});
    options.parts.builtin = [&engine](const agent_host::EngineDeps& deps) {
        auto real = std::make_shared<agent_core::quarle_adapter::QuarleAdapter>(std::make_shared<agent_tools::ToolRegistry>(),
                                                                                deps.approvals, deps.trust, deps.session);
        engine = std::make_shared<ReportingEngine>(real, deps.helper_cancels);
        return agent_host::BuiltinEngine{engine, {}};
    };
    std::vector<std::string> failures;
    auto check = [&failures](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
        return ok;
    };
    const int status = run_window(std::move(options), [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
        // However the steps go, the engine stops waiting once they are over.
        struct Over {
            ReportingEngine* engine;
            ~Over() { if (engine) engine->over = true; }
        } over{engine.get()};
        auto eval = [&shell](const std::string& body) { return page_test::eval(shell, body); };
        auto wait = [&shell](const std::string& condition) { return wait_page(shell, condition); };
        auto log = [&eval] { return eval("return document.getElementById('log').textContent;").dump(); };
        if (!sign_in_and_trust(shell, gateway.base_url(), project, check)) return;

        // Settings: what every run is sent.
        eval("const v = (id, x) => { document.getElementById(id).value = x; }; v('run-context-window', '100000'); "
             "document.getElementById('run-auto-compact').checked = false; v('run-compact-at', '70'); v('run-compression', '0.5'); "
             "v('run-helpers', '3'); document.getElementById('run-direct').checked = true; "
             "document.getElementById('run-settings-save').click(); return null;");
        check(wait("document.getElementById('run-settings-note').textContent.startsWith('Saved')"), "run settings saved");
        // A helpers' limit the engines do not take is refused with its reason.
        eval("document.getElementById('run-helpers').value = '40'; document.getElementById('run-settings-save').click(); return null;");
        check(wait("document.getElementById('run-settings-note').textContent.includes('from 1 to 12')"), "bad helpers' limit refused");
        eval("document.getElementById('run-helpers').value = '3'; document.getElementById('run-settings-save').click(); return null;");

        // gpt-4o on the built-in engine takes no effort but has the fast tier: the composer says so.
        check(wait("document.getElementById('chat-effort').disabled && !document.getElementById('chat-fast').disabled && "
                   "document.getElementById('chat-choices-note').textContent.includes('GPT-6')"), "gpt-4o: no effort, fast offered");
        eval("document.getElementById('nav-chat').click(); const f = document.getElementById('chat-fast'); f.checked = true; "
             "f.dispatchEvent(new Event('change', { bubbles: true })); "
             "document.getElementById('prompt').value = 'Fix the tests'; document.getElementById('composer').requestSubmit(); return null;");

        // While it runs: reasoning folded, the call's live output and image, the meter, the helper.
        check(wait("document.querySelector('#log .msg.helper[data-state=\"running\"] .helper-cancel')"), "helper shown: " + log());
        check(wait("document.querySelector('#log .msg.thinking')?.textContent.includes('Looking at the tests first.') && "
                   "!document.querySelector('#log .msg.thinking').open"), "reasoning shown, folded");
        check(wait("document.querySelector('#log .msg.tool[data-tool-call-id=\"c1\"] .tool-live')?.textContent.includes('test one ok')"),
              "output shown while the command runs");
        check(wait("document.querySelector('#log .msg.tool[data-tool-call-id=\"c1\"] img.tool-media')?.src.startsWith('data:image/png')"),
              "image shown in its row");
        check(wait("document.getElementById('chat-context-text').textContent.includes('12,000 of 200,000')"), "context meter");
        check(wait("document.getElementById('run-state').textContent.includes('1 turn')"), "turns counted");
        for (const char* text : {"grep flaky — done: 2 matches", "Process dev server (npm run dev): still running",
                                 "Progress note — Decision: Keep the old parser.", "Hook lint guard (PreToolUse): allowed — fine",
                                 "The context is three quarters full.", "Compacting the context (150,000 tokens, threshold)"})
            check(wait("document.getElementById('log').textContent.includes(" + json(text).dump() + ")"), std::string("shown: ") + text);

        // The person cancels the helper, switches the approvals and sends a message for after the run.
        eval("document.querySelector('#log .msg.helper .helper-cancel').click(); return null;");
        check(wait("document.querySelector('#log .msg.helper[data-state=\"failed\"]')?.textContent.includes('345 tokens')"),
              "helper ended with its cost: " + log());
        check(engine && engine->helper_cancelled.load(), "helper cancelled in the program");
        check(wait("!document.getElementById('chat-level-label').hidden"), "approvals switch shown while running");
        eval("const s = document.getElementById('chat-level'); s.value = 'auto'; s.dispatchEvent(new Event('change')); return null;");
        check(wait("document.getElementById('log').textContent.includes('Approvals for this run: Automatic from now on.')"),
              "approvals switched: " + log());
        eval("document.getElementById('prompt').value = 'Skip the slow tests'; document.getElementById('composer').requestSubmit(); "
             "return null;");
        check(wait("document.getElementById('chat-queued').textContent === 'Queued for the next run: Skip the slow tests'"),
              "message queued for the next run");

        // The proposed rule, accepted, goes into the project's rules file; a rules file that does
        // not read whole as text is left as it is, and one that does keeps what it had.
        const std::filesystem::path rules = project / ".mivo/rules/learned.md";
        put_file(rules, "# Rules\n- Keep \xff lines short.\n");
        eval("document.querySelector('#log .msg.rule .rule-accept').click(); return null;");
        check(wait("document.querySelector('#log .msg.rule')?.textContent.includes('Not added: .mivo/rules/learned.md could not "
                   "be read whole as text')"), "unreadable rules file refused: " + log());
        check(file_bytes(rules) == "# Rules\n- Keep \xff lines short.\n", "unreadable rules file left as it was: " + file_bytes(rules));
        put_file(rules, "# Rules\n- Keep lines short.\n");
        check(wait("!document.querySelector('#log .msg.rule .rule-accept').disabled"), "rule offered again");
        eval("document.querySelector('#log .msg.rule .rule-accept').click(); return null;");
        check(wait("document.querySelector('#log .msg.rule[data-state=\"accepted\"]')"), "rule accepted: " + log());
        check(file_bytes(rules) == "# Rules\n- Keep lines short.\n- Run make test before committing.\n", "rule written: " + file_bytes(rules));

        engine->release = 1;
        // The message queued meanwhile goes as the next run once the first has ended.
        check(eventually([&] { return engine->requests().size() >= 2; }), "queued message run");
        check(wait("!document.getElementById('send').disabled"), "first run and the queued one ended");
        check(wait("document.getElementById('log').textContent.includes('Process dev server (npm run dev): ended with exit code 0')"),
              "process end shown");
        check(wait("document.querySelector('#log .msg.tool[data-tool-call-id=\"c1\"] .tool-output')?.textContent.includes('test one ok')"),
              "output kept in the finished row");

        // Between runs the meter shows what the next run would carry.
        eval("document.getElementById('chat-context').click(); return null;");
        check(wait("document.getElementById('chat-context-text').textContent.startsWith('Next run:') && "
                   "document.getElementById('chat-context-detail').textContent.includes('tokens')"),
              "context preview: " + eval("return document.getElementById('chat-context-detail').textContent;").dump());

        // "/" offers the project's command and skill; the command is chosen from the list.
        eval("const p = document.getElementById('prompt'); p.value = '/'; p.dispatchEvent(new Event('input')); return null;");
        check(wait("document.querySelector('#chat-slash li[data-name=\"review\"][data-kind=\"command\"]') && "
                   "document.querySelector('#chat-slash li[data-name=\"tidy\"][data-kind=\"skill\"]')"), "slash list offered");
        eval("const p = document.getElementById('prompt'); p.value = '/rev'; p.dispatchEvent(new Event('input')); return null;");
        check(wait("document.querySelectorAll('#chat-slash li').length === 1"), "slash list filtered");
        eval("document.querySelector('#chat-slash li').dispatchEvent(new MouseEvent('mousedown', { bubbles: true })); return null;");
        check(wait("document.getElementById('prompt').value === '/review '"), "command chosen");
        eval("const p = document.getElementById('prompt'); p.value += 'src/a.c'; document.getElementById('composer').requestSubmit(); "
             "return null;");
        check(eventually([&] { return engine->requests().size() >= 3; }), "command run");
        check(wait("!document.getElementById('send').disabled"), "command run ended");

        // A newer model takes an effort: chosen, it goes with the skill's run.
        eval("document.getElementById('model').value = 'gpt-6'; document.getElementById('save-model').click(); return null;");
        check(wait("!document.getElementById('chat-effort').disabled"), "gpt-6: effort offered");
        eval("const e = document.getElementById('chat-effort'); e.value = 'high'; e.dispatchEvent(new Event('change', { bubbles: true })); "
             "document.getElementById('prompt').value = '/tidy the parser'; document.getElementById('composer').requestSubmit(); "
             "return null;");
        check(eventually([&] { return engine->requests().size() >= 4; }), "skill run");
        check(wait("!document.getElementById('send').disabled"), "skill run ended");

        // The composer says what is sent where it is not what was chosen: "Think harder" raises Low.
        eval("const e = document.getElementById('chat-effort'); e.value = 'low'; const t = document.getElementById('chat-thorough'); "
             "t.checked = true; t.dispatchEvent(new Event('change', { bubbles: true })); return null;");
        check(wait("document.getElementById('chat-choices-note').textContent.includes('Think harder sends High effort in place of Low.')"),
              "think harder's level said: " + eval("return document.getElementById('chat-choices-note').textContent;").dump());
        // Claude Agent calls the Anthropic route whatever the provider: the model decides. A model
        // that takes Extra high is sent it as chosen.
        eval("document.getElementById('engine').value = 'claude-code'; document.getElementById('provider').value = 'openai'; "
             "document.getElementById('model').value = 'claude-opus-4-7'; "
             "document.getElementById('save-model').click(); return null;");
        check(wait("!document.getElementById('chat-effort').disabled && document.querySelector('#chat-effort option[value=\"xhigh\"]')"),
              "Claude Agent with the OpenAI provider: effort offered");
        eval("const t = document.getElementById('chat-thorough'); t.checked = false; const e = document.getElementById('chat-effort'); "
             "e.value = 'xhigh'; e.dispatchEvent(new Event('change', { bubbles: true })); return null;");
        check(wait("document.getElementById('chat-effort').value === 'xhigh' && "
                   "!document.getElementById('chat-choices-note').textContent.includes('effort')"),
              "Extra high sent as chosen: " + eval("return document.getElementById('chat-choices-note').textContent;").dump());
        // One that takes up to High: the list ends there, and the kept Extra high is said to go as High.
        eval("document.getElementById('model').value = 'claude-sonnet-4-6'; document.getElementById('save-model').click(); return null;");
        check(wait("!document.querySelector('#chat-effort option[value=\"xhigh\"]') && document.getElementById('chat-effort').value === 'high' && "
                   "document.getElementById('chat-choices-note').textContent.startsWith("
                   "'Claude Agent sends High effort: claude-sonnet-4-6 does not take Extra high.')"),
              "what goes to claude-sonnet-4-6 said: " + eval("return document.getElementById('chat-choices-note').textContent;").dump());
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    ASSERT_TRUE(engine);
    const auto requests = engine->requests();
    ASSERT_EQ(requests.size(), 4u);

    // Every run: the settings made in Settings and the composer.
    for (const auto& r : requests) {
        EXPECT_EQ(r.context_window, 100000u);
        EXPECT_TRUE(r.context_window_configured);
        EXPECT_FALSE(r.auto_compact);
        EXPECT_EQ(r.auto_compact_threshold_pct, 70);
        EXPECT_EQ(r.compression_ratio, 0.5f);
        ASSERT_TRUE(r.helper_limits);
        EXPECT_EQ(r.helper_limits->max_helpers, 3);
        EXPECT_TRUE(r.direct_routing);
        EXPECT_EQ(r.speed, "fast");
    }
    EXPECT_FALSE(requests[0].reasoning_effort) << "gpt-4o takes no effort";
    EXPECT_TRUE(requests[0].progress_notes.empty());
    EXPECT_FALSE(requests[0].live_plan);

    EXPECT_EQ(requests[1].prompt, "Skip the slow tests") << "the message sent during the first run is the next run";

    // The command: its name and arguments, expanded by the program; the plan and the note of
    // the first run carried into it.
    const auto& command = requests[2];
    ASSERT_TRUE(command.invoked_command);
    EXPECT_EQ(command.invoked_command->name, "review");
    EXPECT_EQ(command.invoked_command->args, "src/a.c");
    EXPECT_NE(command.prompt.find("Review src/a.c carefully."), std::string::npos) << command.prompt;
    EXPECT_EQ(command.progress_notes, std::vector<std::string>{"decision: Keep the old parser."});
    ASSERT_TRUE(command.live_plan);
    ASSERT_EQ(command.live_plan->size(), 2u);
    EXPECT_EQ((*command.live_plan)[1].title, "Fix");
    EXPECT_EQ((*command.live_plan)[1].status, "active");

    // The skill: applied to the request that follows its name, with the effort chosen.
    const auto& skill = requests[3];
    EXPECT_EQ(skill.invoked_skill, "tidy");
    EXPECT_NE(skill.prompt.find("Tidy every file you touch."), std::string::npos) << skill.prompt;
    EXPECT_NE(skill.prompt.find("the parser"), std::string::npos);
    EXPECT_EQ(skill.reasoning_effort, "high");
    EXPECT_FALSE(skill.invoked_command);
}

}  // namespace
}  // namespace desktop
