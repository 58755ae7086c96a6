// The streaming writer against nlohmann on one event-shaped record: building an ordered
// value and dumping it (what the writer replaces), and dumping a prebuilt value (our
// iterative lossy dump against nlohmann's). Ratios are printed after the table.
#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace {

// The event both sides serialize. Its output is 40 lines with two quotes and a newline each, so a
// writer has 120 characters to escape there. 0.4375 is 7/16, which a double holds exactly.
struct Record {
    std::string run_id = "0d9c2b7e-5a7b-4f57-9d3e-3f1f2e8c9a10";
    std::string call_id = "toolu_01HZX3K9T8Q4W2B5N7M6";
    std::string name = "run_command";
    std::string output;
    std::uint64_t seq = 4711;
    double elapsed = 0.4375;
    bool is_error = false;

    Record() {
        for (int i = 0; i < 40; ++i)
            output += "src/module_" + std::to_string(i) + ".cpp:12: warning: unused variable \"x\" [-Wunused]\n";
    }
};

// One shared instance, so filling the output text happens once and all benchmarks see the same
// values.
const Record& record() {
    static const Record r;
    return r;
}

// Keys and their order mirror build_value(); change both together, or the two sides no longer do
// the same work. Each key() is followed by the value it names, and the last two end_object() calls
// close the payload and then the event.
void write_with_writer(platform::json::JsonWriter& w, const Record& r) {
    w.begin_object()
        .field("type", "tool_result")
        .key("payload")
        .begin_object()
        .field("run_id", r.run_id)
        .field("seq", r.seq)
        .field("tool_call_id", r.call_id)
        .field("name", r.name)
        .field("output", r.output)
        .field("is_error", r.is_error)
        .field("elapsed_s", r.elapsed)
        .key("tags")
        .begin_array()
        .string("shell")
        .string("build")
        .end_array()
        .end_object()
        .end_object();
}

// ordered_json keeps insertion order, where plain nlohmann::json would sort the keys, so the
// fields come out in the order write_with_writer() uses.
nlohmann::ordered_json build_value(const Record& r) {
    nlohmann::ordered_json payload;
    payload["run_id"] = r.run_id;
    payload["seq"] = r.seq;
    payload["tool_call_id"] = r.call_id;
    payload["name"] = r.name;
    payload["output"] = r.output;
    payload["is_error"] = r.is_error;
    payload["elapsed_s"] = r.elapsed;
    payload["tags"] = nlohmann::ordered_json::array({"shell", "build"});
    nlohmann::ordered_json event;
    event["type"] = "tool_result";
    // Moving hands the finished payload over without copying its tree and the long output text.
    event["payload"] = std::move(payload);
    return event;
}

