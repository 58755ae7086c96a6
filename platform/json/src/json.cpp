#include "platform/json/json.hpp"

#include "platform/json/sax.hpp"
#include "platform/text/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <simdjson.h>

namespace platform::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; `consumed` is then
// the length of the maximal invalid part to replace with one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        consumed = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k < len; ++k) {
        if (i + k >= s.size()) break;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    if (k == len) return len;
    consumed = k;
    return 0;
}

constexpr std::array<bool, 256> make_plain_table() {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    t['"'] = false;
    t['\\'] = false;
    return t;
}
constexpr auto kPlain = make_plain_table();

// Whether any of 8 bytes needs escaping or UTF-8 checking (< 0x20, '"', '\\', >= 0x80). The
// usual bit tricks may flag a clean byte only next to a flagged one, which is harmless here.
inline bool needs_attention(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    const std::uint64_t below_space = (v - kOnes * 0x20) & ~v;
    const std::uint64_t q = v ^ (kOnes * '"');
    const std::uint64_t quote = (q - kOnes) & ~q;
    const std::uint64_t b = v ^ (kOnes * '\\');
    const std::uint64_t backslash = (b - kOnes) & ~b;
    return ((below_space | quote | backslash) & kHigh) != 0 || (v & kHigh) != 0;
}

void append_f64(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    std::array<char, 64> buf;
    char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), value);
    out.append(buf.data(), end);
}

void append_i64(std::string& out, std::int64_t v) {
    std::array<char, 24> buf;
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out.append(buf.data(), r.ptr);
}

void append_u64(std::string& out, std::uint64_t v) {
    std::array<char, 24> buf;
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out.append(buf.data(), r.ptr);
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        std::size_t run = i;
        while (run + 8 <= n && !needs_attention(s.data() + run)) run += 8;
        while (run < n && kPlain[static_cast<unsigned char>(s[run])]) ++run;
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            if (i >= n) break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t consumed = 0;
            const std::size_t len = utf8_sequence(s, i, consumed);
            if (len) {
                out.append(s.data() + i, len);
                i += len;
            } else {
                out += kReplacement;
                i += consumed;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, 6);
            }
        }
        ++i;
    }
    out.push_back('"');
}

// ---- JsonWriter ----

JsonWriter::JsonWriter() : out_(&own_) {}
JsonWriter::JsonWriter(std::string& out) : out_(&out) {}

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ == 0) return;
    if (depth_ <= 64) {
        const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
        if (has_member_bits_ & bit) out_->push_back(',');
        has_member_bits_ |= bit;
    } else {
        if (deep_has_member_.back()) out_->push_back(',');
        deep_has_member_.back() = true;
    }
}

void JsonWriter::push_container(char open) {
    before_value();
    out_->push_back(open);
    ++depth_;
    if (depth_ <= 64)
        has_member_bits_ &= ~(std::uint64_t{1} << (depth_ - 1));
    else
        deep_has_member_.push_back(false);
}

void JsonWriter::pop_container(char close) {
    out_->push_back(close);
    if (depth_ == 0) return;
    if (depth_ > 64) deep_has_member_.pop_back();
    --depth_;
}

