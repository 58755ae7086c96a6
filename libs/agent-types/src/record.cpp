/*
 * Turns JSON text or nlohmann values into a Node tree, then converts nodes to C++ values or to
 * error messages. parse_text runs the SAX parser with NodeBuilder, which also records line and
 * column; from_json copies an existing value through node_from and has no positions to give. Both
 * paths apply the same limits on depth and number of values. The Codec readers, read_enum_name and
 * read_integer take finished nodes and, on a mismatch, return a ReadError built here that carries
 * the position of the node concerned.
 */
#include "agent_types/record.hpp"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "platform/json/sax.hpp"

namespace agent_types::record {

namespace {

std::string depth_message() { return fmt::format("nesting deeper than {} levels", kMaxDepth); }
std::string size_message() { return fmt::format("more than {} values", kMaxNodes); }

// std::to_string has no __int128 overload. Values reach here from a uint64 or int64 node, so the
// cast chosen by sign is exact; 18446744073709551615 prints in full, where a cast to long long
// would give -1.
std::string int128_text(__int128 v) {
    if (v >= 0) return std::to_string(static_cast<unsigned long long>(v));
    return std::to_string(static_cast<long long>(v));
}

// The JSON writer gives null for values that JSON can't express, so that text is taken as a sign
// to name the value NaN, inf or -inf by testing v itself.
std::string float_text(double v) {
    platform::json::JsonWriter w;
    w.number_f64(v);
    std::string text = w.take();
    return text == "null" ? (std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf")) : text;
}

// Appends `s` with its control characters escaped, so a message naming it stays on one line;
// Quoting::Quoted escapes quotes and backslashes too, for a text shown between quotes.
enum class Quoting { Quoted, Bare };
void append_escaped(std::string& out, std::string_view s, Quoting quoting) {
    const bool quoted = quoting == Quoting::Quoted;
    for (char c : s) {
        // char may be signed: without the cast, the bytes of a multi-byte UTF-8 character would be
        // negative and pass the test for controls below 0x20.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += quoted ? "\\\"" : "\""; break;
            case '\\': out += quoted ? "\\\\" : "\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", u);
                else
                    out.push_back(c);
        }
    }
}

// A string as the messages show it: quoted, with quotes, backslashes and controls escaped.
std::string show_quoted(std::string_view s) {
    std::string out = "\"";
    append_escaped(out, s, Quoting::Quoted);
    out += '"';
    return platform::text::lossy_utf8(out);
}

// Control characters of an input text escaped as show_quoted does, so a refusal naming it
// stays on one line; everything else is shown as given.
std::string one_line(std::string_view s) {
    std::string out;
    append_escaped(out, s, Quoting::Bare);
    return out;
}

// A template so that json and ordered_json share one body. depth is the number of containers
// around v, and nodes is one running total for the whole tree, passed by reference through the
// recursion.
template <class J>
mivo::Result<Node, ReadError> node_from(const J& v, std::size_t depth, std::size_t& nodes) {
    using nlohmann::detail::value_t;
    Node n;
    if (++nodes > kMaxNodes) return mivo::fail(ReadError{size_message(), {}});
    switch (v.type()) {
        case value_t::null:
        case value_t::discarded: break;
        case value_t::boolean:
            n.kind = Node::Kind::Bool;
            n.boolean = v.template get<bool>();
            break;
        case value_t::number_integer: {
            const auto i = v.template get<std::int64_t>();
            // Non-negative values are stored as UInt even when nlohmann holds them as signed, so 5
            // has one form whatever its source and Int is kept for negatives.
            if (i < 0) {
                n.kind = Node::Kind::Int;
                n.int_value = i;
            } else {
                n.kind = Node::Kind::UInt;
                n.uint_value = static_cast<std::uint64_t>(i);
            }
            break;
        }
        case value_t::number_unsigned:
            n.kind = Node::Kind::UInt;
            n.uint_value = v.template get<std::uint64_t>();
            break;
        case value_t::number_float:
            n.kind = Node::Kind::Float;
            n.float_value = v.template get<double>();
            break;
        case value_t::string:
            n.kind = Node::Kind::String;
            n.text = v.template get_ref<const typename J::string_t&>();
            break;
        case value_t::binary:
            n.kind = Node::Kind::Array;
            // The bytes are counted before any are copied, so an oversized binary is refused
            // without building its items. The value itself was counted on entry: 10 bytes cost 11
            // in total.
            nodes += v.get_binary().size();
            if (nodes > kMaxNodes) return mivo::fail(ReadError{size_message(), {}});
            for (auto b : v.get_binary()) {
                Node item;
                item.kind = Node::Kind::UInt;
                item.uint_value = b;
                n.items.push_back(std::move(item));
            }
            break;
        case value_t::array:
            // The root has depth 0, so kMaxDepth containers may be nested and one more fails.
            // Scalars aren't checked, so they may sit inside the deepest container.
            if (depth >= kMaxDepth) return mivo::fail(ReadError{depth_message(), {}});
            n.kind = Node::Kind::Array;
            n.items.reserve(v.size());
            for (const auto& item : v) {
                MIVO_TRY(Node child, node_from(item, depth + 1, nodes));
                n.items.push_back(std::move(child));
            }
            break;
        case value_t::object:
            if (depth >= kMaxDepth) return mivo::fail(ReadError{depth_message(), {}});
            n.kind = Node::Kind::Object;
            n.members.reserve(v.size());
            for (auto it = v.cbegin(); it != v.cend(); ++it) {
                MIVO_TRY(Node child, node_from(*it, depth + 1, nodes));
                n.members.emplace_back(it.key(), std::move(child));
            }
            break;
    }
    return n;
}

// Builds a Node tree from text: members in text order, repeats kept, positions recorded.
class NodeBuilder {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    // The cursor is held by reference and must outlive the builder. In the event methods that
    // follow, returning false makes the parser stop.
    explicit NodeBuilder(platform::json::SaxCursor& cursor) : cursor_(cursor) {}

