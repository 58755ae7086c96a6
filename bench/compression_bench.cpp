// Tool-output compression: the built-in rule sets over a 10 MB build log and the code
// minimiser over a 2 MB source file. Each figure is also given as a ratio to plain line
// splitting of the same input, the two paired in one loop.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ratio_reporter.hpp"

#include "quarle_compression/code.hpp"
#include "quarle_compression/dispatch.hpp"
#include "quarle_compression/lines.hpp"
#include "quarle_compression/registry.hpp"

namespace {

using namespace quarle_compression;

// A build log of `bytes` bytes: compiler progress, coloured warnings, blank runs, test
// lines, package-manager noise and the odd very long line.
std::string build_log(std::size_t bytes) {
    std::mt19937 rng(42);
    std::string out;
    out.reserve(bytes + 4096);
    auto put = std::back_inserter(out);
    for (std::size_t n = 0; out.size() < bytes; ++n) {
        switch (rng() % 12) {
            case 0: case 1: case 2: fmt::format_to(put, "   Compiling crate-{} v0.1.{}\n", n % 997, n % 13); break;
            case 3:
                fmt::format_to(put, "\x1b[1;33mwarning\x1b[0m: unused variable: `value_{}`\n", n);
                fmt::format_to(put, "  --> src/module_{}.rs:{}:9\n", n % 50, n % 400);
                break;
            case 4: out += "\n\n"; break;
            case 5: fmt::format_to(put, "test tests::case_{} ... ok\n", n); break;
            case 6: fmt::format_to(put, "npm WARN deprecated package-{}@1.0.0: no longer supported\n", n % 300); break;
            case 7: fmt::format_to(put, "#{} sha256:0123456789abcdef 1.2MB / 3.4MB\n", n % 40); break;
            case 8: out.append(2500 + rng() % 1000, 'x').push_back('\n'); break;
            case 9: out += "    Finished dev [unoptimized + debuginfo] target(s) in 1.23s\n"; break;
            default: fmt::format_to(put, "[{}/99999] Building CXX object src/CMakeFiles/app.dir/file_{}.cpp.o\n", n, n);
        }
    }
    return out;
}

// A Rust-like source file of `bytes` bytes: doc comments, line and block comments,
// imports, functions with nested blocks, strings holding "/*".
std::string source_file(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 4096);
    for (std::size_t n = 0; out.size() < bytes; ++n) {
        fmt::format_to(std::back_inserter(out),
                       "use crate::module_{0}::Thing;\n"
                       "/// Computes the value for case {0}.\n"
                       "/* A block comment\n   over two lines */\n"
                       "pub fn compute_{0}(input: &str) -> usize {{\n"
                       "    // count the interesting parts\n"
                       "    let glob = \"src/*.rs\";\n"
                       "    if input.len() > 3 {{\n        return input.len() + glob.len();\n    }}\n"
                       "    input.chars().filter(|c| c.is_alphanumeric()).count()\n}}\n\n\n\n",
                       n);
    }
    return out;
}

const std::string& log_input() {
    static const std::string log = build_log(10 << 20);
    return log;
}

const std::string& source_input() {
    static const std::string source = source_file(2 << 20);
    return source;
}

// Runs `work` paired with a plain line split of the same input in one loop; the pair's
// "ratio" is the figure as a multiple of the split.
template <class Work>
void measure(benchmark::State& state, const std::string& input, Work work) {
    auto split = [&] {
        auto lines = split_lines(input);
        benchmark::DoNotOptimize(lines.data());
    };
    auto compress = [&] {
        auto out = work();
        benchmark::DoNotOptimize(out.data());
    };
    mivo_bench::run_pair(state, split, compress);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_LineSplit(benchmark::State& state) {
    const std::string& log = log_input();
    for (auto _ : state) {
        auto lines = split_lines(log);
        benchmark::DoNotOptimize(lines.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_LineSplit)->Unit(benchmark::kMillisecond);

// compress_command: ANSI removal, the filter chosen for the command, the safety cap.
void BM_RuleSet(benchmark::State& state, const char* command) {
    const std::string& log = log_input();
    REGISTRY();  // compile outside the timed part
    measure(state, log, [&] { return compress_command(command, log, CompressionLevel::Minimal).text; });
}
BENCHMARK_CAPTURE(BM_RuleSet, cargo_build, "cargo build")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RuleSet, cargo_test, "cargo test")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RuleSet, git_diff, "git diff")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RuleSet, npm_install, "npm install")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RuleSet, pnpm_install, "pnpm install")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RuleSet, pytest, "pytest -q")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RuleSet, docker_build, "docker build .")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RuleSet, catch_all, "make all")->Unit(benchmark::kMillisecond);

void BM_CodeMinimal(benchmark::State& state) {
    const std::string& source = source_input();
    measure(state, source, [&] { return code::minimal(source, Language::Rust); });
}
BENCHMARK(BM_CodeMinimal)->Unit(benchmark::kMillisecond);

void BM_CodeOutline(benchmark::State& state) {
    const std::string& source = source_input();
    measure(state, source, [&] { return code::filter(source, Language::Rust, CompressionLevel::Aggressive); });
}
BENCHMARK(BM_CodeOutline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<mivo_bench::Ratio> ratios;
    for (const char* name : {"BM_RuleSet/cargo_build", "BM_RuleSet/cargo_test", "BM_RuleSet/git_diff",
                             "BM_RuleSet/npm_install", "BM_RuleSet/pnpm_install", "BM_RuleSet/pytest",
                             "BM_RuleSet/docker_build", "BM_RuleSet/catch_all", "BM_CodeMinimal", "BM_CodeOutline"})
        ratios.push_back({std::string(name) + " / line split (x the time)", name, "", false, true});
    return mivo_bench::run_benchmarks(argc, argv, std::move(ratios));
}
