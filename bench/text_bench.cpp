// The incremental UTF-8 decoder against plain copying of the same bytes in the same 4 KiB
// pieces (the lower bound: a decoder must at least copy). Three inputs: ASCII source text,
// mixed-script text, and mixed text with a bad byte every ~200 bytes. Ratios follow the table.
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "platform/text/utf8.hpp"

namespace {

// Times piecewise copying, piecewise decoding and whole-input character counting over three cached
// inputs, chosen by the benchmark argument. Copy and decoder append the same pieces to a string
// reserved before the loop, and main divides their times for equal arguments. The character count
// has no ratio and shows only in the table.
constexpr std::size_t kInputBytes = 1 << 20;
constexpr std::size_t kPiece = 4096;

std::string make_input(int kind) {
    const char* ascii = "    for (std::size_t i = 0; i < lines.size(); ++i) out += lines[i];  // copy\n";
    // The literal is split after \x9F because a hex escape takes in every hex digit that follows,
    // and the "e" is one.
    const char* mixed = "Gr\xC3\xBC\xC3\x9F" "e, \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80 caf\xC3\xA9 "
                        "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 plain words here\n";
    std::string out;
    while (out.size() < kInputBytes)
        out += kind == 0 ? ascii : mixed;
    // Gives all inputs one size. The mixed line has 57 bytes, so 18,396 lines and 4 bytes fit, and
    // the cut falls just after a whole "ü".
    out.resize(kInputBytes);
    if (kind == 2) {
        std::mt19937 rng(3);
        // Steps are 150 to 249 bytes, and the new byte is 0x80 to 0xFF, never ASCII. The fixed
        // seed damages the same places in every run.
        for (std::size_t i = 0; i < out.size(); i += 150 + rng() % 100)
            out[i] = static_cast<char>(0x80 | (rng() & 0x7F));
    }
    return out;
}

const std::string& input(int kind) {
    // Built once, on the first call, which each benchmark makes before its timed loop.
    static const std::string inputs[3] = {make_input(0), make_input(1), make_input(2)};
    return inputs[kind];
}

void BM_Memcpy(benchmark::State& state) {
    const std::string& in = input(static_cast<int>(state.range(0)));
    std::string out;
    out.reserve(in.size());
    for (auto _ : state) {
        out.clear();
        for (std::size_t i = 0; i < in.size(); i += kPiece)
            out.append(in.data() + i, std::min(kPiece, in.size() - i));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_Decoder(benchmark::State& state) {
    const std::string& in = input(static_cast<int>(state.range(0)));
    std::string out;
    out.reserve(in.size() * 2);
    for (auto _ : state) {
        out.clear();
        platform::text::Utf8Decoder decoder;
        // Pieces can end inside a character: the cut at byte 16384 of the mixed text separates the
        // two bytes of "é", so the decoder has to carry state between calls.
        for (std::size_t i = 0; i < in.size(); i += kPiece)
            decoder.feed_into(out, std::string_view(in).substr(i, kPiece));
        decoder.finish_into(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_CharCount(benchmark::State& state) {
    const std::string& in = input(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::text::char_count(in));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Decoder)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_CharCount)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(argc, argv,
        {{"decoder / memcpy, ascii (x the time of a copy)", "BM_Decoder/0", "BM_Memcpy/0"},
         {"decoder / memcpy, mixed (x the time of a copy)", "BM_Decoder/1", "BM_Memcpy/1"},
         {"decoder / memcpy, mixed with bad bytes (x the time of a copy)", "BM_Decoder/2", "BM_Memcpy/2"}});
}
