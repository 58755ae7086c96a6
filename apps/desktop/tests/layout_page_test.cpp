// The window's notices never move what is under the pointer: a long header line, the "page
// stopped unexpectedly" banner of a reload and the unsaved-Settings notice leave the side panel,
// the navigation and the views where they were.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace page_test;

// Where the window's clickable parts lie: each navigation button, the project panel and the
// view area, as [id, top, left].
const char* kPlaces =
    "return [...document.querySelectorAll('nav button, #project, #views, #views > .view:not([hidden])')]"
    ".map((e) => { const r = e.getBoundingClientRect(); return [e.id, Math.round(r.top), Math.round(r.left)]; });";

TEST(LayoutPage, NoticesAndTheReloadBannerLeaveTheLayoutWhereItWas) {
    mivo_testing::TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    std::vector<std::string> failures;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
        return ok;
    };
    const int status = run_window(page_options("http://127.0.0.1:9", {}), [&](platform::shell::Shell& shell,
                                                                          const std::shared_ptr<AppState>&) {
        if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return;
        eval(shell, "window.__mivoPage.show('chat'); return null;");
        const json before = eval(shell, kPlaces);
        check(before.is_array() && before.size() > 5, "places read: " + before.dump());

        const std::string longer(600, 'w');
        const std::string line = "A long line of news " + longer;
        eval(shell, "window.__mivoPage.store.set({status: " + json(line).dump() + "}); return null;");
        check(wait_page(shell, "document.getElementById('status').title === " + json(line).dump()),
              "the whole line is its tooltip");
        check(eval(shell, kPlaces) == before, "a long header line moves nothing: " + eval(shell, kPlaces).dump());

        // Settings left with a change: its notice is said over every view.
        eval(shell, "window.__mivoPage.show('settings'); const e = document.getElementById('engine'); e.value = 'codex';"
                    " e.dispatchEvent(new Event('change', {bubbles: true})); window.__mivoPage.show('chat'); return null;");
        check(wait_page(shell, "!document.getElementById('unsaved-notice').hidden"), "unsaved notice shown");
        check(eval(shell, kPlaces) == before, "the unsaved notice moves nothing: " + eval(shell, kPlaces).dump());
        eval(shell, "document.getElementById('unsaved-discard').click(); return null;");

        // The reload after the page's process ended says so, and the page lies where it did.
        eval(shell, "location.href = location.pathname + '?recovered=crashed'; return null;");
        check(wait_page(shell, "window.__mivoPage && !document.getElementById('notice').hidden && "
                               "document.getElementById('notice-text').textContent.startsWith('The page stopped unexpectedly')"),
              "the reload banner shown");
        eval(shell, "window.__mivoPage.show('chat'); return null;");
        check(eval(shell, kPlaces) == before, "the reload banner moves nothing: " + eval(shell, kPlaces).dump());
        eval(shell, "document.getElementById('notice-close').click(); return null;");
        check(eval(shell, kPlaces) == before, "dismissing it moves nothing");
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace desktop
