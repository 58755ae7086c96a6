#pragma once
// repo_map and symbol_search: a structural view of the project from the code index. Each
// call brings the workspace's index up to date within 2.5 s (reading through the run's path
// guard), ranks, renders and reports the index's state, all on the blocking pool. One
// root's index serves one call at a time; an abandoned call's work still finishes, under
// the index's lock.

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent_tools/builtin_metadata.hpp"
#include "agent_tools/code_index.hpp"

namespace agent_tools {

namespace index_tools {

inline constexpr std::chrono::nanoseconds kUpdateBudget = std::chrono::milliseconds(2500);

// {"complete", "parsed", "total"}.
nlohmann::json index_status(const code_index::UpdateReport& report);

}  // namespace index_tools

class RepoMapTool final : public BuiltinTool {
public:
    RepoMapTool(std::shared_ptr<code_index::CodeIndexProvider> index, std::filesystem::path cache_dir)
        : BuiltinTool("repo_map"), index_(std::move(index)), cache_dir_(std::move(cache_dir)) {}
    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolOutput> execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard,
                                               ToolCallContext context) const override;

private:
    std::shared_ptr<code_index::CodeIndexProvider> index_;
    std::filesystem::path cache_dir_;
};

class SymbolSearchTool final : public BuiltinTool {
public:
    SymbolSearchTool(std::shared_ptr<code_index::CodeIndexProvider> index, std::filesystem::path cache_dir)
        : BuiltinTool("symbol_search"), index_(std::move(index)), cache_dir_(std::move(cache_dir)) {}
    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolOutput> execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard,
                                               ToolCallContext context) const override;

private:
    std::shared_ptr<code_index::CodeIndexProvider> index_;
    std::filesystem::path cache_dir_;
};

}  // namespace agent_tools
