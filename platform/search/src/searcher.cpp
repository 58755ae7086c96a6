#include "platform/search/searcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::search {
namespace {

using platform::regex::Regex;
using platform::regex::RegexOptions;
using platform::regex::Span;

constexpr std::string_view kNewlineRefusal =
    "the pattern asks for `\\n`, but a match never spans the line terminator `\\n` (one line is searched at a time)";
constexpr std::size_t kMinLiteral = 2;
// Shorter folded pieces find too many lines to pay for the lower-cased copy.
constexpr std::size_t kMinFoldedLiteral = 3;
// Lines that hold the literal no further apart than this are searched together.
constexpr std::size_t kWindowGap = 256;
// Windows are taken once the lines that hold the literal but do not match outnumber twice
// those that match by this many.
constexpr std::uint64_t kMissesBeforeWindows = 8;
// Places of a literal that ends every match tried on one line before the whole line is.
constexpr int kSuffixTries = 4;

char ascii_lower(char c) {
    const auto b = static_cast<unsigned char>(c);
    return static_cast<char>(static_cast<unsigned>(b - 'A') < 26u ? b + 32 : b);
}

// The longest run of `literal` that is ASCII and holds no letter another character folds to
// (the Kelvin sign to "k", the long s to "s"), lower-cased.
std::optional<std::string> folded_piece(const std::string& literal) {
    std::string best, run;
    for (const char c : literal) {
        const char lower = ascii_lower(c);
        if (static_cast<unsigned char>(c) >= 0x80 || lower == 'k' || lower == 's') {
            if (run.size() > best.size()) best = run;
            run.clear();
        } else {
            run += lower;
        }
    }
    if (run.size() > best.size()) best = run;
    if (best.size() < kMinFoldedLiteral) return std::nullopt;
    return best;
}

// Whether the pattern holds an escape whose meaning depends on the end of the searched text
// (\A, \z, and \b with its Unicode retries) or that can match a line feed anyway (\C).
bool depends_on_text_ends(std::string_view p) {
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
        if (p[i] != '\\') continue;
        const char e = p[++i];
        if (e == 'A' || e == 'z' || e == 'b' || e == 'C') return true;
    }
    return false;
}

// Whether every match of the pattern ends at the end of a line: its top level, free of
// alternation and flags, ends with an unescaped "$".
// How a pattern reads at its top level: whether an alternation splits it there, whether its
// groups and classes all close, and whether its last character is escaped.
struct TopLevel {
    bool alternation = false;
    bool closed = true;
    bool last_escaped = false;
};

TopLevel scan_top_level(std::string_view p) {
    TopLevel out;
    int depth = 0;
    bool in_class = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 == p.size() - 1) out.last_escaped = true;
            ++i;
        } else if (in_class) {
            if (c == ']') in_class = false;
        } else if (c == '[') {
            in_class = true;
            if (i + 1 < p.size() && p[i + 1] == '^') ++i;
            if (i + 1 < p.size() && p[i + 1] == ']') ++i;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == '|' && depth == 0) {
            out.alternation = true;
        }
    }
    out.closed = depth == 0 && !in_class;
    return out;
}

bool ends_at_line_end(std::string_view p) {
    if (p.empty() || p.back() != '$' || p.find("(?") != std::string_view::npos) return false;
    const TopLevel top = scan_top_level(p);
    // "\$" is a plain dollar.
    return !top.alternation && top.closed && !top.last_escaped;
}

// Whether the pattern names a line feed: an escape "\n" or a line feed itself.
bool names_line_feed(std::string_view p) {
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\n') return true;
        if (p[i] == '\\' && i + 1 < p.size()) {
            if (p[i + 1] == 'n') return true;
            ++i;
        }
    }
    return false;
}

// "$" also before a "\r" that ends a line: each unescaped "$" outside a class becomes "(?:\r?$)".
std::string cr_aware_dollar(std::string_view p) {
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            out += c;
            out += p[++i];
            continue;
        }
        if (in_class) {
            if (c == ']') in_class = false;
            out += c;
        } else if (c == '[') {
            in_class = true;
            out += c;
            if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
            if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];  // "[]...]" holds a "]"
        } else if (c == '$') {
            out += "(?:\\r?$)";
        } else {
            out += c;
        }
    }
    return out;
}

