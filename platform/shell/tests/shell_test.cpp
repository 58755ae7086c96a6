#include "platform/shell/shell.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "shell_harness.hpp"

namespace shell_test {
namespace {

using nlohmann::json;
using platform::shell::IpcCall;
using platform::shell::Shell;

TEST(ShellIpc, ResolvesAndRejectsWithAnyValueNowOrFromAnotherThread) {
    Harness h("ipc");
    std::vector<std::thread> threads;
    h.extra = [&](IpcCall& call) {
        if (call.command == "fail") {
            call.responder.reject(call.args["error"]);
            return true;
        }
        if (call.command == "later") {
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
            return out;)");
        EXPECT_EQ(got["echo"], json({{"ok", {{"s", "héllo"}, {"n", {1, 2}}, {"nested", {{"t", true}}}}}}));
        EXPECT_EQ(got["rejectObject"], json({{"err", {{"code", "E1"}, {"message", "no"}}}}));
        EXPECT_EQ(got["rejectString"], json({{"err", "plain text"}}));
        EXPECT_EQ(got["later"], json({{"ok", {{"from", "thread"}, {"args", {{"x", 1}}}}}}));
        EXPECT_EQ(got["laterReject"], json({{"err", "refused later"}}));
        EXPECT_EQ(got["silent"], json({{"err", {{"message", "no answer"}}}}));
        EXPECT_EQ(got["unknown"]["err"]["message"], "unknown test command nope");
    });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(rc, 0);
}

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
            };)");
        EXPECT_EQ(got["status"], 200);
        EXPECT_EQ(got["type"], "application/json");
        EXPECT_EQ(got["csp"], platform::shell::app_content_security_policy());
        EXPECT_EQ(got["body"], json({{"name", "fixture"}, {"list", {1, 2, 3}}}));
        EXPECT_EQ(got["script"], "text/javascript; charset=utf-8");
        EXPECT_EQ(got["missing"], "refused");
        EXPECT_EQ(got["dotdot"], "refused");
        EXPECT_EQ(got["slash"], "refused");
        EXPECT_EQ(got["post"], "refused");
        EXPECT_EQ(got["origin"], "mivo-ui://main");
    });
    EXPECT_EQ(rc, 0);
}

TEST(ShellChannels, KeepOrderAndRefuseSendsOnceClosedOrReloaded) {
    Harness h("channels");
    std::optional<platform::shell::Channel> channel;
    h.extra = [&](IpcCall& call) {
        if (call.command != "subscribe")
            return false;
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
        ASSERT_TRUE(pump_until([&] { return eval(shell, "return seen.records.length;") == 50; }));
        json records = eval(shell, "return seen.records;");
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(records[i]["seq"], i);

        eval(shell, "channel.close(); await __mivo.invoke('echo', {});");
        EXPECT_FALSE(channel->is_open());
        auto refused = channel->send(json{{"seq", 99}});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, platform::shell::ShellError::Kind::ChannelClosed);

        // A fresh channel dies with the page that made it.
        ASSERT_EQ(eval(shell, "return await subscribe();"), true);
        EXPECT_TRUE(channel->send(json{{"seq", 0}}).has_value());
        h.recorder().ready = false;
        shell.main_window()->reload();
        ASSERT_TRUE(pump_until([&] { return h.recorder().ready; }));
        EXPECT_FALSE(channel->send(json{{"seq", 1}}).has_value());
        EXPECT_EQ(eval(shell, "return seen.records.length;"), 0);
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
        int next = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    std::lock_guard lock(order);
                    shell.emit("test://event", json{{"ticket", next++}, {"thread", t}});
                }
            });
        for (auto& t : threads)
            t.join();
        shell.emit("other://event", json{{"ignored", true}});
        ASSERT_TRUE(pump_until(
            [&] { return eval(shell, "return seen.events.length;") == kThreads * kPerThread; }));
        json events = eval(shell, "return seen.events.map((e) => e.ticket);");
        for (int i = 0; i < kThreads * kPerThread; ++i)
            ASSERT_EQ(events[i], i) << "at " << i;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace shell_test
