#pragma once
// The one error type of platform::fs: a kind callers branch on, the errno behind it, and the
// operation and path it concerns (for people; never a secret).

#include <string>
#include <string_view>

namespace platform::fs {

enum class ErrorKind {
    NotFound,          // ENOENT
    AlreadyExists,     // EEXIST
    PermissionDenied,  // EACCES, EPERM
    NotADirectory,     // ENOTDIR: a component that should be a folder is not
    IsADirectory,      // EISDIR
    NotEmpty,          // ENOTEMPTY
    SymlinkRefused,    // a symbolic link where none is allowed (ELOOP under O_NOFOLLOW)
    OutsideRoot,       // the path would leave its root (absolute, "..", EXDEV from the kernel)
    InvalidPath,       // empty, or a name that cannot stand where it was given
    TooLarge,          // a file over the caller's size cap
    Locked,            // another holder has the lock
    NotPrivate,        // a private folder that is not ours or cannot be made 0700
    Io,                // anything else
};

struct Error {
    ErrorKind kind = ErrorKind::Io;
    int code = 0;        // errno, 0 when the error did not come from the kernel
    std::string op;      // "open", "rename", ...
    std::string path;
};

// Fixed display text of a kind: "not found", "symbolic link refused", ...
std::string_view kind_text(ErrorKind kind) noexcept;
// "rename /a/b: directory not empty (Directory not empty)".
std::string message(const Error& error);

// Maps an errno to a kind (ELOOP -> SymlinkRefused, EXDEV -> OutsideRoot, EWOULDBLOCK -> Locked, ...).
ErrorKind kind_from_errno(int code) noexcept;
Error errno_error(int code, std::string_view op, std::string_view path);

}  // namespace platform::fs
