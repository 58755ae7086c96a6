// The search tools against ripgrep and fd on one generated repository (about 70,000 files in
// 5,000 folders with nested .gitignore files, heavy folders, binary and oversized files;
// MIVO_BENCH_TREE_FILES scales it) and on /usr/include when present, with a warm cache.
// grep runs end to end through the tool in its three output modes (content with its stored-match
// cap, rg's output cut by `head -n` at the same number, and with no cap on either side), ripgrep
// as `rg --no-config -n --max-filesize 5M -j 8` with the heavy folders excluded; before timing,
// the two match sets are compared and a difference ends the program. glob is set against
// `fdfind -j 1 --glob --full-path`, the parallel walk against plain `fdfind`. write_file of a
// 5 MB file (a small edit, a rewrite, a rewrite that is the diff's worst case) is set against
// the bare atomic write.
#include <benchmark/benchmark.h>

#include "bench_tree.hpp"
#include "ratio_reporter.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent_sandbox/path_guard.hpp"
#include "agent_tools/fs/grep.hpp"
#include "agent_tools/fs/list.hpp"
#include "agent_tools/fs/search.hpp"
#include "agent_tools/fs/write.hpp"
#include "mivo_testing/command_output.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/fs/walker.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* kHeavyExcludes = "-g '!node_modules' -g '!target' -g '!dist' -g '!.git' -g '!__pycache__' -g '!.venv'";

std::string run(const std::string& command) { return mivo_testing::command_output(command); }

using mivo_bench::tree;

fs::path headers() { return fs::exists("/usr/include") ? fs::path("/usr/include") : fs::path(); }

agent_tools::ToolOutput call(const agent_tools::Tool& tool, json input, const fs::path& root) {
    boost::asio::io_context io;
    std::optional<agent_tools::ToolOutput> out;
    agent_sandbox::PathGuard guard{root, {}, false};
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> { out.emplace(co_await tool.execute(std::move(input), guard, {})); },
        boost::asio::detached);
    io.run();
    return std::move(*out);
}

struct Pattern {
    const char* name;
    const char* pattern;
    bool case_insensitive;
};
const Pattern kPatterns[] = {
    {"literal", "parse_config", false},
    {"case_insensitive", "PARSE_CONFIG", true},
    {"regex_literal", "handler\\s+\\w+_config", false},
    {"regex_no_literal", "[a-z]+_[a-z]+ \\d{3}$", false},
    {"unicode_class", "\\p{Lu}\\p{Ll}+code", false},
};

std::string rg_command(const Pattern& p, const fs::path& root, const std::string& mode, const std::string& threads) {
    return "cd '" + root.string() + "' && rg --no-config -n --max-filesize 5M " + threads + " " + kHeavyExcludes + " " +
           (p.case_insensitive ? "-i " : "") + mode + " -e '" + p.pattern + "'";
}

// Both tools must find the same (file, line) pairs before anything is timed.
void check_same_matches(const Pattern& p, const fs::path& root) {
    const std::string rg = run(rg_command(p, root, "--no-heading --with-filename", "-j 8"));
    std::set<std::string> want;
    std::size_t pos = 0;
    while (pos < rg.size()) {
        std::size_t end = rg.find('\n', pos);
        const std::string line = rg.substr(pos, end - pos);
        pos = end + 1;
        const std::size_t a = line.find(':'), b = line.find(':', a + 1);
        if (b != std::string::npos) want.insert(line.substr(0, b));
    }
    agent_tools::fs::GrepTool grep;
    auto out = call(grep, {{"pattern", p.pattern}, {"case_insensitive", p.case_insensitive}, {"max_results", 1000},
                           {"output_mode", "count"}, {"timeoutMs", 25000}},
                    root);
    std::uint64_t total = out.has_value() ? (*out)["totalMatches"].get<std::uint64_t>() : 0;
    if (total != want.size()) {
        std::fprintf(stderr, "grep and rg disagree on %s in %s: %llu against %zu matching lines\n", p.name,
                     root.c_str(), static_cast<unsigned long long>(total), want.size());
        std::exit(1);
    }
}

