#pragma once
// Runs a real shell (GTK window, WebKit view, the fixture page) inside a test: the test body
// runs from the set-up hook, pumping the main loop until what it waits for has happened, and
// the shell exits when the body returns. Needs the display and bus of run-headless.sh.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "mivo_testing/temp_dir.hpp"
#include "platform/json/json.hpp"
#include "platform/shell/csp.hpp"
#include "platform/shell/shell.hpp"

namespace shell_test {

platform::shell::AssetTable fixture_assets();

// Generous: only a guard against a hang, never a measure.
inline constexpr std::chrono::seconds kPatience{60};

// Runs the main loop until `done` holds; false after kPatience.
inline bool pump_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

inline std::string unique_app_id(std::string_view name) {
    return "com.mivo.test." + std::string(name) + ".p" + std::to_string(::getpid());
}

inline platform::shell::ShellConfig fixture_config(const mivo_testing::TempDir& dir, std::string_view name) {
    platform::shell::ShellConfig config;
    config.app_id = unique_app_id(name);
    config.product_name = "Mivo Test";
    config.window.title = "shell test";
    config.assets = fixture_assets();
    config.csp = platform::shell::app_content_security_policy();
    config.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*", "vscode://file/**", "cursor://file/**"};
    config.webkit_data_dir = dir / "webkit-data";
    config.webkit_cache_dir = dir / "webkit-cache";
    return config;
}

// Records the calls the handler sees (by name) on the main thread.
struct Recorder {
    std::vector<std::string> commands;
    std::vector<nlohmann::json> reports;
    bool ready = false;
    bool saw(std::string_view command) const {
        for (const auto& c : commands)
            if (c == command)
                return true;
        return false;
    }
};

// Evaluates a script body (it may `await` and `return`) in `view` and waits for it.
inline nlohmann::json eval_in(WebKitWebView* view, const std::string& body) {
    struct Outcome {
        bool done = false;
        nlohmann::json value;
        std::string error;
    } outcome;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* err = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
            if (value == nullptr) {
                out->error = err->message;
                g_error_free(err);
            } else {
                if (!jsc_value_is_undefined(value)) {
                    char* text = jsc_value_to_json(value, 0);
                    auto parsed = platform::json::parse(text != nullptr ? text : "null");
                    g_free(text);
                    if (parsed.has_value())
                        out->value = std::move(parsed).value();
                }
                g_object_unref(value);
            }
            out->done = true;
        },
        &outcome);
    EXPECT_TRUE(pump_until([&] { return outcome.done; })) << "the script never finished";
    EXPECT_EQ(outcome.error, "");
    return outcome.value;
}

inline nlohmann::json eval(platform::shell::Shell& shell, const std::string& body) {
    platform::shell::Window* window = shell.main_window();
    EXPECT_NE(window, nullptr);
    return window != nullptr ? eval_in(window->web_view(), body) : nlohmann::json(nullptr);
}

// A shell on the fixture page whose IPC handler answers a few test commands; `body` runs
// once the page has said it is ready. Returns what `run` returned.
class Harness {
public:
    explicit Harness(std::string_view name) : config_(fixture_config(dir_, name)) {}

    platform::shell::ShellConfig& config() { return config_; }
    Recorder& recorder() { return recorder_; }
    const mivo_testing::TempDir& dir() const { return dir_; }

    // Extra commands: return true when handled.
    std::function<bool(platform::shell::IpcCall&)> extra;

    int run(const std::function<void(platform::shell::Shell&)>& body,
            const std::function<void(platform::shell::Shell&)>& before_run = {},
            std::vector<std::string> args = {"shell-test"}) {
        platform::shell::Shell shell(config_);
        shell.on_ipc([&](platform::shell::IpcCall call) { handle(call); });
        shell.on_setup([&](platform::shell::Shell& s) {
            if (!pump_until([&] { return recorder_.ready; })) {
                ADD_FAILURE() << "the fixture page never said it was ready";
            } else {
                body(s);
            }
            s.exit(0);
        });
        if (before_run)
            before_run(shell);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return shell.run(static_cast<int>(args.size()), argv.data());
    }

private:
    void handle(platform::shell::IpcCall& call) {
        recorder_.commands.push_back(call.command);
        if (extra && extra(call))
            return;
        if (call.command == "ready") {
            recorder_.ready = true;
            call.responder.resolve(nullptr);
        } else if (call.command == "echo") {
            call.responder.resolve(call.args);
        } else if (call.command == "report") {
            recorder_.reports.push_back(call.args);
            call.responder.resolve(nullptr);
        } else {
            call.responder.reject(nlohmann::json{{"message", "unknown test command " + call.command}});
        }
    }

    mivo_testing::TempDir dir_{"mivo-shell"};
    platform::shell::ShellConfig config_;
    Recorder recorder_;
};

}  // namespace shell_test
