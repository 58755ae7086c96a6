/*
 * Builds the one-line text of an error from its kind, with the message or the numbers that kind
 * carries.
 */
#include "quarle_types/error.hpp"

#include <fmt/format.h>

namespace quarle_types {

// Has no default case, so compilers that check switches over enums can point out a kind left
// without a text. RateLimited and Cancelled ignore the message, and ContextOverflow prints its
// counts: used 9000 with limit 8000 gives "Context overflow: 9000/8000 tokens".
std::string QuarleError::display() const {
    switch (kind) {
        case Kind::Provider:
            return fmt::format("Provider error: {}", message);
        case Kind::ProviderStatus:
            return fmt::format("Provider error {}: {}", status, message);
        case Kind::Authentication:
            return fmt::format("Authentication error: {}", message);
        case Kind::Tool:
            return fmt::format("Tool error: {}", message);
        case Kind::PermissionDenied:
            return fmt::format("Permission denied: {}", message);
        case Kind::RateLimited:
            return "Rate limit exceeded";
        case Kind::ContextOverflow:
            return fmt::format("Context overflow: {}/{} tokens", used, limit);
        case Kind::Cancelled:
            return "Cancelled";
        case Kind::Configuration:
            return fmt::format("Configuration error: {}", message);
        case Kind::Mcp:
            return fmt::format("MCP error: {}", message);
        case Kind::Io:
            return fmt::format("IO error: {}", message);
        case Kind::Json:
            return fmt::format("JSON error: {}", message);
        case Kind::Http:
            return fmt::format("HTTP error: {}", message);
        case Kind::Other:
            return message;
    }
    // Reached only if the kind holds none of the listed values; without it the function would run
    // off its end.
    return message;
}

}  // namespace quarle_types
