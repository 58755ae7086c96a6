/*
 * Drives a real shell from its own main loop: a test body runs inside Harness::run, evaluates
 * scripts in the fixture page and compares what the page saw with what the C++ side recorded.
 * Requests go from the page through the bridge to Harness::handle, which notes the command and
 * offers it to the test's extra handler first; events and channel messages go the other way and
 * collect in the page's seen object. Nearly everything is asynchronous, so state captured by
 * reference is checked only after pump_until, or after a later round trip that proves the earlier
 * step is done.
 */
#include "platform/shell/shell.hpp"

#include "platform/shell/child_view.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "mivo_testing/fake_notification_server.hpp"
#include "shell_harness.hpp"

namespace shell_test {
namespace {

using nlohmann::json;
using platform::shell::IpcCall;
using platform::shell::Shell;

// The script's settle helper turns either outcome into a value, {ok} or {err}, so one rejection
// does not end the script and all cases come back in a single object.
TEST(ShellIpc, ResolvesAndRejectsWithAnyValueNowOrFromAnotherThread) {
    Harness h("ipc");
    // Declared outside the handler and joined after run(), since destroying a thread that is still
    // joinable ends the program.
    std::vector<std::thread> threads;
    h.extra = [&](IpcCall& call) {
        if (call.command == "fail") {
            call.responder.reject(call.args["error"]);
            return true;
        }
        if (call.command == "later") {
            // The call lasts only as long as the handler, so the thread takes the responder by
            // move and a copy of the arguments.
            threads.emplace_back([responder = std::move(call.responder), args = call.args]() mutable {
                if (args.value("ok", true))
                    responder.resolve(json{{"from", "thread"}, {"args", args}});
                else
                    responder.reject("refused later");
            });
            return true;
        }
        if (call.command == "silent")
            return true;  // the responder goes away unanswered
        // False passes the command on to the harness, which answers "echo" and rejects names it
        // does not know, such as "nope".
        return false;
    };
    int rc = h.run([&](Shell& shell) {
        json got = eval(shell, R"(
            const out = {};
            const settle = (p) => p.then((v) => ({ok: v}), (e) => ({err: e}));
            out.echo = await settle(__mivo.invoke('echo', {s: 'héllo', n: [1, 2], nested: {t: true}}));
            out.rejectObject = await settle(__mivo.invoke('fail', {error: {code: 'E1', message: 'no'}}));
            out.rejectString = await settle(__mivo.invoke('fail', {error: 'plain text'}));
            out.later = await settle(__mivo.invoke('later', {x: 1}));
            out.laterReject = await settle(__mivo.invoke('later', {ok: false}));
            out.silent = await settle(__mivo.invoke('silent'));
            out.unknown = await settle(__mivo.invoke('nope'));
            let deep = [];
            for (let i = 0; i < 5000; ++i) deep = [deep];
            out.deep = await settle(__mivo.invoke('echo', {deep}));
            let edge = [];
            for (let i = 1; i < 127; ++i) edge = [edge];
            out.edge = 'ok' in await settle(__mivo.invoke('echo', {edge}));
            return out;)");
        EXPECT_EQ(got["echo"], json({{"ok", {{"s", "héllo"}, {"n", {1, 2}}, {"nested", {{"t", true}}}}}}));
        EXPECT_EQ(got["rejectObject"], json({{"err", {{"code", "E1"}, {"message", "no"}}}}));
        EXPECT_EQ(got["rejectString"], json({{"err", "plain text"}}));
        EXPECT_EQ(got["later"], json({{"ok", {{"from", "thread"}, {"args", {{"x", 1}}}}}}));
        EXPECT_EQ(got["laterReject"], json({{"err", "refused later"}}));
        // The handler claimed the command but let the responder be destroyed; the page gets a
        // rejection instead of a promise that never settles.
        EXPECT_EQ(got["silent"], json({{"err", {{"message", "no answer"}}}}));
        EXPECT_EQ(got["unknown"]["err"]["message"], "unknown test command nope");
        // Nesting: a clear refusal past 128 levels (the argument object is the first).
        EXPECT_EQ(got["deep"], json({{"err", {{"message", "the arguments of echo are nested deeper than 128 levels"}}}}));
        // The innermost array plus 126 wraps makes 127 arrays, and the argument object makes 128,
        // exactly the limit. The script returns only whether it was resolved, not the nested
        // value.
        EXPECT_EQ(got["edge"], true);
    });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(rc, 0);
}

TEST(ShellIpc, ArgumentsThatNameAKeyTwiceAreRefusedBeforeAnyHandler) {
    Harness h("ipc-repeat");
    // Holds the arguments of each search that got as far as the handler, so a refusal made earlier
    // leaves no entry.
    std::vector<json> seen;
    h.extra = [&](IpcCall& call) {
        if (call.command != "search") return false;
        seen.push_back(call.args);
        call.responder.resolve(nullptr);
        return true;
    };
    // JSON.stringify calls toJSON on the outermost object first, so the hook in the script sees
    // the whole bridge message and can read k from it. It deletes itself before returning, which
    // leaves later messages untouched.
    int rc = h.run([&](Shell& shell) {
        // The bridge writes with JSON.stringify, which never repeats a key; the page borrows its
        // own key from the bridge's message to post texts of its own.
        json got = eval(shell, R"(
            let key;
            Object.prototype.toJSON = function () { delete Object.prototype.toJSON; key = this.k; return this; };
            await __mivo.invoke('search', {});
            const post = (text) => window.webkit.messageHandlers.mivo.postMessage(text).then((a) => JSON.parse(a));
            const message = (a) => '{"k":"' + key + '","c":"search","a":' + a + '}';
            return {
                repeated: await post(message('{"options":{"query":"a","query":"b"}}')),
                once: await post(message('{"options":{"query":"b"}}')),
            };)");
        // The texts are posted past invoke(), so these are the bridge's raw answers: ok with a
        // value, or ok false with an error.
        EXPECT_EQ(got["repeated"], json({{"ok", false}, {"error", "invalid args `options` for command `search`: duplicate field `query`"}}));
        EXPECT_EQ(got["once"], json({{"ok", true}, {"value", nullptr}}));
    });
    EXPECT_EQ(rc, 0);
    // The first entry is the empty search that lent its key and the second is the "once" message;
    // the repeated one would have made three.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], json({{"options", {{"query", "b"}}}}));
}

// A task posted to a shell that is destroyed before the main loop runs it is dropped: it would
// reach the shell (and what it captured of it) after both are gone.
TEST(ShellPost, ATaskOfAShellThatIsGoneIsDropped) {
    bool ran_late = false, ran = false;
    {
        platform::shell::Shell gone({});
        // The shell is destroyed at the closing brace, before any iteration of the main loop, so
        // the task is still waiting at that moment.
        gone.post([&ran_late] { ran_late = true; });
    }
    platform::shell::Shell live({});
    live.post([&ran] { ran = true; });
    // The iterations do not block and are limited to 100, so a task that never comes fails the
    // test instead of hanging it.
    for (int i = 0; i < 100 && !ran; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(ran_late);
}

// tryFetch in the script tells an answered error from a failed load: a 404 response would read
// "served 404", while "refused" means that fetch itself was rejected.
TEST(ShellAssets, ServesTypesAndPolicyAndRefusesUnknownAndEscapingPaths) {
    Harness h("assets");
    int rc = h.run([&](Shell& shell) {
        json got = eval(shell, R"(
            const r = await fetch('/data.json');
            const tryFetch = (p) => fetch(p).then((x) => 'served ' + x.status, () => 'refused');
            return {
                status: r.status,
                type: r.headers.get('content-type'),
                csp: r.headers.get('content-security-policy'),
                body: await r.json(),
                script: (await fetch('/app.js')).headers.get('content-type'),
                missing: await tryFetch('/missing.txt'),
                dotdot: await tryFetch('/%2e%2e/CMakeLists.txt'),
                slash: await tryFetch('/..%2fCMakeLists.txt'),
                post: await fetch('/data.json', {method: 'POST', body: 'x'}).then(() => 'served', () => 'refused'),
                origin: location.origin,
                media: window.__mivo.mediaBase,
            };)");
        EXPECT_EQ(got["status"], 200);
        EXPECT_EQ(got["type"], "application/json");
        // The app's policy, its media-src admitting the window's media server.
        const std::string media = got["media"].get<std::string>();
        // The origin below is cut from this text, so the test stops here if it does not have the
        // expected form.
        ASSERT_TRUE(media.starts_with("http://127.0.0.1:")) << media;
        EXPECT_EQ(got["csp"], platform::shell::with_media_source(platform::shell::app_content_security_policy(),
                                                                 media.substr(0, media.find("/m/"))));
        EXPECT_EQ(got["body"], json({{"name", "fixture"}, {"list", {1, 2, 3}}}));
        EXPECT_EQ(got["script"], "text/javascript; charset=utf-8");
        EXPECT_EQ(got["missing"], "refused");
        // URL parsing already treats %2e%2e as a step to the parent, so this asks for
        // /CMakeLists.txt at the root. In the next case %2f is not a separator, so the encoded
        // name goes out as written.
        EXPECT_EQ(got["dotdot"], "refused");
        EXPECT_EQ(got["slash"], "refused");
        EXPECT_EQ(got["post"], "refused");
        EXPECT_EQ(got["origin"], "mivo-ui://main");
    });
    EXPECT_EQ(rc, 0);
}

TEST(ShellChannels, KeepOrderAndRefuseSendsOnceClosedOrReloaded) {
    LoopbackServer server("<!doctype html><p>elsewhere</p>");
    Harness h("channels");
    std::vector<std::string> opened;
    // Replaces the real opener, so links are only written down here and no outside program is
    // started.
    h.config().opener = [&](const std::string& url) -> platform::shell::Result<void> {
        opened.push_back(url);
        return {};
    };
    // Kept beyond the handler so the test body can send on it. Each subscribe puts the new channel
    // in place of the old one.
    std::optional<platform::shell::Channel> channel;
    h.extra = [&](IpcCall& call) {
        if (call.command != "subscribe")
            return false;
        // Channels are looked up by the name of the argument that carries them; a name the page
        // did not pass gives no channel.
        channel = call.channel("onRecord");
        EXPECT_FALSE(call.channel("missing").has_value());
        call.responder.resolve(channel.has_value());
        return true;
    };
    int rc = h.run([&](Shell& shell) {
        ASSERT_EQ(eval(shell, "return await subscribe();"), true);
        ASSERT_TRUE(channel.has_value());
        // From several threads in turn, so order depends on the queue, not on one sender.
        for (int i = 0; i < 50; ++i) {
            std::thread t([&, i] { EXPECT_TRUE(channel->send(json{{"seq", i}}).has_value()); });
            t.join();
        }
        // The condition evaluates a script, which itself runs the main loop until the answer is
        // in, so messages are delivered while it is being checked.
        ASSERT_TRUE(pump_until([&] { return eval(shell, "return seen.records.length;") == 50; }));
        json records = eval(shell, "return seen.records;");
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(records[i]["seq"], i);

        // The close has to travel to the shell. Waiting for the echo sent after it means the close
        // has been handled before is_open() is asked.
        eval(shell, "channel.close(); await __mivo.invoke('echo', {});");
        EXPECT_FALSE(channel->is_open());
        auto refused = channel->send(json{{"seq", 99}});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, platform::shell::ShellError::Kind::ChannelClosed);

        // A link off the app origin is refused and the page stays: so do its channels.
        ASSERT_EQ(eval(shell, "seen.records = []; return await subscribe();"), true);
        eval(shell, "location.href = '" + server.url("/away.html") + "';");
        // The recorded URL shows that the navigation was decided, so the address read next is not
        // merely the one from before the attempt.
        ASSERT_TRUE(pump_until([&] { return opened.size() == 1; }));
        EXPECT_EQ(eval(shell, "return location.href;"), "mivo-ui://main/index.html");
        EXPECT_TRUE(channel->send(json{{"seq", 7}}).has_value());
        ASSERT_TRUE(pump_until([&] { return eval(shell, "return seen.records.length;") == 1; }));

        // A fresh channel dies with the page that made it.
        ASSERT_EQ(eval(shell, "return await subscribe();"), true);
        EXPECT_TRUE(channel->send(json{{"seq", 0}}).has_value());
        // Cleared before the reload, as it is still true from the first page; otherwise the wait
        // below would end at once.
        h.recorder().ready = false;
        shell.main_window()->reload();
        ASSERT_TRUE(pump_until([&] { return h.recorder().ready; }));
        EXPECT_FALSE(channel->send(json{{"seq", 1}}).has_value());
        // seen belongs to the page, so the new one starts empty, and the message sent to its
        // predecessor must not turn up in it.
        EXPECT_EQ(eval(shell, "return seen.records.length;"), 0);

        // And with the page's web process.
        ASSERT_EQ(eval(shell, "return await subscribe();"), true);
        EXPECT_TRUE(channel->send(json{{"seq", 0}}).has_value());
        // Comes last, since the page that eval() works with goes away here. The send is refused at
        // once, without the loop having to run.
        webkit_web_view_terminate_web_process(shell.main_window()->web_view());
        EXPECT_FALSE(channel->send(json{{"seq", 1}}).has_value());
    });
    EXPECT_EQ(rc, 0);
}

TEST(ShellEvents, EventsFromManyThreadsArriveInEmitOrder) {
    Harness h("events");
    int rc = h.run([&](Shell& shell) {
        constexpr int kThreads = 8;
        constexpr int kPerThread = 100;
        // Each emit takes a global ticket under a lock, so the emit order is known.
        std::mutex order;
        // Guarded by order, like the emit that uses it.
        int next = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    // Covers both the ticket and the emit. Were only the ticket taken under it,
                    // one thread could draw 5, another draw 6 and emit first, and the expected
                    // order would be lost.
                    std::lock_guard lock(order);
                    shell.emit("test://event", json{{"ticket", next++}, {"thread", t}});
                }
            });
        // The main thread waits here without running its loop, so emit() has to return without
        // waiting for delivery.
        for (auto& t : threads)
            t.join();
        shell.emit("other://event", json{{"ignored", true}});
        // The count is exact: 8 threads times 100 events is 800, and the event of another name
        // must not add to it.
        ASSERT_TRUE(pump_until(
            [&] { return eval(shell, "return seen.events.length;") == kThreads * kPerThread; }));
        json events = eval(shell, "return seen.events.map((e) => e.ticket);");
        // Stops at the first ticket out of place, as one shift would otherwise report every event
        // after it.
        for (int i = 0; i < kThreads * kPerThread; ++i)
            ASSERT_EQ(events[i], i) << "at " << i;
    });
    EXPECT_EQ(rc, 0);
}

