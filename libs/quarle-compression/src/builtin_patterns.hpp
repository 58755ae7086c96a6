#pragma once
// Built-in regular expressions, each compiled on first use and then shared read-only.
// A built-in pattern that does not compile is a defect of this program: it stops it.

#include <string_view>

#include "platform/regex/regex.hpp"

namespace quarle_compression::patterns {

// Compiles a built-in pattern with Unicode \d \w \s, or stops the program.
platform::regex::Regex compile_builtin(std::string_view name, std::string_view pattern);

const platform::regex::Regex& func_signature();
const platform::regex::Regex& import_pattern();

}  // namespace quarle_compression::patterns