void drop_last_char(std::string& run) {
    while (!run.empty() && (static_cast<unsigned char>(run.back()) & 0xC0) == 0x80) run.pop_back();
    if (!run.empty()) run.pop_back();
}

struct RequiredLiteral {
    std::string text;
    bool prefix = false;  // every match starts with it
    bool suffix = false;  // every match ends with it
};

// The longest literal that every match must contain, when the pattern's top level makes one
// plain to see (no alternation, no flags, no quoting); conservative: none when unsure.
std::optional<RequiredLiteral> find_required_literal(std::string_view p) {
    if (p.find("(?") != std::string_view::npos || p.find("\\Q") != std::string_view::npos) return std::nullopt;
    if (scan_top_level(p).alternation) return std::nullopt;
    RequiredLiteral best;
    std::string run;
    std::size_t run_start = 0;
    auto add = [&](char c, std::size_t at) {
        if (run.empty()) run_start = at;
        run += c;
    };
    auto end_run = [&](bool at_end = false) {
        if (run.size() > best.text.size()) best = {run, run_start == 0, at_end};
        run.clear();
    };
    auto skip_digits = [&](std::size_t i, std::size_t most, bool hex) {
        for (; most > 0 && i < p.size(); --most, ++i) {
            const char d = p[i];
            if (hex ? !std::isxdigit(static_cast<unsigned char>(d)) : (d < '0' || d > '7')) break;
        }
        return i;
    };
    for (std::size_t i = 0; i < p.size();) {
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 >= p.size()) return std::nullopt;
            const char e = p[i + 1];
            if (std::ispunct(static_cast<unsigned char>(e))) {
                add(e, i);
                i += 2;
            } else {
                end_run();
                i += 2;
                if ((e == 'p' || e == 'P') && i < p.size()) {
                    if (p[i] == '{') {
                        const std::size_t close = p.find('}', i);
                        if (close == std::string_view::npos) return std::nullopt;
                        i = close + 1;
                    } else {
                        ++i;
                    }
                } else if (e == 'x' && i < p.size() && p[i] == '{') {
                    const std::size_t close = p.find('}', i);
                    if (close == std::string_view::npos) return std::nullopt;
                    i = close + 1;
                } else if (e == 'x') {
                    i = skip_digits(i, 2, true);  // "\x41" is one character
                } else if (e >= '0' && e <= '7') {
                    i = skip_digits(i, 2, false);  // "\101" likewise
                }
            }
        } else if (c == '*' || c == '?' || c == '{') {
            drop_last_char(run);  // the quantified character may be absent
            end_run();
            if (c == '{') {
                const std::size_t close = p.find('}', i);
                if (close == std::string_view::npos) return std::nullopt;
                i = close;
            }
            ++i;
            if (i < p.size() && (p[i] == '?' || p[i] == '+')) ++i;
        } else if (c == '+') {
            end_run();
            ++i;
            if (i < p.size() && (p[i] == '?' || p[i] == '+')) ++i;
        } else if (c == '(' || c == '[') {
            end_run();
            // Skip the group or class whole.
            int level = 0;
            bool cls = false;
            for (; i < p.size(); ++i) {
                const char d = p[i];
                if (d == '\\') {
                    ++i;
                } else if (cls) {
                    if (d == ']') {
                        cls = false;
                        if (c == '[') break;
                    }
                } else if (d == '[') {
                    cls = true;
                    if (i + 1 < p.size() && p[i + 1] == '^') ++i;
                    if (i + 1 < p.size() && p[i + 1] == ']') ++i;
                } else if (d == '(') {
                    ++level;
                } else if (d == ')') {
                    if (--level == 0) break;
                }
            }
            ++i;
            // A quantifier after the group or class may make it absent; it was skipped anyway.
        } else if (c == '.' || c == '^' || c == '$') {
            end_run();
            ++i;
        } else {
            add(c, i);
            ++i;
        }
    }
    end_run(true);
    if (best.text.size() < kMinLiteral) return std::nullopt;
    return best;
}

std::size_t line_start(std::string_view buf, std::size_t floor, std::size_t pos) {
    if (pos <= floor) return floor;
    const void* nl = ::memrchr(buf.data() + floor, '\n', pos - floor);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1 : floor;
}

