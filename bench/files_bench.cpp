// An attachment of 50 MiB read and encoded the desktop's way, and an 8 MiB image read through the
// workspace, each against a bare read of the same bytes plus their Base64 encoding.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "agent_host/workspace/workspace.hpp"
#include "agent_sandbox/trust_store.hpp"
#include "desktop/files.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/fs/file.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace fs = std::filesystem;

struct Files {
    mivo_testing::TempDir dir{"mivo-files-bench"};
    fs::path attachment = fs::canonical(dir.path()) / "attachment.bin";
    fs::path image = fs::canonical(dir.path()) / "image.png";
    Files() {
        std::string bytes(50u << 20, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
        std::ofstream(attachment, std::ios::binary) << bytes;
        std::ofstream(image, std::ios::binary) << bytes.substr(0, 8u << 20);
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

void BM_AttachmentPick(benchmark::State& state) {
    const auto& f = files();
    mivo_bench::run_pair(state, [&] { bare(f.attachment); }, [&] {
        auto read = desktop::read_attachments({f.attachment}, 52'428'800);
        if (!read) std::abort();
        benchmark::DoNotOptimize(*read);
    });
}
BENCHMARK(BM_AttachmentPick)->UseRealTime()->Iterations(8);

void BM_ReadImage(benchmark::State& state) {
    const auto& f = files();
    agent_sandbox::TrustStore trust;
    agent_host::workspace::WorkspaceService service(trust);
    service.open(f.image.parent_path()).ignore();
    mivo_bench::run_pair(state, [&] { bare(f.image); }, [&] {
        auto image = service.read_image("image.png");
        if (!image) std::abort();
        benchmark::DoNotOptimize(agent_host::workspace::to_json(*image));
    });
}
BENCHMARK(BM_ReadImage)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    Files made;
    g_files = &made;
    return mivo_bench::run_benchmarks(argc, argv,
                                      {{"attachment_pick 50 MiB / bare read + Base64", "BM_AttachmentPick", "", false, true},
                                       {"workspace_read_image 8 MiB / bare read + Base64", "BM_ReadImage", "", false, true}});
}
