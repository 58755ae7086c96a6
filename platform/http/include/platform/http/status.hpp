#pragma once
// The reason phrase of an HTTP status, for messages that name a server's answer.

#include <string_view>

namespace platform::http {

// The standard phrase ("Service Unavailable" for 503), or "" for a status without one.
std::string_view reason_phrase(unsigned status);

}  // namespace platform::http
