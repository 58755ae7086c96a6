// The browser panel's commands and the picker through the dispatcher, over a recording
// stand-in for the window's views.
#include <gtest/gtest.h>

#include "agent_tools/browser_sites.hpp"
#include "desktop/browser.hpp"
#include "desktop/browser_scripts.hpp"
#include "fake_tab_views.hpp"
#include "harness.hpp"

namespace {

using desktop_test::EventLog;
using desktop_test::FakeTabViews;
using desktop_test::Harness;
using nlohmann::json;

// Each test gets a fresh fixture, so tab ids start again at t1. A command goes in through h.call,
// the manager acts on the recording views, and its events land in log. The tests therefore have
// three places to look: the value a command returns, the calls the views recorded, and the
// payloads that were sent.
class BrowserCommands : public ::testing::Test {
protected:
    BrowserCommands() {
        h.app->browser = std::make_shared<desktop::browser::BrowserManager>(h.runtime, log.emitter());
        h.app->browser->attach_views(views);
        h.app->browser->set_search("https://search.test/");
    }
    std::size_t count(std::string_view op) const {
        std::size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const auto& c : views->calls()) n += c.op == op;
        return n;
    }

    // The order of these members matters. h is declared last and so destroyed first, which drops
    // its hold on the manager while the log behind the emitter still exists.
    EventLog log;
    std::shared_ptr<FakeTabViews> views = std::make_shared<FakeTabViews>();
    Harness h;
};

TEST_F(BrowserCommands, OpenNavigateAndState) {
    auto blank = h.call("browser_open");
    ASSERT_TRUE(blank.ok) << blank.value;
    EXPECT_EQ(blank.value, json::parse(R"({"tab":{"id":"t1","url":"about:blank","title":"","loading":false},"error":null})"));

    // Text that is not an address becomes a search: the words go into the q parameter of the
    // address set in the fixture, with the space written as a plus sign.
    auto search = h.call("browser_navigate", {{"id", "t1"}, {"url", "cheap flights"}});
    ASSERT_TRUE(search.ok);
    EXPECT_EQ(search.value["tab"]["url"], "https://search.test/?q=cheap+flights");
    EXPECT_TRUE(search.value["error"].is_null());

    // A refusal has the same shape as a success, with tab null and the sentence for the user in
    // error.
    auto refused = h.call("browser_navigate", {{"id", "t1"}, {"url", "mailto:x"}});
    EXPECT_EQ(refused.value, json::parse(R"({"tab":null,"error":"Only web addresses (http or https) can be opened here."})"));
    auto closed = h.call("browser_navigate", {{"id", "t9"}, {"url", "a.test"}});
    EXPECT_EQ(closed.value["error"], "That tab is closed.");

    // t1 is already open, so seven more make 1 + 7 = 8, the limit. The refused ninth changes
    // nothing: the state below still has 8 tabs with t8 active.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(h.call("browser_open", {{"url", "a.test"}, {"newTab", true}}).ok);
    auto ninth = h.call("browser_open", {{"url", "a.test"}, {"newTab", true}});
    EXPECT_EQ(ninth.value, json::parse(R"({"tab":null,"error":"At most 8 tabs can be open. Close one first."})"));

    auto state = h.call("browser_state");
    ASSERT_TRUE(state.ok);
    EXPECT_EQ(state.value["tabs"].size(), 8u);
    EXPECT_EQ(state.value["active"], "t8");
    // The panel's list keeps its declared key order.
    EXPECT_EQ(log.payloads("browser://tabs").back().rfind(R"({"tabs":[{"id":"t1",)", 0), 0u);

    // An argument of the wrong JSON type fails the call itself; "yes" is not read as true.
    auto wrong_type = h.call("browser_open", {{"newTab", "yes"}});
    EXPECT_FALSE(wrong_type.ok);
}

