// The in-app browser's page work against the bare WebKit calls under it, in one real window
// with a tab on a loopback page (needs a display and a session bus: run it through
// platform/shell/testing/run-headless.sh). Each pair runs interleaved from a thread of the
// run time's side, as the agents' operations do:
//   run_script     a page script's answer through the tab manager and the tab views
//   bare evaluate  the same script through webkit_web_view_evaluate_javascript, posted to the
//                  GTK thread from a run-time task that awaits the callback's text and reads it
//                  as JSON (so both sides pay the same thread hops)
//   read           the agents' "read" on a page of 5,000 candidate elements
//   bare read      one querySelectorAll of the same candidates with a getBoundingClientRect each
//   screenshot     the agents' "screenshot" (markup drawn into a JPEG by the page)
//   bare snapshot  WebKit's own snapshot of the view as a PNG data address
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/agent_browser.hpp"
#include "desktop/browser.hpp"
#include "desktop/browser_tab_views.hpp"
#include "mivo_testing/main_loop.hpp"
#include "mivo_testing/page_server.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/child_view.hpp"
#include "platform/shell/shell.hpp"

namespace {

namespace browser = desktop::browser;
using nlohmann::json;

// The raw pointers refer to locals of main and do not own them; they are valid from the assignment
// before shell.run() until main resets the struct. It is global because a benchmark function
// receives nothing but its State.
struct Bench {
    platform::shell::Shell* shell = nullptr;
    platform::runtime::Runtime* runtime = nullptr;
    std::shared_ptr<browser::BrowserManager> manager;
    browser::AgentBrowser* agent = nullptr;
};
Bench g;

// open() passes no tab id, so the benchmarks count on the opened tab having this one.
constexpr const char* kTab = "t1";
// The outer parentheses make the braces an object literal; without them JavaScript would read a
// block. On the small page the answer is n = 50 and the title "Small".
constexpr const char* kScript = "({n: document.querySelectorAll('p').length, title: document.title})";

// Evaluates on the GTK thread straight through WebKit and waits here for the parsed value.
json bare_evaluate(const std::string& script) {
    // The promise lives on this stack and the posted closure holds references, which is sound
    // because get() below blocks until the callback has answered. It must not be called on the GTK
    // thread: that thread has to run the callback this one waits for.
    std::promise<json> answer;
    auto future = answer.get_future();
    g.shell->post([&] {
        WebKitWebView* view = g.shell->view(browser::BrowserManager::label_of(kTab))->web_view();
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<std::promise<json>*>(data);
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                char* text = value != nullptr ? jsc_value_to_json(value, 0) : nullptr;
                // A script that fails leaves value null, and the answer is then JSON null, so the
                // waiting thread is released in that case too. From here on the callback touches
                // just text and value, since the waiter may return and take the promise with it.
                out->set_value(text != nullptr ? json::parse(text) : json());
                // The JSON text and the value belong to the callback, which has to free both.
                // g_free accepts null, g_object_unref does not, hence the test before the second.
                g_free(text);
                if (value != nullptr)
                    g_object_unref(value);
            },
            &answer);
    });
    return future.get();
}

// Goes through the agents' own "open" call and waits for it. A failure is printed and not
// returned, so the caller continues either way.
void open(const std::string& url) {
    auto opened = g.runtime->block_on(g.agent->call("open", {{"url", url}}));
    if (!opened.has_value())
        std::fprintf(stderr, "browser_bench: could not open %s: %s\n", url.c_str(), opened.error().c_str());
}

using Answer = platform::runtime::Oneshot<std::string>;

