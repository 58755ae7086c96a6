#include "cache_reader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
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

constexpr unsigned kMaxThreads = 16;

// The records of the "files" list, in order.
std::optional<std::vector<FileEntry>> read_entries(dom::array files) {
    std::vector<FileEntry> entries;
    entries.reserve(files.size());
    for (const dom::element item : files) {
        // The outer object, the list and the entry are open.
        if (!read_entry(item, 3, entries.emplace_back()))
            return std::nullopt;
    }
    return entries;
}

// One field of the top object; `files` gets the list's entries when the field is "files".
bool read_top_field(Keys<kTopKeys.size()>& keys, const dom::key_value_pair& field, CacheText& result,
                    std::vector<FileEntry>* files_out, bool& saw_files) {
    const auto id = keys.take(field.key);
    if (!id)
        return false;
    const dom::element inner = field.value;
    switch (*id) {
        case 0: return take_unsigned(inner, result.version);
        case 1: return take_text(inner, result.root);
        case 2: {
            saw_files = true;
            dom::array files;
            if (inner.get_array().get(files))
                return false;
            if (files_out == nullptr)
                return true;  // read by the caller
            auto read = read_entries(files);
            if (!read)
                return false;
            *files_out = std::move(*read);
            return true;
        }
        default: return skip_checked(inner, 1);
    }
}

void add_entries(CacheText& result, std::vector<FileEntry>& entries) {
    // In file order: the later of two entries with one path wins.
    for (FileEntry& entry : entries) {
        std::string path = entry.path;
        result.entries.insert_or_assign(std::move(path), std::move(entry));
    }
}

std::optional<CacheText> read_whole(std::string_view text) {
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
        std::vector<FileEntry> files;
        bool saw_files = false;
        if (!read_top_field(keys, field, result, &files, saw_files))
            return std::nullopt;
        add_entries(result, files);
    }
    if (!keys.has_all(kTopRequired))
        return std::nullopt;
    return result;
}

// A large file is cut into pieces read side by side. Each entry our writer makes starts with
// its "path", so the text `},{"path":` marks where one entry may end and the next begin; the
// cuts are made at such commas and each piece is closed into a document of its own:
//   head:   {"version":1,"root":"…","files":[{…},{…}]}     (the text before the first cut + "]}")
//   middle: [{…},{…}]                                       ("[" + the text between two cuts + "]")
//   tail:   {"files":[{…},{…}],"other":…}                  ("{\"files\":[" + the text after the last cut)
// Every piece is valid exactly when the whole text is and each cut falls between two entries
// of the top object's "files" list (a cut anywhere else leaves a piece unbalanced, and the
// marker cannot lie inside a valid string: its quotes are unescaped). When a piece does not
// read, the whole text is read in one piece, which decides.
constexpr std::string_view kEntryJoint = "},{\"path\":";

std::optional<CacheText> read_split(std::string_view text, std::size_t piece_bytes) {
    const std::size_t pieces_wanted = std::min<std::size_t>(
        {text.size() / std::max<std::size_t>(piece_bytes, 1), std::max(1u, std::thread::hardware_concurrency()), kMaxThreads});
    if (pieces_wanted < 2)
        return std::nullopt;
    std::vector<std::size_t> cuts;  // offsets of the commas cut at
    for (std::size_t t = 1; t < pieces_wanted; ++t) {
        const std::size_t from = std::max(t * (text.size() / pieces_wanted), cuts.empty() ? 0 : cuts.back() + 1);
        const std::size_t at = text.find(kEntryJoint, from);
        if (at == std::string_view::npos)
            break;
        cuts.push_back(at + 1);
    }
    if (cuts.empty())
        return std::nullopt;

    const std::size_t count = cuts.size() + 1;
    // Each piece is copied, with what closes it, by the thread that reads it.
    const auto piece_text = [&](std::size_t i) {
        std::string out;
        if (i == 0) {
            out.reserve(cuts.front() + 2);
            out.append(text.substr(0, cuts.front())).append("]}");
        } else if (i + 1 < count) {
            const std::string_view run = text.substr(cuts[i - 1] + 1, cuts[i] - cuts[i - 1] - 1);
            out.reserve(run.size() + 2);
            out.append("[").append(run).append("]");
        } else {
            const std::string_view rest = text.substr(cuts.back() + 1);
            out.reserve(rest.size() + 10);
            out.append("{\"files\":[").append(rest);
        }
        return out;
    };
    std::vector<std::string> texts(count);
    std::vector<dom::parser> parsers(count);
    std::vector<dom::element> docs(count);
    std::vector<std::vector<FileEntry>> entries(count);
    std::vector<char> ok(count, 0);
    // The list of each piece: the middle ones are a list, the head's is its last field, the
    // tail's its first.
    const auto read_piece = [&](std::size_t i) {
        texts[i] = piece_text(i);
        if (parsers[i].parse(texts[i]).get(docs[i]))
            return false;
        dom::array list;
        if (i > 0 && i + 1 < count) {
            if (docs[i].get_array().get(list))
                return false;
        } else {
            dom::object top;
            if (docs[i].get_object().get(top))
                return false;
            std::optional<dom::key_value_pair> chosen;
            for (const dom::key_value_pair field : top) {
                if (i > 0) {
                    chosen = field;  // the tail: our own "files" comes first
                    break;
                }
                chosen = field;      // the head: the last field
            }
            if (!chosen || chosen->key != "files" || chosen->value.get_array().get(list))
                return false;
        }
        auto read = read_entries(list);
        if (!read)
            return false;
        entries[i] = std::move(*read);
        if (i > 0 && i + 1 < count) {
            // Only the head's and the tail's fields are read later: free the rest here, side by side.
            parsers[i] = dom::parser();
            std::string().swap(texts[i]);
        }
        return true;
    };
    {
        std::vector<std::jthread> workers;
        workers.reserve(count - 1);
        for (std::size_t i = 1; i < count; ++i)
            workers.emplace_back([&, i] {
                try {
                    ok[i] = read_piece(i);
                } catch (const std::bad_alloc&) {
                    ok[i] = 0;  // read again in one piece, which reports it
                }
            });
        ok[0] = read_piece(0);
    }
    if (std::find(ok.begin(), ok.end(), 0) != ok.end())
        return std::nullopt;

    // The top object's fields in file order: the head's (its "files" last), then the tail's
    // after its "files".
    CacheText result;
    Keys<kTopKeys.size()> keys(kTopKeys);
    bool saw_files = false;
    for (const dom::key_value_pair field : dom::object(docs.front()))
        if (!read_top_field(keys, field, result, nullptr, saw_files))
            return std::nullopt;
    bool first = true;
    for (const dom::key_value_pair field : dom::object(docs.back())) {
        if (std::exchange(first, false))
            continue;
        if (!read_top_field(keys, field, result, nullptr, saw_files))
            return std::nullopt;
    }
    if (!keys.has_all(kTopRequired))
        return std::nullopt;
    for (auto& piece : entries)
        add_entries(result, piece);
    return result;
}

}  // namespace

std::optional<CacheText> read_cache_text(std::string_view text, std::size_t piece_bytes) {
    // A byte order mark before the object is allowed, as JSON readers commonly do.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    // A NUL byte ends the text, as it ends a C string (inside a string it is an error either way).
    text = text.substr(0, text.find('\0'));
    if (auto split = read_split(text, piece_bytes))
        return split;
    return read_whole(text);
}

}  // namespace agent_index::cache::detail
