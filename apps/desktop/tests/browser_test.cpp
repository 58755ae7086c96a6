// The in-app browser against a recording stand-in for the window's views: address rules, the
// tab manager (ids, the tab limit under overlapping opens, the layout cache, close rules, the
// views' callbacks), the script runner and the agents' operations.
#include "desktop/browser.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/agent_browser.hpp"
#include "desktop/browser_scripts.hpp"
#include "fake_tab_views.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

using desktop::browser::AgentBrowser;
using desktop::browser::BrowserManager;
using desktop::browser::Bounds;
using desktop::browser::ScriptAnswer;
using desktop_test::EventLog;
using desktop_test::FakeTabViews;
namespace browser = desktop::browser;

TEST(BrowserAddress, NormalizeUrl) {
    struct Case {
        const char* input;
        const char* want;  // the address, or the message
        bool ok;
    };
    const Case cases[] = {
        {"  shop.test \t", "https://shop.test/", true},
        {"\u00a0shop.test\u3000", "https://shop.test/", true},
        {"localhost:3000", "http://localhost:3000/", true},
        {"127.0.0.1:8080/app", "http://127.0.0.1:8080/app", true},
        {"[::1]:8000/x", "http://[::1]:8000/x", true},
        {"[::1]", "http://[::1]/", true},
        {"192.168.1.10", "https://192.168.1.10/", true},
        {"https://Shop.TEST/a#b", "https://shop.test/a#b", true},
        {"about:blank", "about:blank", true},
        {"intranet", "https://search.test/?q=intranet", true},
        {"hello world", "https://search.test/?q=hello+world", true},
        {"what is 2:30", "https://search.test/?q=what+is+2%3A30", true},
        {"a&b=c", "https://search.test/?q=a%26b%3Dc", true},
        {"", "Enter a web address.", false},
        {" \n ", "Enter a web address.", false},
        {"http://", "That is not a valid web address.", false},
        {"https://exa mple.test", "That is not a valid web address.", false},
        {"note: buy milk", "Only web addresses (http or https) can be opened here.", false},
        {"mailto:someone", "Only web addresses (http or https) can be opened here.", false},
        {"ftp://host/file", "Only web addresses (http or https) can be opened here.", false},
        {"HTTP://SHOP.TEST", "Only web addresses (http or https) can be opened here.", false},
        {"localhost:", "Only web addresses (http or https) can be opened here.", false},
        {"javascript:alert(1)", "Only web addresses (http or https) can be opened here.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = browser::normalize_url(c.input, "https://search.test/");
        // Stops this test on a mismatch, because the next line picks the value or the error by the
        // same flag and would otherwise compare the wrong kind of text.
        ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
        EXPECT_EQ(got ? *got : got.error(), c.want);
    }
}

TEST(BrowserAddress, IsAllowed) {
    for (const char* yes : {"http://a.test/", "https://a.test/x?y#z", "about:blank"}) EXPECT_TRUE(browser::is_allowed(yes)) << yes;
    // The scheme alone does not decide: about:blank passes above, yet about:srcdoc is refused. A
    // blob address is refused even when it wraps an https origin.
    for (const char* no : {"file:///etc/passwd", "data:text/html,hi", "javascript:alert(1)", "blob:https://a.test/1",
                           "mivo-ui://main/index.html", "mailto:a@b.test", "about:srcdoc", "ftp://a.test/", "nonsense"})
        EXPECT_FALSE(browser::is_allowed(no)) << no;
}

// Pairs a real manager with recorded views and a recorded event log. Each test gets a fresh set,
// which is why the ids in every test start again at t1.
class BrowserFixture : public ::testing::Test {
protected:
    BrowserFixture() {
        manager->attach_views(views);
        manager->set_search("https://search.test/");
    }
    // The destructor body runs before the members are destroyed, so the runtime is shut down while
    // the manager, the views and the log still exist for its tasks.
    ~BrowserFixture() override { runtime.shutdown(); }

    // A refused open is recorded as a failure and yields an empty record, so the caller carries on
    // without reading a value that is not there.
    browser::TabInfo open(std::string_view text, bool new_tab = true) {
        auto tab = manager->open_tab(text, new_tab);
        EXPECT_TRUE(tab.has_value()) << (tab ? "" : tab.error());
        return tab ? *tab : browser::TabInfo{};
    }
    // Keeps the order of the log, so back() is the latest call of that kind and front() the
    // earliest.
    std::vector<FakeTabViews::Call> calls_of(std::string_view op) const {
        std::vector<FakeTabViews::Call> out;
        for (auto& c : views->calls()) {
            if (c.op == op) out.push_back(c);
        }
        return out;
    }

    // The order of these members matters. The manager is built from the runtime and the log, so
    // both must come before it, and it is destroyed ahead of them.
    platform::runtime::Runtime runtime;
    EventLog log;
    std::shared_ptr<FakeTabViews> views = std::make_shared<FakeTabViews>();
    std::shared_ptr<BrowserManager> manager = std::make_shared<BrowserManager>(runtime, log.emitter());
};

TEST_F(BrowserFixture, IdsLabelsAndTheBroadcastList) {
    auto first = open("about:blank");
    // The empty page starts out as not loading, unlike a real address, which is loading from the
    // moment it is opened, as t2 shows below.
    EXPECT_EQ(first, (browser::TabInfo{"t1", "about:blank", "", false}));
    auto created = calls_of("create");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].label, "browser-t1");
    EXPECT_EQ(views->init_script("browser-t1"), std::string(browser::DIAGNOSTICS_SCRIPT));
    EXPECT_EQ(log.payloads("browser://tabs").back(),
              R"({"tabs":[{"id":"t1","url":"about:blank","title":"","loading":false}],"active":"t1"})");

    manager->close_tab("t1");
    EXPECT_EQ(log.payloads("browser://tabs").back(), R"({"tabs":[],"active":null})");
    // The number of a closed tab is not handed out again: t1 is gone, and the next tab is t2.
    auto second = open("shop.test");
    EXPECT_EQ(second, (browser::TabInfo{"t2", "https://shop.test/", "", true}));

    // A failed creation still uses its number.
    views->refuse("create", "no room");
    auto refused = manager->open_tab("a.test", true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Could not open the page: no room");
    // An empty message lifts the refusal, so the next creation goes through.
    views->refuse("create", "");
    // The refused creation used up t3.
    EXPECT_EQ(open("b.test").id, "t4");

    // Without a window the open fails with its own message, not with the prefix used for a failed
    // creation.
    views->set_window(false);
    auto no_window = manager->open_tab("c.test", true);
    ASSERT_FALSE(no_window.has_value());
    EXPECT_EQ(no_window.error(), "The app window is not available.");
}

