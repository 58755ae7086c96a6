#pragma once
// What our children leave behind. The program is made a child subreaper, so a process whose
// parent (one of our children, or theirs) exits is handed to us instead of to init: a sweep
// reaps those that have ended and keeps a ledger of the process groups of our own children
// and of such orphans. The ledger is a small file rewritten whole on every change; the next
// start reads it and ends what a crash left behind (every child also has SIGKILL as its
// parent-death signal, but that reaches only our direct children, not theirs).
//
// Only processes outside our own process group are adopted as ours: what the toolkit or the
// web engine start stay in our group, are waited for by them and never touched here.
//
// A ledger line is "pgid leader-start boot-id": the group, the start time of its leader in
// clock ticks after boot (0 when the leader was not ours to see), and the boot it was written
// in. A group is ended at the next start only from a ledger of the same boot, and only while
// its leader is the very process recorded (same start time) or, the leader gone, the group
// still has members: a group id cannot be taken again while any member lives.
//
// Process-wide; every function may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace platform::process {

struct OrphanSettings {
    std::filesystem::path ledger;
    // Zero: no sweep thread; the caller runs sweep_orphans itself.
    std::chrono::milliseconds sweep_every{2000};
};

// Ends the groups `settings.ledger` names from an earlier run of this boot (their ids are
// returned), makes this program a child subreaper, and records this run's groups in the
// ledger from now on, with a sweep every `sweep_every` on a thread of its own. Call once, at
// start-up, before children are spawned.
std::vector<pid_t> adopt_orphans(const OrphanSettings& settings);

// The ending part of adopt_orphans alone: SIGKILL to every group of `ledger` still ours, then
// the ledger emptied.
std::vector<pid_t> end_recorded_groups(const std::filesystem::path& ledger);

// One sweep now: reaps adopted orphans that have ended, records the groups of those that
// run, and forgets recorded groups that are empty and whose leader is reaped.
void sweep_orphans();

}  // namespace platform::process
