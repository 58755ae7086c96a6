// Linked Chrome sessions against a fake browser-link service on loopback, with the desktop's
// real host: its sign-in session supplies the token and its run manager is what a lost
// session cancels.
#include "desktop/chrome_remote.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime/race.hpp"

namespace {

using desktop::chrome_remote::ChromeOnDemand;
using desktop::chrome_remote::ChromeSettings;
using desktop::chrome_remote::RelayFailure;
using nlohmann::json;
using platform::crypto::Uuid;
namespace http = platform::http;
namespace cr = desktop::chrome_remote;

// These ids are sent as text and later compared as text with what the host posts and emits, such
// as "runId" in the "begin" body, so they must stay in the exact form the host writes a Uuid in.
const char* kRun = "6f9619ff-8b86-4d11-b42d-00c04fc96401";
const char* kConversation = "7a9619ff-8b86-4d11-b42d-00c04fc96402";
const char* kDevice = "laptop_1";

// Dereferences the parse result without a check, so pass it well-formed ids only.
Uuid uuid(const char* text) { return *Uuid::parse(text); }

// A chat: the one mode that runs without a project folder.
json run_request(const std::string& run_id, const std::string& prompt) {
    // Every request shares kConversation, so a run is told apart by run_id alone while cancelling
    // and active_run go by conversation. The prompt picks how the run behaves: the tests wait for
    // "holding" after "hold", and for "waiting" and then an approval of call-1 after "go".
    return {{"runId", run_id},
            {"conversationId", kConversation},
            {"mode", "chat"},
            {"prompt", prompt},
            {"model", {{"provider", "anthropic"}, {"model", "m"}, {"temperature", 0}}}};
}

// The browser-link service: records every call and answers by action, {"ok": true} unless a
// test set another reply ("status" answers "Working").
class FakeLink {
public:
    // The body is raw text rather than json, so that a test can also send something that does not
    // parse.
    struct Reply {
        unsigned status = 200;
        std::string body;
        bool broken = false;  // the body is cut off after its first bytes
    };
    struct Call {
        std::string path;
        std::string authorization;
        json body;
    };

    // The handler captures the shared State and not this, so a request still being served keeps
    // valid data whatever happens to the FakeLink object.
    explicit FakeLink(boost::asio::any_io_executor executor) {
        auto started = http::Server::start(executor, {}, [state = state_](http::ServerRequest request) {
            return serve(state, std::move(request));
        });
        EXPECT_TRUE(started.has_value());
        server_.emplace(std::move(started).value());
    }

    std::string base_url() const { return server_->base_url(); }
    // A later answer for the same action replaces the earlier one. serve() copies the reply when a
    // call arrives, so a call already held or parked keeps the reply that was set at that moment.
    void answer(std::string action, Reply reply) {
        std::lock_guard lock(state_->mutex);
        state_->replies.insert_or_assign(std::move(action), std::move(reply));
    }
    // Calls of that action wait until `count` of them arrived.
    void hold(std::string action, int count) {
        // There is one hold slot, so a second hold() replaces the first. The count covers every
        // call of the action since the service started, not just those waiting together: after
        // hold("read", 2) a third "read" passes at once.
        std::lock_guard lock(state_->mutex);
        state_->hold = {std::move(action), count};
    }
    // Calls of that action wait until it is let go.
    void park(std::string action) {
        // Set this before the call arrives: a call that has already passed the waiting loop in
        // serve() is not stopped.
        std::lock_guard lock(state_->mutex);
        state_->parked.insert(std::move(action));
    }
    void let_go(const std::string& action) {
        // Waiting calls look at the parked set again about every 5 ms, so they go on shortly after
        // this returns and not during it.
        std::lock_guard lock(state_->mutex);
        state_->parked.erase(action);
    }
    // Returns copies made under the lock, in order of arrival, so a test can index the result
    // while the service goes on recording. An empty action matches every call, which is how
    // count({}) proves that nothing at all was posted.
    std::vector<Call> calls(std::string_view action = {}) const {
        std::lock_guard lock(state_->mutex);
        std::vector<Call> found;
        for (const auto& call : state_->calls) {
            if (action.empty() || call.body.value("action", "") == action) found.push_back(call);
        }
        return found;
    }
    std::size_t count(std::string_view action) const { return calls(action).size(); }

private:
    // Shared by the test thread and the serving coroutines, so each access to the other members
    // takes the mutex. The default hold, an empty action with count 0, makes nobody wait.
    struct State {
        mutable std::mutex mutex;
        std::map<std::string, Reply> replies;
        std::vector<Call> calls;
        std::pair<std::string, int> hold;
        std::set<std::string> parked;
    };

