/*
 * Reads workspace files for the index through the path guard, turning each failure into an error
 * code with a text.
 */
#include "agent_tools/guard_reader.hpp"

#include <fmt/format.h>

#include "tool_support.hpp"

namespace agent_tools {
namespace {

agent_index::SourceReadError io_error(int code, std::string message) {
    return {std::error_code(code, std::system_category()), std::move(message)};
}

}  // namespace

mivo::Result<std::string, agent_index::SourceReadError> GuardReader::read(std::string_view relative_path,
                                                                          std::size_t cap) const {
    auto fd = agent_sandbox::open_read(guard_, std::filesystem::path(relative_path));
    // Every open failure gets the same code, a missing file included; only the message tells the
    // causes apart.
    if (!fd.has_value())
        return mivo::fail(agent_index::SourceReadError{std::make_error_code(std::errc::permission_denied),
                                                       agent_sandbox::message(fd.error())});
    // The type is checked on the open descriptor, so it describes the very file that is read next,
    // even if the path changes meanwhile.
    auto st = support::stat_fd(fd->get());
    if (!st.has_value()) return mivo::fail(io_error(st.error(), support::errno_text(st.error())));
    if (!S_ISREG(st->st_mode))
        return mivo::fail(io_error(EINVAL, fmt::format("{} is not a regular file", relative_path)));
    auto bytes = support::read_up_to(fd->get(), cap);
    if (!bytes.has_value()) return mivo::fail(io_error(bytes.error(), support::errno_text(bytes.error())));
    return std::move(bytes).value();
}

}  // namespace agent_tools
