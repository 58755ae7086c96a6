#pragma once
// Symbol extraction: parses one file's bytes with the grammar of its language and walks the
// tree once, turning declarations into Symbols and counting leaf identifiers.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agent_index/model.hpp"

struct TSParser;

namespace agent_index {

struct ParserDeleter {
    void operator()(TSParser* parser) const noexcept;
};
using Parser = std::unique_ptr<TSParser, ParserDeleter>;

// A parser without a language; extract() sets the language on every call, so one parser
// serves files of every language (one thread at a time).
Parser make_parser();

struct Extracted {
    std::vector<Symbol> symbols;  // in source order
    Refs refs;                    // at most 3000, sorted by identifier
};

// Nothing when the grammar cannot be set or no tree comes out.
std::optional<Extracted> extract(TSParser& parser, Lang lang, std::string_view source);

inline constexpr std::size_t kMaxRefs = 3000;

}  // namespace agent_index
