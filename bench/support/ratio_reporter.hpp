#pragma once
// Benchmarks here report ratios against a reference measured in the same run. This reporter
// keeps each run's real time per iteration (the median when the run is repeated) and its
// counters, prints the usual console table, then one "ratio <label>: <value>" line per pair.

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mivo_bench {

struct Ratio {
    std::string label;
    std::string subject;    // a benchmark's name as registered, e.g. "BM_Channel/64"
    std::string reference;
    // false: subject time / reference time ("2.0" = twice as slow); true: reference / subject
    // ("2.0" = twice as fast).
    bool speedup = false;
    // Set: `subject` is an interleaved pair (run_pair) and the ratio is the median of its
    // per-pair ratios; `reference` is then unused.
    bool pair = false;
};

// Runs `reference` and `subject` once each per iteration, timed apart, the order swapped
// every iteration, so whatever else the machine does falls on both alike. Sets the counters
// "reference_ms" and "subject_ms" (means) and "ratio" (median of subject / reference over
// the pairs), which a Ratio with `pair` reports.
void run_pair(benchmark::State& state, const std::function<void()>& reference, const std::function<void()>& subject);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

    // Real time per iteration of a benchmark, found by its registered name (a "/real_time"
    // or other suffix Google Benchmark adds is ignored).
    std::optional<double> time_of(const std::string& name) const;
    std::optional<double> counter_of(const std::string& name, const std::string& counter) const;

private:
    struct Seen {
        double time = 0;
        std::map<std::string, double> counters;
    };
    const Seen* find(const std::string& name) const;

    std::vector<Ratio> ratios_;
    std::map<std::string, Seen> seen_;
};

// Runs the registered benchmarks with a RatioReporter; `extra` may print more lines after the
// ratios (e.g. a rate computed from counters).
int run_benchmarks(int argc, char** argv, std::vector<Ratio> ratios,
                   const std::function<void(const RatioReporter&)>& extra = {});

}  // namespace mivo_bench
