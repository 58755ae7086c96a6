#include "platform/process/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "boundary_plan.hpp"
#include "child_table.hpp"
#include "write_lock_ruleset.hpp"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace platform::process {

namespace {

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

template <class F>
auto retry_eintr(F&& call) {
    for (;;) {
        auto r = call();
        if (!(r == -1 && errno == EINTR)) return r;
    }
}

auto fail_errno(ErrorKind kind, std::string detail, int code = errno) {
    return mivo::fail(Error{kind, code, std::move(detail)});
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// PATH lookup in the child's own environment, done here so that an exec error names the
// file tried. Empty and relative entries are skipped: they would name folders relative to
// wherever the child happens to run.
mivo::Result<std::string, Error> resolve_program(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos) return name;
    std::string_view search = kDefaultPath;
    for (const std::string& entry : env) {
        if (entry.rfind("PATH=", 0) == 0) {
            search = std::string_view(entry).substr(5);
            break;
        }
    }
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string_view::npos) end = search.size();
        std::string_view dir = search.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = fmt::format("{}/{}", dir, name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return mivo::fail(Error{ErrorKind::NotFound, ENOENT, fmt::format("{} (searched PATH)", name)});
}

// Moves an fd out of 0..2 so the child's dup2 onto 0..2 never overwrites a source still needed.
mivo::Result<void, Error> lift(UniqueFd& fd) {
    if (!fd.valid() || fd.get() > 2) return {};
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail_errno(ErrorKind::StartFailed, "dup");
    fd.reset(moved);
    return {};
}

struct Pipe {
    UniqueFd read, write;
};

mivo::Result<Pipe, Error> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(ErrorKind::StartFailed, "pipe");
    Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
    MIVO_TRY_OK(lift(p.read));
    MIVO_TRY_OK(lift(p.write));
    return p;
}

struct Pty {
    UniqueFd master;
    std::string slave_path;
};

mivo::Result<Pty, Error> make_pty(WindowSize size) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return fail_errno(ErrorKind::StartFailed, "open a PTY");
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
        return fail_errno(ErrorKind::StartFailed, "unlock the PTY");
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) return fail_errno(ErrorKind::StartFailed, "name the PTY");
    MIVO_TRY_OK(set_window_size(master.get(), size));
    MIVO_TRY_OK(lift(master));
    return Pty{std::move(master), name};
}

// Everything the child needs, made before it starts: between the fork and the exec it may
// only read this and make system calls (it shares our memory and our thread's stack).
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* pty_slave = nullptr;  // set: the terminal becomes 0-2 and the controlling terminal
    int in_fd = -1, out_fd = -1, err_fd = -1;
    int cwd_fd = -1;
    int report_fd = -1;  // CLOEXEC pipe: a failing step writes a ChildFailure before it exits
    int write_lock_fd = -1;  // set: a Landlock ruleset the child restricts itself with
    Grouping grouping = Grouping::Inherit;
    pid_t parent = -1;
    const detail::BoundaryPlan* boundary = nullptr;  // set: the three processes below, not the exec alone
    int null_fd = -1;  // /dev/null, for a boundary's own standard streams
};

enum class Step : int {
    Group, ParentDeath, Terminal, Streams, Chdir, WriteLock, Exec,
    // Inside a boundary.
    Namespaces, IdMaps, Propagation, Keep, Hide, Rebind, Proc, Fork, Capabilities, Scopes, Filter,
};

struct ChildFailure {
    Step step;
    int code;
    int index = -1;  // the hidden or kept path a boundary's step failed on
};

// The kernel's own sigaction layout: glibc's sigaction() refuses its two internal signals.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

// A child's last steps: every fd but the report pipe closed (the exec closes that one), an
// empty signal mask, the exec. Returns only when the exec failed.
__attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined)) void close_others_and_exec(
    const ChildPlan& plan) noexcept {
    const unsigned report = static_cast<unsigned>(plan.report_fd);
    if (report > 3) ::syscall(SYS_close_range, 3u, report - 1, 0u);
    ::syscall(SYS_close_range, report + 1, ~0u, 0u);
    const std::uint64_t no_signals = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, 8);
    ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
}

