#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef TIOCGPTPEER
#define TIOCGPTPEER _IO('T', 0x41)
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

// What the child writes to the parent when it cannot get as far as the program.
struct ChildFailure {
    enum Stage : int { Setup, Chdir, Exec } stage;
    int code;
};

// PATH lookup in the child's own environment, done before fork so the child has only
// async-signal-safe work left. Empty and relative entries are skipped: they would name
// folders relative to wherever the child happens to run.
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
    UniqueFd master, slave;
};

mivo::Result<Pty, Error> make_pty(WindowSize size) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return fail_errno(ErrorKind::StartFailed, "open a PTY");
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
        return fail_errno(ErrorKind::StartFailed, "unlock the PTY");
    // TIOCGPTPEER opens the peer without a path lookup, already close-on-exec.
    UniqueFd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) {
        char name[128];
        if (::ptsname_r(master.get(), name, sizeof name) != 0)
            return fail_errno(ErrorKind::StartFailed, "name the PTY");
        slave.reset(retry_eintr([&] { return ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC); }));
        if (!slave) return fail_errno(ErrorKind::StartFailed, fmt::format("open {}", name));
    }
    MIVO_TRY_OK(set_window_size(master.get(), size));
    MIVO_TRY_OK(lift(slave));
    MIVO_TRY_OK(lift(master));
    return Pty{std::move(master), std::move(slave)};
}

void close_from(unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    // Kernels before 5.9: close one by one up to the fd limit.
    rlimit limit{};
    unsigned top = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        top = static_cast<unsigned>(limit.rlim_cur < 65536 ? limit.rlim_cur : 65536);
    for (unsigned fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
}

// Everything the child does between fork and exec: async-signal-safe calls only, since the
// parent may have other threads holding locks.
[[noreturn]] void run_child(const SpawnOptions& options, const char* path, char* const* argv, char* const* envp,
                            int in_fd, int out_fd, int err_fd, int pty_slave, int report_fd) {
    auto report = [report_fd](ChildFailure::Stage stage) {
        ChildFailure failure{stage, errno};
        ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
        (void)ignored;
        ::_exit(127);
    };

    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        // glibc refuses its own two real-time signals, but an ignored disposition inherited
        // from our parent would survive the exec: reset those through the kernel directly.
        if (::sigaction(sig, &dfl, nullptr) != 0) {
            struct {
                void* handler;
                unsigned long flags;
                void* restorer;
                unsigned long mask;
            } kernel_dfl{reinterpret_cast<void*>(SIG_DFL), 0, nullptr, 0};
            ::syscall(SYS_rt_sigaction, sig, &kernel_dfl, nullptr, sizeof kernel_dfl.mask);
        }
    }

    if (pty_slave >= 0 || options.grouping == Grouping::NewSession) {
        if (::setsid() < 0) report(ChildFailure::Setup);
    } else if (options.grouping == Grouping::NewProcessGroup) {
        if (::setpgid(0, 0) != 0) report(ChildFailure::Setup);
    }
    if (pty_slave >= 0 && ::ioctl(pty_slave, TIOCSCTTY, 0) != 0) report(ChildFailure::Setup);

    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) report(ChildFailure::Setup);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) report(ChildFailure::Chdir);

    // Keep only 0-2 and the report pipe (close-on-exec, so exec closes it and the parent sees EOF).
    close_from(3, static_cast<unsigned>(report_fd) - 1);
    close_from(static_cast<unsigned>(report_fd) + 1, ~0U);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    report(ChildFailure::Exec);
    ::_exit(127);  // not reached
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

    std::vector<char*> argv;
    for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : options.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    Child child;
    UniqueFd dev_null(retry_eintr([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }));
    if (!dev_null) return fail_errno(ErrorKind::StartFailed, "open /dev/null");
    MIVO_TRY_OK(lift(dev_null));

    // The child's ends; ours go into `child`.
    UniqueFd in, out, err, slave;
    if (options.pty) {
        MIVO_TRY(Pty pty, make_pty(*options.pty));
        slave = std::move(pty.slave);
        child.pty_master_ = std::move(pty.master);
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
    const int in_fd = slave ? slave.get() : in ? in.get() : dev_null.get();
    const int out_fd = slave ? slave.get() : out ? out.get() : dev_null.get();
    const int err_fd = slave ? slave.get()
                       : err ? err.get()
                       : options.stderr_mode == Output::MergeIntoStdout ? out_fd
                                                                        : dev_null.get();
    MIVO_TRY(Pipe report, make_pipe());

    // Signals stay blocked across fork so none of our handlers runs in the child before it
    // has reset them; the child clears the mask just before exec.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::fork();
    if (pid == 0)
        run_child(options, path.c_str(), argv.data(), envp.data(), in_fd, out_fd, err_fd,
                  slave ? slave.get() : -1, report.write.get());
    int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return fail_errno(ErrorKind::StartFailed, "fork", fork_errno);

    report.write.reset();
    in.reset();
    out.reset();
    err.reset();
    slave.reset();

    ChildFailure failure{};
    ssize_t n = retry_eintr([&] { return ::read(report.read.get(), &failure, sizeof failure); });
    if (n != 0) {
        retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
        if (n != static_cast<ssize_t>(sizeof failure))
            return mivo::fail(Error{ErrorKind::StartFailed, n < 0 ? errno : 0, "child set-up"});
        switch (failure.stage) {
            case ChildFailure::Chdir:
                return mivo::fail(Error{ErrorKind::StartFailed, failure.code, fmt::format("chdir {}", options.cwd.native())});
            case ChildFailure::Exec:
                return mivo::fail(Error{failure.code == ENOENT ? ErrorKind::NotFound : ErrorKind::StartFailed,
                                        failure.code, fmt::format("exec {}", path)});
            default:
                return mivo::fail(Error{ErrorKind::StartFailed, failure.code, "child set-up"});
        }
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
    if (options.pty || options.grouping != Grouping::Inherit) child.pgid_ = pid;
    return child;
}

mivo::Result<ExitStatus, Error> Child::wait() {
    if (status_) return *status_;
    siginfo_t info{};
    if (retry_eintr([&] { return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED); }) != 0)
        return fail_errno(ErrorKind::WaitFailed, fmt::format("pid {}", pid_));
    status_ = status_from(info);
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
    return status_;
}

mivo::Result<void, Error> Child::signal(int sig) {
    if (status_) return mivo::fail(Error{ErrorKind::NoProcess, ESRCH, fmt::format("pid {}", pid_)});
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0)
        return fail_errno(errno == ESRCH ? ErrorKind::NoProcess : ErrorKind::SignalFailed, fmt::format("pid {}", pid_));
    return {};
}

// Works after the leader is reaped too, for members of the group that outlived it.
mivo::Result<void, Error> Child::signal_group(int sig) {
    if (pgid_ <= 0)
        return mivo::fail(Error{ErrorKind::InvalidArgument, 0, "the process was started without a group of its own"});
    if (::killpg(pgid_, sig) != 0)
        return fail_errno(errno == ESRCH ? ErrorKind::NoProcess : ErrorKind::SignalFailed, fmt::format("group {}", pgid_));
    return {};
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
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

void ignore_sigpipe() noexcept {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace platform::process
