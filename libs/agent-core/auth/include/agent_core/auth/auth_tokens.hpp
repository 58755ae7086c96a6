#pragma once
// The signed-in account's session record: the access token (the bearer credential of the
// hosted services), the refresh token that renews it, the device id the account service
// knows, and the access token's expiry in Unix seconds.
//
// One JSON form serves the settings row, the credential store and the IPC argument and
// answer: snake_case keys in field order, the two optional members left out when absent
// (never written as null). The reader takes an object (unknown keys skipped, null read as
// absent for the optional members, a key given twice in text refused) or an array of two to
// four values in field order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_types/record.hpp"
#include "mivo/result.hpp"
#include "platform/json/json.hpp"

namespace agent_core::auth {

struct AuthTokens {
    std::string access_token;
    std::string refresh_token;
    std::optional<std::string> device_id;
    std::optional<std::int64_t> expires_at;

    friend bool operator==(const AuthTokens&, const AuthTokens&) = default;
};

const agent_types::record::Schema<AuthTokens>& record_schema(agent_types::record::Tag<AuthTokens>);

// Stored text (the row, the credential store entry): one value, white space around it only.
mivo::Result<AuthTokens, agent_types::record::ReadError> read_auth_tokens_text(std::string_view text);
// An already parsed value (the IPC argument).
mivo::Result<AuthTokens, agent_types::record::ReadError> read_auth_tokens(const nlohmann::json& value);

// The compact JSON form. Fails only for text that is not valid UTF-8, which no JSON input can
// carry; the error names the field. (Nothing is replaced: a changed token is a wrong token.)
mivo::Result<std::string, std::string> auth_tokens_json(const AuthTokens& tokens);
// The same form written into a larger document.
void write_auth_tokens(platform::json::JsonWriter& w, const AuthTokens& tokens);

}  // namespace agent_core::auth
