/*
 * Builds the tree on the first call of tree() and returns the same path from then on. The size
 * comes from tree_files(), and the folder's index decides which special files it gets, so their
 * share stays the same at larger sizes. The temporary folder is a static too, and keeps the files
 * in place until the process ends.
 */
#pragma once
// The generated repository the search benchmarks share: about 70,000 files in 5,000 folders
// with nested .gitignore files, heavy folders (node_modules, build), binary and oversized
// files; MIVO_BENCH_TREE_FILES scales it. Made once per process in a temporary folder.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "mivo_testing/command_output.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace mivo_bench {

namespace fs = std::filesystem;

// Text that is not a number gives 0, which leaves one folder with its special files and no
// generated sources.
inline std::size_t tree_files() {
    const char* env = std::getenv("MIVO_BENCH_TREE_FILES");
    return env ? std::strtoull(env, nullptr, 10) : 70000;
}

inline const fs::path& tree() {
    static mivo_testing::TempDir dir("mivo-bench-tree");
    static const fs::path root = [] {
        const fs::path root = dir / "repo";
        fs::create_directories(root);
        mivo_testing::command_output("git init -q '" + root.string() + "'");
        // A fixed seed gives the same words and line counts on every run, so results can be
        // compared.
        std::mt19937 rng(7);
        const std::size_t files = tree_files();
        // 70,000 files give 5,000 folders of 14. The minimum of 1 keeps the division below from
        // dividing by zero.
        const std::size_t folders = std::max<std::size_t>(files / 14, 1);
        const char* words[] = {"alpha", "beta", "gamma", "delta", "TODO", "fn", "return", "struct", "Ünïcode",
                               "parse_config", "value", "error", "handler", "let", "const", "impl"};
        std::string line;
        auto write_file = [](const fs::path& p, const std::string& text) {
            fs::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary) << text;
        };
        for (std::size_t d = 0; d < folders; ++d) {
            fs::path folder = root / ("pkg" + std::to_string(d % 50)) / ("mod" + std::to_string(d));
            if (d % 10 == 0) write_file(folder / ".gitignore", "*.gen\nbuild/\n");
            for (std::size_t f = 0; f < files / folders; ++f) {
                std::string text;
                const std::size_t lines = 200 + rng() % 400;
                for (std::size_t l = 0; l < lines; ++l) {
                    line.clear();
                    for (int w = 0; w < 8; ++w) {
                        line += words[rng() % std::size(words)];
                        line += ' ';
                    }
                    text += line + std::to_string(l) + "\n";
                }
                const char* ext = f % 3 == 0 ? ".rs" : f % 3 == 1 ? ".ts" : ".gen";
                write_file(folder / ("file" + std::to_string(f) + ext), text);
            }
            if (d % 25 == 0) write_file(folder / "node_modules/dep/index.js", "TODO dependency\n");
            if (d % 25 == 1) write_file(folder / "build/out.rs", "TODO built\n");
            if (d % 100 == 2) write_file(folder / "blob.bin", std::string("TODO\0\x01\x02", 7) + std::string(4096, 'x'));
            // Puts the match behind a single line of 6 MiB.
            if (d % 500 == 3) write_file(folder / "huge.txt", std::string(6 << 20, 'a') + "\nTODO\n");
        }
        return root;
    }();
    return root;
}

}  // namespace mivo_bench
