#pragma once
// Line-count reduction that keeps a text's structure.

#include <cstddef>
#include <string>
#include <string_view>

namespace quarle_compression {

// `text` unchanged when it has at most `max_lines` lines. Otherwise the first max_lines/2
// lines, then only important lines (signatures, imports, "pub "/"export " lines, lone
// braces) until max_lines − 1 are kept, with "    // ... {} lines omitted" before a line
// that follows skipped ones and "// ... {} more lines (total: {})" at the end. Lines are
// joined with "\n", no final line feed.
std::string smart_truncate(std::string_view text, std::size_t max_lines);

}  // namespace quarle_compression