    // Both parameters are taken by value because the coroutine suspends: they then live in its
    // frame and stay valid after the handler that started it has returned.
    static boost::asio::awaitable<http::ServerResponse> serve(std::shared_ptr<State> state, http::ServerRequest request) {
        json body = json::parse(request.body, nullptr, false);
        const std::string action = body.value("action", "");
        Reply reply{200, action == "status" ? R"({"ok":true,"result":{"status":"Working"}})" : R"({"ok":true})"};
        int hold = 0;
        {
            // The call is recorded before any waiting. That lets a test see a parked call through
            // count() while its answer is still out, and lets a held call count itself among the
            // arrivals.
            std::lock_guard lock(state->mutex);
            state->calls.push_back({std::string(request.path()), std::string(request.header("Authorization").value_or("")), body});
            if (auto it = state->replies.find(action); it != state->replies.end()) reply = it->second;
            if (state->hold.first == action) hold = state->hold.second;
        }
        while (true) {
            {
                // The lock is taken afresh on each pass and released before the sleep. Keeping it
                // across the co_await would block answer(), let_go() and the other calls this one
                // is waiting for.
                std::lock_guard lock(state->mutex);
                // With hold("read", 2) the first "read" counts 1, which is less than 2, and
                // sleeps; when the second is recorded both count 2 and leave the loop. Without a
                // hold the limit is 0 and only parking can keep a call here.
                int arrived = 0;
                for (const auto& call : state->calls) arrived += call.body.value("action", "") == action ? 1 : 0;
                if (arrived >= hold && !state->parked.contains(action)) break;
            }
            (co_await platform::runtime::sleep_for(std::chrono::milliseconds(5))).ignore();
        }
        if (!reply.broken) co_return http::ServerResponse::text(reply.status, "application/json", reply.body);
        http::ServerResponse streamed = http::ServerResponse::streamed(reply.status, {{"Content-Type", "application/json"}});
        // The stream handle is copied out before the response is returned, since the feeding
        // coroutine writes to it while the server is already sending the response.
        http::BodyStream stream = *streamed.stream;
        // The lambda owns its copy of the text and is handed to co_spawn uncalled. Asio then keeps
        // the closure alive as long as the coroutine runs; calling it here would leave the
        // coroutine with captures that die when serve() returns.
        auto feed = [stream, text = reply.body]() mutable -> boost::asio::awaitable<void> {
            // For a body starting with {"ok":true only the four characters {"ok go out, so the
            // client has seen a 2xx status and the start of an answer it can never read whole.
            http::StreamChunk first{text.substr(0, 4)};
            (co_await stream.send(std::move(first))).ignore();
            http::StreamChunk cut{"", true};
            (co_await stream.send(std::move(cut))).ignore();
            stream.close();
        };
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, std::move(feed), boost::asio::detached);
        co_return streamed;
    }

    // Created by its initializer before the constructor body starts the server, whose handler
    // copies this pointer.
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::optional<http::Server> server_;
};

