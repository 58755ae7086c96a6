/*
 * Ties the life of a child process to one owning object, with its stdin and stdout on pipes. An
 * empty child_ means there is nothing to kill; moves and kill_child() leave that state behind, so
 * a child is signalled by one owner.
 */
#include "quarle_mcp/transport.hpp"

#include <csignal>

namespace quarle_mcp::transport {

mivo::Result<StdioTransport, platform::process::Error> StdioTransport::spawn(std::vector<std::string> argv,
                                                                             std::vector<std::string> env) {
    platform::process::SpawnOptions options;
    options.argv = std::move(argv);
    options.env = std::move(env);
    options.stdin_mode = platform::process::Input::Pipe;
    options.stdout_mode = platform::process::Output::Pipe;
    // Stderr is discarded, so the child cannot block on a full pipe that nobody drains.
    options.stderr_mode = platform::process::Output::Null;
    MIVO_TRY(auto child, platform::process::spawn(options));
    return StdioTransport(std::move(child));
}

StdioTransport::StdioTransport(StdioTransport&& other) noexcept : child_(std::move(other.child_)) {
    // Unless the source is left empty, its destructor would signal the child this object now owns.
    other.child_.reset();
}

StdioTransport& StdioTransport::operator=(StdioTransport&& other) noexcept {
    if (this != &other) {
        // The child held so far must be killed before its handle is overwritten.
        kill_child();
        child_ = std::move(other.child_);
        other.child_.reset();
    }
    return *this;
}

StdioTransport::~StdioTransport() { kill_child(); }

void StdioTransport::kill_child() noexcept {
    if (!child_) return;
    // Best effort: the child may be gone already, and we do not wait for it.
    child_->signal(SIGKILL).ignore();
    child_.reset();
}

}  // namespace quarle_mcp::transport
