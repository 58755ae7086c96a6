// Journal lines per second: record() (stamp, number, keep, render with sorted keys, queue)
// plus the writer task's buffered writes, against writing the same bytes with one write(2)
// per line. The x_write_time counter is journal time per line over the reference's.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include <boost/asio/io_context.hpp>

#include "agent_host/journal/run_journal.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace {

using namespace agent_host::journal;

constexpr int kLines = 2000;
const Uuid kRun = *Uuid::parse("11111111-1111-4111-8111-111111111111");

Json sample(int i) {
    return Json{{"type", "tool_output_delta"},
                {"payload", {{"tool_call_id", "call_1"}, {"stream", "stdout"}, {"text", "line " + std::to_string(i) + " of output from a command\n"}}}};
}


void BM_WritePerLine(benchmark::State& state) {
    mivo_testing::TempDir dir("mivo-journal-bench");
    std::vector<std::string> lines;
    for (int i = 0; i < kLines; ++i) {
        Json stamped = sample(i);
        stamped["payload"]["run_id"] = kRun.to_string();
        stamped["seq"] = i + 1;
        lines.push_back(stamped.dump() + "\n");
    }
    for (auto _ : state) {
        std::string path = (dir / "reference.ndjson").string();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (const std::string& line : lines)
            benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_Journal(benchmark::State& state) {
    mivo_testing::TempDir dir("mivo-journal-bench");
    const Uuid conversation = Uuid::v4();
    int round = 0;
    for (auto _ : state) {
        // A fresh folder each round, so open() has nothing to read back.
        boost::asio::io_context io;
        auto journal = RunJournal::open(io.get_executor(), dir / ("run-journal-" + std::to_string(round++)));
        journal->begin(kRun, conversation);
        for (int i = 0; i < kLines; ++i)
            benchmark::DoNotOptimize(journal->record_value(kRun, sample(i)));
        journal.reset();
        io.run();  // the writer writes everything out and ends
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

}  // namespace

BENCHMARK(BM_WritePerLine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Journal)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(argc, argv,
        {{"journal / the same bytes with one write per line (x the time)", "BM_Journal", "BM_WritePerLine"}});
}
