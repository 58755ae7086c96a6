#include "platform/process/process.hpp"

#include <dirent.h>
#include <fcntl.h>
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
#include <utility>

#include <fmt/format.h>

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
};

enum class Step : int { Group, ParentDeath, Terminal, Streams, Chdir, WriteLock, Exec };

struct ChildFailure {
    Step step;
    int code;
};

// The kernel's own sigaction layout: glibc's sigaction() refuses its two internal signals.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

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
    // The report pipe stays until the exec closes it.
    const unsigned report = static_cast<unsigned>(plan.report_fd);
    if (report > 3) ::syscall(SYS_close_range, 3u, report - 1, 0u);
    ::syscall(SYS_close_range, report + 1, ~0u, 0u);
    const std::uint64_t no_signals = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, 8);
    ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
    child_failed(plan, Step::Exec);
}

// vfork: the child borrows our memory until it execs, so a spawn costs the same whatever our
// heap holds. It never returns here.
__attribute__((noinline)) pid_t start_child(const ChildPlan& plan) {
    const pid_t pid = ::vfork();
    if (pid == 0) run_child(plan);
    return pid;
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
        if (!is_withheld_variable(entry)) envp.push_back(const_cast<char*>(entry.c_str()));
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
    auto table = detail::lock_child_table();
    pid_t pid = -1;
    {
        SignalsBlocked blocked;
        pid = start_child(plan);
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
