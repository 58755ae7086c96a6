// An attachment of 50 MiB picked and an 8 MiB image read, each through the desktop's command
// dispatcher (a fake dialog answers the pick), against a bare read of the same bytes plus their
// Base64 encoding: the time, and the peak memory each adds while it runs.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include "desktop/files.hpp"
#include "harness.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/fs/file.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace fs = std::filesystem;

// Answers every open dialog with the one attachment.
class OneFileDialogs final : public desktop::Dialogs {
public:
    explicit OneFileDialogs(fs::path file) : file_(std::move(file)) {}
    void open_files(OpenFiles, Done done) override { done(Paths{file_}); }
    void save_file(SaveFile, Done done) override { done(Paths{}); }
    mivo::Result<void, std::string> allow_asset_file(const fs::path&) override { return {}; }

private:
    fs::path file_;
};

struct Files {
    mivo_testing::TempDir dir{"mivo-files-bench"};
    fs::path root = fs::canonical(dir.path());
    fs::path attachment = root / "attachment.bin";
    fs::path image = root / "image.png";
    desktop_test::Harness harness;
    Files() {
        std::string bytes(50u << 20, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
        std::ofstream(attachment, std::ios::binary) << bytes;
        std::ofstream(image, std::ios::binary) << bytes.substr(0, 8u << 20);
        harness.app->dialogs = std::make_shared<OneFileDialogs>(attachment);
        if (!harness.call("workspace_trust_set", {{"path", root.string()}, {"trust", true}}).ok) std::abort();
        if (!harness.call("workspace_open", {{"path", root.string()}}).ok) std::abort();
    }
    // The reply's length as the page would be handed it (not parsed here).
    std::size_t call(const std::string& command, nlohmann::json args) {
        std::promise<std::size_t> promise;
        auto future = promise.get_future();
        harness.dispatcher.dispatch(command, std::move(args), [&promise](bool ok, std::string reply) {
            promise.set_value(ok ? reply.size() : 0);
        });
        const std::size_t size = future.get();
        if (size == 0) std::abort();
        return size;
    }
};

// Made in main, so its folder is removed when the run ends.
Files* g_files = nullptr;
Files& files() { return *g_files; }

void bare(const fs::path& file) {
    auto bytes = platform::fs::read_file(file, 64u << 20);
    if (!bytes) std::abort();
    benchmark::DoNotOptimize(platform::crypto::encode_base64(*bytes));
}

void pick() {
    benchmark::DoNotOptimize(files().call("attachment_pick", {{"extensions", {"bin"}}}));
}
void read_image() {
    benchmark::DoNotOptimize(files().call("workspace_read_image", {{"path", "image.png"}}));
}

void BM_AttachmentPick(benchmark::State& state) {
    mivo_bench::run_pair(state, [] { bare(files().attachment); }, pick);
}
BENCHMARK(BM_AttachmentPick)->UseRealTime()->Iterations(8);

void BM_ReadImage(benchmark::State& state) {
    mivo_bench::run_pair(state, [] { bare(files().image); }, read_image);
}
BENCHMARK(BM_ReadImage)->UseRealTime()->Iterations(20);

// The process's resident size in KiB (/proc/self/statm), or -1 when it cannot be read.
long resident_kib() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = -1;
    if (!(in >> pages >> resident)) return -1;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// How far above the resident size before it the process rose while `work` ran, sampled every
// millisecond from another thread (the kernel's own peak misses memory mapped and unmapped in
// between); freed memory is handed back and the size let settle first, so reused pages count
// again. The least of three runs, in KiB.
long peak_extra_kib(const std::function<void()>& work) {
    long least = -1;
    for (int i = 0; i < 3; ++i) {
        // The command's last buffers are let go on the run time's threads after it answered:
        // wait until the resident size holds still.
        long before = -1;
        for (int settle = 0; settle < 40; ++settle) {
            ::malloc_trim(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const long now = resident_kib();
            if (before >= 0 && std::labs(now - before) < 1024) break;
            before = now;
        }
        before = resident_kib();
        if (before < 0) return -1;
        std::atomic<bool> done{false};
        std::atomic<long> peak{before};
        std::thread sampler([&] {
            while (!done.load()) {
                const long now = resident_kib();
                if (now > peak.load()) peak.store(now);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        work();
        const long after = resident_kib();
        done.store(true);
        sampler.join();
        const long extra = std::max(peak.load(), after) - before;
        if (least < 0 || extra < least) least = extra;
    }
    return least;
}

void print_memory(const mivo_bench::RatioReporter&) {
    struct Pair {
        const char* label;
        std::function<void()> subject, reference;
    };
    const Pair pairs[] = {
        {"attachment_pick 50 MiB / bare read + Base64 (x the peak extra memory)", pick, [] { bare(files().attachment); }},
        {"workspace_read_image 8 MiB / bare read + Base64 (x the peak extra memory)", read_image,
         [] { bare(files().image); }},
    };
    for (const Pair& p : pairs) {
        const long subject = peak_extra_kib(p.subject);
        const long reference = peak_extra_kib(p.reference);
        if (subject < 0 || reference <= 0) continue;  // no /proc here
        std::printf("ratio %s: %.2f (%ld KiB against %ld KiB)\n", p.label, static_cast<double>(subject) / reference,
                    subject, reference);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Files made;
    g_files = &made;
    return mivo_bench::run_benchmarks(
        argc, argv,
        {{"attachment_pick 50 MiB through the dispatcher / bare read + Base64 (x the time)", "BM_AttachmentPick", "", false,
          true},
         {"workspace_read_image 8 MiB through the dispatcher / bare read + Base64 (x the time)", "BM_ReadImage", "", false,
          true}},
        print_memory);
}