TEST_F(BrowserFixture, OpenWithoutNewTabReusesTheActiveTab) {
    // There is no active tab to reuse yet, so a tab is created even though none was asked for.
    auto first = open("a.test", false);
    EXPECT_EQ(first.id, "t1");
    views->handlers("browser-t1")->title_changed("A page");
    auto again = manager->open_tab("b.test", false);
    ASSERT_TRUE(again.has_value());
    // The address and the loading flag change at once, while the old title stays until the page
    // reports a new one.
    EXPECT_EQ(*again, (browser::TabInfo{"t1", "https://b.test/", "A page", true}));
    ASSERT_EQ(calls_of("navigate").size(), 1u);
    EXPECT_EQ(calls_of("navigate")[0].text, "https://b.test/");

    // One tab plus these seven makes eight, the limit, so the next request for a new tab is the
    // ninth and fails.
    for (int i = 0; i < 7; ++i) open("c.test");
    auto ninth = manager->open_tab("d.test", true);
    ASSERT_FALSE(ninth.has_value());
    EXPECT_EQ(ninth.error(), "At most 8 tabs can be open. Close one first.");
    // Reusing the active tab adds none, so this works even with the list full.
    EXPECT_TRUE(manager->open_tab("d.test", false).has_value());
    EXPECT_EQ(manager->snapshot().tabs.size(), 8u);

    // The active tab's view went away on its own: a new tab is needed, and there is no room.
    auto active = *manager->snapshot().active;
    // Closes the view without telling the manager. The record stays listed and still counts, so
    // the list remains full at eight.
    views->close(BrowserManager::label_of(active));
    auto no_room = manager->open_tab("e.test", false);
    ASSERT_FALSE(no_room.has_value());
    EXPECT_EQ(no_room.error(), "At most 8 tabs can be open. Close one first.");
    EXPECT_EQ(manager->webview_of(active).error(), "That tab is closed.");
}

