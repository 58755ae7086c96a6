#pragma once
// Removing a server's secret values from texts before they are stored, shown or returned.
// Plain functions; safe from any thread.

#include <span>
#include <string>
#include <string_view>

namespace agent_mcp::config {

// Secrets this short stay in texts: replacing them would garble ordinary words.
inline constexpr std::size_t kShortestRedactedSecret = 4;

// `text` with every occurrence of each secret (in list order) longer than three bytes
// replaced by "***".
std::string redact_secrets(std::string_view text, std::span<const std::string> secrets);

}  // namespace agent_mcp::config
