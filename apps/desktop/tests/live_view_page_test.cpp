// The window shows what is true while it happens, with the person's own hand: the chat scrolled
// back with the wheel stays put while a reply streams (and follows again once back at its end),
// every entry of the composer's effort list is reached with the mouse with the window at the
// screen's bottom, the recent folders list the one just opened, "Run at once" shows the number in
// force after a refused one, and a call's row says its arguments once the model has written them.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "agent_tools/fs/read.hpp"
#include "desktop/app.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "page_harness.hpp"

namespace desktop {
namespace {

using nlohmann::json;
using namespace page_test;

// One turn of the mouse wheel (up or down) over the page's point (`x`, `y`), as the toolkit hands it on.
void wheel_at(WebKitWebView* view, double x, double y, bool up) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    int left = 0, top = 0;
    gdk_window_get_origin(window, &left, &top);
    GdkEvent* event = gdk_event_new(GDK_SCROLL);
    event->scroll.window = GDK_WINDOW(g_object_ref(window));
    event->scroll.x = x;
    event->scroll.y = y;
    event->scroll.x_root = left + x;
    event->scroll.y_root = top + y;
    event->scroll.direction = up ? GDK_SCROLL_UP : GDK_SCROLL_DOWN;
    event->scroll.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event, pointer);
    gtk_widget_event(GTK_WIDGET(view), event);
    gdk_event_free(event);
}

// The lines of a reply the test lets out a few at a time: the gateway writes line n only once
// the test allows it, so what the view does is seen between two known points of the stream.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int allowed = 0;
    bool open = false;  // the test is over: everything goes out at once

    void allow(int n) {
        std::lock_guard lock(mutex);
        allowed = n;
        changed.notify_all();
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    void wait_for(int n) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open || n < allowed; });
    }
};

constexpr int kLines = 120;

std::string line(int n) { return fmt::format("Line {:03}.\n\n", n); }

