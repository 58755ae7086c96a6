// One run's instruction resolution (rules with imports, skills, slash commands) on a tree at
// the limits, against plainly reading the same files; and the path-scoped rules of 1,000 paths
// against matching precompiled globs.

#include <fstream>

#include <benchmark/benchmark.h>

#include "agent_instructions/commands.hpp"
#include "agent_instructions/path_rules.hpp"
#include "agent_instructions/rules.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/fs/glob.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace fs = std::filesystem;
using agent_instructions::InstructionsEnv;

// Writes 240 files into a temporary folder: 40 rules, 8 docs, 64 skills and 128 commands. env is
// what the resolver is given, while files keeps the path of each written file so that BM_PlainRead
// can read exactly the same set.
struct Tree {
    mivo_testing::TempDir dir{"instructions-bench"};
    InstructionsEnv env;
    std::vector<fs::path> files;

    Tree() {
        env.user_dir = dir / "user";
        env.project_root = dir / "project";
        env.project_trusted = true;
        const std::string body(2000, 'r');
        for (int i = 0; i < 40; ++i) {
            // i % 8 spreads the imports over the eight docs, so five rules share each one: r0, r8,
            // r16, r24 and r32 all import d0. The import path climbs out of rules/ into docs/, so
            // both folders must stay siblings.
            add("project/.mivo/rules/r" + std::to_string(i) + ".md", "Rule " + std::to_string(i) + "\n@../docs/d" + std::to_string(i % 8) + ".md\n" + body);
        }
        for (int i = 0; i < 8; ++i) add("project/.mivo/docs/d" + std::to_string(i) + ".md", std::string(500, 'd'));
        for (int i = 0; i < 64; ++i)
            add("project/.mivo/skills/s" + std::to_string(i) + "/SKILL.md",
                "---\nname: s" + std::to_string(i) + "\ndescription: Skill\n---\n" + std::string(3000, 's'));
        for (int i = 0; i < 128; ++i)
            add("project/.mivo/commands/c" + std::to_string(i) + ".md", "---\ndescription: Cmd\n---\nDo $ARGUMENTS " + std::string(800, 'c'));
    }
    // Every file has to go through here; one written straight to dir would be missing from the
    // plain-read side of the ratio.
    void add(const std::string& relative, const std::string& text) { files.push_back(dir.write(relative, text)); }
};

// Built on the first call and then kept until the program exits, so both benchmarks work on one
// tree.
Tree& tree() {
    static Tree t;
    return t;
}

void BM_Resolve(benchmark::State& state) {
    for (auto _ : state) {
        auto resolved = agent_instructions::rules::resolve(tree().env);
        auto commands = agent_instructions::commands::discover(tree().env);
        benchmark::DoNotOptimize(resolved);
        benchmark::DoNotOptimize(commands);
    }
}

void BM_PlainRead(benchmark::State& state) {
    std::string buffer;
    for (auto _ : state) {
        for (const auto& file : tree().files) {
            std::ifstream in(file, std::ios::binary);
            // The empty braces are the end-of-stream iterator, so the whole file is read. assign()
            // reuses the buffer's capacity from file to file.
            buffer.assign(std::istreambuf_iterator<char>(in), {});
            benchmark::DoNotOptimize(buffer);
        }
    }
}

// Fifty rules with two globs each. The values are given by position, so they must follow the
// member order of the rule type.
agent_types::ResolvedInstructions scoped_rules() {
    agent_types::ResolvedInstructions resolved;
    for (int i = 0; i < 50; ++i)
        resolved.scoped_rules.push_back({"r" + std::to_string(i), agent_types::RuleScope::Project, "r",
                                         {"src/m" + std::to_string(i) + "/**/*.ts", "*.rs"}, "text"});
    return resolved;
}

std::vector<std::string> paths() {
    std::vector<std::string> out;
    // i % 60 runs past the 50 rules on purpose of coverage: f3 under src/m3 fits rule r3, while
    // src/m50 to src/m59, 160 of the 1,000 paths, fit no rule. No path ends in .rs, so the second
    // glob of a rule never matches.
    for (int i = 0; i < 1000; ++i) out.push_back("src/m" + std::to_string(i % 60) + "/x/f" + std::to_string(i) + ".ts");
    return out;
}

void BM_RulesForPath(benchmark::State& state) {
    const auto resolved = scoped_rules();
    const auto all = paths();
    const fs::path root = "/nonexistent-root";
    for (auto _ : state)
        for (const auto& path : all)
            benchmark::DoNotOptimize(agent_instructions::path_rules::rules_for_path(&resolved, root,
                                                                                     agent_instructions::path_rules::Nested::Skip, path));
}

void BM_PrecompiledGlobs(benchmark::State& state) {
    const auto resolved = scoped_rules();
    std::vector<platform::fs::Glob> globs;
    // Compiling the 100 globs stays outside the timed loop, which leaves only matching to measure.
    for (const auto& rule : resolved.scoped_rules)
        for (const auto& g : rule.globs) globs.push_back(*platform::fs::Glob::compile(g));
    const auto all = paths();
    // One iteration makes 100,000 matches, as each path is tried against all globs with no early
    // stop.
    for (auto _ : state)
        for (const auto& path : all)
            for (const auto& glob : globs) benchmark::DoNotOptimize(glob.matches(path));
}

BENCHMARK(BM_Resolve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RulesForPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrecompiledGlobs)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Rows refer to benchmarks by their registered names, which BENCHMARK takes from the function
    // names, so a renamed function needs its row changed too.
    return mivo_bench::run_benchmarks(argc, argv,
                                      {{"resolution / plain reads of the same files", "BM_Resolve", "BM_PlainRead"},
                                       {"rules_for_path / precompiled globs", "BM_RulesForPath", "BM_PrecompiledGlobs"}});
}