TEST_F(BrowserFixture, TabsBeingCreatedCountAgainstTheLimit) {
    // Holds each creation inside the view layer, which makes the eight opens below overlap for
    // certain and not just by luck.
    views->hold_creates();
    std::vector<std::thread> openers;
    // Each slot starts as a failure, so an opener that never stored its result would be caught by
    // the checks below. Each thread writes its own slot, and the slots are read only after the
    // joins.
    std::vector<browser::TabResult> results(8, mivo::fail(std::string("not run")));
    for (auto& r : results) r.ignore();
    for (std::size_t i = 0; i < 8; ++i) {
        openers.emplace_back([&, i] { results[i] = manager->open_tab("a.test", true); });
    }
    ASSERT_TRUE(views->wait_creates(8));
    // Eight are in flight and none is listed yet.
    EXPECT_TRUE(manager->snapshot().tabs.empty());
    // The refusal has to come before a view is asked for. If the ninth request got that far, it
    // would be held like the others and block this thread, which is the one that releases them.
    auto ninth = manager->open_tab("a.test", true);
    ASSERT_FALSE(ninth.has_value());
    EXPECT_EQ(ninth.error(), "At most 8 tabs can be open. Close one first.");
    views->release_creates();
    for (auto& t : openers) t.join();

    std::set<std::string> ids;
    for (auto& r : results) {
        ASSERT_TRUE(r.has_value());
        ids.insert(r->id);
    }
    // Overlapping opens must not share a number; a duplicate id would leave the set smaller than
    // eight.
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(manager->snapshot().tabs.size(), 8u);

    // A failed creation gives its place back.
    manager->close_tab("t3");
    views->refuse("create", "gone");
    EXPECT_FALSE(manager->open_tab("a.test", true).has_value());
    views->refuse("create", "");
    // The openers took t1 to t8, and the creation that failed took t9. The ninth request, turned
    // away at the limit, used no number.
    EXPECT_EQ(open("a.test").id, "t10");
}

TEST_F(BrowserFixture, LayoutCallsTheShellOnlyWhenThePlacementChanges) {
    open("a.test");
    // Before the panel reports its area nothing is shown.
    EXPECT_TRUE(calls_of("show_at").empty());
    // The new tab is hidden explicitly, since a created view is not assumed to be out of sight.
    ASSERT_EQ(calls_of("hide").size(), 1u);
    views->clear_calls();

    // The position and width are passed on with their fractions, but the height of 0.3 is raised
    // to 1, so the view never gets an area smaller than one unit.
    manager->set_bounds(Bounds{10.2, 20.4, 300.4, 0.3}, true);
    auto shown = calls_of("show_at");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_DOUBLE_EQ(shown[0].rect.x, 10.2);
    EXPECT_DOUBLE_EQ(shown[0].rect.width, 300.4);
    EXPECT_DOUBLE_EQ(shown[0].rect.height, 1.0);

    views->clear_calls();
    // Compared with the call above, 9.6 and 10.2 both give 10, 19.5 and 20.4 give 20, 299.5 and
    // 300.4 give 300, and both heights give 1. The placement counts as unchanged and no call is
    // made.
    manager->set_bounds(Bounds{9.6, 19.5, 299.5, 0.9}, true);  // rounds the same
    EXPECT_TRUE(views->calls().empty());
    // Here x rounds to 11 instead of 10, which is enough for a new call.
    manager->set_bounds(Bounds{10.6, 20.4, 300.4, 1}, true);
    EXPECT_EQ(calls_of("show_at").size(), 1u);

    views->clear_calls();
    manager->set_bounds(Bounds{10.6, 20.4, 300.4, 1}, false);
    EXPECT_EQ(calls_of("hide").size(), 1u);
    manager->set_bounds(Bounds{50, 50, 400, 400}, false);  // hidden tabs are left alone
    // The one call in the log is the hide from the step before; the new bounds added nothing.
    EXPECT_EQ(views->calls().size(), 1u);
    // Becoming visible again uses the latest bounds, including those that arrived while the panel
    // was hidden.
    manager->set_bounds(Bounds{50, 50, 400, 400}, true);
    ASSERT_EQ(calls_of("show_at").size(), 1u);
    EXPECT_DOUBLE_EQ(calls_of("show_at")[0].rect.x, 50);

    // Another tab becomes active: it is shown, the first hidden, each once.
    views->clear_calls();
    open("b.test");
    EXPECT_EQ(calls_of("show_at").size(), 1u);
    EXPECT_EQ(calls_of("show_at")[0].label, "browser-t2");
    EXPECT_EQ(calls_of("hide").size(), 1u);
    EXPECT_EQ(calls_of("hide")[0].label, "browser-t1");
}

