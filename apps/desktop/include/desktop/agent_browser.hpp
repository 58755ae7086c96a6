#pragma once
// The agents' side of the in-app browser. AgentBrowser is the program-wide BrowserHost: each
// operation picks a tab of the BrowserManager, waits for its page to load, runs one page
// script and answers with JSON (keys in byte order) or one sentence for the agent.
//
// run_script and wait_loaded are the two waits every operation goes through: a script's
// answer (bounded) and a page load (bounded, never fails).
//
// Threads: run-time tasks; any number at once, on one tab or several. Nothing here holds the
// manager's lock across a wait.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent_tools/browser.hpp"
#include "desktop/browser.hpp"

namespace desktop::browser {

using ScriptResult = mivo::Result<nlohmann::json, std::string>;

// Evaluates `script` in the tab's page and waits for its answer as JSON.
boost::asio::awaitable<ScriptResult> run_script(BrowserManager& manager, std::string tab, std::string script);
// Until the tab is no longer loading, or the load limit passed. A missing tab is not loading.
boost::asio::awaitable<void> wait_loaded(BrowserManager& manager, std::string tab);

// The diagnose report from the drain script's answer and the agent's arguments.
nlohmann::json diagnosis_result(std::string_view tab, const nlohmann::json& answer, const nlohmann::json& args);

// The picker in a tab: "element", "area", "off" or "poll" (its result, once).
boost::asio::awaitable<ScriptResult> browser_select(BrowserManager& manager, std::string tab, std::string_view mode);

class AgentBrowser final : public agent_tools::BrowserHost {
public:
    // The program's tab manager at the time of a call; none while the window is not set up.
    using ManagerLookup = std::function<std::shared_ptr<BrowserManager>()>;
    explicit AgentBrowser(ManagerLookup manager);

    boost::asio::awaitable<agent_tools::BrowserResult> call(std::string action, nlohmann::json args) override;
    std::optional<std::string> page_url(std::optional<std::string> tab) override;

private:
    using Reply = boost::asio::awaitable<agent_tools::BrowserResult>;
    static Reply open(BrowserManager& m, const nlohmann::json& args);
    static Reply read(BrowserManager& m, const nlohmann::json& args);
    static Reply act(BrowserManager& m, const nlohmann::json& args);
    static Reply diagnose_page(BrowserManager& m, const nlohmann::json& args);
    static Reply screenshot_page(BrowserManager& m, const nlohmann::json& args);
    static Reply history(BrowserManager& m, const std::string& tab, const std::string& action);
    static agent_tools::BrowserResult current_page(BrowserManager& m, const std::string& tab);
    static void show_panel(BrowserManager& m);

    ManagerLookup manager_;
};

}  // namespace desktop::browser

namespace desktop {

class Dispatcher;

// browser_open, browser_navigate, browser_go, browser_set_bounds, browser_activate,
// browser_close, browser_state, browser_set_allowed_sites and browser_select. Failures are
// plain text, never IpcError.
void add_browser_commands(Dispatcher& dispatcher);

}  // namespace desktop
