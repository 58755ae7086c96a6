// Importing marketplaces: unpacking a repository archive of a real tree (files of this
// machine's /usr/include and /usr/share, about 50 MiB compressed) against GNU tar unpacking the
// same bytes; refusing a gzip bomb against inflating it whole; and reading a marketplace at
// its limits against plainly reading the same files.

#include <archive.h>

#include <cstdlib>
#include <fstream>

#include <benchmark/benchmark.h>

#include "agent_instructions/marketplace_archive.hpp"
#include "agent_instructions/marketplace_sources.hpp"
#include "mivo_testing/tar_gz.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace fs = std::filesystem;
namespace archive = agent_instructions::archive;

// 50ull << 20 is 52,428,800 bytes. The walk compares four times this, 209,715,200, with the
// unpacked byte count; the compressed size is not looked at while files are being gathered.
constexpr std::uint64_t kArchiveTarget = 50ull << 20;

// The same archive is kept twice, in memory for extract_tar_gz and on disk for the tar command, so
// both sides unpack identical bytes. dir is declared first because the constructor body writes
// into it.
struct RealTree {
    mivo_testing::TempDir dir{"marketplace-bench"};
    std::string bytes;
    fs::path file;
    std::size_t files = 0;
    std::uint64_t unpacked = 0;
    RealTree() {
        mivo_testing::TarGz tar;
        std::string content;
        // Text compresses about five times: stop the source tree well before the archive would
        // pass its target, then fill the rest with the shared libraries' bytes.
        for (const char* root : {"/usr/include", "/usr/share", "/usr/lib/x86_64-linux-gnu"}) {
            std::error_code ec;
            // The byte budget is shared by the three roots, so once it is spent the later ones add
            // nothing. With the error_code overloads a root that can't be opened yields the end
            // iterator and is passed over, and a failed increment ends that root's walk instead of
            // throwing.
            for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
                 it != end && unpacked < 4 * kArchiveTarget; it.increment(ec)) {
                // is_regular_file follows links, so a link to a file passes it and has to be
                // turned away by is_symlink.
                if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
                const auto size = it->file_size(ec);
                // A file of exactly 1 MiB is still taken. Since the budget is tested before each
                // file, this cap also bounds how far the last one can overshoot it.
                if (ec || size > (1u << 20)) continue;
                std::ifstream in(it->path(), std::ios::binary);
                content.assign(std::istreambuf_iterator<char>(in), {});
                tar.file("repo-main" + it->path().string(), content);
                unpacked += content.size();
                ++files;
            }
        }
        bytes = tar.finish();
        file = dir.write("repo.tar.gz", bytes);
    }
};

RealTree& tree() {
    // Built on the first call, which BM_Extract_vs_Tar makes before its loop, and kept until the
    // process exits.
    static RealTree t;
    return t;
}

// Limits for a real tree: 4 GiB of content and 8 GiB inflated, against roughly 200 MiB gathered by
// RealTree. BM_RefuseBomb passes no limits and so runs with the extractor's defaults.
archive::ArchiveLimits roomy() {
    archive::ArchiveLimits limits;
    limits.max_entries = 1'000'000;
    limits.max_total_bytes = 1ull << 32;
    limits.max_inflated_bytes = 1ull << 33;
    return limits;
}

void BM_Extract_vs_Tar(benchmark::State& state) {
    RealTree& t = tree();
    const fs::path out = t.dir / "out";
    // mkdir is part of the command because the body deletes the output folder first and tar -C
    // needs an existing one.
    const std::string tar_command =
        "mkdir -p '" + out.string() + "' && tar -xzf '" + t.file.string() + "' -C '" + out.string() + "' --strip-components=1";
    {
        mivo_bench::run_pair(
            state,
            [&] {
                // Each body starts by deleting what the previous one left, so both unpack into an
                // absent folder and both carry the cost of the deletion.
                fs::remove_all(out);
                if (std::system(tar_command.c_str()) != 0) state.SkipWithError("tar failed");
            },
            [&] {
                fs::remove_all(out);
                auto n = archive::extract_tar_gz(t.bytes, out, roomy());
                if (!n.has_value()) state.SkipWithError(archive::message(n.error()).c_str());
            });
    }
    state.counters["archive_mib"] = static_cast<double>(t.bytes.size()) / (1 << 20);
    state.counters["unpacked_mib"] = static_cast<double>(t.unpacked) / (1 << 20);
    state.counters["files"] = static_cast<double>(t.files);
    fs::remove_all(out);
}

const std::string& bomb() {
    // One entry of 2,147,483,648 zero bytes, compressed once and shared by both bomb benchmarks.
    static const std::string bytes = mivo_testing::TarGz().zeros("bomb/zeros", 2ull << 30).finish();
    return bytes;
}

