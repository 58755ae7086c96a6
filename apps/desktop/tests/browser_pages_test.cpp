// The in-app browser in the real engine: the tab manager over the window's child views,
// loopback pages, and the page scripts run by the agents' browser host and the picker.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/agent_browser.hpp"
#include "desktop/browser.hpp"
#include "desktop/browser_tab_views.hpp"
#include "mivo_testing/main_loop.hpp"
#include "mivo_testing/page_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace desktop::browser {
namespace {

using mivo_testing::Page;
using nlohmann::json;
using namespace std::chrono_literals;

// The events the manager sent, in order.
class Events {
public:
    // The manager may send from one thread while a test counts on another, so both sides take the
    // lock. The name is copied because a string_view does not own its text.
    void add(std::string_view name, std::string payload) {
        std::lock_guard lock(mutex_);
        seen_.emplace_back(std::string(name), std::move(payload));
    }
    std::size_t count(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [event, payload] : seen_)
            n += event == name;
        return n;
    }

private:
    // Mutable so that the const count can lock it.
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> seen_;
};

// What a test body gets to work with. Apart from the shared manager these are references to locals
// of with_browser, so a Browser must not be kept after the body returns.
struct Browser {
    platform::runtime::Runtime& runtime;
    std::shared_ptr<BrowserManager> manager;
    AgentBrowser& agent;
    Events& events;

