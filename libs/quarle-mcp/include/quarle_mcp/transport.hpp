#pragma once
// The engine's own MCP transport over a child process's standard streams, and the opaque
// handle that tools receive through their context.
//
// StdioTransport owns the child it talks to (when it started one). Dropping the transport
// asks for the child to be killed (SIGKILL through its pidfd, so a recycled pid is never hit);
// a failed kill request is ignored and the child is not waited for. Move-only, not
// thread-safe: one task uses it at a time.

#include <optional>
#include <string>
#include <vector>

#include "mivo/result.hpp"
#include "platform/process/process.hpp"

namespace quarle_mcp {

// What a tool sees of an MCP connection. The engine itself builds none; embedders that attach
// one derive from it.
class McpHandle {
public:
    virtual ~McpHandle() = default;
};

namespace transport {

class StdioTransport {
public:
    // A transport without a child (its streams are someone else's).
    StdioTransport() = default;
    // Takes over a started child; its stdin and stdout pipes are the transport's streams.
    explicit StdioTransport(platform::process::Child child) : child_(std::move(child)) {}

    // Starts `argv` with stdin and stdout piped (stderr discarded) and the given environment.
    static mivo::Result<StdioTransport, platform::process::Error> spawn(std::vector<std::string> argv,
                                                                         std::vector<std::string> env = {});

    StdioTransport(StdioTransport&& other) noexcept;
    StdioTransport& operator=(StdioTransport&& other) noexcept;
    StdioTransport(const StdioTransport&) = delete;
    StdioTransport& operator=(const StdioTransport&) = delete;
    ~StdioTransport();

    // The child, while the transport owns one.
    platform::process::Child* child() noexcept { return child_ ? &*child_ : nullptr; }

private:
    void kill_child() noexcept;

    std::optional<platform::process::Child> child_;
};

}  // namespace transport
}  // namespace quarle_mcp