TEST_F(BrowserFixture, CloseMakesTheLastTabActive) {
    // Each open makes its tab the active one, so t3 is active until t1 is chosen.
    for (int i = 0; i < 3; ++i) open("a.test");
    manager->activate("t1");
    EXPECT_EQ(manager->snapshot().active, "t1");
    manager->activate("t9");  // unknown: nothing changes, still broadcast
    EXPECT_EQ(manager->snapshot().active, "t1");

    manager->close_tab("t1");
    // The last tab in the list takes over, not the neighbour: with t2 and t3 left, t3 becomes
    // active.
    EXPECT_EQ(manager->snapshot().active, "t3");
    EXPECT_FALSE(views->has_view("browser-t1"));
    manager->close_tab("t2");
    // Closing a tab that is not active leaves the choice alone.
    EXPECT_EQ(manager->snapshot().active, "t3");
    log.clear();
    manager->close_tab("nope");
    // An unknown id closes nothing, but the list is still sent once.
    EXPECT_EQ(log.payloads("browser://tabs").size(), 1u);
    manager->close_tab("t3");
    EXPECT_EQ(manager->snapshot().active, std::nullopt);
    // Asking for the active tab when there is none and asking for a tab that is gone give
    // different messages, so the caller can tell whether to open a page or pick another tab.
    EXPECT_EQ(manager->resolve_tab(std::nullopt).error(), "No page is open. Use browser_open first.");
    EXPECT_EQ(manager->resolve_tab("t3").error(), "That tab is closed.");
}