[[noreturn]] __attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined)) void child_failed(
    const ChildPlan& plan, Step step) noexcept {
    const ChildFailure failure{step, errno};
    ::syscall(SYS_write, plan.report_fd, &failure, sizeof failure);
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// In the child, in order: every signal disposition back to its default (one ignored by us
// would survive the exec), the new group or session, the parent-death signal, the PTY opened
// as 0-2 (after setsid, so it becomes the controlling terminal) or the three streams in
// place, the working folder, the write lock (no-new-privileges first: without it the kernel
// refuses an unprivileged restriction), every other fd closed, an empty signal mask, the exec. Only raw
// system calls: no allocation, no lock, no sanitizer hook.
[[noreturn]] __attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined)) void run_child(
    const ChildPlan& plan) noexcept {
    const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig <= 64; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, 8);
    if (plan.pty_slave != nullptr || plan.grouping == Grouping::NewSession) {
        if (::syscall(SYS_setsid) < 0) child_failed(plan, Step::Group);
    } else if (plan.grouping == Grouping::NewProcessGroup) {
        if (::syscall(SYS_setpgid, 0, 0) < 0) child_failed(plan, Step::Group);
    }
    // Ended with us, even by SIGKILL; a parent already gone would not send it.
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) < 0) child_failed(plan, Step::ParentDeath);
    if (::syscall(SYS_getppid) != plan.parent) {
        errno = ESRCH;
        child_failed(plan, Step::ParentDeath);
    }
    if (plan.pty_slave != nullptr) {
        const long fd = ::syscall(SYS_openat, AT_FDCWD, plan.pty_slave, O_RDWR, 0);
        if (fd < 0) child_failed(plan, Step::Terminal);
        if (fd != 0 && (::syscall(SYS_dup3, fd, 0, 0) < 0 || ::syscall(SYS_close, fd) < 0))
            child_failed(plan, Step::Terminal);
        if (::syscall(SYS_ioctl, 0, TIOCSCTTY, 0) < 0) child_failed(plan, Step::Terminal);
        if (::syscall(SYS_dup3, 0, 1, 0) < 0 || ::syscall(SYS_dup3, 0, 2, 0) < 0) child_failed(plan, Step::Terminal);
    } else {
        // Every source fd is above 2 (lifted), so no dup overwrites one still needed.
        if (::syscall(SYS_dup3, plan.in_fd, 0, 0) < 0 || ::syscall(SYS_dup3, plan.out_fd, 1, 0) < 0 ||
            ::syscall(SYS_dup3, plan.err_fd, 2, 0) < 0)
            child_failed(plan, Step::Streams);
    }
    if (plan.cwd_fd >= 0 && ::syscall(SYS_fchdir, plan.cwd_fd) < 0) child_failed(plan, Step::Chdir);
    if (plan.write_lock_fd >= 0) {
        constexpr long kSysLandlockRestrictSelf = 446;
        if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 ||
            ::syscall(kSysLandlockRestrictSelf, plan.write_lock_fd, 0u) < 0)
            child_failed(plan, Step::WriteLock);
    }
    close_others_and_exec(plan);
    child_failed(plan, Step::Exec);
}

// vfork: the child borrows our memory until it execs, so a spawn costs the same whatever our
// heap holds. It never returns here.
__attribute__((noinline)) pid_t start_child(const ChildPlan& plan) {
    const pid_t pid = ::vfork();
    if (pid == 0) run_child(plan);
    return pid;
}

// --- inside a boundary --------------------------------------------------------------------
//
// Three processes: the outer one (A, the pid the Child holds) makes the user, mount and pid
// namespaces and waits; the namespace's first process (B, its pid 1) hides what the command
// must not see, mounts a /proc of its own and reaps; the command (C) drops every capability,
// takes the Landlock domain and the filter and execs. When C exits, B exits, and the kernel
// ends whatever is left in the namespace. A then ends the way C did. A and B are forks (they
// do not share our memory: they outlive the spawn), and like the vfork child they only make
// system calls.

#define MIVO_CHILD_CODE __attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined))

constexpr long kSysLandlockRestrictSelf = 446;
constexpr long kSysMountSetattr = 442;
constexpr unsigned kMountAttrReadOnly = 0x1;
constexpr unsigned kAtRecursive = 0x8000;

struct MountAttr {
    std::uint64_t attr_set, attr_clr, propagation, userns_fd;
};

[[noreturn]] MIVO_CHILD_CODE void boundary_failed(const ChildPlan& plan, Step step, int index) noexcept {
    const ChildFailure failure{step, errno, index};
    ::syscall(SYS_write, plan.report_fd, &failure, sizeof failure);
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

MIVO_CHILD_CODE long raw_fork() noexcept { return ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0); }

#if defined(__x86_64__)
// clone() onto a stack of its own, the new process running `entry(arg)` and exiting with what
// it returns: the C library's wrapper (and a sanitizer's hook on it) is no call for a process
// forked from one with threads.
MIVO_CHILD_CODE long clone_onto(unsigned long flags, void* stack_top, int (*entry)(void*), void* arg) noexcept {
    void** sp = static_cast<void**>(stack_top);
    *--sp = arg;
    *--sp = reinterpret_cast<void*>(entry);
    long result;
    register long r10 asm("r10") = 0;
    register long r8 asm("r8") = 0;
    asm volatile(
        "syscall\n\t"
        "test %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "xor %%ebp, %%ebp\n\t"
        "pop %%rax\n\t"
        "pop %%rdi\n\t"
        "and $-16, %%rsp\n\t"
        "call *%%rax\n\t"
        "mov %%eax, %%edi\n\t"
        "mov $231, %%eax\n\t"  // exit_group
        "syscall\n\t"
        "hlt\n\t"
        "1:\n\t"
        : "=a"(result)
        : "0"(static_cast<long>(SYS_clone)), "D"(flags), "S"(sp), "d"(0L), "r"(r10), "r"(r8)
        : "rcx", "r11", "memory");
    if (result < 0) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return result;
}
constexpr bool kSharedMemoryInside = true;
#else
MIVO_CHILD_CODE long clone_onto(unsigned long, void*, int (*)(void*), void*) noexcept { return -1; }
constexpr bool kSharedMemoryInside = false;
#endif

