#include "cache_reader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent_index::cache::detail {
namespace {

constexpr std::size_t kMaxDepth = 128;

enum class Frame : std::uint8_t { Top, Files, Entry, Symbols, Symbol, Refs, Ref };

constexpr std::array<std::string_view, 3> kTopKeys = {"version", "root", "files"};
constexpr std::array<std::string_view, 7> kEntryKeys = {"path", "mtime_ms", "size", "lang", "parsed", "symbols", "refs"};
constexpr std::array<std::string_view, 6> kSymbolKeys = {"name", "kind", "signature", "line", "end_line", "parent"};
constexpr unsigned kTopRequired = 0b111;
constexpr unsigned kEntryRequired = 0b1110111;  // all but "lang"
constexpr unsigned kSymbolRequired = 0b11111;   // all but "parent"

template <std::size_t N>
int index_of(const std::array<std::string_view, N>& keys, std::string_view key) {
    const auto it = std::find(keys.begin(), keys.end(), key);
    return it == keys.end() ? -1 : static_cast<int>(it - keys.begin());
}

// One scalar as the reader reported it.
struct Scalar {
    enum Kind { Null, Bool, Unsigned, Signed, Float, Text } kind = Null;
    bool boolean = false;
    std::uint64_t number = 0;
    std::string* text = nullptr;
};

// An nlohmann SAX handler that builds the cache's records directly.
class Reader {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    bool null() { return scalar({Scalar::Null}); }
    bool boolean(bool v) { return scalar({Scalar::Bool, v}); }
    bool number_integer(number_integer_t) { return scalar({Scalar::Signed}); }
    bool number_unsigned(number_unsigned_t v) { return scalar({Scalar::Unsigned, false, v}); }
    bool number_float(number_float_t, const string_t&) { return scalar({Scalar::Float}); }
    bool string(string_t& v) { return scalar({Scalar::Text, false, 0, &v}); }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& k);
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    std::optional<CacheText> finish() {
        if (!complete_)
            return std::nullopt;
        return std::move(result_);
    }

private:
    struct Level {
        Frame frame = Frame::Top;
        unsigned seen = 0;
        int key = -1;
        std::vector<std::string> other_keys;  // unknown keys of this object
        std::size_t items = 0;                // of a reference pair
    };

    bool scalar(const Scalar& v);
    bool open(bool object);
    bool close();
    bool push(Frame frame) {
        stack_.emplace_back().frame = frame;
        return true;
    }

    template <typename T>
    static bool take_unsigned(const Scalar& v, T& out) {
        if (v.kind != Scalar::Unsigned || v.number > std::numeric_limits<T>::max())
            return false;
        out = static_cast<T>(v.number);
        return true;
    }
    static bool take_text(const Scalar& v, std::string& out) {
        if (v.kind != Scalar::Text)
            return false;
        out = std::move(*v.text);
        return true;
    }
    static bool take_optional_text(const Scalar& v, std::optional<std::string>& out) {
        if (v.kind == Scalar::Null)
            return true;
        std::string text;
        if (!take_text(v, text))
            return false;
        out = std::move(text);
        return true;
    }

    std::vector<Level> stack_;
    // Inside a skipped value: one element per open container, the keys seen for an object.
    std::vector<std::optional<std::vector<std::string>>> skipped_;
    bool skip_next_ = false;  // the next value belongs to an unknown key
    std::size_t depth_ = 0;
    bool complete_ = false;
    FileEntry entry_;
    Symbol symbol_;
    std::pair<std::string, std::uint32_t> ref_;
    CacheText result_;
};

bool Reader::key(string_t& k) {
    if (!skipped_.empty()) {
        auto& keys = skipped_.back();
        if (keys && std::find(keys->begin(), keys->end(), k) != keys->end())
            return false;
        if (keys)
            keys->push_back(k);
        return true;
    }
    Level& level = stack_.back();
    const int id = level.frame == Frame::Top     ? index_of(kTopKeys, k)
                   : level.frame == Frame::Entry ? index_of(kEntryKeys, k)
                                                 : index_of(kSymbolKeys, k);
    if (id < 0) {
        if (std::find(level.other_keys.begin(), level.other_keys.end(), k) != level.other_keys.end())
            return false;
        level.other_keys.push_back(k);
        level.key = -1;
        skip_next_ = true;
        return true;
    }
    const unsigned bit = 1u << id;
    if ((level.seen & bit) != 0)
        return false;
    level.seen |= bit;
    level.key = id;
    return true;
}