    bool null() { return put(make(Node::Kind::Null)); }
    bool boolean(bool v) {
        Node n = make(Node::Kind::Bool);
        n.boolean = v;
        return put(std::move(n));
    }
    bool number_integer(number_integer_t v) {
        Node n = make(v < 0 ? Node::Kind::Int : Node::Kind::UInt);
        if (v < 0)
            n.int_value = v;
        else
            n.uint_value = static_cast<std::uint64_t>(v);
        return put(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) {
        Node n = make(Node::Kind::UInt);
        n.uint_value = v;
        return put(std::move(n));
    }
    // Integers that don't fit in 64 bits also arrive here, because nlohmann falls back to a double
    // for them; read_integer later refuses them by kind.
    bool number_float(number_float_t v, const string_t&) {
        Node n = make(Node::Kind::Float);
        n.float_value = v;
        return put(std::move(n));
    }
    bool string(string_t& v) {
        Node n = make(Node::Kind::String);
        n.text = std::move(v);
        return put(std::move(n));
    }
    bool binary(binary_t&) { return put(make(Node::Kind::Null)); }
    bool start_object(std::size_t) { return open(Node::Kind::Object); }
    bool start_array(std::size_t) { return open(Node::Kind::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Adds the member with an empty node that slot() hands to the next value. token_start() is
    // called to move past the key; otherwise the value would be given the key's position.
    bool key(string_t& k) {
        (void)token_start();
        stack_.back()->members.emplace_back(std::move(k), Node{});
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        std::string_view what = ex.what();
        if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
        // "syntax error while parsing value - unexpected ..." -> "unexpected ..."
        if (what.starts_with("syntax error while parsing ")) {
            if (auto dash = what.find(" - "); dash != std::string_view::npos) what.remove_prefix(dash + 3);
        }
        const auto loc = platform::json::locate(cursor_.text(), position);
        // The reader quotes the bytes it stopped at, which may be broken UTF-8.
        error_ = ReadError{"invalid JSON: " + platform::text::lossy_utf8(what),
                           Position{static_cast<std::uint32_t>(loc.line), static_cast<std::uint32_t>(loc.column)}};
        return false;
    }

    std::optional<ReadError>& error() { return error_; }
    Node& root() { return root_; }

private:
    // Where the token being reported starts: the reader has consumed it (and, after a number,
    // one byte more), so look forward from where the previous event ended instead.
    Position token_start() {
        const std::string_view text = cursor_.text();
        std::size_t start = last_end_;
        while (start < text.size() && std::string_view(" \t\r\n,:").find(text[start]) != std::string_view::npos)
            ++start;
        // The cursor can be past the token or, when a number's lookahead already took a closing
        // bracket, behind the start just found; the larger value keeps the next search from going
        // back.
        last_end_ = std::max(cursor_.offset(), start);
        // Lines and columns advance incrementally, so a long text is scanned once.
        for (; line_scan_ < start && line_scan_ < text.size(); ++line_scan_) {
            if (text[line_scan_] == '\n') {
                ++line_;
                column_ = 1;
            } else {
                ++column_;
            }
        }
        return Position{line_, column_};
    }
    Node make(Node::Kind kind) {
        Node n;
        n.kind = kind;
        n.where = token_start();
        return n;
    }
    // Gives the place for the next value: the root, a new array item, or the value of the member
    // key() added last. Appending may move the items of that array, but pointers in stack_ stay
    // valid, because only the innermost open container grows and none of its children are open.
    Node* slot() {
        if (stack_.empty()) return &root_;
        Node* top = stack_.back();
        if (top->kind == Node::Kind::Array) {
            top->items.emplace_back();
            return &top->items.back();
        }
        return &top->members.back().second;
    }
    bool counted(const Node& n) {
        if (++nodes_ <= kMaxNodes) return true;
        error_ = ReadError{size_message(), n.where};
        return false;
    }
    bool put(Node&& n) {
        if (!counted(n)) return false;
        *slot() = std::move(n);
        return true;
    }
    // Both limits are tested before slot() changes the tree. The address pushed is that of the
    // node inside the tree, not of the local n, so later children land in the right place.
    bool open(Node::Kind kind) {
        Node n = make(kind);
        if (stack_.size() >= kMaxDepth) {
            error_ = ReadError{depth_message(), n.where};
            return false;
        }
        if (!counted(n)) return false;
        Node* s = slot();
        *s = std::move(n);
        stack_.push_back(s);
        return true;
    }
    // token_start() is called only to step over the bracket. Without it, in [[],2] the search for
    // 2 would stop at the inner closing bracket and report that position.
    bool close() {
        (void)token_start();
        stack_.pop_back();
        return true;
    }

    platform::json::SaxCursor& cursor_;
    std::size_t last_end_ = 0;
    // Bytes before this offset are already included in line_ and column_; it only moves forward.
    std::size_t line_scan_ = 0;
    std::uint32_t line_ = 1;
    std::uint32_t column_ = 1;
    Node root_;
    std::vector<Node*> stack_;
    std::size_t nodes_ = 0;
    std::optional<ReadError> error_;
};

}  // namespace

std::string describe(const ReadError& error) {
    if (!error.where.known()) return error.message;
    return fmt::format("{} at line {} column {}", error.message, error.where.line, error.where.column);
}

mivo::Result<Node, ReadError> from_json(const nlohmann::json& value) {
    std::size_t nodes = 0;
    return node_from(value, 0, nodes);
}
mivo::Result<Node, ReadError> from_json(const nlohmann::ordered_json& value) {
    std::size_t nodes = 0;
    return node_from(value, 0, nodes);
}

mivo::Result<Node, ReadError> parse_text(std::string_view text) {
    platform::json::SaxCursor cursor(text);
    NodeBuilder builder(cursor);
    // Exceptions from parsing become a ReadError without a position, while failures found by the
    // builder are read from error() below; the parser's return value isn't needed.
    try {
        (void)platform::json::sax_parse(cursor, builder);
    } catch (const std::exception& e) {
        return mivo::fail(ReadError{"invalid JSON: " + platform::text::lossy_utf8(e.what()), {}});
    }
    if (builder.error()) return mivo::fail(std::move(*builder.error()));
    // root() returns a reference, so without the move the whole tree would be copied.
    return std::move(builder.root());
}

nlohmann::json to_json(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return nullptr;
        case Node::Kind::Bool: return n.boolean;
        case Node::Kind::Int: return n.int_value;
        case Node::Kind::UInt: return n.uint_value;
        case Node::Kind::Float: return n.float_value;
        case Node::Kind::String: return n.text;
        case Node::Kind::Array: {
            nlohmann::json a = nlohmann::json::array();
            for (const Node& item : n.items) a.push_back(to_json(item));
            return a;
        }
        case Node::Kind::Object: {
            nlohmann::json o = nlohmann::json::object();
            // A repeated key overwrites the earlier one: members a=1, a=2 give a=2. Key order in
            // the text is lost too, as nlohmann::json sorts its keys.
            for (const auto& [key, item] : n.members) o[key] = to_json(item);
            return o;
        }
    }
    return nullptr;
}

// Supplies the found part of an error message. Scalars show their value, containers only their
// kind, so a large array doesn't fill the message.
std::string unexpected(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
        case Node::Kind::Int: return fmt::format("integer `{}`", n.int_value);
        case Node::Kind::UInt: return fmt::format("integer `{}`", n.uint_value);
        case Node::Kind::Float: return fmt::format("floating point `{}`", float_text(n.float_value));
        case Node::Kind::String: return "string " + show_quoted(n.text);
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Object: return "map";
    }
    return "value";
}

ReadError invalid_type(const Node& found, std::string_view expected) {
    return ReadError{fmt::format("invalid type: {}, expected {}", unexpected(found), expected), found.where};
}

ReadError invalid_value(const Node& found, std::string_view expected) {
    return ReadError{fmt::format("invalid value: {}, expected {}", unexpected(found), expected), found.where};
}

ReadError invalid_length(std::size_t length, std::string_view expected, Position where) {
    return ReadError{fmt::format("invalid length {}, expected {}", length, expected), where};
}

ReadError missing_field(std::string_view key, Position where) {
    return ReadError{fmt::format("missing field `{}`", key), where};
}

ReadError duplicate_field(std::string_view key, Position where) {
    return ReadError{fmt::format("duplicate field `{}`", key), where};
}

std::string shown_name(std::string_view name) { return platform::text::lossy_utf8(one_line(name)); }

ReadError unknown_variant(std::string_view name, std::string_view expected, Position where) {
    return ReadError{fmt::format("unknown variant `{}`, expected {}", shown_name(name), expected), where};
}

std::string expected_names(const std::vector<std::string_view>& names) {
    if (names.empty()) return "no variants";
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

namespace detail {

// Accepts a name as a plain string or as a map with that one name as key and null as value, so
// "user" and {"user": null} read alike. accept returns false for a name it doesn't know.
Status read_enum_name(const Node& n, const std::function<bool(std::string_view)>& accept,
                      const std::string& expected) {
    if (n.kind == Node::Kind::String) {
        if (!accept(n.text)) return mivo::fail(unknown_variant(n.text, expected, n.where));
        return {};
    }
    if (n.kind == Node::Kind::Object) {
        if (n.members.size() != 1) return mivo::fail(invalid_value(n, "map with a single key"));
        const auto& [name, value] = n.members.front();
        // Node keeps no position for keys, so the value's position stands in for it; a tree built
        // by from_json has neither, and the map's unknown position is passed on.
        if (!accept(name)) return mivo::fail(unknown_variant(name, expected, value.where.known() ? value.where : n.where));
        if (value.kind != Node::Kind::Null) return mivo::fail(invalid_type(value, "unit variant"));
        return {};
    }
    return mivo::fail(invalid_type(n, "string or map"));
}

// 128 bits hold the full int64 and uint64 ranges, so one signed comparison serves for both. The
// bounds are inclusive: with -128 to 127, 127 passes and 200 fails. out is written only on
// success, and a Float node fails by kind, even for 1.0.
Status read_integer(const Node& n, __int128 min, __int128 max, std::string_view type_name, __int128& out) {
    __int128 v = 0;
    if (n.kind == Node::Kind::UInt)
        v = n.uint_value;
    else if (n.kind == Node::Kind::Int)
        v = n.int_value;
    else
        return mivo::fail(invalid_type(n, type_name));
    if (v < min || v > max)
        return mivo::fail(ReadError{fmt::format("invalid value: integer `{}`, expected {}", int128_text(v), type_name),
                                    n.where});
    out = v;
    return {};
}

}  // namespace detail

Status Codec<std::string>::read(const Node& n, std::string& out) {
    if (n.kind != Node::Kind::String) return mivo::fail(invalid_type(n, "a string"));
    out = n.text;
    return {};
}

Status Codec<bool>::read(const Node& n, bool& out) {
    if (n.kind != Node::Kind::Bool) return mivo::fail(invalid_type(n, "a boolean"));
    out = n.boolean;
    return {};
}

Status Codec<std::filesystem::path>::read(const Node& n, std::filesystem::path& out) {
    if (n.kind != Node::Kind::String) return mivo::fail(invalid_type(n, "path string"));
    // The system calls stop at a NUL: "/p\0/../../etc" would be checked as one path and
    // opened as another.
    if (n.text.find('\0') != std::string::npos) return mivo::fail(invalid_value(n, "a path without NUL characters"));
    out = n.text;
    return {};
}

Status Codec<platform::crypto::Uuid>::read(const Node& n, platform::crypto::Uuid& out) {
    if (n.kind != Node::Kind::String) return mivo::fail(invalid_type(n, "a formatted UUID string"));
    auto id = platform::crypto::Uuid::parse(n.text);
    if (!id)
        return mivo::fail(ReadError{
            fmt::format("invalid UUID {}: expected 32 hex digits grouped 8-4-4-4-12 by hyphens", show_quoted(n.text)),
            n.where});
    out = *id;
    return {};
}

// Takes a node of any kind and reports no mismatch; positions and repeated keys are lost in
// to_json.
Status Codec<nlohmann::json>::read(const Node& n, nlohmann::json& out) {
    out = to_json(n);
    return {};
}

namespace {
// Integers are accepted as well as floats. Beyond 2^53 the conversion may round: 9007199254740993
// becomes 9007199254740992.
Status read_number(const Node& n, double& out, std::string_view type_name) {
    switch (n.kind) {
        case Node::Kind::UInt: out = static_cast<double>(n.uint_value); return {};
        case Node::Kind::Int: out = static_cast<double>(n.int_value); return {};
        case Node::Kind::Float: out = n.float_value; return {};
        default: return mivo::fail(invalid_type(n, type_name));
    }
}
}  // namespace

Status Codec<float>::read(const Node& n, float& out) {
    double d = 0;
    MIVO_TRY_OK(read_number(n, d, "f32"));
    // Out-of-range doubles become infinities (a plain cast would be undefined).
    constexpr double kMax = std::numeric_limits<float>::max();
    // NaN fails both comparisons and reaches the cast, which keeps it NaN; 1e39 is above kMax and
    // gives infinity.
    out = d > kMax ? std::numeric_limits<float>::infinity()
                   : (d < -kMax ? -std::numeric_limits<float>::infinity() : static_cast<float>(d));
    return {};
}

Status Codec<double>::read(const Node& n, double& out) { return read_number(n, out, "f64"); }

}  // namespace agent_types::record
