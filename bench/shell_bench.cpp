// The window shell's page bridge against the bare WebKit calls it is built on, in one real
// window (needs a display and a session bus: run it through
// platform/shell/testing/run-headless.sh). Per item:
//   ipc round trip      page -> __mivo.invoke -> IPC handler -> answer -> page
//   bare reply echo     page -> a message-with-reply handler answering at once -> page
//   events              Shell::emit -> the page's listener
//   bare async call     call_async_javascript_function with a JSON text argument
// Ratios follow the table.
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/json/json.hpp"
#include "platform/shell/shell.hpp"

namespace shell_bench {
platform::shell::AssetTable fixture_assets();
}

namespace {

using platform::shell::Shell;

// The scripts, the loops and SetItemsProcessed share this count, so per-item rates stay right when
// it changes.
constexpr int kItems = 200;
Shell* g_shell = nullptr;

// Runs the default main context until done() holds. Each pass blocks until a source is ready, so
// something dispatched here must make done() true; a condition already met returns at once.
void pump_until(const std::function<bool()>& done) {
    while (!done())
        g_main_context_iteration(nullptr, TRUE);
}

WebKitWebView* view() { return g_shell->main_window()->web_view(); }

// Runs a script body in the page and waits for it: its value as an integer (0 if none).
int run_script(const std::string& body) {
    // -1 marks the answer as outstanding, so a body must return a non-negative number or nothing.
    int value = -1;
    // WebKit runs the text as the body of an async function, so bodies can use await and return.
    // The callback writes to a local, which stays valid because the pump below waits for it.
    webkit_web_view_call_async_javascript_function(
        view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // A script that throws yields null here and becomes 0, so the wait ends on failure
            // too.
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            *static_cast<int*>(data) = v != nullptr && jsc_value_is_number(v) ? jsc_value_to_int32(v) : 0;
            if (v != nullptr)
                g_object_unref(v);
        },
        &value);
    pump_until([&] { return value >= 0; });
    return value;
}

// The page does the looping, so one run_script covers 200 calls, with one in flight at a time.
void BM_IpcRoundTrip(benchmark::State& state) {
    std::string body = "for (let i = 0; i < " + std::to_string(kItems) +
                       "; i++) await __mivo.invoke('echo', {i, text: 'round trip'});";
    for (auto _ : state)
        run_script(body);
    state.SetItemsProcessed(state.iterations() * kItems);
}

// bare_echo hands the string back as it came, so the page does the JSON work in both directions
// itself.
void BM_BareReplyEcho(benchmark::State& state) {
    std::string body = "for (let i = 0; i < " + std::to_string(kItems) +
                       "; i++) JSON.parse(await window.webkit.messageHandlers.benchEcho.postMessage("
                       "JSON.stringify({i, text: 'round trip'})));";
    for (auto _ : state)
        run_script(body);
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_Events(benchmark::State& state) {
    for (auto _ : state) {
        run_script("seen.events.length = 0;");
        for (int i = 0; i < kItems; ++i)
            g_shell->emit("test://event", nlohmann::json{{"i", i}, {"text", "event"}});
        // Each poll is a script call of its own, whose wait keeps the main loop running; the polls
        // count in the measured time.
        while (run_script("return seen.events.length;") < kItems) {
        }
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_BareAsyncCall(benchmark::State& state) {
    for (auto _ : state) {
        // All 200 calls are started before the loop is pumped. Each callback takes one off, on
        // failure as well, or the pump would never end.
        int left = kItems;
        for (int i = 0; i < kItems; ++i) {
            std::string payload = platform::json::dump(nlohmann::json{{"i", i}, {"text", "event"}});
            GVariantDict args;
            g_variant_dict_init(&args, nullptr);
            // The "s" format copies the text, so payload may go out of scope at the end of this
            // pass while the call is still pending.
            g_variant_dict_insert(&args, "batch", "s", payload.c_str());
            webkit_web_view_call_async_javascript_function(
                view(), "seen.events.push(JSON.parse(batch));", -1, g_variant_dict_end(&args), nullptr, nullptr,
                nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    JSCValue* value =
                        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                    if (value != nullptr)
                        g_object_unref(value);
                    --*static_cast<int*>(data);
                },
                &left);
        }
        pump_until([&] { return left == 0; });
        run_script("seen.events.length = 0;");
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

// Real time, since the page runs in WebKit's web process and this process's CPU time would miss
// that work.
BENCHMARK(BM_IpcRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReplyEcho)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Events)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAsyncCall)->UseRealTime()->Unit(benchmark::kMillisecond);

gboolean bare_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        std::puts("shell_bench: needs a display and a session bus: run it through "
                  "platform/shell/testing/run-headless.sh");
        return 0;
    }
    platform::shell::ShellConfig config;
    // The process id keeps parallel runs apart, and the p keeps the last part from starting with a
    // digit: process 4321 gives com.mivo.bench.shell.p4321.
    config.app_id = "com.mivo.bench.shell.p" + std::to_string(::getpid());
    config.assets = shell_bench::fixture_assets();
    Shell shell(config);
    g_shell = &shell;
    bool ready = false;
    int rc = 0;
    shell.on_ipc([&](platform::shell::IpcCall call) {
        if (call.command == "ready")
            ready = true;
        call.responder.resolve(call.args);
    });
    shell.on_setup([&](Shell& s) {
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view());
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "benchEcho", nullptr);
        g_signal_connect(content, "script-message-with-reply-received::benchEcho", G_CALLBACK(bare_echo), nullptr);
        // The scripts need the page's bridge and its seen.events, so nothing is timed before the
        // page has called in.
        pump_until([&] { return ready; });
        rc = mivo_bench::run_benchmarks(
            argc, argv,
            {{"ipc round trip / bare reply echo", "BM_IpcRoundTrip", "BM_BareReplyEcho"},
             {"events into the page / bare async call", "BM_Events", "BM_BareAsyncCall"}});
        s.exit(0);
    });
    // The shell gets an argument list of its own; the real one, with the benchmark flags, goes to
    // run_benchmarks.
    char arg0[] = "shell_bench";
    char* args[] = {arg0, nullptr};
    shell.run(1, args);
    return rc;
}