void BM_RefuseBomb(benchmark::State& state) {
    mivo_testing::TempDir dir{"marketplace-bench"};
    bomb();  // built before the timing starts
    for (auto _ : state) {
        auto n = archive::extract_tar_gz(bomb(), dir / "out");
        // The expected outcome here is an error; a value means the limits let the bomb through.
        if (n.has_value()) state.SkipWithError("the bomb was unpacked");
        n.ignore();
    }
    state.counters["bomb_kib"] = static_cast<double>(bomb().size()) / 1024;
}

// The reference: libarchive inflating the same bytes to the end, nothing written.
void BM_InflateBomb(benchmark::State& state) {
    std::vector<char> buffer(1 << 15);
    for (auto _ : state) {
        // The struct keyword is needed: in this namespace plain archive names the alias for
        // agent_instructions::archive, not libarchive's type.
        struct archive* a = archive_read_new();
        archive_read_support_filter_gzip(a);
        // The raw format presents the inflated stream as a single entry without parsing tar
        // headers, so the read loop covers the stream to its end.
        archive_read_support_format_raw(a);
        archive_read_open_memory(a, bomb().data(), bomb().size());
        struct archive_entry* entry = nullptr;
        // The header has to be read before any data. The loop stops on 0 at the end of the data
        // and on a negative error code alike.
        if (archive_read_next_header(a, &entry) == ARCHIVE_OK)
            while (archive_read_data(a, buffer.data(), buffer.size()) > 0) {
            }
        archive_read_free(a);
    }
}

// Each plugin has 30 skills of 10 files, 20 rules, 50 commands and one .mcp.json, 371 files. Forty
// plugins and the listing make 14,841.
struct Marketplace {
    mivo_testing::TempDir dir{"marketplace-bench"};
    std::vector<fs::path> files;
    Marketplace() {
        nlohmann::json listing = {{"name", "bench"}, {"plugins", nlohmann::json::array()}};
        const std::string text(1024, 't');
        for (int p = 0; p < 40; ++p) {
            const std::string slug = "p" + std::to_string(p);
            // The source is relative to the folder m, so it must match the base path the files are
            // written under: ./plugins/p0 stands for m/plugins/p0/.
            listing["plugins"].push_back({{"name", slug}, {"source", "./plugins/" + slug}});
            const std::string base = "m/plugins/" + slug + "/";
            for (int s = 0; s < 30; ++s) {
                const std::string skill = base + "skills/s" + std::to_string(s) + "/";
                add(skill + "SKILL.md", "---\nname: s" + std::to_string(s) + "\n---\n" + text);
                for (int f = 0; f < 9; ++f) add(skill + "ref/f" + std::to_string(f) + ".md", text);
            }
            for (int r = 0; r < 20; ++r) add(base + "rules/r" + std::to_string(r) + ".md", text);
            for (int c = 0; c < 50; ++c) add(base + "commands/c" + std::to_string(c) + ".md", text);
            add(base + ".mcp.json", R"({"mcpServers":{"db":{"command":"db","env":{"TOKEN":"x"}}}})");
        }
        // Written last, as the loop above fills the plugin array.
        add("m/.claude-plugin/marketplace.json", listing.dump());
    }
    // Records every path written, so BM_PlainRead opens the whole set without walking the folder.
    void add(const std::string& rel, const std::string& text) { files.push_back(dir.write(rel, text)); }
};

Marketplace& market() {
    static Marketplace m;
    return m;
}

void BM_ReadSource(benchmark::State& state) {
    for (auto _ : state) {
        auto listing = agent_instructions::marketplace::sources::read_source(market().dir / "m");
        // 40 must stay equal to the number of plugins the Marketplace constructor writes.
        if (!listing.has_value() || listing->plugins.size() != 40) state.SkipWithError("not read");
        benchmark::DoNotOptimize(listing);
    }
    state.counters["files"] = static_cast<double>(market().files.size());
}

void BM_PlainRead(benchmark::State& state) {
    std::string buffer;
    for (auto _ : state)
        for (const auto& file : market().files) {
            std::ifstream in(file, std::ios::binary);
            buffer.assign(std::istreambuf_iterator<char>(in), {});
            benchmark::DoNotOptimize(buffer);
        }
}

// Wall time is needed because tar works in a child process, whose CPU time is not counted for the
// benchmark thread.
BENCHMARK(BM_Extract_vs_Tar)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RefuseBomb)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InflateBomb)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadSource)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

}  // namespace

// The first row leaves the second benchmark name empty since BM_Extract_vs_Tar measures both sides
// itself through run_pair. The other rows divide one benchmark by another.
int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(
        argc, argv,
        {{"extract_tar_gz / GNU tar -xzf, same archive", "BM_Extract_vs_Tar", "", false, true},
         {"refusing a 2 GiB gzip bomb / inflating it whole", "BM_RefuseBomb", "BM_InflateBomb"},
         {"read_source at the limits / plain reads of its files", "BM_ReadSource", "BM_PlainRead"}});
}
