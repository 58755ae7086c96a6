#include "agent_sandbox/command_guard.hpp"

#include <algorithm>
#include <array>

#include "agent_sandbox/rm_rules.hpp"
#include "agent_sandbox/shell_words.hpp"

namespace agent_sandbox {
namespace {

using Kind = CommandGuardError::Kind;

std::unexpected<CommandGuardError> parse_error(std::string_view reason) {
    return mivo::fail(CommandGuardError{Kind::Parse, std::string(reason)});
}

std::string_view program_name(std::string_view word) {
    auto slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool is_forbidden_name(std::string_view name) {
    return name == "sudo" || name == "su" || name == "mkfs" || name == "dd" ||
           (name.size() > 4 && name.starts_with("mkfs."));
}

bool is_shell_name(std::string_view name) {
    return name == "bash" || name == "dash" || name == "zsh" || name == "ksh" || name == "sh";
}

bool is_operator_word(std::string_view w) {
    static constexpr std::array<std::string_view, 10> kOperators = {"|", ";", "&", ">", "<",
                                                                     "&&", "||", "|&", ">>", "<<"};
    return std::find(kOperators.begin(), kOperators.end(), w) != kOperators.end();
}

bool has_metacharacter_outside_quotes(std::string_view line) {
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '&' || c == ';' || c == '<' || c == '>' || c == '|' || c == '`' ||
                   (c == '$' && i + 1 < line.size() && line[i + 1] == '(')) {
            return true;
        }
    }
    return false;
}

// A short-option cluster that holds "c" (-c, -lc, -ic, -xc, ...) makes the shell take its
// command from the next operand; "--" words are long options, never clusters.
bool is_command_flag(std::string_view w) {
    return w.size() >= 2 && w[0] == '-' && w[1] != '-' && w.find('c', 1) != std::string_view::npos;
}

std::optional<std::string> shell_payload(const std::vector<std::string>& words) {
    auto flag = std::find_if(words.begin() + 1, words.end(), [](const std::string& w) { return is_command_flag(w); });
    if (flag == words.end())
        return std::nullopt;
    auto payload = std::find_if(flag + 1, words.end(), [](const std::string& w) { return !w.starts_with('-'); });
    if (payload == words.end())
        return std::nullopt;
    return *payload;
}

// Texts of "$(...)" and back-quoted substitutions, scanning the raw payload with quotes ignored.
std::vector<std::string_view> substitutions(std::string_view payload) {
    std::vector<std::string_view> found;
    std::size_t i = 0;
    while (i < payload.size()) {
        if (payload[i] == '$' && i + 1 < payload.size() && payload[i + 1] == '(') {
            std::size_t start = i + 2;
            int open = 1;
            std::size_t j = start;
            for (; j < payload.size(); ++j) {
                if (payload[j] == '(')
                    ++open;
                else if (payload[j] == ')' && --open == 0)
                    break;
            }
            if (j >= payload.size())
                break;  // never closed
            found.push_back(payload.substr(start, j - start));
            i = j + 1;
        } else if (payload[i] == '`') {
            std::size_t close = payload.find('`', i + 1);
            if (close == std::string_view::npos)
                break;
            found.push_back(payload.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            ++i;
        }
    }
    return found;
}

}  // namespace

std::string message(const CommandGuardError& error) {
    return (error.kind == Kind::Forbidden ? "Command is forbidden: " : "Command parsing failed: ") + error.detail;
}

bool requires_egress(std::string_view name, std::string_view line) {
    static constexpr std::string_view kNetworkPrograms[] = {
        "npm", "cargo", "curl", "wget", "ssh", "scp", "sftp", "nc", "ncat", "netcat", "socat", "telnet", "ftp", "gh",
        "dig", "nslookup", "host"};
    if (std::find(std::begin(kNetworkPrograms), std::end(kNetworkPrograms), name) != std::end(kNetworkPrograms))
        return true;
    std::string lower(line);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view fragment : {"curl ", "wget ", "npm ", "pnpm ", "yarn ", "cargo "})
        if (lower.find(fragment) != std::string::npos)
            return true;
    return false;
}

std::optional<std::vector<std::string>> strip_env_wrapper(const std::vector<std::string>& words) {
    std::size_t i = 0;
    while (i < words.size()) {
        const std::string& w = words[i];
        if (w.empty())
            break;
        if (w == "-i" || w == "--ignore-environment") {
            ++i;
        } else if (w == "-u" || w == "--unset") {
            i += 2;
        } else if (w.starts_with('-')) {
            ++i;
        } else if (w.find('=') != std::string::npos && !w.starts_with('/')) {
            ++i;
        } else {
            break;
        }
    }
    if (i >= words.size())
        return std::nullopt;
    return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
}

