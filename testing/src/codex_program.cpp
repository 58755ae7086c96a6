/*
 * Yields the configured program path only when it names a regular file this process may execute,
 * and nullopt otherwise.
 */
#include "mivo_testing/codex_program.hpp"

#include <unistd.h>

namespace mivo_testing {

std::optional<std::filesystem::path> codex_program() {
    std::filesystem::path program(MIVO_CODEX_PROGRAM);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0) return std::nullopt;
    return program;
}

}  // namespace mivo_testing