TEST_F(BrowserFixture, ViewCallbacksKeepTheRecordCurrent) {
    open("a.test");
    // Calls the handlers directly, in the place of a real view, so each report arrives exactly
    // when the test wants it.
    auto h = *views->handlers("browser-t1");

    EXPECT_FALSE(h.decide_navigation("mailto:someone@a.test"));
    EXPECT_FALSE(h.decide_navigation("file:///etc/passwd"));
    // A refused navigation must leave the recorded address as it was.
    EXPECT_EQ(manager->current_info("t1")->url, "https://a.test/");
    EXPECT_TRUE(h.decide_navigation("https://b.test/next"));
    // An accepted navigation updates the address at once, before any load report.
    EXPECT_EQ(manager->current_info("t1")->url, "https://b.test/next");

    h.load_changed("https://b.test/next", false);
    EXPECT_FALSE(manager->is_loading("t1"));
    h.load_changed("https://b.test/other", true);
    EXPECT_TRUE(manager->is_loading("t1"));
    h.load_changed("about:blank", true);  // the empty page being left: the load goes on
    EXPECT_TRUE(manager->is_loading("t1"));
    EXPECT_EQ(manager->current_info("t1")->url, "https://b.test/other");
    h.title_changed("Other");
    EXPECT_EQ(manager->current_info("t1")->title, "Other");
    // The answer false turns the download down.
    EXPECT_FALSE(h.download("https://b.test/file.zip"));

    // A tab made on the empty page and sent elsewhere before that page's own load ended.
    auto blank = open("about:blank");
    auto hb = *views->handlers("browser-" + blank.id);
    ASSERT_TRUE(manager->navigate_tab(blank.id, "https://e.test/").has_value());
    // This is the late end of the page the tab was created on. It must not clear the flag, because
    // the tab is already on its way to another address.
    hb.load_changed("about:blank", false);
    EXPECT_TRUE(manager->is_loading(blank.id));
    hb.load_changed("https://e.test/", false);
    EXPECT_FALSE(manager->is_loading(blank.id));
    // Going to the empty page on purpose is allowed, and the start report that follows does not
    // switch loading on.
    EXPECT_TRUE(hb.decide_navigation("about:blank"));
    hb.load_changed("about:blank", true);
    EXPECT_FALSE(manager->is_loading(blank.id));
    // Removed so that the count below is simple: the first tab and the one from the new window
    // make two.
    manager->close_tab(blank.id);

    // New windows become tabs (from a task), custom schemes nothing.
    h.new_window("custom-app://open");
    h.new_window("https://c.test/");
    // The creations so far are a.test and the empty page, so the third is the new window's.
    ASSERT_TRUE(views->wait_creates(3));
    // The view is asked for before its tab is listed, so seeing the third creation is not enough.
    // The list is polled for up to 6000 times 10 ms, about a minute.
    for (int i = 0; i < 6000 && manager->snapshot().tabs.size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto tabs = manager->snapshot().tabs;
    ASSERT_EQ(tabs.size(), 2u);
    EXPECT_EQ(tabs[1].url, "https://c.test/");
    // Exactly three, which shows that the custom scheme asked for no view at all.
    EXPECT_EQ(calls_of("create").size(), 3u);
}

// ---- Script runner and agent operations ---------------------------------------------------

FakeTabViews::PageAnswer value(std::string json) {
    // A page script that finished normally, with its result as JSON text. The text is not checked
    // here, so a test can also pass something that does not parse.
    return {FakeTabViews::Reply::Answer, {ScriptAnswer::Kind::Value, std::move(json)}};
}

TEST_F(BrowserFixture, RunScriptOutcomes) {
    open("a.test");
    // Blocks the test thread until the script's task has an outcome, so each check below deals
    // with one script at a time.
    auto run = [&](std::string script) { return runtime.block_on(browser::run_script(*manager, "t1", std::move(script))); };
    views->set_page([](const std::string&, const std::string& script) -> FakeTabViews::PageAnswer {
        if (script == "null") return value("null");
        if (script == "obj") return value(R"({"b":1,"a":[true]})");
        if (script == "junk") return value("{not json");
        if (script == "throw") return {FakeTabViews::Reply::Answer, {ScriptAnswer::Kind::Threw, "ReferenceError"}};
        if (script == "drop") return {FakeTabViews::Reply::Drop, {}};
        // Text that matches no case is never answered. The script "forever" relies on this.
        return {FakeTabViews::Reply::Pending, {}};
    });
    auto null_answer = run("null");
    ASSERT_TRUE(null_answer.has_value());
    EXPECT_TRUE(null_answer->is_null());
    // The parsed object keeps its keys sorted, so a comes out ahead of b although the page sent b
    // first.
    EXPECT_EQ(run("obj")->dump(), R"({"a":[true],"b":1})");
    EXPECT_EQ(run("junk").error(), "The page returned something unreadable.");
    // A throw gives the same message as unreadable text; the page's own error text is not passed
    // on.
    EXPECT_EQ(run("throw").error(), "The page returned something unreadable.");
    EXPECT_EQ(run("drop").error(), "The page closed before it answered.");

    // Closing the tab while the page still owes the answer.
    std::thread closer([&] {
        // Waits until the pending script has reached the view, so the tab is closed while the
        // answer is owed and not before the script was sent. The loop gives up after 6000 times 5
        // ms, about 30 seconds, and the close then happens anyway.
        for (int i = 0; i < 6000; ++i) {
            auto evals = calls_of("evaluate");
            if (!evals.empty() && evals.back().text == "forever") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        manager->close_tab("t1");
    });
    EXPECT_EQ(run("forever").error(), "The page closed before it answered.");
    closer.join();
    // With the tab already gone the script is never sent, and the message says the tab is closed
    // instead of that the page closed while answering.
    EXPECT_EQ(run("null").error(), "That tab is closed.");

    open("b.test");
    auto timings = manager->timings();
    // Short enough that the test soon reaches the limit for a page that never answers; the tab
    // itself stays open.
    timings.script_answer = std::chrono::milliseconds(50);
    manager->set_timings(timings);
    EXPECT_EQ(runtime.block_on(browser::run_script(*manager, "t2", "forever")).error(),
              "The page did not respond. It may still be loading.");
    // A view that refuses the call is a third kind of failure, and its reason is appended to the
    // message.
    views->refuse("evaluate", "view is busy");
    EXPECT_EQ(runtime.block_on(browser::run_script(*manager, "t2", "null")).error(), "Could not reach the page: view is busy");
}

TEST_F(BrowserFixture, WaitLoadedEndsWhenTheLoadEndsOrAtTheLimit) {
    auto timings = manager->timings();
    timings.load_limit = std::chrono::milliseconds(100);
    timings.load_poll = std::chrono::milliseconds(5);
    manager->set_timings(timings);
    // Were a missing tab treated as still loading, this would run to the limit of 100 ms.
    runtime.block_on(browser::wait_loaded(*manager, "t404"));  // no such tab: at once
    open("a.test");
    ASSERT_TRUE(manager->is_loading("t1"));
    auto began = std::chrono::steady_clock::now();
    runtime.block_on(browser::wait_loaded(*manager, "t1"));  // never loads: the limit
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(100));

    // Now far longer than the 20 ms the loader thread sleeps, so the wait ends because of the
    // report and not because of the limit.
    timings.load_limit = std::chrono::seconds(60);
    manager->set_timings(timings);
    std::thread loader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        views->handlers("browser-t1")->load_changed("https://a.test/", false);
    });
    runtime.block_on(browser::wait_loaded(*manager, "t1"));
    EXPECT_FALSE(manager->is_loading("t1"));
    loader.join();
}

// Adds the agents' operations on top of the manager, with a page that answers by script text and
// remembers what it was sent.
class AgentBrowserFixture : public BrowserFixture {
protected:
    AgentBrowserFixture() {
        // Starts from the default timings and shortens only the ones set here. The page never
        // finishes loading unless a test says so, so the load limit bounds what an operation can
        // lose by waiting for it.
        browser::BrowserTimings fast;
        fast.load_limit = std::chrono::milliseconds(200);
        fast.load_poll = std::chrono::milliseconds(1);
        fast.history_settle = fast.wait_action = fast.pointer_glide = fast.after_action = std::chrono::milliseconds(1);
        fast.capture_poll = std::chrono::milliseconds(1);
        manager->set_timings(fast);
        views->set_page([this](const std::string&, const std::string& script) { return answer(script); });
    }