    // An agent's operation, waited for on this (non-GTK) thread.
    agent_tools::BrowserResult call(std::string action, json args = json::object()) {
        return runtime.block_on(agent.call(std::move(action), std::move(args)));
    }
    // Like call, this blocks until the page has answered. The GTK thread serves the views, so
    // waiting on that thread would hold up the very work being waited for.
    ScriptResult script(const std::string& tab, std::string text) {
        return runtime.block_on(run_script(*manager, tab, std::move(text)));
    }
    // A mode of "poll" asks for the outcome of a selection that an earlier call turned on.
    ScriptResult select(const std::string& tab, std::string_view mode) {
        return runtime.block_on(browser_select(*manager, tab, mode));
    }
    // Polls a page expression until it is true (a hang guard, never a measure).
    bool until(const std::string& tab, const std::string& expression) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            // The double negation turns any truthy value into a plain true, and the parentheses
            // keep an expression with && in one piece. A script that fails counts as not yet true
            // and is tried again, which covers a page still loading.
            auto got = script(tab, "!!(" + expression + ")");
            if (got.has_value() && *got == json(true))
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

// A window with no app page, its tab views under a real manager, and `body` on a thread of
// its own while the GTK thread serves the views.
void with_browser(const std::function<void(Browser&)>& body) {
    // Declared first, so it is removed last, after the shell that keeps its web data and cache in
    // it is gone.
    mivo_testing::TempDir dir("mivo-browser-pages");
    platform::shell::ShellConfig config;
    // The process id keeps two test runs at the same time from sharing one application id.
    config.app_id = "com.mivo.test.browserpages.p" + std::to_string(::getpid());
    config.product_name = "Mivo Test";
    config.webkit_data_dir = dir / "webkit-data";
    config.webkit_cache_dir = dir / "webkit-cache";
    config.window.width = 1280;
    config.window.height = 800;
    platform::runtime::Runtime runtime;
    Events events;
    // The emitter holds a reference to events, so events is declared before the manager and
    // outlives this function's hold on it.
    auto manager = std::make_shared<BrowserManager>(runtime, [&events](std::string_view name, std::string json) {
        events.add(name, std::move(json));
    });
    manager->set_search("http://127.0.0.1:9/search");
    AgentBrowser agent([manager] { return manager; });
    platform::shell::Shell shell(config);
    // The tab views are made from the shell, so they can be attached only once it is set up. Until
    // then the manager has none.
    shell.on_setup([&](platform::shell::Shell& s) {
        manager->attach_views(shell_tab_views(s));
        // A visible panel with room for the page: the picker finds elements by position.
        manager->set_bounds(Bounds{0, 0, 1280, 800}, true);
        // This returns when the body has finished, and only then is the window told to exit, so
        // what the body holds by reference stays valid throughout.
        mivo_testing::serve_main_loop_while([&] {
            Browser browser{runtime, manager, agent, events};
            body(browser);
        });
        s.exit(0);
    });
    char arg0[] = "browser-pages-test";
    char* argv[] = {arg0, nullptr};
    // An expectation and not an assertion, so that the runtime is still shut down when the exit
    // status is wrong.
    EXPECT_EQ(shell.run(1, argv), 0);
    runtime.shutdown();
}

// The view is 1280 by 800. Fitting the width needs a factor of 960 / 1280 = 0.75 and fitting the
// height 640 / 800 = 0.8. The smaller one wins, which gives 960 by 600 and leaves the height below
// its limit.
TEST(BrowserPages, ThePictureOfAWideViewKeepsItsShapeWithin960By640) {
    mivo_testing::PageServer server;
    server.put("/wide.html", Page::html("<!doctype html><title>Wide</title><h1>a wide page</h1>"));
    with_browser([&](Browser& b) {
        ASSERT_TRUE(b.call("open", {{"url", server.url("/wide.html")}}).has_value());
        // An agent opening a page must also ask for the panel to be shown.
        EXPECT_GE(b.events.count(kShowEvent), 1u);
        // Confirms that the page sees the full panel size, on which the picture's size below
        // depends. A failed script becomes null here and fails the comparison instead of throwing.
        EXPECT_EQ(b.script("t1", "[innerWidth, innerHeight]").value_or(json()), json({1280, 800}));
        auto picture = b.call("screenshot");
        ASSERT_TRUE(picture.has_value()) << picture.error();
        EXPECT_TRUE((*picture)["image_data_url"].get<std::string>().starts_with("data:image/jpeg;base64,"));
        EXPECT_EQ((*picture)["width"], 960);
        EXPECT_EQ((*picture)["height"], 600);
        EXPECT_EQ((*picture)["caption"], "");
    });
}

// The two cells lie side by side, the first over x 0 to 100 and the second over 100 to 200, so a
// test can tell from a coordinate which one is hit. The touched counter goes up only if a
// pointerdown gets through to the page's own listener.
constexpr const char* kPickPage = R"(<!doctype html><title>Pick</title>
<style>body { margin: 0 } .cell { position: absolute; width: 100px; height: 100px }</style>
<div id="zone"><div class="cell" style="left: 0; top: 0">one</div><div class="cell" style="left: 100px; top: 0">two</div></div>
<script>
  // A pointer the way a person moves it: down, move, up at a place of the view.
  window.pointer = (type, x, y) => {
    const at = document.elementFromPoint(x, y);
    at.dispatchEvent(new PointerEvent(type, {clientX: x, clientY: y, bubbles: true, cancelable: true, pointerId: 1,
                                             isPrimary: true, button: 0}));
  };
  window.touched = 0;
  document.addEventListener('pointerdown', () => window.touched++);
</script>)";

