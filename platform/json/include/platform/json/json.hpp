#pragma once
// JSON for the hot paths and for untrusted input.
//
// - JsonWriter: a streaming, compact writer. Keys come out in the order they are written,
//   invalid UTF-8 in keys and strings is replaced with U+FFFD (never thrown), non-finite
//   doubles are written as null. About an order of magnitude cheaper than building an
//   nlohmann value and dumping it.
// - dump(): nlohmann values to compact text, iteratively (no recursion, so a deep value
//   built in memory cannot overflow the stack), with the same lossy UTF-8 rule. For
//   nlohmann::json the keys come out sorted, which is the form of every stamped line.
// - parse() / parse_ordered(): reading untrusted text. Nesting deeper than a fixed limit is
//   refused while reading, before anything deeper is built; duplicate keys can be refused;
//   errors carry the line and column.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/result.hpp"

namespace platform::json {

inline constexpr std::size_t kDefaultMaxDepth = 128;

class JsonWriter {
public:
    // Writes into a buffer of its own (see str() / take()).
    JsonWriter();
    // Appends to `out`, which must outlive the writer.
    explicit JsonWriter(std::string& out);
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    JsonWriter& number_i64(std::int64_t value);
    JsonWriter& number_u64(std::uint64_t value);
    // Shortest text that reads back to the same double ("1.0", "0.1", "1e+20"); NaN and
    // infinities are written as null.
    JsonWriter& number_f64(double value);
    template <class T>
        requires std::is_arithmetic_v<T> && (!std::is_same_v<T, bool>) && (!std::is_same_v<T, char>)
    JsonWriter& number(T value) {
        if constexpr (std::is_floating_point_v<T>)
            return number_f64(static_cast<double>(value));
        else if constexpr (std::is_signed_v<T>)
            return number_i64(static_cast<std::int64_t>(value));
        else
            return number_u64(static_cast<std::uint64_t>(value));
    }
    JsonWriter& boolean(bool value);
    JsonWriter& null();
    // `bytes` as one array of numbers 0-255 ("[104,105]"), as terminal frames travel: the
    // same text as begin_array(), number() per byte and end_array(), written by table.
    JsonWriter& byte_array(std::span<const std::uint8_t> bytes);
    JsonWriter& byte_array(std::string_view bytes) {
        return byte_array(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    // Inserts `json_text` verbatim as one value; the caller vouches that it is valid JSON.
    JsonWriter& raw(std::string_view json_text);
    // Writes an nlohmann value as one value (same rules as dump()).
    JsonWriter& value(const nlohmann::json& v);
    JsonWriter& value(const nlohmann::ordered_json& v);

    // key(k) followed by one value, for the common case.
    JsonWriter& field(std::string_view k, std::string_view v) { return key(k).string(v); }
    JsonWriter& field(std::string_view k, const char* v) { return key(k).string(v); }
    JsonWriter& field(std::string_view k, bool v) { return key(k).boolean(v); }
    template <class T>
        requires std::is_arithmetic_v<T> && (!std::is_same_v<T, bool>) && (!std::is_same_v<T, char>)
    JsonWriter& field(std::string_view k, T v) {
        return key(k).number(v);
    }

    const std::string& str() const { return *out_; }
    // Moves the text out; the writer is then empty and ready for a new document.
    std::string take();

private:
    void before_value();
    void push_container(char open);
    void pop_container(char close);

    std::string own_;
    std::string* out_;
    // One bit per open container: whether a member has been written in it yet. The first 64
    // levels live in a word (no allocation per document); deeper ones spill to the vector.
    std::uint64_t has_member_bits_ = 0;
    std::size_t depth_ = 0;
    std::vector<bool> deep_has_member_;
    bool after_key_ = false;
};

// The same interface as JsonWriter, building an in-memory nlohmann value instead of text, so
// one templated writing function serves both forms. With nlohmann::json the keys end up
// sorted (the in-memory form of records); invalid UTF-8 is replaced here too.
template <class J>
class BasicValueWriter {
public:
    BasicValueWriter& begin_object() { return open(J::object()); }
    BasicValueWriter& begin_array() { return open(J::array()); }
    BasicValueWriter& end_object() { return close(); }
    BasicValueWriter& end_array() { return close(); }
    BasicValueWriter& key(std::string_view name);
    BasicValueWriter& string(std::string_view text);
    BasicValueWriter& number_i64(std::int64_t v) { return put(J(v)); }
    BasicValueWriter& number_u64(std::uint64_t v) { return put(J(v)); }
    BasicValueWriter& number_f64(double v);
    template <class T>
        requires std::is_arithmetic_v<T> && (!std::is_same_v<T, bool>) && (!std::is_same_v<T, char>)
    BasicValueWriter& number(T value) {
        if constexpr (std::is_floating_point_v<T>)
            return number_f64(static_cast<double>(value));
        else if constexpr (std::is_signed_v<T>)
            return number_i64(static_cast<std::int64_t>(value));
        else
            return number_u64(static_cast<std::uint64_t>(value));
    }
    BasicValueWriter& boolean(bool v) { return put(J(v)); }
    BasicValueWriter& null() { return put(J(nullptr)); }
    BasicValueWriter& byte_array(std::span<const std::uint8_t> bytes) {
        J array = J::array();
        for (std::uint8_t b : bytes) array.push_back(b);
        return put(std::move(array));
    }
    BasicValueWriter& byte_array(std::string_view bytes) {
        return byte_array(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    BasicValueWriter& value(const nlohmann::json& v);
    BasicValueWriter& value(const nlohmann::ordered_json& v);

    BasicValueWriter& field(std::string_view k, std::string_view v) { return key(k).string(v); }
    BasicValueWriter& field(std::string_view k, const char* v) { return key(k).string(v); }
    BasicValueWriter& field(std::string_view k, bool v) { return key(k).boolean(v); }
    template <class T>
        requires std::is_arithmetic_v<T> && (!std::is_same_v<T, bool>) && (!std::is_same_v<T, char>)
    BasicValueWriter& field(std::string_view k, T v) {
        return key(k).number(v);
    }

    // The finished value (null when nothing was written).
    J take() { return std::move(root_); }

private:
    BasicValueWriter& put(J&& v);
    BasicValueWriter& open(J&& container);
    BasicValueWriter& close();

    J root_;
    std::vector<J*> stack_;
    std::string pending_key_;
};
using ValueWriter = BasicValueWriter<nlohmann::json>;
using OrderedValueWriter = BasicValueWriter<nlohmann::ordered_json>;
extern template class BasicValueWriter<nlohmann::json>;
extern template class BasicValueWriter<nlohmann::ordered_json>;

// Appends `text` as a quoted JSON string with invalid UTF-8 replaced by U+FFFD.
void append_quoted(std::string& out, std::string_view text);

// Whether `v` nests deeper than `limit` levels (a scalar has none, `[]` one, `[[]]` two);
// never recurses. nlohmann's copy and dump recurse: a value from outside is held to a bound
// before either.
bool nested_deeper_than(const nlohmann::json& v, std::size_t limit);

// Compact text of `v`; never throws, never recurses.
std::string dump(const nlohmann::json& v);
std::string dump(const nlohmann::ordered_json& v);
void dump_to(std::string& out, const nlohmann::json& v);
void dump_to(std::string& out, const nlohmann::ordered_json& v);

struct ParseOptions {
    std::size_t max_depth = kDefaultMaxDepth;
    // Refuse an object that names the same key twice (otherwise the last value wins).
    bool reject_duplicate_keys = false;
    // Replace invalid UTF-8 before reading instead of refusing the text.
    bool replace_invalid_utf8 = false;
};

enum class ParseErrorKind {
    Syntax,        // not JSON (including invalid UTF-8 unless replaced)
    TooDeep,       // nested deeper than max_depth
    DuplicateKey,  // a key given twice in one object
};

struct ParseError {
    ParseErrorKind kind = ParseErrorKind::Syntax;
    std::size_t line = 1;    // 1-based
    std::size_t column = 1;  // 1-based, in bytes
    std::size_t offset = 0;  // bytes read when the error was found
    std::string detail;      // the reader's own words (syntax) or the duplicated key
};

// "syntax error at line 1, column 5: unexpected end of input", "nesting deeper than 128
// levels at line 3, column 9", "duplicate key `a` at line 1, column 12".
std::string message(const ParseError& error);

mivo::Result<nlohmann::json, ParseError> parse(std::string_view text, const ParseOptions& options = {});
// The spare capacity past a text's end that lets parse_owned() read it where it lies.
inline constexpr std::size_t kParsePadding = 64;
// parse(text) for a text the caller gives up, which saves the copies of a large one that
// parse() makes in fresh memory: with kParsePadding bytes of spare capacity the text is read
// where it lies (parse() copies it into a padded buffer first), and when the first string of
// at least half its size is a value, that string takes over the text's buffer.
mivo::Result<nlohmann::json, ParseError> parse_owned(std::string text, const ParseOptions& options = {});
// Keeps the keys in the order of the text.
mivo::Result<nlohmann::ordered_json, ParseError> parse_ordered(std::string_view text,
                                                               const ParseOptions& options = {});

}  // namespace platform::json