mivo::Result<void, CommandGuardError> verify_invocation(const std::vector<std::string>& words, int depth) {
    if (depth > kMaxCommandDepth)
        return parse_error("Command nesting exceeds the maximum allowed depth");
    if (words.empty())
        return {};
    std::string_view name = program_name(words.front());
    if (is_forbidden_name(name))
        return mivo::fail(CommandGuardError{Kind::Forbidden, words.front()});
    if (name == "env") {
        auto wrapped = strip_env_wrapper(std::vector<std::string>(words.begin() + 1, words.end()));
        if (!wrapped)
            return {};
        return verify_invocation(*wrapped, depth + 1);
    }
    if (name == "rm" && is_forbidden_rm_argv(words))
        return mivo::fail(CommandGuardError{Kind::Forbidden, words.front()});
    if (is_shell_name(name)) {
        if (auto payload = shell_payload(words))
            return verify_shell_payload(*payload, depth + 1);
    }
    return {};
}

mivo::Result<void, CommandGuardError> verify_shell_payload(std::string_view payload, int depth) {
    if (depth > kMaxCommandDepth)
        return parse_error("Shell nesting exceeds the maximum allowed depth");
    for (const std::string& segment : split_shell_commands(payload)) {
        std::string_view trimmed = trim_white_space(segment);
        if (trimmed.empty())
            continue;
        auto words = shlex_split(trimmed);
        if (!words)
            return parse_error("Unclosed quotes in shell payload");
        if (!words->empty()) {
            MIVO_TRY_OK(verify_invocation(*words, depth));
        }
    }
    for (std::string_view text : substitutions(payload)) {
        MIVO_TRY_OK(verify_shell_payload(text, depth + 1));
    }
    return {};
}

mivo::Result<CommandShape, CommandGuardError> parse_and_verify(std::string_view line) {
    if (trim_white_space(line).empty())
        return parse_error("Empty command");
    auto split = shlex_split(line);
    if (!split)
        return parse_error("Unclosed quotes");
    std::vector<std::string>& words = *split;
    if (words.empty())
        return parse_error("Empty command after shlex");
    bool needs_shell = std::any_of(words.begin() + 1, words.end(), [](const std::string& w) { return is_operator_word(w); }) ||
                       has_metacharacter_outside_quotes(line);
    std::string_view name = program_name(words.front());
    if (is_shell_name(name)) {
        MIVO_TRY_OK(verify_invocation(words, 0));
        if (needs_shell) {
            MIVO_TRY_OK(verify_shell_payload(line, 0));
        }
        bool network = requires_egress(name, line);
        return CommandShape{words.front(), std::vector<std::string>(words.begin() + 1, words.end()), network, true};
    }
    if (needs_shell) {
        MIVO_TRY_OK(verify_shell_payload(line, 0));
        return CommandShape{"sh", {"-c", std::string(line)}, requires_egress("", line), true};
    }
    MIVO_TRY_OK(verify_invocation(words, 0));
    bool network = requires_egress(name, line);
    return CommandShape{words.front(), std::vector<std::string>(words.begin() + 1, words.end()), network, false};
}

void ApprovedOverrides::prune_locked(Clock::time_point now) {
    std::erase_if(entries_, [&](const Entry& e) { return now - e.approved_at >= settings_.ttl; });
}

void ApprovedOverrides::allow_once_in(std::string_view scope, std::string_view line) {
    Clock::time_point now = settings_.now();
    std::lock_guard lock(mutex_);
    prune_locked(now);
    entries_.push_back(Entry{std::string(scope), std::string(line), now});
}

bool ApprovedOverrides::take_allowance_in(std::string_view scope, std::string_view line) {
    Clock::time_point now = settings_.now();
    std::lock_guard lock(mutex_);
    prune_locked(now);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.scope == scope && e.line == line; });
    if (it == entries_.end())
        return false;
    entries_.erase(it);
    return true;
}

ApprovedOverrides& approved_overrides() {
    static ApprovedOverrides overrides;
    return overrides;
}

void allow_once_in(std::string_view scope, std::string_view line) { approved_overrides().allow_once_in(scope, line); }

bool take_allowance_in(std::string_view scope, std::string_view line) {
    return approved_overrides().take_allowance_in(scope, line);
}

}  // namespace agent_sandbox
