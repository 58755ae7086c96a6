// The run journal's costs, each paired with a reference in one loop: recording lines, and
// what a reader attaching to a long run makes recorders wait.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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

// The longest a call that takes the journal's lock waits while attach() reads a run of 100k
// events, against the longest wait of the same calls with nobody attaching, paired in each
// iteration: what attach makes every pump's record() wait.
void BM_LockWaitDuringAttach(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr int kKept = 100000;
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
    // The longest single call, calling while `go_on(i)` holds.
    auto longest_wait = [&](const std::function<bool(int)>& go_on) {
        double longest = 0;
        for (int i = 0; go_on(i); ++i) {
            auto start = Clock::now();
            benchmark::DoNotOptimize(journal->is_running(other));
            longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        return longest;
    };
    std::vector<double> ratios;
    double alone_total = 0, attaching_total = 0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread reader([&] {
            benchmark::DoNotOptimize(journal->attach({{kRun, 0}}));
            done.store(true);
        });
        int calls = 0;
        double attaching = longest_wait([&](int i) {
            calls = i;
            return !done.load();
        });
        reader.join();
        double alone = longest_wait([&](int i) { return i < calls; });
        alone_total += alone;
        attaching_total += attaching;
        if (alone > 0)
            ratios.push_back(attaching / alone);
    }
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        state.counters["ratio"] = ratios[ratios.size() / 2];
        state.counters["reference_ms"] = alone_total / static_cast<double>(state.iterations());
        state.counters["subject_ms"] = attaching_total / static_cast<double>(state.iterations());
    }
    journal.reset();
    io.run();
}
BENCHMARK(BM_LockWaitDuringAttach)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

}  // namespace

int main(int argc, char** argv) {
    return mivo_bench::run_benchmarks(argc, argv,
        {{"journal / the same events rendered and written one write per line (x the time)", "BM_Journal", "", false,
          true},
         {"longest lock wait while attach() reads 100k events / with none (x the time)", "BM_LockWaitDuringAttach",
          "", false, true}});
}
