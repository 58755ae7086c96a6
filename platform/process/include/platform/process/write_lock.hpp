#pragma once
// The kernel's lock on file-system writes for a child (Landlock). The ruleset handles every
// write right the running kernel knows (writing and truncating files, making and removing
// every kind of entry, linking and renaming across folders) and grants none of them, apart
// from /dev/null, /dev/tty, the child's own terminal and the folders named writable. Reading,
// listing and running programs stay as they were.
//
// spawn() builds the ruleset in the parent; the child sets no-new-privileges and restricts
// itself with it just before its exec. Everything the program then starts inherits the lock
// and nothing can lift it, so what the program writes by itself (an interpreter, git, a
// package manager) is refused by the kernel (EACCES, or EXDEV for a rename across folders),
// whatever its command line looked like.
//
// Landlock that is missing or turned off is never papered over: spawn() then fails with
// ErrorKind::WriteLockUnavailable instead of starting the child unlocked.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::process {

struct WriteLock {
    // Folders beneath which every write stays allowed; ones that cannot be opened are left out.
    std::vector<std::filesystem::path> writable;
    // The child may open terminals of its own: /dev/ptmx and the /dev/pts slaves it gets there.
    bool new_terminals = false;
};

// The running kernel's Landlock ABI version, 0 where Landlock is missing or turned off. The
// kernel is asked once; the answer is then kept.
int landlock_abi() noexcept;

// Why no child can be write-locked here ("the kernel has no Landlock", "Landlock is turned
// off in this kernel"), or nothing when it can.
std::optional<std::string> write_lock_unavailable();

// The write rights a ruleset handles on a kernel of Landlock ABI `abi`: the thirteen of ABI 1
// less read, list and execute, then REFER (ABI 2) and TRUNCATE (ABI 3) where known.
std::uint64_t write_rights(int abi) noexcept;

// For tests: while set, Landlock reads as missing to every caller in this process.
void pretend_landlock_missing(bool missing) noexcept;

}  // namespace platform::process
