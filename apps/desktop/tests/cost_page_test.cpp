// What an agent cost, on the real page (Xvfb and a private session bus from run-headless.sh):
// Background agents says a cost priced from token counts is an estimate, and shows a cost the
// gateway reported as it is.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent_tools/fs/read.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"
#include "platform/shell/shell.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace page_test;

// A streamed answer whose last chunk carries `usage` (and whatever else the gateway adds).
mivo_testing::ScriptedReply answer(const std::string& text, const json& tail) {
    json end = {{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}};
    end.update(tail);
    return mivo_testing::ScriptedReply::stream({chunk({{"content", text}}), mivo_testing::sse_data(end.dump()),
                                                mivo_testing::sse_data("[DONE]")});
}

// Two agents on gpt-4o: the first reply reports 1,200 and 50 tokens and no cost (priced at 2.50
// and 10.00 dollars a million: $0.0035), the second reports the account's cost of $0.0120.
TEST(CostPage, BackgroundAgentsSayWhichCostIsAnEstimate) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const auto project = std::filesystem::canonical(data.path()) / "project";
    std::filesystem::create_directories(project);

    mivo_testing::FakeModelServer gateway;
    gateway.push(answer("Priced.", {{"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 50}}}}));
    gateway.push(answer("Reported.", {{"usage", {{"prompt_tokens", 1200}, {"completion_tokens", 50}}},
                                      {"mivo_usage", {{"costUsdMicros", 12000}}}}));

    RunOptions options = page_options(gateway.base_url(), {std::make_shared<agent_tools::fs::ReadFileTool>()});
    std::vector<std::string> failures;
    const int status = run_window(std::move(options), [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) failures.push_back(what);
            return ok;
        };
        auto text = [&](const std::string& script) { return eval(shell, "return " + script + ";").dump(); };
        if (!sign_in_and_trust(shell, gateway.base_url(), project, check)) return;

        // Runs `prompt` in the background to its end; the script that finds its row.
        auto run_agent = [&](const std::string& prompt, std::size_t count) -> std::optional<std::string> {
            eval(shell, "window.__mivoPage.show('chat'); document.getElementById('prompt').value = " + json(prompt).dump() +
                            "; document.getElementById('chat-background').click(); return null;");
            std::optional<agent_core::bg_agent::BgAgentRecord> agent;
            const auto end = std::chrono::steady_clock::now() + 60s;
            for (; !agent && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
                auto all = app->host->bg_agents()->list();
                if (all.size() >= count) agent = all[count - 1];
            }
            if (!check(agent.has_value(), "agent started: " + prompt)) return std::nullopt;
            eval(shell, "window.__mivoPage.show('agents'); return null;");
            const std::string row = "document.querySelector('#agents-list [data-agent=\"" + agent->id.to_string() + "\"]')";
            if (!check(wait_page(shell, row + " && " + row + ".querySelector('.agents-state').textContent === 'done'"),
                       "agent done: " + text(row + "?.textContent")))
                return std::nullopt;
            return row;
        };

        if (auto row = run_agent("Price it", 1)) {
            check(wait_page(shell, *row + ".textContent.includes('$0.0035 (estimate), 0 tool calls')"),
                  "the priced cost says it is an estimate: " + text(*row + ".textContent"));
            eval(shell, "[..." + *row + ".querySelectorAll('button')].find((b) => b.textContent === 'Details').click(); return null;");
            const std::string details = "document.getElementById('agents-details').textContent";
            check(wait_page(shell, details + ".includes('Cost: $0.0035 (estimate)')"), "details say so too: " + text(details));
        }
        if (auto row = run_agent("Report it", 2)) {
            check(wait_page(shell, *row + ".textContent.includes('$0.0120, 0 tool calls')"),
                  "the reported cost as it is: " + text(*row + ".textContent"));
            check(eval(shell, "return " + *row + ".textContent.includes('estimate');") == json(false),
                  "not called an estimate: " + text(*row + ".textContent"));
        }
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace desktop
