#pragma once
// The boundary around a command: what it may reach of the machine beyond the files it reads
// and writes. A child spawned with one runs in user, mount and pid namespaces of its own,
// with a fresh /proc, with the person's session (display, session bus, the runtime folder)
// and the program's own data hidden, with no capabilities it could regain, with Landlock
// scopes that keep it from abstract sockets and from signalling anything outside it, and
// with a seccomp filter that refuses pushing input into any terminal (TIOCSTI, TIOCLINUX).
// Everything it starts ends with it, however it detaches: when the command exits, the pid
// namespace goes, and every process left in it with it.
//
// The Child a spawn returns is the boundary's outer process: it ends the way the command
// ended (its exit code, or the same signal), passes SIGTERM, SIGINT, SIGHUP and SIGQUIT on
// to the command's process group, and takes everything with it when it is killed.
//
// The outer process is a fork of ours (the two inside share its memory): a spawn costs a copy
// of our page tables, and the pages we write while the command runs are copied once more.
//
// Where the kernel cannot give a boundary, spawn() fails with
// ErrorKind::BoundaryUnavailable and nothing runs.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::process {

struct Boundary {
    // Paths the child cannot see: a folder shows as an empty read-only folder, a file as empty.
    std::vector<std::filesystem::path> hidden;
    // Beneath a hidden folder, paths the child still sees as they are (bound back in).
    std::vector<std::filesystem::path> kept;
    // Read-only runs: the child reaches no Unix socket it did not create itself (path or abstract).
    bool no_outside_sockets = false;
};

// Why no child can be given a boundary here ("user namespaces are turned off: ...", "the
// kernel's Landlock has no ... scope"), or nothing when it can. Asked once, then kept.
std::optional<std::string> boundary_unavailable();

// Places every boundary hides besides its own `hidden`: registered once by the program at
// start (its data folder). Thread-safe; additive.
void hide_in_every_boundary(std::filesystem::path path);

// For tests: while set, boundary_unavailable() reports a reason.
void pretend_boundary_unavailable(bool unavailable) noexcept;

}  // namespace platform::process
