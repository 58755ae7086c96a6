#pragma once
// What the file tools share: the texts every one of them uses, argument readers, and small
// descriptor I/O helpers.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_tools/errors.hpp"
#include "mivo/result.hpp"

namespace agent_tools::support {

inline constexpr std::string_view kWorkspaceRequired = "Workspace required";
inline constexpr std::string_view kPathMessage =
    "path must be a string: pass the file as `path`, relative to the workspace";

inline ToolError workspace_required() { return ToolError::execution(std::string(kWorkspaceRequired)); }
inline ToolError path_required() { return ToolError::validation(std::string(kPathMessage)); }

// The member `key` of an object input; null for a missing member or a non-object input.
const nlohmann::json* member(const nlohmann::json& input, std::string_view key);

// The system's text for an errno value.
std::string errno_text(int code);

// fstat; the errno on failure.
mivo::Result<struct stat, int> stat_fd(int fd);

// Reads up to `cap` bytes from `fd`'s position (fewer at end of file), retrying EINTR and
// short reads; the errno on failure.
mivo::Result<std::string, int> read_up_to(int fd, std::size_t cap);

}  // namespace agent_tools::support
