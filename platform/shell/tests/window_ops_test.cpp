// Window-manager requests under the window manager run-headless.sh starts, and clearing the
// page's website data through WebKit.
#include "platform/shell/window_ops.hpp"

#include <gtest/gtest.h>

#include "shell_harness.hpp"

namespace shell_test {
namespace {

using nlohmann::json;
using platform::shell::Shell;
using platform::shell::Window;

// The window manager answers each request in its own time: wait for the state it announces.
bool becomes(const std::function<platform::shell::Result<bool>()>& query, bool wanted) {
    // A query that fails counts as not there yet, even when false is wanted, so only an answered
    // query that matches ends the wait with success.
    return pump_until([&] {
        auto state = query();
        return state.has_value() && *state == wanted;
    });
}

TEST(ShellWindowOps, MaximizeFullscreenAndMinimizeReachTheWindowManager) {
    Harness h("window-ops");
    int rc = h.run([&](Shell& shell) {
        Window* window = shell.main_window();
        // A failed ASSERT_ leaves the lambda alone, not the test body around h.run().
        ASSERT_NE(window, nullptr);
        auto maximized = [&] { return platform::shell::is_maximized(*window); };
        auto fullscreen = [&] { return platform::shell::is_fullscreen(*window); };
        // value_or(true) makes a failed query fail the check too, instead of passing as "not
        // maximized".
        EXPECT_EQ(maximized().value_or(true), false);
        EXPECT_EQ(fullscreen().value_or(true), false);

        ASSERT_TRUE(platform::shell::maximize(*window).has_value());
        EXPECT_TRUE(becomes(maximized, true));
        // Each state is undone and waited for before the next request, so the fullscreen steps
        // start from a window that is no longer maximized.
        ASSERT_TRUE(platform::shell::unmaximize(*window).has_value());
        EXPECT_TRUE(becomes(maximized, false));

        ASSERT_TRUE(platform::shell::set_fullscreen(*window, true).has_value());
        EXPECT_TRUE(becomes(fullscreen, true));
        ASSERT_TRUE(platform::shell::set_fullscreen(*window, false).has_value());
        EXPECT_TRUE(becomes(fullscreen, false));

        ASSERT_TRUE(platform::shell::minimize(*window).has_value());
        EXPECT_TRUE(pump_until([&] { return window->is_minimized(); }));
        window->unminimize();
        EXPECT_TRUE(pump_until([&] { return !window->is_minimized(); }));
    });
    EXPECT_EQ(rc, 0);
}

TEST(ShellWindowOps, ClearingWebsiteDataEmptiesThePagesStorage) {
    Harness h("clear-data");
    int rc = h.run([&](Shell& shell) {
        // Reading the item back first shows that the write took, so the null after clearing can't
        // come from storage that never held it.
        EXPECT_EQ(eval(shell, "localStorage.setItem('kept', 'yes'); return localStorage.getItem('kept');"), "yes");
        std::optional<platform::shell::Result<void>> cleared;
        platform::shell::clear_website_data(shell.main_window()->web_view(),
                                            [&](platform::shell::Result<void> r) { cleared = std::move(r); });
        // The callback fills a local once the clearing ends. Stopping here on failure keeps the
        // next line from reading an empty optional.
        ASSERT_TRUE(pump_until([&] { return cleared.has_value(); }));
        EXPECT_TRUE(cleared->has_value()) << cleared->error().message;
        // A fresh load reads the storage again rather than the page's own copy.
        h.recorder().ready = false;
        // The flag is lowered before the reload, or the wait below could end on the first load's
        // value.
        shell.main_window()->reload();
        ASSERT_TRUE(pump_until([&] { return h.recorder().ready; }));
        EXPECT_EQ(eval(shell, "return localStorage.getItem('kept');"), nullptr);

        std::optional<platform::shell::Result<void>> gone;
        platform::shell::clear_website_data(nullptr, [&](platform::shell::Result<void> r) { gone = std::move(r); });
        // With no view, the callback must have run with an error by the time the call returns:
        // nothing is pumped in between.
        ASSERT_TRUE(gone.has_value());
        EXPECT_FALSE(gone->has_value());
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace shell_test
