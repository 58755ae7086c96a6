// The run journal's costs, each paired with a reference in one loop: recording lines, and
// what a reader attaching to a long run makes recorders wait.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include <boost/asio/io_context.hpp>

#include "agent_host/journal/run_journal.hpp"
#include "platform/json/json.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace {

using namespace agent_host::journal;

constexpr int kLines = 2000;
const Uuid kRun = *Uuid::parse("11111111-1111-4111-8111-111111111111");

Json sample(int i) {
    return Json{{"type", "tool_output_delta"},
                {"payload", {{"tool_call_id", "call_1"}, {"stream", "stdout"}, {"text", "line " + std::to_string(i) + " of output from a command\n"}}}};
}


// The same events stamped, rendered and written with one write(2) per line, against the
// journal's record() plus its writer, in one loop.
void BM_Journal(benchmark::State& state) {
    mivo_testing::TempDir dir("mivo-journal-bench");
    const Uuid conversation = Uuid::v4();
    int round = 0;
    auto reference = [&] {
        std::string path = (dir / "reference.ndjson").string();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (int i = 0; i < kLines; ++i) {
            Json stamped = sample(i);
            stamped["payload"]["run_id"] = kRun.to_string();
            stamped["seq"] = i + 1;
            std::string line = platform::json::dump(stamped) + "\n";
            benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        }
        ::close(fd);
    };
    auto journal_run = [&] {
        // A fresh folder each round, so open() has nothing to read back.
        boost::asio::io_context io;
        auto journal = RunJournal::open(io.get_executor(), dir / ("run-journal-" + std::to_string(round++)));
        journal->begin(kRun, conversation);
        for (int i = 0; i < kLines; ++i)
            benchmark::DoNotOptimize(journal->record_value(kRun, sample(i)));
        journal.reset();
        io.run();  // the writer writes everything out and ends
    };
    mivo_bench::run_pair(state, reference, journal_run);
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_Journal)->Unit(benchmark::kMillisecond)->UseRealTime();

// record() of another run while attach() reads a run of 100k events, against the same
// records with nobody attaching: what attach makes every pump wait.
void BM_RecordDuringAttach(benchmark::State& state) {
    constexpr int kKept = 100000;
    constexpr int kRecords = 2000;
    mivo_testing::TempDir dir("mivo-journal-bench");
    boost::asio::io_context io;
    JournalSettings settings;
    settings.max_events = kKept;
    auto journal = RunJournal::open(io.get_executor(), dir / "run-journal", settings);
    const Uuid other = Uuid::v4();
    journal->begin(kRun, Uuid::v4());
    journal->begin(other, Uuid::v4());
    for (int i = 0; i < kKept; ++i)
        journal->record_value(kRun, sample(i));
    auto records = [&] {
        for (int i = 0; i < kRecords; ++i)
            benchmark::DoNotOptimize(journal->record_value(other, sample(i)));
    };
    auto records_while_attaching = [&] {
        std::atomic<bool> stop{false}, started{false};
        std::thread reader([&] {
            while (!stop.load()) {
                started.store(true);
                benchmark::DoNotOptimize(journal->attach({{kRun, 0}}));
            }
        });
        while (!started.load())
            std::this_thread::yield();
        records();
        stop.store(true);
        reader.join();
    };
    mivo_bench::run_pair(state, records, records_while_attaching);
    journal.reset();
    io.run();
}
BENCHMARK(BM_RecordDuringAttach)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(argc, argv,
        {{"journal / the same events rendered and written one write per line (x the time)", "BM_Journal", "", false,
          true},
         {"record() while attach() reads 100k events / record() alone (x the time)", "BM_RecordDuringAttach", "",
          false, true}});
}
