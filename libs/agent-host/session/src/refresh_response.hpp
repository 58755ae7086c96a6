#pragma once
// The sign-in service's answer to a refresh: {"accessToken","refreshToken","expiresIn"?,
// "deviceId"?} as an object (exact keys, unknown ones skipped, a known one repeated refused) or
// an array of exactly those four values. The failure texts name fields and shapes only: they
// never quote the answer, which carries tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/result.hpp"

namespace agent_host::session {

struct RefreshResponse {
    std::string access_token;
    std::string refresh_token;
    std::optional<std::int64_t> expires_in;
    std::optional<std::string> device_id;
};

mivo::Result<RefreshResponse, std::string> read_refresh_response(std::string_view body);

}  // namespace agent_host::session
