/*
 * Exercises the browser tools, the router between the built-in browser and Chrome, and the site
 * allow-list against in-memory hosts. FakeBrowser echoes each call together with its own name, so
 * a test can tell from "host" which browser handled it, and FakeConnector either hands out a fake
 * Chrome or refuses. The router tests share a fixture whose make() has to run before call(),
 * because it creates the router. The allow-list is checked on plain addresses first and then
 * through allowed_for_run, which also looks at the page a host has open.
 */
#include "agent_tools/browser.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent_tools/browser_prefer.hpp"
#include "agent_tools/browser_sites.hpp"
#include "agent_tools/registry.hpp"
#include "platform/runtime/oneshot.hpp"
#include "tool_test_support.hpp"

namespace agent_tools {
namespace {

using nlohmann::json;
using testing::outcome;

// Answers every call with {"host": name, "action", "args"}, or fails with `failure`.
class FakeBrowser final : public BrowserHost {
public:
    explicit FakeBrowser(std::string name, bool connected_chrome = false)
        : name_(std::move(name)), connected_chrome_(connected_chrome) {}
    bool is_connected_chrome() const override { return connected_chrome_; }
    boost::asio::awaitable<BrowserResult> call(std::string action, json args) override {
        calls.fetch_add(1);
        {
            // The lock covers only this write; the tests read last_args directly, after the call
            // has finished.
            std::lock_guard lock(mutex_);
            last_args = args;
        }
        // Checked after the call is counted and its arguments are stored, so a failing call leaves
        // the same trace as a successful one.
        if (failure)
            co_return mivo::fail(*failure);
        co_return json{{"action", action}, {"args", args}, {"host", name_}, {"notice", "from host"}};
    }
    std::optional<std::string> page_url(std::optional<std::string> tab) override {
        return tab && page ? std::optional<std::string>(*page + "#" + *tab) : page;
    }
    boost::asio::awaitable<void> end(bool stopped) override {
        // One entry per call, so an empty list proves that the host was never ended.
        ended.push_back(stopped);
        co_return;
    }

    std::atomic<int> calls{0};
    std::optional<std::string> failure;
    std::optional<std::string> page;
    std::vector<bool> ended;
    json last_args;

private:
    std::mutex mutex_;
    std::string name_;
    bool connected_chrome_;
};

// Connects to `chrome` (or fails), counting attempts; held until released when gated.
class FakeConnector final : public ChromeConnector {
public:
    explicit FakeConnector(std::shared_ptr<BrowserHost> chrome) : chrome_(std::move(chrome)) {}
    boost::asio::awaitable<mivo::Result<std::shared_ptr<BrowserHost>, std::string>> connect() override {
        // Counted before the wait on the gate, so a test can see that a connection has begun while
        // it is still held back.
        attempts.fetch_add(1);
        if (gate)
            (co_await gate->receive()).ignore();
        // A null chrome stands for an offline one: every attempt then fails with this text.
        if (!chrome_)
            co_return mivo::fail(std::string("No linked Chrome is online."));
        co_return chrome_;
    }
    std::atomic<int> attempts{0};
    std::optional<platform::runtime::Oneshot<int>::Receiver> gate;

private:
    std::shared_ptr<BrowserHost> chrome_;
};

// A failure yields the error's display text instead of a host name, so a mismatch shows the reason
// in the test output.
std::string host_of(const ToolOutput& result) {
    return result.has_value() ? (*result)["host"].get<std::string>() : result.error().display();
}

TEST(BrowserTools, FindTheirHostAtCallTime) {
    testing::TestRuntime rt;
    BrowserHosts hosts;
    ToolRegistry none;
    browser::register_tools(none, hosts);
    EXPECT_TRUE(none.empty());  // no program-wide host, no tools

    // The tool is created before any host is installed, and the same object works further down
    // once there is one, which shows that the host is looked up on each call.
    BrowserTool read("browser_read", hosts);
    EXPECT_EQ(outcome(rt.call(read, json::object())),
              "Execution failed: The built-in browser is not available in this session.");

    auto in_app = std::make_shared<FakeBrowser>("in-app");
    ASSERT_TRUE(hosts.install(in_app));
    // A second install is refused and the first host stays in place, as the "in-app" answer below
    // confirms.
    EXPECT_FALSE(hosts.install(std::make_shared<FakeBrowser>("second")));
    auto result = rt.call(read, {{"tab", "t1"}});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)["host"], "in-app");
    EXPECT_EQ((*result)["action"], "read");
    EXPECT_EQ((*result)["args"], (json{{"tab", "t1"}}));
    // The fake sent "from host" as its notice, so this also shows that the tool replaces a notice
    // coming from the host.
    EXPECT_EQ((*result)["notice"], browser::kNotice);

