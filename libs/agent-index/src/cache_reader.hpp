#pragma once
// The strict reader of a cache file's text (a cache of a large project runs to hundreds of
// MB): one pass of a SIMD parser into its compact document, then the records are built from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_index/cache.hpp"

namespace agent_index::cache::detail {

struct CacheText {
    std::uint32_t version = 0;
    std::string root;
    Entries entries;  // the later of two entries with one path wins
};

// Nothing when the text is not one valid cache object: syntax, a key given twice in one
// object, a missing or mistyped key, a number out of range, an unknown enum text, nesting
// deeper than 128. Unknown keys are skipped at every level.
// A text of at least two `piece_bytes` is read in pieces side by side (same outcome).
inline constexpr std::size_t kPieceBytes = std::size_t{4} << 20;
std::optional<CacheText> read_cache_text(std::string_view text, std::size_t piece_bytes = kPieceBytes);

}  // namespace agent_index::cache::detail
