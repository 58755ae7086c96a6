#include "cache_reader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <thread>
#include <vector>

#include <simdjson.h>

namespace agent_index::cache::detail {
namespace {

// The document model rather than the on-demand reader: it picks the processor's fastest
// kernel at run time, and the cache's records want every value anyway.
namespace dom = simdjson::dom;

// Open containers allowed, counting the outer object.
constexpr std::size_t kMaxDepth = 128;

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

// The keys one object has shown so far: its known ones as bits, the others by name (a key
// given twice makes the file unreadable, known or not).
template <std::size_t N>
class Keys {
public:
    explicit Keys(const std::array<std::string_view, N>& known) : known_(known) {}

    // The known key's index, -1 for another key seen for the first time; nothing for a repeat.
    std::optional<int> take(std::string_view key) {
        const int id = index_of(known_, key);
        if (id >= 0) {
            const unsigned bit = 1u << id;
            if ((seen_ & bit) != 0)
                return std::nullopt;
            seen_ |= bit;
            return id;
        }
        if (std::find(others_.begin(), others_.end(), key) != others_.end())
            return std::nullopt;
        others_.emplace_back(key);
        return -1;
    }
    bool has_all(unsigned required) const { return (seen_ & required) == required; }

private:
    const std::array<std::string_view, N>& known_;
    unsigned seen_ = 0;
    std::vector<std::string> others_;
};

// A value nobody reads, looked through all the same: its objects must not repeat a key, and
// it must not nest too deep (strings were checked when the text was parsed).
bool skip_checked(dom::element value, std::size_t depth) {
    switch (value.type()) {
        case dom::element_type::OBJECT: {
            if (++depth > kMaxDepth)
                return false;
            std::vector<std::string_view> keys;
            for (const dom::key_value_pair field : dom::object(value)) {
                if (std::find(keys.begin(), keys.end(), field.key) != keys.end())
                    return false;
                keys.push_back(field.key);
                if (!skip_checked(field.value, depth))
                    return false;
            }
            return true;
        }
        case dom::element_type::ARRAY: {
            if (++depth > kMaxDepth)
                return false;
            for (const dom::element item : dom::array(value))
                if (!skip_checked(item, depth))
                    return false;
            return true;
        }
        default: return true;
    }
}

// A number written without sign, fraction or exponent that fits `T` (a negative zero is
// read as a floating-point number, so it is refused too).
template <typename T>
bool take_unsigned(dom::element value, T& out) {
    std::uint64_t number = 0;
    if (value.type() == dom::element_type::UINT64) {
        number = value.get_uint64().value_unsafe();
    } else if (value.type() == dom::element_type::INT64) {
        const std::int64_t signed_number = value.get_int64().value_unsafe();
        if (signed_number < 0)
            return false;
        number = static_cast<std::uint64_t>(signed_number);
    } else {
        return false;
    }
    if (number > std::numeric_limits<T>::max())
        return false;
    out = static_cast<T>(number);
    return true;
}

bool take_text(dom::element value, std::string& out) {
    std::string_view text;
    if (value.get_string().get(text))
        return false;
    out.assign(text);
    return true;
}

bool is_null(dom::element value) { return value.type() == dom::element_type::NULL_VALUE; }

bool read_symbol(dom::element value, std::size_t depth, Symbol& symbol) {
    dom::object object;
    if (value.get_object().get(object))
        return false;
    Keys<kSymbolKeys.size()> keys(kSymbolKeys);
    for (const dom::key_value_pair field : object) {
        const auto id = keys.take(field.key);
        if (!id)
            return false;
        const dom::element inner = field.value;
        bool ok = false;
        switch (*id) {
            case 0: ok = take_text(inner, symbol.name); break;
            case 1: {
                std::string_view text;
                if (inner.get_string().get(text))
                    return false;
                const auto kind = kind_from_json_text(text);
                ok = kind.has_value();
                if (ok)
                    symbol.kind = *kind;
                break;
            }
            case 2: ok = take_text(inner, symbol.signature); break;
            case 3: ok = take_unsigned(inner, symbol.line); break;
            case 4: ok = take_unsigned(inner, symbol.end_line); break;
            case 5:
                if (is_null(inner)) {
                    ok = true;
                } else {
                    std::string parent;
                    ok = take_text(inner, parent);
                    symbol.parent = std::move(parent);
                }
                break;
            default: ok = skip_checked(inner, depth); break;
        }
        if (!ok)
            return false;
    }
    return keys.has_all(kSymbolRequired);
}

bool read_ref(dom::element value, std::pair<std::string, std::uint32_t>& ref) {
    dom::array pair;
    if (value.get_array().get(pair) || pair.size() != 2)
        return false;
    auto item = pair.begin();
    if (!take_text(*item, ref.first))
        return false;
    ++item;
    return take_unsigned(*item, ref.second);
}

bool read_entry(dom::element value, std::size_t depth, FileEntry& entry) {
    dom::object object;
    if (value.get_object().get(object))
        return false;
    Keys<kEntryKeys.size()> keys(kEntryKeys);
    for (const dom::key_value_pair field : object) {
        const auto id = keys.take(field.key);
        if (!id)
            return false;
        const dom::element inner = field.value;
        bool ok = false;
        switch (*id) {
            case 0: ok = take_text(inner, entry.path); break;
            case 1: ok = take_unsigned(inner, entry.mtime_ms); break;
            case 2: ok = take_unsigned(inner, entry.size); break;
            case 3:
                if (is_null(inner)) {
                    ok = true;
                } else {
                    std::string_view text;
                    if (inner.get_string().get(text))
                        return false;
                    entry.lang = lang_from_json_text(text);
                    ok = entry.lang.has_value();
                }
                break;
            case 4: ok = !inner.get_bool().get(entry.parsed); break;
            case 5: {
                dom::array symbols;
                if (inner.get_array().get(symbols))
                    return false;
                entry.symbols.reserve(symbols.size());
                for (const dom::element item : symbols) {
                    Symbol symbol;
                    if (!read_symbol(item, depth + 2, symbol))
                        return false;
                    entry.symbols.push_back(std::move(symbol));
                }
                ok = true;
                break;
            }
            case 6: {
                dom::array refs;
                if (inner.get_array().get(refs))
                    return false;
                entry.refs.reserve(refs.size());
                for (const dom::element item : refs) {
                    std::pair<std::string, std::uint32_t> ref;
                    if (!read_ref(item, ref))
                        return false;
                    entry.refs.push_back(std::move(ref));
                }
                ok = true;
                break;
            }
            default: ok = skip_checked(inner, depth); break;
        }
        if (!ok)
            return false;
    }
    return keys.has_all(kEntryRequired);
}

// Below this many entries one thread builds them all.
constexpr std::size_t kEntriesPerThread = 2048;
constexpr unsigned kMaxThreads = 8;

// The records of the "files" list, in order. The parsed document is only read from here on, so
// a large list is built by several threads, each over its own run of entries.
std::optional<std::vector<FileEntry>> read_entries(dom::array files) {
    std::vector<dom::element> items;
    items.reserve(files.size());
    for (const dom::element item : files)
        items.push_back(item);
    std::vector<FileEntry> entries(items.size());
    // The outer object, the list and the entry are open.
    const auto read_run = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if (!read_entry(items[i], 3, entries[i]))
                return false;
        return true;
    };
    const unsigned threads = static_cast<unsigned>(std::clamp<std::size_t>(
        std::min<std::size_t>(items.size() / kEntriesPerThread, std::thread::hardware_concurrency()), 1, kMaxThreads));
    if (threads == 1)
        return read_run(0, items.size()) ? std::optional(std::move(entries)) : std::nullopt;
    std::vector<char> ok(threads, 0);
    {
        std::vector<std::jthread> workers;
        workers.reserve(threads - 1);
        const std::size_t per = (items.size() + threads - 1) / threads;
        for (unsigned t = 1; t < threads; ++t)
            workers.emplace_back([&, t] {
                try {
                    ok[t] = read_run(std::min(items.size(), t * per), std::min(items.size(), (t + 1) * per));
                } catch (const std::bad_alloc&) {
                    ok[t] = 0;  // out of memory on a worker: the cache reads as unusable
                }
            });
        ok[0] = read_run(0, std::min(items.size(), per));
    }
    if (std::find(ok.begin(), ok.end(), 0) != ok.end())
        return std::nullopt;
    return entries;
}

}  // namespace

