#pragma once
// Text routines on shell command lines, shared by the command guard, the deletion rules and
// the command tool. None of them runs anything or touches the file system. Lines are UTF-8;
// white space is the Unicode White_Space set.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_sandbox {

// Splits a line into words the way a simple shell would: quotes group and are dropped,
// a backslash escapes the next character everywhere (inside single quotes too), empty words
// are never produced. Nothing for a malformed line (trailing backslash, unclosed quote).
std::optional<std::vector<std::string>> shlex_split(std::string_view line);

// Cuts a line at newline, ";", "&", "|", "&&" and "||" outside quotes. Segments keep their
// quote characters and are not trimmed; the last one is always added, even when empty.
std::vector<std::string> split_shell_commands(std::string_view line);

struct ShellEval {
    std::string program;
    std::vector<std::string> args;
};

// The invocation that hands `line` to the system shell: sh -c <line>.
ShellEval shell_eval(std::string_view line);

// Unicode White_Space, the set shlex_split treats as word breaks.
bool is_shell_white_space(char32_t c);
// `text` without leading and trailing White_Space.
std::string_view trim_white_space(std::string_view text);

}  // namespace agent_sandbox