// The stacks B and C run on where they share A's memory (A's is a fork of ours: copying it
// again for each would cost as much once more).
constexpr std::size_t kInsideStack = 256 * 1024;

MIVO_CHILD_CODE bool write_whole(const char* path, const char* text) noexcept {
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    const long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    const long wrote = ::syscall(SYS_write, fd, text, length);
    const int code = errno;
    ::syscall(SYS_close, fd);
    errno = code;
    return wrote == static_cast<long>(length);
}

MIVO_CHILD_CODE bool exists(const char* path) noexcept {
    struct stat st {};
    return ::syscall(SYS_newfstatat, AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The signals A and B pass on to the command, and SIGCHLD, which they wait for.
MIVO_CHILD_CODE std::uint64_t awaited_signals() noexcept {
    auto bit = [](int sig) { return std::uint64_t{1} << (sig - 1); };
    return bit(SIGCHLD) | bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP) | bit(SIGQUIT);
}

MIVO_CHILD_CODE int next_signal() noexcept {
    const std::uint64_t set = awaited_signals();
    siginfo_t info;
    for (;;) {
        const long sig = ::syscall(SYS_rt_sigtimedwait, &set, &info, nullptr, 8);
        if (sig > 0) return static_cast<int>(sig);
    }
}

// "/proc/self/fd/<fd>" into `out`.
MIVO_CHILD_CODE void fd_path(int fd, char (&out)[32]) noexcept {
    const char prefix[] = "/proc/self/fd/";
    std::size_t at = 0;
    for (; prefix[at] != '\0'; ++at) out[at] = prefix[at];
    char digits[12];
    std::size_t n = 0;
    unsigned value = static_cast<unsigned>(fd);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) out[at++] = digits[--n];
    out[at] = '\0';
}

// C: its own session, its streams or terminal, its folder, then every capability dropped for
// good, the Landlock domains and the filter, and the exec.
[[noreturn]] MIVO_CHILD_CODE void run_boundary_command(const ChildPlan& plan) noexcept {
    const detail::BoundaryPlan& b = *plan.boundary;
    if (::syscall(SYS_setsid) < 0) boundary_failed(plan, Step::Group, -1);
    if (plan.pty_slave != nullptr) {
        const long fd = ::syscall(SYS_openat, AT_FDCWD, plan.pty_slave, O_RDWR, 0);
        if (fd < 0) boundary_failed(plan, Step::Terminal, -1);
        if (fd != 0 && (::syscall(SYS_dup3, fd, 0, 0) < 0 || ::syscall(SYS_close, fd) < 0))
            boundary_failed(plan, Step::Terminal, -1);
        if (::syscall(SYS_ioctl, 0, TIOCSCTTY, 0) < 0) boundary_failed(plan, Step::Terminal, -1);
        if (::syscall(SYS_dup3, 0, 1, 0) < 0 || ::syscall(SYS_dup3, 0, 2, 0) < 0)
            boundary_failed(plan, Step::Terminal, -1);
    } else if (::syscall(SYS_dup3, plan.in_fd, 0, 0) < 0 || ::syscall(SYS_dup3, plan.out_fd, 1, 0) < 0 ||
               ::syscall(SYS_dup3, plan.err_fd, 2, 0) < 0) {
        boundary_failed(plan, Step::Streams, -1);
    }
    // By name, in the new mount namespace: an fd opened outside would lead past what is hidden.
    if (::syscall(SYS_chdir, b.cwd) < 0) boundary_failed(plan, Step::Chdir, -1);

    // No capability left, none to regain: the bounding set emptied (while CAP_SETPCAP is
    // still held), the ambient set cleared, every set zeroed, no new privileges on exec.
    for (int cap = 0; cap < 64; ++cap) {
        if (::syscall(SYS_prctl, PR_CAPBSET_DROP, cap, 0, 0, 0) < 0) {
            if (errno == EINVAL) break;
            boundary_failed(plan, Step::Capabilities, -1);
        }
    }
    if (::syscall(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) < 0)
        boundary_failed(plan, Step::Capabilities, -1);
    struct {
        std::uint32_t version;
        int pid;
    } header{0x20080522 /* _LINUX_CAPABILITY_VERSION_3 */, 0};
    struct {
        std::uint32_t effective, permitted, inheritable;
    } none[2] = {};
    if (::syscall(SYS_capset, &header, none) < 0) boundary_failed(plan, Step::Capabilities, -1);
    if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) boundary_failed(plan, Step::Capabilities, -1);

    if (plan.write_lock_fd >= 0 && ::syscall(kSysLandlockRestrictSelf, plan.write_lock_fd, 0u) < 0)
        boundary_failed(plan, Step::WriteLock, -1);
    if (::syscall(kSysLandlockRestrictSelf, b.scopes_fd, 0u) < 0) boundary_failed(plan, Step::Scopes, -1);
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0u, &b.seccomp) < 0) boundary_failed(plan, Step::Filter, -1);

    close_others_and_exec(plan);
    boundary_failed(plan, Step::Exec, -1);
}