// The short poll lets the monitor report many times within a test. The status timeout keeps its
// default here, and a test that parks a poll has to raise it.
ChromeSettings test_settings() {
    ChromeSettings settings;
    settings.poll_every = std::chrono::milliseconds(20);
    settings.direct = true;
    return settings;
}

// A signed-in desktop host whose API address is the fake service.
struct Fixture {
    // link.base_url() is read while h is being built, which works because link is declared before
    // h. An api_url given by the test points the host elsewhere, while link stays up to show that
    // it received nothing.
    explicit Fixture(std::optional<std::string> api_url = std::nullopt, bool sign_in = true)
        : h(make_env(), config(api_url.value_or(link.base_url()))) {
        if (sign_in) {
            // "a1" is the token the tests expect back as "Bearer a1" on the posted calls.
            auto set = h.call("agent_auth_set_tokens", {{"tokens", {{"access_token", "a1"}, {"refresh_token", "r1"}}}});
            EXPECT_TRUE(set.ok) << set.value;
        }
    }
    // Finds no variable whatever the name, so the environment of the machine running the tests
    // cannot change the host's configuration.
    static agent_host::EnvLookup make_env() {
        return [](const char*) -> std::optional<std::string> { return std::nullopt; };
    }
    static agent_host::HostConfig config(std::string url) {
        agent_host::HostConfig c;
        c.agent_api_url = std::move(url);
        return c;
    }
    // Nothing is posted yet: the request goes out when connect() is awaited. The run id is the one
    // start_holding_run() uses, so a session lost later has that run to cancel.
    ChromeOnDemand connector(std::string device = kDevice, ChromeSettings settings = test_settings()) {
        return ChromeOnDemand(h.runtime.executor(), h.app->host, std::move(device), uuid(kRun), uuid(kConversation),
                              std::move(settings));
    }
    // A function that returns a value cannot use ASSERT, so a failed connect is recorded as a
    // failure and gives nullptr. Callers must check the session before using it.
    std::shared_ptr<agent_tools::BrowserHost> connect(ChromeSettings settings = test_settings()) {
        auto c = connector(kDevice, std::move(settings));
        auto session = h.runtime.block_on(c.connect());
        EXPECT_TRUE(session.has_value()) << (session.has_value() ? "" : session.error());
        return session.has_value() ? *session : nullptr;
    }
    // Blocks the calling thread until the session has its result, so two calls can only overlap
    // when they are made from two threads.
    agent_tools::BrowserResult call(agent_tools::BrowserHost& session, std::string action, json args) {
        return h.runtime.block_on(session.call(std::move(action), std::move(args)));
    }
    // The statuses in the order they were emitted. Repeated polls can add further "Working"
    // entries, so only tests whose monitor cannot do so compare the whole list.
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const auto& event : h.sink->named(cr::kActivityEvent)) out.push_back(event["status"]);
        return out;
    }
    // Starts a run that holds until it is cancelled.
    void start_holding_run() {
        // An ASSERT in a helper leaves only the helper, not the test. Waiting for "holding" makes
        // sure the run is really under way before a test connects a session and loses it.
        ASSERT_TRUE(h.call("run_start", {{"request", run_request(kRun, "hold")}}).ok);
        ASSERT_FALSE(h.sink->wait_for("text_delta", "holding").is_null());
    }
    bool run_active() {
        return h.runtime.block_on(h.app->host->run_manager()->active_run(uuid(kConversation))).has_value();
    }

    // The service runs on a run time of its own, so it outlives the host under test.
    platform::runtime::Runtime service;
    // The order of these members matters: the link needs service's executor, h needs the link's
    // address, and destruction runs backwards, so the host goes first while its service still
    // answers.
    FakeLink link{service.executor()};
    desktop_test::Harness h;
};