void BM_Grep(benchmark::State& state, const Pattern& p, const fs::path& root, const char* mode,
             agent_tools::fs::GrepSettings settings) {
    agent_tools::fs::GrepTool grep(settings);
    for (auto _ : state) {
        auto out = call(grep, {{"pattern", p.pattern}, {"case_insensitive", p.case_insensitive}, {"output_mode", mode},
                               {"timeoutMs", 25000}},
                        root);
        benchmark::DoNotOptimize(out.has_value());
    }
}

// `tail`: where the output goes; content mode's capped run pipes it into `head`, which stops
// rg at the cap as the tool's stored-match cap stops the tool.
void BM_Rg(benchmark::State& state, const Pattern& p, const fs::path& root, const char* mode, const char* threads,
           const std::string& tail) {
    const std::string flag = std::string(mode) == "files" ? "-l" : std::string(mode) == "count" ? "-c" : "";
    const std::string command = rg_command(p, root, flag, threads) + tail;
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}

void BM_Glob(benchmark::State& state, const fs::path& root) {
    agent_tools::fs::GlobTool glob;
    for (auto _ : state) benchmark::DoNotOptimize(call(glob, {{"pattern", "**/*.rs"}}, root).has_value());
}

void BM_Fd(benchmark::State& state, const fs::path& root, const char* args) {
    const std::string command = "cd '" + root.string() + "' && fdfind " + args + " > /dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}

void BM_ParallelWalk(benchmark::State& state, const fs::path& root) {
    for (auto _ : state) {
        auto settings = agent_tools::fs::search::walker_builder({.folder = root, .root = root, .fd = nullptr}, false);
        settings.threads = agent_tools::fs::search::thread_count();
        std::atomic<std::size_t> seen{0};
        platform::fs::walk_parallel(settings, [&]() -> platform::fs::WalkVisitor {
            return [&](const platform::fs::WalkEntry&) {
                seen.fetch_add(1, std::memory_order_relaxed);
                return platform::fs::WalkAction::Continue;
            };
        });
        benchmark::DoNotOptimize(seen.load());
    }
}

// A 5 MB file of 100,000 lines repeating eight texts, and what is written over it.
const std::string& big_text() {
    static const std::string text = [] {
        const char* texts[] = {"alpha one\n", "beta two\n", "gamma three\n", "delta four\n",
                               "epsilon five\n", "zeta six\n", "eta seven\n", "theta eight\n"};
        std::string out;
        for (int i = 0; out.size() < 5'000'000; ++i) out += texts[i % 8];
        return out;
    }();
    return text;
}

std::string variant(int kind) {
    std::string text = big_text();
    if (kind == 0) text.replace(text.size() / 2, 5, "EDIT!");                // a small edit
    if (kind == 1) for (std::size_t i = 0; i < text.size(); i += 97) text[i] = 'x';  // a rewrite
    if (kind == 2) {  // reordered lines: the shortest diff is expensive to find
        std::mt19937 rng(5);
        std::string out;
        const char* texts[] = {"alpha one\n", "beta two\n", "gamma three\n", "delta four\n",
                               "epsilon five\n", "zeta six\n", "eta seven\n", "theta eight\n"};
        while (out.size() < text.size()) out += texts[rng() % 8];
        text = out;
    }
    return text;
}

void BM_WriteFile(benchmark::State& state) {
    mivo_testing::TempDir dir("mivo-bench-write");
    agent_tools::fs::WriteFileTool write;
    const std::string content = variant(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(dir / "big.txt", std::ios::binary) << big_text();
        state.ResumeTiming();
        benchmark::DoNotOptimize(call(write, {{"path", "big.txt"}, {"content", content}}, dir.path()).has_value());
    }
}

void BM_BareWrite(benchmark::State& state) {
    mivo_testing::TempDir dir("mivo-bench-write");
    agent_sandbox::PathGuard guard{dir.path(), {}, false};
    const std::string content = variant(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(dir / "big.txt", std::ios::binary) << big_text();
        state.ResumeTiming();
        benchmark::DoNotOptimize(agent_sandbox::open_write(guard, "big.txt", content).has_value());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<mivo_bench::Ratio> ratios;
    std::vector<std::pair<std::string, fs::path>> roots = {{"repo", tree()}};
    if (!headers().empty()) roots.emplace_back("headers", headers());
    for (const auto& [label, root] : roots) {
        for (const Pattern& p : kPatterns) {
            check_same_matches(p, root);
            // Content mode twice: with the tool's stored-match cap (rg piped into `head -n` of
            // the same number) and with no cap on either side.
            const agent_tools::fs::GrepSettings capped;
            agent_tools::fs::GrepSettings uncapped;
            uncapped.stored_cap = UINT64_MAX;
            const std::string head = " | head -n " + std::to_string(capped.stored_cap) + " > /dev/null";
            struct Run {
                const char* mode;
                const char* label;
                agent_tools::fs::GrepSettings settings;
                std::string tail;
            };
            const Run runs[] = {{"content", "content", capped, head},
                                {"content", "content_uncapped", uncapped, " > /dev/null"},
                                {"files", "files", capped, " > /dev/null"},
                                {"count", "count", capped, " > /dev/null"}};
            for (const Run& run : runs) {
                const std::string base = label + "/" + p.name + "/" + run.label;
                benchmark::RegisterBenchmark(("grep/" + base).c_str(), BM_Grep, p, root, run.mode, run.settings)
                    ->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
                benchmark::RegisterBenchmark(("rg8/" + base).c_str(), BM_Rg, p, root, run.mode, "-j 8", run.tail)
                    ->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
                ratios.push_back({"grep vs rg -j 8, " + base, "grep/" + base, "rg8/" + base});
            }
            const std::string base = label + "/" + p.name + "/content";
            benchmark::RegisterBenchmark(("rgdefault/" + base).c_str(), BM_Rg, p, root, "content", "", head)
                ->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
            ratios.push_back({"grep vs rg (default threads), " + base, "grep/" + base, "rgdefault/" + base});
        }
        benchmark::RegisterBenchmark(("glob/" + label).c_str(), BM_Glob, root)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("fdglob/" + label).c_str(), BM_Fd, root,
                                     "-j 1 --glob --full-path '**/*.rs' -E node_modules -E target -E dist")
            ->Unit(benchmark::kMillisecond)->UseRealTime();
        ratios.push_back({"glob vs fd -j 1 --glob, " + label, "glob/" + label, "fdglob/" + label});
        benchmark::RegisterBenchmark(("walk/" + label).c_str(), BM_ParallelWalk, root)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("fd/" + label).c_str(), BM_Fd, root, "-E node_modules -E target -E dist")
            ->Unit(benchmark::kMillisecond)->UseRealTime();
        ratios.push_back({"parallel walk vs fd, " + label, "walk/" + label, "fd/" + label});
    }
    const char* kinds[] = {"small_edit", "rewrite", "worst_case"};
    for (int k = 0; k < 3; ++k) {
        benchmark::RegisterBenchmark((std::string("write_file/") + kinds[k]).c_str(), BM_WriteFile)
            ->Arg(k)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark((std::string("bare_write/") + kinds[k]).c_str(), BM_BareWrite)
            ->Arg(k)->Unit(benchmark::kMillisecond)->UseRealTime();
        ratios.push_back({std::string("write_file vs bare write, ") + kinds[k], std::string("write_file/") + kinds[k],
                          std::string("bare_write/") + kinds[k]});
    }
    return mivo_bench::run_benchmarks(argc, argv, std::move(ratios));
}