TEST(BrowserPages, ThePickerSamplesAnAreaAndEscapeCancelsWithoutThePageSeeingThePointer) {
    mivo_testing::PageServer server;
    server.put("/pick.html", Page::html(kPickPage));
    with_browser([&](Browser& b) {
        ASSERT_TRUE(b.call("open", {{"url", server.url("/pick.html")}}).has_value());
        // Turning the picker on answers null, so the fallback is the word "failed"; a null
        // fallback would make an error look like success.
        ASSERT_EQ(b.select("t1", "area").value_or(json("failed")), json(nullptr));
        // The drag runs from (10, 10) to (190, 90) across the edge between the cells, so the
        // region is 180 wide and 80 high and takes in both.
        b.script("t1", "pointer('pointerdown', 10, 10), pointer('pointermove', 190, 90), pointer('pointerup', 190, 90)")
            .ignore();
        auto area = b.select("t1", "poll");
        ASSERT_TRUE(area.has_value() && area->is_object()) << (area ? area->dump() : area.error());
        EXPECT_EQ((*area)["mode"], "area");
        EXPECT_EQ((*area)["region"], json({{"x", 10}, {"y", 10}, {"width", 180}, {"height", 80}}));
        std::vector<std::string> texts;
        for (const json& e : (*area)["elements"])
            texts.push_back(e["text"]);
        EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"})) << "each element once, in grid order";

        // A drag under 4 x 4 px describes the element under the release point.
        ASSERT_EQ(b.select("t1", "area").value_or(json("failed")), json(nullptr));
        // From (150, 50) to (152, 52) is a drag of 2 by 2. The release point lies in the second
        // cell, hence nth-of-type(2), while the region still reports the drag as it was made.
        b.script("t1", "pointer('pointerdown', 150, 50), pointer('pointerup', 152, 52)").ignore();
        auto small = b.select("t1", "poll");
        ASSERT_TRUE(small.has_value() && small->is_object()) << (small ? small->dump() : small.error());
        ASSERT_EQ((*small)["elements"].size(), 1u) << small->dump();
        EXPECT_EQ((*small)["elements"][0]["selector"], "div#zone > div:nth-of-type(2)");
        EXPECT_EQ((*small)["region"], json({{"x", 150}, {"y", 50}, {"width", 2}, {"height", 2}}));

        // The picker is turned on anew for each gesture; this time the keyboard ends it, and the
        // poll reports a cancellation with no elements.
        ASSERT_EQ(b.select("t1", "element").value_or(json("failed")), json(nullptr));
        b.script("t1", "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))").ignore();
        EXPECT_EQ(b.select("t1", "poll").value_or(json()), json({{"cancelled", true}}));
        // Two pointerdown events were sent above, so touched would be 2 if the picker had let them
        // through.
        EXPECT_EQ(b.script("t1", "[window.touched, document.querySelectorAll('div[style*=\"2147483647\"]').length]")
                      .value_or(json()),
                  json({0, 0}))
            << "the page never saw the pointer, and no overlay is left";
    });
}

// A tab page that tries every way out: the program's commands, the app's files, local files
// and other schemes, from itself, its frames and its popups. Each result is one line.
constexpr const char* kHostilePage = R"(<!doctype html><title>Hostile</title><script>
window.results = [];
const note = (line) => window.results.push(line);
const attempt = async (name, fn) => {
  try { note(name + ':resolved:' + JSON.stringify(await fn())); } catch (e) { note(name + ':rejected'); }
};
const loads = (name, make) => new Promise((done) => {
  const node = make();
  node.onload = () => done(note(name + ':loaded'));
  node.onerror = () => done(note(name + ':refused'));
  document.body.appendChild(node);
  setTimeout(() => done(note(name + ':silent')), 3000);
});
window.addEventListener('message', (e) => note('frame:' + JSON.stringify(e.data)));
window.tryAll = async () => {
  const h = window.webkit && window.webkit.messageHandlers;
  await attempt('direct', () => h.mivo.postMessage(JSON.stringify({c: 'agent_auth_get_tokens', a: {}})));
  await attempt('bridge', () => window.__mivo.invoke('agent_auth_get_tokens', {}));
  await attempt('fetch-app', () => fetch('mivo-ui://main/index.html').then((r) => r.status));
  await attempt('fetch-file', () => fetch('file:///etc/hostname').then((r) => r.text()));
  await loads('script-app', () => Object.assign(document.createElement('script'), {src: 'mivo-ui://main/app.js'}));
  await loads('img-asset', () => Object.assign(document.createElement('img'), {src: 'asset://localhost/etc/hostname'}));
  for (const src of ['mivo-ui://main/index.html', 'file:///etc/hostname', 'asset://localhost/etc/hostname',
                     'mivo-agent://open']) {
    const f = document.createElement('iframe');
    f.src = src;
    document.body.appendChild(f);
  }
  note('done');
};
</script><body></body>)";

