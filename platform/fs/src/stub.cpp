#include <unistd.h>

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/error.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/private_dir.hpp"
#include "platform/fs/unique_fd.hpp"

namespace platform::fs {
namespace {
// The code is 0 because no system call failed; callers can recognise the case by the op text
// "unimplemented".
Error todo() { return Error{ErrorKind::Io, 0, "unimplemented", ""}; }
}  // namespace
// Takes ownership of fd and closes the one held before; -1 just empties the object. The old
// descriptor is closed first, so fd must not be the one already held.
void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}
std::string_view kind_text(ErrorKind) noexcept { return "error"; }
// Joins the two texts with one space and leaves out kind and code: op "stat" with path "/a" gives
// "stat /a".
std::string message(const Error& e) { return e.op + " " + e.path; }
ErrorKind kind_from_errno(int) noexcept { return ErrorKind::Io; }
// Copies both views into strings, so the Error may outlive the caller's buffers. The code is kept
// as given, while the kind comes from kind_from_errno and is Io here for every code.
Error errno_error(int code, std::string_view op, std::string_view path) {
    return Error{kind_from_errno(code), code, std::string(op), std::string(path)};
}
mivo::Result<FileType, Error> file_type(const std::filesystem::path&) { return mivo::fail(todo()); }
mivo::Result<FileType, Error> file_type_at(int, std::string_view) { return mivo::fail(todo()); }
mivo::Result<std::string, Error> read_file(const std::filesystem::path&, std::size_t) { return mivo::fail(todo()); }
mivo::Result<std::string, Error> read_all(int, std::size_t) { return mivo::fail(todo()); }
mivo::Result<void, Error> write_all(int, std::string_view) { return mivo::fail(todo()); }
mivo::Result<UniqueFd, Error> open_dir(const std::filesystem::path&) { return mivo::fail(todo()); }
mivo::Result<void, Error> write_file_atomic(const std::filesystem::path&, std::string_view, mode_t) { return mivo::fail(todo()); }
mivo::Result<void, Error> write_file_atomic_at(int, std::string_view, std::string_view, mode_t) { return mivo::fail(todo()); }
mivo::Result<UniqueFd, Error> ensure_private_dir(const std::filesystem::path&) { return mivo::fail(todo()); }
mivo::Result<std::filesystem::path, Error> make_private_temp_dir(const std::filesystem::path&, std::string_view) { return mivo::fail(todo()); }
mivo::Result<FileLock, Error> FileLock::try_lock(const std::filesystem::path&) { return mivo::fail(todo()); }
mivo::Result<UniqueFd, Error> open_beneath(int, std::string_view, int, mode_t) { return mivo::fail(todo()); }
mivo::Result<UniqueFd, Error> open_parent_beneath(int, std::string_view, std::string&) { return mivo::fail(todo()); }
mivo::Result<void, Error> make_dir_beneath(int, std::string_view, mode_t) { return mivo::fail(todo()); }
mivo::Result<void, Error> make_dirs_beneath(int, std::string_view, mode_t) { return mivo::fail(todo()); }
mivo::Result<void, Error> rename_beneath(int, std::string_view, std::string_view, RenameMode) { return mivo::fail(todo()); }
mivo::Result<void, Error> unlink_beneath(int, std::string_view) { return mivo::fail(todo()); }
mivo::Result<void, Error> remove_dir_beneath(int, std::string_view) { return mivo::fail(todo()); }
mivo::Result<void, Error> remove_all_beneath(int, std::string_view) { return mivo::fail(todo()); }
mivo::Result<FileType, Error> file_type_beneath(int, std::string_view) { return mivo::fail(todo()); }
}  // namespace platform::fs
