#pragma once
// ResultBudget: keeps a run's tool results small enough for the model's context window. Each
// result may take fewer tokens as the results already delivered fill the window (never more
// than the tool's own cap); command output is compressed first, and whatever is still too
// large is cut with a head, a tail and a marker. What is cut is kept whole in a spill file of
// the run's folder, which the marker tells the model how to read back with read_file.
//
// One budget per run, shared (shared_ptr) by the run's tool bridge, local tool server and
// helper tool; apply and bound_text may run concurrently from any thread. They never fail: a
// spill file that cannot be written only drops the path from the marker.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_core/result_budget/trim.hpp"
#include "agent_sandbox/path_guard.hpp"
#include "agent_tools/tool.hpp"
#include "platform/crypto/uuid.hpp"

namespace agent_core::result_budget {

// Spill folders older than this are removed when a budget is made.
inline constexpr std::chrono::seconds kSpillMaxAge{86400};

// What the budget reads of the tool that produced a result.
struct ResultSource {
    std::uint32_t result_cap_tokens = 0;  // 0: no tool-specific cap
    bool external = false;                // a tool of an MCP server

    static ResultSource of(const agent_tools::Tool& tool) {
        return {tool.result_cap_tokens(), tool.external() != nullptr};
    }
};

class ResultBudget {
public:
    // With the spill root of spill_root().
    static std::shared_ptr<ResultBudget> create(const platform::crypto::Uuid& run_id, std::uint64_t window,
                                                const std::optional<agent_sandbox::PathGuard>& guard);
    // Prunes `root`, then a budget whose run folder is root / run id; spill files are written
    // only when the run has a workspace guard (and a root).
    static std::shared_ptr<ResultBudget> with_root(const std::filesystem::path& root,
                                                   const platform::crypto::Uuid& run_id, std::uint64_t window,
                                                   const std::optional<agent_sandbox::PathGuard>& guard);

    // Bounds one result. `label` names its spill file (the call's tool_call_id, or a label of
    // next_label()); without one the budget numbers the result itself.
    nlohmann::json apply(const ResultSource& source, std::optional<std::string_view> label, nlohmann::json value);
    nlohmann::json apply(const agent_tools::Tool& tool, std::optional<std::string_view> label, nlohmann::json value) {
        return apply(ResultSource::of(tool), label, std::move(value));
    }
    // A helper's answer bounded to `max_tokens`; its spill file is named after `name`.
    std::string bound_text(std::string_view name, std::string_view text, std::uint64_t max_tokens);

    // "call-{n}" with the next number of the budget's counter.
    std::string next_label();
    // The folder a tool call may read spill files from: the run folder while spill is on.
    std::optional<std::filesystem::path> read_dir() const;

    // Tokens one result of a tool with `cap` may take now.
    std::uint64_t budget_tokens(std::uint32_t cap) const;

    const std::filesystem::path& run_folder() const { return run_folder_; }
    std::uint64_t window() const { return window_; }
    std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
    bool spill_on() const { return spill_on_; }
    bool compress_streams() const { return compress_streams_.load(std::memory_order_relaxed); }
    // The engines turn it off for runs that route directly.
    void set_compress_streams(bool on) { compress_streams_.store(on, std::memory_order_relaxed); }

    ResultBudget(std::filesystem::path run_folder, std::uint64_t window, bool spill_on);

private:
    Spill open_spill(std::string_view label) const;

    std::filesystem::path run_folder_;
    std::uint64_t window_;
    std::atomic<std::uint64_t> used_{0};
    std::atomic<std::uint64_t> counter_{0};
    bool spill_on_;
    std::atomic<bool> compress_streams_{true};
};

// The budget of one result for a window, the tokens already used and the tool's cap.
std::uint64_t budget_tokens(std::uint64_t window, std::uint64_t used, std::uint32_t cap);

// The first 80 characters of `label`, ASCII letters, digits and "-" kept and every other
// character "_"; "call" when empty.
std::string file_stem(std::string_view label);

// The folder whose subfolders hold the runs' spill files: the data folder's "spill" once
// set_spill_root ran, else a private folder of this user (0700, owner checked, no link):
// "$XDG_RUNTIME_DIR/mivo-spill", or one fresh temporary folder per process. Empty when no
// private folder could be made (spill files are then not written).
std::filesystem::path spill_root();
// Sets the root to data_folder / "spill" (the first call wins) and prunes it.
void set_spill_root(const std::filesystem::path& data_folder);
// Removes the spill files of the run `run_id` (a run id, never a path). Blocks on the disk.
void forget_spilled(std::string_view run_id);

}  // namespace agent_core::result_budget
