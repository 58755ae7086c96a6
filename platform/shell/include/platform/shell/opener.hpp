#pragma once
// Which links the desktop's own handlers may open: a list of patterns in which "*" (and
// "**") stands for any run of characters, "/" included, and every other character stands
// for itself. A link is opened only when one pattern matches it whole.

#include <span>
#include <string>
#include <string_view>

namespace platform::shell {

bool scope_matches(std::string_view pattern, std::string_view url);
bool scope_allows(std::span<const std::string> scope, std::string_view url);

}  // namespace platform::shell