// B, in the new namespaces: the mounts, then the command, then reaping until it ends.
struct CommandStart {
    const ChildPlan* plan;
    int status_write;
};

MIVO_CHILD_CODE int command_entry(void* arg) noexcept {
    const CommandStart& start = *static_cast<const CommandStart*>(arg);
    ::syscall(SYS_close, start.status_write);
    run_boundary_command(*start.plan);
}

[[noreturn]] MIVO_CHILD_CODE void run_boundary_init(const ChildPlan& plan, int alive_read, int alive_write,
                                                    int status_read, int status_write, void* command_stack) noexcept {
    const detail::BoundaryPlan& b = *plan.boundary;
    ::syscall(SYS_close, alive_write);
    ::syscall(SYS_close, status_read);
    // Ended with A, even by SIGKILL, and so is the whole namespace. A's end shows as the
    // pipe's other end closing (its pid is not one this namespace can see).
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) < 0) boundary_failed(plan, Step::ParentDeath, -1);
    pollfd alive{alive_read, POLLIN, 0};
    if (::syscall(SYS_poll, &alive, 1, 0) != 0) {
        errno = ESRCH;
        boundary_failed(plan, Step::ParentDeath, -1);
    }
    ::syscall(SYS_close, alive_read);
    // Out of A's group, so a signal to that group reaches the command once, through A.
    if (::syscall(SYS_setsid) < 0) boundary_failed(plan, Step::Group, -1);

    // Nothing mounted here is seen outside.
    if (::syscall(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) < 0)
        boundary_failed(plan, Step::Propagation, -1);
    // The kept paths are taken before anything is mounted over them.
    for (std::size_t i = 0; i < b.kept_count; ++i) {
        const long fd = ::syscall(SYS_openat, AT_FDCWD, b.kept[i].path, O_PATH | O_CLOEXEC, 0);
        if (fd < 0) boundary_failed(plan, Step::Keep, static_cast<int>(i));
        b.kept_fds[i] = static_cast<int>(fd);
    }
    for (std::size_t i = 0; i < b.hidden_count; ++i) {
        const detail::HiddenPath& h = b.hidden[i];
        const int index = static_cast<int>(i);
        // Beneath a folder hidden before it and not brought back: already out of sight.
        if (!exists(h.path)) continue;
        if (!h.folder) {
            MountAttr ro{kMountAttrReadOnly, 0, 0, 0};
            if (::syscall(SYS_mount, "/dev/null", h.path, nullptr, MS_BIND, nullptr) < 0 ||
                ::syscall(kSysMountSetattr, AT_FDCWD, h.path, 0u, &ro, sizeof ro) < 0)
                boundary_failed(plan, Step::Hide, index);
            continue;
        }
        const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC | (h.rebind_count == 0 ? MS_RDONLY : 0);
        if (::syscall(SYS_mount, "tmpfs", h.path, "tmpfs", flags, "mode=0755,size=64k") < 0)
            boundary_failed(plan, Step::Hide, index);
        if (h.rebind_count == 0) continue;
        for (std::size_t r = 0; r < h.rebind_count; ++r) {
            const detail::Rebind& rebind = h.rebinds[r];
            for (std::size_t f = 0; f < rebind.folder_count; ++f) {
                if (::syscall(SYS_mkdirat, AT_FDCWD, rebind.folders[f], 0755) < 0 && errno != EEXIST)
                    boundary_failed(plan, Step::Hide, index);
            }
            const detail::KeptPath& k = b.kept[rebind.kept];
            if (k.folder) {
                if (::syscall(SYS_mkdirat, AT_FDCWD, k.path, 0755) < 0 && errno != EEXIST)
                    boundary_failed(plan, Step::Hide, index);
            } else {
                const long fd = ::syscall(SYS_openat, AT_FDCWD, k.path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd < 0) boundary_failed(plan, Step::Hide, index);
                ::syscall(SYS_close, fd);
            }
        }
        MountAttr ro{kMountAttrReadOnly, 0, 0, 0};
        if (::syscall(kSysMountSetattr, AT_FDCWD, h.path, 0u, &ro, sizeof ro) < 0)
            boundary_failed(plan, Step::Hide, index);
        for (std::size_t r = 0; r < h.rebind_count; ++r) {
            const std::size_t kept = h.rebinds[r].kept;
            char source[32];
            fd_path(b.kept_fds[kept], source);
            if (::syscall(SYS_mount, source, b.kept[kept].path, nullptr, MS_BIND | MS_REC, nullptr) < 0)
                boundary_failed(plan, Step::Rebind, static_cast<int>(kept));
        }
    }
    for (std::size_t i = 0; i < b.kept_count; ++i) ::syscall(SYS_close, b.kept_fds[i]);
    // A /proc of this namespace: the command sees, and can name, only its own processes.
    if (::syscall(SYS_mount, "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0)
        boundary_failed(plan, Step::Proc, -1);

    long command;
    if (command_stack != nullptr) {
        // C borrows B's memory until its exec, as a vfork child does ours.
        CommandStart start{&plan, status_write};
        command = clone_onto(CLONE_VM | CLONE_VFORK | SIGCHLD, command_stack, command_entry, &start);
    } else {
        command = raw_fork();
        if (command == 0) {
            ::syscall(SYS_close, status_write);
            run_boundary_command(plan);
        }
    }
    if (command < 0) boundary_failed(plan, Step::Fork, -1);
    // Nothing of the command's streams stays here: its readers see their end once it is gone.
    if (::syscall(SYS_dup3, status_write, 0, 0) < 0) ::syscall(SYS_exit_group, 127);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);

    for (;;) {
        const int sig = next_signal();
        if (sig != SIGCHLD) {
            if (::syscall(SYS_kill, -command, sig) < 0) ::syscall(SYS_kill, command, sig);
            continue;
        }
        int status = 0;
        long reaped;
        while ((reaped = ::syscall(SYS_wait4, -1, &status, WNOHANG, nullptr)) > 0) {
            if (reaped != command) continue;
            ::syscall(SYS_write, 0, &status, sizeof status);
            // As the namespace's first process ends, the kernel kills every process left in it.
            ::syscall(SYS_exit_group, 0);
        }
    }
}