std::size_t line_end(std::string_view buf, std::size_t pos) {
    if (pos >= buf.size()) return buf.size();
    const void* nl = std::memchr(buf.data() + pos, '\n', buf.size() - pos);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) : buf.size();
}

// Line feeds in [begin, end), sixteen or eight bytes at a time (a byte loop is several times
// slower on files of short lines).
std::uint64_t count_newlines(const char* begin, const char* end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
    std::uint64_t n = 0;
#if defined(__SSE2__)
    // Each byte lane counts its line feeds for up to 255 blocks; then the lanes are summed.
    const __m128i feed = _mm_set1_epi8('\n');
    while (end - begin >= 16) {
        const auto blocks = std::min<std::size_t>(static_cast<std::size_t>(end - begin) / 16, 255);
        __m128i lanes = _mm_setzero_si128();
        for (std::size_t b = 0; b < blocks; ++b, begin += 16)
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(begin)), feed));
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        n += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    while (end - begin >= 8) {
        std::uint64_t word;
        std::memcpy(&word, begin, 8);
        const std::uint64_t x = word ^ (kOnes * '\n');
        // The high bit of each byte of x that is zero, and of no other byte.
        const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
        // One bit per byte at the byte's foot; the multiply adds them up in the top byte (no
        // popcount instruction is assumed of the target).
        n += ((zero >> 7) * kOnes) >> 56;
        begin += 8;
    }
    for (; begin < end; ++begin) n += *begin == '\n';
    return n;
}

}  // namespace

class LiteralFinder {
public:
    static constexpr std::size_t npos = std::string_view::npos;

    // `folded`: `needle` is lower-case and the text's ASCII letters match either case.
    LiteralFinder(std::string needle, bool folded) : needle_(std::move(needle)), folded_(folded) {
        first_ = rarest(npos);
        second_ = rarest(first_);
        first_byte_ = static_cast<unsigned char>(needle_[first_]);
        second_byte_ = static_cast<unsigned char>(needle_[second_]);
        first_or_ = folded_ && is_lower(first_byte_) ? 0x20 : 0;
        second_or_ = folded_ && is_lower(second_byte_) ? 0x20 : 0;
    }

    std::size_t size() const { return needle_.size(); }

    // The first place at or after `from` where the literal starts and ends by `to`; npos if none.
    std::size_t find(std::string_view hay, std::size_t from, std::size_t to) const {
        const std::size_t n = needle_.size();
        to = std::min(to, hay.size());
        if (to < n || from > to - n) return npos;
        const std::size_t last = to - n;  // the last place it can start
        const char* base = hay.data();
        std::size_t s = from;
#if defined(__SSE2__)
        const __m128i want1 = _mm_set1_epi8(static_cast<char>(first_byte_));
        const __m128i want2 = _mm_set1_epi8(static_cast<char>(second_byte_));
        const __m128i or1 = _mm_set1_epi8(static_cast<char>(first_or_));
        const __m128i or2 = _mm_set1_epi8(static_cast<char>(second_or_));
        for (; s <= last && last - s >= 15; s += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + s + first_));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + s + second_));
            const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, or1), want1),
                                               _mm_cmpeq_epi8(_mm_or_si128(b, or2), want2));
            for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(both)); mask != 0; mask &= mask - 1) {
                const std::size_t at = s + static_cast<std::size_t>(__builtin_ctz(mask));
                if (same_at(base + at)) return at;
            }
        }
#endif
        for (; s <= last; ++s) {
            if ((static_cast<unsigned char>(base[s + first_]) | first_or_) == first_byte_ &&
                (static_cast<unsigned char>(base[s + second_]) | second_or_) == second_byte_ && same_at(base + s))
                return s;
        }
        return npos;
    }

