#pragma once
// A child spoken to through its standard streams for as long as the caller needs: an MCP
// server over stdio, or a hook command run to its end with a payload on stdin. The child
// gets exactly the environment given, a process group of its own and three pipes; its
// stderr is collected in the background into a capped buffer, so error messages can quote
// what it said. Output is decoded as UTF-8 across reads.
//
// Dropping a ServiceProcess kills the child (not its group) and reaps it; kill() ends the
// whole group and every process found below the child (track_descendants), those that left
// the group (setsid) and those whose parents have gone too. The child stays unreaped until
// kill() or the drop, so its group's id cannot pass to another process before the group is
// ended. The program must ignore SIGPIPE (platform::process::ignore_sigpipe), so that
// writing to a child that has gone fails with EPIPE instead of ending us.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "agent_sandbox/process_supervisor.hpp"
#include "mivo/result.hpp"
#include "platform/runtime/cancellation.hpp"

namespace agent_sandbox {

namespace detail {
struct DrainState;
class OwnedChild;
class Descendants;
}  // namespace detail

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct ServiceSpec {
    std::string program;  // a bare name is looked up in the PATH of `env`
    std::vector<std::string> args;
    EnvPairs env;  // the child's complete environment
    std::optional<std::filesystem::path> cwd;
    std::size_t stderr_cap = 16384;
};

struct ServiceOutput {
    std::optional<int> exit_code;  // absent when a signal ended the child or it was killed
    bool timed_out = false;
    bool cancelled = false;  // the caller's token ended the run (the group was killed)
    std::string stdout_text;
    bool stdout_truncated = false;
    std::string stderr_text;
};

class ServiceProcess {
public:
    // The drain and the pipes live on `executor`.
    static mivo::Result<ServiceProcess, ProcessError> spawn(const ServiceSpec& spec,
                                                            const boost::asio::any_io_executor& executor);

    ServiceProcess(ServiceProcess&&) noexcept;
    ServiceProcess& operator=(ServiceProcess&&) noexcept;
    ~ServiceProcess();

    // The pipes, for the caller to take (each once).
    std::optional<boost::asio::posix::stream_descriptor> take_stdin();
    std::optional<boost::asio::posix::stream_descriptor> take_stdout();
    std::optional<pid_t> pgid() const { return pgid_; }

    // Non-blocking: false once the child has exited (or the check failed). Looks for
    // descendants too while the child runs.
    bool is_running();
    // The status once is_running() (or kill()) has seen it.
    std::optional<platform::process::ExitStatus> exit_status() const;
    // Notes the processes now below the child, for kill() to end; call it when the child has
    // just shown it runs (a line it wrote), while its own children still hang below it.
    void track_descendants();
    // stderr so far, capped.
    std::string stderr_text() const;
    // SIGKILL to the group and to every tracked descendant, then the child is killed and
    // reaped. No polite signal.
    void kill();

    // Waits up to `grace` for the stderr drain to end, then stops it. Must run on the
    // executor given to spawn.
    boost::asio::awaitable<void> finish_stderr(std::chrono::nanoseconds grace);

private:
    ServiceProcess() = default;

    std::unique_ptr<detail::OwnedChild> child_;
    std::unique_ptr<detail::Descendants> descendants_;
    std::optional<platform::process::ExitStatus> exited_;  // seen, not yet reaped
    std::optional<boost::asio::posix::stream_descriptor> stdin_;
    std::optional<boost::asio::posix::stream_descriptor> stdout_;
    std::optional<pid_t> pgid_;
    std::shared_ptr<detail::DrainState> stderr_;
};

struct ServiceTimings {
    // How long each drain may go on after the run ended.
    std::chrono::nanoseconds drain_grace = std::chrono::milliseconds(250);
};

// Runs the child to its end: `input` is written to its stdin, which is then closed (write
// failures are ignored); stdout is capped at `stdout_cap`; at `time_limit`, or when `cancel`
// is cancelled, the group is killed and the result says timed_out or cancelled. Prefer the
// token to cancelling the awaiting coroutine: the run lives on a strand of its own.
boost::asio::awaitable<mivo::Result<ServiceOutput, ProcessError>> run_to_completion(
    ServiceSpec spec, std::string input, std::size_t stdout_cap, std::chrono::nanoseconds time_limit,
    ServiceTimings timings = {}, std::optional<platform::runtime::CancellationToken> cancel = std::nullopt);

// HOME, USER, LOGNAME, SHELL, LANG, LC_ALL, TMPDIR and TERM where set to valid UTF-8, then
// PATH (ours, or /usr/bin:/bin:/usr/sbin:/sbin).
EnvPairs base_os_env();

}  // namespace agent_sandbox
