#pragma once
// The hosted model provider of a built-in engine run: the vendor picks the gateway route, the
// request format and the credential header; every request carries the run's id (and the
// compression ratio when the run gives one) and the account's bearer token, asked of the
// session afresh each time. The token goes only to an https gateway or http on this machine:
// any other base is refused before anything is sent.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/engine/session.hpp"
#include "agent_core/engine/vendor.hpp"
#include "agent_types/errors.hpp"
#include "mivo/result.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/http/client.hpp"
#include "quarle_types/provider.hpp"

namespace agent_core::quarle_bridge {

// "Anthropic", "Gemini", "xAI", "OpenAI".
std::string_view vendor_name(engine::Vendor vendor);

// The shortest decimal text that reads back as the same 32-bit number, without exponent.
std::string ratio_text(float ratio);

// `client`: the HTTP client to use (tests pass one that trusts their CA); a default one otherwise.
mivo::Result<std::shared_ptr<quarle_types::Provider>, agent_types::AgentError> build_provider(
    engine::Vendor vendor, std::string model, std::string_view proxy_base, std::optional<float> compression_ratio,
    std::shared_ptr<engine::SessionProvider> session, const platform::crypto::Uuid& run_id,
    std::optional<platform::http::Client> client = std::nullopt);

}  // namespace agent_core::quarle_bridge
