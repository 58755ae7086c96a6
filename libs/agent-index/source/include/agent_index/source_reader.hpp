#pragma once
// SourceReader: how the code index reads one workspace file. The index never opens project
// files itself; the reader it is given decides what may be read (the agent tools' reader goes
// through the workspace's path guard), so the index sees exactly what an agent could read.
// Implementations must be safe to call from several threads at once.

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "mivo/result.hpp"

namespace agent_index {

// An I/O error: `code` tells the kind (std::errc::permission_denied for a refused path),
// `message` is the text to show.
struct SourceReadError {
    std::error_code code;
    std::string message;
};

class SourceReader {
public:
    virtual ~SourceReader() = default;

    // The first `cap` bytes of the file at `relative_path` (all of it when it is shorter).
    virtual mivo::Result<std::string, SourceReadError> read(std::string_view relative_path,
                                                            std::size_t cap) const = 0;
};

}  // namespace agent_index
