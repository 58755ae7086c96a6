#include "desktop/troubleshooting.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/app.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/shell/folders.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/window_ops.hpp"

namespace desktop::troubleshooting {
namespace {

void line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// The names in the folder `fd` is open on; none when it cannot be listed.
std::vector<std::string> names_in(int fd) {
    std::vector<std::string> names;
    const int listing = ::dup(fd);
    if (listing < 0) return names;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    // In name order, so where a failure stops the erase does not depend on the file system.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::optional<std::filesystem::path> marker() {
    auto cache = platform::shell::app_cache_dir(kAppId);
    if (!cache) return std::nullopt;
    return *cache / kMarkerName;
}

mivo::Result<void, platform::fs::Error> empty_dir(const std::filesystem::path& folder,
                                                  std::span<const std::string_view> keep) {
    auto opened = platform::fs::open_dir(folder);
    if (!opened) return {};
    const int fd = opened->get();
    for (const std::string& name : names_in(fd)) {
        if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
        MIVO_TRY(auto type, platform::fs::file_type_beneath(fd, name));
        if (type == platform::fs::FileType::Missing) continue;  // gone meanwhile
        if (type == platform::fs::FileType::Directory) {
            MIVO_TRY_OK(platform::fs::remove_all_beneath(fd, name));
        } else {
            MIVO_TRY_OK(platform::fs::unlink_beneath(fd, name));
        }
    }
    return {};
}

Reset erase_pending(const std::optional<std::filesystem::path>& marker_path,
                    const std::optional<std::filesystem::path>& data_dir) {
    if (!marker_path) return Reset::None;
    struct stat st {};
    if (::stat(marker_path->c_str(), &st) != 0) return Reset::None;

    // The store's own lock: another instance that holds it is using the folder. A folder that
    // does not exist has nothing to erase and nobody using it.
    std::optional<platform::fs::FileLock> lock;
    if (data_dir) {
        auto taken = platform::fs::FileLock::try_lock(*data_dir / kStoreLockName);
        if (taken) {
            lock = std::move(*taken);
        } else if (taken.error().kind == platform::fs::ErrorKind::Locked) {
            line(fmt::format("not resetting the data folder: another Mivo process is using it ({})", data_dir->string()));
            return Reset::Deferred;
        } else if (taken.error().kind != platform::fs::ErrorKind::NotFound) {
            line(fmt::format("not resetting the data folder: {}", platform::fs::message(taken.error())));
            return Reset::Deferred;
        }
    }

    std::error_code ignored;
    std::filesystem::remove(*marker_path, ignored);
    if (lock) {
        const std::string_view keep[] = {kStoreLockName, kWebkitFolder};
        auto emptied = empty_dir(*data_dir, keep);
        if (!emptied) line(fmt::format("could not erase the data folder: {}", platform::fs::message(emptied.error())));
    }
    return Reset::Done;
}

void apply_pending_reset(platform::shell::Shell& shell) {
    if (erase_pending(marker(), app_data_dir()) != Reset::Done) return;
    platform::shell::Window* window = shell.main_window();
    if (window == nullptr) return;
    platform::shell::clear_website_data(window->web_view(), [&shell](platform::shell::Result<void> cleared) {
        if (!cleared) {
            line(fmt::format("could not clear the window's saved data: {}", cleared.error().message));
            return;
        }
        if (auto* shown = shell.main_window()) shown->reload();
    });
}

}  // namespace desktop::troubleshooting