// Within 2xx the "ok" field decides and must be the boolean true; the string "true" is a refusal.
// Outside 2xx the first usable text wins, with a non-string field passed over, and without one the
// message names the status. A null body takes the place of one that was not JSON.
TEST(ChromeRelay, OutcomeOfReplies) {
    struct Case {
        const char* name;
        unsigned status;
        json body;
        // An engaged value holding json null means success without a result; nullopt means the
        // case must fail. The two must not be swapped.
        std::optional<json> value;          // success
        std::string message;                // failure
    };
    const json result = {{"tab", "7"}, {"url", "https://a.test/"}};
    const Case cases[] = {
        {"ok without result", 200, {{"ok", true}}, json(nullptr), ""},
        {"ok with result", 201, {{"ok", true}, {"result", result}}, result, ""},
        {"ok as a string", 200, {{"ok", "true"}}, std::nullopt, "Chrome could not do that."},
        {"empty error", 200, {{"ok", false}, {"error", ""}}, std::nullopt, ""},
        {"error text", 299, {{"ok", false}, {"error", "No such tab."}}, std::nullopt, "No such tab."},
        {"2xx not JSON", 200, nullptr, std::nullopt, "Chrome could not do that."},
        {"user message first", 403, {{"user_message", "A"}, {"error_message", "B"}}, std::nullopt, "A"},
        {"non-string skipped", 403, {{"user_message", 5}, {"error_message", "B"}}, std::nullopt, "B"},
        {"plain message", 500, {{"message", "C"}}, std::nullopt, "C"},
        {"HTML page", 502, nullptr, std::nullopt, "Chrome could not be reached (502)."},
        {"array body", 404, json::array({"x"}), std::nullopt, "Chrome could not be reached (404)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = cr::outcome(static_cast<std::uint16_t>(c.status), c.body);
        ASSERT_EQ(got.has_value(), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(*got, *c.value);
        } else {
            // The failure keeps the HTTP status even when that is a 2xx, as with "No such tab."
            // under 299.
            EXPECT_EQ(got.error().status, c.status);
            EXPECT_EQ(got.error().message, c.message);
        }
    }
}

// An origin is scheme, host and port, with the scheme's default port left out: :443 disappears
// under https while :8443 stays. A blob address gives the origin inside it, and addresses without
// a host to name give none.
TEST(ChromeRelay, OriginsAndDeviceIds) {
    const std::pair<const char*, std::optional<std::string>> origins[] = {
        {"https://shop.test/cart?x=1#y", "https://shop.test"},
        {"https://shop.test:443/", "https://shop.test"},
        {"https://shop.test:8443/a", "https://shop.test:8443"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"blob:https://shop.test/5d2c", "https://shop.test"},
        {"data:text/html,hi", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"about:blank", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& [address, origin] : origins) {
        SCOPED_TRACE(address);
        EXPECT_EQ(cr::origin_of(address), origin);
    }
    // 64 characters is the longest id accepted, and the list below starts with 65. The id becomes
    // a segment of the request path, so dots, spaces and non-ASCII bytes are refused as well.
    EXPECT_TRUE(cr::valid_device_id(std::string(64, 'a')));
    EXPECT_TRUE(cr::valid_device_id("A-z_09"));
    for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a.b"), std::string("a b"),
                                  std::string("caf\xc3\xa9")}) {
        EXPECT_FALSE(cr::valid_device_id(bad)) << bad;
    }
}