JsonWriter& JsonWriter::begin_object() {
    push_container('{');
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    pop_container('}');
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    push_container('[');
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    pop_container(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    before_value();
    append_quoted(*out_, name);
    out_->push_back(':');
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    before_value();
    append_quoted(*out_, text);
    return *this;
}

JsonWriter& JsonWriter::number_i64(std::int64_t value) {
    before_value();
    append_i64(*out_, value);
    return *this;
}

JsonWriter& JsonWriter::number_u64(std::uint64_t value) {
    before_value();
    append_u64(*out_, value);
    return *this;
}

namespace {

// Each byte's decimal text followed by a comma, padded to four characters, and its length.
struct ByteTexts {
    char text[256][4];
    std::uint8_t size[256];
};

constexpr ByteTexts make_byte_texts() {
    ByteTexts t{};
    for (int b = 0; b < 256; ++b) {
        char digits[3];
        int n = 0;
        int v = b;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        for (int i = 0; i < n; ++i) t.text[b][i] = digits[n - 1 - i];
        t.text[b][n] = ',';
        for (int i = n + 1; i < 4; ++i) t.text[b][i] = ' ';
        t.size[b] = static_cast<std::uint8_t>(n + 1);
    }
    return t;
}

constexpr ByteTexts kByteTexts = make_byte_texts();

}  // namespace

JsonWriter& JsonWriter::byte_array(std::span<const std::uint8_t> bytes) {
    before_value();
    const std::size_t start = out_->size();
    // Every byte takes at most four characters with its comma; the brackets two more.
    out_->resize_and_overwrite(start + 4 * bytes.size() + 2, [&](char* buf, std::size_t) {
        char* p = buf + start;
        *p++ = '[';
        for (std::uint8_t b : bytes) {
            std::memcpy(p, kByteTexts.text[b], 4);
            p += kByteTexts.size[b];
        }
        if (!bytes.empty()) --p;  // the last comma
        *p++ = ']';
        return static_cast<std::size_t>(p - buf);
    });
    return *this;
}

JsonWriter& JsonWriter::number_f64(double value) {
    before_value();
    append_f64(*out_, value);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    before_value();
    *out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    *out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json_text) {
    before_value();
    out_->append(json_text);
    return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
    before_value();
    dump_to(*out_, v);
    return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::ordered_json& v) {
    before_value();
    dump_to(*out_, v);
    return *this;
}

std::string JsonWriter::take() {
    std::string text = std::move(*out_);
    out_->clear();
    has_member_bits_ = 0;
    depth_ = 0;
    deep_has_member_.clear();
    after_key_ = false;
    return text;
}

// ---- BasicValueWriter ----

namespace {

template <class Dst, class Src>
Dst convert_lossy(const Src& v) {
    // Via text: our dump and nlohmann's parser are both iterative, and invalid UTF-8 is
    // replaced on the way.
    return Dst::parse(dump(v), nullptr, false);
}

// Whether `root` can be copied as it is: every key and string valid UTF-8, and shallow enough
// for nlohmann's recursive copy. Iterative, like dump().
template <class J>
bool copyable(const J& root) {
    std::vector<std::pair<const J*, std::size_t>> todo{{&root, 0}};
    while (!todo.empty()) {
        auto [v, depth] = todo.back();
        todo.pop_back();
        if (v->is_string()) {
            if (!platform::text::is_valid_utf8(v->template get_ref<const typename J::string_t&>())) return false;
        } else if (v->is_object()) {
            if (depth >= kDefaultMaxDepth) return false;
            for (auto it = v->cbegin(); it != v->cend(); ++it) {
                if (!platform::text::is_valid_utf8(it.key())) return false;
                todo.emplace_back(&*it, depth + 1);
            }
        } else if (v->is_array()) {
            if (depth >= kDefaultMaxDepth) return false;
            for (const J& item : *v) todo.emplace_back(&item, depth + 1);
        }
    }
    return true;
}

}  // namespace

bool nested_deeper_than(const nlohmann::json& v, std::size_t limit) {
    std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&v, 0}};
    while (!todo.empty()) {
        auto [node, depth] = todo.back();
        todo.pop_back();
        if (!node->is_structured()) continue;
        if (depth >= limit) return true;
        for (const auto& child : *node) todo.emplace_back(&child, depth + 1);
    }
    return false;
}

template <class J>
BasicValueWriter<J>& BasicValueWriter<J>::key(std::string_view name) {
    pending_key_ = platform::text::is_valid_utf8(name) ? std::string(name) : platform::text::lossy_utf8(name);
    return *this;
}

template <class J>
BasicValueWriter<J>& BasicValueWriter<J>::string(std::string_view text) {
    return put(J(platform::text::is_valid_utf8(text) ? std::string(text) : platform::text::lossy_utf8(text)));
}

template <class J>
BasicValueWriter<J>& BasicValueWriter<J>::number_f64(double v) {
    return std::isfinite(v) ? put(J(v)) : put(J(nullptr));
}

template <class J>
BasicValueWriter<J>& BasicValueWriter<J>::value(const nlohmann::json& v) {
    if constexpr (std::is_same_v<J, nlohmann::json>) {
        if (copyable(v)) return put(J(v));
    }
    return put(convert_lossy<J>(v));
}

