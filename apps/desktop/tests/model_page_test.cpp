// The Model setting left empty, on the real page: Settings shows the default the program fills
// in for the chosen engine and provider as the field's placeholder, and a run against a fake
// gateway that needs a model asks for that default, the chat naming the engine and model.
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_core/auth/auth_store.hpp"
#include "agent_core/quarle_adapter/quarle_adapter.hpp"
#include "agent_tools/registry.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace page_test;

// Chooses `value` in the select `id` as the user does, so its change is heard.
std::string choose(std::string_view id, std::string_view value) {
    return fmt::format("{{ const s = document.getElementById('{}'); s.value = '{}'; "
                       "s.dispatchEvent(new Event('change')); }}",
                       id, value);
}

TEST(ModelPage, AnEmptyModelShowsAndRunsTheEnginesDefault) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    mivo_testing::FakeModelServer gateway;
    gateway.push(turn({{"content", "Answered."}}, "stop"));

    RunOptions options = page_options(gateway.base_url(), {});
    options.parts.claude_agent = desktop::claude_agent_engine;
    std::vector<std::string> failures;
    std::thread driver;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>&) {
        driver = std::thread([&shell, &failures, &gateway] {
            auto check = [&](bool ok, const std::string& what) {
                if (!ok) failures.push_back(what);
                return ok;
            };
            const std::string placeholder = "document.getElementById('model').placeholder";
            auto placeholder_is = [&](std::string_view model) {
                return wait_page(shell, placeholder + " === '" + std::string(model) + "'");
            };
            auto shown = [&] { return eval(shell, "return " + placeholder + ";").dump(); };
            if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) {
                shell.post([&shell] { shell.exit(0); });
                return;
            }
            // The settings' defaults: the built-in engine on the Anthropic route.
            check(placeholder_is("claude-sonnet-4-6"), "Anthropic default: " + shown());
            eval(shell, choose("provider", "google") + " return null;");
            check(placeholder_is("gemini-3.1-pro-preview"), "Gemini default: " + shown());
            eval(shell, choose("provider", "xai") + " return null;");
            check(placeholder_is("gpt-4o"), "xAI default: " + shown());
            // The external engines ask one route whatever the provider.
            eval(shell, choose("provider", "google") + choose("engine", "claude-code") + " return null;");
            check(placeholder_is("claude-sonnet-4-6"), "Claude Agent default: " + shown());
            eval(shell, choose("engine", "codex") + " return null;");
            check(placeholder_is("gpt-4o"), "Codex default: " + shown());
            // A local server has no default of ours.
            eval(shell, choose("road", "ollama") + " return null;");
            check(placeholder_is(""), "no default on a local server: " + shown());
            eval(shell, choose("road", "gateway") + " return null;");

            // Signed in, the built-in engine on the OpenAI route with the Model left empty.
            eval(shell, "document.getElementById('access').value = 'tok-page'; "
                        "document.getElementById('refresh').value = 'ref-page'; "
                        "document.getElementById('set-tokens').click(); return null;");
            check(wait_page(shell, "document.getElementById('account').textContent === 'Signed in'"), "signed in");
            eval(shell, choose("engine", "quarle") + choose("provider", "openai") +
                            "document.getElementById('model').value = ''; document.getElementById('gateway').value = " +
                            json(gateway.base_url()).dump() + "; document.getElementById('save-model').click(); return null;");
            const std::string log = "document.getElementById('log').textContent";
            auto log_text = [&] { return eval(shell, "return " + log + ";").dump(); };
            // A chat: no project folder is chosen here.
            eval(shell, "document.getElementById('nav-chat').click(); document.getElementById('mode').value = 'chat'; "
                        "document.getElementById('prompt').value = 'hello'; "
                        "document.getElementById('composer').requestSubmit(); return null;");
            check(wait_page(shell, log + ".includes('Answered.')"), "run answered: " + log_text());
            check(wait_page(shell, "!document.getElementById('send').disabled"), "run ended");
            check(eval(shell, "return [...document.querySelectorAll('#log .msg.note')].map((n) => n.textContent);")
                          .dump()
                          .find("\"Vask \xC2\xB7 gpt-4o\"") != std::string::npos,
                  "engine and model line: " + log_text());
            const auto sent = gateway.requests();
            if (check(sent.size() == 1, "one model request")) {
                const json body = json::parse(sent[0].body, nullptr, false);
                const json model = body.is_object() && body.contains("model") ? body["model"] : json();
                check(model == json("gpt-4o"), "the request's model: " + model.dump());
            }

            // Claude Agent, not installed here: the line still says what the run would use.
            eval(shell, choose("engine", "claude-code") + "document.getElementById('save-model').click(); "
                        "document.getElementById('prompt').value = 'again'; "
                        "document.getElementById('composer').requestSubmit(); return null;");
            check(wait_page(shell, log + ".includes('Claude Agent \xC2\xB7 claude-sonnet-4-6')"),
                  "Claude Agent line: " + log_text());
            check(wait_page(shell, "!document.getElementById('send').disabled"), "Claude Agent run ended");
            shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace desktop
