// terminal_attach of a session whose scrollback is full (4 MiB), from the call to the first
// live frame on the page's channel (the whole scrollback replayed in 32 KiB frames before it),
// against writing the same 4 MiB once through the JSON writer's byte-array path.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent_core/auth/auth_store.hpp"
#include "agent_sandbox/pty_manager.hpp"
#include "desktop/app.hpp"
#include "desktop/app_state.hpp"
#include "desktop/commands.hpp"
#include "desktop/dispatcher.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "ratio_reporter.hpp"

namespace {

// Sets up a host with one shell whose scrollback is full, then lets run_pair time a JSON write of
// the captured text against a complete attach. The attach side sends terminal_attach through the
// dispatcher, waits for its answer, types one byte and blocks until the sink has counted one frame
// more than the replay holds. The sink and the waiting thread share only a counter under a mutex.
// Teardown waits for the host to be gone before it stops the runtime.
constexpr std::size_t kScrollback = 4u << 20;
// With 32 KiB chunks this is 4 MiB / 32 KiB = 128, so the 129th frame is the first that cannot
// belong to the replay.
constexpr std::size_t kReplayFrames = kScrollback / desktop::kReplayChunk;

struct Frames {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
};

void BM_TerminalAttach(benchmark::State& state) {
    mivo_testing::TempDir dir("terminal-attach-bench");
    platform::runtime::Runtime runtime;
    agent_host::HostParts parts;
    parts.keys.db_key = "bench-key";
    parts.auth = std::make_shared<agent_core::auth::AuthStore>(nullptr, agent_core::auth::AuthStoreMode::Memory);
    parts.builtin = desktop::builtin_engine;
    auto host = agent_host::HostState::create(runtime, dir.path(), {}, agent_host::HostSinks{}, std::move(parts)).value();
    auto app = std::make_shared<desktop::AppState>(desktop::AppState{runtime, host, nullptr});
    desktop::Dispatcher dispatcher(runtime);
    dispatcher.set_state(app);
    desktop::add_terminal_commands(dispatcher);

    // A shell that fills its scrollback, then echoes what is typed.
    agent_sandbox::PtySpawnSpec spec;
    spec.cwd = dir.path().string();
    agent_sandbox::ShellSpec shell{"/bin/sh", {"-c", "head -c " + std::to_string(kScrollback) + " /dev/zero | tr '\\0' x; exec cat"}};
    auto started = runtime.block_on(host->terminals()->start(platform::crypto::Uuid::v7(), spec, shell, std::nullopt));
    if (!started) std::abort();
    const auto id = started->first;
    // The shell fills its scrollback in the background. An attach before it is full would replay
    // fewer frames than kReplayFrames, and the count below would no longer mark the first live
    // one.
    while (runtime.block_on(host->terminals()->capture(id, std::nullopt)).value().size() < kScrollback)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string snapshot = runtime.block_on(host->terminals()->capture(id, std::nullopt)).value();

    mivo_bench::run_pair(
        state,
        [&] {
            platform::json::JsonWriter out;
            out.byte_array(snapshot);
            benchmark::DoNotOptimize(out.take());
        },
        [&] {
            // Shared with the sink, whose copies may outlive this iteration; a late frame then
            // still finds a live counter.
            auto frames = std::make_shared<Frames>();
            agent_types::FrameSink sink = [frames](std::string json) -> mivo::Result<void, std::string> {
                benchmark::DoNotOptimize(json);
                std::lock_guard lock(frames->mutex);
                if (++frames->count > kReplayFrames) {
                    frames->changed.notify_all();
                    return mivo::fail(std::string("enough"));  // the page has its first live frame
                }
                return {};
            };
            std::promise<void> answered;
            dispatcher.dispatch(
                "terminal_attach", {{"terminalId", id.to_string()}, {"onFrame", "channel"}},
                [&answered](bool ok, std::string) {
                    if (!ok) std::abort();
                    answered.set_value();
                },
                [sink](std::string_view) { return std::optional<agent_types::FrameSink>(sink); });
            answered.get_future().wait();
            // The shell has reached `cat` and prints nothing by itself, so this byte's echo
            // supplies the live frame.
            if (!runtime.block_on(host->terminals()->write(id, "z")).has_value()) std::abort();
            std::unique_lock lock(frames->mutex);
            // The predicate also covers a last frame counted before the wait begins.
            frames->changed.wait(lock, [&] { return frames->count > kReplayFrames; });
        });

    runtime.block_on(host->shut_down());
    dispatcher.set_state(nullptr);
    // Taken while the host is alive, so that the loop below can see when the last owner, perhaps a
    // task still on the runtime, lets go.
    std::weak_ptr<agent_host::HostState> weak = host;
    auto writer = host->journal()->writer_lifetime();
    app.reset();
    host.reset();
    while (!weak.expired() || !writer.expired()) std::this_thread::yield();
    runtime.shutdown();
}
// An even count: run_pair swaps the order every iteration, so each side goes first ten times.
BENCHMARK(BM_TerminalAttach)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(
        argc, argv, {{"terminal_attach 4 MiB to the first live frame / the same bytes through the byte-array path",
                      "BM_TerminalAttach", "", false, true}});
}
