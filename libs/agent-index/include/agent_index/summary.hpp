#pragma once
// A short plain-text description of a project folder for every system prompt: how many files,
// in which languages, the busiest top-level folders and the well-known files at the root.
// Walks the folder itself (no file is read), within 120 ms and 20,000 files.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace agent_index::summary {

// The summary of `root`, cached per root for 600 seconds (empty texts too). Empty when no
// file was counted.
std::string workspace_summary(const std::filesystem::path& root);

// The uncached walk and composition; the walk stops at `deadline`.
std::string compute(const std::filesystem::path& root, std::chrono::steady_clock::time_point deadline);
std::string compute(const std::filesystem::path& root);

// A per-root cache of summaries over a clock (the process-wide one uses the steady clock).
class SummaryCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Compute = std::function<std::string(const std::filesystem::path&)>;
    SummaryCache(Clock clock, Compute compute) : clock_(std::move(clock)), compute_(std::move(compute)) {}

    std::string get(const std::filesystem::path& root);

private:
    Clock clock_;
    Compute compute_;
    std::mutex mutex_;
    std::map<std::filesystem::path, std::pair<std::chrono::steady_clock::time_point, std::string>> entries_;
};

}  // namespace agent_index::summary
