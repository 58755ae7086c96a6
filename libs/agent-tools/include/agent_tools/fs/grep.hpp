#pragma once
// grep: a regular-expression search over one folder of the workspace, in parallel over a
// gitignore-aware walk that skips hidden entries (unless asked), heavy folders, binary files
// and files above 5 MiB. Answers matching lines with context, matching files, or per-file
// counts; bounded by max_results, a time budget and 50,000 stored matches, and says when the
// answer is partial. Validation happens on the caller's task; the search runs on one blocking-
// pool thread that drives up to eight walker threads. A cancelled call is not stopped early:
// the search ends at its deadline at the latest.

#include <cstddef>
#include <cstdint>

#include "agent_tools/builtin_metadata.hpp"

namespace agent_tools::fs {

struct GrepSettings {
    std::uint64_t max_file_bytes = 5 * 1024 * 1024;
    std::uint64_t stored_cap = 50000;
    std::size_t threads = 0;  // 0: search::thread_count()
};

class GrepTool final : public BuiltinTool {
public:
    explicit GrepTool(GrepSettings settings = {}) : BuiltinTool("grep"), settings_(settings) {}

    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolOutput> execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard,
                                               ToolCallContext context) const override;

private:
    GrepSettings settings_;
};

}  // namespace agent_tools::fs
