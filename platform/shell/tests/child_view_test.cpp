/*
 * Drives child web views inside a running shell: opens them by label, places and shows them, runs
 * scripts in them and records what their handlers hear. `Harness::run` hands a test body the live
 * `Shell`, and because WebKit answers through the GTK main loop, the body starts an action and
 * then turns the loop with `pump_until` until the effect shows. Pages come from a local
 * `PageServer`, whose `was_asked` tells whether an address was really fetched. A failed ASSERT
 * leaves just the lambda it stands in, so each test also checks the harness's exit code
 * afterwards.
 */
#include "platform/shell/child_view.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mivo_testing/page_server.hpp"
#include "shell_harness.hpp"

namespace shell_test {
namespace {

using mivo_testing::Page;
using mivo_testing::PageServer;
using nlohmann::json;
using platform::shell::ChildView;
using platform::shell::ChildViewOptions;
using platform::shell::LoadEvent;
using platform::shell::Shell;
using platform::shell::ViewRect;

// Records a failure and returns null instead of stopping the test, so callers follow it with an
// ASSERT before they use the pointer. The tests do not free the view; it goes away through `close`
// or with the shell.
ChildView* open_view(Shell& shell, ChildViewOptions options) {
    auto view = shell.create_view(std::move(options));
    EXPECT_TRUE(view.has_value()) << (view.has_value() ? "" : view.error().message);
    return view.has_value() ? *view : nullptr;
}

// Runs `script` in the view and waits for its answer text: "threw" when it failed.
std::string answer_of(ChildView& view, const std::string& script) {
    // Shared with the callback because the answer may come after the wait has given up and this
    // function has returned; a late write then lands in live memory.
    auto got = std::make_shared<std::optional<std::string>>();
    view.evaluate(script, [got](platform::shell::Result<std::string> text) {
        *got = text.has_value() ? std::move(text).value() : "threw";
    });
    EXPECT_TRUE(pump_until([&] { return got->has_value(); })) << script;
    // Neither this text nor a bare "threw" is JSON, while a script's own string arrives in quotes,
    // so failures cannot be mistaken for an answer.
    return got->value_or("<no answer>");
}

// Parses the answer so that tests can compare values and not spelling. A script that threw or gave
// no answer fails the check and yields a null value.
json value_of(ChildView& view, const std::string& script) {
    auto parsed = platform::json::parse(answer_of(view, script));
    EXPECT_TRUE(parsed.has_value()) << script;
    return parsed.has_value() ? std::move(parsed).value() : json();
}

// Says just that no load is under way, which also holds before a requested load has begun. Callers
// therefore pair it with the expected URL or with a request seen by the server.
bool settled(ChildView& view) { return !webkit_web_view_is_loading(view.web_view()); }

TEST(ShellChildViews, ArePlacedOverTheAppShownHiddenAndClosedByLabel) {
    {
        // A shell that is not running yet has no window to put a view in, so creation has to come
        // back as an error. The block ends this shell before the main harness starts.
        Harness early("views-early");
        Shell before_run(early.config());
        ChildViewOptions options;
        options.label = "browser-t1";
        auto refused = before_run.create_view(std::move(options));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, platform::shell::ShellError::Kind::WindowGone);
    }
    Harness h("views-placed");
    int rc = h.run([&](Shell& shell) {
        ChildViewOptions options;
        options.label = "browser-t1";
        options.url = "about:blank";
        // Fractions on purpose: they show how a rectangle is brought to whole pixels, as checked
        // after `show`.
        options.rect = ViewRect{10.4, 20.6, 300.5, 0.2};
        ChildView* view = open_view(shell, std::move(options));
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(shell.view("browser-t1"), view);
        EXPECT_EQ(shell.view("browser-t2"), nullptr);
        // Creating a view does not show it; that takes a call to `show`.
        EXPECT_FALSE(view->is_shown());

        // A label names one open view, so a second view is refused while the first still holds it.
        ChildViewOptions twin;
        twin.label = "browser-t1";
        EXPECT_FALSE(shell.create_view(std::move(twin)).has_value());

        GtkWidget* widget = GTK_WIDGET(view->web_view());
        // Polls because GTK assigns sizes and positions in a later turn of the loop, not inside
        // `show` or `set_rect`. An unmapped widget counts as not placed, whatever size it last
        // had.
        auto placed_at = [&](int x, int y, int width, int height) {
            return pump_until([&] {
                // Overlay children lie in windows of their own: the position is the window's.
                int at_x = -1, at_y = -1;
                GtkWidget* overlay = gtk_widget_get_parent(widget);
                return gtk_widget_get_mapped(widget) &&
                       gtk_widget_translate_coordinates(widget, overlay, 0, 0, &at_x, &at_y) && at_x == x &&
                       at_y == y && gtk_widget_get_allocated_width(widget) == width &&
                       gtk_widget_get_allocated_height(widget) == height;
            });
        };
        view->show();
        EXPECT_TRUE(view->is_shown());
        // 10.4 becomes 10, 20.6 becomes 21 and 300.5 becomes 301. The height 0.2 would round to 0
        // and is raised to 1.
        EXPECT_TRUE(placed_at(10, 21, 301, 1)) << "a height under one pixel is one pixel";
        // A view that is already shown moves without being hidden first.
        view->set_rect(ViewRect{0, 40, 640, 480});
        EXPECT_TRUE(placed_at(0, 40, 640, 480));
        EXPECT_EQ(view->rect().height, 480);
        // Two layers: the optional tells whether the callback has run, the result inside it
        // whether the picture could be taken.
        std::optional<platform::shell::Result<std::string>> picture;
        view->snapshot([&](platform::shell::Result<std::string> url) { picture = std::move(url); });
        ASSERT_TRUE(pump_until([&] { return picture.has_value(); }));
        ASSERT_TRUE(picture->has_value()) << picture->error().message;
        EXPECT_TRUE(picture->value().starts_with("data:image/png;base64,iVBORw0KGgo")) << picture->value().substr(0, 40);
        view->hide();
        // The flag changes at once, but the widget is unmapped later, hence the wait on the next
        // line.
        EXPECT_FALSE(view->is_shown());
        EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_mapped(widget); }));

