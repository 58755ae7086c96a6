// CPU spent by agents waiting on a chatty terminal process: 50 process_output waits with an
// until_regex that never matches, each polling every 50 ms and searching the newest
// 256 KiB, against the plain lower bound of one regex pass over 256 KiB every 50 ms, both as
// CPU seconds per second of waiting. The chatty process's own cost (the terminal's reader
// thread) is measured alone and taken off.

#include <sys/resource.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include "agent_sandbox/pty_manager.hpp"
#include "agent_tools/pty_process_host.hpp"
#include "platform/regex/regex.hpp"

namespace {

using namespace std::chrono_literals;
// Three benchmarks each last about a second and leave their CPU use per wall second in the counter
// cpu_per_second. chatty runs with no waiters and with fifty, so the cost of the noisy process can
// be subtracted, and the third makes plain regex passes. main's callback reads the three counters
// and prints the ratio. The CPU figure covers the whole process, so other work running at the same
// time would be counted too.
constexpr auto kWait = 1000ms;
constexpr int kWaiters = 50;
// The chatty lines never contain "server", so each wait searches in vain and runs to its timeout.
const char* const kPattern = "server (is )?ready on port [0-9]+";

// User plus system time of all threads in this process; 2 s and 500,000 µs come back as 2.5.
// RUSAGE_SELF leaves child processes out, so the shell's own CPU time is not in it, while the
// threads that read its output are.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A run time with a terminal manager and one chatty process; `waiters` outputs wait on it.
void chatty(benchmark::State& state, int waiters) {
    boost::asio::io_context io;
    // Keeps io.run() from returning while there is nothing to do, as in the time before the first
    // coroutine is spawned.
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { io.run(); });
    auto manager = std::make_unique<agent_sandbox::PtyManager>(io.get_executor(), "bench");
    agent_tools::PtyProcessHost host(*manager, nullptr);
    agent_tools::ProcessScope scope{"/tmp", "bench-run", platform::crypto::Uuid::v4()};
    // The calling thread blocks on the future while the four io threads drive the coroutine. Done
    // on the only thread running io, the same call would wait for itself.
    auto started = boost::asio::co_spawn(
        io, host.start(scope, {"while :; do echo \"compiled module $RANDOM in 12ms, 3 warnings\"; done", {}, {}, false}),
        boost::asio::use_future).get();
    if (!started.has_value()) {
        state.SkipWithError("could not start the chatty process");
    } else {
        // Let the ring fill past the search window first.
        std::this_thread::sleep_for(500ms);
        for (auto _ : state) {
            const double cpu_before = cpu_seconds();
            const auto wall_before = std::chrono::steady_clock::now();
            std::vector<std::future<mivo::Result<agent_tools::ProcessOutput, agent_tools::ProcessHostError>>> pending;
            for (int i = 0; i < waiters; ++i) {
                agent_tools::OutputRequest request;
                request.until_regex = kPattern;
                request.wait_ms = static_cast<std::uint64_t>(kWait.count());
                // All the waits are started before the first is collected, so they overlap and the
                // round takes about one second. Collected one by one, fifty of them would take
                // fifty.
                pending.push_back(boost::asio::co_spawn(io, host.output(scope, started->id, request), boost::asio::use_future));
            }
            // With no waiters nothing would fill the round, so it sleeps for as long as the waits
            // would have lasted.
            if (waiters == 0)
                std::this_thread::sleep_for(kWait);
            for (auto& f : pending)
                f.get().ignore();
            // The true length is measured because waits can end late: 0.3 CPU seconds over 1.2 s
            // give 0.25 per second, not 0.3.
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
            state.counters["cpu_per_second"] = (cpu_seconds() - cpu_before) / wall;
        }
    }
    // Order matters from here on, also after a failed start. The shutdown coroutine needs the io
    // threads, so it comes first and the manager goes next. Dropping the guard then lets io.run()
    // return, and the threads must be joined before they are destroyed, since destroying a
    // joinable std::thread ends the program.
    boost::asio::co_spawn(io, manager->shutdown_all(200ms), boost::asio::use_future).get();
    manager.reset();
    work.reset();
    for (auto& t : threads)
        t.join();
}

void BM_ChattyAlone(benchmark::State& state) { chatty(state, 0); }
BENCHMARK(BM_ChattyAlone)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FiftyOutputWaits(benchmark::State& state) { chatty(state, kWaiters); }
BENCHMARK(BM_FiftyOutputWaits)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneRegexPassEvery50ms(benchmark::State& state) {
    std::string window;
    while (window.size() < agent_tools::kPatternWindowBytes)
        window += "compiled module 12345 in 12ms, 3 warnings\r\n";
    // The loop adds whole lines and may run past the window, so the text is cut to the exact size.
    // It holds no match, so a pass cannot stop early at one.
    window.resize(agent_tools::kPatternWindowBytes);
    auto pattern = platform::regex::Regex::compile(kPattern);
    for (auto _ : state) {
        const double cpu_before = cpu_seconds();
        const auto wall_before = std::chrono::steady_clock::now();
        const auto end = wall_before + kWait;
        // sleep_for waits at least 50 ms, so no more than 20 passes fit into the 1000 ms.
        while (std::chrono::steady_clock::now() < end) {
            benchmark::DoNotOptimize(pattern->matches(window));
            std::this_thread::sleep_for(50ms);
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        state.counters["cpu_per_second"] = (cpu_seconds() - cpu_before) / wall;
    }
}
BENCHMARK(BM_OneRegexPassEvery50ms)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The pair list stays empty because this ratio needs three counters and a subtraction, which
    // the callback works out.
    return mivo_bench::run_benchmarks(argc, argv, {}, [](const mivo_bench::RatioReporter& r) {
        const auto alone = r.counter_of("BM_ChattyAlone", "cpu_per_second");
        const auto waits = r.counter_of("BM_FiftyOutputWaits", "cpu_per_second");
        const auto pass = r.counter_of("BM_OneRegexPassEvery50ms", "cpu_per_second");
        // Prints nothing if a counter is absent or the divisor is not positive. With 0.9 for the
        // waits, 0.1 for the process alone and 0.02 for the passes, it prints 40.0.
        if (alone && waits && pass && *pass > 0)
            std::printf("ratio CPU per second of 50 until_regex waits on a chatty process / one 256 KiB regex pass "
                        "every 50 ms: %.1f\n", (*waits - *alone) / *pass);
    });
}
