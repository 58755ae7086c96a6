// The terminal view drawing a flood of output, in the real program's window (needs a display and
// a session bus: run it through platform/shell/testing/run-headless.sh). One shell is opened
// from the page; each iteration types a line into it and times, in the page, how long until the
// line's answer is on screen:
//   idle echo          `echo mark-N`
//   echo after floods  two bursts of `yes | head -1000000` (4 MB of output), then the same echo
//   floods unshown     the same bursts in a second shell no page shows, timed here until the
//                      shell has made a file after them (the program's own part of the time)
// The ratios say how far behind the screen falls after the bursts, against an idle echo and
// against what the program itself takes for them. The counters say what the page held back: `backlog_kb` is the most output that waited to be drawn (sampled every 4 ms),
// `skipped_mb` what was not drawn, to keep up.
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_core/auth/auth_store.hpp"
#include "agent_host/state/host_state.hpp"
#include "agent_host/workspace/workspace.hpp"
#include "agent_sandbox/pty_manager.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/shell/shell.hpp"

namespace {

using nlohmann::json;

platform::shell::Shell* g_shell = nullptr;
desktop::AppState* g_app = nullptr;
int g_mark = 0;

// Runs `body` (an async function body) in the page and returns its value.
json eval(std::string body) {
    auto promise = std::make_shared<std::promise<json>>();
    auto future = promise->get_future();
    g_shell->post([body = std::move(body), promise] {
        auto* window = g_shell->main_window();
        if (window == nullptr) return promise->set_value(json());
        auto started = window->evaluate_script(body, [promise](platform::shell::Result<json> value) {
            promise->set_value(value ? *value : json());
        });
        if (!started) promise->set_value(json());
    });
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) std::abort();
    return future.get();
}

bool wait_page(const std::string& condition) {
    for (int i = 0; i < 3000; ++i) {
        if (eval("return !!(" + condition + ");") == json(true)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Types `before` and an echo of a fresh mark; answers the milliseconds until the mark is on
// screen, the most output that waited to be drawn meanwhile, and the bytes skipped.
json type_and_wait(const std::string& before) {
    const std::string mark = std::to_string(++g_mark);
    const std::string seen = "t.screenText().includes('mark-" + mark + "\\n')";
    return eval(R"(
      const t = window.__mivoPage.views.terminal;
      const counts = () => (t.drawing ? t.drawing() : null) ?? {queued: 0, skipped: 0};
      const skippedBefore = counts().skipped;
      let most = 0;
      const t0 = performance.now();
      await window.__mivo.invoke('terminal_write', {terminalId: t.shown(), data: )" +
                json(before + "echo mark-$((" + mark + "+0))\r").dump() + R"(});
      for (;;) {
        most = Math.max(most, counts().queued);
        if ()" + seen + R"() break;
        await new Promise((r) => setTimeout(r, 4));
      }
      return {ms: performance.now() - t0, most, skipped: counts().skipped - skippedBefore};)");
}

void measure(benchmark::State& state, const std::string& before) {
    double most = 0, skipped = 0;
    for (auto _ : state) {
        const json got = type_and_wait(before);
        if (!got.is_object()) {
            state.SkipWithError("the page did not answer");
            return;
        }
        state.SetIterationTime(got.value("ms", 0.0) / 1000.0);
        most = std::max(most, got.value("most", 0.0));
        skipped += got.value("skipped", 0.0);
    }
    state.counters["backlog_kb"] = most / 1024.0;
    state.counters["skipped_mb"] = skipped / 1e6 / static_cast<double>(state.iterations());
}

constexpr const char* kFloods = "yes | head -1000000; yes | head -1000000; ";

void BM_IdleEcho(benchmark::State& state) { measure(state, ""); }
void BM_EchoAfterFloods(benchmark::State& state) { measure(state, kFloods); }
// The same floods in a shell no page shows: the program's own part of the time (the shell, the
// pseudo-terminal, the session's reader), until the shell has made a file after them.
void BM_FloodsUnshown(benchmark::State& state) {
    auto& terminals = *g_app->host->terminals();
    const auto root = g_app->host->workspace().open_workspace_path();
    if (!root) {
        state.SkipWithError("no workspace open");
        return;
    }
    auto made = g_app->runtime.block_on(terminals.create(agent_host::workspace::workspace_id(*root), root->string(),
                                                         std::nullopt, std::nullopt, 100, 28, std::nullopt));
    if (!made) {
        state.SkipWithError("no shell");
        return;
    }
    const auto id = made->first;
    for (auto _ : state) {
        const auto done = *root / ("flood-" + std::to_string(++g_mark));
        const auto start = std::chrono::steady_clock::now();
        auto written = g_app->runtime.block_on(terminals.write(id, std::string(kFloods) + "touch " + done.string() + "\r"));
        if (!written) {
            state.SkipWithError("the shell took no input");
            break;
        }
        while (!std::filesystem::exists(done)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    g_app->runtime.block_on(terminals.close(id)).ignore();
}

BENCHMARK(BM_IdleEcho)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_EchoAfterFloods)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FloodsUnshown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        std::puts("terminal_page_bench: needs a display and a session bus: run it through "
                  "platform/shell/testing/run-headless.sh");
        return 0;
    }
    mivo_testing::TempDir data("mivo-terminal-page-bench");
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const auto project = data.path() / "project";
    std::filesystem::create_directories(project);

    desktop::RunOptions options;
    options.parts.keys.db_key = "terminal-page-bench";
    options.parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
    options.parts.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    options.parts.builtin = desktop::builtin_engine;
    options.config.agent_api_url = "http://127.0.0.1:9";  // no run: the gateway is never asked
    int rc = 1;
    std::thread driver;
    options.on_ready = [&](platform::shell::Shell& shell, const std::shared_ptr<desktop::AppState>& app) {
        g_shell = &shell;
        g_app = app.get();
        driver = std::thread([&shell, &rc, &project, argc, argv] {
            const bool ready =
                wait_page("window.__mivoPage") &&
                eval("const f = document.getElementById('folder'); f.value = " + json(project.string()).dump() +
                     "; f.dispatchEvent(new Event('change')); document.getElementById('trust').click(); return null;")
                    .is_null() &&
                wait_page("document.getElementById('status').textContent === 'Folder trusted.'") &&
                eval("window.__mivoPage.show('terminal'); document.getElementById('terminal-new').click(); return null;")
                    .is_null() &&
                wait_page("window.__mivoPage.views.terminal.shown()");
            if (ready) {
                rc = mivo_bench::run_benchmarks(argc, argv, {{"echo on screen after two floods / idle echo", "BM_EchoAfterFloods", "BM_IdleEcho"},
                                                          {"echo on screen after two floods / the floods in a shell not shown",
                                                           "BM_EchoAfterFloods", "BM_FloodsUnshown"}});
            } else {
                std::fprintf(stderr, "terminal_page_bench: the page did not open a shell\n");
            }
            shell.post([&shell] { shell.exit(0); });
        });
    };
    char arg0[] = "terminal_page_bench";
    char* args[] = {arg0, nullptr};
    const int status = desktop::run(1, args, std::move(options));
    if (driver.joinable()) driver.join();
    return rc != 0 ? rc : status;
}
