#pragma once
// Decides, before an agent's command line runs, whether it may run and how: as one program
// with its arguments, or as a whole line handed to the shell. A deny list over the command's
// own words (privilege escalation, disk formatting, destructive rm, too deep nesting),
// looking into shell payloads, substitutions and env wrappers. It does not try to recognise
// every way of hiding a program.
//
// The one-shot allowances let a line the user just approved run once without the check.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/result.hpp"

namespace agent_sandbox {

struct CommandShape {
    std::string program;  // first word as written, or "sh" for a line handed to the shell
    std::vector<std::string> args;
    bool needs_network = false;
    bool via_shell = false;
};

struct CommandGuardError {
    enum class Kind { Forbidden, Parse };
    Kind kind = Kind::Parse;
    std::string detail;  // the offending first word, or the parse reason
    friend bool operator==(const CommandGuardError&, const CommandGuardError&) = default;
};

// "Command is forbidden: {}" / "Command parsing failed: {}".
std::string message(const CommandGuardError& error);

inline constexpr int kMaxCommandDepth = 8;

mivo::Result<CommandShape, CommandGuardError> parse_and_verify(std::string_view line);
mivo::Result<void, CommandGuardError> verify_invocation(const std::vector<std::string>& words, int depth);
mivo::Result<void, CommandGuardError> verify_shell_payload(std::string_view payload, int depth);
// The words of the command an env invocation wraps (`words` are those after "env"), or
// nothing when every word was an option or an assignment.
std::optional<std::vector<std::string>> strip_env_wrapper(const std::vector<std::string>& words);
bool requires_egress(std::string_view program_name, std::string_view line);

// Lines the user approved, each good for one run within a time to live. Thread-safe.
class ApprovedOverrides {
public:
    using Clock = std::chrono::steady_clock;
    struct Settings {
        Clock::duration ttl = std::chrono::seconds(300);
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
    };

    ApprovedOverrides() : ApprovedOverrides(Settings{}) {}
    explicit ApprovedOverrides(Settings settings) : settings_(std::move(settings)) {}

    void allow_once_in(std::string_view scope, std::string_view line);
    // Removes and reports the first matching live allowance.
    bool take_allowance_in(std::string_view scope, std::string_view line);

private:
    struct Entry {
        std::string scope;
        std::string line;
        Clock::time_point approved_at;
    };
    void prune_locked(Clock::time_point now);

    Settings settings_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The program-wide list the permission layer and the command tool share.
ApprovedOverrides& approved_overrides();
void allow_once_in(std::string_view scope, std::string_view line);
bool take_allowance_in(std::string_view scope, std::string_view line);

}  // namespace agent_sandbox
