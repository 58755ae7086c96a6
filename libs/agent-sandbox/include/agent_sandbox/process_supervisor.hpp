#pragma once
// Runs one short-lived command to its end as a child in a process group of its own, under a
// time limit, with each output stream capped (beginning and end kept, the middle counted).
// The whole group is killed with SIGKILL when the limit passes, when waiting fails, and when
// the caller abandons the call (the coroutine is cancelled or destroyed); a run that ends
// normally leaves background processes of the group alone.
//
// The child's stdin is /dev/null. Output is decoded as UTF-8 across chunk boundaries, so a
// character split between two reads stays whole; invalid bytes become U+FFFD.
//
// The calls are coroutines on any executor; each run keeps its own work on a strand of that
// executor.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_sandbox/capped_buf.hpp"
#include "mivo/result.hpp"
#include "platform/process/process.hpp"

namespace agent_sandbox {

struct ProcessError {
    enum class Kind { Timeout, Io };
    Kind kind = Kind::Io;
    std::string detail;  // Io: the cause's text
    int os_error = 0;    // Io: the errno behind it, 0 when none (callers tell a missing program apart)
    friend bool operator==(const ProcessError&, const ProcessError&) = default;
};

// "Execution timed out" / "IO error: {}".
std::string message(const ProcessError& error);

struct CommandOutput {
    platform::process::ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
};

struct StreamCapture {
    std::string text;
    bool truncated = false;
    std::optional<std::filesystem::path> saved_to;  // the spill file with the full output
};

struct StreamedOutput {
    platform::process::ExitStatus status;
    StreamCapture stdout_capture;
    StreamCapture stderr_capture;
};

// Called once per chunk with ("stdout" or "stderr", text), never concurrently, in each
// stream's order. Must not block.
using ChunkCallback = std::function<void(std::string_view stream, std::string_view text)>;

struct ProcessSupervisor {
    // (folder, file stem) where the streaming variant saves full output of a stream that
    // exceeded the cap, as "<stem>.stdout.txt" and so on.
    std::optional<std::pair<std::filesystem::path, std::string>> spill;
    std::chrono::nanoseconds timeout = std::chrono::seconds(60);
    std::size_t max_output = 2 * 1024 * 1024;
    // How long readers may go on after the child exited (streaming variant).
    std::chrono::nanoseconds reader_grace = std::chrono::milliseconds(250);

    // `command` carries argv, env and cwd; streams, group and stdin are set here. Waits for
    // the child and for both streams to end (a background process holding a pipe open
    // keeps the run going until the limit).
    boost::asio::awaitable<mivo::Result<CommandOutput, ProcessError>> spawn_and_wait(
        platform::process::SpawnOptions command) const;

    // Feeds chunks to `on_chunk` as they arrive; returns once the child has exited and the
    // readers had their grace.
    boost::asio::awaitable<mivo::Result<StreamedOutput, ProcessError>> spawn_and_wait_streaming_detailed(
        platform::process::SpawnOptions command, ChunkCallback on_chunk) const;

    // `text` capped to max_output.
    std::string truncate_output(std::string_view text) const;
};

}  // namespace agent_sandbox
