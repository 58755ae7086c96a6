// The desktop program's start against a bare WebKitGTK window with an empty page, each started
// as a fresh process on an empty data folder (needs a display and a session bus: run it
// through platform/shell/testing/run-headless.sh). Per start:
//   first frame   exec -> the first frame painted for a window
//   page loaded   exec -> the main view's load finished (the desktop also reports when its
//                 set-up was done)
//   idle memory   PSS and RSS of the whole process tree (WebKit's helper processes included),
//                 two seconds after the page loaded
// The child is this program again (--child desktop|bare): the desktop child runs the
// program's own library as main does; both report their moments over a pipe. Then the
// set-up steps in this process: creating the host on an empty folder against creating only
// its store.
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "agent_core/auth/auth_store.hpp"
#include "agent_host/state/host_state.hpp"
#include "agent_store/db.hpp"
#include "desktop/app.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The monotonic clock is shared by the processes of one machine, so the parent can subtract its
// own reading from one taken in the child. A clock that starts anew in each process would make the
// differences meaningless.
std::int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ---- the child side ----

int g_report_fd = -1;
// These flags let the first frame and the first finished load through and drop later ones. Each
// start is a new process, so they begin as false every time.
bool g_framed = false;
bool g_loaded = false;

// Writes one line such as "frame 1250000000", which start_once splits into a name and a time. The
// clock is read before the write, so a slow pipe does not shift the moment. Without a descriptor
// nothing is sent.
void report(const char* what) {
    const std::string line = std::string(what) + " " + std::to_string(now_ns()) + "\n";
    if (g_report_fd >= 0 && ::write(g_report_fd, line.data(), line.size()) < 0) std::perror("report");
}

void on_after_paint(GdkFrameClock*, gpointer) {
    if (!g_framed) {
        g_framed = true;
        report("frame");
    }
}

// A toplevel's first painted frame, from its frame clock once it is realised.
gboolean on_realize(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
    // The first value is the object that emitted the signal. Returning TRUE keeps the hook
    // installed, and it has to stay because other widgets may be realised before a window is.
    if (n < 1) return TRUE;
    auto* widget = GTK_WIDGET(g_value_get_object(&values[0]));
    if (GTK_IS_WINDOW(widget)) {
        if (GdkFrameClock* clock = gtk_widget_get_frame_clock(widget)) {
            g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), nullptr);
        }
    }
    return TRUE;
}

gboolean on_load(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
    // The values are the view and then the load event, so two are needed before the second is
    // read. Earlier stages of the load are passed over until the finished one arrives.
    if (n >= 2 && g_value_get_enum(&values[1]) == WEBKIT_LOAD_FINISHED && !g_loaded) {
        g_loaded = true;
        report("loaded");
    }
    return TRUE;
}

// Taking a class reference makes GTK and WebKit register their signals, without which
// g_signal_lookup would return 0. Emission hooks see the signal on instances of the type, so
// windows and views created later inside the desktop library are caught without a pointer to them.
void hook_signals() {
    g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
    g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
    g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, on_realize, nullptr, nullptr);
    g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, on_load, nullptr, nullptr);
}

// The hooks go in before the window exists, so its realisation is not missed. The window holds
// just a web view with an empty document, the least that still paints a frame and finishes a load.
int child_bare(int argc, char** argv) {
    gtk_init(&argc, &argv);
    hook_signals();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1120, 760);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>", nullptr);
    gtk_widget_show_all(window);
    // GLib runs this handler from the main loop and not in signal context, so it may call
    // gtk_main_quit. It is how the parent's SIGTERM ends the child.
    g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    gtk_main();
    return 0;
}

// Hooks the same signals as the bare child, so frame and load are measured alike. The ready
// callback adds the "setup" line, which start_once waits for in desktop mode.
int child_desktop(int argc, char** argv) {
    hook_signals();
    desktop::RunOptions options;
    options.parts.keys.db_key = "desktop-bench-key";
    options.parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
    options.parts.builtin = desktop::builtin_engine;
    options.on_ready = [](platform::shell::Shell&, const std::shared_ptr<desktop::AppState>&) { report("setup"); };
    return desktop::run(argc, argv, std::move(options));
}

// ---- the parent side ----

struct Start {
    double frame_ms = 0;
    double loaded_ms = 0;
    double setup_ms = 0;  // desktop only: exec -> set-up done
    double pss_mib = 0;
    double rss_mib = 0;
};

