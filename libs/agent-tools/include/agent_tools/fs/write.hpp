#pragma once
// write_file and edit_file, and the change report both answer with: the unified diff of the
// file before and after, cut to its first three hunks once a change is large.
//
// Both write through the path guard's atomic write (refused in an untrusted workspace; a
// failed write leaves the file as it was) and run their file work and diff on the blocking
// pool. The diff's search has a budget (ChangeReportSettings::diff_budget): a huge rewrite
// would otherwise take longer than the tool's own time limit after the file was already
// written, and the finished write would read as a time-out. Past the budget, the changed
// middle is shown as removed plus added lines. Stateless apart from their settings.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent_tools/builtin_metadata.hpp"

namespace agent_tools::fs {

struct ChangeReportSettings {
    // Steps of the diff search (about one per line compared) before it gives up on finding the
    // shortest diff; about a second of work. 0: no budget.
    std::size_t diff_budget = 200'000'000;
    // The largest file either tool reads (the whole file is held, and diffed, in memory): the
    // 25 MB the host advertises as its file size limit.
    std::uint64_t max_file_bytes = 25ull * 1024 * 1024;
};

struct BoundedDiff {
    std::string text;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    std::uint64_t hunks = 0;
    bool truncated = false;
};

// "--- {path}\n+++ {path}\n" and the hunks; "" for equal texts.
std::string generate_unified_diff(std::string_view old_text, std::string_view new_text, std::string_view path,
                                  const ChangeReportSettings& settings = {});
// Counts the diff's changes; above 200 changed lines in more than three hunks keeps the header
// and three hunks and adds a footer.
BoundedDiff bound_diff(std::string_view diff);
// {"diff", "success": true} plus "diffTruncated" and "diffStats" when the diff was cut.
nlohmann::json diff_result(std::string_view old_text, std::string_view new_text, std::string_view path,
                           const ChangeReportSettings& settings = {});

class WriteFileTool final : public BuiltinTool {
public:
    explicit WriteFileTool(ChangeReportSettings settings = {}) : BuiltinTool("write_file"), settings_(settings) {}

    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolOutput> execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard,
                                               ToolCallContext context) const override;

private:
    ChangeReportSettings settings_;
};

class EditFileTool final : public BuiltinTool {
public:
    explicit EditFileTool(ChangeReportSettings settings = {}) : BuiltinTool("edit_file"), settings_(settings) {}

    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolOutput> execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard,
                                               ToolCallContext context) const override;

private:
    ChangeReportSettings settings_;
};

}  // namespace agent_tools::fs
