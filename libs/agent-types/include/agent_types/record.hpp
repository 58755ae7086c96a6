#pragma once
// The strict record reader: every input record (IPC arguments, stored records, rule files)
// declares its fields once and is read by the same rules:
//   - keys are exact and case-sensitive; unknown keys are skipped without looking at them;
//   - a required field must be there, a defaulted one keeps the value the record's own
//     member initialiser gives it, a std::optional<> member is none when absent or null;
//   - null is accepted only by std::optional<> members;
//   - a field may have an alias; giving both keys (or, in text, one key twice) is refused
//     with "duplicate field `{primary key}`";
//   - every record may also be given as an array of its field values in declared order;
//   - a path member refuses text holding a NUL character (it would read as one path and open
//     as another);
//   - the first refusal ends the read, and its text is fixed: "missing field `{}`",
//     "duplicate field `{}`", "invalid type: {}, expected {}", "invalid value: {}, expected {}",
//     "invalid length {}, expected {}", "unknown variant `{}`, expected {}" (and, for a record
//     that refuses unknown keys, "unknown field `{}`, expected {}").
//
// The reader works on a Node, a small tree that keeps members in source order with
// repeats and source positions. Nodes come from:
//   - an nlohmann value (from_json): members in the value's order, so ascending key order
//     for nlohmann::json, and a repeated key has already kept its last value;
//   - JSON text (parse_text): members in text order with repeats, so a repeated declared
//     key is refused; nesting deeper than a fixed limit is refused before it is built;
//   - a toml++ table (record_toml.hpp): members in the table's (ascending) key order, with
//     positions, dates and times as their TOML text.
//
// Declaring a record (in the record's own namespace, found by argument-dependent lookup):
//
//   struct ModelConfig { std::string provider; float temperature = 0; std::optional<std::uint32_t> max_tokens; };
//   const record::Schema<ModelConfig>& record_schema(record::Tag<ModelConfig>) {
//       static const auto schema = record::Schema<ModelConfig>("ModelConfig", /*min_elements=*/3)
//                                      .required("provider", &ModelConfig::provider)
//                                      .required("temperature", &ModelConfig::temperature)
//                                      .field("maxTokens", &ModelConfig::max_tokens);
//       return schema;
//   }
//   auto config = record::read_json<ModelConfig>(value);   // Result<ModelConfig, ReadError>
//
// and an enumeration:
//
//   const record::EnumSpec<RunMode>& enum_spec(record::Tag<RunMode>) {
//       static const record::EnumSpec<RunMode> spec{{"chat", RunMode::Chat}, {"ask", RunMode::Ask}};
//       return spec;
//   }
//
// Supported member types: std::string, bool, every integer type (range-checked; floats and
// negative numbers refused for unsigned), float and double (from any number),
// std::filesystem::path, platform::crypto::Uuid, nlohmann::json (any value),
// std::vector<T>, std::optional<T>, std::map<std::string, T>, declared enumerations and
// declared records. Anything else can be read by a custom field (Schema::custom).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mivo/result.hpp"
#include "platform/crypto/uuid.hpp"

namespace agent_types::record {

// Containers nested deeper than this are refused ("nesting deeper than 128 levels"), the same
// for JSON and TOML: the outermost object or table is the first level.
inline constexpr std::size_t kMaxDepth = 128;
// A tree costs about a hundred times the bytes of a short value's text: more values than this
// in one input are refused ("more than 1048576 values") before they are built.
inline constexpr std::size_t kMaxNodes = std::size_t{1} << 20;

struct Position {
    std::uint32_t line = 0;  // 1-based; 0 when the source had no positions (a JSON value)
    std::uint32_t column = 0;
    bool known() const { return line != 0; }
};

struct Node {
    enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
    using Member = std::pair<std::string, Node>;

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t int_value = 0;    // Kind::Int: always negative (non-negative integers are UInt)
    std::uint64_t uint_value = 0;  // Kind::UInt
    double float_value = 0;        // Kind::Float
    std::string text;              // Kind::String
    std::vector<Node> items;       // Kind::Array
    std::vector<Member> members;   // Kind::Object, in source order; text input keeps repeats
    Position where;
};

// A refusal. `message` is the exact text; `where` tells the position when the source had one.
struct ReadError {
    std::string message;
    Position where;
};
// The message, with " at line {} column {}" when the position is known (for files).
std::string describe(const ReadError& error);

// ---- Sources ----

mivo::Result<Node, ReadError> from_json(const nlohmann::json& value);
mivo::Result<Node, ReadError> from_json(const nlohmann::ordered_json& value);
// JSON text; members in text order with repeats kept. A syntax error gives the JSON reader's
// message with its position.
mivo::Result<Node, ReadError> parse_text(std::string_view text);
// The node back as an nlohmann value (for members of type "any JSON value").
nlohmann::json to_json(const Node& node);

// ---- Refusal texts ----

// What was found, in the reader's words: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string unexpected(const Node& node);
ReadError invalid_type(const Node& found, std::string_view expected);
ReadError invalid_value(const Node& found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected, Position where = {});
ReadError missing_field(std::string_view key, Position where = {});
ReadError duplicate_field(std::string_view key, Position where = {});
ReadError unknown_variant(std::string_view name, std::string_view expected, Position where = {});
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::vector<std::string_view>& names);
// An input's name (a key, a variant) as a refusal shows it: on one line, valid UTF-8.
std::string shown_name(std::string_view name);

