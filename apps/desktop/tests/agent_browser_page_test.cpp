// The agents' browser operations and the picker on a real page: the program in a window
// (Xvfb), a tab of the in-app browser on a loopback page, and the page scripts as WebKit
// runs them.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent_core/auth/auth_store.hpp"
#include "desktop/agent_browser.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/page_server.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace desktop {
namespace {

using nlohmann::json;

// Each element here backs a check in Driver::run. The disabled button comes first, so it would
// take e1 if it were numbered. The one-time-code field has no label, so the test can only look for
// its value in the whole snapshot. The three equal errors, the ResizeObserver warning and the
// failing fetch feed the diagnose counts.
constexpr std::string_view kFormPage = R"(<!doctype html>
<html><head><title>Form page</title></head><body>
<button disabled>Off</button>
<form id="f"><input id="name" type="text" value="hello" aria-label="Name">
<input id="pw" type="password" value="hunter2" aria-label="Password">
<input id="card" autocomplete="CC-NUMBER" value="4111111111111111" aria-label="Card">
<input id="otp" autocomplete="one-time-code" value="123456">
<input id="newpw" autocomplete="new-password" value="s3cret" aria-label="New">
<button id="go" type="submit">Send</button></form>
<a id="link" href="/next?x=1">Next page</a>
<script>
  // A page that watches its field's own property, as some frameworks do.
  var field = document.getElementById('name');
  Object.defineProperty(field, 'value', { configurable: true,
    get: function () { return 'own getter'; }, set: function (v) { window.__hooked = v; } });
  document.getElementById('f').addEventListener('submit', function (e) { e.preventDefault(); window.__submitted = true; });
  for (var i = 0; i < 3; i++) console.error('boom', {n: 1});
  console.warn('ResizeObserver loop limit exceeded');
  fetch('/missing?secret=1').then(function () { window.__fetched = true; });
</script></body></html>)";

// Runs the whole scenario on its own thread and collects failures as text, which the test reports
// once that thread has been joined. The test fills it as an aggregate, so the order of the fields
// matters.
struct Driver {
    AppState& app;
    browser::AgentBrowser host;
    std::vector<std::string> failures;