template <class J>
BasicValueWriter<J>& BasicValueWriter<J>::value(const nlohmann::ordered_json& v) {
    if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
        if (copyable(v)) return put(J(v));
    }
    return put(convert_lossy<J>(v));
}

template <class J>
BasicValueWriter<J>& BasicValueWriter<J>::put(J&& v) {
    if (stack_.empty()) {
        root_ = std::move(v);
    } else if (J* top = stack_.back(); top->is_array()) {
        top->push_back(std::move(v));
    } else {
        (*top)[pending_key_] = std::move(v);
    }
    return *this;
}

template <class J>
BasicValueWriter<J>& BasicValueWriter<J>::open(J&& container) {
    J* slot;
    if (stack_.empty()) {
        root_ = std::move(container);
        slot = &root_;
    } else if (J* top = stack_.back(); top->is_array()) {
        top->push_back(std::move(container));
        slot = &top->back();
    } else {
        slot = &((*top)[pending_key_] = std::move(container));
    }
    stack_.push_back(slot);
    return *this;
}

template <class J>
BasicValueWriter<J>& BasicValueWriter<J>::close() {
    if (!stack_.empty()) stack_.pop_back();
    return *this;
}

template class BasicValueWriter<nlohmann::json>;
template class BasicValueWriter<nlohmann::ordered_json>;

// ---- dump ----

namespace {

template <class J>
void dump_scalar(std::string& out, const J& v) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::null:
        case value_t::discarded: out += "null"; break;
        case value_t::boolean: out += v.template get_ref<const typename J::boolean_t&>() ? "true" : "false"; break;
        case value_t::number_integer: append_i64(out, v.template get_ref<const typename J::number_integer_t&>()); break;
        case value_t::number_unsigned:
            append_u64(out, v.template get_ref<const typename J::number_unsigned_t&>());
            break;
        case value_t::number_float: append_f64(out, v.template get_ref<const typename J::number_float_t&>()); break;
        case value_t::string: append_quoted(out, v.template get_ref<const typename J::string_t&>()); break;
        case value_t::binary: {
            // Not produced by our readers; written as nlohmann writes its bytes.
            out.push_back('[');
            bool first = true;
            for (auto b : v.get_binary()) {
                if (!first) out.push_back(',');
                first = false;
                append_u64(out, b);
            }
            out.push_back(']');
            break;
        }
        case value_t::object:
        case value_t::array: break;
    }
}

template <class J>
void dump_impl(std::string& out, const J& root) {
    struct Frame {
        const J* container;
        typename J::const_iterator it;
        bool first;
    };
    std::vector<Frame> stack;
    auto open = [&](const J& v) -> bool {
        if (v.is_object()) {
            out.push_back('{');
        } else if (v.is_array()) {
            out.push_back('[');
        } else {
            dump_scalar(out, v);
            return false;
        }
        stack.push_back(Frame{&v, v.cbegin(), true});
        return true;
    };
    open(root);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.it == f.container->cend()) {
            out.push_back(f.container->is_object() ? '}' : ']');
            stack.pop_back();
            continue;
        }
        if (!f.first) out.push_back(',');
        f.first = false;
        const bool is_object = f.container->is_object();
        auto it = f.it++;
        if (is_object) {
            append_quoted(out, it.key());
            out.push_back(':');
        }
        open(*it);  // may grow the stack, so `f` is not used after this
    }
}

}  // namespace

void dump_to(std::string& out, const nlohmann::json& v) { dump_impl(out, v); }
void dump_to(std::string& out, const nlohmann::ordered_json& v) { dump_impl(out, v); }

std::string dump(const nlohmann::json& v) {
    std::string out;
    dump_impl(out, v);
    return out;
}

std::string dump(const nlohmann::ordered_json& v) {
    std::string out;
    dump_impl(out, v);
    return out;
}

// ---- parse ----