TEST(LiveViewPage, TheChatScrolledBackStaysWhileAReplyStreamsAndFollowsAgainFromItsEnd) {
    mivo_testing::FakeModelServer gateway;
    auto gate = std::make_shared<Gate>();
    mivo_testing::ScriptedReply reply;
    reply.endless = [gate](std::size_t i) -> std::string {
        const int n = static_cast<int>(i);
        if (n > kLines + 1) return "";
        gate->wait_for(n);
        if (n < kLines) return chunk({{"content", line(n + 1)}});
        if (n == kLines) return mivo_testing::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
        return mivo_testing::sse_data("[DONE]");
    };
    gateway.push(std::move(reply));

    PageProgram p;
    p.options = page_options(gateway.base_url(), {});
    p.run_page([&] {
        struct Opened {
            std::shared_ptr<Gate> gate;
            ~Opened() { gate->release(); }  // a failed step never leaves the gateway waiting
        } opened{gate};
        if (!sign_in_and_trust(*p.shell, gateway.base_url(), p.project, [&](bool ok, const std::string& what) { return p.check(ok, what); }))
            return;
        p.run("window.__mivoPage.show('chat'); document.getElementById('prompt').value = 'Count to 120';"
              " document.getElementById('composer').requestSubmit()");
        const std::string log = "document.getElementById('log')";
        const std::string shows = log + ".textContent.includes";
        const std::string from_end = "(" + log + ".scrollHeight - " + log + ".scrollTop - " + log + ".clientHeight)";
        auto drawn = [&] { p.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;"); };
        // Until the view stands still (a wheel's scroll is smooth): its place.
        auto settled = [&] {
            json last = nullptr;
            for (int i = 0; i < 100; ++i) {
                drawn();
                const json now = p.eval("return " + log + ".scrollTop;");
                if (now == last) return now;
                last = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return last;
        };
        gate->allow(60);
        if (!p.check(p.wait(shows + "('Line 060.')"), "the first lines shown: " + p.text("log"))) return;
        drawn();
        p.check(p.wait(from_end + " <= 4"), "the view follows the reply: " + p.eval("return " + from_end + ";").dump());

        // Eight turns of the wheel up, over the log.
        const json at = p.eval("const r = " + log + ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
        for (int i = 0; i < 8; ++i)
            on_main(*p.shell, [&] { wheel_at(p.shell->main_window()->web_view(), at[0].get<double>(), at[1].get<double>(), true); return true; });
        if (!p.check(p.wait(from_end + " > 100"), "the wheel scrolled back: " + p.eval("return " + from_end + ";").dump())) return;
        const json place = settled();

        // The reply goes on: the view stays where the person put it.
        gate->allow(90);
        p.check(p.wait(shows + "('Line 090.')"), "more lines shown");
        drawn();
        const json kept = p.eval("return " + log + ".scrollTop;");
        p.check(kept.is_number() && place.is_number() && std::abs(kept.get<double>() - place.get<double>()) <= 1,
                "the view stayed: " + place.dump() + " then " + kept.dump());

        // Back at the end by the wheel, the view follows the reply again.
        for (int i = 0; i < 400; ++i) {
            if (p.eval("return " + from_end + " <= 4;") == json(true)) break;
            on_main(*p.shell, [&] { wheel_at(p.shell->main_window()->web_view(), at[0].get<double>(), at[1].get<double>(), false); return true; });
            drawn();
        }
        settled();
        if (!p.check(p.eval("return " + from_end + " <= 4;") == json(true), "back at the end")) return;
        gate->allow(kLines + 2);
        p.check(p.wait(shows + "('Line 120.')"), "the whole reply shown");
        p.check(p.wait("document.getElementById('cancel').disabled"), "the run ended");
        drawn();
        p.check(p.eval("return " + from_end + " <= 4;") == json(true),
                "the view followed to the end: " + p.eval("return " + from_end + ";").dump());
    });
}

// The reply has written a call whole and goes on (here it holds before its end): the call's row
// says what the call reads already, not only the tool's name.
TEST(LiveViewPage, ACallsRowSaysItsArgumentsOnceTheReplyHasWrittenThem) {
    mivo_testing::FakeModelServer gateway;
    auto gate = std::make_shared<Gate>();
    mivo_testing::ScriptedReply held;
    nlohmann::json call = {{"index", 0}, {"id", "call_r"}, {"function", {{"name", "read_file"}, {"arguments", R"({"path":"missing.txt"})"}}}};
    held.pieces = {chunk({{"tool_calls", {call}}})};
    held.endless = [gate](std::size_t i) -> std::string {
        if (i > 1) return "";
        gate->wait_for(0);
        return i == 0 ? mivo_testing::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})")
                      : mivo_testing::sse_data("[DONE]");
    };
    gateway.push(std::move(held));
    gateway.push(turn({{"content", "It is not there."}}, "stop"));

    PageProgram p;
    p.options = page_options(gateway.base_url(), {std::make_shared<agent_tools::fs::ReadFileTool>()});
    p.run_page([&] {
        struct Opened {
            std::shared_ptr<Gate> gate;
            ~Opened() { gate->release(); }
        } opened{gate};
        if (!sign_in_and_trust(*p.shell, gateway.base_url(), p.project, [&](bool ok, const std::string& what) { return p.check(ok, what); }))
            return;
        p.run("window.__mivoPage.show('chat'); document.getElementById('prompt').value = 'Read missing.txt';"
              " document.getElementById('composer').requestSubmit()");
        const std::string row = "(document.querySelector('#log .msg.tool summary')?.textContent ?? '')";
        p.check(p.wait(row + ".includes('missing.txt')"),
                "the row says the call's file while the reply goes on: " + p.eval("return " + row + ";").dump());
        gate->allow(1);
        p.check(p.wait("document.getElementById('log').textContent.includes('It is not there.')"), "the run went on");
        p.check(p.wait("document.querySelector('#log .msg.tool')?.dataset.outcome === 'failed'"),
                "the call failed: " + p.eval("return " + row + ";").dump());
    });
}

TEST(LiveViewPage, EveryEffortIsChosenWithTheMouseWithTheWindowAtTheScreensBottom) {
    PageProgram p;
    p.run_page([&] {
        // The window's bottom edge on the screen's.
        on_main(*p.shell, [&] {
            GtkWindow* window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(p.shell->main_window()->web_view())));
            int x = 0, y = 0, width = 0, height = 0;
            gtk_window_get_position(window, &x, &y);
            gtk_window_get_size(window, &width, &height);
            GdkRectangle screen{};
            gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
            gtk_window_move(window, x, screen.y + screen.height - height);
            return true;
        });
        // Claude Agent with a Claude model takes every level.
        p.run("window.__mivoPage.show('settings'); document.getElementById('engine').value = 'claude-code';"
              " document.getElementById('engine').dispatchEvent(new Event('change', {bubbles: true}));"
              " document.getElementById('provider').value = 'openai'; document.getElementById('model').value = 'claude-opus-4-7';"
              " document.getElementById('save-model').click(); window.__mivoPage.show('chat')");
        if (!p.check(p.wait("!document.getElementById('chat-effort').disabled && "
                            "document.querySelector('#chat-effort option[value=\"xhigh\"]')"), "every effort offered"))
            return;
        for (const std::string level : {"xhigh", "low", "high"}) {
            SCOPED_TRACE(level);
            if (!p.click_in("#chat-effort", 12, 8)) return;
            const std::string item = ".choice-list li[data-value=\"" + level + "\"]";
            if (!p.check(p.wait("document.querySelector(" + js(item) + ")"), level + ": the list opened")) {
                on_main(*p.shell, [&] { press_key(p.shell->main_window()->web_view(), GDK_KEY_Escape); return true; });
                return;
            }
            // Whole inside the window, so the hand reaches it.
            p.check(p.eval("const r = document.querySelector(" + js(item) + ").getBoundingClientRect();"
                           " return r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth;") == json(true),
                    level + ": in the window");
            p.click_in(item, 10, 6);
            p.check(p.wait("document.getElementById('chat-effort').value === " + js(level) + " && !document.querySelector('.choice-list')"),
                    level + ": chosen, the list shut: " + p.value("chat-effort").dump());
        }
        // A press outside shuts the list and chooses nothing.
        p.click_in("#chat-effort", 12, 8);
        p.check(p.wait("document.querySelector('.choice-list')"), "opened again");
        p.click_in("#log", 20, 20);
        p.check(p.wait("!document.querySelector('.choice-list')") && p.value("chat-effort") == json("high"), "shut, nothing chosen");
    });
}

