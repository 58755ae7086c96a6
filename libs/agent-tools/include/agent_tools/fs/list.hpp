#pragma once
// list_dir and glob: the sorted paths (relative to the workspace root) of one folder's direct
// entries, or of every entry below a folder whose path matches a glob; at most 1000 listed,
// with the number found and left out. Both walk with the search tools' settings (ignore
// files, hidden entries and heavy folders left out) on the blocking pool. Stateless.

#include <chrono>

#include "agent_tools/builtin_metadata.hpp"

namespace agent_tools::fs {

class ListDirTool final : public BuiltinTool {
public:
    ListDirTool() : BuiltinTool("list_dir") {}

    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolOutput> execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard,
                                               ToolCallContext context) const override;
};

struct GlobSettings {
    std::chrono::milliseconds walk_budget{20000};
};

class GlobTool final : public BuiltinTool {
public:
    explicit GlobTool(GlobSettings settings = {}) : BuiltinTool("glob"), settings_(settings) {}

    std::string_view description() const override;
    nlohmann::json input_schema() const override;
    boost::asio::awaitable<ToolOutput> execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard> guard,
                                               ToolCallContext context) const override;

private:
    GlobSettings settings_;
};

}  // namespace agent_tools::fs