// Reads the parent of each process from /proc once, then collects descendants level by level. With
// 11 under 10 and 12 under 11, a root of 10 gives 10, 11, 12. The root is listed even if its own
// entry could not be read.
std::vector<pid_t> tree_of(pid_t root) {
    std::map<pid_t, pid_t> parent;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            // Names in /proc that are not numbers, such as "self", become 0 in atoi and are
            // skipped.
            if (pid <= 0) continue;
            std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            // The process name stands in brackets and may itself hold spaces or brackets, so the
            // last one is searched for. In "42 (a) b) S 7" the rest is "S 7", giving parent 7. A
            // process that has gone leaves an empty text and is skipped.
            const auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            char state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            parent[pid] = ppid;
        }
        closedir(proc);
    }
    std::vector<pid_t> out{root};
    // The list grows while it is walked, so children found now are searched for their own children
    // later. Indexes are used because push_back may move the elements.
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (const auto& [pid, ppid] : parent) {
            if (ppid == out[i]) out.push_back(pid);
        }
    }
    return out;
}

// Pss and Rss in kB from smaps_rollup.
std::pair<double, double> memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double kb = 0, pss = 0, rss = 0;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // Lines whose second field is not a number, such as the address line at the top, are
        // skipped. A process that has ended gives no lines and so counts as 0.
        if (!(fields >> key >> kb)) continue;
        if (key == "Pss:") pss = kb;
        if (key == "Rss:") rss = kb;
    }
    return {pss, rss};
}

// Starts one child and turns its reports into times since just before the fork. The result is
// empty if the pipe cannot be made or if a needed report is missing when the pipe closes or the
// 120 seconds run out. The data folder outlives the child, which is waited for before the return.
std::optional<Start> start_once(const std::string& mode) {
    const bool desktop = mode == "desktop";
    mivo_testing::TempDir home("desktop-bench");
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const std::int64_t exec_at = now_ns();
    const pid_t pid = fork();
    if (pid == 0) {
        // The pipe's own ends close at exec because of O_CLOEXEC, but the copy made by dup2 does
        // not inherit that flag. It stays open as descriptor 3, the number handed over in
        // MIVO_BENCH_FD.
        dup2(fds[1], 3);
        ::setenv("MIVO_BENCH_FD", "3", 1);
        ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
        execl("/proc/self/exe", "desktop_bench", "--child", mode.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the destructors and exit handlers copied from
        // the parent, so the temporary folder is not deleted from here.
        _exit(127);
    }
    // The parent gives up its write end so that read can return 0 once the child side has closed
    // the pipe; otherwise a child that died early would be waited for until the limit.
    close(fds[1]);
    std::map<std::string, std::int64_t> seen;
    std::string buffer;
    const auto limit = Clock::now() + std::chrono::seconds(120);
    auto reported = [&] { return seen.contains("loaded") && seen.contains("frame") && (!desktop || seen.contains("setup")); };
    while (!reported() && Clock::now() < limit) {
        pollfd p{fds[0], POLLIN, 0};
        // Poll wakes at least once a second, so the time limit is checked even when the child
        // stays silent.
        if (poll(&p, 1, 1000) <= 0) continue;
        char chunk[256];
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        // A read may end in the middle of a line. Whole lines are taken out and the rest stays in
        // the buffer: after "frame 12\nloa" the "loa" waits for the next read.
        for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
            std::istringstream line(buffer.substr(0, nl));
            buffer.erase(0, nl + 1);
            std::string what;
            std::int64_t at = 0;
            if (line >> what >> at) seen[what] = at;
        }
    }
    std::optional<Start> out;
    if (reported()) {
        Start s;
        // Nanoseconds become milliseconds: an exec at 1,000,000,000 and a frame at 1,250,000,000
        // give 250 ms.
        s.frame_ms = static_cast<double>(seen["frame"] - exec_at) / 1e6;
        s.loaded_ms = static_cast<double>(seen["loaded"] - exec_at) / 1e6;
        if (seen.contains("setup")) s.setup_ms = static_cast<double>(seen["setup"] - exec_at) / 1e6;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // PSS divides shared pages among the processes that map them, so its sum over the tree
        // does not count them repeatedly, while the RSS sum does. The kB values are divided by
        // 1024 for MiB.
        for (pid_t member : tree_of(pid)) {
            auto [pss, rss] = memory_of(member);
            s.pss_mib += pss / 1024.0;
            s.rss_mib += rss / 1024.0;
        }
        out = s;
    }
    close(fds[0]);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

void BM_Start(benchmark::State& state, const std::string& mode, bool loaded) {
    double pss = 0, rss = 0, setup = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        auto s = start_once(mode);
        if (!s) {
            state.SkipWithError("the child did not report");
            return;
        }
        // The library expects seconds, so 250 ms is passed as 0.25. Only this chosen moment is
        // timed; the two-second wait and the shutdown stay out of it.
        state.SetIterationTime((loaded ? s->loaded_ms : s->frame_ms) / 1e3);
        pss += s->pss_mib;
        rss += s->rss_mib;
        setup += s->setup_ms;
        ++n;
    }
    if (n == 0) return;
    state.counters["pss_mib"] = pss / static_cast<double>(n);
    state.counters["rss_mib"] = rss / static_cast<double>(n);
    if (mode == "desktop") state.counters["setup_ms"] = setup / static_cast<double>(n);
}