void BM_Writer(benchmark::State& state) {
    const Record& r = record();
    std::string out;
    for (auto _ : state) {
        // clear() keeps the capacity, so later iterations write into memory the string already
        // owns.
        out.clear();
        platform::json::JsonWriter w(out);
        write_with_writer(w, r);
        benchmark::DoNotOptimize(out.data());
    }
    // out still holds the last record here, so its size is the bytes of one iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Writer);

void BM_NlohmannBuildAndDump(benchmark::State& state) {
    const Record& r = record();
    // Kept outside the loop because the dumped string dies with each iteration, while the byte
    // count is needed after it.
    std::size_t size = 0;
    for (auto _ : state) {
        // An indent of -1 gives compact text, false leaves non-ASCII characters unescaped, and
        // replace puts U+FFFD in place of invalid UTF-8 instead of throwing.
        std::string out = build_value(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_NlohmannBuildAndDump);

void BM_OurDumpOfValue(benchmark::State& state) {
    // Built before the loop, so only the dump is timed; BM_NlohmannDumpOfValue does the same with
    // an equal value.
    const auto value = build_value(record());
    std::string out;
    for (auto _ : state) {
        out.clear();
        platform::json::dump_to(out, value);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_OurDumpOfValue);

void BM_NlohmannDumpOfValue(benchmark::State& state) {
    const auto value = build_value(record());
    for (auto _ : state) {
        std::string out = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_NlohmannDumpOfValue);

// A small event of numbers and short texts, the common case of a run's stream.
void BM_WriterSmallEvent(benchmark::State& state) {
    const Record& r = record();
    std::string out;
    for (auto _ : state) {
        out.clear();
        platform::json::JsonWriter w(out);
        w.begin_object().field("type", "cost_update").key("payload").begin_object();
        // The writer carries its position between statements, so the chain can be split while the
        // payload object is still open.
        w.field("run_id", r.run_id).field("tokens_prompt", 1200).field("tokens_completion", 345);
        w.field("tokens_cache_read", 0).field("tokens_cache_write", 17).field("cost_usd_micros", r.seq);
        w.end_object().end_object();
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_WriterSmallEvent);

// Builds the same six payload fields in the same order as BM_WriterSmallEvent, with building the
// value counted as part of the cost.
void BM_NlohmannSmallEvent(benchmark::State& state) {
    const Record& r = record();
    for (auto _ : state) {
        nlohmann::ordered_json payload;
        payload["run_id"] = r.run_id;
        payload["tokens_prompt"] = 1200;
        payload["tokens_completion"] = 345;
        payload["tokens_cache_read"] = 0;
        payload["tokens_cache_write"] = 17;
        payload["cost_usd_micros"] = r.seq;
        nlohmann::ordered_json event;
        event["type"] = "cost_update";
        event["payload"] = std::move(payload);
        std::string out = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_NlohmannSmallEvent);

// A terminal frame's 512 KiB as an array of numbers: the table path against a number per
// byte through the same writer, and against nlohmann, each pair in one loop.
const std::string& frame_bytes() {
    // The lambda runs once, on the first call; afterwards all callers get the same bytes.
    static const std::string bytes = [] {
        std::string b(512 * 1024, '\0');
        std::uint32_t x = 12345;
        for (char& c : b) {
            // Unsigned arithmetic wraps modulo 2^32, and the fixed seed gives the same bytes in
            // every run. The first step yields 3554416254, whose top byte is 211. The top byte is
            // taken because the low bits of such a generator repeat after short periods.
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 24);
        }
        return b;
    }();
    return bytes;
}

void write_frame_per_number(std::string& out) {
    out.clear();
    platform::json::JsonWriter w(out);
    w.begin_array();
    // Where char is signed, the byte 211 would be read as -45; the cast keeps the numbers within 0
    // to 255.
    for (char c : frame_bytes()) w.number(static_cast<unsigned char>(c));
    w.end_array();
    benchmark::DoNotOptimize(out.data());
}

void write_frame_by_table(std::string& out) {
    out.clear();
    platform::json::JsonWriter w(out);
    w.byte_array(frame_bytes());
    benchmark::DoNotOptimize(out.data());
}

// The per-number form is the reference and the table form the subject. The buffers live outside
// the lambdas, so the last text of each can be compared afterwards, and a difference marks the
// benchmark as failed rather than reporting a speed for unequal output.
void BM_ByteArrayVsPerNumber(benchmark::State& state) {
    std::string a, b;
    mivo_bench::run_pair(state, [&] { write_frame_per_number(a); }, [&] { write_frame_by_table(b); });
    if (a != b) state.SkipWithError("different text");
}
BENCHMARK(BM_ByteArrayVsPerNumber)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ByteArrayVsNlohmann(benchmark::State& state) {
    std::string ours;
    auto nlohmann_dump = [] {
        const std::string& bytes = frame_bytes();
        // Going through uint8_t makes the elements the numbers 0 to 255. Copying the bytes and
        // building the array are inside the lambda, so the reference covers them as well as the
        // dump.
        nlohmann::json array(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        std::string text = array.dump();
        benchmark::DoNotOptimize(text.data());
    };
    mivo_bench::run_pair(state, nlohmann_dump, [&] { write_frame_by_table(ours); });
}
BENCHMARK(BM_ByteArrayVsNlohmann)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The first three rows divide two separately run benchmarks. The last two leave the second
    // name empty and set the final flag, because each of those benchmarks times both sides itself
    // through run_pair().
    return mivo_bench::run_benchmarks(argc, argv,
        {{"writer vs nlohmann build+dump (x faster)", "BM_Writer", "BM_NlohmannBuildAndDump", true},
         {"writer vs nlohmann build+dump, small event (x faster)", "BM_WriterSmallEvent", "BM_NlohmannSmallEvent", true},
         {"our dump vs nlohmann dump (x faster)", "BM_OurDumpOfValue", "BM_NlohmannDumpOfValue", true},
         {"512 KiB frame: byte array vs a number per byte (x faster)", "BM_ByteArrayVsPerNumber", "", true, true},
         {"512 KiB frame: byte array vs nlohmann array dump (x faster)", "BM_ByteArrayVsNlohmann", "", true, true}});
}
