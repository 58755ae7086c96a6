/*
 * Builds the path of an app's cache folder from XDG_CACHE_HOME, else from HOME, taking absolute
 * values only, and creates nothing on disk.
 */
#include "platform/shell/folders.hpp"

#include <cstdlib>

namespace platform::shell {

std::optional<std::filesystem::path> app_cache_dir(std::string_view app_id) {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg) / app_id;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return std::nullopt;
    return std::filesystem::path(home) / ".cache" / app_id;
}

}  // namespace platform::shell
