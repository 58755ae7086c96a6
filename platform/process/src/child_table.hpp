#pragma once
// The spawned children that a Child object still owns (unreaped), shared by spawn and the
// orphan sweep: the sweep reaps only what no Child owns. Private to platform/process.

#include <sys/types.h>

#include <mutex>

namespace platform::process::detail {

// Held across a spawn until the child is noted, so that a sweep never takes a child that
// has just started (and perhaps already ended) before its Child knows it.
std::unique_lock<std::mutex> lock_child_table();
void note_spawned(const std::unique_lock<std::mutex>& held, pid_t pid, pid_t pgid);
// The Child has reaped it, or let it go unreaped (then a sweep may reap it).
void note_released(pid_t pid);

}  // namespace platform::process::detail