struct InitStart {
    const ChildPlan* plan;
    int alive_read, alive_write, status_read, status_write;
    void* command_stack;  // top of C's stack; null: C is a fork
};

MIVO_CHILD_CODE int init_entry(void* arg) noexcept {
    const InitStart& s = *static_cast<const InitStart*>(arg);
    run_boundary_init(*s.plan, s.alive_read, s.alive_write, s.status_read, s.status_write, s.command_stack);
}

// Ends A as `status` (a wait status) says: the same exit code, or the same signal.
[[noreturn]] MIVO_CHILD_CODE void end_like(int status) noexcept {
    if (WIFEXITED(status)) ::syscall(SYS_exit_group, WEXITSTATUS(status));
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    const rlimit no_core{0, 0};
    ::syscall(SYS_setrlimit, RLIMIT_CORE, &no_core);
    const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, 8);
    const std::uint64_t only = std::uint64_t{1} << (sig - 1);
    ::syscall(SYS_kill, ::syscall(SYS_getpid), sig);
    ::syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &only, nullptr, 8);
    ::syscall(SYS_exit_group, 128 + sig);
    __builtin_unreachable();
}

// A: its group or session as asked, the namespaces, then B, then waiting.
[[noreturn]] MIVO_CHILD_CODE void run_boundary_outer(const ChildPlan& plan) noexcept {
    const detail::BoundaryPlan& b = *plan.boundary;
    const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig <= 64; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, 8);
    if (plan.pty_slave != nullptr || plan.grouping == Grouping::NewSession) {
        if (::syscall(SYS_setsid) < 0) boundary_failed(plan, Step::Group, -1);
    } else if (plan.grouping == Grouping::NewProcessGroup) {
        if (::syscall(SYS_setpgid, 0, 0) < 0) boundary_failed(plan, Step::Group, -1);
    }
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) < 0) boundary_failed(plan, Step::ParentDeath, -1);
    if (::syscall(SYS_getppid) != plan.parent) {
        errno = ESRCH;
        boundary_failed(plan, Step::ParentDeath, -1);
    }
    // Our own standard streams are not the command's: none of them stays open here.
    for (int fd = 0; fd <= 2; ++fd)
        if (::syscall(SYS_dup3, plan.null_fd, fd, 0) < 0) boundary_failed(plan, Step::Streams, -1);

    if (::syscall(SYS_unshare, CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) < 0)
        boundary_failed(plan, Step::Namespaces, -1);
    // Our own ids, also inside: what the command owns outside it owns inside.
    if (!write_whole("/proc/self/setgroups", b.setgroups) || !write_whole("/proc/self/uid_map", b.uid_map) ||
        !write_whole("/proc/self/gid_map", b.gid_map))
        boundary_failed(plan, Step::IdMaps, -1);

    int alive[2], status[2];
    if (::syscall(SYS_pipe2, alive, O_CLOEXEC) < 0 || ::syscall(SYS_pipe2, status, O_CLOEXEC) < 0)
        boundary_failed(plan, Step::Fork, -1);
    long init = -1;
    void* stacks = nullptr;
    if (kSharedMemoryInside) {
        const long mapped = ::syscall(SYS_mmap, nullptr, 2 * kInsideStack, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapped < 0 && mapped > -4096) boundary_failed(plan, Step::Fork, -1);
        stacks = reinterpret_cast<void*>(mapped);
    }
    InitStart start{&plan, alive[0], alive[1], status[0], status[1],
                    stacks != nullptr ? static_cast<char*>(stacks) + 2 * kInsideStack : nullptr};
    if (stacks != nullptr) {
        init = clone_onto(CLONE_VM | SIGCHLD, static_cast<char*>(stacks) + kInsideStack, init_entry, &start);
    } else {
        init = raw_fork();
        if (init == 0) init_entry(&start);
    }
    if (init < 0) boundary_failed(plan, Step::Fork, -1);
    // Kept: the status pipe's reading end as 0, the alive pipe's writing end as 1.
    if (::syscall(SYS_dup3, status[0], 0, 0) < 0 || ::syscall(SYS_dup3, alive[1], 1, 0) < 0)
        ::syscall(SYS_exit_group, 127);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);

    int init_status = 0;
    for (;;) {
        const int sig = next_signal();
        if (sig != SIGCHLD) {
            ::syscall(SYS_kill, init, sig);
            continue;
        }
        if (::syscall(SYS_wait4, init, &init_status, WNOHANG, nullptr) == init) break;
    }
    int command_status = 0;
    if (::syscall(SYS_read, 0, &command_status, sizeof command_status) == static_cast<long>(sizeof command_status))
        end_like(command_status);
    end_like(init_status);
}

