// Engine program install and in-app update apply, each against the download they cannot do
// without, from a TLS loopback server:
//   - engine install of a 100 MB archive (one incompressible member) against downloading it and
//     hashing it with SHA-256 alone (goal: at most 1.2x); and the install's peak resident memory
//     above where it started, against the archive plus the member (what holding both at once
//     takes), beside the download's alone;
//   - update apply (download to the cache folder, signature check, unpack over the programs)
//     against downloading and verifying the same signed 100 MB release alone.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "desktop/engine_install.hpp"
#include "mivo_testing/archive_host.hpp"
#include "mivo_testing/tar_gz.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/updater/updater.hpp"
#include "ratio_reporter.hpp"

namespace {

constexpr std::size_t kMember = 100u << 20;

std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(out.data() + i, &word, 8);
    }
    return out;
}

std::uint64_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

struct Fixture {
    mivo_testing::ArchiveHost server{true};
    mivo_testing::TempDir dir{"mivo-engine-bench"};
    platform::runtime::Runtime runtime;
    platform::http::ClientSettings http;
    std::string archive_digest;
    std::size_t archive_size = 0;
    std::string public_key;
    std::string release_signature;

    Fixture() {
        http.ca_bundle = server.ca_bundle();
        mivo_testing::TarGz engine;
        engine.file("package/claude", random_bytes(kMember, 1));
        std::string archive = engine.finish();
        platform::crypto::Sha256Hasher hasher;
        hasher.update(archive);
        archive_digest = hasher.finish_hex();
        archive_size = archive.size();
        server.serve("/engine.tgz", mivo_testing::ArchiveReply::archive(std::move(archive)));

        mivo_testing::TarGz release;
        release.file("tessik", random_bytes(kMember / 2, 2)).file("mivo-desktop", random_bytes(kMember / 2, 3));
        const std::string release_file = release.finish();
        const auto data = dir.write("release.tar.gz", release_file);
        const std::string keys = "minisign -G -W -p '" + (dir / "k.pub").string() + "' -s '" + (dir / "k.sec").string() +
                                 "' >/dev/null 2>&1";
        const std::string sign = "minisign -S -s '" + (dir / "k.sec").string() + "' -m '" + data.string() + "' -x '" +
                                 (dir / "release.sig").string() + "' >/dev/null 2>&1";
        if (std::system(keys.c_str()) != 0 || std::system(sign.c_str()) != 0) {
            std::fprintf(stderr, "minisign is missing (scripts/debian-packages.txt)\n");
            std::exit(1);
        }
        public_key = dir.read("k.pub");
        release_signature = dir.read("release.sig");
        server.serve("/release.tar.gz", mivo_testing::ArchiveReply::archive(release_file));
        std::filesystem::create_directories(dir / "programs");
    }

    // Downloads `path` and hashes it, keeping nothing.
    void download_and_hash(const std::string& path) {
        runtime.block_on([this, path]() -> boost::asio::awaitable<void> {
            auto client = platform::http::Client::create(http);
            auto opened = co_await platform::updater::open_https(*client, server.base_url() + path, "");
            if (!opened) std::abort();
            platform::crypto::Sha256Hasher hasher;
            while (true) {
                auto chunk = co_await opened->transfer.next_chunk();
                if (!chunk) std::abort();
                if (!*chunk) break;
                hasher.update(**chunk);
            }
            benchmark::DoNotOptimize(hasher.finish_hex());
        }());
    }

    void install_engine() {
        auto installed = runtime.block_on(desktop::engine_install::fetch_and_install(
            runtime, http, server.base_url() + "/engine.tgz", "package/claude", archive_digest,
            dir / "engines" / "claude-agent" / "claude", {}));
        if (!installed) std::abort();
    }

    platform::updater::Updater updater() {
        platform::updater::UpdaterConfig config;
        config.current_version = "1.0.0";
        config.public_key = public_key;
        config.endpoints = {server.base_url() + "/check"};
        config.arch = "x86_64";
        config.http = http;
        config.cache_dir = dir / "cache";
        auto made = platform::updater::Updater::create(std::move(config));
        if (!made) std::abort();
        return std::move(*made);
    }

    platform::updater::UpdateHandle release() const {
        return {"2.0.0", std::nullopt, std::nullopt, server.base_url() + "/release.tar.gz", release_signature};
    }

    // What update_apply does once a release is offered.
    void apply_update() {
        auto up = updater();
        auto file = runtime.block_on(up.download(release(), {}, {}));
        if (!file || !platform::updater::install_dir_release(*file, dir / "programs")) std::abort();
        std::filesystem::remove(*file);
    }

    void download_and_verify() {
        auto up = updater();
        auto file = runtime.block_on(up.download(release(), {}, {}));
        if (!file) std::abort();
        std::filesystem::remove(*file);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_EngineInstall_vs_DownloadHash(benchmark::State& state) {
    Fixture& f = fixture();
    mivo_bench::run_pair(state, [&] { f.download_and_hash("/engine.tgz"); }, [&] { f.install_engine(); });
}

// Peak resident memory of `run` above the resident size it started from, in MB.
double peak_extra_mb(const std::function<void()>& run) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const std::uint64_t before = status_kib("VmRSS:");
    run();
    return static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
}

// Peak resident memory of one install above the resident size it started from. The loopback
// server's copy of the reply it sends is part of it; the download alone shows how much.
void BM_EngineInstallPeakMemory(benchmark::State& state) {
    Fixture& f = fixture();
    double extra_mb = 0;
    double download_mb = 0;
    for (auto _ : state) {
        extra_mb = peak_extra_mb([&] { f.install_engine(); });
        download_mb = peak_extra_mb([&] { f.download_and_hash("/engine.tgz"); });
    }
    const double held_mb = static_cast<double>(f.archive_size + kMember) / (1024.0 * 1024.0);
    state.counters["peak_extra_mb"] = extra_mb;
    state.counters["download_peak_extra_mb"] = download_mb;
    state.counters["archive_plus_member_mb"] = held_mb;
    state.counters["ratio"] = extra_mb / held_mb;
}

void BM_UpdateApply_vs_DownloadVerify(benchmark::State& state) {
    Fixture& f = fixture();
    mivo_bench::run_pair(state, [&] { f.download_and_verify(); }, [&] { f.apply_update(); });
}

BENCHMARK(BM_EngineInstall_vs_DownloadHash)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_EngineInstallPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UpdateApply_vs_DownloadVerify)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(
        argc, argv,
        {{"engine install of a 100 MB archive / download + SHA-256 alone (goal <= 1.2)",
          "BM_EngineInstall_vs_DownloadHash", "", false, true},
         {"update apply of a 100 MB release / download + signature check alone", "BM_UpdateApply_vs_DownloadVerify",
          "", false, true}},
        [](const mivo_bench::RatioReporter& r) {
            const auto extra = r.counter_of("BM_EngineInstallPeakMemory", "peak_extra_mb");
            const auto held = r.counter_of("BM_EngineInstallPeakMemory", "archive_plus_member_mb");
            const auto download = r.counter_of("BM_EngineInstallPeakMemory", "download_peak_extra_mb");
            if (extra && held && download)
                std::printf("ratio engine install peak resident memory / archive + member: %.2f (%.0f MB / %.0f MB; "
                            "the download alone: %.0f MB)\n",
                            *extra / *held, *extra, *held, *download);
        });
}
