#pragma once
// UTF-8 helpers the compression steps need: Unicode trimming and character counts.
// Invalid bytes are never fatal: they count as one character each and are never trimmed.

#include <cstddef>
#include <string_view>

namespace quarle_compression::text {

// `s` without Unicode White_Space at either end.
std::string_view trim(std::string_view s) noexcept;

// Unicode scalar values in `s` (bytes that are not continuation bytes).
std::size_t char_count(std::string_view s) noexcept;

// The prefix of `s` holding its first `n` characters (all of `s` when it has fewer).
std::string_view first_chars(std::string_view s, std::size_t n) noexcept;

bool is_blank(std::string_view s) noexcept;

}  // namespace quarle_compression::text
