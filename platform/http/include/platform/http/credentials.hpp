#pragma once
// Where a credential (bearer token, refresh token, API key) may be sent: an https address, or
// plain http to this machine (local servers and tests). Read strictly, failing closed: no user
// info, no backslash (which a browser reads as a slash), a loopback host written plainly
// (localhost, 127.x.y.z, [::1]).

#include <string_view>

namespace platform::http {

bool may_carry_credentials(std::string_view url);

}  // namespace platform::http