namespace {

template <class J>
class Builder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    Builder(const ParseOptions& options, J& root) : options_(options), root_(root) {}

    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(number_integer_t v) { return put(J(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
    bool string(string_t& v) { return put(J(std::move(v))); }
    bool binary(binary_t& v) { return put(J::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(J::object()); }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        J* obj = stack_.back();
        if (options_.reject_duplicate_keys && obj->contains(k)) {
            fail(ParseErrorKind::DuplicateKey, k);
            return false;
        }
        // operator[] keeps the first position and lets the last value win.
        pending_ = &(*obj)[k];
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        std::string_view what = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while ..."
        if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
        if (what.starts_with("syntax error while parsing value - ")) what.remove_prefix(35);
        error_ = ParseError{ParseErrorKind::Syntax, 1, 1, position, std::string(what)};
        has_error_ = true;
        return false;
    }

    bool has_error() const { return has_error_; }
    ParseError& error() { return error_; }

private:
    bool put(J&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        J* top = stack_.back();
        if (top->is_array()) {
            top->push_back(std::move(v));
        } else {
            *pending_ = std::move(v);
        }
        return true;
    }

    bool open(J&& container) {
        if (stack_.size() >= options_.max_depth) {
            fail(ParseErrorKind::TooDeep, std::to_string(options_.max_depth));
            return false;
        }
        J* slot;
        if (stack_.empty()) {
            root_ = std::move(container);
            slot = &root_;
        } else if (J* top = stack_.back(); top->is_array()) {
            top->push_back(std::move(container));
            slot = &top->back();
        } else {
            *pending_ = std::move(container);
            slot = pending_;
        }
        stack_.push_back(slot);
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    void fail(ParseErrorKind kind, std::string detail) {
        error_ = ParseError{kind, 1, 1, 0, std::move(detail)};
        has_error_ = true;
        position_known_ = false;
    }

public:
    bool position_known_ = true;

private:
    const ParseOptions& options_;
    J& root_;
    std::vector<J*> stack_;
    J* pending_ = nullptr;
    ParseError error_;
    bool has_error_ = false;
};

void locate(std::string_view text, ParseError& error) {
    const Location where = platform::json::locate(text, error.offset);
    error.line = where.line;
    error.column = where.column;
}

// The reader stops just past a key's closing quote; point at its opening quote instead.
std::size_t key_start(std::string_view text, std::size_t past_close) {
    if (past_close < 2 || past_close > text.size()) return past_close;
    for (std::size_t i = past_close - 1; i-- > 0;) {
        if (text[i] != '"') continue;
        std::size_t slashes = 0;
        while (slashes < i && text[i - 1 - slashes] == '\\') ++slashes;
        if (slashes % 2 == 0) return i + 1;
    }
    return past_close;
}

// The SIMD reader takes a document several times faster than nlohmann's lexer, which moves
// long strings one character at a time. It refuses what the nlohmann reader refuses (control
// characters in strings, lone surrogates, invalid UTF-8, numbers out of range, trailing text),
// and everything it refuses, or that breaks one of our own rules (depth, a repeated key when
// those are refused), is read again by the nlohmann reader, which alone says where and why.
template <class J>
class SimdBuild {
public:
    // The string value that comes `slot` strings (keys and values) into the text is left
    // empty and noted in `large`, for the caller to fill.
    explicit SimdBuild(const ParseOptions& options, std::size_t slot = std::numeric_limits<std::size_t>::max())
        : options_(options), slot_(slot) {}

    // False when the nlohmann reader has to decide.
    bool value(simdjson::dom::element e, J& out, std::size_t depth) {
        using simdjson::dom::element_type;
        switch (e.type()) {
            case element_type::OBJECT: {
                if (depth >= options_.max_depth) return false;
                out = J::object();
                for (auto field : simdjson::dom::object(e)) {
                    // A key cannot take the place of a value.
                    if (strings_++ == slot_) return false;
                    const std::string_view key = field.key;
                    if (options_.reject_duplicate_keys && out.contains(key)) return false;
                    // The last value would replace the first, and with it perhaps the noted
                    // string.
                    if (large != nullptr && out.contains(key)) return false;
                    // operator[] keeps the first position and lets the last value win, as the
                    // nlohmann reader's builder does.
                    if (!value(field.value, out[typename J::object_t::key_type(key)], depth + 1)) return false;
                }
                return true;
            }
            case element_type::ARRAY: {
                if (depth >= options_.max_depth) return false;
                out = J::array();
                for (simdjson::dom::element item : simdjson::dom::array(e)) {
                    out.push_back(J());
                    if (!value(item, out.back(), depth + 1)) return false;
                }
                return true;
            }
            case element_type::STRING: {
                if (strings_++ == slot_) {
                    out = typename J::string_t();
                    // The string object stays where it is when `out` moves (arrays grow).
                    large = out.template get_ptr<typename J::string_t*>();
                    return true;
                }
                out = std::string(std::string_view(e.get_string().value_unsafe()));
                return true;
            }
            case element_type::INT64: {
                // nlohmann reads an unsigned number unless it has a minus sign.
                // The SIMD reader gives "-0" and "0" alike; nlohmann reads the first as signed.
                const std::int64_t v = e.get_int64().value_unsafe();
                if (v > 0) out = static_cast<std::uint64_t>(v);
                else if (v < 0) out = v;
                else {
                    out = std::uint64_t{0};
                    saw_zero = true;
                }
                return true;
            }
            case element_type::UINT64:
                out = e.get_uint64().value_unsafe();
                return true;
            case element_type::DOUBLE:
                out = e.get_double().value_unsafe();
                return true;
            case element_type::BOOL:
                out = e.get_bool().value_unsafe();
                return true;
            case element_type::NULL_VALUE:
                out = nullptr;
                return true;
        }
        return false;
    }

    bool saw_zero = false;
    typename J::string_t* large = nullptr;

private:
    const ParseOptions& options_;
    std::size_t slot_;
    std::size_t strings_ = 0;  // keys and string values met so far
};

// Documents up to this size share one reader per thread; a larger one gets its own so that a
// single big reply does not pin its buffers for the thread's life.
constexpr std::size_t kSharedReaderBytes = std::size_t{1} << 20;

static_assert(kParsePadding >= simdjson::SIMDJSON_PADDING);

// A string at least this long is worth taking over a given-up text's buffer for.
constexpr std::size_t kReusedBufferBytes = std::size_t{64} << 10;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A string of a text: `open` and `close` are the offsets of its quotes, `before` the number of
// strings (keys and values) ahead of it.
struct StringSpan {
    std::size_t open = 0;
    std::size_t close = 0;
    std::size_t before = 0;
};

// The first string of `text` with at least `at_least` bytes between its quotes, when it is a
// value. Strings are found by the lexical rule alone (outside a string a quote opens one; inside,
// a quote after an even run of backslashes closes it), which is how any reader splits a valid
// text; whether the text is valid is for the reader of the rest to say.
std::optional<StringSpan> find_large_string(std::string_view text, std::size_t at_least) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::size_t from = 0;
    for (std::size_t count = 0;; ++count) {
        const void* opened = std::memchr(p + from, '"', n - from);
        if (opened == nullptr) return std::nullopt;
        const std::size_t open = static_cast<std::size_t>(static_cast<const char*>(opened) - p);
        std::size_t close = open;
        for (std::size_t at = open + 1;;) {
            const void* quote = std::memchr(p + at, '"', n - at);
            if (quote == nullptr) return std::nullopt;
            close = static_cast<std::size_t>(static_cast<const char*>(quote) - p);
            std::size_t slashes = 0;
            while (close - slashes > open + 1 && p[close - 1 - slashes] == '\\') ++slashes;
            if (slashes % 2 == 0) break;
            at = close + 1;
        }
        if (close - open - 1 >= at_least) {
            std::size_t after = close + 1;
            while (after < n && is_json_space(p[after])) ++after;
            if (after < n && p[after] == ':') return std::nullopt;
            return StringSpan{open, close, count};
        }
        from = close + 1;
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the four hex digits at `p`, or -1.
int hex4(const char* p) {
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_digit(p[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// Whether any byte of `raw` is below 0x20, eight at a time.
bool has_control_byte(std::string_view raw) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= raw.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, raw.data() + i, 8);
        if (((word - kOnes * 0x20) & ~word & kHighs) != 0) return true;
    }
    for (; i < raw.size(); ++i)
        if (static_cast<unsigned char>(raw[i]) < 0x20) return true;
    return false;
}

// Whether the text between a string's quotes is one the readers take: valid UTF-8, no control
// characters, escapes well formed, surrogates only in pairs.
bool valid_string_body(std::string_view raw) {
    if (!simdjson::validate_utf8(raw.data(), raw.size()) || has_control_byte(raw)) return false;
    const char* p = raw.data();
    const std::size_t n = raw.size();
    for (std::size_t at = 0;;) {
        const void* found = std::memchr(p + at, '\\', n - at);
        if (found == nullptr) return true;
        const std::size_t slash = static_cast<std::size_t>(static_cast<const char*>(found) - p);
        if (slash + 1 >= n) return false;
        const char kind = p[slash + 1];
        if (kind != 'u') {
            if (std::string_view("\"\\/bfnrt").find(kind) == std::string_view::npos) return false;
            at = slash + 2;
            continue;
        }
        if (slash + 6 > n) return false;
        const int unit = hex4(p + slash + 2);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        at = slash + 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (at + 6 > n || p[at] != '\\' || p[at + 1] != 'u') return false;
            const int low = hex4(p + at + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            at += 6;
        }
    }
}

// Writes the string that the valid body `raw` stands for at `out`, which may be `raw.data()`
// or any place before it (the string is never longer than its body); returns its length.
std::size_t unescape_body(char* out, std::string_view raw) {
    char* const start = out;
    const char* p = raw.data();
    const std::size_t n = raw.size();
    for (std::size_t at = 0;;) {
        const void* found = std::memchr(p + at, '\\', n - at);
        const std::size_t slash = found == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(found) - p);
        std::memmove(out, p + at, slash - at);
        out += slash - at;
        if (found == nullptr) return static_cast<std::size_t>(out - start);
        const char kind = p[slash + 1];
        at = slash + 2;
        switch (kind) {
            case 'b': *out++ = '\b'; break;
            case 'f': *out++ = '\f'; break;
            case 'n': *out++ = '\n'; break;
            case 'r': *out++ = '\r'; break;
            case 't': *out++ = '\t'; break;
            case 'u': {
                std::uint32_t cp = static_cast<std::uint32_t>(hex4(p + slash + 2));
                at = slash + 6;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const auto low = static_cast<std::uint32_t>(hex4(p + at + 2));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    at += 6;
                }
                out += platform::text::encode_code_point(cp, out);
                break;
            }
            default: *out++ = kind; break;  // " \ /
        }
    }
}

// Reads `text` into `root` with the thread's reader, or for a large document with `own`.
// `room`: the string that is `text`, with kParsePadding bytes of spare capacity, so that the
// text is read where it lies (the padding is appended within the capacity and cut off again);
// without it the reader copies the text into a padded buffer.
simdjson::error_code simd_read(std::string_view text, std::string* room, std::optional<simdjson::dom::parser>& own,
                               simdjson::dom::element& root) {
    thread_local simdjson::dom::parser shared;
    simdjson::dom::parser* reader = &shared;
    if (text.size() > kSharedReaderBytes) reader = &own.emplace();
    if (room != nullptr) room->append(kParsePadding, ' ');
    const simdjson::error_code read = reader->parse(text.data(), text.size(), room == nullptr).get(root);
    if (room != nullptr) room->resize(text.size());
    return read;
}

// `owned`: the buffer that holds `text`, which the caller gives up, or null; with room past
// its end the text is read where it lies.
template <class J>
std::optional<J> simd_parse(std::string_view text, const ParseOptions& options, std::string* owned = nullptr) {
    std::optional<simdjson::dom::parser> own;
    simdjson::dom::element root;
    const bool room = owned != nullptr && owned->capacity() - owned->size() >= kParsePadding;
    if (simd_read(text, room ? owned : nullptr, own, root) != simdjson::SUCCESS) return std::nullopt;
    J out;
    SimdBuild<J> build(options);
    if (!build.value(root, out, 0)) return std::nullopt;
    // A zero that may have been written "-0" (the text holds that pair anywhere, say in a
    // date): the nlohmann reader tells the two apart.
    if (build.saw_zero && text.find("-0") != std::string_view::npos) return std::nullopt;
    return out;
}

// A given-up text whose bulk is one string value (a tool's reply, a file, an image): the SIMD
// reader would copy that string twice into memory of its own; instead the string's body is
// checked here, the rest of the text read with an empty string in its place, and the body
// unescaped down to the front of the text's own buffer, which becomes the string. Nullopt,
// with `owned` untouched, when anything is in doubt: the caller then reads the whole text.
template <class J>
std::optional<J> simd_parse_around_string(std::string& owned, const ParseOptions& options) {
    const std::string_view text = owned;
    const std::optional<StringSpan> span = find_large_string(text, std::max(kReusedBufferBytes, text.size() / 2));
    if (!span) return std::nullopt;
    const std::string_view body = text.substr(span->open + 1, span->close - span->open - 1);
    if (!valid_string_body(body)) return std::nullopt;
    std::string rest;
    rest.reserve(text.size() - body.size() + kParsePadding);
    rest.append(text.substr(0, span->open + 1));
    rest.append(text.substr(span->close));
    std::optional<simdjson::dom::parser> own;
    simdjson::dom::element root;
    if (simd_read(rest, &rest, own, root) != simdjson::SUCCESS) return std::nullopt;
    J out;
    SimdBuild<J> build(options, span->before);
    if (!build.value(root, out, 0) || build.large == nullptr) return std::nullopt;
    if (build.saw_zero && rest.find("-0") != std::string::npos) return std::nullopt;
    owned.resize(unescape_body(owned.data(), body));
    *build.large = std::move(owned);
    return out;
}

// `owned`: the buffer that holds `input`, which the caller gives up, or null.
template <class J>
mivo::Result<J, ParseError> parse_impl(std::string_view input, const ParseOptions& options,
                                       std::string* owned = nullptr) {
    std::string replaced;
    std::string_view text = input;
    if (options.replace_invalid_utf8 && !platform::text::is_valid_utf8(input)) {
        replaced = platform::text::lossy_utf8(input);
        text = replaced;
        if (owned != nullptr) owned = &replaced;
    }
    try {
        if (owned != nullptr && text.size() >= kReusedBufferBytes) {
            if (auto fast = simd_parse_around_string<J>(*owned, options)) return std::move(*fast);
        }
        if (auto fast = simd_parse<J>(text, options, owned)) return std::move(*fast);
    } catch (const std::bad_alloc&) {
        // The nlohmann reader below reports it.
    }
    J root;
    Builder<J> builder(options, root);
    SaxCursor cursor(text);
    try {
        (void)sax_parse(cursor, builder);
    } catch (const std::exception& e) {
        // The SAX path reports through parse_error(); this is only for allocation failures.
        return mivo::fail(ParseError{ParseErrorKind::Syntax, 1, 1, 0, e.what()});
    }
    if (builder.has_error()) {
        ParseError error = std::move(builder.error());
        if (!builder.position_known_) error.offset = cursor.offset();
        if (error.kind == ParseErrorKind::DuplicateKey) error.offset = key_start(text, error.offset);
        locate(text, error);
        return mivo::fail(std::move(error));
    }
    return root;
}

}  // namespace

Location locate(std::string_view text, std::size_t offset) {
    const std::size_t end = std::min(offset, text.size());
    Location where;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++where.line;
            where.column = 1;
        } else {
            ++where.column;
        }
    }
    // The offset counts the byte that revealed the error; point at it, not past it.
    if (where.column > 1) --where.column;
    return where;
}

std::string message(const ParseError& error) {
    switch (error.kind) {
        case ParseErrorKind::Syntax:
            return fmt::format("syntax error at line {}, column {}: {}", error.line, error.column, error.detail);
        case ParseErrorKind::TooDeep:
            return fmt::format("nesting deeper than {} levels at line {}, column {}", error.detail, error.line,
                               error.column);
        case ParseErrorKind::DuplicateKey:
            return fmt::format("duplicate key `{}` at line {}, column {}", error.detail, error.line, error.column);
    }
    return "invalid JSON";
}

mivo::Result<nlohmann::json, ParseError> parse(std::string_view text, const ParseOptions& options) {
    return parse_impl<nlohmann::json>(text, options);
}

mivo::Result<nlohmann::json, ParseError> parse_owned(std::string text, const ParseOptions& options) {
    return parse_impl<nlohmann::json>(text, options, &text);
}

mivo::Result<nlohmann::ordered_json, ParseError> parse_ordered(std::string_view text, const ParseOptions& options) {
    return parse_impl<nlohmann::ordered_json>(text, options);
}

}  // namespace platform::json