// What a page of another origin tries; it reports to its parent, which keeps it in seen.frames.
constexpr const char* kForeignPage = R"(<!doctype html><script>
(async () => {
  const results = [];
  const attempt = async (name, fn) => {
    try { results.push(name + ':resolved:' + JSON.stringify(await fn())); }
    catch (e) { results.push(name + ':rejected'); }
  };
  const h = window.webkit && window.webkit.messageHandlers;
  await attempt('direct', () => h.mivo.postMessage(JSON.stringify({k: 'guess', c: 'forged', a: {}})));
  await attempt('no-key', () => h.mivo.postMessage(JSON.stringify({c: 'forged', a: {}})));
  await attempt('facility', () => h.mivo.postMessage(JSON.stringify({c: 'shell:exit', a: {}})));
  await attempt('bridge', () => window.__mivo.invoke('forged', {}));
  await attempt('top', () => window.top.__mivo.invoke('forged', {}));
  parent.postMessage({results}, '*');
})();
</script>)";

// Every route is a rejection or WebKit's own empty answer: nothing the handler said.
void expect_no_answers(const json& results) {
    ASSERT_TRUE(results.is_array()) << results.dump();
    // One entry for each attempt the foreign page makes; fewer would mean that a route was not
    // tried to its end.
    EXPECT_EQ(results.size(), 5u) << results.dump();
    for (const json& r : results) {
        // A line is "name:rejected" or "name:resolved:" and the JSON of the answer. JSON.stringify
        // of undefined gives undefined, which joins the text as that word, so an empty answer ends
        // in ":resolved:undefined".
        std::string line = r.get<std::string>();
        EXPECT_TRUE(line.ends_with(":rejected") || line.ends_with(":resolved:undefined")) << line;
    }
}