private:
    static bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }

    // How rare a byte is in source text: its place in a list from the most common byte on.
    static std::size_t rarity(unsigned char c) {
        static constexpr std::string_view kCommonFirst =
            " etaonirsl\nc\tdu_hpm.f(),=g;b\"yvw/:-*x'k0>1{}#2[]<TSEARCI3NLO&4DP|M5+F!U8692B7HGVWXY\\%@?KjqzZJQ^~$`";
        const std::size_t at = kCommonFirst.find(static_cast<char>(c));
        return at == std::string_view::npos ? kCommonFirst.size() / 2 : at;
    }

    // The offset of the needle's rarest byte other than the byte at `other`.
    std::size_t rarest(std::size_t other) const {
        std::size_t best = npos;
        for (std::size_t i = 0; i < needle_.size(); ++i) {
            if (i == other || (other != npos && needle_[i] == needle_[other])) continue;
            if (best == npos || rarity(static_cast<unsigned char>(needle_[i])) >
                                    rarity(static_cast<unsigned char>(needle_[best])))
                best = i;
        }
        if (best != npos) return best;
        return other == npos || needle_.size() == 1 ? 0 : (other == 0 ? needle_.size() - 1 : 0);
    }

    bool same_at(const char* p) const {
        if (!folded_) return std::memcmp(p, needle_.data(), needle_.size()) == 0;
        for (std::size_t i = 0; i < needle_.size(); ++i)
            if (ascii_lower(p[i]) != needle_[i]) return false;
        return true;
    }

    std::string needle_;
    bool folded_;
    std::size_t first_ = 0, second_ = 0;  // the offsets of the two bytes compared first
    unsigned char first_byte_ = 0, second_byte_ = 0;
    unsigned char first_or_ = 0, second_or_ = 0;  // 0x20 where a letter matches either case
};

namespace {

// Whether the lower-case ASCII character `c` of a case-insensitive pattern matches the text at
// `at` (forward) or just before `at` (backward), within [floor, ceiling); moves `at` past it.
// "k" and "s" also match the Kelvin sign and the long s, as the regular expression would.
std::string_view other_fold(char c) {
    if (c == 'k') return "\xE2\x84\xAA";
    if (c == 's') return "\xC5\xBF";
    return {};
}

bool fold_forward(std::string_view buf, char c, std::size_t& at, std::size_t ceiling) {
    if (at < ceiling && ascii_lower(buf[at]) == c) {
        ++at;
        return true;
    }
    const std::string_view other = other_fold(c);
    if (other.empty() || ceiling - at < other.size() || buf.substr(at, other.size()) != other) return false;
    at += other.size();
    return true;
}

bool fold_backward(std::string_view buf, char c, std::size_t& at, std::size_t floor) {
    if (at > floor && ascii_lower(buf[at - 1]) == c) {
        --at;
        return true;
    }
    const std::string_view other = other_fold(c);
    if (other.empty() || at - floor < other.size() || buf.substr(at - other.size(), other.size()) != other)
        return false;
    at -= other.size();
    return true;
}

// Reports matches and context of one buffer.
class BufferSearch {
public:
    BufferSearch(std::string_view buf, const LineMatcher& matcher, SearchSink& sink, std::size_t context,
                 bool match_start_wanted, bool line_numbers_wanted)
        : buf_(buf),
          matcher_(matcher),
          sink_(sink),
          context_(context),
          match_start_wanted_(match_start_wanted),
          line_numbers_wanted_(line_numbers_wanted) {}

    void run() {
        const LiteralFinder* finder = matcher_.finder();
        if (matcher_.multiline() && finder && finder->find(buf_, 0, buf_.size()) == LiteralFinder::npos) return;
        bool go_on = matcher_.multiline() ? run_multiline() : run_lines(finder);
        if (go_on) flush_after(buf_.size());
    }

private:
    // Whether the plain case-insensitive pattern matches with its folded piece at `at`, within
    // the line [ls, le).
    bool plain_folded_at(std::size_t ls, std::size_t le, std::size_t at) const {
        const std::string& text = *matcher_.plain_folded();
        const std::size_t offset = matcher_.plain_folded_offset();
        std::size_t back = at;
        for (std::size_t i = offset; i > 0; --i)
            if (!fold_backward(buf_, text[i - 1], back, ls)) return false;
        std::size_t ahead = at + matcher_.folded_literal()->size();
        for (std::size_t i = offset + matcher_.folded_literal()->size(); i < text.size(); ++i)
            if (!fold_forward(buf_, text[i], ahead, le)) return false;
        return true;
    }

