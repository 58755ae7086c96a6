/*
 * Turns a ranking into text and search results. The repository map is assembled under a character
 * budget: a folder layout first, then blocks of symbol signatures in boosted rank order, then a
 * status line whose room is reserved in advance. Focus words raise matching files and symbols but
 * do not filter out the others. Symbol search works on the same ranking, using file rank to order
 * matches of equal quality.
 */
#include "agent_index/render.hpp"

#include <algorithm>
#include <compare>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace agent_index::render {
namespace {

// Converts the caller's token budget into characters, so 1000 tokens allow 4000 characters.
constexpr std::size_t kCharsPerToken = 4;
constexpr double kPathFocusFactor = 6.0;
constexpr double kSymbolFocusFactor = 3.0;
constexpr std::size_t kSymbolsShown = 12;
constexpr std::size_t kSymbolsShownFocused = 24;
constexpr std::size_t kSubfoldersShown = 4;
// When not even one symbol line of a file fits, repo_map goes on to later files only while at
// least this many characters remain.
constexpr std::size_t kMinRemaining = 120;
constexpr std::size_t kMaxHits = 30;

using platform::text::ascii_lower;
using platform::text::trim;

std::vector<std::string> focus_terms(const std::vector<std::string>& focus) {
    std::vector<std::string> terms;
    for (const std::string& text : focus) {
        const std::string_view t = trim(text);
        // Blank terms are dropped because an empty string is found in any text and would make
        // every file match.
        if (!t.empty())
            terms.push_back(ascii_lower(t));
    }
    return terms;
}

// The terms are already lower-cased, so the haystack must be too.
bool contains_any(std::string_view haystack, const std::vector<std::string>& terms) {
    return std::any_of(terms.begin(), terms.end(),
                       [&](const std::string& t) { return haystack.find(t) != std::string_view::npos; });
}

std::size_t chars(std::string_view text) { return platform::text::char_count(text); }

// Count descending, then name ascending.
template <class Map>
std::vector<std::pair<std::string_view, std::size_t>> by_count(const Map& counts) {
    // The maps passed in iterate by name, and the stable sort keeps that order among equal counts.
    std::vector<std::pair<std::string_view, std::size_t>> out(counts.begin(), counts.end());
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

}  // namespace

// Counts files by first folder and by the folder below it, then lists the largest first until
// limit characters are used.
std::string skeleton(const std::vector<std::pair<const FileEntry*, double>>& files, std::size_t limit) {
    std::size_t top_files = 0;
    std::map<std::string_view, std::size_t> top;
    std::map<std::string_view, std::map<std::string_view, std::size_t>> second;
    for (const auto& [entry, score] : files) {
        const std::string_view path = entry->path;
        const std::size_t first = path.find('/');
        if (first == std::string_view::npos) {
            ++top_files;
            continue;
        }
        const std::string_view folder = path.substr(0, first);
        ++top[folder];
        const std::size_t next = path.find('/', first + 1);
        // "src/a/b.cpp" counts for both "src" and "src/a", while "src/b.cpp" counts for "src"
        // alone. The numbers shown for subfolders can therefore add up to less than the folder's
        // total.
        if (next != std::string_view::npos)
            ++second[folder][path.substr(first + 1, next - first - 1)];
    }
    std::string out = "Layout:\n";
    if (top_files > 0)
        out += fmt::format("  ./ ({} files at the top level)\n", top_files);
    std::size_t used = chars(out);
    for (const auto& [folder, count] : by_count(top)) {
        std::string line;
        const auto it = second.find(folder);
        if (it == second.end()) {
            line = fmt::format("  {}/ ({} files)\n", folder, count);
        } else {
            std::string list;
            std::size_t shown = 0;
            for (const auto& [sub, n] : by_count(it->second)) {
                if (shown++ == kSubfoldersShown)
                    break;
                if (!list.empty())
                    list += ", ";
                list += fmt::format("{}/ {}", sub, n);
            }
            line = fmt::format("  {}/ ({} files): {}\n", folder, count, list);
        }
        const std::size_t line_chars = chars(line);
        // Folders come in descending order of file count, so the ones replaced by the dots are no
        // larger than those already listed.
        if (used + line_chars > limit) {
            out += "  ...\n";
            break;
        }
        out += line;
        used += line_chars;
    }
    return out;
}

std::string repo_map(const rank::Ranked& ranked, const std::vector<std::string>& focus, std::size_t budget_tokens,
                     const IndexStatus& status) {
    const std::string word =
        status.complete ? std::string("complete") : fmt::format("partial {}/{}", status.parsed, status.total);
    const std::string_view suffix = status.complete ? "" : " (still indexing; call again for more)";
    const std::string status_line = fmt::format(
        "[index: {} files{}]\nUse grep to find usages and read_file to open a file; line numbers are 1-based.\n", word,
        suffix);
    const std::size_t budget = budget_tokens * kCharsPerToken;
    const std::vector<std::string> terms = focus_terms(focus);

    std::string out = "Repo map (files ranked by importance; symbols shown as signatures)\n";
    // The layout gets a fifth of the budget, for example 800 of 4000 characters, leaving the rest
    // mainly to symbols.
    out += skeleton(ranked.files, budget / 5);
    out += '\n';
    std::size_t used = chars(out);
    const std::size_t status_chars = chars(status_line);

    struct Candidate {
        const FileEntry* entry;
        double boosted;
        std::size_t position;
        bool path_match;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < ranked.files.size(); ++i) {
        const auto& [entry, score] = ranked.files[i];
        // Files without symbols have nothing to list here, though the layout above has counted
        // them.
        if (entry->symbols.empty())
            continue;
        // Without focus nothing matches: no lower-cased copies are needed.
        const bool path_match = !terms.empty() && contains_any(ascii_lower(entry->path), terms);
        // A path match outweighs a symbol match, and the two do not multiply. A file scored 0.01
        // rises to 0.06 on a path match and passes an unmatched 0.05; with a symbol match it
        // reaches just 0.03.
        double factor = 1.0;
        if (path_match)
            factor = kPathFocusFactor;
        else if (!terms.empty() &&
                 std::any_of(entry->symbols.begin(), entry->symbols.end(),
                             [&](const Symbol& s) { return contains_any(ascii_lower(s.name), terms); }))
            factor = kSymbolFocusFactor;
        candidates.push_back(Candidate{entry, score * factor, i, path_match});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        // A total order over doubles keeps the comparison valid for the sort, and equal scores
        // stay in rank order.
        return std::strong_order(a.boosted, b.boosted) > 0;
    });