// The loopback server plays the foreign origin throughout: framed in the app's page, as the target
// of links and popups, and loaded in a second view. The recorder is read at the end, after all
// routes have been tried.
TEST(ShellIsolation, OtherFramesViewsAndOriginsNeverReachTheHandler) {
    LoopbackServer server(kForeignPage);
    Harness h("isolation");
    std::vector<std::string> opened;
    h.config().opener = [&](const std::string& url) -> platform::shell::Result<void> {
        opened.push_back(url);
        return {};
    };
    int rc = h.run([&](Shell& shell) {
        // A loopback page in a frame (the policy admits it) tries every route.
        eval(shell, "const f = document.createElement('iframe'); f.src = '" + server.url("/frame.html") +
                        "'; document.body.appendChild(f);");
        // The framed page posts its results once all attempts have settled, so one entry means
        // that it is done.
        ASSERT_TRUE(pump_until([&] { return eval(shell, "return seen.frames.length;") == 1; }));
        expect_no_answers(eval(shell, "return seen.frames[0].results;"));

        // The main frame sent off the origin, and new windows, stay where they are; links in
        // the opener scope go to the opener instead, others nowhere.
        eval(shell, "location.href = '" + server.url("/main.html") + "';");
        ASSERT_TRUE(pump_until([&] { return opened.size() == 1; }));
        // Without a user gesture WebKit blocks the popup itself; let it through to the shell.
        WebKitSettings* settings = webkit_web_view_get_settings(shell.main_window()->web_view());
        webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
        // A null from window.open says that no window was made; the address still goes to the
        // opener, which the next wait shows.
        EXPECT_EQ(eval(shell, "return window.open('" + server.url("/popup.html") + "') === null;"), true);
        ASSERT_TRUE(pump_until([&] { return opened.size() == 2; }));
        eval(shell, "location.href = 'file:///etc/hostname';");
        EXPECT_EQ(eval(shell, "return window.open('about:blank') === null;"), true);
        // Compared as a whole list, so the file: and about:blank attempts are shown to have added
        // nothing.
        EXPECT_EQ(opened, (std::vector<std::string>{server.url("/main.html"), server.url("/popup.html")}));
        EXPECT_EQ(eval(shell, "return location.href;"), "mivo-ui://main/index.html");

        // A child view of the same context gets neither the app's files nor the bridge: the
        // app's address does not load there, and a foreign page in it reaches nothing.
        platform::shell::ChildViewOptions options;
        options.label = "other";
        options.url = "mivo-ui://main/index.html";
        auto other = shell.create_view(std::move(options));
        ASSERT_TRUE(other.has_value());
        WebKitWebView* other_view = (*other)->web_view();
        // Waits for the load to end, whichever way it ends; the next line tells which.
        ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(other_view); }));
        // The app's page defines window.seen, so its absence shows that the page did not load in
        // this view.
        EXPECT_EQ(eval_in(other_view, "return typeof window.seen;"), "undefined");
        ASSERT_TRUE((*other)->navigate(server.url("/other.html")).has_value());
        // Asks the document for its path, so scripts evaluated from here on run in the foreign
        // page and not in the one before it.
        ASSERT_TRUE(pump_until([&] { return eval_in(other_view, "return location.pathname;") == "/other.html"; }));
        // A script tag needs no CORS answer: only the scheme's own check keeps the file back.
        EXPECT_EQ(eval_in(other_view, R"(
            return await new Promise((done) => {
                const s = document.createElement('script');
                s.src = 'mivo-ui://main/app.js';
                s.onload = () => done('served');
                s.onerror = () => done('refused');
                document.head.appendChild(s);
            });)"),
                  "refused");
        shell.emit("test://event", json{{"to", "everyone"}});
        // Once the app's page has the event, the emit has been carried out, and the other view is
        // then looked at for a bridge.
        ASSERT_TRUE(pump_until([&] { return eval(shell, "return seen.events.length;") == 1; }));
        EXPECT_EQ(eval_in(other_view, "return [typeof window.__mivo, typeof window.webkit];"),
                  json({"undefined", "undefined"}));
        (*other)->close();
        // Closing also takes the label out of the shell's lookup.
        EXPECT_EQ(shell.view("other"), nullptr);

        // The harness records a command before anything else handles it, so these names being
        // absent means that no forged message arrived.
        EXPECT_FALSE(h.recorder().saw("forged"));
        EXPECT_FALSE(h.recorder().saw("shell:exit"));
        // The server notes the path of each page asked of it, so a popup that had loaded, even
        // unseen, would be listed.
        for (const std::string& path : server.paths())
            EXPECT_NE(path, "/popup.html") << "a new window was let through";
    });
    EXPECT_EQ(rc, 0);
}

