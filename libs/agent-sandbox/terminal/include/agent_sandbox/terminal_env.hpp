#pragma once
// What a terminal child sees and how its output becomes plain text: the sanitised
// environment (a short allow-list, never anything that looks like a credential), the shell
// choice for the user's panel and for agent commands, and removal of control sequences.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_sandbox/pty_error.hpp"
#include "mivo/result.hpp"

namespace agent_sandbox {

// The complete environment of one child, ordered by name.
class SanitizedEnv {
public:
    void set(std::string name, std::string value) { vars_.insert_or_assign(std::move(name), std::move(value)); }
    const std::map<std::string, std::string>& vars() const { return vars_; }
    std::optional<std::string> get(const std::string& name) const {
        auto it = vars_.find(name);
        return it == vars_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    // "K=V" entries for spawning.
    std::vector<std::string> entries() const;

private:
    std::map<std::string, std::string> vars_;
};

struct ShellSpec {
    std::string program;
    std::vector<std::string> args;
    friend bool operator==(const ShellSpec&, const ShellSpec&) = default;
};

bool is_denied(std::string_view name);
// `inherited` in the order the system reports it (invalid UTF-8 entries are skipped).
SanitizedEnv sanitize(const std::vector<std::pair<std::string, std::string>>& inherited, std::string_view cwd,
                      std::string_view app_version);
// Our own environment as (name, value) pairs, for sanitize.
std::vector<std::pair<std::string, std::string>> inherited_environment();

std::string strip_verbatim_prefix(std::string_view path);

mivo::Result<ShellSpec, PtyError> resolve_shell(const std::optional<std::string>& requested);
mivo::Result<ShellSpec, PtyError> resolve_command_shell(const std::optional<std::string>& requested,
                                                        std::string_view command);
ShellSpec wrap_command(ShellSpec shell, std::string_view command);

std::string strip_ansi(std::string_view bytes);

}  // namespace agent_sandbox