    // Returns its condition so that a caller can stop before it dereferences an empty result. The
    // message is built even when the check passes, which is why callers guard error() with a test
    // of the result.
    bool check(bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
        return ok;
    }
    agent_tools::BrowserResult call(std::string action, json args) {
        return app.runtime.block_on(host.call(std::move(action), std::move(args)));
    }
    // A failed script becomes an object holding __error, so it compares unequal to the expected
    // value and fails that check instead of ending the run. The tab id is fixed, and run confirms
    // it right after opening the page.
    json page(std::string script) {
        auto got = app.runtime.block_on(browser::run_script(*app.browser, "t1", std::move(script)));
        return got ? *got : json{{"__error", got.error()}};
    }
    json select(std::string mode) {
        auto got = app.runtime.block_on(browser::browser_select(*app.browser, "t1", mode));
        return got ? *got : json{{"__error", got.error()}};
    }
    // Polls up to 600 times with 50 ms between tries, so about 30 seconds plus the time of the
    // scripts. The double negation turns a flag that is still undefined into false, and a script
    // error also counts as not yet.
    bool wait_for(const std::string& condition) {
        for (int i = 0; i < 600; ++i) {
            if (page("!!(" + condition + ")") == json(true)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Takes the first element with that name and gives an empty string when none matches.
    std::string ref_of(const json& snapshot, std::string_view name) {
        for (const auto& e : snapshot["elements"]) {
            if (e.value("name", "") == name) return e.value("ref", "");
        }
        return "";
    }

    // The steps share one page and build on each other: refs come from the snapshot, and the
    // console and network events gather until diagnose. A failed open or read ends the run, since
    // the later steps need their results.
    void run(const std::string& url) {
        app.browser->set_bounds(browser::Bounds{0, 0, 800, 600}, true);
        // From the empty page: the load's start names the page being left, and "open" must still
        // wait for the new one.
        check(app.browser->open_tab("about:blank", true).has_value(), "blank tab");
        auto opened = call("open", {{"url", url}});
        if (!check(opened.has_value(), "open: " + (opened ? "" : opened.error()))) return;
        check((*opened)["tab"] == "t1", "opened: " + opened->dump());

        auto snap = call("read", json::object());
        if (!check(snap.has_value(), "read")) return;
        check((*snap)["title"] == "Form page" && (*snap)["tab"] == "t1", "read: " + snap->dump());
        // With equal names the last element wins.
        std::map<std::string, json> by_name;
        for (const auto& e : (*snap)["elements"]) by_name[e.value("name", "")] = e;
        check((*snap)["elements"][0]["ref"] == "e1" && (*snap)["elements"][0]["name"] != "Off",
              "the disabled button takes no number: " + snap->dump());
        check(by_name.count("Name") && by_name["Name"].contains("value"), "a text field keeps its value");
        for (const char* secret : {"Password", "Card", "New"}) {
            check(by_name.count(secret) && !by_name[secret].contains("value"), std::string(secret) + " has no value");
        }
        // Searching the whole dump also covers the unlabelled one-time-code field, which the loop
        // by name above can't reach.
        check(snap->dump().find("123456") == std::string::npos && snap->dump().find("hunter2") == std::string::npos,
              "no secret value anywhere: " + snap->dump());
        check(by_name["Next page"]["href"] == url.substr(0, url.find("/form")) + "/next?x=1", "links are absolute");

        auto typed = call("act", {{"action", "type"}, {"ref", ref_of(*snap, "Name")}, {"text", "typed"}});
        check(typed.has_value(), "type: " + (typed ? "" : typed.error()));
        // The page's own property on the field returns 'own getter' whatever was typed, so the
        // real text has to be read through the prototype's getter.
        check(page("Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').get.call("
                   "document.getElementById('name'))") == "typed",
              "the prototype's setter wrote the field");
        check(page("window.__hooked === undefined") == json(true), "the page's own setter was not called");
        // This field is an ordinary input by type and spells its autocomplete in capitals, so a
        // check for password inputs alone would let the typing through.
        auto card = call("act", {{"action", "type"}, {"ref", ref_of(*snap, "Card")}, {"text", "1"}});
        check(!card.has_value() && card.error() == "Refusing to type into a password or card field.", "card refused");
        // The page's handler cancels the submission and sets a flag, so the form page stays loaded
        // for the steps below.
        auto pressed = call("act", {{"action", "press"}, {"ref", ref_of(*snap, "Name")}, {"key", "Enter"}});
        check(pressed.has_value() && wait_for("window.__submitted === true"), "Enter submits the form");
        auto missing = call("act", {{"action", "click"}, {"ref", "e99"}});
        check(!missing.has_value() && missing.error() == "No element with ref e99. Read the page again for current refs.",
              "missing ref");

        // Without this wait diagnose could run before the 404 is recorded. fetch resolves on an
        // HTTP error status too, so the flag is set even though the page is missing.
        check(wait_for("window.__fetched === true"), "the page's fetch ended");
        auto report = call("diagnose", {{"include_network", true}});
        if (check(report.has_value(), "diagnose")) {
            // The three equal errors count once and the 404 adds one, giving 2 errors. The
            // ResizeObserver warning is filtered out, leaving 0 warnings.
            check((*report)["summary"] == "2 error(s), 0 warning(s) (filtered).", "summary: " + report->dump());
            check((*report)["events"].size() == 2 && (*report)["events"][1]["message"] == "404 /missing",
                  "one boom and the failed fetch without its query: " + report->dump());
            check((*report)["network"]["requests"].size() == 1 &&
                      (*report)["network"]["requests"][0]["url"].get<std::string>().ends_with("/missing"),
                  "network: " + report->dump());
        }
        auto again = call("diagnose", json::object());
        check(again.has_value() && (*again)["events"].empty(), "a diagnose empties the buffer");

        auto shot = call("screenshot", {{"caption", "form"}});
        if (check(shot.has_value(), "screenshot: " + (shot ? "" : shot.error()))) {
            // The failure message carries only the size, to keep the encoded image out of the test
            // output.
            check((*shot)["image_data_url"].get<std::string>().starts_with("data:image/jpeg;base64,") &&
                      (*shot)["width"].get<int>() <= 960 && (*shot)["height"].get<int>() <= 640 &&
                      (*shot)["caption"] == "form",
                  "image: " + json{{"w", (*shot)["width"]}, {"h", (*shot)["height"]}}.dump());
        }

        // The picker: a click on the button through the overlay, delivered once.
        check(select("poll").is_null(), "nothing picked yet");
        check(select("element").is_null(), "picker on");
        // Switching the picker on twice must not stack a second overlay, which the count below
        // verifies.
        check(select("element").is_null(), "picker on again");
        check(page("Array.from(document.documentElement.children).filter(function (e) {"
                   " return e.style.cursor === 'crosshair'; }).length") == 1, "one overlay");
        // The events go to the last child of the root element, which is taken to be the overlay.
        // The point lies 5 pixels inside the button, in the viewport coordinates that
        // getBoundingClientRect gives.
        page("(function () { var b = document.getElementById('go').getBoundingClientRect();"
             " var o = document.documentElement.lastElementChild;"
             " var at = {clientX: b.left + 5, clientY: b.top + 5, bubbles: true, pointerId: 1};"
             " o.dispatchEvent(new PointerEvent('pointerdown', at)); o.dispatchEvent(new PointerEvent('pointerup', at));"
             " return null; })()");
        auto picked = select("poll");
        check(picked["mode"] == "element" && picked["elements"].size() == 1 &&
                  picked["elements"][0]["selector"] == "button#go" && picked["elements"][0]["tag"] == "button",
              "picked: " + picked.dump());
        check(select("poll").is_null(), "delivered once");
        // Mode names are case-sensitive, and the error arrives wrapped by select.
        check(select("ELEMENT") == json{{"__error", "Unknown selection mode."}}, "mode case");
    }
};

TEST(DesktopBrowser, AgentOperationsAndThePickerOnARealPage) {
    mivo_testing::PageServer server;
    server.put("/form", mivo_testing::Page::html(std::string(kFormPage)));
    // Declared before the run so that the data directory outlives the program using it. The
    // variable must be set before run starts.
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);

    RunOptions options;
    options.parts.keys.db_key = "desktop-browser-test";
    options.parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
    // Every lookup through this hook comes back empty, so variables set on the machine can't reach
    // the program this way.
    options.parts.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    options.parts.builtin = builtin_engine;
    std::thread driver;
    // Written by the driver thread and read only after the join, so it needs no lock.
    std::vector<std::string> failures;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        // The scenario blocks on each operation, so it gets a thread of its own instead of holding
        // up the callback. The shared pointer is captured by value and keeps the app state alive
        // while the thread runs.
        driver = std::thread([&shell, &failures, &server, app] {
            Driver d{*app, browser::AgentBrowser([app] { return app->browser; }), {}};
            d.run(server.url("/form"));
            failures = std::move(d.failures);
            // The exit is posted to the shell instead of being called from this thread, and it
            // comes last so that run returns only after the scenario is over.
            shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = run(1, argv, std::move(options));
    // If on_ready never ran there is no thread, and joining an empty one would throw. In that case
    // failures is empty too, so the exit status is the only sign of trouble.
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace desktop