        // From here on the test goes through the shell and leaves `view` and `widget` alone, since
        // both belonged to the closed view.
        view->close();
        EXPECT_EQ(shell.view("browser-t1"), nullptr);
        // The label is free again, and the app's page is untouched.
        ChildViewOptions again;
        again.label = "browser-t1";
        EXPECT_NE(open_view(shell, std::move(again)), nullptr);
        EXPECT_EQ(eval(shell, "return document.title;"), "shell fixture");
    });
    EXPECT_EQ(rc, 0);
}

TEST(ShellChildViews, EvaluateAnswersJsonTextAndDropsTheCallbackWhenThePageGoes) {
    PageServer server;
    server.put("/page.html", Page::html("<!doctype html><title>p</title><p>page</p>"));
    Harness h("views-eval");
    int rc = h.run([&](Shell& shell) {
        ChildViewOptions options;
        options.label = "browser-t1";
        options.url = server.url("/page.html");
        ChildView* view = open_view(shell, std::move(options));
        ASSERT_NE(view, nullptr);
        // Scripts sent before the page has loaded would run in the document it replaces, so both
        // the address and the end of loading are awaited.
        ASSERT_TRUE(pump_until([&] { return settled(*view) && view->url() == server.url("/page.html"); }));

        struct Case {
            const char* script;
            const char* text;  // the exact answer text
        };
        // Answers are compared as exact text, so key order counts: b stays before a. JSON has no
        // undefined, which is why it reads as null.
        const Case cases[] = {
            {"1 + 1", "2"},
            {"'t' + 'ext'", "\"text\""},
            {"null", "null"},
            {"undefined", "null"},
            {"({b: [1, 'x'], a: {c: true}})", R"({"b":[1,"x"],"a":{"c":true}})"},
            {"throw new Error('no')", "threw"},
            {"document.body", "threw"},  // a node has no JSON form
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.script);
            EXPECT_EQ(answer_of(*view, c.script), c.text);
        }
        // Without a callback the script still runs, and in order: the next evaluation sees the
        // value it set.
        view->evaluate("window.marked = 7");
        EXPECT_EQ(value_of(*view, "window.marked"), 7);

        // A script still running when the page's process ends, or when its view closes, gets
        // no answer: its callback is destroyed uncalled.
        auto expect_dropped = [&](ChildView& target, const std::function<void()>& end_page) {
            // Reports the moment its last owner lets go, which is how the test sees a callback
            // destroyed without being called.
            struct Guard {
                explicit Guard(bool* gone) : gone(gone) {}
                ~Guard() { *gone = true; }
                bool* gone;
            };
            bool gone = false;
            bool called = false;
            auto guard = std::make_shared<Guard>(&gone);
            // The loop has no end, so no answer can arrive before the page is ended. The callback
            // holds its own share of the guard.
            target.evaluate("while (true) {}", [guard, &called](platform::shell::Result<std::string> text) {
                text.ignore();
                called = true;
            });
            // Leaves the callback as the guard's sole owner; with this share still held, `gone`
            // would stay false however the callback ended.
            guard.reset();
            end_page();
            EXPECT_TRUE(pump_until([&] { return gone; }));
            EXPECT_FALSE(called);
        };
        expect_dropped(*view, [&] { webkit_web_view_terminate_web_process(view->web_view()); });
        // A working answer from the app's page shows that ending the child's process did not take
        // it down.
        EXPECT_EQ(eval(shell, "return 6 * 7;"), 42) << "the app's page lives in another process";

        // The first view has lost its process, so closing is tried on a fresh view with a page of
        // its own.
        ChildViewOptions second;
        second.label = "browser-t2";
        second.url = server.url("/page.html");
        ChildView* closing = open_view(shell, std::move(second));
        ASSERT_NE(closing, nullptr);
        ASSERT_TRUE(pump_until([&] { return settled(*closing) && closing->url() == server.url("/page.html"); }));
        // Closing with the script still running must also release the callback, not leave it
        // waiting for an answer that cannot come.
        expect_dropped(*closing, [&] { closing->close(); });
    });
    EXPECT_EQ(rc, 0);
}

