// The file tree panel's listing: the first 5000 entries of a kernel-sized tree (about 75,000
// files in 5,000 folders, ignore files here and there), as a ratio to `fdfind` stopping at
// 5000 results over the same tree. Ours is ordered depth first, folders before files; fd's
// order is whatever its threads meet first.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent_host/workspace/workspace.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& tree() {
    static mivo_testing::TempDir dir("mivo-bench-listing");
    static const fs::path root = [] {
        const fs::path root = dir / "linux";
        for (int top = 0; top < 20; ++top) {
            for (int sub = 0; sub < 250; ++sub) {
                const fs::path folder = root / ("dir" + std::to_string(top)) / ("sub" + std::to_string(sub));
                fs::create_directories(folder);
                if (sub % 40 == 0)
                    std::ofstream(folder / ".gitignore") << "*.o\n";
                for (int f = 0; f < 15; ++f)
                    std::ofstream(folder / ("file" + std::to_string(f) + (f % 2 ? ".c" : ".h"))) << "x\n";
            }
        }
        return root;
    }();
    return root;
}

void BM_Listing(benchmark::State& state) {
    const fs::path& root = tree();
    for (auto _ : state) {
        auto listing = agent_host::workspace::collect_capped(root, root, std::nullopt, agent_host::workspace::kTreeCap, true);
        benchmark::DoNotOptimize(listing.entries.size());
    }
}

void BM_Fd(benchmark::State& state) {
    const std::string command = "fdfind --hidden --max-results 5000 . '" + tree().string() + "' > /dev/null";
    for (auto _ : state)
        benchmark::DoNotOptimize(std::system(command.c_str()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("listing/5000", BM_Listing)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("fd/5000", BM_Fd)->Unit(benchmark::kMillisecond)->UseRealTime();
    return mivo_bench::run_benchmarks(argc, argv, {{"listing vs fd, first 5000 entries", "listing/5000", "fd/5000"}});
}