// WebKit's data and cache folders are the user's alone, whatever the umask, and what an
// earlier start left in them is tightened.
TEST(ShellWindow, WebKitFoldersArePrivate) {
    // With this mask a plainly created folder would be 0755, so only modes set on purpose can
    // pass. The mask belongs to the whole process and is put back after the run.
    const mode_t old_umask = ::umask(022);
    Harness h("private");
    const auto cache = h.dir() / "webkit-cache";
    // Stands for what an earlier start left: a folder and a file, both given modes that others can
    // read.
    std::filesystem::create_directories(cache / "left");
    h.dir().write("webkit-cache/left/entry", "x");
    ::chmod((cache / "left").c_str(), 0755);
    ::chmod((cache / "left" / "entry").c_str(), 0644);
    int rc = h.run([&](Shell& shell) { EXPECT_EQ(eval(shell, "return await __mivo.invoke('echo', {a: 1});"), json({{"a", 1}})); });
    EXPECT_EQ(rc, 0);
    ::umask(old_umask);
    // Collects each entry with a wrong mode, so one failure lists them all, such as a path
    // followed by 755.
    std::vector<std::string> loose;
    for (const auto& root : {cache, h.dir() / "webkit-data"}) {
        struct stat st {};
        ASSERT_EQ(::stat(root.c_str(), &st), 0) << root;
        if ((st.st_mode & 0777) != 0700) loose.push_back(root.string());
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            // lstat looks at the entry itself, not at what a link points to, so links can be told
            // apart and left out; their own mode bits say nothing.
            ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
            // Folders need the execute bit to be entered, hence 0700 for them and 0600 for
            // everything else.
            const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
            if (!S_ISLNK(st.st_mode) && (st.st_mode & 0777) != want)
                loose.push_back(fmt::format("{} {:o}", entry.path().string(), st.st_mode & 0777));
        }
    }
    EXPECT_TRUE(loose.empty()) << ::testing::PrintToString(loose);
}

