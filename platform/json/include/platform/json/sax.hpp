#pragma once
// Driving an nlohmann SAX handler over text while knowing where the reader is, so that a
// handler which refuses something (too deep, a repeated key) can say where it happened.
// parse() in json.hpp is built on this; readers that build their own trees use it directly.

#include <cstddef>
#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::json {

// How far the reader has got into the text: `offset()` bytes have been consumed. During a
// SAX callback this is just past the token that caused it (at most one byte further).
class SaxCursor {
public:
    explicit SaxCursor(std::string_view text) : text_(text), reached_(text.data()) {}
    std::size_t offset() const { return static_cast<std::size_t>(reached_ - text_.data()); }
    std::string_view text() const { return text_; }

    // The byte iterator handed to nlohmann's reader.
    struct Iterator {
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        const char* p = nullptr;
        const char** reached = nullptr;

        reference operator*() const { return *p; }
        Iterator& operator++() {
            ++p;
            if (reached && p > *reached) *reached = p;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++*this;
            return old;
        }
        bool operator==(const Iterator& o) const { return p == o.p; }
    };
    Iterator begin() { return Iterator{text_.data(), &reached_}; }
    Iterator end() const { return Iterator{text_.data() + text_.size(), nullptr}; }

private:
    std::string_view text_;
    const char* reached_;
};

struct Location {
    std::size_t line = 1;    // 1-based
    std::size_t column = 1;  // 1-based, in bytes
};

// Line and column of the byte just before `offset` (the byte that revealed an error).
Location locate(std::string_view text, std::size_t offset);

// Runs `sax` over the whole of `text` (one value, surrounding white space allowed, no
// comments). Returns what nlohmann returns: false when the handler stopped or on a syntax
// error (reported to the handler's parse_error). Exceptions other than allocation failure
// do not escape: nlohmann reports through the handler on this path.
template <class Sax>
bool sax_parse(SaxCursor& cursor, Sax& sax) {
    return nlohmann::json::sax_parse(cursor.begin(), cursor.end(), &sax, nlohmann::json::input_format_t::json,
                                     /*strict=*/true, /*ignore_comments=*/false);
}

}  // namespace platform::json