bool Reader::scalar(const Scalar& v) {
    if (!skipped_.empty())
        return true;
    if (skip_next_) {
        skip_next_ = false;
        return true;
    }
    if (stack_.empty())
        return false;  // the file is not an object
    Level& level = stack_.back();
    switch (level.frame) {
        case Frame::Top:
            if (level.key == 0)
                return take_unsigned(v, result_.version);
            if (level.key == 1)
                return take_text(v, result_.root);
            return false;
        case Frame::Entry:
            switch (level.key) {
                case 0: return take_text(v, entry_.path);
                case 1: return take_unsigned(v, entry_.mtime_ms);
                case 2: return take_unsigned(v, entry_.size);
                case 3:
                    if (v.kind == Scalar::Null)
                        return true;
                    if (v.kind != Scalar::Text)
                        return false;
                    entry_.lang = lang_from_json_text(*v.text);
                    return entry_.lang.has_value();
                case 4:
                    if (v.kind != Scalar::Bool)
                        return false;
                    entry_.parsed = v.boolean;
                    return true;
                default: return false;
            }
        case Frame::Symbol:
            switch (level.key) {
                case 0: return take_text(v, symbol_.name);
                case 1: {
                    if (v.kind != Scalar::Text)
                        return false;
                    const auto kind = kind_from_json_text(*v.text);
                    if (!kind)
                        return false;
                    symbol_.kind = *kind;
                    return true;
                }
                case 2: return take_text(v, symbol_.signature);
                case 3: return take_unsigned(v, symbol_.line);
                case 4: return take_unsigned(v, symbol_.end_line);
                case 5: return take_optional_text(v, symbol_.parent);
                default: return false;
            }
        case Frame::Ref:
            if (level.items == 0) {
                ++level.items;
                return take_text(v, ref_.first);
            }
            if (level.items == 1) {
                ++level.items;
                return take_unsigned(v, ref_.second);
            }
            return false;
        case Frame::Files:
        case Frame::Symbols:
        case Frame::Refs:
            return false;  // objects or pairs expected
    }
    return false;
}

bool Reader::open(bool object) {
    if (++depth_ > kMaxDepth)
        return false;
    if (!skipped_.empty() || skip_next_) {
        skip_next_ = false;
        skipped_.push_back(object ? std::optional<std::vector<std::string>>(std::in_place) : std::nullopt);
        return true;
    }
    if (stack_.empty())
        return object && push(Frame::Top);
    const Level& level = stack_.back();
    switch (level.frame) {
        case Frame::Top:
            return !object && level.key == 2 && push(Frame::Files);
        case Frame::Files:
            entry_ = FileEntry{};
            return object && push(Frame::Entry);
        case Frame::Entry:
            if (!object && level.key == 5)
                return push(Frame::Symbols);
            if (!object && level.key == 6)
                return push(Frame::Refs);
            return false;
        case Frame::Symbols:
            symbol_ = Symbol{};
            return object && push(Frame::Symbol);
        case Frame::Refs:
            ref_ = {};
            return !object && push(Frame::Ref);
        case Frame::Symbol:
        case Frame::Ref:
            return false;
    }
    return false;
}

bool Reader::close() {
    --depth_;
    if (!skipped_.empty()) {
        skipped_.pop_back();
        return true;
    }
    const Level level = std::move(stack_.back());
    stack_.pop_back();
    switch (level.frame) {
        case Frame::Top:
            complete_ = (level.seen & kTopRequired) == kTopRequired;
            return complete_;
        case Frame::Entry:
            if ((level.seen & kEntryRequired) != kEntryRequired)
                return false;
            {
                std::string key = entry_.path;
                result_.entries.insert_or_assign(std::move(key), std::move(entry_));
            }
            return true;
        case Frame::Symbol:
            if ((level.seen & kSymbolRequired) != kSymbolRequired)
                return false;
            entry_.symbols.push_back(std::move(symbol_));
            return true;
        case Frame::Ref:
            if (level.items != 2)
                return false;
            entry_.refs.push_back(std::move(ref_));
            return true;
        case Frame::Files:
        case Frame::Symbols:
        case Frame::Refs:
            return true;
    }
    return false;
}

}  // namespace

std::optional<CacheText> read_cache_text(std::string_view text) {
    Reader reader;
    // The contiguous bytes as they are (the reader needs no positions).
    if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false))
        return std::nullopt;
    return reader.finish();
}

}  // namespace agent_index::cache::detail
