// Spawn-to-exit latency of `true` through the process supervisor (process group, pipes,
// pidfd wait, capped readers on a strand), paired in one loop with a bare posix_spawn +
// waitpid: what supervision costs per short command. And the path guard's read open
// against a bare open(2).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include "agent_sandbox/path_guard.hpp"
#include "agent_sandbox/process_supervisor.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace {

constexpr const char* kTrue = "/bin/true";

void posix_spawn_true() {
    char* argv[] = {const_cast<char*>(kTrue), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, kTrue, nullptr, nullptr, argv, envp) != 0) std::abort();
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void BM_SupervisorTrue(benchmark::State& state) {
    agent_sandbox::ProcessSupervisor supervisor;
    platform::process::SpawnOptions command;
    command.argv = {kTrue};
    boost::asio::io_context io;
    auto supervised = [&] {
        bool ok = false;
        boost::asio::co_spawn(io, supervisor.spawn_and_wait(command), [&](std::exception_ptr e, auto result) {
            ok = !e && result.has_value() && result->status.success();
        });
        io.restart();
        io.run();
        if (!ok) std::abort();
    };
    mivo_bench::run_pair(state, posix_spawn_true, supervised);
}
BENCHMARK(BM_SupervisorTrue)->UseRealTime();

// PathGuard::open_read of a file three folders down, against open(2) of the same file by its
// absolute path, paired in one loop.
void BM_PathGuardOpenRead(benchmark::State& state) {
    mivo_testing::TempDir dir("mivo-sandbox-bench");
    std::filesystem::create_directories(dir / "src/module/detail");
    dir.write("src/module/detail/file.cpp", "int x;\n");
    const std::string absolute = (dir / "src/module/detail/file.cpp").string();
    agent_sandbox::PathGuard guard{dir.path(), {}, false};
    auto open_direct = [&] {
        int fd = ::open(absolute.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        ::close(fd);
    };
    auto open_guarded = [&] {
        auto fd = agent_sandbox::open_read(guard, "src/module/detail/file.cpp");
        if (!fd.has_value()) std::abort();
    };
    mivo_bench::run_pair(state, open_direct, open_guarded);
}
BENCHMARK(BM_PathGuardOpenRead)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(argc, argv,
        {{"supervisor / posix_spawn spawn-to-exit latency", "BM_SupervisorTrue", "", false, true},
         {"PathGuard::open_read / open(2)", "BM_PathGuardOpenRead", "", false, true}});
}
