#pragma once
// Rule files: the organisation's stored rules, the user's AGENTS.md and rules folder, the
// project's AGENTS.md, CLAUDE.md and rules folders (and, on request, the ".claude/rules"
// folders). Each is read capped, its "@file" import lines expanded inside its own base folder,
// cut to a per-file limit and given exactly one status by trust, the user's switched-off list,
// duplicates and the character budgets. `resolve` turns the loaded and scoped ones into a
// run's instruction texts. Synchronous and uncached; nothing here writes or fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_instructions/files.hpp"
#include "agent_types/instructions.hpp"
#include "platform/json/json.hpp"

namespace agent_instructions {

using agent_types::RuleScope;

enum class RuleStatus : std::uint8_t { Loaded, Disabled, Untrusted, Duplicate, Scoped, Empty, OverBudget };
std::string_view status_text(RuleStatus status);
std::string_view scope_text(RuleScope scope);

struct RuleItem {
    std::string id;     // the file's path as text; the key of the switched-off list
    std::string label;
    std::string path;
    std::vector<std::string> globs;
    std::string text;   // the final text (imports expanded, cut with its marker)
    std::uint64_t bytes = 0;
    std::uint64_t approx_tokens = 0;
    bool truncated = false;
    bool codex_native = false;
    RuleScope scope = RuleScope::User;
    RuleStatus status = RuleStatus::Loaded;
};
void write_json(platform::json::JsonWriter& out, const RuleItem& item);
std::string to_json(const std::vector<RuleItem>& items);

namespace rules {

inline constexpr std::size_t kMaxChars = 4'000;
inline constexpr std::size_t kMaxOrgChars = 20'000;
inline constexpr std::size_t kLoadedBudget = 12'000;
inline constexpr std::size_t kScopedBudget = 12'000;
inline constexpr std::size_t kOrgBudget = 20'000;
inline constexpr int kMaxImportDepth = 3;

std::vector<RuleItem> discover(const InstructionsEnv& env);

// Replaces each import line (an "@" followed by a path with a "/" or ending in ".md", outside
// fenced code) by the imported file's body, up to three levels deep; a file already being
// expanded, or one that cannot be read inside `root`, leaves its line as it is.
std::string expand_imports(std::string_view text, const std::filesystem::path& base,
                           const std::optional<std::filesystem::path>& root, int depth,
                           std::vector<std::filesystem::path>& chain);

// The run's instruction texts: loaded rules, scoped rules, loaded skills and a notice naming
// the project rules held back because the project is not trusted.
agent_types::ResolvedInstructions resolve(const InstructionsEnv& env);

}  // namespace rules

}  // namespace agent_instructions