    // Whether the line [ls, le), whose first place of the literal is `at`, matches.
    bool line_matches(const LiteralFinder& finder, std::size_t ls, std::size_t le, std::size_t at) const {
        const platform::regex::Regex& regex = matcher_.regex();
        // No match starts before the literal: the text before it is not searched.
        if (matcher_.literal_starts_matches()) return regex.matches(buf_.substr(at, le - at));
        if (const auto& suffix = matcher_.suffix_regex()) {
            // Every match ends with the literal: the engine runs back from each place of it (a
            // few; then the whole line, as each place could cost the line's length again).
            for (int tries = 0; tries < kSuffixTries && at != LiteralFinder::npos; ++tries) {
                if (suffix->matches(buf_.substr(ls, at + finder.size() - ls))) return true;
                at = finder.find(buf_, at + 1, le);
            }
            if (at == LiteralFinder::npos) return false;
        }
        if (const auto& line_end = matcher_.line_end_regex()) return line_end->matches(buf_.substr(ls, le - ls));
        return regex.matches(buf_.substr(ls, le - ls));
    }

    // Patterns without a literal whose matches end at their line's end, for counting and
    // listing: each line is tried back from its end.
    bool run_line_ends() {
        const platform::regex::Regex& regex = *matcher_.line_end_regex();
        for (std::size_t pos = 0; pos < buf_.size();) {
            const std::size_t le = line_end(buf_, pos);
            if (regex.matches(buf_.substr(pos, le - pos)) && !report(pos, le, 0)) return false;
            pos = le + 1;
        }
        return true;
    }

    bool run_lines(const LiteralFinder* finder) {
        if (!finder && matcher_.line_end_regex() && !match_start_wanted_) return run_line_ends();
        std::size_t pos = 0;
        while (pos < buf_.size()) {
            std::size_t ls, le;
            std::optional<Span> hit;
            bool known_end = true;  // false: `hit` only says that the line matches
            if (finder) {
                std::size_t at = finder->find(buf_, pos, buf_.size());
                if (at == LiteralFinder::npos) return true;
                ls = line_start(buf_, pos, at);
                le = line_end(buf_, at);
                if (matcher_.is_literal()) {
                    hit = Span{at - ls, at - ls + finder->size()};
                } else if (matcher_.plain_folded() && !match_start_wanted_) {
                    // Every place of the piece on the line, until the whole text is there.
                    while (at != LiteralFinder::npos && !plain_folded_at(ls, le, at))
                        at = finder->find(buf_, at + 1, le);
                    if (at != LiteralFinder::npos) hit = Span{0, 0};
                    known_end = false;
                } else if (matcher_.window_regex() && misses_ > 2 * hits_ + kMissesBeforeWindows) {
                    if (!run_window(*finder, ls, le)) return false;
                    pos = window_end_ + 1;
                    continue;
                } else {
                    if (match_start_wanted_)
                        hit = matcher_.first_match(buf_.substr(ls, le - ls));
                    else if (line_matches(*finder, ls, le, at)) {
                        hit = Span{0, 0};
                        known_end = false;
                    }
                    ++(hit ? hits_ : misses_);
                }
            } else {
                // The window regex never takes a line feed; without it, a match that runs past
                // its line's end is tried again within the line.
                const auto& lines_only = matcher_.window_regex();
                const auto m = (lines_only ? *lines_only : matcher_.regex()).search_span(buf_, pos);
                if (!m) return true;
                const std::size_t ms = m->begin;
                if (ms == buf_.size() && buf_.back() == '\n') return true;  // no line after the last "\n"
                ls = line_start(buf_, pos, ms);
                le = line_end(buf_, ms);
                if (m->end <= le) {
                    hit = Span{ms - ls, m->end - ls};
                    // The whole regex searched the whole buffer: "\z" and the like saw more
                    // than the line.
                    known_end = lines_only.has_value();
                } else {  // it ran past the line feed: what matches within the line?
                    hit = matcher_.first_match(buf_.substr(ls, le - ls));
                }
            }
            if (hit && !report(ls, le, hit->begin, known_end ? hit->end : LiteralFinder::npos)) return false;
            pos = le + 1;
        }
        return true;
    }

