#pragma once
// Hooks files: shell commands attached to PreToolUse, PostToolUse, RunStart and RunEnd, from the
// user's "hooks.json", the project's ".mivo/hooks.json" and plugin hook files. This module finds
// and validates them (each hook keeps its own error), fingerprints each file for approval, and
// decides which hooks run: the user's own always; project and plugin hooks only in a trusted
// project whose file the user approved at exactly its current content. Running them is the hook
// runner's work; approvals reach here as a lookup. Synchronous, no state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_instructions/files.hpp"
#include "mivo/result.hpp"
#include "platform/json/json.hpp"

namespace agent_instructions {

enum class HookSource : std::uint8_t { User, Project, Plugin };
enum class HookEvent : std::uint8_t { PreToolUse, PostToolUse, RunStart, RunEnd };
enum class HookStatus : std::uint8_t { Active, NeedsTrust, UntrustedWorkspace, Invalid };
std::string_view source_text(HookSource source);
std::string_view event_text(HookEvent event);
std::string_view status_text(HookStatus status);
std::optional<HookEvent> event_from_text(std::string_view text);

struct HookSpec {
    std::string matcher;
    std::string command;
    std::uint32_t timeout_secs = 30;
    HookEvent event = HookEvent::PreToolUse;
    bool operator==(const HookSpec&) const = default;
};

struct HookEntry {
    HookSpec spec;
    std::optional<std::string> error;  // a hook with an error is shown, never run
};

struct HookFile {
    std::filesystem::path path;
    std::vector<HookEntry> entries;
    std::vector<std::string> errors;  // faults of the file as a whole
    std::string fingerprint;          // 64 lower-case hex characters over the loaded entries
    HookSource source = HookSource::User;
};

struct ActiveHook {
    std::filesystem::path file;
    std::string matcher;
    std::string command;
    std::uint32_t timeout_secs = 30;
    HookEvent event = HookEvent::PreToolUse;
    HookSource source = HookSource::User;
};

struct HookItem {
    std::string id;
    HookSource source = HookSource::User;
    std::string file;
    HookEvent event = HookEvent::PreToolUse;
    std::string matcher;
    std::string command;
    std::uint32_t timeout_secs = 30;
    HookStatus status = HookStatus::Active;
    bool changed = false;
    std::string fingerprint;
    std::optional<std::string> error;
};
void write_json(platform::json::JsonWriter& out, const HookItem& item);
std::string to_json(const std::vector<HookItem>& items);

// Which tools a hook applies to: any, or tool names matched by glob patterns ("a|b" is either).
class Matcher {
public:
    // The matcher, or the error text shown for the hook ("bad matcher `{}`: {}").
    static mivo::Result<Matcher, std::string> create(std::string_view text);
    bool matches(std::string_view tool_name) const;
    bool is_any() const { return patterns_.empty(); }

private:
    struct Compiled;
    std::vector<std::shared_ptr<const Compiled>> patterns_;  // empty: any tool
};

// The fingerprint at which the user approved a file, if any.
using ApprovedLookup = std::function<std::optional<std::string>(const std::filesystem::path& file)>;

namespace hooks {

inline constexpr std::uint64_t kMaxFileBytes = 65'536;
inline constexpr std::size_t kMaxHooksPerEvent = 16;
inline constexpr std::size_t kMaxCommandChars = 2'000;
inline constexpr std::size_t kMaxMatcherChars = 200;

std::vector<HookFile> discover(const InstructionsEnv& env, const std::vector<std::filesystem::path>& plugin_files);
std::vector<std::filesystem::path> plugin_hook_files(const InstructionsEnv& env);
std::optional<HookFile> read_file(HookSource source, const std::filesystem::path& path,
                                  const std::optional<std::filesystem::path>& root = std::nullopt);
HookFile parse(HookSource source, const std::filesystem::path& path, std::string_view text);
HookFile empty_file(HookSource source, const std::filesystem::path& path, std::vector<std::string> errors);
std::string fingerprint(const std::vector<HookEntry>& entries);

std::vector<ActiveHook> active_hooks(const std::vector<HookFile>& files, bool project_trusted,
                                     const ApprovedLookup& approved);
std::size_t waiting_for_approval(const std::vector<HookFile>& files, bool project_trusted,
                                 const ApprovedLookup& approved);
std::vector<HookItem> items(const std::vector<HookFile>& files, bool project_trusted, const ApprovedLookup& approved);
std::string item_id(const std::filesystem::path& path, const HookSpec& spec, std::uint64_t index);

}  // namespace hooks

}  // namespace agent_instructions
