// Throughput of terminal output: bytes per second from a child through the session's reader
// thread, ring and pending buffer, and the manager's 16 ms delivery to one subscriber,
// against reading the same child's pseudo-terminal directly, measured in the same run.

#include <cerrno>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include "agent_sandbox/pty_manager.hpp"
#include "platform/process/process.hpp"

namespace {

constexpr std::size_t kBytes = 32 * 1024 * 1024;
const std::string kProducer = "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' x";

void BM_RawPty(benchmark::State& state) {
    for (auto _ : state) {
        platform::process::SpawnOptions options;
        options.argv = {"/bin/sh", "-c", kProducer};
        options.env = {"PATH=/usr/bin:/bin"};
        options.pty = platform::process::WindowSize{24, 80};
        auto child = platform::process::spawn(options);
        if (!child.has_value()) {
            state.SkipWithError("spawn failed");
            break;
        }
        platform::fs::UniqueFd master = child->take_pty_master();
        std::string buf(32768, '\0');
        std::size_t total = 0;
        for (;;) {
            ssize_t n = ::read(master.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            total += static_cast<std::size_t>(n);
        }
        child->wait().ignore();
        state.counters["bytes"] = static_cast<double>(total);
        state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(total));
    }
}
BENCHMARK(BM_RawPty)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SessionToSubscriber(benchmark::State& state) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] { io.run(); });
    {
        agent_sandbox::PtyManager manager(io.get_executor(), "bench");
        manager.set_caps(64, 64);
        for (auto _ : state) {
            platform::runtime::Channel<agent_sandbox::PtyEvent> viewer(256);
            agent_sandbox::PtyCommandSpec spec;
            spec.workspace_id = platform::crypto::Uuid::v7();
            spec.workspace_root = "/tmp";
            spec.run_id = "bench";
            spec.command = kProducer;
            spec.initial_subscriber = viewer;
            auto started = boost::asio::co_spawn(io, manager.spawn_command(spec), boost::asio::use_future).get();
            if (!started.has_value()) {
                state.SkipWithError("start failed");
                break;
            }
            agent_sandbox::PtyEventReceiver events(viewer);
            std::size_t total = 0;
            std::uint64_t dropped = 0;
            while (auto e = events.blocking_next()) {
                total += e->bytes.size();
                dropped += e->dropped_before;
            }
            state.counters["bytes"] = static_cast<double>(total);
            state.counters["dropped"] = static_cast<double>(dropped);
            state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(total + dropped));
            boost::asio::co_spawn(io, manager.close(started->first), boost::asio::use_future).get().ignore();
        }
        boost::asio::co_spawn(io, manager.shutdown_all(std::chrono::milliseconds(500)), boost::asio::use_future).get();
    }
    work.reset();
    for (auto& t : threads)
        t.join();
}
BENCHMARK(BM_SessionToSubscriber)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The child's output rate through the session (bytes a slow round trimmed included), and
    // the rate of bytes the subscriber actually received, both against a raw pty read loop.
    return mivo_bench::run_benchmarks(argc, argv,
        {{"child output rate through the session / raw pty", "BM_RawPty", "BM_SessionToSubscriber"}},
        [](const mivo_bench::RatioReporter& r) {
            auto raw = r.time_of("BM_RawPty"), session = r.time_of("BM_SessionToSubscriber");
            auto raw_bytes = r.counter_of("BM_RawPty", "bytes");
            auto session_bytes = r.counter_of("BM_SessionToSubscriber", "bytes");
            if (raw && session && raw_bytes && session_bytes && *raw > 0 && *session > 0 && *raw_bytes > 0)
                std::printf("ratio bytes delivered to the subscriber per second / raw pty: %.2f\n",
                            (*session_bytes / *session) / (*raw_bytes / *raw));
        });
}