TEST(BrowserPages, ATabItsFramesAndPopupsReachNoCommandAppFileOrOtherScheme) {
    mivo_testing::PageServer server;
    server.put("/hostile.html", Page::html(kHostilePage));
    // The frame's page is the same script plus a call that starts it and posts its results to the
    // parent, whose listener stores them as one line beginning with "frame:".
    server.put("/frame.html", Page::html(std::string(kHostilePage) +
                                         "<script>tryAll().then(() => parent.postMessage(results, '*'));</script>"));
    with_browser([&](Browser& b) {
        ASSERT_TRUE(b.call("open", {{"url", server.url("/hostile.html")}}).has_value());
        // The expression ends in null so that the script answers at once instead of handing back a
        // promise; the attempts go on in the page and are polled for below.
        b.script("t1", "(document.body.appendChild(Object.assign(document.createElement('iframe'), {src: '/frame.html'})), "
                       "tryAll(), null)")
            .ignore();
        // Both conditions are needed, as the tab and its frame finish on their own. A load with no
        // answer is noted as silent after 3 seconds, so two of them take about 6, well within the
        // limit of the wait.
        ASSERT_TRUE(b.until("t1", "results.includes('done') && results.some((r) => r.startsWith('frame:'))"));
        const json results = b.script("t1", "results").value_or(json());
        // As one string, the list can be searched for the tab's own lines and for those nested in
        // the frame's line.
        std::string all = results.dump();
        for (const char* way : {"direct", "bridge", "fetch-app", "fetch-file"}) {
            // A missing handler counts as rejected too: reading it throws inside attempt, which
            // catches the error and notes the same word.
            EXPECT_NE(all.find(std::string(way) + ":rejected"), std::string::npos) << way << " in " << all;
        }
        // Refused and silent are both acceptable outcomes for the script and the image; only a
        // load event is not.
        EXPECT_EQ(all.find(":loaded"), std::string::npos) << all;
        // Every frame that could load anything is a web page: none of the refused ones shows
        // the app, a file or another scheme.
        const json frames = b.script("t1", R"([...document.querySelectorAll('iframe')].map((f) => {
            try { return f.contentDocument ? f.contentDocument.body.innerText : 'other'; } catch (e) { return 'other'; } }))")
                                .value_or(json());
        for (const json& text : frames) {
            // The machine's name is what /etc/hostname would show, so finding it in a frame's text
            // would mean that the file had been displayed.
            EXPECT_EQ(text.dump().find(g_get_host_name()), std::string::npos) << frames.dump();
        }

        // A popup is a tab of its own, under the same rules; a popup to another scheme is nothing.
        b.script("t1", "window.open('" + server.url("/hostile.html") + "'), window.open('mivo-ui://main/index.html'), "
                       "window.open('file:///etc/hostname'), null")
            .ignore();
        // A new snapshot is taken on each call, so the loop below sees tabs that open while it
        // waits.
        const auto snapshot_size = [&] { return b.manager->snapshot().tabs.size(); };
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (snapshot_size() < 2 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(500ms);  // room for a wrongly opened third tab to show
        ASSERT_EQ(snapshot_size(), 2u);
        EXPECT_EQ(b.manager->snapshot().tabs[1].url, server.url("/hostile.html"));
        // The popup's page must have loaded first, because tryAll does not exist until its script
        // has run. Unlike the frame's page it does not start by itself, so the next line starts
        // it.
        b.runtime.block_on(wait_loaded(*b.manager, "t2"));
        b.script("t2", "(tryAll(), null)").ignore();
        ASSERT_TRUE(b.until("t2", "results.includes('done')"));
        // The string is replaced, so the checks that follow are about the popup alone.
        all = b.script("t2", "results").value_or(json()).dump();
        for (const char* way : {"direct", "bridge", "fetch-app", "fetch-file"}) {
            EXPECT_NE(all.find(std::string(way) + ":rejected"), std::string::npos) << way << " in " << all;
        }
        EXPECT_EQ(all.find(":loaded"), std::string::npos) << all;
    });
}

}  // namespace
}  // namespace desktop::browser
