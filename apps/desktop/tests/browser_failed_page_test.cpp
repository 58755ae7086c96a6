// The in-app browser on the real page: a page that cannot be reached is said in words above the
// page area, again after Reload, and in a new tab; "+" opens the tab with an empty, focused
// address box.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/loopback_port.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace page_test;

// A bare expression, with no return and no semicolon, because it is spliced both into a wait
// condition and into a return statement.
const char* kFailed = "document.getElementById('browser-failed').textContent";

TEST(BrowserFailedPage, AnUnreachablePageIsSaidInWordsAfterReloadAndInANewTab) {
    // The data directory is pointed here before the window starts, so the app keeps its data in
    // the temporary directory, which outlives the run.
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    std::vector<std::string> failures;
    // Failures are collected as text and asserted once the window has closed. Returning ok lets a
    // caller stop early when going on makes no sense.
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
        return ok;
    };
    // Port 1 is one the engine refuses to ask at all, a failure of another kind.
    const std::string first = "http://127.0.0.1:1/";
    // This address differs from the first one, so a message left over from the first page cannot
    // satisfy the wait for the second.
    const std::string second = "http://127.0.0.1:" + std::to_string(mivo_testing::unused_loopback_port()) + "/other";
    const int status = run_window(page_options("http://127.0.0.1:9", {}), [&](platform::shell::Shell& shell,
                                                                          const std::shared_ptr<AppState>&) {
        // Only the start of the message is compared, because the reason after the colon depends on
        // the failure. Dumping the address as JSON turns it into a quoted script string.
        auto said = [&](const std::string& url) {
            return wait_page(shell, std::string(kFailed) + ".startsWith(" + json(url + " could not be opened: ").dump() + ")");
        };
        auto failed_text = [&] { return eval(shell, std::string("return ") + kFailed + ";").dump(); };
        // requestSubmit fires the form's submit event as a user's Enter would; a plain submit()
        // would skip the page's handler.
        auto go_to = [&](const std::string& url) {
            eval(shell, "const a = document.getElementById('browser-address'); a.value = " + json(url).dump() +
                            "; document.getElementById('browser-bar').requestSubmit(); return null;");
        };
        // Without the page's own hooks every later step would fail too, so the run ends here with
        // one clear entry.
        if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return;
        eval(shell, "window.__mivoPage.show('browser'); return null;");

        go_to(first);
        check(said(first), "the first load's failure said: " + failed_text());
        eval(shell, "document.getElementById('browser-reload').click(); return null;");
        check(said(first), "said again after Reload: " + failed_text());

        eval(shell, "document.getElementById('browser-new').click(); return null;");
        check(wait_page(shell, "document.querySelectorAll('#browser-tabs .browser-tab').length === 2"), "a second tab");
        check(wait_page(shell, "document.getElementById('browser-address').value === '' && "
                               "document.activeElement === document.getElementById('browser-address')"),
              "the new tab's address box is empty and focused: " +
                  eval(shell, "return document.getElementById('browser-address').value;").dump());
        // An empty text here shows that the message belongs to its tab and is not carried over
        // from the first one.
        check(eval(shell, std::string("return ") + kFailed + ";") == json(""), "the new tab has no failure: " + failed_text());
        go_to(second);
        check(said(second), "the new tab's failure said: " + failed_text());
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace desktop
