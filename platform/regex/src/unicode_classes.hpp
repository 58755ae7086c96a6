#pragma once
#include <string_view>

namespace platform::regex {

// "[...]": the Unicode word class that \w maps to.
std::string_view word_class_pattern();

}  // namespace platform::regex