// The same evaluation as a run-time task awaiting the engine's callback, with nothing between.
boost::asio::awaitable<json> bare_evaluate_task(std::string script) {
    auto [sender, receiver] = Answer::create();
    // Shared, so that the posted closure and the callback's data can hold the same sender.
    auto slot = std::make_shared<std::optional<Answer::Sender>>(std::move(sender));
    // The script is moved into the closure, as the GTK thread runs it later, when this coroutine
    // may already be suspended.
    g.shell->post([script = std::move(script), slot] {
        WebKitWebView* view = g.shell->view(browser::BrowserManager::label_of(kTab))->web_view();
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes back the shared_ptr allocated with new in the call below, and frees it
                // when the callback returns. A C callback carries one raw pointer, so the
                // ownership has to travel through it.
                std::unique_ptr<std::shared_ptr<std::optional<Answer::Sender>>> slot(
                    static_cast<std::shared_ptr<std::optional<Answer::Sender>>*>(data));
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                char* text = value != nullptr ? jsc_value_to_json(value, 0) : nullptr;
                (**slot)->send(text != nullptr ? std::string(text) : std::string("null")).ignore();
                g_free(text);
                if (value != nullptr)
                    g_object_unref(value);
            },
            new std::shared_ptr<std::optional<Answer::Sender>>(slot));
    });
    // Suspends the task and leaves its thread free. The text is parsed after the resumption, on
    // the run-time side and not on the GTK thread. If no answer arrives, the result is JSON null.
    auto got = co_await receiver.receive();
    co_return got.has_value() ? json::parse(*got) : json();
}

// Addresses of the two pages. They are filled in just before the benchmarks start, once the server
// can give them.
std::string g_small, g_many;

void BM_RunScriptPair(benchmark::State& state) {
    open(g_small);
    mivo_bench::run_pair(
        state, [] { benchmark::DoNotOptimize(g.runtime->block_on(bare_evaluate_task(kScript))); },
        [] {
            // A failed call aborts the program, so that an early error is not timed as a fast
            // answer.
            auto got = g.runtime->block_on(browser::run_script(*g.manager, kTab, kScript));
            if (!got.has_value())
                std::abort();
            benchmark::DoNotOptimize(got);
        });
}

// Counts the candidates whose box is at least 2 by 2 pixels. Asking for the boxes makes the page
// bring its layout up to date, so the reference includes that cost. It returns a plain number, so
// hardly any time goes into passing the answer back.
constexpr const char* kBareRead = R"((() => {
  const all = document.querySelectorAll('a[href], button, input, select, textarea, summary, [role="button"], ' +
    '[role="link"], [role="tab"], [role="menuitem"], [role="checkbox"], [role="switch"], [role="combobox"], ' +
    '[contenteditable=""], [contenteditable="true"], [onclick]');
  let shown = 0;
  for (const el of all) { const box = el.getBoundingClientRect(); if (box.width >= 2 && box.height >= 2) shown++; }
  return shown;
})())";

// The bare side here waits on a std::future in this thread, where BM_RunScriptPair uses a run-time
// task.
void BM_ReadPair(benchmark::State& state) {
    open(g_many);
    mivo_bench::run_pair(
        state, [] { benchmark::DoNotOptimize(bare_evaluate(kBareRead)); },
        [] {
            auto got = g.runtime->block_on(g.agent->call("read", json::object()));
            if (!got.has_value())
                std::abort();
            benchmark::DoNotOptimize(got);
        });
}

void BM_ScreenshotPair(benchmark::State& state) {
    open(g_small);
    auto bare = [] {
        std::promise<std::string> picture;
        auto future = picture.get_future();
        auto views = g.manager->views();
        // The callback writes to a promise on this stack, which holds because future.get() below
        // waits for it. When the request is refused, the program aborts instead of waiting for a
        // picture.
        auto asked = views->snapshot(browser::BrowserManager::label_of(kTab),
                                     [&picture](mivo::Result<std::string, std::string> url) {
                                         // A failed snapshot still sets the promise, to an empty
                                         // string, so the wait ends.
                                         picture.set_value(url.has_value() ? *url : std::string());
                                     });
        if (!asked.has_value())
            std::abort();
        benchmark::DoNotOptimize(future.get());
    };
    mivo_bench::run_pair(state, bare, [] {
        auto got = g.runtime->block_on(g.agent->call("screenshot", json::object()));
        if (!got.has_value())
            std::abort();
        benchmark::DoNotOptimize(got);
    });
}

