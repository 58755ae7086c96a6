/*
 * Turns errno values into the module's error kinds and errors into readable text. Calls that fail
 * go through errno_error, which keeps the raw code beside the kind; checks made without a system
 * call build an Error with code 0, and message then leaves out the system's description.
 */
#include "platform/fs/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform::fs {

std::string_view kind_text(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::NotFound: return "not found";
        case ErrorKind::AlreadyExists: return "already exists";
        case ErrorKind::PermissionDenied: return "permission denied";
        case ErrorKind::NotADirectory: return "not a directory";
        case ErrorKind::IsADirectory: return "is a directory";
        case ErrorKind::NotEmpty: return "directory not empty";
        case ErrorKind::SymlinkRefused: return "symbolic link refused";
        case ErrorKind::OutsideRoot: return "path leaves its root";
        case ErrorKind::InvalidPath: return "invalid path";
        case ErrorKind::TooLarge: return "file too large";
        case ErrorKind::Locked: return "locked by another holder";
        case ErrorKind::NotPrivate: return "not a private folder";
        case ErrorKind::Io: return "input/output error";
    }
    // The switch has no default, so the compiler can warn when a new kind lacks its text; this
    // line covers values outside the enum.
    return "unknown error";
}

// Builds "op path: kind (description)", leaving out empty pieces. ENOENT on opening "a/b" gives
// "open a/b: not found (No such file or directory)"; a refused ".." has code 0 and ends after
// "path leaves its root".
std::string message(const Error& error) {
    std::string text = error.op;
    if (!error.path.empty()) {
        if (!text.empty()) text += ' ';
        text += error.path;
    }
    if (!text.empty()) text += ": ";
    text += kind_text(error.kind);
    if (error.code != 0) {
        const char* description = strerrordesc_np(error.code);
        text += fmt::format(" ({})", description != nullptr ? description : "unknown errno");
    }
    return text;
}

ErrorKind kind_from_errno(int code) noexcept {
    switch (code) {
        case ENOENT: return ErrorKind::NotFound;
        case EEXIST: return ErrorKind::AlreadyExists;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case ENOTDIR: return ErrorKind::NotADirectory;
        case EISDIR: return ErrorKind::IsADirectory;
        case ENOTEMPTY: return ErrorKind::NotEmpty;
        case ELOOP: return ErrorKind::SymlinkRefused;
        case EXDEV: return ErrorKind::OutsideRoot;
        // A non-blocking flock reports a lock held elsewhere with this code.
        case EWOULDBLOCK: return ErrorKind::Locked;
        case EFBIG: return ErrorKind::TooLarge;
        case ENAMETOOLONG: return ErrorKind::InvalidPath;
        default: return ErrorKind::Io;
    }
}

Error errno_error(int code, std::string_view op, std::string_view path) {
    return Error{kind_from_errno(code), code, std::string(op), std::string(path)};
}

}  // namespace platform::fs