    // The page: each script's fixed answer; scripts are told apart by their text.
    FakeTabViews::PageAnswer answer(const std::string& script) {
        // Scripts may be answered on another thread than the one that reads the list, so both
        // sides take the mutex.
        std::lock_guard lock(mutex);
        scripts.push_back(script);
        // The snapshot and poll scripts are sent as they are and compared whole. The cursor,
        // action and drain scripts are followed by their arguments in brackets, so only their
        // beginning is compared.
        if (script == browser::SNAPSHOT_SCRIPT) return value(R"({"url":"https://a.test/","title":"A","text":"hi","elements":[]})");
        if (script.starts_with(browser::CURSOR_SCRIPT)) return value(R"({"ok":true,"moved":true})");
        if (script.starts_with(browser::ACTION_SCRIPT)) return value(action_answer);
        if (script.starts_with(browser::DRAIN_SCRIPT)) return value(R"({"url":"u","readyState":"complete","events":[]})");
        if (script == browser::CAPTURE_POLL_SCRIPT) {
            // The first two polls find the capture pending and the third gets the answer. A test
            // can move the counter to make the capture end sooner or not at all.
            if (++polls < 3) return value(R"({"pending":true})");
            return value(capture_answer);
        }
        // The script that starts a capture and plain ones such as history.back() end up here;
        // their answer carries nothing.
        return value("null");
    }
    // Runs one operation to its end, so a test can change the prepared answers between calls.
    agent_tools::BrowserResult call(std::string action, nlohmann::json args) {
        return runtime.block_on(host.call(std::move(action), std::move(args)));
    }
    std::vector<std::string> scripts_seen() {
        std::lock_guard lock(mutex);
        return scripts;
    }

    std::mutex mutex;
    std::vector<std::string> scripts;
    std::string action_answer = R"({"ok":true})";
    std::string capture_answer = R"({"ok":true,"image_data_url":"data:image/jpeg;base64,AA","width":960,"height":600})";
    int polls = 0;
    // The host asks for the manager through a function. The base fixture is built first, so the
    // manager already exists by then.
    AgentBrowser host{[this] { return manager; }};
};

TEST_F(AgentBrowserFixture, OpenReusesTheShownPageAndAnnouncesThePanel) {
    auto opened = call("open", {{"url", "a.test/page#one"}});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->dump(), R"({"tab":"t1","title":"","url":"https://a.test/page#one"})");
    EXPECT_EQ(log.payloads("browser://show"), std::vector<std::string>{"null"});

    // Only the part after # differs from the open page, so it counts as the same page and is not
    // loaded again.
    auto again = call("open", {{"url", "https://a.test/page#two"}});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)["note"],
              "This page is already open in the current tab, so it was not reloaded. Continue on it with browser_read.");
    EXPECT_TRUE(calls_of("navigate").empty());
    // The panel is announced on each successful open, also when nothing was loaded.
    EXPECT_EQ(log.payloads("browser://show").size(), 2u);

    auto other = call("open", {{"url", "a.test/else"}});
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ((*other)["tab"], "t1");
    // A different path is a different page: the same tab is reused, but this time it navigates.
    EXPECT_EQ(calls_of("navigate").size(), 1u);

    EXPECT_EQ(call("open", {{"url", ""}}).error(), "A url is required.");
    EXPECT_EQ(call("open", {{"url", "note: x"}}).error(), "Only web addresses (http or https) can be opened here.");
    // Action names are matched exactly, so a capital letter makes the name unknown.
    EXPECT_EQ(call("Open", {{"url", "a.test"}}).error(), "Unknown browser action Open.");
    // Without a tab id the active tab is meant; an id that is not listed gives no address instead
    // of an error.
    EXPECT_EQ(host.page_url(std::nullopt), "https://a.test/else");
    EXPECT_EQ(host.page_url("t77"), std::nullopt);
}

