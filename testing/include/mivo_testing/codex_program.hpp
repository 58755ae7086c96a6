#pragma once
// The Codex app-server program that third_party/ installs (npm's @openai/codex, its linux-x64
// package), for the tests that run the real program.

#include <filesystem>
#include <optional>

namespace mivo_testing {

// Its absolute path, or nothing when the package is not installed here (another machine kind):
// the caller then skips.
std::optional<std::filesystem::path> codex_program();

}  // namespace mivo_testing