TEST(RemoteChrome, RefusalsBeforeAnyRequest) {
    // A bad device id, no sign-in, or an address that would carry the token in the clear: the
    // connect fails before anything is posted.
    {
        Fixture f;
        auto c = f.connector("a.b");
        auto session = f.h.runtime.block_on(c.connect());
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), cr::kInvalidDevice);
        // A malformed id fails without reporting any activity, unlike the missing sign-in below,
        // which does report "Disconnected".
        EXPECT_TRUE(f.labels().empty());
        EXPECT_EQ(f.link.count({}), 0u);
    }
    {
        Fixture f(std::nullopt, /*sign_in=*/false);
        auto c = f.connector();
        auto session = f.h.runtime.block_on(c.connect());
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), cr::kSignIn);
        EXPECT_EQ(f.labels(), std::vector<std::string>{"Disconnected"});
        EXPECT_EQ(f.link.count({}), 0u);
    }
    {
        // Plain http to a host that is not loopback. Names under .invalid never resolve, so the
        // test could not reach a real machine even if the refusal failed.
        Fixture f("http://link.example.invalid");
        auto c = f.connector();
        auto session = f.h.runtime.block_on(c.connect());
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), cr::kInsecureAddress);
    }
    {
        // "begin" refused by the device: the service's text, and the session is dropped.
        Fixture f;
        // The refusal comes as a 200 with ok false. Its text must reach the caller bare, without
        // the advice to reconnect that is added when an established session is lost.
        f.link.answer("begin", {200, R"({"ok":false,"error":"Chrome is not running."})"});
        auto c = f.connector();
        auto session = f.h.runtime.block_on(c.connect());
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), "Chrome is not running.");
        EXPECT_EQ(f.labels(), std::vector<std::string>{"Disconnected"});
    }
}

TEST(RemoteChrome, PostsOperationsRemembersTheTabAndEnds) {
    Fixture f;
    auto session = f.connect();
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->is_connected_chrome());
    auto begin = f.link.calls("begin");
    ASSERT_EQ(begin.size(), 1u);
    EXPECT_EQ(begin[0].path, fmt::format("/browser-link/browsers/{}/call", kDevice));
    EXPECT_EQ(begin[0].authorization, "Bearer a1");
    EXPECT_EQ(begin[0].body, json({{"action", "begin"}, {"args", {{"conversation_id", kConversation}}}, {"runId", kRun}}));
    // Takes the first report, made before any page is known, hence the null url.
    const auto working = f.h.sink->wait_named(cr::kActivityEvent, 1).at(0);
    EXPECT_EQ(working, json({{"conversationId", kConversation}, {"deviceId", kDevice}, {"runId", kRun},
                             {"status", "Working"}, {"url", nullptr}}));

    // A result naming a tab and its address becomes the one known page.
    const json opened = {{"tab", "7"}, {"url", "https://shop.test:8443/cart?id=3#top"}, {"title", "Cart"}};
    f.link.answer("open", {200, json({{"ok", true}, {"result", opened}}).dump()});
    auto got = f.call(*session, "open", {{"url", "https://shop.test:8443/cart"}, {"browser", "chrome"}});
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, opened);
    EXPECT_EQ(f.link.calls("open").at(0).body["args"], json({{"url", "https://shop.test:8443/cart"}, {"browser", "chrome"}}));
    // No tab means the remembered page. Tab "7" matches it, and "8" gives nothing rather than
    // falling back to it.
    EXPECT_EQ(session->page_url(std::nullopt), "https://shop.test:8443/cart?id=3#top");
    EXPECT_EQ(session->page_url("7"), "https://shop.test:8443/cart?id=3#top");
    EXPECT_EQ(session->page_url("8"), std::nullopt);
    // Half a pair changes nothing.
    f.link.answer("read", {200, R"({"ok":true,"result":{"tab":"9","url":5}})"});
    // The url in this reply is the number 5, so the tab "9" beside it is not taken either and the
    // earlier page stays.
    ASSERT_TRUE(f.call(*session, "read", json::object()).has_value());
    EXPECT_EQ(session->page_url(std::nullopt), "https://shop.test:8443/cart?id=3#top");

    // "act" carries the origin of the page it targets; "read" never does.
    f.link.answer("act", {200, R"({"ok":false,"error":"The element is gone."})"});
    auto refused = f.call(*session, "act", {{"tab", "7"}, {"ref", "e1"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "The element is gone.");  // a refused action: the session goes on
    // The fake answers by action, so this call is refused too; what matters is its body. Tab "8"
    // has no known address, so the call goes out without an expected origin instead of with that
    // of tab "7".
    EXPECT_FALSE(f.call(*session, "act", {{"tab", "8"}}).has_value());
    auto acts = f.link.calls("act");
    ASSERT_EQ(acts.size(), 2u);
    EXPECT_EQ(acts[0].body.value("expectedOrigin", ""), "https://shop.test:8443");
    EXPECT_FALSE(acts[1].body.contains("expectedOrigin"));
    EXPECT_FALSE(f.link.calls("read").at(0).body.contains("expectedOrigin"));

    // The monitor's reports now carry the address without query and fragment.
    bool reported = false;
    // The address reaches a report only with a later poll, so this looks every 10 ms for at most
    // 6000 rounds, about a minute.
    for (int i = 0; i < 6000 && !reported; ++i) {
        for (const auto& event : f.h.sink->named(cr::kActivityEvent))
            reported = reported || event["url"] == "https://shop.test:8443/cart";
        if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(reported);

    f.h.runtime.block_on(session->end(false));
    EXPECT_EQ(f.link.count("finish"), 1u);
    EXPECT_EQ(f.labels().back(), "Finished");
    // Taken after the first end so that the second end and the late call can be shown to add no
    // report.
    const auto labels = f.labels().size();
    f.h.runtime.block_on(session->end(true));
    // Ending twice is harmless: the first end sent "finish", and the later end(true) must not add
    // a "stop", so the sum stays 1.
    EXPECT_EQ(f.link.count("stop") + f.link.count("finish"), 1u);
    auto after = f.call(*session, "read", json::object());
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), cr::kRunEnded);
    // The one "read" is the earlier call; the call after the end was refused without being posted.
    EXPECT_EQ(f.link.count("read"), 1u);
    EXPECT_EQ(f.labels().size(), labels);
}