using Status = mivo::Result<void, ReadError>;

// ---- Declarations ----

template <class T>
struct Tag {};

template <class E>
class EnumSpec {
public:
    // Every accepted text in declared order, aliases included ("default" for quarle).
    EnumSpec(std::initializer_list<std::pair<std::string_view, E>> names) : names_(names) {
        std::vector<std::string_view> texts;
        for (const auto& [text, value] : names_) texts.push_back(text);
        expected_ = expected_names(texts);
    }
    std::optional<E> find(std::string_view text) const {
        for (const auto& [name, value] : names_)
            if (name == text) return value;
        return std::nullopt;
    }
    // The first text declared for `value` (the one written).
    std::string_view name(E value) const {
        for (const auto& [name, v] : names_)
            if (v == value) return name;
        return {};
    }
    const std::string& expected() const { return expected_; }

private:
    std::vector<std::pair<std::string_view, E>> names_;
    std::string expected_;
};

template <class T>
concept DeclaredEnum = requires { enum_spec(Tag<T>{}); };

template <class R>
class Schema;

template <class T>
concept DeclaredRecord = requires { record_schema(Tag<T>{}); };

// Reads one value of type T from a node into `out`.
template <class T>
struct Codec;

template <class T>
concept Readable = requires(const Node& n, T& out) {
    { Codec<T>::read(n, out) } -> std::same_as<Status>;
};

namespace detail {
Status read_enum_name(const Node& node, const std::function<bool(std::string_view)>& accept,
                      const std::string& expected);
// Range checks done in 128 bits so every integer type shares one path.
Status read_integer(const Node& node, __int128 min, __int128 max, std::string_view type_name, __int128& out);

template <class I>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}
}  // namespace detail

template <class R>
class Schema {
public:
    using Reader = std::function<Status(const Node&, R&)>;

    // `name` is the type's name in messages ("struct {name}"); the array form needs at least
    // `min_elements` values.
    Schema(std::string name, std::size_t min_elements) : name_(std::move(name)), min_elements_(min_elements) {}

    template <class T>
    Schema&& required(std::string key, T R::*member, std::string alias = {}) && {
        add(std::move(key), std::move(alias), true, member_reader(member));
        return std::move(*this);
    }
    // Absent: the member keeps its initial value (none for std::optional<>).
    template <class T>
    Schema&& field(std::string key, T R::*member, std::string alias = {}) && {
        add(std::move(key), std::move(alias), false, member_reader(member));
        return std::move(*this);
    }
    // A field whose value is read by `read`.
    Schema&& custom(std::string key, bool is_required, Reader read, std::string alias = {}) && {
        add(std::move(key), std::move(alias), is_required, std::move(read));
        return std::move(*this);
    }
    // Keeps the members no field names (object form) in `member`, by key, instead of skipping them.
    Schema&& others(std::map<std::string, nlohmann::json> R::*member) && {
        others_ = member;
        return std::move(*this);
    }
    // Refuses members no field names: "unknown field `{}`, expected {the keys}".
    Schema&& deny_unknown_fields() && {
        deny_unknown_ = true;
        return std::move(*this);
    }

    const std::string& name() const { return name_; }
    std::size_t size() const { return fields_.size(); }

    Status read(const Node& node, R& out) const {
        if (node.kind == Node::Kind::Object) return read_object(node, out);
        if (node.kind == Node::Kind::Array) return read_array(node, out);
        return mivo::fail(invalid_type(node, "struct " + name_));
    }

private:
    struct Field {
        std::string key;
        std::string alias;
        bool required;
        Reader read;
    };

    template <class T>
    static Reader member_reader(T R::*member) {
        static_assert(Readable<T>, "no Codec for this member type");
        return [member](const Node& n, R& r) { return Codec<T>::read(n, r.*member); };
    }

    void add(std::string key, std::string alias, bool is_required, Reader read) {
        fields_.push_back(Field{std::move(key), std::move(alias), is_required, std::move(read)});
    }

    std::string length_text() const {
        return "struct " + name_ + " with " + std::to_string(fields_.size()) +
               (fields_.size() == 1 ? " element" : " elements");
    }