std::optional<CacheText> read_cache_text(std::string_view text) {
    // A byte order mark before the object is allowed, as JSON readers commonly do.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    // A NUL byte ends the text, as it ends a C string (inside a string it is an error either way).
    text = text.substr(0, text.find('\0'));
    // Copied into a padded buffer: the parser reads a little past the end of its input.
    dom::parser parser;
    dom::element doc;
    if (parser.parse(text.data(), text.size()).get(doc))
        return std::nullopt;
    dom::object top;
    if (doc.get_object().get(top))
        return std::nullopt;
    CacheText result;
    Keys<kTopKeys.size()> keys(kTopKeys);
    for (const dom::key_value_pair field : top) {
        const auto id = keys.take(field.key);
        if (!id)
            return std::nullopt;
        const dom::element inner = field.value;
        bool ok = false;
        switch (*id) {
            case 0: ok = take_unsigned(inner, result.version); break;
            case 1: ok = take_text(inner, result.root); break;
            case 2: {
                dom::array files;
                if (inner.get_array().get(files))
                    return std::nullopt;
                auto read = read_entries(files);
                if (!read)
                    return std::nullopt;
                // In file order: the later of two entries with one path wins.
                for (FileEntry& entry : *read) {
                    std::string path = entry.path;
                    result.entries.insert_or_assign(std::move(path), std::move(entry));
                }
                ok = true;
                break;
            }
            default: ok = skip_checked(inner, 1); break;
        }
        if (!ok)
            return std::nullopt;
    }
    if (!keys.has_all(kTopRequired))
        return std::nullopt;
    return result;
}

}  // namespace agent_index::cache::detail
