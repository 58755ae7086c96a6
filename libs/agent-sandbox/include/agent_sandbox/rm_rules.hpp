#pragma once
// Recognises destructive uses of rm: a recursive, forced deletion without targets, or one
// aimed at the root, a home folder, a parent folder or a system folder. Pure text checks;
// the file system is never consulted.

#include <string>
#include <string_view>
#include <vector>

namespace agent_sandbox {

// `words` is one invocation, the program first.
bool is_forbidden_rm_argv(const std::vector<std::string>& words);
bool is_dangerous_rm_target(std::string_view target);
// Looks at the whole line and at each command of it; substitutions are not looked into.
bool is_forbidden_rm_command(std::string_view line);
// rm appears as a word and the line's words carry both a recursive and a force flag.
bool rm_has_recursive_and_force(std::string_view line);

}  // namespace agent_sandbox
