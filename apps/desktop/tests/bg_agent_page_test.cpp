// Background agents on the real page (Xvfb and a private session bus from run-headless.sh): an
// agent started with "Run in background" that asks for an approval and a question, answered
// from Background agents with Chat's cards, and a hidden program that ends by itself once the
// agent it waited for was answered and ended.
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent_core/auth/auth_store.hpp"
#include "agent_core/quarle_adapter/quarle_adapter.hpp"
#include "agent_tools/ask_user.hpp"
#include "agent_tools/fs/write.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/shell/shell.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace page_test;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first agent asks to write a file and then asks a question; both are answered from
// Background agents (the question after a reload, read back from the agent's events), and it
// ends done, shown in words. The second waits for an approval while the window is closed: the
// program hides, the answer from the page lets the agent end, and the program ends by itself.
TEST(BgAgentPage, AWaitingAgentIsAnsweredFromBackgroundAgentsAndAHiddenProgramThenEnds) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const auto project = std::filesystem::canonical(data.path()) / "project";
    std::filesystem::create_directories(project);

    mivo_testing::FakeModelServer gateway;
    gateway.push(tool_call("call_w", "write_file", {{"path", "notes.txt"}, {"content", "written in the background\n"}}));
    json question = {{"header", "Colour"},
                     {"question", "Which colour?"},
                     {"options", json::array({json{{"label", "Blue"}}, json{{"label", "Green"}}})},
                     {"multiSelect", false}};
    gateway.push(tool_call("call_q", "ask_user", {{"questions", json::array({question})}}));
    gateway.push(turn({{"content", "All done."}}, "stop"));
    gateway.push(tool_call("call_h", "write_file", {{"path", "hidden.txt"}, {"content", "while hidden\n"}}));
    gateway.push(turn({{"content", "Written."}}, "stop"));

    RunOptions options = page_options(gateway.base_url(), {std::make_shared<agent_tools::fs::WriteFileTool>(),
                                                           std::make_shared<agent_tools::AskUserTool>()});
    std::thread driver;
    std::vector<std::string> failures;
    std::atomic<bool> ended{false};
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        driver = std::thread([&shell, &failures, &gateway, &ended, app, project] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            auto text = [&](const std::string& script) { return eval(shell, "return " + script + ";").dump(); };
            auto done = [&] { shell.post([&shell] { shell.exit(0); }); };
            if (!sign_in_and_trust(shell, gateway.base_url(), project, check)) return done();

            auto in_background = [&](const std::string& prompt) {
                eval(shell, "window.__mivoPage.show('chat'); document.getElementById('prompt').value = " + json(prompt).dump() +
                                "; document.getElementById('chat-background').click(); return null;");
            };
            auto agent_row = [&](const agent_core::bg_agent::BgAgentRecord& a) {
                return "document.querySelector('#agents-list [data-agent=\"" + a.id.to_string() + "\"]')";
            };
            // The agent that made the manager's list `count` long.
            auto started = [&](std::size_t count) -> std::optional<agent_core::bg_agent::BgAgentRecord> {
                const auto end = std::chrono::steady_clock::now() + 60s;
                for (; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
                    auto all = app->host->bg_agents()->list();
                    if (all.size() >= count) return all[count - 1];
                }
                return std::nullopt;
            };

            // ---- the first agent: an approval, then a question ----
            in_background("Write the notes");
            auto first = started(1);
            if (!check(first.has_value(), "agent started")) return done();
            const std::string row = agent_row(*first);
            const std::string mark = "document.getElementById('nav-agents-mark')";
            // Heard on any view: the side panel marks it, and the notice reaches the page.
            check(wait_page(shell, "!" + mark + ".hidden && " + mark + ".textContent === '1'"),
                  "the side panel marks a waiting agent: " + text(mark + ".outerHTML"));
            check(wait_page(shell, "document.getElementById('status').textContent.includes("
                                   "'Background agent needs you: Write the notes. It is waiting for your approval.')"),
                  "the notice reached the page: " + text("document.getElementById('status').textContent"));
            eval(shell, "window.__mivoPage.show('agents'); return null;");
            const std::string approval = row + ".querySelector('.card.approval')";
            if (!check(wait_page(shell, row + " && " + approval), "approval card shown: " + text(row + "?.textContent")))
                return done();
            check(wait_page(shell, row + ".textContent.includes('waiting for approval')"), "state in words: " + text(row + ".textContent"));
            check(wait_page(shell, approval + ".textContent.includes('Allow write_file?') && " + approval +
                                       ".querySelector('.diff-add')?.textContent.includes('written in the background')"),
                  "the card shows the change: " + text(approval + ".textContent"));
            eval(shell, "[..." + approval + ".querySelectorAll('button')].find((b) => b.textContent === 'Allow').click(); return null;");

            const std::string question_card = row + ".querySelector('.card.question input[value=Green]')";
            if (!check(wait_page(shell, row + " && " + question_card), "question card shown: " + text(row + "?.textContent")))
                return done();
            check(read_file(project / "notes.txt") == "written in the background\n", "the approved write ran");
            check(wait_page(shell, row + ".querySelector('.agents-state').textContent === 'waiting for your answer'"),
                  "question state in words: " + text(row + ".textContent"));
            check(wait_page(shell, "!" + mark + ".hidden && " + mark + ".textContent === '1'"), "the side panel marks the question");
            // A reload forgets what the page heard: the question is read back from the agent's events.
            eval(shell, "window.__beforeReload = true; return null;");
            shell.post([&shell] { shell.main_window()->reload(); });
            check(wait_page(shell, "window.__mivoPage && !window.__beforeReload"), "reloaded");
            check(wait_page(shell, "!" + mark + ".hidden && " + mark + ".textContent === '1'"), "marked after the reload");
            eval(shell, "window.__mivoPage.show('agents'); return null;");
            if (check(wait_page(shell, row + " && " + question_card), "question card shown after the reload")) {
                eval(shell, question_card + ".click(); [..." + row +
                                ".querySelectorAll('.card.question button')].find((b) => b.textContent === 'Answer').click(); return null;");
            }
            check(wait_page(shell, row + " && " + row + ".querySelector('.agents-state').textContent === 'done'"),
                  "the agent ended done: " + text(row + "?.textContent"));
            auto asked = gateway.requests();
            check(asked.size() == 3 && asked[2].body.find("Green") != std::string::npos, "the answer went back to the model");
            check(wait_page(shell, mark + ".hidden"), "no mark once nothing waits");
            check(wait_page(shell, "!" + row + ".querySelector('.card')"), "no card once answered");
            // Words, not raw data: two tool calls, a cost in dollars, local times.
            check(wait_page(shell, row + ".textContent.includes('2 tool calls') && /\\$\\d+\\.\\d{2}/.test(" + row + ".textContent)"),
                  "counts in words: " + text(row + ".textContent"));
            eval(shell, "[..." + row + ".querySelectorAll('button')].find((b) => b.textContent === 'Details').click(); return null;");
            const std::string details = "document.getElementById('agents-details').textContent";
            if (check(wait_page(shell, details + ".includes('State: done')"), "details shown: " + text(details))) {
                const auto record = app->host->bg_agents()->get(first->id);
                const std::string created = record ? std::to_string(record->created_at) : "0";
                check(eval(shell, "return " + details + ".includes('Queued: ' + new Date(" + created + ").toLocaleString());") ==
                          json(true), "a local time: " + text(details));
                check(eval(shell, "return /costUsdMicros|createdAt|awaiting_|\\b1[0-9]{12}\\b/.test(" + details + ");") == json(false),
                      "no raw keys, states or epoch times: " + text(details));
                check(eval(shell, "return " + details + ".includes('Tool calls: 2') && " + details + ".includes('Started by: you');") ==
                          json(true), "details in words: " + text(details));
            }

            // ---- the second agent: waiting while the window is closed ----
            in_background("Write while hidden");
            auto second = started(2);
            if (!check(second && second->id != first->id, "second agent started")) return done();
            const std::string hidden_row = agent_row(*second);
            const std::string hidden_card = hidden_row + ".querySelector('.card.approval')";
            eval(shell, "window.__mivoPage.show('agents'); return null;");
            if (!check(wait_page(shell, hidden_row + " && " + hidden_card), "second approval card shown")) return done();
            eval(shell, "document.getElementById('window-close').click(); return null;");
            const auto hide_end = std::chrono::steady_clock::now() + 60s;
            bool hidden = false;
            while (!hidden && std::chrono::steady_clock::now() < hide_end) {
                hidden = on_main(shell, [&shell] { return shell.main_window() != nullptr && !shell.main_window()->is_visible(); });
                if (!hidden) std::this_thread::sleep_for(20ms);
            }
            if (!check(hidden && g_hidden_for_run.load(), "hidden by the close while the agent waits")) return done();
            // The answer is the last work: once the agent ends, the program ends by itself.
            eval(shell, "[..." + hidden_card + ".querySelectorAll('button')].find((b) => b.textContent === 'Allow').click(); return null;");
            const auto end = std::chrono::steady_clock::now() + 120s;
            while (!ended.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
            if (!check(ended.load(), "the hidden program ended by itself")) shell.post([&shell] { shell.exit(3); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    ended.store(true);
    if (driver.joinable()) driver.join();
    g_hidden_for_run.store(false);  // process-wide: the next test's program starts shown
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(project / "hidden.txt"), "while hidden\n");
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace desktop