// Fixed iteration counts, smaller for the slower pairs. Wall time is used because the page, the
// GTK thread and the runtime do the work while this thread waits.
BENCHMARK(BM_RunScriptPair)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(BM_ReadPair)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_ScreenshotPair)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Builds 5,000 elements in four kinds by i % 4, 1,250 of each: 4996 is a link, 4997 a button, 4998
// an input and 4999 a span with a button role. The four kinds all match the selector in kBareRead,
// so a new kind has to match it too for the two counts to stay comparable.
std::string many_candidates() {
    std::string page = "<!doctype html><title>Many</title><body>";
    for (int i = 0; i < 5000; ++i) {
        switch (i % 4) {
            case 0: page += "<a href=\"#l" + std::to_string(i) + "\">link " + std::to_string(i) + "</a> "; break;
            case 1: page += "<button>button " + std::to_string(i) + "</button> "; break;
            case 2: page += "<input aria-label=\"field " + std::to_string(i) + "\"> "; break;
            default: page += "<span role=\"button\" tabindex=\"0\">role " + std::to_string(i) + "</span> "; break;
        }
    }
    return page + "</body>";
}

}  // namespace

int main(int argc, char** argv) {
    // Returns 0 when either variable is unset, so a run without a display counts as skipped and
    // not as failed.
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        std::puts("browser_bench: needs a display and a session bus: run it through "
                  "platform/shell/testing/run-headless.sh");
        return 0;
    }
    mivo_testing::TempDir dir("mivo-browser-bench");
    mivo_testing::PageServer server;
    std::string paragraphs = "<!doctype html><title>Small</title>";
    for (int i = 0; i < 50; ++i)
        paragraphs += "<p>paragraph " + std::to_string(i) + "</p>";
    server.put("/small.html", mivo_testing::Page::html(paragraphs));
    server.put("/many.html", mivo_testing::Page::html(many_candidates()));

    platform::shell::ShellConfig config;
    // The process id keeps the application ids of two simultaneous runs apart.
    config.app_id = "com.mivo.bench.browser.p" + std::to_string(::getpid());
    // The browser's data and cache live in the temporary directory, apart from any real profile.
    config.webkit_data_dir = dir / "webkit-data";
    config.webkit_cache_dir = dir / "webkit-cache";
    platform::runtime::Runtime runtime;
    auto manager = std::make_shared<browser::BrowserManager>(runtime, [](std::string_view, std::string) {});
    browser::AgentBrowser agent([manager] { return manager; });
    // Declared last, so it is destroyed first, while the agent, the manager and the runtime still
    // exist.
    platform::shell::Shell shell(config);
    // Has to be set before shell.run(), because the setup callback starts the benchmarks and they
    // reach everything through g.
    g = Bench{&shell, &runtime, manager, &agent};
    int rc = 0;
    shell.on_setup([&](platform::shell::Shell& s) {
        // The views and the bounds come before the benchmarks: a tab needs a view to be opened in,
        // and the page needs a size for its elements to have boxes.
        manager->attach_views(browser::shell_tab_views(s));
        manager->set_bounds(browser::Bounds{0, 0, 1120, 700}, true);
        // The benchmarks block on answers that the GTK thread produces, so they run beside the
        // main loop while it keeps turning. Run directly in this callback, they would wait for a
        // thread that is itself waiting.
        mivo_testing::serve_main_loop_while([&] {
            g_small = server.url("/small.html");
            g_many = server.url("/many.html");
            rc = mivo_bench::run_benchmarks(
                argc, argv,
                {{"run_script round trip / bare evaluate callback", "BM_RunScriptPair", "", false, true},
                 {"read on 5,000 candidates / bare querySelectorAll + getBoundingClientRect", "BM_ReadPair", "", false,
                  true},
                 {"screenshot / WebKit's own snapshot", "BM_ScreenshotPair", "", false, true}});
        });
        // Ends shell.run() once the results are in; rc carries the exit code out of the callback.
        s.exit(0);
    });
    // The shell gets a program name and nothing else, so the benchmark's own flags go to
    // run_benchmarks alone. The array is writable because run() takes char pointers that are not
    // const.
    char arg0[] = "browser_bench";
    char* args[] = {arg0, nullptr};
    shell.run(1, args);
    // Drops the global's share of the manager before the runtime shuts down. Left in place, it
    // would keep the manager alive until static destruction, after the runtime is gone.
    g = Bench{};
    runtime.shutdown();
    return rc;
}
