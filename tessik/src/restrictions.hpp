#pragma once
// The three restrictions the probe can put on itself: a Landlock ruleset (file system or
// outgoing TCP), a seccomp filter that refuses process creation, and the no-new-privileges
// bit. Each is applied to the calling process only and can never be lifted. Every function
// answers with a ProbeError on failure; the caller turns any failure into exit status 2.
//
// Landlock is called through syscall() and its constants are defined here, because the
// system's <linux/landlock.h> may predate the ABI versions the probe needs.

#include <cstdint>
#include <expected>

namespace tessik {

enum class ProbeError {
    LandlockUnsupported,  // disabled, missing, or below the ABI the check needs
    LandlockCallFailed,
    NoNewPrivsFailed,
    SeccompFilterInvalid,
    SeccompInstallFailed,
};

using Step = std::expected<void, ProbeError>;

// The Landlock ABI the kernel speaks: a positive version, or the reason there is none.
struct LandlockAbi {
    int version = 0;  // 0 when unavailable
    bool disabled = false;  // the kernel has Landlock but it is switched off
};
LandlockAbi landlock_abi();

// Everything beneath `root` (every right of ABI 5 for a folder, the file rights for a
// file), nothing elsewhere. A root that cannot be opened gets no rule at all.
Step apply_read_only_filesystem(const char* root);

// Every outgoing TCP connection refused (needs ABI 4).
Step apply_no_tcp_connect();

// clone, fork and vfork fail with EPERM; io_uring_setup too, since an io_uring can do
// work the filter never sees. Foreign system-call tables (i386, x32) are refused whole.
Step apply_no_process_creation();

Step set_no_new_privs();

}  // namespace tessik
