// Throughput of terminal output: a child's 32 MiB through the session's reader thread, ring
// and pending buffer, and the manager's 16 ms delivery to one subscriber, against reading the
// same child's pseudo-terminal directly, the two paired in one loop.

#include <cerrno>
#include <cstdlib>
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

// Reads the child's whole output straight from its pseudo-terminal.
std::size_t read_raw() {
    platform::process::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", kProducer};
    options.env = {"PATH=/usr/bin:/bin"};
    options.pty = platform::process::WindowSize{24, 80};
    auto child = platform::process::spawn(options);
    if (!child.has_value())
        std::abort();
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
    return total;
}

// The same child through a session to one subscriber, paired with the raw read in one loop.
// "delivered" is the share of the output the subscriber received (the rest was trimmed by
// slow rounds).
void BM_SessionVsRawPty(benchmark::State& state) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] { io.run(); });
    double received = 0, produced = 0;
    {
        agent_sandbox::PtyManager manager(io.get_executor(), "bench");
        manager.set_caps(64, 64);
        auto raw = [&] { benchmark::DoNotOptimize(read_raw()); };
        auto session = [&] {
            platform::runtime::Channel<agent_sandbox::PtyEvent> viewer(256);
            agent_sandbox::PtyCommandSpec spec;
            spec.workspace_id = platform::crypto::Uuid::v7();
            spec.workspace_root = "/tmp";
            spec.run_id = "bench";
            spec.command = kProducer;
            spec.initial_subscriber = viewer;
            auto started = boost::asio::co_spawn(io, manager.spawn_command(spec), boost::asio::use_future).get();
            if (!started.has_value())
                std::abort();
            agent_sandbox::PtyEventReceiver events(viewer);
            while (auto e = events.blocking_next()) {
                received += static_cast<double>(e->bytes.size());
                produced += static_cast<double>(e->bytes.size() + e->dropped_before);
            }
            boost::asio::co_spawn(io, manager.close(started->first), boost::asio::use_future).get().ignore();
        };
        mivo_bench::run_pair(state, raw, session);
        boost::asio::co_spawn(io, manager.shutdown_all(std::chrono::milliseconds(500)), boost::asio::use_future).get();
    }
    work.reset();
    for (auto& t : threads)
        t.join();
    if (produced > 0)
        state.counters["delivered"] = received / produced;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_SessionVsRawPty)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(argc, argv,
        {{"child output through the session / raw pty read (x the time)", "BM_SessionVsRawPty", "", false, true}});
}