    Status read_object(const Node& node, R& out) const {
        std::vector<bool> seen(fields_.size(), false);
        for (const auto& [key, value] : node.members) {
            std::size_t i = 0;
            while (i < fields_.size() && fields_[i].key != key && (fields_[i].alias.empty() || fields_[i].alias != key))
                ++i;
            if (i == fields_.size()) {
                if (deny_unknown_) return mivo::fail(unknown_field(key, value.where));
                if (others_) (out.*others_).insert_or_assign(key, to_json(value));
                continue;
            }
            if (seen[i]) return mivo::fail(duplicate_field(fields_[i].key, value.where));
            seen[i] = true;
            MIVO_TRY_OK(fields_[i].read(value, out));
        }
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i].required && !seen[i]) return mivo::fail(missing_field(fields_[i].key, node.where));
        return {};
    }

    Status read_array(const Node& node, R& out) const {
        const std::size_t n = node.items.size();
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (i >= n) {
                if (n < min_elements_) return mivo::fail(invalid_length(n, length_text(), node.where));
                break;
            }
            MIVO_TRY_OK(fields_[i].read(node.items[i], out));
        }
        if (n > fields_.size()) return mivo::fail(invalid_length(n, "fewer elements in array", node.where));
        return {};
    }

    ReadError unknown_field(std::string_view key, Position where) const {
        std::vector<std::string_view> keys;
        for (const Field& f : fields_) keys.push_back(f.key);
        const std::string expected = keys.empty() ? "there are no fields" : "expected " + expected_names(keys);
        return ReadError{"unknown field `" + shown_name(key) + "`, " + expected, where};
    }

    std::string name_;
    std::size_t min_elements_;
    std::vector<Field> fields_;
    std::map<std::string, nlohmann::json> R::*others_ = nullptr;
    bool deny_unknown_ = false;
};

// ---- Codecs ----

template <>
struct Codec<std::string> {
    static Status read(const Node& n, std::string& out);
};
template <>
struct Codec<bool> {
    static Status read(const Node& n, bool& out);
};
template <>
struct Codec<std::filesystem::path> {
    static Status read(const Node& n, std::filesystem::path& out);
};
template <>
struct Codec<platform::crypto::Uuid> {
    static Status read(const Node& n, platform::crypto::Uuid& out);
};
template <>
struct Codec<nlohmann::json> {
    static Status read(const Node& n, nlohmann::json& out);
};
template <>
struct Codec<float> {
    static Status read(const Node& n, float& out);
};
template <>
struct Codec<double> {
    static Status read(const Node& n, double& out);
};

template <class I>
    requires std::is_integral_v<I> && (!std::is_same_v<I, bool>) && (!std::is_same_v<I, char>)
struct Codec<I> {
    static Status read(const Node& n, I& out) {
        __int128 wide = 0;
        MIVO_TRY_OK(detail::read_integer(n, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                         detail::integer_name<I>(), wide));
        out = static_cast<I>(wide);
        return {};
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static Status read(const Node& n, std::optional<T>& out) {
        if (n.kind == Node::Kind::Null) {
            out.reset();
            return {};
        }
        T value{};
        MIVO_TRY_OK(Codec<T>::read(n, value));
        out = std::move(value);
        return {};
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static Status read(const Node& n, std::vector<T>& out) {
        if (n.kind != Node::Kind::Array) return mivo::fail(invalid_type(n, "a sequence"));
        std::vector<T> items;
        items.reserve(n.items.size());
        for (const Node& item : n.items) {
            T value{};
            MIVO_TRY_OK(Codec<T>::read(item, value));
            items.push_back(std::move(value));
        }
        out = std::move(items);
        return {};
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static Status read(const Node& n, std::map<std::string, T>& out) {
        if (n.kind != Node::Kind::Object) return mivo::fail(invalid_type(n, "a map"));
        std::map<std::string, T> map;
        for (const auto& [key, item] : n.members) {
            T value{};
            MIVO_TRY_OK(Codec<T>::read(item, value));
            map.insert_or_assign(key, std::move(value));
        }
        out = std::move(map);
        return {};
    }
};

template <DeclaredEnum E>
struct Codec<E> {
    static Status read(const Node& n, E& out) {
        const auto& spec = enum_spec(Tag<E>{});
        return detail::read_enum_name(
            n,
            [&](std::string_view text) {
                auto v = spec.find(text);
                if (v) out = *v;
                return v.has_value();
            },
            spec.expected());
    }
};

template <DeclaredRecord R>
struct Codec<R> {
    static Status read(const Node& n, R& out) { return record_schema(Tag<R>{}).read(n, out); }
};

// ---- Entry points ----

template <Readable T>
mivo::Result<T, ReadError> read(const Node& node) {
    T out{};
    MIVO_TRY_OK(Codec<T>::read(node, out));
    return out;
}

template <Readable T>
mivo::Result<T, ReadError> read_json(const nlohmann::json& value) {
    MIVO_TRY(Node node, from_json(value));
    return read<T>(node);
}

// From text, where a declared key given twice is refused as "duplicate field `{}`".
template <Readable T>
mivo::Result<T, ReadError> read_json_text(std::string_view text) {
    MIVO_TRY(Node node, parse_text(text));
    return read<T>(node);
}

// The text written for an enumeration's value (its first declared name).
template <DeclaredEnum E>
std::string_view enum_name(E value) {
    return enum_spec(Tag<E>{}).name(value);
}

}  // namespace agent_types::record
