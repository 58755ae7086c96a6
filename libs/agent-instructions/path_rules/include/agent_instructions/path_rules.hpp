#pragma once
// The rules that apply to one file an agent touches: the run's scoped rules whose globs match
// the file's path inside the project, and (in trusted projects) the AGENTS.md and CLAUDE.md of
// the folders above it. Attached to the tool's result as text; nothing here fails.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent_types/instructions.hpp"

namespace agent_instructions::path_rules {

struct PathRule {
    std::string id;
    std::string label;
    std::string text;
    bool operator==(const PathRule&) const = default;
};

enum class Nested : bool { Skip = false, Include = true };

// Scoped matches first (one per rule), then nested instruction files outermost first. Empty when
// the path is not inside the project or holds "..".
std::vector<PathRule> rules_for_path(const agent_types::ResolvedInstructions* instructions,
                                     const std::filesystem::path& project_root, Nested nested, std::string_view path);

// "Rules that apply to `{path}`:" followed by one "### {label}" section per rule.
std::string format_path_rules(std::string_view path, const std::vector<PathRule>& rules);

}  // namespace agent_instructions::path_rules
