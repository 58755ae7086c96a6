#pragma once
// A parsed view of a shell command line, for the risk rating of Execute calls. The text
// patterns of the policy engine see the line as characters; this view reads it as a shell
// would (quotes, pipes, redirections, subshells, loops, substitutions) and judges every command
// it finds, also those run through wrappers (env, timeout, xargs, find -exec, sh -c, eval, ssh
// and the like). It only ever adds to a rating: the engine takes the higher of the two.
//
// Thread-safe; nothing is run, and no variable or substitution is expanded. Brace lists and
// globs in path operands are expanded as the shell would, the globs in the working folder at
// the time of the call (a line that changes folder to one it cannot follow, or a glob too deep
// to walk, counts as reaching anywhere). A command word the shell makes at run time (an
// expansion, a glob, a brace list) and white space the shell does not split at rate Critical.
// A line it cannot read safely (unclosed quotes, here-documents, nesting deeper than the
// command guard allows, more than 64 commands) rates Critical.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_policy/schema.hpp"

namespace agent_policy::command_analysis {

inline constexpr std::size_t kMaxCommands = 64;

struct Analysis {
    RiskClassification risk = RiskClassification::Low;  // the least the line rates
    bool needs_network = false;
    bool unreadable = false;  // the line could not be read safely
    // Paths that commands write or remove (redirections and the targets of the programs that
    // write: rm, cp, tee, sed -i, tar -C, dd of= and the like) and paths they may read
    // (arguments and input redirections), as written and as their globs match, for the
    // policy's deny globs.
    std::vector<std::string> write_targets;
    std::vector<std::string> read_paths;
};

// `workspace_root`: absolute paths under it count as inside the workspace, and relative globs
// are matched under it; without it every absolute path counts as outside.
Analysis analyze(std::string_view line, const std::optional<std::string>& workspace_root = std::nullopt);

// Files whose content decides what the program or git runs: ".mcp.json", hooks files
// (".mivo/hooks.json", ".mivo/plugin-hooks/..."), ".git/hooks/..." and ".git/config".
bool is_program_config_path(std::string_view path);

// A path under ~/.ssh, ~/.aws or ~/.gnupg (any component of those names).
bool is_secret_dir_path(std::string_view path);

}  // namespace agent_policy::command_analysis
