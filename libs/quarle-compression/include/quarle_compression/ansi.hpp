#pragma once
// Terminal escape sequences and the per-line character cut.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/regex/regex.hpp"

namespace quarle_compression::ansi {

// A control sequence (ESC "[" digits, ";" or "?", one letter) or an operating-system
// command (ESC "]" ... ended by BEL or ESC "\"). Compiled once, shared by every thread.
const platform::regex::Regex& ANSI_RE();

// `text` with every ANSI_RE match removed.
std::string strip(std::string_view text);

// `text` cut to `n` characters (Unicode scalar values; escape bytes count too): the first
// n − 3 characters and "...", or "..." alone when n < 3. Unchanged when it fits.
std::string truncate(std::string_view text, std::size_t n);

}  // namespace quarle_compression::ansi
