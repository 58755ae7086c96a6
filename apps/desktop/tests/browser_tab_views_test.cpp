/*
 * Drives real browser views inside a running shell and checks what each call answers and which
 * callbacks follow. The test body runs on its own thread while the GTK thread keeps its main loop
 * turning, so the work a call asks for can be done there. Callbacks write into locals of the body
 * under the mailbox's mutex, and the body sleeps until a condition over those locals holds. The
 * steps build on one another: a view is created, loaded, scripted, sent to another page, pictured
 * and closed, after which its label must be refused.
 */
#include "desktop/browser_tab_views.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "mivo_testing/main_loop.hpp"
#include "mivo_testing/page_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/shell/shell.hpp"

namespace desktop::browser {
namespace {

using mivo_testing::Page;
using namespace std::chrono_literals;

// What the GTK thread tells the test thread.
class Mailbox {
public:
    // The change happens under the mutex and the notification follows it, so a waiter that has
    // just found its condition false cannot miss the wake-up. Whatever a callback shares with a
    // wait has to be written through here.
    template <class F>
    void change(F&& f) {
        std::lock_guard lock(mutex_);
        f();
        changed_.notify_all();
    }
    // Generous: only a guard against a hang.
    template <class P>
    bool wait(P&& done) {
        std::unique_lock lock(mutex_);
        // The condition is tested with the mutex held and before the first sleep, so a change that
        // came earlier still counts. After a timeout the result is the condition's last value.
        return changed_.wait_for(lock, 60s, done);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Runs the shell with an empty page; `body` runs on a thread of its own (as the manager's
// callers do) while the GTK thread serves the views.
void with_shell(const std::function<void(platform::shell::Shell&, TabViews&)>& body) {
    // Declared before the shell, so the directory that holds the WebKit data and cache is removed
    // only after the shell is destroyed.
    mivo_testing::TempDir dir("mivo-tab-views");
    platform::shell::ShellConfig config;
    // The process id keeps test processes that run side by side from claiming the same application
    // id.
    config.app_id = "com.mivo.test.tabviews.p" + std::to_string(::getpid());
    config.product_name = "Mivo Test";
    config.webkit_data_dir = dir / "webkit-data";
    config.webkit_cache_dir = dir / "webkit-cache";
    platform::shell::Shell shell(config);
    shell.on_setup([&](platform::shell::Shell& s) {
        std::shared_ptr<TabViews> views = shell_tab_views(s);
        mivo_testing::serve_main_loop_while([&] { body(s, *views); });
        // Reached only when the body has returned; it ends the run below with the status the test
        // expects.
        s.exit(0);
    });
    char arg0[] = "tab-views-test";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(shell.run(1, argv), 0);
}

struct Seen {
    std::vector<std::pair<std::string, bool>> loads;
    std::vector<std::string> titles;
};

TEST(BrowserTabViews, CallsFromAnyThreadReachTheViewInOrderAndAnswerOnce) {
    mivo_testing::PageServer server;
    server.put("/one.html", Page::html("<!doctype html><title>One</title><p>one</p>"));
    server.put("/two.html", Page::html("<!doctype html><title>Two</title><p>two</p>"));
    with_shell([&](platform::shell::Shell& shell, TabViews& views) {
        Mailbox box;
        Seen seen;
        ASSERT_TRUE(views.window_available());
        TabViewSpec spec;
        spec.label = "browser-t1";
        spec.url = server.url("/one.html");
        spec.rect = ViewRect{0, 0, 400, 300};
        spec.init_script = "window.started = true;";
        spec.handlers.load_changed = [&](const std::string& url, bool started) {
            box.change([&] { seen.loads.emplace_back(url, started); });
        };
        spec.handlers.title_changed = [&](const std::string& title) { box.change([&] { seen.titles.push_back(title); }); };
        ASSERT_TRUE(views.create(spec).has_value());
        EXPECT_TRUE(views.has_view("browser-t1")) << "known the moment create returns";
        EXPECT_FALSE(views.create(spec).has_value()) << "a label in use";
        EXPECT_FALSE(views.has_view("browser-t2"));
        // Waits for the newest report to be the end of a load, not for a number of reports, since
        // start reports come through the same handler.
        ASSERT_TRUE(box.wait([&] { return !seen.loads.empty() && !seen.loads.back().second; }));
        EXPECT_EQ(seen.loads.back().first, server.url("/one.html"));

        // Each evaluation answers once, with the value's JSON text or the throw.
        auto answer = [&](const std::string& script) {
            // The slot is owned jointly with the callback, so a callback that comes after this
            // lambda has returned still writes to live memory.
            auto got = std::make_shared<std::optional<ScriptAnswer>>();
            EXPECT_TRUE(views.evaluate("browser-t1", script, [&box, got](ScriptAnswer a) {
                                 box.change([&] { *got = std::move(a); });
                             }).has_value());
            EXPECT_TRUE(box.wait([&] { return got->has_value(); })) << script;
            return got->value_or(ScriptAnswer{ScriptAnswer::Kind::Threw, "no answer"});
        };
        ScriptAnswer title = answer("[document.title, window.started]");
        EXPECT_EQ(title.kind, ScriptAnswer::Kind::Value);
        // The second element is true only if the init script ran in this page before the
        // evaluation.
        EXPECT_EQ(title.text, R"(["One",true])");
        EXPECT_EQ(answer("undefined").text, "null");
        ScriptAnswer threw = answer("throw new TypeError('bad')");
        EXPECT_EQ(threw.kind, ScriptAnswer::Kind::Threw);
        EXPECT_NE(threw.text.find("bad"), std::string::npos) << threw.text;

        EXPECT_FALSE(views.navigate("browser-t1", "two.html").has_value()) << "not absolute";
        ASSERT_TRUE(views.navigate("browser-t1", server.url("/two.html")).has_value());
        ASSERT_TRUE(box.wait([&] { return !seen.titles.empty() && seen.titles.back() == "Two"; }));
        ASSERT_TRUE(views.reload("browser-t1").has_value());

        views.show_at("browser-t1", ViewRect{10, 20, 320, 200});
        std::optional<mivo::Result<std::string, std::string>> picture;
        ASSERT_TRUE(views.snapshot("browser-t1", [&](mivo::Result<std::string, std::string> url) {
                             box.change([&] { picture = std::move(url); });
                         }).has_value());
        ASSERT_TRUE(box.wait([&] { return picture.has_value(); }));
        ASSERT_TRUE(picture->has_value()) << picture->error();
        EXPECT_TRUE(picture->value().starts_with("data:image/png;base64,"));
        views.hide("browser-t1");

        // Closing drops the label at once; an answer still pending is destroyed, never called.
        struct Guard {
            Guard(Mailbox* box, bool* gone) : box(box), gone(gone) {}
            ~Guard() {
                // The destructor is the signal: it runs when the last owner lets go, whichever
                // thread that happens on.
                box->change([this] { *gone = true; });
            }
            Mailbox* box;
            bool* gone;
        };
        bool gone = false;
        bool called = false;
        auto guard = std::make_shared<Guard>(&box, &gone);
        // The endless loop keeps the script from finishing, so the answer is still owed when the
        // view is closed.
        ASSERT_TRUE(views.evaluate("browser-t1", "while (true) {}", [guard, &called](ScriptAnswer) { called = true; })
                        .has_value());
        // Gives up the test's own share. From here only the callback keeps the guard alive, so
        // gone turns true exactly when the callback is destroyed.
        guard.reset();
        views.close("browser-t1");
        EXPECT_FALSE(views.has_view("browser-t1"));
        EXPECT_TRUE(box.wait([&] { return gone; }));
        EXPECT_FALSE(called);
        EXPECT_FALSE(views.evaluate("browser-t1", "1").has_value());
        EXPECT_FALSE(views.navigate("browser-t1", server.url("/one.html")).has_value());

        // Made and closed before the GTK thread got to it: nothing is made.
        spec.label = "browser-t2";
        ASSERT_TRUE(views.create(spec).has_value());
        views.close("browser-t2");
        EXPECT_FALSE(views.has_view("browser-t2"));
        std::optional<bool> made;
        // The look-up is posted after the create and the close, so it takes its turn behind them.
        shell.post([&] { box.change([&] { made = shell.view("browser-t2") != nullptr; }); });
        ASSERT_TRUE(box.wait([&] { return made.has_value(); }));
        EXPECT_FALSE(*made);
    });
}

}  // namespace
}  // namespace desktop::browser
