/*
 * Collects benchmark results while they are printed and closes the report with one line per
 * requested ratio. ReportRuns fills seen_, and Finalize reads it through time_of and counter_of. A
 * ratio comes either from two separately timed benchmarks or from the "ratio" counter that
 * run_pair leaves on one benchmark. run_benchmarks ties these together for a main function.
 */
#include "ratio_reporter.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace mivo_bench {

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (run.error_occurred) continue;
        const std::string name = run.run_name.str();
        // With repetitions, the first run is kept until the median arrives and replaces it.
        const bool first_iteration = run.run_type == Run::RT_Iteration && !seen_.contains(name);
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (!first_iteration && !median) continue;
        Seen& s = seen_[name];
        // Time per iteration in the benchmark's own unit, so both sides of a ratio must be
        // registered with the same Unit.
        s.time = run.GetAdjustedRealTime();
        for (const auto& [key, counter] : run.counters) s.counters[key] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
}

const RatioReporter::Seen* RatioReporter::find(const std::string& name) const {
    if (auto it = seen_.find(name); it != seen_.end()) return &it->second;
    // Names carry suffixes such as /real_time. The added slash lets BM_Spawn/16 match
    // BM_Spawn/16/real_time but not BM_Spawn/160/real_time.
    for (const auto& [seen_name, s] : seen_)
        if (seen_name.starts_with(name + "/")) return &s;
    return nullptr;
}

std::optional<double> RatioReporter::time_of(const std::string& name) const {
    const Seen* s = find(name);
    if (s == nullptr) return std::nullopt;
    return s->time;
}

std::optional<double> RatioReporter::counter_of(const std::string& name, const std::string& counter) const {
    const Seen* s = find(name);
    if (s == nullptr) return std::nullopt;
    auto it = s->counters.find(counter);
    if (it == s->counters.end()) return std::nullopt;
    return it->second;
}

void RatioReporter::Finalize() {
    ConsoleReporter::Finalize();
    for (const Ratio& r : ratios_) {
        if (r.pair) {
            if (auto value = counter_of(r.subject, "ratio"); value && *value > 0)
                std::printf("ratio %s: %.2f\n", r.label.c_str(), r.speedup ? 1.0 / *value : *value);
            continue;
        }
        auto subject = time_of(r.subject);
        auto reference = time_of(r.reference);
        // A benchmark that was filtered out or skipped gets no ratio line.
        if (!subject || !reference || *subject <= 0 || *reference <= 0) continue;
        // A subject of 6 against a reference of 2 prints 3.00, or 0.33 as a speedup.
        double value = r.speedup ? *reference / *subject : *subject / *reference;
        std::printf("ratio %s: %.2f\n", r.label.c_str(), value);
    }
}

void run_pair(benchmark::State& state, const std::function<void()>& reference, const std::function<void()>& subject) {
    using Clock = std::chrono::steady_clock;
    auto timed = [](const std::function<void()>& f) {
        auto start = Clock::now();
        f();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    std::vector<double> ratios;
    double reference_total = 0, subject_total = 0;
    // The order flips on each iteration, so neither side always gains from running second.
    bool reference_first = true;
    for (auto _ : state) {
        double ref = 0, sub = 0;
        if (reference_first) {
            ref = timed(reference);
            sub = timed(subject);
        } else {
            sub = timed(subject);
            ref = timed(reference);
        }
        reference_first = !reference_first;
        reference_total += ref;
        subject_total += sub;
        if (ref > 0) ratios.push_back(sub / ref);
    }
    if (ratios.empty()) return;
    // The median keeps one disturbed iteration from moving the result: 1.0, 1.2 and 9.0 give 1.2.
    // For an even count it takes the upper middle value. The two times below are means, so their
    // quotient can differ from it.
    auto middle = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
    std::nth_element(ratios.begin(), middle, ratios.end());
    const double n = static_cast<double>(state.iterations());
    state.counters["reference_ms"] = reference_total / n;
    state.counters["subject_ms"] = subject_total / n;
    state.counters["ratio"] = *middle;
}

int run_benchmarks(int argc, char** argv, std::vector<Ratio> ratios,
                   const std::function<void(const RatioReporter&)>& extra) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Runs after Finalize, when all results are in; the reporter is a local and must not be kept.
    if (extra) extra(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace mivo_bench