TEST(RemoteChrome, ConcurrentFailuresCloseTheSessionOnce) {
    Fixture f;
    f.start_holding_run();
    auto session = f.connect();
    ASSERT_TRUE(session);
    f.link.answer("read", {503, R"({"user_message":"The link service is busy."})"});
    // Must be set before either call starts. Otherwise one could fail and close the session before
    // the other was posted, and the other would get kRunEnded instead of the shared error.
    f.link.hold("read", 2);
    std::optional<agent_tools::BrowserResult> first, second;
    // first is written on the other thread and read only after join(), so it needs no lock.
    std::thread other([&] { first = f.call(*session, "read", json::object()); });
    second = f.call(*session, "read", json::object());
    other.join();
    const std::string expected =
        "The link service is busy. Reconnect and start a new run. Do not replay an action whose outcome is unknown.";
    for (auto* got : {&first, &second}) {
        ASSERT_TRUE(*got && !(*got)->has_value());
        EXPECT_EQ((*got)->error(), expected);
    }
    EXPECT_EQ(f.link.count("stop"), 1u);
    const auto labels = f.labels();
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "Disconnected"), 1);
    EXPECT_EQ(labels.back(), "Disconnected");
    EXPECT_FALSE(f.h.sink->wait_for("run_error").is_null());
    EXPECT_FALSE(f.run_active());

    auto after = f.call(*session, "read", json::object());
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), cr::kRunEnded);
    EXPECT_EQ(f.link.count("read"), 2u);
    f.h.runtime.block_on(session->end(true));
    EXPECT_EQ(f.link.count("stop"), 1u);
}

