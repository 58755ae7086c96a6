#pragma once
// What the page tests share: a script run in the real page and its answer, a poll of the page,
// work run on the main thread, the fake gateway's chat-completion replies, and the program's
// options for a page test (sign-in in memory, no environment, the built-in engine with the
// tools a test names).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "agent_core/auth/auth_store.hpp"
#include "agent_core/quarle_adapter/quarle_adapter.hpp"
#include "agent_tools/registry.hpp"
#include "desktop/app.hpp"
#include "mivo_testing/fake_model_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/shell/shell.hpp"

namespace desktop::page_test {

// Runs `body` (a function body; it may await) in the page and returns its value.
inline nlohmann::json eval(platform::shell::Shell& shell, std::string body) {
    using nlohmann::json;
    auto promise = std::make_shared<std::promise<json>>();
    auto future = promise->get_future();
    shell.post([&shell, body = std::move(body), promise] {
        auto* window = shell.main_window();
        if (window == nullptr) return promise->set_value(json{{"__error", "no window"}});
        auto started = window->evaluate_script(body, [promise](platform::shell::Result<json> value) {
            promise->set_value(value ? *value : json{{"__error", value.error().message}});
        });
        if (!started) promise->set_value(json{{"__error", started.error().message}});
    });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return json{{"__error", "no answer"}};
    return future.get();
}

// Polls the page for `condition` (a script expression), as a hang guard.
inline bool wait_page(platform::shell::Shell& shell, const std::string& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (eval(shell, "return !!(" + condition + ");") == nlohmann::json(true)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The element's text as a script literal ("null" where there is no such element).
inline std::string text_of(platform::shell::Shell& shell, const std::string& id) {
    return eval(shell, "return document.getElementById('" + id + "')?.textContent ?? null;").dump();
}

// Waits for the header's status line to say `text`, or to begin with it.
inline bool status_is(platform::shell::Shell& shell, const std::string& text) {
    return wait_page(shell, "document.getElementById('status').textContent === " + nlohmann::json(text).dump());
}
inline bool status_starts(platform::shell::Shell& shell, const std::string& text) {
    return wait_page(shell, "document.getElementById('status').textContent.startsWith(" + nlohmann::json(text).dump() + ")");
}

// Polls `condition` (a test-side check) until it holds, as a hang guard.
template <class F>
bool eventually(F condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Runs `work` on the main thread and returns its value.
template <class F>
auto on_main(platform::shell::Shell& shell, F work) {
    auto promise = std::make_shared<std::promise<decltype(work())>>();
    auto future = promise->get_future();
    shell.post([promise, work = std::move(work)]() mutable { promise->set_value(work()); });
    return future.get();
}

// `text` as a string literal of a page script.
inline std::string js(const std::string& text) { return nlohmann::json(text).dump(); }

// A file's bytes (empty when it cannot be read), and a file written with its folders.
inline std::string file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void put_file(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

inline std::string chunk(const nlohmann::json& delta) {
    return mivo_testing::sse_data(nlohmann::json{{"choices", {{{"index", 0}, {"delta", delta}}}}}.dump());
}

// One streamed chat-completion turn: `delta`, then the finish reason and the end.
inline mivo_testing::ScriptedReply turn(nlohmann::json delta, std::string reason) {
    return mivo_testing::ScriptedReply::stream(
        {chunk(delta), mivo_testing::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":")" + reason + R"("}]})"),
         mivo_testing::sse_data("[DONE]")});
}

inline mivo_testing::ScriptedReply tool_call(std::string id, std::string name, const nlohmann::json& arguments) {
    nlohmann::json call = {{"index", 0}, {"id", std::move(id)}, {"function", {{"name", std::move(name)}, {"arguments", arguments.dump()}}}};
    return turn({{"tool_calls", {call}}}, "tool_calls");
}

// A page test's program: sign-in in memory, no environment, the model gateway at `gateway`,
// and the built-in engine with the tools `tools` names (a fresh registry for each engine).
inline RunOptions page_options(const std::string& gateway, std::vector<std::shared_ptr<const agent_tools::Tool>> tools) {
    RunOptions options;
    options.parts.keys.db_key = "desktop-page-test";
    options.parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
    options.parts.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    options.parts.builtin = [tools = std::move(tools)](const agent_host::EngineDeps& deps) {
        auto registry = std::make_shared<agent_tools::ToolRegistry>();
        for (const auto& tool : tools) registry->register_tool(tool);
        auto engine = std::make_shared<agent_core::quarle_adapter::QuarleAdapter>(registry, deps.approvals, deps.trust, deps.session);
        return agent_host::BuiltinEngine{engine, {}};
    };
    options.config.agent_api_url = gateway;
    return options;
}

// The page signed in, the gateway's model chosen (provider openai, gpt-4o at `gateway`'s proxy
// route) and `project` trusted; each step that did not happen is handed to `check` with its name.
template <class Check>
bool sign_in_and_trust(platform::shell::Shell& shell, const std::string& gateway, const std::filesystem::path& project,
                       Check&& check) {
    using nlohmann::json;
    if (!check(wait_page(shell, "window.__mivoPage"), "page loaded")) return false;
    eval(shell, "document.getElementById('access').value = 'tok-page'; document.getElementById('refresh').value = 'ref-page'; "
                "document.getElementById('set-tokens').click(); return null;");
    check(wait_page(shell, "document.getElementById('account').textContent === 'Signed in'"), "signed in");
    eval(shell, "document.getElementById('provider').value = 'openai'; document.getElementById('model').value = 'gpt-4o'; "
                "document.getElementById('gateway').value = " + json(gateway + "/agent/v1/proxy").dump() +
                    "; document.getElementById('save-model').click(); return null;");
    eval(shell, "document.getElementById('folder').value = " + json(project.string()).dump() +
                    "; document.getElementById('trust').click(); return null;");
    return check(wait_page(shell, "document.getElementById('status').textContent === 'Folder trusted.'"), "folder trusted");
}

// On the main thread: the text of a message box shown over the window ("title\ntext"), closed
// once read; empty while none is shown.
inline std::string shown_message() {
    std::string text;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
        gchar* primary = nullptr;
        gchar* secondary = nullptr;
        g_object_get(w->data, "text", &primary, "secondary-text", &secondary, nullptr);
        text = std::string(primary ? primary : "") + "\n" + (secondary ? secondary : "");
        g_free(primary);
        g_free(secondary);
        gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CLOSE);
    }
    g_list_free(windows);
    return text;
}

// The clipboard's text, read on the main thread.
inline std::string clipboard(platform::shell::Shell& shell) {
    return on_main(shell, [] {
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        std::string out = text != nullptr ? text : "";
        g_free(text);
        return out;
    });
}

// As the person's own hand does, through the toolkit: a press and release of mouse `button` at
// the page's point (`x`, `y`), and a key (`keyval` with `modifiers`) for the widget that has the
// keyboard. Run on the main thread; the page hears them once the engine has passed them on.
inline void click_at(WebKitWebView* view, double x, double y, guint button = 1) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    int left = 0, top = 0;
    gdk_window_get_origin(window, &left, &top);
    for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        if (type == GDK_MOTION_NOTIFY) {
            event->motion.window = GDK_WINDOW(g_object_ref(window));
            event->motion.x = x;
            event->motion.y = y;
            event->motion.x_root = left + x;
            event->motion.y_root = top + y;
            event->motion.time = GDK_CURRENT_TIME;
        } else {
            event->button.window = GDK_WINDOW(g_object_ref(window));
            event->button.x = x;
            event->button.y = y;
            event->button.x_root = left + x;
            event->button.y_root = top + y;
            event->button.button = button;
            event->button.time = GDK_CURRENT_TIME;
            if (type == GDK_BUTTON_RELEASE) event->button.state = button == 3 ? GDK_BUTTON3_MASK : GDK_BUTTON1_MASK;
        }
        gdk_event_set_device(event, pointer);
        gtk_widget_event(GTK_WIDGET(view), event);
        gdk_event_free(event);
    }
}