// The second function given to run() registers the menu and close handlers before the loop starts,
// so they are in place when the body triggers them.
TEST(ShellWindow, MenuIdsCloseRefusalHideAndScripts) {
    Harness h("window");
    std::vector<std::string> menu_ids;
    int close_requests = 0;
    int rc = h.run(
        [&](Shell& shell) {
            platform::shell::Window* window = shell.main_window();
            ASSERT_NE(window, nullptr);
            EXPECT_EQ(window->label(), "main");

            // The page sets the menu; activating an item hands its id to the menu handler.
            json set = eval(shell, R"(
                return await __mivo.invoke('shell:menu_set', {items: [
                    {label: 'Edit', items: [
                        {id: 'edit-undo', label: 'Undo', accelerator: '<Control>z'},
                        {separator: true},
                        {id: 'page-own', label: 'Own'}]},
                    {label: 'View', items: [{id: 'view-reload', label: 'Reload'}]}]}).then(() => 'ok', (e) => e);)");
            EXPECT_EQ(set, "ok");
            GMenuModel* bar = gtk_application_get_menubar(shell.application());
            ASSERT_NE(bar, nullptr);
            EXPECT_EQ(g_menu_model_get_n_items(bar), 1);  // one section holding the two submenus
            // All items share one action, "menu", and are told apart by the id passed as its
            // parameter. The ids are compared right after, without running the loop, so the
            // handler is called within the activation.
            for (const char* id : {"edit-undo", "page-own", "view-reload"})
                g_action_group_activate_action(G_ACTION_GROUP(shell.application()), "menu", g_variant_new_string(id));
            EXPECT_EQ(menu_ids, (std::vector<std::string>{"edit-undo", "page-own", "view-reload"}));
            EXPECT_EQ(eval(shell, "return await __mivo.invoke('shell:menu_set', {items: [{label: 'no id'}]})"
                                  ".then(() => 'ok', (e) => e.message);"),
                      "a menu item needs an id");

            // A refused close keeps the window; hiding then keeps the program running.
            window->request_close();
            ASSERT_TRUE(pump_until([&] { return close_requests == 1; }));
            // The handler has answered Refuse by now, and the shell must still hold the very same
            // window.
            ASSERT_EQ(shell.main_window(), window);
            EXPECT_TRUE(window->is_visible());
            window->hide();
            EXPECT_FALSE(window->is_visible());
            window->show();
            window->unminimize();
            window->focus();
            EXPECT_TRUE(window->is_visible());
            EXPECT_FALSE(window->is_minimized());

            // Two layers again: the optional is filled when the callback runs, and the result
            // inside says whether the script worked.
            std::optional<platform::shell::Result<json>> value;
            ASSERT_TRUE(window->evaluate_script("return document.title;", [&](auto r) { value = std::move(r); })
                            .has_value());
            ASSERT_TRUE(pump_until([&] { return value.has_value(); }));
            ASSERT_TRUE(value->has_value());
            // The first star opens the optional and the second the result, which is why both were
            // asserted before.
            EXPECT_EQ(**value, "shell fixture");
        },
        [&](Shell& shell) {
            shell.on_menu([&](const std::string& id) { menu_ids.push_back(id); });
            shell.on_close_requested([&](platform::shell::Window&) {
                ++close_requests;
                return platform::shell::CloseVerdict::Refuse;
            });
        });
    EXPECT_EQ(rc, 0);
}

