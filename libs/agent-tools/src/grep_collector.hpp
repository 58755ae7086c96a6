/*
 * Holds what a search call gathers: a sink collects the records of one file, while limits, the
 * stop flag and the list of files are shared by the walkers. The sink keeps only references to the
 * shared state and the matcher, so both must outlive it.
 */
#pragma once
// The inner loop of grep: the per-file collector of matches and context lines, and the state
// that every walker thread of one call shares.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/search/searcher.hpp"

namespace agent_tools::fs::grep {

enum class OutputMode { Content, Files, Count };

struct MatchRec {
    std::uint64_t line = 0;
    std::string text;
    std::vector<std::string> before;
    std::vector<std::string> after;
};

struct FileHits {
    std::string path;
    std::vector<MatchRec> matches;
    std::uint64_t count = 0;
};

using Clock = std::chrono::steady_clock;

struct SharedState {
    // Read without the mutex, so it must be set before the walkers start.
    Clock::time_point deadline;
    OutputMode mode = OutputMode::Content;
    bool multiline = false;
    std::uint64_t per_file_cap = 200;
    std::uint64_t stored_cap = 50000;
    std::atomic<bool> stop{false};
    std::atomic<bool> timed_out{false};
    std::atomic<std::uint64_t> stored_total{0};
    std::mutex mutex;
    std::vector<FileHits> files;

    // The exact moment of the deadline still counts as in time. Once it has passed, `timed_out`
    // records the reason and `stop` the request to end; relaxed order gives other threads no
    // promise about which they see first.
    bool past_deadline() {
        if (Clock::now() <= deadline) return false;
        timed_out.store(true, std::memory_order_relaxed);
        stop.store(true, std::memory_order_relaxed);
        return true;
    }
};

// One file's collector.
class HitSink final : public platform::search::SearchSink {
public:
    HitSink(SharedState& state, const platform::search::LineMatcher& matcher) : state_(state), matcher_(matcher) {}

    bool matched(const platform::search::FoundLines& found) override;
    void context(platform::search::ContextKind kind, std::uint64_t line_number, std::string_view line) override;

    std::vector<MatchRec>& records() { return records_; }
    std::uint64_t count() const { return count_; }

private:
    SharedState& state_;
    const platform::search::LineMatcher& matcher_;
    std::vector<MatchRec> records_;
    std::vector<std::string> pending_before_;
    std::uint64_t count_ = 0;
    bool collecting_after_ = false;
};

}  // namespace agent_tools::fs::grep
