// A background agent's limits, set on the real page (Xvfb and a private session bus from
// run-headless.sh): the composer's limit fields refuse what is not an amount, in words, and a
// run started in the background carries what they hold.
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

// Drives the real page through one round of refused limits and one accepted run, with a scripted
// model server answering in place of a real one. The order matters: the agent list has to be empty
// after the refusals, because the first record found later is taken to be the accepted run. That
// run is then checked twice, in the host's own record and in what the agents page shows.
TEST(LimitsPage, ABackgroundAgentRunsUnderTheLimitsTyped) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // canonical() fails on a path that does not exist, so it resolves the temporary directory
    // first and the folder still to be created is appended after.
    const auto project = std::filesystem::canonical(data.path()) / "project";
    std::filesystem::create_directories(project);

    mivo_testing::FakeModelServer gateway;
    gateway.push(turn({{"content", "Done."}}, "stop"));

    RunOptions options = page_options(gateway.base_url(), {std::make_shared<agent_tools::fs::ReadFileTool>()});
    std::vector<std::string> failures;
    const int status = run_window(std::move(options), [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        // Hands the result back, so a step that later ones depend on can return early, while other
        // failures are only collected and reported together after the window has closed.
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) failures.push_back(what);
            return ok;
        };
        auto text = [&](const std::string& script) { return eval(shell, "return " + script + ";").dump(); };
        if (!sign_in_and_trust(shell, gateway.base_url(), project, check)) return;
        // Each value goes through json().dump(), which makes it a quoted script literal; an empty
        // string therefore clears its field. All the fields are set again on every call, so
        // nothing carries over from the previous attempt.
        auto fill = [&](const std::string& cost, const std::string& steps, const std::string& minutes) {
            eval(shell, "window.__mivoPage.show('chat'); document.getElementById('prompt').value = 'Look around';"
                        "document.getElementById('limit-cost').value = " + json(cost).dump() + ";"
                        "document.getElementById('limit-steps').value = " + json(steps).dump() + ";"
                        "document.getElementById('limit-minutes').value = " + json(minutes).dump() + ";"
                        "document.getElementById('chat-background').click(); return null;");
        };
        const std::string status_line = "document.getElementById('status').textContent";
        check(eval(shell, "return document.getElementById('limit-cost').value + ' ' + document.getElementById('limit-steps').value;") ==
                  json("2.00 60"),
              "the usual limits are shown");

        // Refused in words; nothing starts and the request stays typed.
        const struct {
            // Each row spoils a single field, so the words show which one was refused. The first
            // two leave the minutes blank and still expect the complaint about cost or steps.
            const char* cost;
            const char* steps;
            const char* minutes;
            const char* words;
        } refused[] = {
            {"two", "60", "", "The cost limit must be an amount in dollars above 0"},
            {"2.00", "1.5", "", "The tool call limit must be a whole number above 0"},
            {"2.00", "60", "-3", "The time limit must be a number of minutes above 0"},
        };
        // The three messages differ, so one left over from the previous row cannot satisfy the
        // wait.
        for (const auto& r : refused) {
            fill(r.cost, r.steps, r.minutes);
            check(wait_page(shell, status_line + ".includes(" + json(r.words).dump() + ")"),
                  std::string("refused: ") + r.words + " / " + text(status_line));
        }
        check(app->host->bg_agents()->list().empty(), "no agent started by a refused limit");
        check(eval(shell, "return document.getElementById('prompt').value;") == json("Look around"), "the request stays typed");

        fill("0.50", "5", "1.5");
        std::optional<agent_core::bg_agent::BgAgentRecord> agent;
        const auto end = std::chrono::steady_clock::now() + 60s;
        // The agent appears some time after the click, so the list is polled every 20 ms for up to
        // 60 s.
        for (; !agent && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
            auto all = app->host->bg_agents()->list();
            if (!all.empty()) agent = all.front();
        }
        if (!check(agent.has_value(), "agent started")) return;
        // The record holds other units than the fields: 0.50 dollars is 500000 millionths, and 1.5
        // minutes is 90 seconds. The 5 steps stay as typed.
        check(agent->limits == agent_types::RunLimits{500000, 5, 90}, "the typed limits: " + agent_types::to_json_text(agent->limits));
        eval(shell, "window.__mivoPage.show('agents'); return null;");
        // This is script text, not an element: every use looks the row up afresh, so it still
        // works if the list is redrawn.
        const std::string row = "document.querySelector('#agents-list [data-agent=\"" + agent->id.to_string() + "\"]')";
        if (!check(wait_page(shell, row), "agent listed")) return;
        eval(shell, "[..." + row + ".querySelectorAll('button')].find((b) => b.textContent === 'Details').click(); return null;");
        const std::string details = "document.getElementById('agents-details').textContent";
        check(wait_page(shell, details + ".includes('Limits: cost $0.5000, 5 tool calls, 90 s')"), "details show them: " + text(details));
        check(wait_page(shell, row + ".querySelector('.agents-state').textContent === 'done'"), "agent done: " + text(row + ".textContent"));
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace desktop