// Finds the dialog among GTK's top-level windows, as the shell hands out no pointer to it. Returns
// null when none is visible; the dialog is not owned by the caller.
GtkFileChooser* shown_file_chooser() {
    GtkFileChooser* chooser = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            chooser = GTK_FILE_CHOOSER(w->data);
    // Frees the list alone; the windows in it still belong to GTK.
    g_list_free(windows);
    return chooser;
}

TEST(ShellDialog, OpenDialogIsAnsweredThroughThePage) {
    Harness h("dialog");
    std::filesystem::create_directories(h.dir() / "picked");
    std::string picked = (h.dir() / "picked" / "file.txt").string();
    h.dir().write("picked/file.txt", "x");
    int rc = h.run([&](Shell& shell) {
        // The promise is stored, not awaited: eval() waits for its script, and a script waiting
        // for the dialog could not end before the code below had answered it.
        eval(shell, "window.dialog = __mivo.invoke('shell:dialog_open', {title: 'Pick one', defaultPath: '" +
                        (h.dir() / "picked").string() + "'}); window.dialog.then((v) => window.picked = v);");
        GtkFileChooser* chooser = nullptr;
        ASSERT_TRUE(pump_until([&] { return (chooser = shown_file_chooser()) != nullptr; }));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Pick one");
        ASSERT_TRUE(gtk_file_chooser_select_filename(chooser, picked.c_str()));
        // The chooser reads the folder in the background, so the selection may take effect later.
        // Accepting before it reports the file could answer with something else.
        ASSERT_TRUE(pump_until([&] {
            gchar* name = gtk_file_chooser_get_filename(chooser);
            bool ready = name != nullptr && picked == name;
            // The name is a copy owned by the caller on each pass; g_free accepts null, so the
            // early passes need no check.
            g_free(name);
            return ready;
        }));
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        // Awaits the stored promise, so the answer is seen as the page gets it.
        EXPECT_EQ(eval(shell, "return await window.dialog;"), picked);

        // Cancelled: null.
        eval(shell, "window.dialog = __mivo.invoke('shell:dialog_open', {folder: true});");
        ASSERT_TRUE(pump_until([&] { return (chooser = shown_file_chooser()) != nullptr; }));
        // folder: true must turn into a chooser that picks folders; this also shows that the
        // dialog found is the second one.
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        EXPECT_EQ(eval(shell, "return await window.dialog;"), nullptr);
    });
    EXPECT_EQ(rc, 0);
}