TEST_F(AgentBrowserFixture, ReadActAndTheirFailures) {
    EXPECT_EQ(call("read", nlohmann::json::object()).error(), "No page is open. Use browser_open first.");
    open("a.test");
    // Ends the load first, so the operations below need not wait for the load limit.
    views->handlers("browser-t1")->load_changed("https://a.test/", false);

    // An empty tab id is treated like none at all and falls back to the active tab.
    auto page = call("read", {{"tab", ""}});
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ((*page)["tab"], "t1");
    EXPECT_EQ((*page)["text"], "hi");
    EXPECT_EQ(call("read", {{"tab", "t5"}}).error(), "That tab is closed.");

    auto before = scripts_seen().size();
    EXPECT_EQ(call("act", {{"action", ""}}).error(), "An action is required.");
    // The missing action is caught before anything is sent to the page.
    EXPECT_EQ(scripts_seen().size(), before);

    auto clicked = call("act", {{"action", "click"}, {"ref", "e1"}});
    ASSERT_TRUE(clicked.has_value());
    // The page's answer is merged with the tab's id, title and address; the keys come out sorted.
    EXPECT_EQ(clicked->dump(), R"({"ok":true,"tab":"t1","title":"","url":"https://a.test/"})");
    auto seen = scripts_seen();
    ASSERT_GE(seen.size(), 2u);
    // The pointer script goes just before the action script, so the pointer has been moved when
    // the action takes place.
    EXPECT_EQ(seen[seen.size() - 2], std::string(browser::CURSOR_SCRIPT) + R"(({"action":"click","ref":"e1"}))");
    EXPECT_TRUE(seen.back().starts_with(browser::ACTION_SCRIPT));

    // Scrolling has no reference: no pointer.
    before = scripts_seen().size();
    ASSERT_TRUE(call("act", {{"action", "scroll"}}).has_value());
    // Exactly one more script, the action itself.
    EXPECT_EQ(scripts_seen().size(), before + 1);

    // The three failures differ in their error text: a given text is passed on, a missing one is
    // replaced by a general message, and an empty one stays empty.
    action_answer = R"({"ok":false,"error":"Unknown action hover"})";
    EXPECT_EQ(call("act", {{"action", "hover"}}).error(), "Unknown action hover");
    action_answer = R"({"ok":false})";
    EXPECT_EQ(call("act", {{"action", "click"}}).error(), "The action failed.");
    action_answer = R"({"ok":false,"error":""})";
    EXPECT_EQ(call("act", {{"action", "click"}}).error(), "");
}

TEST_F(AgentBrowserFixture, HistoryStepsAndARefusedOneClearsLoading) {
    open("a.test");
    // The flag is cleared first, so the loading state seen below can only come from the history
    // step.
    views->handlers("browser-t1")->load_changed("https://a.test/", false);
    auto back = call("act", {{"action", "back"}});
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(calls_of("evaluate").back().text, "history.back()");
    // Set, then cleared again, each broadcast.
    auto tabs = log.payloads("browser://tabs");
    ASSERT_GE(tabs.size(), 2u);
    // The last two broadcasts are compared because earlier ones, from opening the tab, also carry
    // a loading flag.
    EXPECT_NE(tabs[tabs.size() - 2].find(R"("loading":true)"), std::string::npos);
    EXPECT_NE(tabs.back().find(R"("loading":false)"), std::string::npos);

    ASSERT_TRUE(call("act", {{"action", "reload"}}).has_value());
    EXPECT_EQ(calls_of("reload").size(), 1u);

    views->refuse("reload", "view is gone");
    // The view's reason comes through unchanged, without a prefix. The loading flag was raised for
    // the reload, so a refusal has to take it down again, or the tab would seem to load for ever.
    EXPECT_EQ(call("act", {{"action", "reload"}}).error(), "view is gone");
    EXPECT_FALSE(manager->is_loading("t1"));
    EXPECT_NE(log.payloads("browser://tabs").back().find(R"("loading":false)"), std::string::npos);
}

TEST_F(AgentBrowserFixture, ScreenshotPollsUntilPaintedAndDiagnoseReports) {
    open("a.test");
    auto shot = call("screenshot", nlohmann::json::object());
    ASSERT_TRUE(shot.has_value()) << shot.error();
    EXPECT_EQ(shot->dump(),
              R"({"caption":"","height":600,"image_data_url":"data:image/jpeg;base64,AA","tab":"t1","title":"","url":"https://a.test/","width":960})");
    auto evals = calls_of("evaluate");
    ASSERT_FALSE(evals.empty());
    // The caption is sent to the page even when the caller gave none, as an empty string.
    EXPECT_EQ(evals.front().text, std::string(browser::CAPTURE_SCRIPT) + R"(({"caption":""}))");
    // Two pending answers and the final one; polling stops as soon as there is a result.
    EXPECT_EQ(polls, 3);

    // Starts the count again, so the refused capture also goes through two pending polls first.
    polls = 0;
    capture_answer = R"({"ok":false,"error":"tainted"})";
    EXPECT_EQ(call("screenshot", {{"caption", "x"}}).error(), "tainted");
    // So far below three that the capture stays pending for this whole call. At one poll per
    // millisecond the limit of 20 ms runs out long before the counter gets there.
    polls = -1'000'000;
    auto timings = manager->timings();
    timings.capture_limit = std::chrono::milliseconds(20);
    manager->set_timings(timings);
    EXPECT_EQ(call("screenshot", nlohmann::json::object()).error(),
              "Screenshot timed out while the page was still painting.");

    auto report = call("diagnose", {{"clear", "yes"}, {"include_network", "true"}});
    ASSERT_TRUE(report.has_value());
    // The two options are read differently: the text "yes" switches clear on, while the text
    // "true" does not count as true for the network option.
    EXPECT_TRUE(scripts_seen().back().ends_with(R"(({"clear":true,"include_network":false}))"));
    // Fields the page did not send, such as the title and the checks, are reported as null instead
    // of being left out.
    EXPECT_EQ(report->dump(),
              R"({"checks":null,"events":[],"ready_state":"complete","summary":"No console errors captured.","tab":"t1","title":null,"truncated":false,"url":"u"})");
}

TEST(BrowserDiagnosis, FiltersCountsAndTruncation) {
    auto entry = [](std::string level, std::string message) {
        return nlohmann::json{{"t", 1}, {"level", std::move(level)}, {"kind", "console"}, {"message", std::move(message)}};
    };
    // Of these five events only "Boom" passes the default filter. The ResizeObserver message is
    // dropped whatever its letter case, the warning was not asked for, "junk" is not an object,
    // and the favicon error is treated as noise.
    nlohmann::json answer{{"url", "https://a.test/"}, {"title", "A"}, {"readyState", "loading"},
                          {"checks", {{{"id", "loading"}, {"detail", "loading"}}}},
                          {"events", {entry("error", "ResizeObserver LOOP limit exceeded"), entry("warn", "old api"),
                                      entry("error", "Boom"), "junk", entry("error", "GET /favicon.ico 404")}},
                          {"network", {{"requests", nlohmann::json::array()}, {"truncated", false}}}};
    auto report = browser::diagnosis_result("t1", answer, nlohmann::json::object());
    // The counts are taken after filtering, so the warning that was dropped shows up as 0.
    EXPECT_EQ(report["summary"], "1 error(s), 0 warning(s) (filtered).");
    ASSERT_EQ(report["events"].size(), 1u);
    EXPECT_EQ(report["events"][0]["message"], "Boom");
    // Set because some entries were left out, even though the list is far below its cap.
    EXPECT_EQ(report["truncated"], true);
    EXPECT_EQ(report["ready_state"], "loading");
    EXPECT_EQ(report["checks"][0]["id"], "loading");
    // The page sent network data, but it is passed on only when asked for.
    EXPECT_FALSE(report.contains("network"));

    auto with_warnings =
        browser::diagnosis_result("t1", answer, {{"include_warnings", true}, {"include_network", true}});
    // Asking for warnings brings "old api" back, which makes two events: one error and one
    // warning.
    EXPECT_EQ(with_warnings["summary"], "1 error(s), 1 warning(s) (filtered).");
    EXPECT_EQ(with_warnings["network"]["truncated"], false);
    EXPECT_TRUE(with_warnings["network_scope"].is_string());

    nlohmann::json only_warnings{{"events", {entry("warn", "a")}}};
    auto quiet = browser::diagnosis_result("t1", only_warnings, {{"include_network", "yes"}});
    // With nothing left after filtering, the summary is the same as for a page without events. The
    // truncated flag is what tells the two apart.
    EXPECT_EQ(quiet["summary"], "No console errors captured.");
    EXPECT_EQ(quiet["truncated"], true);
    EXPECT_FALSE(quiet.contains("network"));
    EXPECT_TRUE(quiet["url"].is_null());

    nlohmann::json many{{"events", nlohmann::json::array()}};
    // Goes five past the cap of 20. The summary counts what is listed, so it says 20 and not 25,
    // and the flag shows that some are missing.
    for (int i = 0; i < 25; ++i) many["events"].push_back(entry("error", "e" + std::to_string(i)));
    auto capped = browser::diagnosis_result("t1", many, nlohmann::json::object());
    EXPECT_EQ(capped["events"].size(), 20u);
    EXPECT_EQ(capped["summary"], "20 error(s), 0 warning(s) (filtered).");
    EXPECT_EQ(capped["truncated"], true);

    // An answer of the wrong type gives an empty report instead of an error. Nothing was dropped,
    // so truncated stays false.
    auto nothing = browser::diagnosis_result("t1", "not an object", nlohmann::json::object());
    EXPECT_EQ(nothing.dump(),
              R"({"checks":null,"events":[],"ready_state":null,"summary":"No console errors captured.","tab":"t1","title":null,"truncated":false,"url":null})");
}

}  // namespace
