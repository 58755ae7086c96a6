#pragma once
// The pending data reset: a file "reset-app-data" placed in the application cache folder (from
// outside the program) makes the next start erase the application data folder and the window's
// website data before anything opens them. The program never creates the marker; the start
// that honours it removes it.
//
// A reset never erases a folder another running instance uses: it takes the store's data-folder
// lock first and holds it through the erase. When the lock is held elsewhere nothing is erased,
// the marker stays for a later start, and one line says so on standard error.
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "mivo/result.hpp"
#include "platform/fs/error.hpp"

namespace platform::shell {
class Shell;
}

namespace desktop::troubleshooting {

inline constexpr std::string_view kMarkerName = "reset-app-data";
// The store's data-folder lock, held by a running program for its whole life; the file itself
// stays (a lock taken on a new file of the same name would exclude nobody).
inline constexpr std::string_view kStoreLockName = "mivo-agent.db.lock";
// WebKit's own folder in the data folder: cleared through WebKit, which has it open.
inline constexpr std::string_view kWebkitFolder = "webkit";

// <application cache folder>/reset-app-data; none when the cache folder cannot be named.
std::optional<std::filesystem::path> marker();

// Removes everything in `folder` but the names in `keep` (entries directly in it): folders with
// all they hold, anything else as a single name; no link is followed at any depth, so a link's
// target stays. A folder that cannot be listed (missing, unreadable) is fine: nothing to empty.
// The first failure stops it and is returned; the folder itself stays.
mivo::Result<void, platform::fs::Error> empty_dir(const std::filesystem::path& folder,
                                                  std::span<const std::string_view> keep = {});

enum class Reset {
    None,      // no marker
    Deferred,  // another instance holds the data folder: nothing erased, the marker kept
    Done,      // the marker removed and the data folder emptied (as far as it went)
};

// The file side of the reset: marker, lock, erase. Messages go to standard error.
Reset erase_pending(const std::optional<std::filesystem::path>& marker_path,
                    const std::optional<std::filesystem::path>& data_dir);

// Set-up's first step: the file side, then the main window's website data (and a reload of its
// page, which may have read the old storage already). Main thread; never fails.
void apply_pending_reset(platform::shell::Shell& shell);

}  // namespace desktop::troubleshooting
