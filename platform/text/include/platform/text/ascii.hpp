#pragma once
// ASCII-only case folding, for names that are compared without case by their ASCII letters
// alone (vendor names, fence tags, effort words); other bytes pass unchanged.

#include <string>
#include <string_view>

namespace platform::text {

[[nodiscard]] std::string ascii_lower(std::string_view text);

}  // namespace platform::text