TEST(RemoteChrome, AStatusPollOutWhenTheSessionEndsChangesNothing) {
    // The session ends while the monitor's poll is out; the answer that comes after is dropped
    // unread, reports no status and sends nothing more.
    Fixture f;
    // Parked before the connect, because the monitor starts polling as soon as there is a session
    // and its first poll could otherwise be answered.
    f.link.park("status");
    ChromeSettings settings = test_settings();
    settings.status = std::chrono::hours(1);  // the parked poll must not time out first
    auto session = f.connect(settings);
    ASSERT_TRUE(session);
    for (int i = 0; i < 6000 && f.link.count("status") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(f.link.count("status"), 1u);
    f.h.runtime.block_on(session->end(false));
    ASSERT_EQ(f.link.count("finish"), 1u);

    // The test's own reference has to go first: with session still held, watched could never
    // expire and the wait below would run its full length.
    std::weak_ptr<agent_tools::BrowserHost> watched = session;
    session.reset();
    f.link.let_go("status");
    // The monitor holds the session until it has taken the answer and ended.
    for (int i = 0; i < 6000 && !watched.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(f.link.count("status"), 1u);
    EXPECT_EQ(f.link.count("stop"), 0u);
    // The parked answer says "Working", so a second "Working" here would mean it had been read
    // after the end.
    EXPECT_EQ(f.labels(), (std::vector<std::string>{"Working", "Finished"}));
}

TEST(RemoteChrome, LostAnswersEndTheSession) {
    // A 2xx whose body broke off may hide an action that happened: it ends the session as
    // unreachable. A whole 2xx body that is not JSON is a plain refusal.
    {
        Fixture f;
        f.start_holding_run();
        auto session = f.connect();
        ASSERT_TRUE(session);
        f.link.answer("read", {200, "not json at all"});
        auto plain = f.call(*session, "read", json::object());
        ASSERT_FALSE(plain.has_value());
        EXPECT_EQ(plain.error(), cr::kCouldNotDo);
        // The cast relies on connect() handing out a RemoteChrome behind the BrowserHost
        // interface; ended() is not part of that interface.
        EXPECT_FALSE(static_cast<cr::RemoteChrome&>(*session).ended());

        f.link.answer("act", {200, R"({"ok":true,"result":{"clicked":true}})", /*broken=*/true});
        auto lost = f.call(*session, "act", {{"ref", "e2"}});
        ASSERT_FALSE(lost.has_value());
        // The outcome of the action is unknown to the caller, so the error tells it not to repeat
        // the action, a warning the plain refusal above does not carry.
        EXPECT_EQ(lost.error(), fmt::format("{} Reconnect and start a new run. Do not replay an action whose outcome is unknown.",
                                            cr::kUnreachable));
        EXPECT_EQ(f.link.count("stop"), 1u);
        EXPECT_FALSE(f.h.sink->wait_for("run_error").is_null());
        EXPECT_FALSE(f.run_active());
    }
    // The monitor: a status it does not know ends the session as disconnected (with "stop"),
    // "Stopped" ends it as stopped (without); both cancel the run.
    struct Case {
        const char* status;
        const char* label;
        std::size_t stops;
    };
    // "Finished" is a label the session reports itself, yet as an answer to a poll it is not
    // accepted and counts as a lost session.
    for (const Case& c : {Case{"Finished", "Disconnected", 1}, Case{"Stopped", "Stopped", 0}}) {
        SCOPED_TRACE(c.status);
        Fixture f;
        f.start_holding_run();
        // Set before connecting so that the very first poll gets it; a default answer in between
        // could add another "Working" to the labels checked below.
        f.link.answer("status", {200, json({{"ok", true}, {"result", {{"status", c.status}}}}).dump()});
        auto session = f.connect();
        ASSERT_TRUE(session);
        EXPECT_FALSE(f.h.sink->wait_for("run_error").is_null());
        EXPECT_FALSE(f.run_active());
        EXPECT_EQ(f.labels(), (std::vector<std::string>{"Working", c.label}));
        EXPECT_EQ(f.link.count("stop"), c.stops);
        f.h.runtime.block_on(session->end(true));
        EXPECT_EQ(f.link.count("stop"), c.stops);
    }
}

// The in-app browser as far as run_start needs one.
class FakeBuiltIn final : public agent_tools::BrowserHost {
public:
    // Succeeds with null without doing anything, since these tests only need a host to be
    // installed.
    boost::asio::awaitable<agent_tools::BrowserResult> call(std::string, json) override { co_return json(nullptr); }
    std::optional<std::string> page_url(std::optional<std::string>) override { return std::nullopt; }
};

TEST(RunStartBinding, BindsOnceAndUnbindsOnlyItsOwn) {
    agent_tools::BrowserHosts browsers;
    platform::runtime::Runtime service;
    FakeLink link{service.executor()};
    // The harness gets a pointer to browsers, which is declared first so that it outlives the host
    // using it.
    desktop_test::Harness h(Fixture::make_env(), Fixture::config(link.base_url()), &browsers);
    auto start = [&](const std::string& run, const char* prompt, std::optional<std::string> priority) {
        json args = {{"request", run_request(run, prompt)}, {"browserDeviceId", kDevice}};
        // Without a priority the key is left out altogether, not sent as null.
        if (priority) args["browserPriority"] = *priority;
        return h.call("run_start", std::move(args));
    };
    // Without the in-app browser the device id binds nothing.
    ASSERT_TRUE(start(kRun, "hold", "chrome").ok);
    EXPECT_EQ(browsers.run_host(kRun), nullptr);
    ASSERT_TRUE(h.call("run_cancel", {{"conversationId", kConversation}}).ok);
    // The next run uses the same conversation, so the cancelled one must have ended before it
    // starts.
    ASSERT_FALSE(h.sink->wait_for("run_error").is_null());

    ASSERT_TRUE(browsers.install(std::make_shared<FakeBuiltIn>()));
    const std::string run = "6f9619ff-8b86-4d11-b42d-00c04fc96403";
    ASSERT_TRUE(start(run, "go", "chrome").ok);
    auto bound = browsers.run_host(run);
    ASSERT_TRUE(bound);
    EXPECT_TRUE(bound->offers_chrome());
    EXPECT_TRUE(bound->chrome_is_default());
    // The run now waits for its approval and stays bound, which is what the second start needs to
    // collide with.
    ASSERT_FALSE(h.sink->wait_for("text_delta", "waiting").is_null());

    // A second start of the bound run is refused and leaves the first binding alone.
    auto again = start(run, "go", std::nullopt);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.value, json({{"message", "This run already has a browser session."}, {"type", "Internal"}}));
    // Comparing the pointers shows that the first binding was kept, not replaced by an equal one.
    EXPECT_EQ(browsers.run_host(run), bound);

    // The run's end lets go of its binding.
    ASSERT_TRUE(h.call("run_approve", {{"runId", run}, {"toolCallId", "call-1"}, {"approved", true}}).ok);
    ASSERT_FALSE(h.sink->wait_for("run_complete").is_null());
    // The run_complete event may be seen before the binding is let go, so this polls instead of
    // checking once.
    for (int i = 0; i < 6000 && browsers.run_host(run); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(browsers.run_host(run), nullptr);

    // A start that fails after binding (the run id is still running, unbound) unbinds what it
    // bound, and nothing else.
    const std::string busy = "6f9619ff-8b86-4d11-b42d-00c04fc96404";
    // Started without a device id, so the run is active but unbound. The duplicate start therefore
    // gets past the check for an existing browser session and fails only afterwards.
    ASSERT_TRUE(h.call("run_start", {{"request", run_request(busy, "hold")}}).ok);
    ASSERT_FALSE(h.sink->wait_for("text_delta", "holding").is_null());
    auto duplicate = start(busy, "hold", std::nullopt);
    EXPECT_FALSE(duplicate.ok);
    // Checked without waiting: the failed start must have undone its binding by the time it
    // returns.
    EXPECT_EQ(browsers.run_host(busy), nullptr);
    ASSERT_TRUE(h.call("run_cancel", {{"conversationId", kConversation}}).ok);
}

}  // namespace