    // Counts are kept by name, so symbols that share a name in different files get the same
    // number.
    auto refs_of = [&](const Symbol& s) -> std::uint32_t {
        const auto it = ranked.refcount.find(s.name);
        return it == ranked.refcount.end() ? 0 : it->second;
    };
    // A symbol's place among its file's: focused first, then most referenced, then by line.
    using SymbolKey = std::tuple<bool, std::int64_t, std::uint32_t>;
    // Declared outside the loop and cleared for each file, so its storage is reused.
    std::vector<std::pair<SymbolKey, const Symbol*>> keyed;
    for (const Candidate& c : candidates) {
        const std::size_t taken = used + status_chars + 1;
        // The status line is appended after the loop, so its length is set aside first. The
        // comparison prevents the unsigned subtraction from wrapping once the budget is used up.
        const std::size_t remaining = budget > taken ? budget - taken : 0;
        keyed.clear();
        for (const Symbol& s : c.entry->symbols) {
            const bool focused = !terms.empty() && contains_any(ascii_lower(s.name), terms);
            // Tuples sort ascending, so both leading fields are inverted: focused gives false,
            // which sorts before true, and 5 references become -5, ahead of -2. The cast to a
            // signed type comes before the negation, which would wrap on an unsigned count.
            keyed.emplace_back(SymbolKey{!focused, -static_cast<std::int64_t>(refs_of(s)), s.line}, &s);
        }
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<const Symbol*> chosen;
        for (const auto& [key, symbol] : keyed)
            chosen.push_back(symbol);
        // The cut happens while the best symbols are in front; the survivors are then put back
        // into source order for reading.
        chosen.resize(std::min(chosen.size(), c.path_match ? kSymbolsShownFocused : kSymbolsShown));
        std::stable_sort(chosen.begin(), chosen.end(), [](const Symbol* a, const Symbol* b) { return a->line < b->line; });

        std::string block = c.entry->path + ":\n";
        std::size_t block_chars = chars(block);
        bool any = false;
        for (const Symbol* s : chosen) {
            const std::string line = fmt::format("{}{}: {}\n", s->parent ? "    " : "  ", s->line, s->signature);
            const std::size_t line_chars = chars(line);
            // remaining covers the path header as well, since block_chars starts with its length.
            if (block_chars + line_chars > remaining)
                break;
            block += line;
            block_chars += line_chars;
            any = true;
        }
        // A header with no symbol line below it is never written. If this file did not fit but
        // enough room is left, a later file with shorter lines may still do so.
        if (any) {
            out += block;
            used += block_chars;
        } else if (remaining < kMinRemaining) {
            break;
        }
    }
    out += status_line;
    return out;
}

// Finds symbols whose name contains the query, optionally of one kind. A blank query returns
// nothing.
std::vector<SymbolHit> symbol_search(const rank::Ranked& ranked, std::string_view query,
                                     std::optional<SymbolKind> kind, std::size_t limit) {
    const std::string_view q = trim(query);
    if (q.empty())
        return {};
    const std::string q_lower = ascii_lower(q);
    struct Hit {
        int cls;
        std::size_t position;
        const Symbol* symbol;
        const FileEntry* entry;
    };
    std::vector<Hit> hits;
    for (std::size_t i = 0; i < ranked.files.size(); ++i) {
        const FileEntry* entry = ranked.files[i].first;
        for (const Symbol& s : entry->symbols) {
            if (kind && s.kind != *kind)
                continue;
            const std::string name_lower = ascii_lower(s.name);
            // Lower is better. For the query "Parse", the name "Parse" gets 0, "parse" 1,
            // "parse_kind" 2 and "reparse" 3; a name without the text stays at -1 and is skipped.
            int cls = -1;
            if (s.name == q)
                cls = 0;
            else if (name_lower == q_lower)
                cls = 1;
            else if (name_lower.starts_with(q_lower))
                cls = 2;
            else if (name_lower.find(q_lower) != std::string::npos)
                cls = 3;
            if (cls >= 0)
                hits.push_back(Hit{cls, i, &s, entry});
        }
    }
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        // Match quality decides first, then the file's place in the ranking, then the line, so an
        // exact match in a low-ranked file still precedes a prefix match in the top one.
        return std::tie(a.cls, a.position, a.symbol->line) < std::tie(b.cls, b.position, b.symbol->line);
    });
    // A limit of 0 still yields one hit, and larger limits are capped at kMaxHits. Cutting after
    // the sort ensures that the best matches are the ones kept.
    const std::size_t n = limit == 0 ? 1 : std::min(limit, kMaxHits);
    std::vector<SymbolHit> out;
    for (std::size_t i = 0; i < hits.size() && i < n; ++i) {
        const Symbol& s = *hits[i].symbol;
        out.push_back(SymbolHit{s.name, s.kind, hits[i].entry->path, s.line, s.signature, s.parent});
    }
    return out;
}

}  // namespace agent_index::render
