#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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

// The spawn attributes and file actions, destroyed together.
class ChildSetup {
public:
    ChildSetup() {
        attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
        actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    }
    ~ChildSetup() {
        if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
        if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    ChildSetup(const ChildSetup&) = delete;
    ChildSetup& operator=(const ChildSetup&) = delete;

    bool ready() const noexcept { return attr_ok_ && actions_ok_; }
    posix_spawnattr_t* attr() noexcept { return &attr_; }
    posix_spawn_file_actions_t* actions() noexcept { return &actions_; }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
    bool attr_ok_ = false, actions_ok_ = false;
};

// The child starts with every disposition at its default and an empty mask. sigfillset leaves
// out glibc's own two real-time signals, yet an ignored disposition inherited from our parent
// would survive the exec, so the set given to reset is every bit.
int set_attributes(posix_spawnattr_t* attr, const SpawnOptions& options) {
    sigset_t every, none;
    std::memset(&every, 0xff, sizeof every);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.pty || options.grouping == Grouping::NewSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (options.grouping == Grouping::NewProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (int rc = ::posix_spawnattr_setpgroup(attr, 0); rc != 0) return rc;
    }
    if (int rc = ::posix_spawnattr_setsigdefault(attr, &every); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(attr, &none); rc != 0) return rc;
    return ::posix_spawnattr_setflags(attr, flags);
}

// In the child, in order: the PTY opened as fd 0 (after setsid, so it becomes the controlling
// terminal), 0-2 in place, the working folder, then every other fd closed.
int add_file_actions(posix_spawn_file_actions_t* actions, const Pty* pty, int in_fd, int out_fd, int err_fd,
                     int cwd_fd) {
    int rc = 0;
    if (pty != nullptr) {
        rc = ::posix_spawn_file_actions_addopen(actions, 0, pty->slave_path.c_str(), O_RDWR, 0);
        if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions, 0, 1);
        if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions, 0, 2);
    } else {
        rc = ::posix_spawn_file_actions_adddup2(actions, in_fd, 0);
        if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions, out_fd, 1);
        if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions, err_fd, 2);
    }
    if (rc == 0 && cwd_fd >= 0) rc = ::posix_spawn_file_actions_addfchdir_np(actions, cwd_fd);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
    return rc;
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

    ChildSetup setup;
    if (!setup.ready()) return fail_errno(ErrorKind::StartFailed, "spawn attributes", ENOMEM);
    if (int rc = set_attributes(setup.attr(), options); rc != 0)
        return fail_errno(ErrorKind::StartFailed, "spawn attributes", rc);
    if (int rc = add_file_actions(setup.actions(), pty ? &*pty : nullptr, in_fd, out_fd, err_fd, cwd.get()); rc != 0)
        return fail_errno(ErrorKind::StartFailed, "spawn file actions", rc);

    // The child shares our memory until it execs (no copy of the parent, whatever its size),
    // and glibc hands back the errno of whatever step failed.
    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data()); rc != 0) {
        // The folder was found but may not be searchable: the only step besides exec that fails
        // for a reason the caller can mend.
        if (cwd && ::faccessat(cwd.get(), ".", X_OK, AT_EACCESS) != 0)
            return fail_errno(ErrorKind::StartFailed, fmt::format("chdir {}", options.cwd.native()));
        return mivo::fail(Error{rc == ENOENT ? ErrorKind::NotFound : ErrorKind::StartFailed, rc,
                                fmt::format("exec {}", path)});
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

}  // namespace platform::process
