/*
 * Blanks out known secrets in a text, one secret at a time, each pass working on the result of the
 * one before.
 */
#include "agent_mcp/redact.hpp"

namespace agent_mcp::config {

std::string redact_secrets(std::string_view text, std::span<const std::string> secrets) {
    std::string out(text);
    for (const std::string& secret : secrets) {
        if (secret.size() < kShortestRedactedSecret)
            continue;
        std::string next;
        std::size_t from = 0;
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, from)) {
            next.append(out, from, at - from);
            next += "***";
            from = at + secret.size();
        }
        // A match moves `from` past zero, so zero means none was found and `out` can stay.
        if (from == 0)
            continue;
        next.append(out, from);
        out = std::move(next);
    }
    return out;
}

}  // namespace agent_mcp::config
