// Helpers chosen in Settings: a run of the built-in engine is offered the `agent` tool, the
// model's call to it runs a helper on the gateway, and the helper's answer reaches the model.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace page_test;

// True when a chat request body lists a function tool named "agent", as in
// {"tools":[{"function":{"name":"agent"}}]}. A missing "tools", "function" or "name" falls back to
// an empty default and counts as no match.
bool offers_agent_tool(const std::string& body) {
    // With exceptions off, malformed JSON gives a discarded value, which the object test below
    // turns into false.
    const json request = json::parse(body, nullptr, false);
    if (!request.is_object()) return false;
    // value() throws on anything but an object, so each entry is tested before it is read.
    for (const auto& tool : request.value("tools", json::array()))
        if (tool.is_object() && tool.value("function", json::object()).value("name", "") == "agent") return true;
    return false;
}

TEST(HelpersPage, ARunOffersTheAgentToolOnceHelpersAreOnAndTheHelpersAnswerReachesTheModel) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // canonical() needs a path that exists, so it resolves the temp folder before "project" is
    // added and created.
    const auto project = std::filesystem::canonical(data.path()) / "project";
    std::filesystem::create_directories(project);
    mivo_testing::FakeModelServer gateway;
    // The run's first turn hands a question to an explore helper; the helper answers in one
    // turn of its own; the run then ends.
    gateway.push(tool_call("call-help", "agent",
                           {{"description", "find the entry point"}, {"prompt", "Which file starts the program?"},
                            {"subagent_type", "explore"}}));
    // Pushed in the order the requests are checked below: the run's first turn, the helper's only
    // turn, the run's last turn.
    gateway.push(turn({{"content", "HELPER-FOUND main.cpp"}}, "stop"));
    gateway.push(turn({{"content", "The helper found it."}}, "stop"));

    std::vector<std::string> failures;
    // Records a failure instead of asserting, and returns the result so that a step can stop on
    // it.
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
        return ok;
    };
    RunOptions options = page_options(gateway.base_url(), {});
    options.parts.builtin = builtin_engine;
    const int status = run_window(std::move(options), [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
        if (!sign_in_and_trust(shell, gateway.base_url(), project, check)) return;
        // Compared with JSON false, so a null result does not pass as "off". The click below
        // toggles the box and relies on this start.
        check(eval(shell, "return document.getElementById('settings-helpers').checked;") == json(false), "off at first");
        eval(shell, "window.__mivoPage.show('settings'); document.getElementById('settings-helpers').click(); "
                    "window.__mivoPage.show('chat'); return null;");
        // requestSubmit() fires the form's submit event, which submit() would skip.
        eval(shell, "document.getElementById('prompt').value = 'where does it start?'; "
                    "document.getElementById('composer').requestSubmit(); return null;");
        // This text is in the third scripted reply only, so seeing it means the helper's turn is
        // over.
        check(wait_page(shell, "document.getElementById('log').textContent.includes('The helper found it.')"),
              "the run ended: " + eval(shell, "return document.getElementById('log').textContent;").dump());
        check(eval(shell, "return JSON.parse(localStorage.getItem('mivo.page')).helpers;") == json(true), "the choice is kept");
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    const auto requests = gateway.requests();
    // Stops the test here on a wrong count, since the lines below index all three requests.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(offers_agent_tool(requests[0].body)) << "the run is offered the agent tool";
    EXPECT_NE(requests[1].body.find("Which file starts the program?"), std::string::npos) << "the helper is asked";
    // The marker comes from the helper's scripted reply, so here it must have been carried back.
    EXPECT_NE(requests[2].body.find("HELPER-FOUND main.cpp"), std::string::npos) << "the helper's answer reaches the model";
}

}  // namespace
}  // namespace desktop