TEST(ShellChildViews, InitScriptRunsBeforeThePageInTheTopFrameOnly) {
    PageServer server;
    // The inline script copies the counter while the page is being parsed. It can copy 1 only if
    // the init script ran earlier, and a second run in the same document would make the counter 2.
    server.put("/first.html", Page::html("<!doctype html><script>window.pageSaw = window.initRuns;</script>"
                                         "<iframe src=\"/frame.html\"></iframe>"));
    server.put("/second.html", Page::html("<!doctype html><script>window.pageSaw = window.initRuns;</script>"));
    server.put("/frame.html", Page::html("<!doctype html><p>frame</p>"));
    Harness h("views-init");
    int rc = h.run([&](Shell& shell) {
        ChildViewOptions options;
        options.label = "browser-t1";
        options.url = server.url("/first.html");
        options.init_script = "window.initRuns = (window.initRuns || 0) + 1;";
        ChildView* view = open_view(shell, std::move(options));
        ASSERT_NE(view, nullptr);
        ASSERT_TRUE(pump_until([&] { return settled(*view) && server.was_asked("/frame.html"); }));
        // A request for the frame does not mean its document is ready. Until the frame exists the
        // expression gives 0, which simply keeps the wait going.
        ASSERT_TRUE(pump_until([&] { return value_of(*view, "frames.length && frames[0].document.readyState") == "complete"; }));
        // Page and frame share an origin, so the page may look inside it. The frame has no
        // counter, and `window.webkit` is absent, so the page sees no script message bridge to the
        // host.
        EXPECT_EQ(value_of(*view, "[window.pageSaw, typeof frames[0].initRuns, typeof window.webkit]"),
                  json({1, "undefined", "undefined"}));
        // Navigation makes a new window object, so the script runs again and counts from nothing:
        // 1, not 2.
        ASSERT_TRUE(view->navigate(server.url("/second.html")).has_value());
        ASSERT_TRUE(pump_until([&] { return settled(*view) && view->url() == server.url("/second.html"); }));
        EXPECT_EQ(value_of(*view, "window.pageSaw"), 1);
        // An address that cannot be used is reported by the return value, without waiting for a
        // load event.
        EXPECT_FALSE(view->navigate("not an address").has_value());
    });
    EXPECT_EQ(rc, 0);
}