TEST(LiveViewPage, TheSidePanelAndRunAtOnceShowWhatIsInForce) {
    PageProgram p;
    p.run_page([&] {
        // The folder just opened and trusted is a recent one.
        if (!p.trust(p.project)) return;
        p.check(p.wait("[...document.getElementById('recent-folders').options].some((o) => o.value === " + js(p.project.string()) +
                       ") && !document.getElementById('recent-folders').disabled"),
                "the folder is listed: " + p.text("recent-folders"));
        // Choosing the folder that is open opens nothing again.
        p.run("window.__mivoPage.store.set({status: ''})");
        p.set("recent-folders", p.project.string());
        p.check(p.eval("return window.__mivoPage.store.state.folder;") == json(p.project.string()), "still open");

        // A refused number leaves the one in force, and the field shows it once back in the view.
        p.run("window.__mivoPage.show('agents'); document.getElementById('agents-parallel').focus()");
        on_main(*p.shell, [&] {
            for (guint key : {GDK_KEY_BackSpace, GDK_KEY_a, GDK_KEY_b, GDK_KEY_c}) press_key(p.shell->main_window()->web_view(), key);
            return true;
        });
        // The keys reach the page on their own time: the field holds the letters first.
        p.check(p.wait("document.getElementById('agents-parallel').validity.badInput"), "abc typed");
        p.click("agents-parallel-set");
        p.status_is("How many background agents run at once must be a whole number from 1 to 8, in digits only. Nothing was changed.");
        p.run("window.__mivoPage.show('chat'); window.__mivoPage.show('agents')");
        p.check(p.wait("document.getElementById('agents-parallel').value === '5'"), "the 5 in force shown: " + p.value("agents-parallel").dump());
    });
}

// A header message beside a notice in a narrow window keeps room to be read: two lines of it,
// cut short with "…" past them, and the whole of it on hover.
TEST(LiveViewPage, AHeaderMessageBesideANoticeIsReadWholeOrOnHover) {
    PageProgram p;
    p.run_page([&] {
        on_main(*p.shell, [&] {
            gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(p.shell->main_window()->web_view()))), 900, 700);
            return true;
        });
        p.check(p.wait("window.innerWidth <= 900"), "the window narrowed");
        p.run("location.href = location.pathname + '?recovered=crashed'");
        if (!p.check(p.wait("window.__mivoPage && !document.getElementById('notice').hidden"), "the reload's notice shown")) return;
        for (const std::string words : {"Folder untrusted. Ended 1 run and 1 background agent here.", "Still open: nothing was ended."}) {
            p.run("window.__mivoPage.store.set({status: " + js(words) + "})");
            const json box = p.eval("const s = document.getElementById('status'); return [s.textContent, s.title, s.clientWidth, s.clientHeight];");
            p.check(box.is_array() && box[0] == json(words) && box[1] == json(words), words + ": the whole on hover: " + box.dump());
            // Room for two lines of a dozen letters at the least, beside the notice (cut short itself).
            p.check(box.is_array() && box[2].get<int>() >= 140 && box[3].get<int>() >= 15, words + ": room to read it: " + box.dump());
        }
    });
}

}  // namespace
}  // namespace desktop