    // The lines from `ls` on, while the literal comes again within kWindowGap bytes of its
    // last place, are searched as one text: where most lines that hold the literal do not
    // match, the engine passes over them at less cost than a search of each line (where most
    // match, a search of each line costs less). No match of the window regex holds a line
    // feed, so each lies within one line, and a window ends at a line's end, where "$" and
    // word boundaries see what they would see at the text's end.
    bool run_window(const LiteralFinder& finder, std::size_t ls, std::size_t le) {
        std::size_t end = le;
        std::uint64_t candidates = 1;  // places of the literal (a line can hold several)
        for (std::size_t from = le + 1; from < buf_.size();) {
            const std::size_t next = finder.find(buf_, from, std::min(buf_.size(), from + kWindowGap + finder.size()));
            if (next == LiteralFinder::npos) break;
            // Only the last place's line end is needed: the window ends there.
            from = next + finder.size();
            end = from;
            ++candidates;
        }
        if (end > le) end = line_end(buf_, end - 1);
        window_end_ = end;
        const std::string_view text = buf_.substr(0, end);
        const platform::regex::Regex& regex = *matcher_.window_regex();
        std::uint64_t found = 0;
        for (std::size_t from = ls; from <= end;) {
            const auto span = regex.search_span(text, from);
            if (!span) break;
            const std::size_t mls = line_start(buf_, from, span->begin);
            const std::size_t mle = line_end(buf_, span->begin);
            ++found;
            if (!report(mls, mle, span->begin - mls, span->end - mls)) return false;
            from = mle + 1;
        }
        hits_ += found;
        misses_ += candidates - std::min(found, candidates);
        return true;
    }

    bool run_multiline() {
        std::size_t pos = 0;
        while (pos < buf_.size()) {
            auto m = matcher_.regex().search(buf_, pos);
            if (!m) return true;
            const std::size_t ms = m->begin(), me = m->end();
            if (ms == buf_.size() && buf_.back() == '\n') return true;
            const std::size_t ls = line_start(buf_, pos, ms);
            const std::size_t last = me > ms ? me - 1 : ms;
            const std::size_t le = last < buf_.size() && buf_[last] == '\n' ? last : line_end(buf_, last);
            if (!report(ls, std::max(le, ls), ms - ls)) return false;
            pos = std::max(le, ls) + 1;
        }
        return true;
    }

    std::uint64_t number_at(std::size_t pos) {
        if (pos < counted_pos_) {
            counted_pos_ = 0;
            counted_line_ = 1;
        }
        counted_line_ += count_newlines(buf_.data() + counted_pos_, buf_.data() + pos);
        counted_pos_ = pos;
        return counted_line_;
    }

    // After-context of the previous match, up to `limit` (a line start).
    void flush_after(std::size_t limit) {
        while (after_left_ > 0 && emitted_end_ < limit && emitted_end_ < buf_.size()) {
            const std::size_t le = line_end(buf_, emitted_end_);
            sink_.context(ContextKind::After, number_at(emitted_end_), buf_.substr(emitted_end_, le - emitted_end_));
            emitted_end_ = le + 1;
            --after_left_;
        }
    }

    bool report(std::size_t ls, std::size_t le, std::size_t match_start,
                std::size_t match_end = LiteralFinder::npos) {
        if (context_ > 0) {
            flush_after(ls);
            // Up to `context_` lines before, none already shown.
            std::size_t first = ls;
            for (std::size_t k = 0; k < context_ && first > emitted_end_; ++k)
                first = line_start(buf_, emitted_end_, first - 1);
            for (std::size_t at = first; at < ls;) {
                const std::size_t end = line_end(buf_, at);
                sink_.context(ContextKind::Before, number_at(at), buf_.substr(at, end - at));
                at = end + 1;
            }
        }
        const FoundLines found{line_numbers_wanted_ || context_ > 0 ? number_at(ls) : 0, buf_.substr(ls, le - ls),
                               match_start, match_end};
        if (!sink_.matched(found)) return false;
        emitted_end_ = le + 1;
        after_left_ = context_;
        return true;
    }

    std::string_view buf_;
    const LineMatcher& matcher_;
    SearchSink& sink_;
    std::size_t context_;
    bool match_start_wanted_;
    bool line_numbers_wanted_;
    std::size_t counted_pos_ = 0;
    std::uint64_t counted_line_ = 1;
    std::size_t emitted_end_ = 0;
    std::size_t after_left_ = 0;
    std::size_t window_end_ = 0;  // where the last window ended (a line's end)
    // Lines that held the literal and matched, and that did not.
    std::uint64_t hits_ = 0;
    std::uint64_t misses_ = 0;
};

}  // namespace