inline void press_key(WebKitWebView* view, guint keyval, GdkModifierType modifiers = GdkModifierType(0)) {
    GtkWidget* widget = GTK_WIDGET(view);
    gtk_widget_grab_focus(widget);
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDisplay* display = gdk_window_get_display(window);
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.keyval = keyval;
        event->key.state = modifiers;
        event->key.time = GDK_CURRENT_TIME;
        if (n > 0) {
            event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
            event->key.group = static_cast<guint8>(keys[0].group);
        }
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_widget_event(widget, event);
        gdk_event_free(event);
    }
    g_free(keys);
}

// What a page test does with the running window, on a thread of its own.
using Drive = std::function<void(platform::shell::Shell&, const std::shared_ptr<AppState>&)>;

// Starts the program with `options`; once the window is ready, runs `prepare` on the main thread,
// then `drive` on a thread of its own, and ends the window after it. The program's exit status.
inline int run_window(RunOptions options, const Drive& drive, const std::function<void(AppState&)>& prepare = {}) {
    std::thread driver;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<AppState>& app) {
        if (prepare) prepare(*app);
        driver = std::thread([&shell, app, &drive] {
            drive(shell, app);
            shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "mivo-desktop";
    char* argv[] = {arg0, nullptr};
    const int status = desktop::run(1, argv, std::move(options));
    if (driver.joinable()) driver.join();
    return status;
}

// A page test's program: a fresh data folder (the program's home in it too) holding a project
// folder, the options it runs with, and the checks that failed, reported when the window ends.
struct PageProgram {
    mivo_testing::TempDir data;
    std::filesystem::path project;
    RunOptions options = page_options("http://127.0.0.1:9", {});  // no run: the gateway is never asked
    std::vector<std::string> failures;
    platform::shell::Shell* shell = nullptr;

    PageProgram() : project(std::filesystem::canonical(data.path()) / "project") {
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        ::setenv("MIVO_HOME", (data.path() / "mivo-home").c_str(), 1);
        std::filesystem::create_directories(project);
    }
    ~PageProgram() { ::unsetenv("MIVO_HOME"); }
    PageProgram(const PageProgram&) = delete;
    PageProgram& operator=(const PageProgram&) = delete;

    bool check(bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
        return ok;
    }
    nlohmann::json eval(const std::string& body) { return page_test::eval(*shell, body); }
    void run(const std::string& script) { eval(script + "; return null;"); }
    bool wait(const std::string& condition) { return wait_page(*shell, condition); }
    nlohmann::json value(const std::string& id) { return eval("return document.getElementById('" + id + "').value;"); }
    std::string text(const std::string& id) { return text_of(*shell, id); }
    void click(const std::string& id) { run("document.getElementById('" + id + "').click()"); }
    // A click of the mouse's `button` as a hand makes it, at the page's point `at` ([x, y]), or
    // `right` and `down` pixels in from the top left of the first element `selector` finds.
    void click_point(const nlohmann::json& at, guint button = 1) {
        on_main(*shell, [&] {
            click_at(shell->main_window()->web_view(), at[0].get<double>(), at[1].get<double>(), button);
            return true;
        });
    }
    bool click_in(const std::string& selector, double right, double down, guint button = 1) {
        const nlohmann::json at = eval("const r = document.querySelector(" + js(selector) +
                                       ")?.getBoundingClientRect(); return r ? [r.left + " + std::to_string(right) +
                                       ", r.top + " + std::to_string(down) + "] : null;");
        if (!check(at.is_array(), selector + " on screen")) return false;
        click_point(at, button);
        return true;
    }
    // Puts `text` in the field `id` as typing does (an input event follows) or as a choice does (a change event).
    void type(const std::string& id, const std::string& text) {
        run("const t = document.getElementById('" + id + "'); t.value = " + js(text) + "; t.dispatchEvent(new Event('input'))");
    }
    void set(const std::string& id, const std::string& text) {
        run("const b = document.getElementById('" + id + "'); b.value = " + js(text) + "; b.dispatchEvent(new Event('change'))");
    }
    bool status_is(const std::string& want) {
        return check(page_test::status_is(*shell, want), "status " + want + ": " + text("status"));
    }
    // Waits for the question titled `title`, presses its button `choice` and waits for it to close.
    bool answer(const std::string& title, const std::string& choice) {
        const bool asked = check(wait("document.querySelector('#dialog h2')?.textContent === " + js(title)),
                                 "asked " + title + ": " + eval("return document.querySelector('#dialog')?.textContent ?? null;").dump());
        if (asked) click("dialog-" + choice);
        return asked && check(wait("!document.getElementById('dialog')"), "question closed");
    }
    // The folder chosen and trusted from the header.
    bool trust(const std::filesystem::path& folder) {
        run("document.getElementById('folder').value = " + js(folder.string()) + "; document.getElementById('trust').click()");
        return status_is("Folder trusted.");
    }

    // Runs the window with `drive` on a thread of its own once the page has loaded (after `prepare`
    // on the main thread); the window ends after it.
    void run_page(const std::function<void()>& drive, const std::function<void(AppState&)>& prepare = {}) {
        const int exit = run_window(std::move(options), [&](platform::shell::Shell& s, const std::shared_ptr<AppState>&) {
            shell = &s;
            if (check(wait("window.__mivoPage"), "page loaded")) drive();
        }, prepare);
        EXPECT_EQ(exit, 0);
        EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    }
    // The same for a drive that takes the window and the program's state itself.
    void run_drive(const Drive& drive, const std::function<void(AppState&)>& prepare = {}) {
        const int exit = run_window(std::move(options), [&](platform::shell::Shell& s, const std::shared_ptr<AppState>& app) {
            shell = &s;
            drive(s, app);
        }, prepare);
        EXPECT_EQ(exit, 0);
        EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    }
};

}  // namespace desktop::page_test