// Each iteration starts a new process, so the count is fixed at five. Manual time makes the
// library use the child's reported moment in place of its own clock.
BENCHMARK_CAPTURE(BM_Start, desktop_first_frame, std::string("desktop"), false)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Start, bare_first_frame, std::string("bare"), false)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Start, desktop_loaded, std::string("desktop"), true)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Start, bare_loaded, std::string("bare"), true)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Set-up's one blocking step: the host on an empty data folder, against its store alone.
void BM_HostCreate(benchmark::State& state) {
    platform::runtime::Runtime runtime;
    for (auto _ : state) {
        state.PauseTiming();
        auto data = std::make_unique<mivo_testing::TempDir>("desktop-bench-host");
        agent_host::HostParts parts;
        parts.keys.db_key = "desktop-bench-key";
        parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
        parts.builtin = desktop::builtin_engine;
        std::optional<agent_host::HostResult<std::shared_ptr<agent_host::HostState>>> host;
        state.ResumeTiming();
        // Only the creation is timed. The host sits in an optional so that it can be shut down and
        // destroyed while the timer is paused, and it goes before its data folder.
        host.emplace(agent_host::HostState::create(runtime, data->path(), {}, {}, std::move(parts)));
        state.PauseTiming();
        if (host->has_value()) {
            runtime.block_on((**host)->shut_down());
        } else {
            state.SkipWithError(host->error().message.c_str());
        }
        host.reset();
        data.reset();
        state.ResumeTiming();
    }
}

void BM_StoreCreate(benchmark::State& state) {
    for (auto _ : state) {
        mivo_testing::TempDir data("desktop-bench-store");
        agent_store::KeyConfig keys;
        keys.db_key = "desktop-bench-key";
        auto store = agent_store::Store::open_or_create((data.path() / "mivo-agent.db").string(), keys, {});
        if (!store) state.SkipWithError(store.error().display().c_str());
    }
}

BENCHMARK(BM_HostCreate)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreCreate)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The child mode is tested first, before the library sees the arguments. The descriptor
    // variable is removed once read so that processes started by the child do not inherit it, and
    // the child gets a clean argument list without --child.
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        if (const char* fd = std::getenv("MIVO_BENCH_FD")) g_report_fd = std::atoi(fd);
        ::unsetenv("MIVO_BENCH_FD");
        char arg0[] = "desktop_bench";
        char* args[] = {arg0, nullptr};
        return std::strcmp(argv[2], "bare") == 0 ? child_bare(1, args) : child_desktop(1, args);
    }
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        std::puts("desktop_bench: needs a display and a session bus: run it through "
                  "platform/shell/testing/run-headless.sh");
        // A missing display or bus ends the program with 0, so a run on a machine without them
        // counts as passed over and not as failed.
        return 0;
    }
    return mivo_bench::run_benchmarks(
        argc, argv,
        {{"first frame: desktop / bare window", "BM_Start/desktop_first_frame", "BM_Start/bare_first_frame"},
         {"page loaded: desktop / bare window", "BM_Start/desktop_loaded", "BM_Start/bare_loaded"},
         {"host created / store created (set-up)", "BM_HostCreate", "BM_StoreCreate"}},
        [](const mivo_bench::RatioReporter& r) {
            // The memory figures come from the page-loaded benchmarks and are averages over their
            // starts. A counter that is absent, as after a skipped benchmark, prints no line, and
            // the test for a positive divisor prevents a division by zero.
            for (const char* counter : {"pss_mib", "rss_mib"}) {
                auto d = r.counter_of("BM_Start/desktop_loaded", counter);
                auto b = r.counter_of("BM_Start/bare_loaded", counter);
                if (d && b && *b > 0) std::printf("ratio idle %s: desktop / bare window: %.2f (%.1f / %.1f)\n", counter, *d / *b, *d, *b);
            }
            if (auto setup = r.counter_of("BM_Start/desktop_loaded", "setup_ms")) {
                std::printf("desktop exec -> set-up done: %.1f ms\n", *setup);
            }
        });
}
