#pragma once
// UTF-8 text helpers. std::string holds UTF-8 throughout the program; bytes from the outside
// (process output, HTTP bodies, file names) become text here, with every invalid sequence
// replaced by U+FFFD. Replacement follows the maximal-subpart rule: a lead byte and the
// continuation bytes that may legally follow it form one U+FFFD when the sequence breaks off;
// any other bad byte is a U+FFFD of its own. So "\xE2\x82" + "A" gives U+FFFD "A" and
// "\xC0\xAF" gives two U+FFFD.
//
// Characters are code points. Functions that count or cut take an invalid sequence as the one
// character it would decode to, so counting lossy_utf8(s) and counting s agree.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::text {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Decodes a byte stream that arrives in pieces. feed() returns the text of every character
// completed so far and holds back the bytes of a character the piece leaves unfinished, so a
// character split across two reads comes out whole. finish() ends the stream: a held partial
// character becomes one U+FFFD. Not thread-safe; one decoder per stream. Reusable after finish().
class Utf8Decoder {
public:
    // The text decoded from `bytes` (with any held bytes in front).
    [[nodiscard]] std::string feed(std::string_view bytes);
    // The same, appended to `out`; saves an allocation in read loops.
    void feed_into(std::string& out, std::string_view bytes);

    // Ends the stream: "" or one U+FFFD for a held partial character.
    [[nodiscard]] std::string finish();
    void finish_into(std::string& out);

    // Bytes of an unfinished character held for the next feed (0 to 3).
    std::size_t pending_bytes() const { return pending_len_; }

private:
    char pending_[4] = {};
    std::uint8_t pending_len_ = 0;
};

// The whole of `bytes` as text, invalid sequences (and a cut-off last character) as U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
// Appends lossy_utf8(bytes) to `out`.
void append_lossy_utf8(std::string& out, std::string_view bytes);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// Length of the longest prefix that is valid UTF-8 (a cut-off last character is not valid).
[[nodiscard]] std::size_t valid_utf8_prefix(std::string_view bytes);

// Number of characters.
[[nodiscard]] std::size_t char_count(std::string_view text);

// The first `max_chars` characters of `text` (all of it when it is shorter).
[[nodiscard]] std::string_view take_chars(std::string_view text, std::size_t max_chars);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
[[nodiscard]] std::string_view take_bytes(std::string_view text, std::size_t max_bytes);
// The last `max_chars` characters of `text`.
[[nodiscard]] std::string_view last_chars(std::string_view text, std::size_t max_chars);

// Byte offset of the character boundary at or before `pos` (pos past the end gives size()).
[[nodiscard]] std::size_t floor_char_boundary(std::string_view text, std::size_t pos);

// Decodes the character at `pos`: its code point (U+FFFD for an invalid sequence) and its
// length in bytes (at least 1, so a loop over a text always advances). pos < text.size().
struct DecodedChar {
    char32_t code_point;
    std::size_t length;
};
[[nodiscard]] DecodedChar decode_char(std::string_view text, std::size_t pos);
// The character that ends at `end` (end > 0), stepping back over at most three continuation bytes.
[[nodiscard]] DecodedChar decode_char_before(std::string_view text, std::size_t end);

// Appends the UTF-8 form of `code_point` (surrogates and values past U+10FFFF as U+FFFD).
void append_code_point(std::string& out, char32_t code_point);
// Writes that form to `out`, which has room for 4 bytes; returns how many it wrote.
std::size_t encode_code_point(char32_t code_point, char* out);

// Unicode White_Space (the property, not just ASCII blanks: U+00A0, U+2003, U+3000, ...).
[[nodiscard]] bool is_white_space(char32_t code_point);
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] std::string_view trim_start(std::string_view text);
[[nodiscard]] std::string_view trim_end(std::string_view text);

}  // namespace platform::text
