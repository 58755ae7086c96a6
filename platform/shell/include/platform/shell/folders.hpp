#pragma once
// The per-application cache folder: $XDG_CACHE_HOME when it holds an absolute path, else
// "~/.cache", joined with the application identifier. Nothing is created here.

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::shell {

// nullopt when neither variable gives a folder.
std::optional<std::filesystem::path> app_cache_dir(std::string_view app_id);

}  // namespace platform::shell
