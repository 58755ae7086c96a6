#pragma once
// Raw child processes: spawn with pipes or a PTY, wait on a pidfd, send signals. No time
// limits and no output capping here; a supervisor above builds those on the pidfd and pipes.
//
// Every spawn starts the child with default signal dispositions and an empty signal mask,
// with no inherited fd beyond 0-2 (close_range), with only the environment given less our
// own secrets (kWithheldVariables), and with stdin on /dev/null unless piped. The child does
// not copy our memory (vfork), so a spawn costs the same whatever our heap holds (a spawn
// inside a boundary is the exception: its outer process is a fork, see boundary.hpp). A
// failure before the program runs (bad cwd, exec error) is reported by spawn() itself with
// the errno's text, not as a child exiting 127.
//
// Every child gets SIGKILL as its parent-death signal, so it does not outlive us even when we
// are killed. The kernel sends it when the spawning *thread* ends: spawn from threads that
// live as long as the children should (the run time's, the blocking pool's, the main one).

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/result.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/process/boundary.hpp"
#include "platform/process/write_lock.hpp"

namespace platform::process {

using platform::fs::UniqueFd;

enum class ErrorKind {
    InvalidArgument,  // empty argv, an environment entry without '=', a NUL inside a string
    NotFound,         // the program is not on PATH / does not exist
    StartFailed,      // pipe, PTY, fork, chdir or exec failed
    WaitFailed,
    SignalFailed,
    NoProcess,        // the process has already been reaped (ESRCH)
    WriteLockUnavailable,  // a write lock was asked for and the kernel cannot give one
    BoundaryUnavailable,   // a boundary was asked for and the kernel cannot give one
};

struct Error {
    ErrorKind kind = ErrorKind::StartFailed;
    int code = 0;         // errno, 0 when none
    std::string detail;   // what was being done: "exec /bin/nope", "chdir /x"
};

std::string_view kind_text(ErrorKind kind) noexcept;
// "program not found: exec /bin/nope: No such file or directory",
// "could not start: chdir /gone: No such file or directory".
std::string message(const Error& error);

enum class Input { Null, Pipe };
enum class Output { Null, Pipe, MergeIntoStdout /* stderr only: the same pipe or /dev/null as stdout */ };
enum class Grouping { Inherit, NewProcessGroup, NewSession };

struct WindowSize {
    unsigned short rows = 24;
    unsigned short cols = 80;
};

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is also the program unless `program` is set
    // Path of the program. Empty: argv[0]; a name without '/' is looked up in the PATH of `env`
    // (or /usr/local/bin:/usr/bin:/bin when `env` has none; empty and relative entries skipped).
    std::string program;
    std::vector<std::string> env;   // "K=V" entries; nothing is inherited, nothing withheld passes
    std::filesystem::path cwd;      // empty: ours
    Input stdin_mode = Input::Null;
    Output stdout_mode = Output::Null;
    Output stderr_mode = Output::Null;
    // Set: the child runs on a new PTY as session leader with it as controlling terminal, and
    // stdin/stdout/stderr are the terminal (the three modes above are ignored).
    std::optional<WindowSize> pty;
    Grouping grouping = Grouping::Inherit;
    // Set: the child and everything it starts can write no file (write_lock.hpp). Where the
    // kernel cannot lock, spawn fails with WriteLockUnavailable and nothing runs.
    std::optional<WriteLock> write_lock;
    // Set: the child runs inside a boundary (boundary.hpp). Where the kernel cannot give one,
    // spawn fails with BoundaryUnavailable and nothing runs.
    std::optional<Boundary> boundary;
};