TEST_F(BrowserCommands, GoSteps) {
    ASSERT_TRUE(h.call("browser_open", {{"url", "a.test"}}).ok);
    // Step names are case-sensitive. The next call has both a bad step and an unknown tab and is
    // answered about the tab, so the tab is looked up before the step is checked.
    EXPECT_EQ(h.call("browser_go", {{"id", "t1"}, {"step", "Back"}}).value, "Unknown step.");
    EXPECT_EQ(h.call("browser_go", {{"id", "t2"}, {"step", "Back"}}).value, "That tab is closed.");
    auto back = h.call("browser_go", {{"id", "t1"}, {"step", "back"}});
    EXPECT_TRUE(back.ok);
    EXPECT_TRUE(back.value.is_null());
    // Going back is a script run in the page, while reload is an operation of the view, counted
    // under its own name.
    EXPECT_EQ(views->calls().back().text, "history.back()");
    EXPECT_TRUE(h.call("browser_go", {{"id", "t1"}, {"step", "reload"}}).ok);
    EXPECT_EQ(count("reload"), 1u);
    // Forward also goes through evaluate, so the refusal set here reaches it, and the view's
    // message comes back word for word.
    views->refuse("evaluate", "page is gone");
    auto refused = h.call("browser_go", {{"id", "t1"}, {"step", "forward"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "page is gone");

    ASSERT_TRUE(h.call("browser_close", {{"id", "t1"}}).ok);
    EXPECT_EQ(h.call("browser_go", {{"id", "t1"}, {"step", "back"}}).value, "That tab is closed.");
}

TEST_F(BrowserCommands, BoundsActivateAndClose) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.call("browser_open", {{"newTab", true}}).ok);
    // Tabs opened before the panel has been given bounds are not put on screen.
    EXPECT_EQ(count("show_at"), 0u);
    // Bounds may be an object, where a fraction is accepted and an extra key such as z does no
    // harm, or an array of four numbers as in the later call. Three tabs are open, yet just one
    // show_at is recorded.
    auto as_object = h.call("browser_set_bounds", {{"bounds", {{"x", 1}, {"y", 2}, {"width", 300.5}, {"height", 200}, {"z", 0}}},
                                                   {"visible", true}});
    ASSERT_TRUE(as_object.ok) << as_object.value;
    EXPECT_EQ(count("show_at"), 1u);
    ASSERT_TRUE(h.call("browser_set_bounds", {{"bounds", {5, 6, 7, 8}}, {"visible", false}}).ok);
    EXPECT_EQ(views->calls().back().op, "hide");
    // Each case breaks one rule: an array of three, an object without height, a height given as
    // text, bounds given as a string, and a call without visible.
    for (const json& bad : {json{{"bounds", {1, 2, 3}}, {"visible", true}},
                            json{{"bounds", {{"x", 1}, {"y", 2}, {"width", 3}}}, {"visible", true}},
                            json{{"bounds", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", "4"}}}, {"visible", true}},
                            json{{"bounds", "0,0,1,1"}, {"visible", true}}, json{{"bounds", {1, 2, 3, 4}}}}) {
        EXPECT_FALSE(h.call("browser_set_bounds", bad).ok) << bad.dump();
    }

    // Clearing the log leaves only the events of the two activations to count. The unknown id t99
    // is not an error and still sends the tab list, hence 2.
    log.clear();
    ASSERT_TRUE(h.call("browser_activate", {{"id", "t1"}}).ok);
    ASSERT_TRUE(h.call("browser_activate", {{"id", "t99"}}).ok);
    EXPECT_EQ(log.payloads("browser://tabs").size(), 2u);
    ASSERT_TRUE(h.call("browser_close", {{"id", "t1"}}).ok);
    // After t1 is closed the active tab is t3, not the neighbouring t2. Once the last tab is gone,
    // active is null.
    EXPECT_EQ(h.call("browser_state").value["active"], "t3");
    ASSERT_TRUE(h.call("browser_close", {{"id", "t2"}}).ok);
    ASSERT_TRUE(h.call("browser_close", {{"id", "t3"}}).ok);
    EXPECT_EQ(h.call("browser_state").value, json::parse(R"({"tabs":[],"active":null})"));
}

TEST_F(BrowserCommands, AllowedSitesAndThePicker) {
    // The allow list belongs to the whole program, not to this fixture, so it outlives the test.
    // Setting an empty list further down proves that a new list replaces the old one, and also
    // leaves nothing behind for other tests.
    ASSERT_TRUE(h.call("browser_set_allowed_sites", {{"sites", {"shop.test"}}}).ok);
    EXPECT_TRUE(agent_tools::SiteAllowList::program().allows("https://shop.test/cart"));
    // One entry that is not a string fails the whole call.
    EXPECT_FALSE(h.call("browser_set_allowed_sites", {{"sites", {"a", 1}}}).ok);
    ASSERT_TRUE(h.call("browser_set_allowed_sites", {{"sites", json::array()}}).ok);
    EXPECT_FALSE(agent_tools::SiteAllowList::program().allows("https://shop.test/cart"));

    EXPECT_EQ(h.call("browser_select", {{"id", "t1"}, {"mode", "element"}}).value, "That tab is closed.");
    ASSERT_TRUE(h.call("browser_open", {{"url", "a.test"}}).ok);
    views->set_page([](const std::string&, const std::string& script) -> FakeTabViews::PageAnswer {
        if (script == desktop::browser::SELECTION_POLL_SCRIPT)
            return {FakeTabViews::Reply::Answer, {desktop::browser::ScriptAnswer::Kind::Value, R"({"cancelled":true})"}};
        return {FakeTabViews::Reply::Answer, {desktop::browser::ScriptAnswer::Kind::Value, "null"}};
    });
    // The count is taken before the bad mode to show that it is refused without running anything
    // in the page.
    auto before = count("evaluate");
    EXPECT_EQ(h.call("browser_select", {{"id", "t1"}, {"mode", "ELEMENT"}}).value, "Unknown selection mode.");
    EXPECT_EQ(count("evaluate"), before);
    auto on = h.call("browser_select", {{"id", "t1"}, {"mode", "area"}});
    ASSERT_TRUE(on.ok);
    EXPECT_TRUE(on.value.is_null());
    // The selector script is a function expression that the command calls by appending the mode in
    // parentheses, so the text ends in ("area"), quotes included.
    EXPECT_EQ(views->calls().back().text, std::string(desktop::browser::SELECTOR_SCRIPT) + R"(("area"))");
    EXPECT_EQ(h.call("browser_select", {{"id", "t1"}, {"mode", "poll"}}).value, json::parse(R"({"cancelled":true})"));
}

}  // namespace
