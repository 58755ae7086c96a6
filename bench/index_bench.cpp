// The code index on a generated repository (50,000 files of Rust, TypeScript, TSX, Python and
// Go, median about 5 KB, with a .gitignore and dependency folders; MIVO_BENCH_INDEX_FILES
// scales it) and on the tree MIVO_BENCH_TREE names, when set. Each measurement is set against
// a reference taken in the same run:
// - a cold update (empty cache) against tree-sitter parsing alone of the same bytes on the
//   same parse threads (also as interleaved pairs, steadier on a busy machine), and against a
//   plain parallel read of the files;
// - a warm update after touching one file, through the watches and without them, against a
//   bare readdir + lstat walk;
// - the repository map (update, rank, render at 3,000 tokens) against one pass over all
//   references;
// - cache save and load against writing and reading the same bytes.
// The goals (10,000 files/s cold, cold <= 1.2x parsing alone, warm < 50 ms, map < 200 ms)
// are printed next to the measured values.
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <tree_sitter/api.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent_index/cache.hpp"
#include "agent_index/indexer.hpp"
#include "agent_index/parse_pool.hpp"
#include "agent_index/rank.hpp"
#include "agent_index/render.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/fs/file.hpp"

extern "C" {
// Declared by hand and defined in the grammar libraries. They need C linkage, or the linker would
// look for mangled C++ names.
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_go();
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Long enough that no walk or update here is cut short by its time budget, so each one covers the
// whole tree.
constexpr auto kNoLimit = std::chrono::hours(1);

// The variable has to hold a number of at least 1, because generated_tree takes one off for the
// .gitignore. Text that is not a number is read as 0.
std::size_t generated_files() {
    const char* env = std::getenv("MIVO_BENCH_INDEX_FILES");
    return env ? std::strtoull(env, nullptr, 10) : 50'000;
}

// Gives the indexer file contents with a plain read under the root, up to the cap it asks for.
// Whatever the cause of a failed read, it is reported as the same io_error.
class PlainReader final : public agent_index::SourceReader {
public:
    explicit PlainReader(fs::path root) : root_(std::move(root)) {}
    mivo::Result<std::string, agent_index::SourceReadError> read(std::string_view path, std::size_t cap) const override {
        auto bytes = platform::fs::read_file(root_ / path, cap);
        if (!bytes)
            return mivo::fail(agent_index::SourceReadError{std::make_error_code(std::errc::io_error), "unreadable"});
        return std::move(*bytes);
    }

private:
    fs::path root_;
};

// Declarations in the five languages, named from one vocabulary so that files use what other
// files define.
struct Writer {
    // The fixed seed makes each run with the same standard library write the same tree, which
    // keeps results comparable between runs. Any added or removed draw changes all the files that
    // come after it.
    std::mt19937 rng{11};
    std::vector<std::string> names;

    Writer() {
        const char* words[] = {"parse", "config", "value", "error", "handler", "token", "stream", "buffer", "index",
                               "cache", "node", "tree", "span", "range", "query", "result", "state", "event",
                               "queue", "store", "user", "session", "path", "file", "text", "line", "frame",
                               "signal", "budget", "limit", "rank", "score", "map", "entry", "symbol", "walker"};
        // 36 words, each paired with the 35 others, give 1,260 names. The test compares pointers,
        // which is enough because each word stands in the array once.
        for (const char* a : words)
            for (const char* b : words)
                if (a != b)
                    names.push_back(std::string(a) + "_" + b);
    }
    const std::string& name() { return names[rng() % names.size()]; }
    // Turns "parse_config" into "ParseConfig". The upper-case step is plain ASCII arithmetic, so
    // each part of the name has to begin with a letter from a to z.
    std::string camel(const std::string& snake) {
        std::string out;
        bool up = true;
        for (char c : snake) {
            if (c == '_') {
                up = true;
                continue;
            }
            out += up ? static_cast<char>(c - 'a' + 'A') : c;
            up = false;
        }
        return out;
    }
    // The logarithm of the median is the distribution's first parameter, so half of the files aim
    // for less than 5,000 bytes. About two thirds fall between 2,700 and 9,100; the clamp stops
    // the long tail at 80,000.
    std::size_t target_size() {
        std::lognormal_distribution<double> size(std::log(5'000.0), 0.6);
        return static_cast<std::size_t>(std::clamp(size(rng), 300.0, 80'000.0));
    }

    // Adds whole declarations until the target is reached, so a file ends slightly above its
    // target and never in the middle of a declaration. lang is the position of the extension in
    // generated_tree's exts, with 4 for Go, which alone needs a package line first.
    std::string file(int lang) {
        const std::size_t target = target_size();
        std::string out = lang == 4 ? "package gen\n\n" : "";
        while (out.size() < target) {
            // f is declared and g is called. Both come from the shared vocabulary, so a call
            // usually names something that other files define, which gives the ranking references
            // across files. Separate declarators are evaluated in order, which keeps the sequence
            // of draws fixed.
            const std::string f = name(), g = name(), a = name(), b = name();
            const std::string type = camel(name());
            switch (lang) {
                case 0:
                    out += "pub struct " + type + " {\n    value: u64,\n}\n\nimpl " + type + " {\n    pub fn " + f +
                           "(&self, " + a + ": u64) -> u64 {\n        let " + b + " = " + g + "(" + a +
                           ") + self.value;\n        " + b + "\n    }\n}\n\npub fn " + g + "_of(" + a + ": u64) -> u64 {\n    " +
                           f + "(" + a + ")\n}\n\n";
                    break;
                case 1:
                    out += "export interface " + type + " {\n  value: number;\n}\n\nexport function " + f + "(" + a +
                           ": number): number {\n  const " + b + " = " + g + "(" + a + ");\n  return " + b +
                           ";\n}\n\nexport class " + type + "Impl implements " + type + " {\n  value = 0;\n  " + f +
                           "Method(" + a + ": number): number {\n    return " + g + "(" + a + ");\n  }\n}\n\n";
                    break;
                case 2:
                    out += "export function " + type + "View(props: { " + a + ": number }) {\n  const " + b + " = " +
                           g + "(props." + a + ");\n  return <div className=\"" + f + "\">{" + b + "}</div>;\n}\n\n";
                    break;
                case 3:
                    out += "class " + type + ":\n    def " + f + "(self, " + a + "):\n        " + b + " = " + g + "(" +
                           a + ")\n        return " + b + "\n\n\ndef " + g + "_of(" + a + "):\n    return " + f +
                           "(" + a + ")\n\n\n";
                    break;
                default:
                    out += "type " + type + " struct {\n\tValue int\n}\n\nfunc (r *" + type + ") " + camel(f) + "(" + a +
                           " int) int {\n\t" + b + " := " + camel(g) + "(" + a + ")\n\treturn " + b +
                           " + r.Value\n}\n\n";
                    break;
            }
        }
        return out;
    }
};

// The temporary stream is closed when the statement ends, so the text has been handed to the
// system before the next file is begun.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

const fs::path& generated_tree() {
    // Declared before root because the lambda below puts the tree into it. Being static, it keeps
    // the tree until the program ends, and further calls return the same path.
    static mivo_testing::TempDir dir("mivo-bench-index");
    static const fs::path root = [] {
        const fs::path root = dir / "repo";
        Writer writer;
        // The order has to match the cases in Writer::file, or files would hold the text of
        // another language than their extension says.
        const char* exts[] = {".rs", ".ts", ".tsx", ".py", ".go"};
        // The .gitignore counts as one of the files: a tree of exactly the index's file limit
        // is indexed whole, and one file more would cut every walk short and keep the index
        // from trusting its watches.
        const std::size_t files = generated_files() - 1;
        write_file(root / ".gitignore", "build/\n*.gen.ts\n");
        for (std::size_t i = 0; i < files; ++i) {
            // 40 files to a mod folder and 50 mod folders to a pkg folder: file 4123 becomes
            // pkg2/mod103/file4123.py.
            const fs::path folder = root / ("pkg" + std::to_string(i / 2'000)) / ("mod" + std::to_string(i / 40));
            const int lang = static_cast<int>(i % 5);
            write_file(folder / ("file" + std::to_string(i) + exts[lang]), writer.file(lang));
            // Extra files on top of the count: two that the .gitignore patterns match and one in a
            // dependency folder. They give the index something to leave out, while bare_walk still
            // visits them. With 49,999 files this happens 125 times.
            if (i % 400 == 0) {
                write_file(folder / "build/out.rs", writer.file(0));
                write_file(folder / "skip.gen.ts", writer.file(1));
                write_file(folder / "node_modules/dep/index.js", writer.file(2));
            }
        }
        return root;
    }();
    return root;
}

// files, langs and bytes belong together by position, and load_tree adds to all three at once. The
// label ends the benchmark names and is also the key of the warm index, so two trees must not
// share one.
struct Tree {
    std::string label;
    fs::path root;
    std::vector<agent_index::Walked> files;
    std::vector<agent_index::Lang> langs;  // of the indexable files, by position in `files`
    std::vector<std::string> bytes;       // the indexable files' contents
    std::uint64_t total_bytes = 0;
};

// Keeps only files that have a known language and can be read within the index's size cap. The
// contents stay in memory for the whole program, so that parse_alone does no file access.
Tree load_tree(std::string label, const fs::path& root) {
    Tree tree{std::move(label), root, {}, {}, {}, 0};
    for (auto& file : agent_index::walk(root, std::chrono::steady_clock::now() + kNoLimit).files) {
        const auto lang = agent_index::lang_from_path(file.path);
        if (!lang)
            continue;
        auto bytes = platform::fs::read_file(root / file.path, agent_index::kMaxFileBytes);
        if (!bytes)
            continue;
        // Has to come before the next line, which moves the contents away.
        tree.total_bytes += bytes->size();
        tree.bytes.push_back(std::move(*bytes));
        tree.langs.push_back(*lang);
        tree.files.push_back(std::move(file));
    }
    return tree;
}

// The switch has no default, so a compiler can warn when a language is added to the enum without a
// grammar here. The final return is reached only by a value outside the enum.
const TSLanguage* grammar(agent_index::Lang lang) {
    switch (lang) {
        case agent_index::Lang::Rust: return tree_sitter_rust();
        case agent_index::Lang::TypeScript: return tree_sitter_typescript();
        case agent_index::Lang::Tsx: return tree_sitter_tsx();
        case agent_index::Lang::Python: return tree_sitter_python();
        case agent_index::Lang::Go: return tree_sitter_go();
    }
    return nullptr;
}

void set_sizes(benchmark::State& state, const Tree& tree) {
    state.counters["files"] = static_cast<double>(tree.files.size());
    state.counters["MB"] = static_cast<double>(tree.total_bytes) / 1e6;
}

// CPU time of every thread of the process, in ms.
double process_cpu_ms() {
    struct timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// CPU time can exceed wall time, since it adds up all threads: four threads busy for 100 ms use
// 400 ms of it.
struct Spent {
    double wall_ms = 0;
    double cpu_ms = 0;
};

// What the host pays for its first index of a root: open (no cache yet) and one update. The
// host keeps the index for the life of the process, so dropping it is not timed.
Spent cold_update(const Tree& tree) {
    PlainReader reader(tree.root);
    // A new folder on each call keeps the update cold; with a cache left by an earlier call there
    // would be little to parse.
    mivo_testing::TempDir cache_dir("mivo-bench-index-cache");
    // Declared outside the timed span, so the index is still alive when the clocks are read and is
    // destroyed only on return.
    std::optional<agent_index::Indexer> indexer;
    const double cpu = process_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    indexer.emplace(std::move(*agent_index::Indexer::open(tree.root, cache_dir.path())));
    benchmark::DoNotOptimize(indexer->update(kNoLimit, reader).parsed);
    const auto end = std::chrono::steady_clock::now();
    const Spent spent{std::chrono::duration<double, std::milli>(end - start).count(), process_cpu_ms() - cpu};
    // Has to come before the return, which removes the cache folder. It also keeps the background
    // write from running into whatever is measured next.
    agent_index::cache::wait_saved(indexer->cache_path());  // written off the request path
    return spent;
}

// The same bytes, already in memory, parsed on the same threads; trees made and dropped.
void parse_alone(const Tree& tree) {
    // The pool hands each call a parser that is used again for other files, so the language has to
    // be set for each file and not once per thread.
    agent_index::parse_pool().run(tree.bytes.size(), [&](std::size_t i, TSParser* parser) {
        ts_parser_set_language(parser, grammar(tree.langs[i]));
        TSTree* parsed =
            ts_parser_parse_string(parser, nullptr, tree.bytes[i].data(), static_cast<std::uint32_t>(tree.bytes[i].size()));
        benchmark::DoNotOptimize(parsed);
        // The tree belongs to the caller, and without this each pass would leak one tree per file.
        ts_tree_delete(parsed);
    });
}

void BM_ColdUpdate(benchmark::State& state, const Tree* tree) {
    // Hands over the time that cold_update measured, in seconds. Creating the folder and waiting
    // for the cache write are therefore not part of the result.
    for (auto _ : state)
        state.SetIterationTime(cold_update(*tree).wall_ms / 1000);
    set_sizes(state, *tree);
}

void BM_ParseAlone(benchmark::State& state, const Tree* tree) {
    for (auto _ : state)
        parse_alone(*tree);
    set_sizes(state, *tree);
}

// The two above one after the other, the order swapped every time, so that a change in what
// else the machine does falls on both alike: the median of the per-pair ratios, of the wall
// time and of the CPU time of all threads (the work done, which the machine's load hardly
// moves).
void BM_ColdVsParsePaired(benchmark::State& state, const Tree* tree) {
    std::vector<double> ratios, cpu_ratios;
    double cold_total = 0, parse_total = 0;
    bool cold_first = true;
    auto parse = [&] {
        const double cpu = process_cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        parse_alone(*tree);
        // The wall clock is read before the CPU clock, as in cold_update, so both halves of a pair
        // are measured alike.
        return Spent{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
                     process_cpu_ms() - cpu};
    };
    // Sorts in place and takes the middle value, so one disturbed pair does not move the result:
    // 1.3, 1.1, 1.2, 1.6 and 1.15 give 1.2. For an even number it takes the upper of the two
    // middle values, and the list must not be empty.
    auto median = [](std::vector<double>& values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    for (auto _ : state) {
        Spent cold, parsed;
        if (cold_first) {
            cold = cold_update(*tree);
            parsed = parse();
        } else {
            parsed = parse();
            cold = cold_update(*tree);
        }
        cold_first = !cold_first;
        cold_total += cold.wall_ms;
        parse_total += parsed.wall_ms;
        // The time shown for this benchmark is that of a whole pair. The comparison itself is in
        // the counters.
        state.SetIterationTime((cold.wall_ms + parsed.wall_ms) / 1000);
        ratios.push_back(cold.wall_ms / parsed.wall_ms);
        cpu_ratios.push_back(cold.cpu_ms / parsed.cpu_ms);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cold_ms"] = cold_total / n;
    state.counters["parse_ms"] = parse_total / n;
    state.counters["ratio"] = median(ratios);
    // main asks for this counter by name when it prints the CPU ratio.
    state.counters["cpu_ratio"] = median(cpu_ratios);
}

void BM_ParallelRead(benchmark::State& state, const Tree* tree) {
    for (auto _ : state) {
        // The same files on the same threads as the parsing, with the parser left unused.
        // load_tree has read these files before, so much of this may come from the system's file
        // cache and not from the disk.
        agent_index::parse_pool().run(tree->files.size(), [&](std::size_t i, TSParser*) {
            auto bytes = platform::fs::read_file(tree->root / tree->files[i].path, agent_index::kMaxFileBytes);
            benchmark::DoNotOptimize(bytes.has_value());
        });
    }
    set_sizes(state, *tree);
}

// One index per tree, complete, kept for the warm measurements.
std::map<std::string, std::shared_ptr<agent_index::SharedIndexer>>& warm_indexes() {
    static std::map<std::string, std::shared_ptr<agent_index::SharedIndexer>> indexes;
    return indexes;
}

mivo_testing::TempDir& warm_cache() {
    static mivo_testing::TempDir dir("mivo-bench-index-warm");
    return dir;
}

// The first call for a label builds the index with one full update, and later calls return that
// same one. Benchmarks call it before their loop, so the build is not timed. The reference stays
// valid because std::map does not move its elements.
agent_index::SharedIndexer& warm(const Tree& tree) {
    auto& slot = warm_indexes()[tree.label];
    if (!slot) {
        slot = *agent_index::shared(tree.root, warm_cache().path());
        PlainReader reader(tree.root);
        // Released on return. Callers take the same mutex themselves, so they have to call warm
        // first and lock afterwards.
        std::lock_guard lock(slot->mutex);
        slot->indexer.update(kNoLimit, reader);
    }
    return *slot;
}

// `walk`: the index stops watching, so every update walks the whole tree (what it does where
// watches cannot be had); run after the watched one, which it leaves without watches.
void warm_update_after_touch(benchmark::State& state, const Tree* tree, bool walk) {
    auto& index = warm(*tree);
    if (walk) {
        std::lock_guard lock(index.mutex);
        index.indexer.set_watching(false);
    }
    PlainReader reader(tree->root);
    std::int64_t stamp = 2'000'000'000;
    std::size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Goes through the files in turn and starts again at the first when there are fewer files
        // than iterations. The tree must hold at least one file, or the remainder would divide by
        // zero.
        const fs::path touched = tree->root / tree->files[next++ % tree->files.size()].path;
        // Only the file's times change, not its bytes, so the tree stays the one that the other
        // benchmarks measure.
        const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
        ++stamp;
        (void)::utimensat(AT_FDCWD, touched.c_str(), times, 0);
        state.ResumeTiming();
        // Taken inside the timed part and held to the end of the iteration, through the wait for
        // the cache write.
        std::lock_guard lock(index.mutex);
        benchmark::DoNotOptimize(index.indexer.update(kNoLimit, reader).parsed_now);
        state.PauseTiming();
        // Without the wait, the write started by this update could still be running during the
        // next timed update.
        agent_index::cache::wait_saved(index.indexer.cache_path());  // written off the request path
        state.ResumeTiming();
    }
}

void BM_WarmUpdateAfterTouch(benchmark::State& state, const Tree* tree) { warm_update_after_touch(state, tree, false); }
void BM_WarmUpdateAfterTouchWalked(benchmark::State& state, const Tree* tree) {
    warm_update_after_touch(state, tree, true);
}

// readdir and lstat of everything under the root, nothing else.
std::size_t bare_walk(const fs::path& dir) {
    // Counts each entry below dir but not dir itself; a folder that cannot be opened adds nothing.
    // The handle stays open during the recursion, so there is one open descriptor for each level
    // of depth.
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr)
        return 0;
    std::size_t seen = 0;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st{};
        // Looks the name up relative to the open folder, which saves resolving the full path
        // again. A symbolic link is counted but not followed, so a link back to a parent cannot
        // make the walk endless.
        if (::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        ++seen;
        if (S_ISDIR(st.st_mode))
            seen += bare_walk(dir / entry->d_name);
    }
    ::closedir(handle);
    return seen;
}

void BM_BareWalk(benchmark::State& state, const Tree* tree) {
    for (auto _ : state)
        benchmark::DoNotOptimize(bare_walk(tree->root));
}

void BM_RepoMap(benchmark::State& state, const Tree* tree) {
    auto& index = warm(*tree);
    PlainReader reader(tree->root);
    for (auto _ : state) {
        // One lock covers all three steps, so the ranking and the status that is rendered come
        // from the same state of the index.
        std::lock_guard lock(index.mutex);
        const auto status = index.indexer.update(kNoLimit, reader);
        const auto ranked = agent_index::rank::rank(index.indexer, agent_index::rank::now_ms());
        benchmark::DoNotOptimize(agent_index::render::repo_map(ranked, {}, 3'000, status).size());
    }
}

void BM_UpdateUnchanged(benchmark::State& state, const Tree* tree) {
    auto& index = warm(*tree);
    PlainReader reader(tree->root);
    // Locked once for the whole loop, so taking the lock is not part of an iteration.
    std::lock_guard lock(index.mutex);
    for (auto _ : state)
        benchmark::DoNotOptimize(index.indexer.update(kNoLimit, reader).parsed_now);
    // The index's count as it stands after the loop, not the difference over the loop. The index
    // is shared with the other benchmarks of this tree.
    state.counters["full_walks"] = static_cast<double>(index.indexer.full_walks());
}

// The two halves of the map on their own: ranking with the kept graph, and rendering.
void BM_RankOnly(benchmark::State& state, const Tree* tree) {
    auto& index = warm(*tree);
    std::lock_guard lock(index.mutex);
    for (auto _ : state)
        benchmark::DoNotOptimize(agent_index::rank::rank(index.indexer, agent_index::rank::now_ms()).files.size());
}

void BM_RenderOnly(benchmark::State& state, const Tree* tree) {
    auto& index = warm(*tree);
    std::lock_guard lock(index.mutex);
    // Status and ranking are made once, outside the loop, and the lock keeps the index as it was
    // when they were made. Only the rendering is timed.
    const auto status = index.indexer.status();
    const auto ranked = agent_index::rank::rank(index.indexer, agent_index::rank::now_ms());
    for (auto _ : state)
        benchmark::DoNotOptimize(agent_index::render::repo_map(ranked, {}, 3'000, status).size());
}

void BM_RefsPass(benchmark::State& state, const Tree* tree) {
    auto& index = warm(*tree);
    for (auto _ : state) {
        // Built anew in each iteration, so its allocations are part of the pass. The keys are
        // views of names that the index entries own, so the index must not be updated while the
        // map is in use. Counts of 2 and 3 for one name in two files add up to 5.
        std::unordered_map<std::string_view, std::uint32_t> counts;
        for (const auto& [path, entry] : index.indexer.files())
            for (const auto& [name, count] : entry->refs)
                counts[name] += count;
        benchmark::DoNotOptimize(counts.size());
    }
}

// Drops the path keys and keeps the entries, in the order of the index's files. Saving and
// encoding both start from this, so they work on the same content.
agent_index::cache::Snapshot snapshot_of(const agent_index::IndexFiles& files) {
    agent_index::cache::Snapshot out;
    for (const auto& [path, entry] : files)
        out.push_back(entry);
    return out;
}

void BM_CacheSave(benchmark::State& state, const Tree* tree) {
    auto& index = warm(*tree);
    mivo_testing::TempDir dir("mivo-bench-index-save");
    const fs::path path = agent_index::cache::cache_path(dir / "cache", tree->root);
    for (auto _ : state)
        benchmark::DoNotOptimize(agent_index::cache::save(path, index.indexer.root(), snapshot_of(index.indexer.files())));
    // Read after the loop, when the last save has left its file. MB here means a million bytes.
    state.counters["MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}

void BM_PlainWrite(benchmark::State& state, const Tree* tree) {
    auto& index = warm(*tree);
    // Encoded once before the loop, so only the writing is timed. BM_CacheSave makes its snapshot
    // inside the loop, so that work counts towards the cache's side of the ratio.
    const std::string bytes = agent_index::cache::encode(index.indexer.root().string(), snapshot_of(index.indexer.files()));
    mivo_testing::TempDir dir("mivo-bench-index-save");
    const fs::path path = dir / "plain.json", temp = dir / "plain.tmp";
    for (auto _ : state) {
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // write may accept fewer bytes than asked for, so the loop goes on from where the last
        // call stopped. An error, or a call that writes nothing, ends it.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::fsync(fd);
        ::close(fd);
        ::rename(temp.c_str(), path.c_str());
    }
}

void BM_CacheLoad(benchmark::State& state, const Tree* tree) {
    auto& index = warm(*tree);
    mivo_testing::TempDir dir("mivo-bench-index-load");
    const fs::path path = agent_index::cache::cache_path(dir / "cache", tree->root);
    (void)agent_index::cache::save(path, index.indexer.root(), snapshot_of(index.indexer.files()));
    for (auto _ : state)
        benchmark::DoNotOptimize(agent_index::cache::load(path, index.indexer.root()).size());
}

void BM_PlainRead(benchmark::State& state, const Tree* tree) {
    auto& index = warm(*tree);
    mivo_testing::TempDir dir("mivo-bench-index-load");
    // The same path and content as in BM_CacheLoad, so the two benchmarks differ only in what is
    // done with the bytes.
    const fs::path path = agent_index::cache::cache_path(dir / "cache", tree->root);
    (void)agent_index::cache::save(path, index.indexer.root(), snapshot_of(index.indexer.files()));
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::fs::read_file(path, std::size_t{1} << 31).has_value());
}

}  // namespace

int main(int argc, char** argv) {
    // Static so that the report function at the end can use it without a capture. The benchmarks
    // keep pointers to its elements, so all trees have to be added before the first registration;
    // a later push_back could move them.
    static std::vector<Tree> trees;
    trees.push_back(load_tree("generated", generated_tree()));
    // A variable that is set but empty counts as not set.
    if (const char* real = std::getenv("MIVO_BENCH_TREE"); real != nullptr && *real != '\0')
        trees.push_back(load_tree("real", real));

    std::vector<mivo_bench::Ratio> ratios;
    for (const Tree& tree : trees) {
        const std::string& l = tree.label;
        // `manual`: the benchmark times its iterations itself (only part of each is timed).
        auto add = [&](const std::string& name, void (*fn)(benchmark::State&, const Tree*), int iterations,
                       bool manual = false) {
            // The tree's label ends the name, as in "cold_update/generated". The ratios and the
            // report below look results up under these names.
            auto* b = benchmark::RegisterBenchmark((name + "/" + l).c_str(), fn, &tree)->Unit(benchmark::kMillisecond);
            if (manual)
                b->UseManualTime();
            else
                b->UseRealTime();
            // 0 leaves the number of iterations to the library. The long benchmarks get a fixed
            // number, which bounds how long a run takes.
            if (iterations > 0)
                b->Iterations(iterations);
        };
        add("cold_update", BM_ColdUpdate, 3, true);
        add("parse_alone", BM_ParseAlone, 3);
        add("cold_vs_parse_paired", BM_ColdVsParsePaired, 5, true);
        add("parallel_read", BM_ParallelRead, 3);
        add("warm_update_touch_one", BM_WarmUpdateAfterTouch, 20);
        add("bare_walk", BM_BareWalk, 0);
        add("repo_map", BM_RepoMap, 10);
        add("update_unchanged", BM_UpdateUnchanged, 10);
        add("rank_only", BM_RankOnly, 10);
        add("render_only", BM_RenderOnly, 10);
        add("refs_pass", BM_RefsPass, 0);
        add("cache_save", BM_CacheSave, 3);
        add("plain_write", BM_PlainWrite, 3);
        add("cache_load", BM_CacheLoad, 3);
        add("plain_read", BM_PlainRead, 3);
        // Last among the benchmarks that use the warm index, because it turns that index's watches
        // off for good. Placed earlier, it would make the updates after it walk the tree.
        add("warm_update_touch_one_walked", BM_WarmUpdateAfterTouchWalked, 20);
        ratios.push_back({"cold update vs parsing alone, " + l, "cold_update/" + l, "parse_alone/" + l});
        // No second benchmark is named here, because both sides were timed within the one
        // benchmark.
        ratios.push_back({"cold update vs parsing alone, interleaved pairs, " + l, "cold_vs_parse_paired/" + l, "",
                          false, true});
        ratios.push_back({"cold update vs parallel read, " + l, "cold_update/" + l, "parallel_read/" + l});
        ratios.push_back({"warm update (one file touched) vs bare walk, " + l, "warm_update_touch_one/" + l,
                          "bare_walk/" + l});
        ratios.push_back({"warm update without watches (walks the tree) vs bare walk, " + l,
                          "warm_update_touch_one_walked/" + l, "bare_walk/" + l});
        ratios.push_back({"repo map (update, rank, render 3000 tokens) vs one pass over refs, " + l, "repo_map/" + l,
                          "refs_pass/" + l});
        ratios.push_back({"cache save vs plain write of the same bytes, " + l, "cache_save/" + l, "plain_write/" + l});
        ratios.push_back({"cache load vs plain read of the same bytes, " + l, "cache_load/" + l, "plain_read/" + l});
    }
    return mivo_bench::run_benchmarks(argc, argv, std::move(ratios), [](const mivo_bench::RatioReporter& r) {
        std::printf("parse threads: %u\n", agent_index::parse_pool().width());
        for (const Tree& tree : trees) {
            const std::string& l = tree.label;
            const double files = static_cast<double>(tree.files.size());
            const double mb = static_cast<double>(tree.total_bytes) / 1e6;
            // A benchmark that was filtered out has no time, and its line is not printed. The test
            // against 0 protects the divisions: 50,000 files in 5,000 ms come out as 10,000
            // files/s.
            if (auto ms = r.time_of("cold_update/" + l); ms && *ms > 0)
                std::printf("cold update, %s: %.0f files/s, %.1f MB/s (%zu files, %.0f MB; goal 10000 files/s)\n",
                            l.c_str(), files / (*ms / 1000), mb / (*ms / 1000), tree.files.size(), mb);
            if (auto ms = r.time_of("parse_alone/" + l); ms && *ms > 0)
                std::printf("parsing alone, %s: %.0f files/s, %.1f MB/s\n", l.c_str(), files / (*ms / 1000),
                            mb / (*ms / 1000));
            if (auto cpu = r.counter_of("cold_vs_parse_paired/" + l, "cpu_ratio"))
                std::printf("cold update vs parsing alone, CPU time of all threads, interleaved pairs, %s: %.2f\n",
                            l.c_str(), *cpu);
            if (auto ms = r.time_of("warm_update_touch_one/" + l))
                std::printf("warm update, %s: %.1f ms (goal < 50 ms)\n", l.c_str(), *ms);
            if (auto ms = r.time_of("repo_map/" + l))
                std::printf("repo map, %s: %.1f ms (goal < 200 ms)\n", l.c_str(), *ms);
        }
    });
}
