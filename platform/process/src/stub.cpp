#include "platform/process/process.hpp"

#include <signal.h>

namespace platform::process {
namespace {
Error todo() { return Error{ErrorKind::StartFailed, 0, "unimplemented"}; }
}  // namespace
std::string_view kind_text(ErrorKind) noexcept { return "error"; }
std::string message(const Error& e) { return e.detail; }
mivo::Result<ExitStatus, Error> Child::wait() { return mivo::fail(todo()); }
mivo::Result<std::optional<ExitStatus>, Error> Child::try_wait() { return mivo::fail(todo()); }
mivo::Result<void, Error> Child::signal(int) { return mivo::fail(todo()); }
mivo::Result<void, Error> Child::signal_group(int) { return mivo::fail(todo()); }
mivo::Result<Child, Error> spawn(const SpawnOptions&) { return mivo::fail(todo()); }
mivo::Result<void, Error> set_window_size(int, WindowSize) { return mivo::fail(todo()); }
std::vector<std::string> current_environment() { return {}; }
// With SIGPIPE ignored, writing to a pipe whose reader is gone fails with EPIPE instead of ending
// the program.
void ignore_sigpipe() noexcept { ::signal(SIGPIPE, SIG_IGN); }
}  // namespace platform::process