using mivo_testing::FakeNotificationServer;

TEST(ShellNotifications, ReachTheSessionNotificationServiceOrReportItsAbsence) {
    Harness h("notify");
    int rc = h.run([&](Shell& shell) {
        std::optional<platform::shell::Result<void>> missing;
        shell.notify("nobody listens", "yet", [&](platform::shell::Result<void> r) { missing = std::move(r); });
        // No notification service has been started yet, so the callback has to report a failure,
        // not stay silent.
        ASSERT_TRUE(pump_until([&] { return missing.has_value(); }));
        ASSERT_FALSE(missing->has_value());
        EXPECT_EQ(missing->error().kind, platform::shell::ShellError::Kind::Unavailable);
        EXPECT_FALSE(missing->error().message.empty());

        FakeNotificationServer server;
        // Taking the name on the bus is asynchronous; a notification sent before that would find
        // no service.
        ASSERT_TRUE(pump_until([&] { return server.owned(); }));
        std::optional<platform::shell::Result<void>> sent;
        shell.notify("Background agent finished", "Fix tests. It is done.",
                     [&](platform::shell::Result<void> r) { sent = std::move(r); });
        ASSERT_TRUE(pump_until([&] { return sent.has_value(); }));
        EXPECT_TRUE(sent->has_value()) << sent->error().message;
        ASSERT_EQ(server.shown().size(), 1u);
        EXPECT_EQ(server.shown()[0].title, "Background agent finished");
        EXPECT_EQ(server.shown()[0].body, "Fix tests. It is done.");
        EXPECT_EQ(server.shown()[0].app_name, "Mivo Test");
        EXPECT_TRUE(server.shown()[0].actions.empty());

        // With an action for a click: the notification offers "default", and a click on it
        // (not on another notification, nor another action) runs the action once.
        int clicked = 0;
        sent.reset();
        shell.notify("Waiting", "Click me.", [&](platform::shell::Result<void> r) { sent = std::move(r); }, [&] { ++clicked; });
        ASSERT_TRUE(pump_until([&] { return sent.has_value(); }));
        EXPECT_TRUE(sent->has_value());
        ASSERT_EQ(server.shown().size(), 2u);
        // A copy, so its id and actions stay at hand while the server goes on recording.
        const auto asked = server.shown()[1];
        // Actions are a flat list of key and label pairs, so one action makes two entries, the key
        // first.
        ASSERT_EQ(asked.actions.size(), 2u);
        EXPECT_EQ(asked.actions[0], "default");
        // Two clicks that must not count come first: the right notification with another action,
        // and the first notification with "default".
        server.invoke(asked.id, "other");
        server.invoke(server.shown()[0].id, "default");
        server.invoke(asked.id, "default");
        ASSERT_TRUE(pump_until([&] { return clicked > 0; }));
        // The same click again, after the action has run; it must not run a second time.
        server.invoke(asked.id, "default");
        sent.reset();
        shell.notify("Later", "", [&](platform::shell::Result<void> r) { sent = std::move(r); });
        ASSERT_TRUE(pump_until([&] { return sent.has_value(); }));  // the signals before it were heard by now
        EXPECT_TRUE(sent->has_value());
        // Of the four invocations only one may count. A wrongly accepted one, early or late, would
        // make this 2 or more.
        EXPECT_EQ(clicked, 1);
    });
    EXPECT_EQ(rc, 0);
}

