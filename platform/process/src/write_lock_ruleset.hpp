#pragma once
// The ruleset spawn() hands its child; see write_lock.hpp.

#include "platform/process/process.hpp"
#include "platform/process/write_lock.hpp"

namespace platform::process::detail {

// A Landlock ruleset for `lock`, also letting the child write to `own_terminal` (a PTY's
// slave path) when given. WriteLockUnavailable where the kernel cannot lock.
mivo::Result<UniqueFd, Error> write_lock_ruleset(const WriteLock& lock, const char* own_terminal);

}  // namespace platform::process::detail
