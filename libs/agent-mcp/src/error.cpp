/*
 * Turns an error's kind, text, code and number into one sentence for display. The number means
 * seconds for a timeout and bytes for an oversized reply. No secrets are removed here, so a caller
 * that shows the text must redact it.
 */
#include "agent_mcp/error.hpp"

#include <fmt/format.h>

namespace agent_mcp {

std::string McpError::display() const {
    switch (kind_) {
    case Kind::Config:
        return "invalid server configuration: " + text_;
    case Kind::Start:
        return "could not start the server: " + text_;
    case Kind::Timeout:
        return fmt::format("the server did not answer within {} s", number_);
    case Kind::Lost:
        return "connection to the server was lost: " + text_;
    case Kind::Protocol:
        return "protocol error: " + text_;
    case Kind::Server:
        return fmt::format("the server returned an error ({}): {}", code_, text_);
    case Kind::Http:
        return "http error: " + text_;
    case Kind::TooLarge:
        return fmt::format("the server's reply was too large (over {} bytes)", number_);
    }
    return text_;
}

}  // namespace agent_mcp
