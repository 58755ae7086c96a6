// A 100 MiB media file read through the window's media server in the byte ranges a player asks
// for (1 MiB each, one after another on one connection), against reading the same file in the
// same pieces.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "mivo_testing/temp_dir.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/asset_files.hpp"
#include "platform/shell/media_server.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = platform::http;

// 104,857,600 bytes, an exact multiple of kPiece. Both loops rely on that: 100 pieces, the last
// ending at the file's final byte.
constexpr std::uint64_t kSize = 100u << 20;
constexpr std::uint64_t kPiece = 1u << 20;

struct Media {
    mivo_testing::TempDir dir{"mivo-media-bench"};
    // canonical needs an existing folder, so dir is declared first. The resulting absolute path
    // serves both as the scope entry and as the path part of the URL.
    fs::path file = fs::canonical(dir.path()) / "film.mp4";
    Media() {
        std::string bytes(kSize, '\0');
        // Only the low eight bits are kept. i * 131 repeats every 256 bytes, and i >> 9 shifts the
        // pattern by one every 512: bytes 0 and 256 are 0, byte 512 is 1.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
        std::ofstream(file, std::ios::binary) << bytes;
    }
};

// Made in main, so its folder is removed when the run ends.
Media* g_media = nullptr;

void read_pieces(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::string piece(kPiece, '\0');
    std::uint64_t total = 0;
    for (std::uint64_t at = 0; at < kSize; at += kPiece) {
        // The offset advances by a whole piece whatever n is, so a short read is not made up for;
        // the total at the end then differs and the run aborts.
        const ssize_t n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(at));
        if (n <= 0) std::abort();
        total += static_cast<std::uint64_t>(n);
        benchmark::DoNotOptimize(piece.data());
    }
    ::close(fd);
    if (total != kSize) std::abort();
}

void BM_MediaRanges(benchmark::State& state) {
    platform::shell::asset_files::Scope scope;
    // The file is allowed before the server starts with this scope.
    if (!scope.allow(g_media->file)) std::abort();
    auto server = platform::shell::MediaServer::start(scope);
    if (!server) std::abort();
    platform::runtime::Runtime rt({.threads = 1, .blocking_threads = 1});
    http::ClientSettings settings;
    settings.direct = true;
    const http::Client client = http::Client::create(settings).value();
    const std::string url = (*server)->base() + g_media->file.native();
    auto ranges = [&] {
        std::uint64_t total = 0;
        for (std::uint64_t at = 0; at < kSize; at += kPiece) {
            http::Request request;
            request.method = "GET";
            request.url = url;
            // Both ends of an HTTP range are inclusive, hence the minus one: the second piece asks
            // for bytes=1048576-2097151.
            request.headers = {{"Range", "bytes=" + std::to_string(at) + "-" + std::to_string(at + kPiece - 1)}};
            auto transfer = client.start(std::move(request));
            if (!transfer) std::abort();
            // The transfer is passed as a parameter, so it lives in the coroutine's own frame; the
            // lambda captures nothing that could go away while it is suspended.
            total += rt.block_on([](http::Transfer t) -> boost::asio::awaitable<std::uint64_t> {
                std::uint64_t got = 0;
                auto head = co_await t.head();
                // Only 206 counts as a range being served. Any other answer, such as a 200 with
                // the whole file, adds 0 and makes the total check abort.
                if (!head.has_value() || head->status != 206) co_return 0;
                for (;;) {
                    auto chunk = co_await t.next_chunk();
                    if (!chunk.has_value() || !*chunk) break;
                    got += (*chunk)->size();
                }
                co_return got;
            }(std::move(transfer).value()));
        }
        if (total != kSize) std::abort();
    };
    mivo_bench::run_pair(state, [&] { read_pieces(g_media->file); }, ranges);
}
BENCHMARK(BM_MediaRanges)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    Media made;
    // BM_MediaRanges uses the pointer without a null test, so it is set before the benchmarks run,
    // and made outlives them.
    g_media = &made;
    return mivo_bench::run_benchmarks(
        argc, argv, {{"100 MiB media in 1 MiB ranges through the media server / read in the same pieces (x the time)",
                      "BM_MediaRanges", "", false, true}});
}