mivo::Result<LineMatcher, std::string> LineMatcher::compile(std::string_view pattern, const MatcherOptions& options) {
    if (!options.multiline && names_line_feed(pattern)) return mivo::fail(std::string(kNewlineRefusal));
    RegexOptions regex_options;
    regex_options.case_insensitive = options.case_insensitive;
    regex_options.multi_line = true;
    regex_options.unicode_classes = true;
    const std::string source = options.multiline ? std::string(pattern) : cr_aware_dollar(pattern);
    auto regex = Regex::compile(source, regex_options);
    if (!regex.has_value()) return mivo::fail(regex.error().message);
    LineMatcher matcher(std::move(regex).value(), options.multiline);
    const bool windows = !options.multiline && !depends_on_text_ends(pattern);
    const bool plain = pattern.find_first_of("\\.+*?()|[]{}^$") == std::string_view::npos;
    if (!options.case_insensitive) {
        const auto required = find_required_literal(pattern);
        if (required) matcher.literal_ = required->text;
        matcher.pure_literal_ = matcher.literal_ && !options.multiline && plain && *matcher.literal_ == pattern;
        if (matcher.literal_) matcher.finder_ = std::make_shared<const LiteralFinder>(*matcher.literal_, false);
        if (required && windows && !matcher.pure_literal_) {
            matcher.literal_starts_matches_ = required->prefix;
            if (required->suffix && !required->prefix) {
                auto suffix = Regex::compile("(?:" + source + ")\\z", regex_options);
                if (suffix.has_value()) matcher.suffix_regex_ = std::move(suffix).value();
            }
        }
    } else if (auto required = find_required_literal(pattern)) {
        matcher.folded_literal_ = folded_piece(required->text);
        if (matcher.folded_literal_) {
            matcher.finder_ = std::make_shared<const LiteralFinder>(*matcher.folded_literal_, true);
            const bool ascii = std::none_of(pattern.begin(), pattern.end(),
                                            [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
            if (plain && ascii && !options.multiline && required->text == pattern) {
                std::string lowered(pattern);
                std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
                matcher.plain_folded_offset_ = lowered.find(*matcher.folded_literal_);
                matcher.plain_folded_ = std::move(lowered);
            }
        }
    }
    if (windows && !matcher.pure_literal_ && !matcher.suffix_regex_ && !matcher.literal_starts_matches_ &&
        ends_at_line_end(pattern)) {
        // Every match ends where its line does: the engine runs back from each line's end.
        auto line_end = Regex::compile("(?:" + source + ")\\z", regex_options);
        if (line_end.has_value()) matcher.line_end_regex_ = std::move(line_end).value();
    }
    if (windows && !matcher.pure_literal_) {
        regex_options.never_newline = true;
        auto window = Regex::compile(source, regex_options);
        if (window.has_value()) matcher.window_regex_ = std::move(window).value();
    }
    return matcher;
}

std::optional<Span> LineMatcher::first_match(std::string_view text) const {
    auto m = regex_.search(text);
    if (!m) return std::nullopt;
    return m->span();
}

SearchOutcome FileSearcher::search_bytes(std::string_view bytes, const LineMatcher& matcher, SearchSink& sink) {
    if (std::memchr(bytes.data(), '\0', std::min(bytes.size(), binary_window_)) != nullptr) return SearchOutcome::Binary;
    BufferSearch(bytes, matcher, sink, context_, match_start_wanted_, line_numbers_wanted_).run();
    return SearchOutcome::Searched;
}

mivo::Result<SearchOutcome, int> FileSearcher::search_fd(int fd, const LineMatcher& matcher, SearchSink& sink) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return mivo::fail(errno);
    if (!S_ISREG(st.st_mode)) return SearchOutcome::NotRegular;
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes_) return SearchOutcome::TooLarge;
    // One byte past the cap tells a file that grew past it.
    const std::size_t room = max_bytes_ + 1;
    std::size_t used = 0;
    for (;;) {
        if (used == buffer_.size()) {
            if (buffer_.size() >= room) break;
            const std::size_t want = std::max<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 4096);
            buffer_.resize(std::min(room, std::max(want, buffer_.size() * 2)));
        }
        const ssize_t n = ::read(fd, buffer_.data() + used, std::min(buffer_.size(), room) - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return mivo::fail(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used >= room) break;
    }
    if (used > max_bytes_) return SearchOutcome::TooLarge;
    return search_bytes(std::string_view(buffer_.data(), used), matcher, sink);
}

}  // namespace platform::search