// fork, not vfork: A outlives the spawn. It never returns here.
__attribute__((noinline)) pid_t start_boundary(const ChildPlan& plan) {
    const long pid = raw_fork();
    if (pid == 0) run_boundary_outer(plan);
    return static_cast<pid_t>(pid);
}

// Every signal blocked on this thread while the child borrows its stack: a handler of ours
// must not run in the child before it has reset the dispositions.
class SignalsBlocked {
public:
    SignalsBlocked() {
        const std::uint64_t all = ~std::uint64_t{0};
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &saved_, 8);
    }
    ~SignalsBlocked() { ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved_, nullptr, 8); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    std::uint64_t saved_ = 0;
};

std::string_view step_text(Step step) {
    switch (step) {
        case Step::Group: return "new process group or session";
        case Step::ParentDeath: return "parent-death signal";
        case Step::Terminal: return "open the terminal";
        case Step::Streams: return "standard streams";
        case Step::Chdir: return "chdir";
        case Step::WriteLock: return "apply the write lock";
        case Step::Exec: return "exec";
        case Step::Namespaces: return "user namespace";
        case Step::IdMaps: return "user namespace: map our user and group ids";
        case Step::Propagation: return "mount: make mounts private";
        case Step::Keep: return "mount: open a kept path";
        case Step::Hide: return "mount: hide";
        case Step::Rebind: return "mount: keep";
        case Step::Proc: return "mount /proc";
        case Step::Fork: return "fork inside the boundary";
        case Step::Capabilities: return "drop capabilities";
        case Step::Scopes: return "apply the boundary's Landlock scopes";
        case Step::Filter: return "apply the boundary's seccomp filter";
    }
    return "start";
}

ExitStatus status_from(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return ExitStatus{ExitStatus::Kind::Exited, info.si_status};
    return ExitStatus{ExitStatus::Kind::Signaled, info.si_status};
}

}  // namespace

std::string_view kind_text(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::InvalidArgument: return "invalid argument";
        case ErrorKind::NotFound: return "program not found";
        case ErrorKind::StartFailed: return "could not start";
        case ErrorKind::WaitFailed: return "could not wait for the process";
        case ErrorKind::SignalFailed: return "could not signal the process";
        case ErrorKind::NoProcess: return "no such process";
        case ErrorKind::WriteLockUnavailable: return "the write lock is unavailable";
        case ErrorKind::BoundaryUnavailable: return "the boundary is unavailable";
    }
    return "unknown error";
}

std::string message(const Error& error) {
    std::string text(kind_text(error.kind));
    if (!error.detail.empty()) text += ": " + error.detail;
    if (error.code != 0) {
        const char* description = strerrordesc_np(error.code);
        text += ": ";
        text += description != nullptr ? description : "unknown errno";
    }
    return text;
}

bool is_withheld_variable(std::string_view entry) noexcept {
    std::string_view name = entry.substr(0, entry.find('='));
    return std::find(kWithheldVariables.begin(), kWithheldVariables.end(), name) != kWithheldVariables.end();
}