struct ExitStatus {
    enum class Kind { Exited, Signaled };
    Kind kind = Kind::Exited;
    int code = 0;  // exit code, or signal number when Signaled
    bool success() const noexcept { return kind == Kind::Exited && code == 0; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A started child. Owns its pidfd and our ends of its pipes/PTY. Destroying it closes those
// but neither kills nor reaps the child: wait for it (or hand the pidfd to a supervisor);
// once dropped unreaped, the orphan sweep (orphans.hpp) may reap it.
// Not thread-safe; move-only.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    pid_t pid() const noexcept { return pid_; }
    // Readable when the child has exited (await it with Asio, then call try_wait()).
    int pidfd() const noexcept { return pidfd_.get(); }
    // The child's process group when it got its own (NewProcessGroup, NewSession, PTY), else -1.
    pid_t process_group() const noexcept { return pgid_; }

    // Our ends, each invalid when not piped. take_* hands over ownership.
    UniqueFd take_stdin() noexcept { return std::move(stdin_); }
    UniqueFd take_stdout() noexcept { return std::move(stdout_); }
    UniqueFd take_stderr() noexcept { return std::move(stderr_); }
    UniqueFd take_pty_master() noexcept { return std::move(pty_master_); }
    int stdin_fd() const noexcept { return stdin_.get(); }
    int stdout_fd() const noexcept { return stdout_.get(); }
    int stderr_fd() const noexcept { return stderr_.get(); }
    int pty_master_fd() const noexcept { return pty_master_.get(); }

    // Blocks until the child exits and reaps it. Once reaped, returns the same status again.
    mivo::Result<ExitStatus, Error> wait();
    // Reaps the child if it has exited; nullopt while it runs.
    mivo::Result<std::optional<ExitStatus>, Error> try_wait();
    std::optional<ExitStatus> exit_status() const noexcept { return status_; }

    // The exit status once the child has exited, without reaping it: while it is unreaped
    // its pid, and the id of its group, cannot be taken by another process.
    mivo::Result<std::optional<ExitStatus>, Error> peek_exit();

    // Sends `sig` through the pidfd, so a recycled pid is never hit. NoProcess once reaped.
    mivo::Result<void, Error> signal(int sig);
    // Sends `sig` to the child's own process group; InvalidArgument when it has none (it
    // would be ours), NoProcess once the child is reaped (the id may name another's group by
    // then): end a group before reaping its leader.
    mivo::Result<void, Error> signal_group(int sig);

private:
    friend mivo::Result<Child, Error> spawn(const SpawnOptions& options);
    Child() = default;

    pid_t pid_ = -1;
    pid_t pgid_ = -1;
    UniqueFd pidfd_;
    UniqueFd stdin_, stdout_, stderr_, pty_master_;
    std::optional<ExitStatus> status_;
};

mivo::Result<Child, Error> spawn(const SpawnOptions& options);

// Variables holding this program's own secrets. spawn() drops them from every child's
// environment, whoever built it, and current_environment() leaves them out.
inline constexpr std::array<std::string_view, 1> kWithheldVariables = {"MIVO_AGENT_DB_KEY"};
// True for a "K=V" entry (or a bare name) whose name is withheld.
bool is_withheld_variable(std::string_view entry) noexcept;

// The live children of `pid` (from /proc), in no order; empty when it has none or is gone.
std::vector<pid_t> children_of(pid_t pid);

// Sets a PTY's window size (TIOCSWINSZ); the foreground group gets SIGWINCH.
mivo::Result<void, Error> set_window_size(int pty_master_fd, WindowSize size);

// Copies our own environment as "K=V" entries, for callers that choose to pass some on.
std::vector<std::string> current_environment();

// Ignores SIGPIPE in this process, so a write to a closed pipe fails with EPIPE instead of
// killing us. Call once at start-up, before threads start.
void ignore_sigpipe() noexcept;

// Raises this process's soft limit of open descriptors to its hard limit. Loopback servers,
// terminals and children's pipes share one table, and the 1,024 a desktop session usually
// starts with is soon spent when strangers hold connections open. Call once at start.
void raise_descriptor_limit() noexcept;

}  // namespace platform::process
