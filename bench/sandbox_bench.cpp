// Spawn-to-exit latency of `true` through the process supervisor (process group, pipes,
// pidfd wait, capped readers on a strand), against a bare posix_spawn + waitpid measured in
// the same run. The ratio is what supervision costs per short command.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include "agent_sandbox/process_supervisor.hpp"

namespace {

constexpr const char* kTrue = "/bin/true";

void BM_PosixSpawnTrue(benchmark::State& state) {
    char* argv[] = {const_cast<char*>(kTrue), nullptr};
    char* envp[] = {nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, kTrue, nullptr, nullptr, argv, envp) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_PosixSpawnTrue)->UseRealTime();

void BM_SupervisorTrue(benchmark::State& state) {
    agent_sandbox::ProcessSupervisor supervisor;
    platform::process::SpawnOptions command;
    command.argv = {kTrue};
    boost::asio::io_context io;
    for (auto _ : state) {
        bool ok = false;
        boost::asio::co_spawn(io, supervisor.spawn_and_wait(command), [&](std::exception_ptr e, auto result) {
            ok = !e && result.has_value() && result->status.success();
        });
        io.restart();
        io.run();
        if (!ok) {
            state.SkipWithError("supervised run failed");
            break;
        }
    }
}
BENCHMARK(BM_SupervisorTrue)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(argc, argv,
        {{"supervisor / posix_spawn spawn-to-exit latency", "BM_SupervisorTrue", "BM_PosixSpawnTrue"}});
}
