#pragma once
// The interface through which the agents' terminal tools reach terminal processes, and its
// records. One implementation runs them as sessions of the shared terminal manager
// (PtyProcessHost); the host state wraps it to report lifecycle events.
//
// Every operation that takes an id looks it up within the scope's workspace: an id that
// does not parse, that no session has, or that belongs to another workspace is NotFound
// alike. Ownership by run is reported, never enforced.
//
// Implementations are shared between concurrent tool calls and must be thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mivo/result.hpp"
#include "platform/crypto/uuid.hpp"

namespace agent_tools {

struct ProcessScope {
    std::string root;    // workspace root as text
    std::string run_id;  // the calling run
    platform::crypto::Uuid workspace_id;
};

struct ProcessStartSpec {
    std::string command;
    std::optional<std::string> label;
    std::optional<std::string> cwd;  // already resolved inside the workspace; unset: the root
    bool terminal_tab = false;       // read by the eventing wrapper only
    // The shell and all it starts can write no file; where the kernel cannot lock, the start fails.
    bool write_locked = false;
};

struct ProcessStatus {
    enum class Kind : std::uint8_t { Running, Exited, Killed };
    Kind kind = Kind::Running;
    std::optional<std::int32_t> code;  // Exited
    friend bool operator==(const ProcessStatus&, const ProcessStatus&) = default;
};

// "running", "exited", "killed".
std::string_view to_string(ProcessStatus::Kind kind);

struct ProcessInfo {
    std::string id;  // hyphenated lower case
    std::string label;
    std::string cwd;
    std::optional<std::string> command;
    std::optional<std::string> run_id;  // absent: a terminal the user opened
    std::optional<std::uint32_t> pid;
    ProcessStatus status;
    std::int64_t started_at = 0;  // ms since the Unix epoch
    bool write_locked = false;    // started under the write lock (ProcessStartSpec)
};

struct OutputRequest {
    std::optional<std::uint64_t> since;  // unset: the newest output
    std::optional<std::string> until_regex;
    std::size_t tail_bytes = 0;  // 0: the default
    std::uint64_t wait_ms = 0;
    bool strip_ansi = false;
};

struct ProcessOutput {
    std::string data;
    ProcessStatus status;
    std::uint64_t start_offset = 0;
    std::uint64_t next_cursor = 0;  // start_offset plus the bytes read, before any stripping
    std::uint64_t end_offset = 0;
    bool dropped = false;
    bool timed_out = false;
    std::optional<bool> matched;  // only with until_regex
};

struct ProcessHostError {
    enum class Kind : std::uint8_t { NotFound, Ended, LimitReached, InvalidRegex, Failed };
    Kind kind = Kind::Failed;
    std::string text;  // LimitReached, InvalidRegex, Failed
    friend bool operator==(const ProcessHostError&, const ProcessHostError&) = default;
};

// "no such process", "the process has already ended", else the text.
std::string message(const ProcessHostError& error);

template <class T>
using ProcessResult = boost::asio::awaitable<mivo::Result<T, ProcessHostError>>;

class ProcessHost {
public:
    virtual ~ProcessHost() = default;
    virtual ProcessResult<ProcessInfo> start(ProcessScope scope, ProcessStartSpec spec) = 0;
    virtual ProcessResult<ProcessInfo> info(ProcessScope scope, std::string id) = 0;
    virtual ProcessResult<std::vector<ProcessInfo>> list(ProcessScope scope) = 0;
    virtual ProcessResult<ProcessOutput> output(ProcessScope scope, std::string id, OutputRequest request) = 0;
    virtual ProcessResult<void> write(ProcessScope scope, std::string id, std::string bytes) = 0;
    virtual ProcessResult<ProcessInfo> stop(ProcessScope scope, std::string id) = 0;
    virtual ProcessResult<void> close(ProcessScope scope, std::string id) = 0;
    // Whether stop reliably ends the whole process tree.
    virtual bool guarantees_tree_kill() const = 0;
};

// Local development-server addresses announced in process output: http(s) on localhost,
// 127.0.0.1, 0.0.0.0 or [::1] with a port, one per origin, at most 5, in order of first
// appearance; 0.0.0.0 and [::1] are reported as localhost.
std::vector<std::string> detect_urls(std::string_view text);

}  // namespace agent_tools