// What each handler was told, in order of arrival. The test declares it before the harness because
// the handlers refer to it for as long as the shell runs.
struct Seen {
    std::vector<std::string> navigations;
    std::vector<std::pair<std::string, LoadEvent>> loads;
    std::vector<std::string> titles;
    std::vector<std::string> new_windows;
    std::vector<std::string> downloads;
};

TEST(ShellChildViews, HandlersHearLoadsTitlesNavigationsNewWindowsAndDownloads) {
    PageServer server;
    server.put("/a.html", Page::html("<!doctype html><title>A</title><a id=\"blank\" target=\"_blank\" "
                                     "href=\"/linked.html\">x</a><a id=\"save\" download href=\"/file.bin\">y</a>"));
    server.put("/refused.html", Page::html("<!doctype html><title>refused</title>"));
    server.put("/frames.html", Page::html("<!doctype html><title>frames</title>"));
    server.put("/frame.html", Page::html("<!doctype html><script>parent.postMessage('http', '*');</script>"));
    // The view cannot display this type, which makes the file fit both for a refused navigation
    // and for a download link.
    server.put("/file.bin", Page{200, "application/octet-stream", "bytes", {}, {}});
    server.put("/slow.html", Page::html("<!doctype html><img src=\"/slow.png\">"));
    // The delayed image keeps its page loading long enough for the web process to be ended in the
    // middle of the load.
    server.put("/slow.png", Page{200, "image/png", "", {}, std::chrono::seconds(30)});
    Seen seen;
    Harness h("views-handlers");
    int rc = h.run([&](Shell& shell) {
        ChildViewOptions options;
        options.label = "browser-t1";
        options.url = server.url("/a.html");
        // Returning false refuses the navigation. The address is recorded first, so refused
        // attempts are counted too.
        options.handlers.navigation = [&](const std::string& url) {
            seen.navigations.push_back(url);
            return url.find("/refused") == std::string::npos;
        };
        options.handlers.load = [&](const std::string& url, LoadEvent event) { seen.loads.emplace_back(url, event); };
        options.handlers.title = [&](const std::string& title) { seen.titles.push_back(title); };
        options.handlers.new_window = [&](const std::string& url) { seen.new_windows.push_back(url); };
        // False turns the download down, so nothing is written to disk.
        options.handlers.download = [&](const std::string& url) {
            seen.downloads.push_back(url);
            return false;
        };
        ChildView* view = open_view(shell, std::move(options));
        ASSERT_NE(view, nullptr);
        const std::string a = server.url("/a.html");
        ASSERT_TRUE(pump_until([&] { return !seen.loads.empty() && seen.loads.back().second == LoadEvent::Finished; }));
        EXPECT_EQ(seen.navigations, std::vector<std::string>{a});
        // One page load gives exactly one start and one finish, both with the page's own address.
        ASSERT_EQ(seen.loads.size(), 2u);
        EXPECT_EQ(seen.loads[0], std::pair(a, LoadEvent::Started));
        EXPECT_EQ(seen.loads[1], std::pair(a, LoadEvent::Finished));
        EXPECT_TRUE(pump_until([&] { return !seen.titles.empty() && seen.titles.back() == "A"; }));
        // A title changed by script reaches the handler as well, without a load. The wait on the
        // next line is needed because the script's answer may come before the notice.
        answer_of(*view, "document.title = 'B'");
        EXPECT_TRUE(pump_until([&] { return seen.titles.back() == "B"; }));

        // Refused by the handler, or never possible: the page stays.
        view->evaluate("location.href = '/refused.html'");
        // The second entry is the refused address; the first was the opening page.
        ASSERT_TRUE(pump_until([&] { return seen.navigations.size() == 2 && settled(*view); }));
        for (const char* target : {"file:///etc/hostname", "mailto:someone@example.com", "mivo-agent://open"}) {
            SCOPED_TRACE(target);
            view->evaluate(std::string("location.href = '") + target + "'");
            // A round trip to the page, so the script that set the address has run before the
            // loading state is asked for.
            answer_of(*view, "0");
            EXPECT_TRUE(pump_until([&] { return settled(*view); }));
        }
        // Shown only when the view can show it; else dropped, never downloaded.
        view->evaluate("location.href = '/file.bin'");
        // The server must be asked, since the view learns from the response that it cannot show
        // the content.
        ASSERT_TRUE(pump_until([&] { return server.was_asked("/file.bin") && settled(*view); }));
        EXPECT_EQ(view->url(), a);
        for (const auto& [url, event] : seen.loads)
            EXPECT_EQ(url, a) << "a refused load names the page that stayed";
        EXPECT_EQ(value_of(*view, "document.title"), "B");
        // The three are the opening page, the refused page and the file. The file, mail and app
        // addresses in the loop added none.
        EXPECT_EQ(seen.navigations.size(), 3u) << "only http(s) and about:blank reach the handler";
        EXPECT_TRUE(seen.downloads.empty());

        // New windows: told to the handler, never opened.
        webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view->web_view()), TRUE);
        EXPECT_EQ(value_of(*view, "window.open('" + server.url("/popup.html") + "') === null"), true);
        view->evaluate("document.getElementById('blank').click()");
        // One entry comes from `window.open` and one from the link with target "_blank"; both
        // routes end in the same handler.
        ASSERT_TRUE(pump_until([&] { return seen.new_windows.size() == 2; }));
        EXPECT_EQ(seen.new_windows, (std::vector<std::string>{server.url("/popup.html"), server.url("/linked.html")}));

        // A download link asks the handler, which refuses.
        view->evaluate("document.getElementById('save').click()");
        ASSERT_TRUE(pump_until([&] { return seen.downloads.size() == 1; }));
        EXPECT_EQ(seen.downloads[0], server.url("/file.bin"));

        // Frames load web, data and blank addresses; nothing else, and never through the handler.
        ASSERT_TRUE(view->navigate(server.url("/frames.html")).has_value());
        ASSERT_TRUE(pump_until([&] { return settled(*view) && view->url() == server.url("/frames.html"); }));
        // Kept to show later that five frame loads leave the count unchanged.
        const auto navigations = seen.navigations.size();
        view->evaluate(R"(
            window.heard = [];
            addEventListener('message', (e) => heard.push(e.data));
            for (const src of ['/frame.html', "data:text/html,<script>parent.postMessage('data', '*')</script>",
                               'about:blank', 'file:///etc/hostname', 'mivo-ui://main/index.html']) {
                const f = document.createElement('iframe');
                f.src = src;
                document.body.appendChild(f);
            })");
        // Of the five frames two post a message, the one from the server and the data one; the
        // blank frame has no script to do so.
        ASSERT_TRUE(pump_until([&] { return value_of(*view, "heard.length") == 2; }));
        // Sorted because the two frames may finish in either order.
        EXPECT_EQ(value_of(*view, "heard.sort()"), json({"data", "http"}));
        // Index 3 is the frame given the file address. It still holds its blank document, which
        // the page may read; a document from another origin would make this expression throw.
        EXPECT_EQ(value_of(*view, "frames[3].location.href"), "about:blank");
        EXPECT_EQ(seen.navigations.size(), navigations);
        // Checked this late so that a stray request from the earlier clicks has had time to show
        // up.
        EXPECT_FALSE(server.was_asked("/popup.html"));
        EXPECT_FALSE(server.was_asked("/linked.html"));

        // A load that its web process's end cuts off is reported ended.
        ASSERT_TRUE(view->navigate(server.url("/slow.html")).has_value());
        // Once the image is asked for, the page itself has arrived, yet the load cannot finish
        // while the image is held back.
        ASSERT_TRUE(pump_until([&] { return server.was_asked("/slow.png"); }));
        ASSERT_EQ(seen.loads.back().second, LoadEvent::Started);
        // No finish can come from the page any more, so the shell has to report it, or a start
        // would be left without its end.
        webkit_web_view_terminate_web_process(view->web_view());
        EXPECT_TRUE(pump_until([&] { return seen.loads.back().second == LoadEvent::Finished; }));
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace shell_test
