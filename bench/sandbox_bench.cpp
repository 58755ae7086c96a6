// The path guard's read open against a bare open(2).

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include "agent_sandbox/path_guard.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace {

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
        {{"PathGuard::open_read / open(2)", "BM_PathGuardOpenRead", "", false, true}});
}