// A close request asks the page first: `false` keeps the window without reaching the close
// handler; any other answer, a script that fails, or one that never answers (after the wait)
// goes on to the handler.
TEST(ShellWindow, ACloseAsksThePageFirstAndAHungPageCannotHoldIt) {
    Harness h("close-query");
    h.config().close_query = "return window.mayClose();";
    // Counts only the requests that got past the page's answer, over all cases together.
    int handled = 0;
    int rc = h.run(
        [&](Shell& shell) {
            auto* window = shell.main_window();
            ASSERT_NE(window, nullptr);
            struct Case {
                const char* page;  // the page's answer
                // A running total, not a count for each case: it stays 0 for the refusal by the
                // page, then grows by one with each case that goes through.
                int handled;       // close requests the handler has seen after it
            };
            const Case cases[] = {
                {"window.mayClose = () => false;", 0},
                {"window.mayClose = async () => true;", 1},
                {"window.mayClose = () => { throw new Error('broken'); };", 2},
                {"window.mayClose = () => { for (;;) {} };", 3},  // last: the page stays hung
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(c.page);
                // Replaces the page's answer first; eval() returns only when that script has
                // finished, so the request below meets the new function.
                eval(shell, std::string(c.page) + " return null;");
                window->request_close();
                if (c.handled == 0) {
                    EXPECT_EQ(eval(shell, "return 1;"), 1);  // answered by now: the page's scripts run in order
                }
                // For the hung page this wait lasts until the shell stops waiting for the script
                // by itself, which has to happen within kPatience.
                ASSERT_TRUE(pump_until([&] { return handled == c.handled; })) << handled;
                EXPECT_EQ(shell.main_window(), window);
            }
        },
        [&](Shell& shell) {
            shell.on_close_requested([&](platform::shell::Window&) {
                ++handled;
                // Refusing here keeps the window open after the cases that reach the handler, so
                // the next one has a window to ask.
                return platform::shell::CloseVerdict::Refuse;
            });
        });
    EXPECT_EQ(rc, 0);
    // Checked again after the shell has ended: three of the four requests came through, and the
    // exit itself added none.
    EXPECT_EQ(handled, 3);
}

}  // namespace
}  // namespace shell_test
