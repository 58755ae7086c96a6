#pragma once
// The user's desktop learns that this program opens "mivo-agent" links: the shipped desktop
// entry (share/com.mivo.agent.desktop), its Exec naming the running program, goes into the
// user's applications folder, its icon into the user's icon theme, and mimeapps.list names the
// entry as the scheme's default handler, as xdg-mime does. Only the user's own data and
// config folders are written; a default another program holds is left alone.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/result.hpp"

namespace desktop::desktop_entry {

inline constexpr std::string_view kEntryId = "com.mivo.agent.desktop";
inline constexpr std::string_view kIconName = "com.mivo.agent";
inline constexpr std::string_view kLinkType = "x-scheme-handler/mivo-agent";

// The shipped entry and icon, as the repository holds them.
extern const std::string_view kShippedEntry;
extern const std::string_view kShippedIcon;

struct Folders {
    std::filesystem::path data_home;    // XDG_DATA_HOME, or ~/.local/share
    std::filesystem::path config_home;  // XDG_CONFIG_HOME, or ~/.config
};

// The user's folders from the environment (a relative XDG value is ignored, as the base
// directory rules say); none when HOME is needed and not set.
std::optional<Folders> user_folders(const std::function<const char*(const char*)>& getenv);

// `program` as the first word of an Exec value (quoted and escaped where it must be); none
// for a path an entry cannot name (a line break or '=' in it, or not UTF-8).
std::optional<std::string> exec_program(const std::filesystem::path& program);

// The shipped entry with Exec (and TryExec) naming `program`.
std::optional<std::string> entry_for(const std::filesystem::path& program);

// `mimeapps` (the text of a mimeapps.list) with `id` as the default of `type` when the file
// names no default for it yet; otherwise the text as it was.
std::string with_default(std::string_view mimeapps, std::string_view type, std::string_view id);

struct Registered {
    bool entry_written = false;    // the entry was missing or named another build
    bool icon_written = false;
    bool default_written = false;  // mimeapps.list had no default for the scheme
    bool default_elsewhere = false;  // another entry is the scheme's default: left alone
};

// Writes what is missing or out of date; nothing when all is in place.
mivo::Result<Registered, std::string> register_link_handler(const Folders& folders,
                                                            const std::filesystem::path& program);

}  // namespace desktop::desktop_entry
