// Spawn-to-exit latency of `true` through platform::process::spawn against a bare
// posix_spawn + waitpid, paired in the same loop, with our own heap grown to 16, 160 and
// 1,600 MiB of touched pages: a spawn that copies the parent pays for every page it has. A
// fork + exec pair shows what such a copy costs at the same sizes, the supervisor's pair
// what supervision adds, and the boundary's pair what a boundary adds to a plain spawn.

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include "agent_sandbox/process_supervisor.hpp"
#include "platform/process/process.hpp"

namespace {

constexpr const char* kTrue = "/bin/true";

// Touched pages of our own, as a long-running desktop holds them.
class Heap {
public:
    explicit Heap(std::size_t mib) : size_(mib << 20) {
        data_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data_ == MAP_FAILED) {
            data_ = nullptr;
            return;
        }
        std::memset(data_, 1, size_);
    }
    ~Heap() {
        if (data_ != nullptr) ::munmap(data_, size_);
    }
    Heap(const Heap&) = delete;
    Heap& operator=(const Heap&) = delete;
    bool ok() const { return data_ != nullptr; }

private:
    std::size_t size_;
    void* data_ = nullptr;
};

void posix_spawn_true() {
    char* argv[] = {const_cast<char*>(kTrue), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, kTrue, nullptr, nullptr, argv, envp) != 0) std::abort();
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void fork_exec_true() {
    pid_t pid = ::fork();
    if (pid == 0) {
        char* argv[] = {const_cast<char*>(kTrue), nullptr};
        char* envp[] = {nullptr};
        ::execve(kTrue, argv, envp);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void spawn_true() {
    platform::process::SpawnOptions options;
    options.argv = {kTrue};
    options.grouping = platform::process::Grouping::NewProcessGroup;
    auto child = platform::process::spawn(options);
    if (!child.has_value() || !child->wait().value().success()) std::abort();
}

// The same inside a boundary: namespaces, the hidden session, a /proc of its own, three
// processes where the plain spawn has one.
void spawn_true_in_boundary() {
    platform::process::SpawnOptions options;
    options.argv = {kTrue};
    options.grouping = platform::process::Grouping::NewProcessGroup;
    options.boundary = platform::process::Boundary{};
    auto child = platform::process::spawn(options);
    if (!child.has_value() || !child->wait().value().success()) std::abort();
}

// Pairs `subject` with posix_spawn while our heap holds `state.range(0)` MiB.
void with_heap(benchmark::State& state, const std::function<void()>& subject) {
    Heap heap(static_cast<std::size_t>(state.range(0)));
    if (!heap.ok()) {
        state.SkipWithError("no memory for the heap");
        return;
    }
    mivo_bench::run_pair(state, posix_spawn_true, subject);
}

void BM_Spawn(benchmark::State& state) { with_heap(state, spawn_true); }
BENCHMARK(BM_Spawn)->Arg(16)->Arg(160)->Arg(1600)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ForkExec(benchmark::State& state) { with_heap(state, fork_exec_true); }
BENCHMARK(BM_ForkExec)->Arg(16)->Arg(1600)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a boundary adds to a plain spawn, at a small and a large heap (its outer process is
// a fork, which copies our page tables).
void BM_Boundary(benchmark::State& state) {
    if (auto why = platform::process::boundary_unavailable()) {
        state.SkipWithError(why->c_str());
        return;
    }
    Heap heap(static_cast<std::size_t>(state.range(0)));
    if (!heap.ok()) {
        state.SkipWithError("no memory for the heap");
        return;
    }
    mivo_bench::run_pair(state, spawn_true, spawn_true_in_boundary);
}
BENCHMARK(BM_Boundary)->Arg(16)->Arg(1600)->Unit(benchmark::kMillisecond)->UseRealTime();

// Through the process supervisor: process group, pipes, pidfd wait, capped readers on a
// strand; what supervision costs per short command.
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

}  // namespace

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(argc, argv,
        {{"spawn / posix_spawn, 16 MiB heap", "BM_Spawn/16", "", false, true},
         {"spawn / posix_spawn, 160 MiB heap", "BM_Spawn/160", "", false, true},
         {"spawn / posix_spawn, 1600 MiB heap", "BM_Spawn/1600", "", false, true},
         {"fork+exec / posix_spawn, 16 MiB heap", "BM_ForkExec/16", "", false, true},
         {"fork+exec / posix_spawn, 1600 MiB heap", "BM_ForkExec/1600", "", false, true},
         {"supervisor / posix_spawn spawn-to-exit latency", "BM_SupervisorTrue", "", false, true},
         {"boundary / plain spawn, 16 MiB heap", "BM_Boundary/16", "", false, true},
         {"boundary / plain spawn, 1600 MiB heap", "BM_Boundary/1600", "", false, true}});
}