    // Only read and diagnose add the notice; a host failure is the tool's error text.
    BrowserTool open("browser_open", hosts);
    auto opened = rt.call(open, {{"url", "http://x.test"}});
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ((*opened)["notice"], "from host");
    in_app->failure = "Unknown browser action x.";
    EXPECT_EQ(outcome(rt.call(read, json::object())), "Execution failed: Unknown browser action x.");
}

TEST(BrowserTools, RoutedToolsOfConcurrentRunsReachTheirOwnHosts) {
    testing::TestRuntime rt;
    BrowserHosts hosts;
    hosts.install(std::make_shared<FakeBrowser>("in-app"));
    auto chrome = std::make_shared<FakeBrowser>("chrome", true);
    ASSERT_TRUE(hosts.bind_run("run-a", chrome));
    // A run keeps its first binding; the attempt to bind another host fails and run_host still
    // gives the first.
    EXPECT_FALSE(hosts.bind_run("run-a", std::make_shared<FakeBrowser>("other")));
    EXPECT_EQ(hosts.run_host("run-a"), chrome);
    EXPECT_EQ(hosts.run_host("run-b"), nullptr);

    ToolRegistry bound, unbound;
    // For run-a a host is passed in, so the tools become RoutedTool objects tied to it. For run-b
    // run_host gives null, so plain tools are registered that use the installed host.
    browser::register_tools(bound, hosts, hosts.run_host("run-a"));
    browser::register_tools(unbound, hosts, hosts.run_host("run-b"));
    ASSERT_EQ(bound.size(), 5u);
    ASSERT_EQ(unbound.size(), 5u);
    EXPECT_NE(dynamic_cast<const RoutedTool*>(bound.find("browser_read").get()), nullptr);
    EXPECT_EQ(dynamic_cast<const RoutedTool*>(unbound.find("browser_read").get()), nullptr);
    const Tool& routed_open = *bound.find("browser_open");
    EXPECT_EQ(routed_open.timeout_ms(), 100'000u);
    EXPECT_FALSE(routed_open.idempotent());
    EXPECT_EQ(routed_open.result_cap_tokens(), 2000u);
    EXPECT_TRUE(routed_open.description().starts_with("Opens an HTTP(S) page in Connected Chrome"));
    // A host that is itself the connected Chrome leaves nothing to choose, so the schema has no
    // "browser" property.
    EXPECT_FALSE(routed_open.input_schema()["properties"].contains("browser"));

    // Both calls are started before either result is fetched, so they may overlap; each must still
    // reach its own host.
    auto a = boost::asio::co_spawn(rt.io(), bound.find("browser_read")->execute({}, std::nullopt, {}), boost::asio::use_future);
    auto b = boost::asio::co_spawn(rt.io(), unbound.find("browser_read")->execute({}, std::nullopt, {}), boost::asio::use_future);
    EXPECT_EQ(host_of(a.get()), "chrome");
    EXPECT_EQ(host_of(b.get()), "in-app");

    hosts.unbind_run("run-a");
    // Unbinding a run that was never bound must be harmless.
    hosts.unbind_run("never-bound");
    EXPECT_EQ(hosts.run_host("run-a"), nullptr);
    EXPECT_TRUE(chrome->ended.empty());  // unbinding does not end the host
}

TEST(BrowserTools, ARouterThatOffersChromeDescribesTheChoice) {
    BrowserHosts hosts;
    for (bool chrome_default : {false, true}) {
        SCOPED_TRACE(chrome_default);
        // The connector has no Chrome to give, which does not matter here because only
        // descriptions and schemas are read and nothing connects.
        auto router = std::make_shared<PreferBuiltIn>(std::make_shared<FakeBrowser>("in-app"),
                                                      std::make_shared<FakeConnector>(nullptr), chrome_default);
        RoutedTool open(std::make_shared<BrowserTool>("browser_open", hosts), router);
        EXPECT_TRUE(open.description().starts_with(chrome_default ? "Opens a web page in the person's Chrome"
                                                                  : "Opens a web page in the built-in browser, which is the first choice"));
        const json browser = open.input_schema()["properties"]["browser"];
        EXPECT_EQ(browser["enum"], (json{"built_in", "chrome"}));
        EXPECT_TRUE(browser["description"].get<std::string>().starts_with(chrome_default ? "Leave out to use Chrome"
                                                                                          : "Leave out to use the built-in"));
        // Only opening offers the choice of browser, so the router leaves the description of
        // browser_read as it is.
        RoutedTool read(std::make_shared<BrowserTool>("browser_read", hosts), router);
        EXPECT_EQ(read.description(), BrowserTool("browser_read", hosts).description());
    }
    EXPECT_FALSE(BrowserTool("browser_open", hosts).input_schema()["properties"].contains("browser"));
}

class PreferBuiltInTest : public ::testing::Test {
protected:
    // Runs the router's coroutine to its end before returning, so the checks that follow see the
    // final state of the fakes.
    BrowserResult call(std::string action, json args) { return rt_.run(router_->call(std::move(action), std::move(args))); }
    // Replaces both the connector and the router, so each test starts with no attempts counted and
    // no browser chosen.
    void make(bool chrome_default, bool chrome_online = true) {
        connector_ = std::make_shared<FakeConnector>(chrome_online ? chrome_ : nullptr);
        router_ = std::make_shared<PreferBuiltIn>(built_in_, connector_, chrome_default);
    }
    // Declared first and so destroyed last, after the router and the fakes used on it.
    testing::TestRuntime rt_;
    std::shared_ptr<FakeBrowser> built_in_ = std::make_shared<FakeBrowser>("in-app");
    std::shared_ptr<FakeBrowser> chrome_ = std::make_shared<FakeBrowser>("chrome", true);
    std::shared_ptr<FakeConnector> connector_;
    std::shared_ptr<PreferBuiltIn> router_;
};

// The "error: " prefix sets a failure apart from a host name in the same string comparison.
std::string host_of(const BrowserResult& result) {
    return result.has_value() ? (*result)["host"].get<std::string>() : "error: " + result.error();
}

TEST_F(PreferBuiltInTest, RoutesOpensAndFollowsTheLastSuccessfulOne) {
    make(false);
    EXPECT_EQ(host_of(call("open", {{"url", "u"}, {"new_tab", true}})), "in-app");
    EXPECT_EQ(built_in_->last_args, (json{{"new_tab", true}, {"url", "u"}}));
    // Opening in the built-in browser must not try to reach Chrome at all.
    EXPECT_EQ(connector_->attempts, 0);

    EXPECT_EQ(host_of(call("open", {{"url", "u"}, {"browser", "chrome"}, {"new_tab", true}})), "chrome");
    // Both "browser" and "new_tab" are gone when the call reaches Chrome, whereas the built-in
    // browser received "new_tab" above.
    EXPECT_EQ(chrome_->last_args, (json{{"url", "u"}}));
    EXPECT_EQ(host_of(call("read", json::object())), "chrome");
    // The router now asks Chrome for the page, and that fake has none until the next line sets
    // one.
    EXPECT_EQ(router_->page_url(std::nullopt), std::nullopt);
    chrome_->page = "https://docs.test/";
    EXPECT_EQ(router_->page_url(std::nullopt), "https://docs.test/");

    EXPECT_EQ(host_of(call("open", {{"url", "u"}, {"browser", "built_in"}})), "in-app");
    // The routing argument is removed for the built-in browser as well; hosts never see "browser".
    EXPECT_EQ(built_in_->last_args, (json{{"url", "u"}}));
    EXPECT_EQ(host_of(call("read", json::object())), "in-app");
    // Of all the calls so far only the open that asked for Chrome connected; the read that
    // followed reused that host.
    EXPECT_EQ(connector_->attempts, 1);

    // A failed open in the built-in browser suggests Chrome; other failures stay as they are.
    built_in_->failure = "Page failed to load.";
    EXPECT_EQ(host_of(call("open", {{"url", "u"}})),
              "error: Page failed to load. If the built-in browser cannot handle this page, call browser_open again "
              "with browser: \"chrome\".");
    // The last successful open was in the built-in browser, so the read goes there, and its error
    // carries no hint about Chrome.
    EXPECT_EQ(host_of(call("read", json::object())), "error: Page failed to load.");

    // Chrome is ended although the built-in browser is the current one, because it was connected
    // earlier in the run.
    rt_.run(router_->end(true));
    EXPECT_EQ(chrome_->ended, std::vector<bool>{true});
}

TEST_F(PreferBuiltInTest, AnOfflineChromeFailsOnlyWhenAskedFor) {
    make(true, false);
    // An explicit request passes on the connector's error and does not fall back to the other
    // browser.
    EXPECT_EQ(host_of(call("open", {{"url", "u"}, {"browser", "chrome"}})), "error: No linked Chrome is online.");
    EXPECT_EQ(host_of(call("open", {{"url", "u"}})), "in-app");  // the default falls back
    EXPECT_EQ(connector_->attempts, 2);                           // a failed attempt is retried later
    rt_.run(router_->end(false));
    // Since no connection succeeded, ending the router has no Chrome to end.
    EXPECT_TRUE(chrome_->ended.empty());
}

TEST_F(PreferBuiltInTest, OverlappingOpensConnectOnce) {
    make(true);
    auto [release, gate] = platform::runtime::Oneshot<int>::create();
    connector_->gate = std::move(gate);
    auto first = boost::asio::co_spawn(rt_.io(), router_->call("open", {{"url", "a"}}), boost::asio::use_future);
    auto second = boost::asio::co_spawn(rt_.io(), router_->call("open", {{"url", "b"}}), boost::asio::use_future);
    // Waits until one open is inside connect() and held at the gate, so the release below cannot
    // come before the attempt has started.
    while (connector_->attempts == 0)
        std::this_thread::yield();
    release.send(1).ignore();
    EXPECT_EQ(host_of(first.get()), "chrome");
    EXPECT_EQ(host_of(second.get()), "chrome");
    // The single attempt serves both opens, whether the second arrives during the wait or after
    // it.
    EXPECT_EQ(connector_->attempts, 1);
}

TEST(SiteAllowList, MatchesHostsSubdomainsAndPorts) {
    SiteAllowList sites;
    // An empty list allows nothing, rather than everything.
    EXPECT_FALSE(sites.allows("http://example.com/"));
    // Covers an entry with a port, one with mixed case, one with its scheme's default port, and
    // two that must not admit anything or disturb the others.
    sites.set({"localhost:3000", "HTTPS://Docs.Example.COM", "https://api.test:443", "ftp://files.test", "::bad"});
    struct Case {
        const char* address;
        bool want;
    };
    // An entry covers its subdomains only at a dot, so a.docs.example.com matches and
    // notdocs.example.com does not. An entry with a port other than the default demands that port,
    // so localhost:3000 refuses both 3001 and no port. In the two addresses with a backslash the
    // host ends at the backslash: the first belongs to evil.test and is refused, the second to
    // docs.example.com and is allowed.
    const Case cases[] = {
        {"http://localhost:3000/any/path", true},
        {"https://localhost:3000", true},
        {"http://localhost:3001/", false},
        {"http://localhost/", false},
        {"http://a.docs.example.com:8080/x", true},
        {"https://docs.example.com", true},
        {"https://notdocs.example.com", false},
        {"https://api.test:8443/", true},  // a default port in the entry means any port
        {"http://files.test/", false},
        {"http://evil.test\\@docs.example.com/", false},
        {"http://docs.example.com\\@evil.test/", true},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(sites.allows(c.address), c.want);
    }
    // Blanks are trimmed, the name is lower-cased and the default port is dropped, while 8443 in
    // the next check is kept as a number.
    EXPECT_EQ(browser_sites::authority(" Example.com:80 "), (browser_sites::Authority{"example.com", std::nullopt}));
    EXPECT_EQ(browser_sites::authority("https://example.com:8443"), (browser_sites::Authority{"example.com", 8443}));
    EXPECT_EQ(browser_sites::authority("file:///etc/passwd"), std::nullopt);
    // set() replaces the list instead of adding to it, so an address that was allowed above is now
    // refused.
    sites.set({});
    EXPECT_FALSE(sites.allows("http://localhost:3000/"));
}

TEST(SiteAllowList, ChecksBrowserActAgainstThePageOfTheRunsHost) {
    BrowserHosts hosts;
    SiteAllowList sites;
    sites.set({"docs.test"});
    // An open is judged by its "url" argument alone, so it needs no host; a url that is not a
    // string is refused.
    EXPECT_TRUE(allowed_for_run("browser_open", {{"url", "https://docs.test/a"}}, std::nullopt, hosts, sites));
    EXPECT_FALSE(allowed_for_run("browser_open", {{"url", 5}}, std::nullopt, hosts, sites));
    EXPECT_FALSE(allowed_for_run("browser_act", json::object(), "run-a", hosts, sites));  // no host at all
    // A read is not allowed by this check even with a listed address in its arguments.
    EXPECT_FALSE(allowed_for_run("browser_read", {{"url", "https://docs.test/a"}}, std::nullopt, hosts, sites));

    auto in_app = std::make_shared<FakeBrowser>("in-app");
    in_app->page = "https://elsewhere.test/";
    hosts.install(in_app);
    auto bound = std::make_shared<FakeBrowser>("bound");
    bound->page = "https://docs.test/page";
    hosts.bind_run("run-a", bound);
    EXPECT_TRUE(allowed_for_run("browser_act", {{"tab", "t"}}, "run-a", hosts, sites));
    // run-b has no host of its own, so the page of the installed one counts, and elsewhere.test is
    // not listed. The same holds below, where no run is named.
    EXPECT_FALSE(allowed_for_run("browser_act", json::object(), "run-b", hosts, sites));
    EXPECT_FALSE(allowed_for_run("browser_act", json::object(), std::nullopt, hosts, sites));
}

}  // namespace
}  // namespace agent_tools