mivo::Result<Child, Error> spawn(const SpawnOptions& options) {
    if (options.argv.empty()) return mivo::fail(Error{ErrorKind::InvalidArgument, 0, "empty argv"});
    for (const std::string& arg : options.argv) {
        if (has_nul(arg)) return mivo::fail(Error{ErrorKind::InvalidArgument, 0, "NUL inside an argument"});
    }
    for (const std::string& entry : options.env) {
        std::size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0 || has_nul(entry))
            return mivo::fail(Error{ErrorKind::InvalidArgument, 0, "environment entries must be K=V"});
    }
    const std::string& name = options.program.empty() ? options.argv.front() : options.program;
    if (name.empty() || has_nul(name) || has_nul(options.cwd.native()))
        return mivo::fail(Error{ErrorKind::InvalidArgument, 0, "bad program or folder name"});
    MIVO_TRY(std::string path, resolve_program(name, options.env));
    if (options.boundary) {
        if (auto why = boundary_unavailable()) return mivo::fail(Error{ErrorKind::BoundaryUnavailable, 0, *why});
    }

    std::vector<char*> argv;
    for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : options.env) {
        if (is_withheld_variable(entry)) continue;
        // Inside a boundary the person's session is out of reach; its addresses would only mislead.
        if (options.boundary && detail::is_session_variable(entry)) continue;
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);

    // The folder is opened here, so a missing one is told apart from a failed exec.
    UniqueFd cwd;
    if (!options.cwd.empty()) {
        cwd.reset(retry_eintr([&] { return ::open(options.cwd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
        if (!cwd) return fail_errno(ErrorKind::StartFailed, fmt::format("chdir {}", options.cwd.native()));
        MIVO_TRY_OK(lift(cwd));
    }

    Child child;
    UniqueFd dev_null(retry_eintr([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }));
    if (!dev_null) return fail_errno(ErrorKind::StartFailed, "open /dev/null");
    MIVO_TRY_OK(lift(dev_null));

    // The child's ends; ours go into `child`.
    UniqueFd in, out, err;
    std::optional<Pty> pty;
    if (options.pty) {
        MIVO_TRY(Pty made, make_pty(*options.pty));
        pty = std::move(made);
    } else {
        if (options.stdin_mode == Input::Pipe) {
            MIVO_TRY(Pipe p, make_pipe());
            in = std::move(p.read);
            child.stdin_ = std::move(p.write);
        }
        if (options.stdout_mode == Output::Pipe) {
            MIVO_TRY(Pipe p, make_pipe());
            out = std::move(p.write);
            child.stdout_ = std::move(p.read);
        }
        if (options.stderr_mode == Output::Pipe) {
            MIVO_TRY(Pipe p, make_pipe());
            err = std::move(p.write);
            child.stderr_ = std::move(p.read);
        }
    }
    const int in_fd = in ? in.get() : dev_null.get();
    const int out_fd = out ? out.get() : dev_null.get();
    const int err_fd = err                                         ? err.get()
                       : options.stderr_mode == Output::MergeIntoStdout ? out_fd
                                                                        : dev_null.get();

    std::optional<UniqueFd> write_lock;
    if (options.write_lock) {
        MIVO_TRY(UniqueFd ruleset, detail::write_lock_ruleset(*options.write_lock, pty ? pty->slave_path.c_str() : nullptr));
        MIVO_TRY_OK(lift(ruleset));
        write_lock = std::move(ruleset);
    }

    std::unique_ptr<detail::BoundaryStorage> boundary;
    if (options.boundary) {
        std::error_code ec;
        std::filesystem::path folder = options.cwd.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(options.cwd, ec);
        if (ec) return mivo::fail(Error{ErrorKind::StartFailed, ec.value(), "find the working folder"});
        if (auto real = std::filesystem::canonical(folder, ec); !ec) folder = std::move(real);
        MIVO_TRY(boundary, detail::make_boundary_plan(*options.boundary, folder, options.env));
        MIVO_TRY_OK(lift(boundary->scopes));
        boundary->plan.scopes_fd = boundary->scopes.get();
    }

    MIVO_TRY(Pipe report, make_pipe());
    ChildPlan plan;
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.pty_slave = pty ? pty->slave_path.c_str() : nullptr;
    plan.in_fd = in_fd;
    plan.out_fd = out_fd;
    plan.err_fd = err_fd;
    plan.cwd_fd = cwd ? cwd.get() : -1;
    plan.report_fd = report.write.get();
    plan.write_lock_fd = write_lock ? write_lock->get() : -1;
    plan.grouping = options.grouping;
    plan.parent = ::getpid();
    plan.boundary = boundary ? &boundary->plan : nullptr;
    plan.null_fd = dev_null.get();
    auto table = detail::lock_child_table();
    pid_t pid = -1;
    {
        SignalsBlocked blocked;
        pid = boundary ? start_boundary(plan) : start_child(plan);
    }
    if (pid < 0) return fail_errno(ErrorKind::StartFailed, "fork");
    report.write.reset();
    ChildFailure failure{};
    const ssize_t got = retry_eintr([&] { return ::read(report.read.get(), &failure, sizeof failure); });
    if (got == static_cast<ssize_t>(sizeof failure)) {
        retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
        if (failure.step == Step::Chdir)
            return fail_errno(ErrorKind::StartFailed, fmt::format("chdir {}", options.cwd.native()), failure.code);
        if (failure.step == Step::WriteLock)
            return fail_errno(ErrorKind::WriteLockUnavailable, "the kernel refused the write lock", failure.code);
        if (boundary && failure.index >= 0) {
            const detail::BoundaryPlan& b = boundary->plan;
            const bool hidden = failure.step == Step::Hide;
            const std::size_t count = hidden ? b.hidden_count : b.kept_count;
            if (static_cast<std::size_t>(failure.index) < count)
                return fail_errno(ErrorKind::StartFailed,
                                  fmt::format("{} {}", step_text(failure.step),
                                              hidden ? b.hidden[failure.index].path : b.kept[failure.index].path),
                                  failure.code);
        }
        if (failure.step == Step::Exec)
            return mivo::fail(Error{failure.code == ENOENT ? ErrorKind::NotFound : ErrorKind::StartFailed, failure.code,
                                    fmt::format("exec {}", path)});
        return fail_errno(ErrorKind::StartFailed, std::string(step_text(failure.step)), failure.code);
    }

    // The child is ours and unreaped, so its pid cannot have been recycled yet.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int code = errno;
        ::kill(pid, SIGKILL);
        retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
        return fail_errno(ErrorKind::StartFailed, "pidfd_open", code);
    }
    child.pid_ = pid;
    child.pidfd_.reset(pidfd);
    if (pty) child.pty_master_ = std::move(pty->master);
    if (options.pty || options.grouping != Grouping::Inherit) child.pgid_ = pid;
    detail::note_spawned(table, pid, child.pgid_);
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pgid_(other.pgid_),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      pty_master_(std::move(other.pty_master_)),
      status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        if (pid_ > 0 && !status_) detail::note_released(pid_);
        pid_ = std::exchange(other.pid_, -1);
        pgid_ = other.pgid_;
        pidfd_ = std::move(other.pidfd_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        pty_master_ = std::move(other.pty_master_);
        status_ = other.status_;
    }
    return *this;
}

Child::~Child() {
    if (pid_ > 0 && !status_) detail::note_released(pid_);
}

mivo::Result<ExitStatus, Error> Child::wait() {
    if (status_) return *status_;
    siginfo_t info{};
    if (retry_eintr([&] { return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED); }) != 0)
        return fail_errno(ErrorKind::WaitFailed, fmt::format("pid {}", pid_));
    status_ = status_from(info);
    detail::note_released(pid_);
    return *status_;
}

mivo::Result<std::optional<ExitStatus>, Error> Child::try_wait() {
    if (status_) return status_;
    siginfo_t info{};
    if (retry_eintr([&] {
            return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
        }) != 0)
        return fail_errno(ErrorKind::WaitFailed, fmt::format("pid {}", pid_));
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    status_ = status_from(info);
    detail::note_released(pid_);
    return status_;
}

mivo::Result<std::optional<ExitStatus>, Error> Child::peek_exit() {
    if (status_) return status_;
    siginfo_t info{};
    if (retry_eintr([&] {
            return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                            WEXITED | WNOHANG | WNOWAIT);
        }) != 0)
        return fail_errno(ErrorKind::WaitFailed, fmt::format("pid {}", pid_));
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    return std::optional<ExitStatus>{status_from(info)};
}

mivo::Result<void, Error> Child::signal(int sig) {
    if (status_) return mivo::fail(Error{ErrorKind::NoProcess, ESRCH, fmt::format("pid {}", pid_)});
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0)
        return fail_errno(errno == ESRCH ? ErrorKind::NoProcess : ErrorKind::SignalFailed, fmt::format("pid {}", pid_));
    return {};
}

mivo::Result<void, Error> Child::signal_group(int sig) {
    if (pgid_ <= 0)
        return mivo::fail(Error{ErrorKind::InvalidArgument, 0, "the process was started without a group of its own"});
    // Once the leader is reaped its pid, and so the group's id, may be another's.
    if (status_) return mivo::fail(Error{ErrorKind::NoProcess, ESRCH, fmt::format("group {}", pgid_)});
    if (::killpg(pgid_, sig) != 0)
        return fail_errno(errno == ESRCH ? ErrorKind::NoProcess : ErrorKind::SignalFailed, fmt::format("group {}", pgid_));
    return {};
}

namespace {

std::string read_small_file(const std::string& path) {
    std::string out;
    UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) return out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

void append_pids(std::string_view text, std::vector<pid_t>& out) {
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        pid_t value = 0;
        auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
        if (ec != std::errc()) return;
        out.push_back(value);
        at = static_cast<std::size_t>(end - text.data());
    }
}

}  // namespace

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    const std::string task_dir = fmt::format("/proc/{}/task", pid);
    DIR* tasks = ::opendir(task_dir.c_str());
    if (tasks == nullptr) return out;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        append_pids(read_small_file(fmt::format("{}/{}/children", task_dir, entry->d_name)), out);
    }
    ::closedir(tasks);
    return out;
}

mivo::Result<void, Error> set_window_size(int pty_master_fd, WindowSize size) {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (::ioctl(pty_master_fd, TIOCSWINSZ, &ws) != 0) return fail_errno(ErrorKind::InvalidArgument, "set window size");
    return {};
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (!is_withheld_variable(*e)) out.emplace_back(*e);
    }
    return out;
}

void ignore_sigpipe() noexcept {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

void raise_descriptor_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace platform::process
