#include "desktop/workspace_search.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "desktop/app_state.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/fs/walker.hpp"
#include "platform/regex/regex.hpp"
#include "platform/search/searcher.hpp"
#include "platform/text/utf8.hpp"

namespace desktop::workspace_search {
namespace {

using boost::asio::awaitable;
namespace text = platform::text;
using platform::regex::Span;

constexpr std::int64_t kMaxProgram = 10 * 1024 * 1024;
// The engine may step through the whole program at each place it tries, and a pattern that
// matches empty is tried at every character: a program of at most this many instructions
// (about 256 KiB; the engine's own limit is 10 MiB) keeps each try short. Ordinary patterns
// need far fewer: \w+ 1,400, \w{1,20} (Unicode classes) 27,700.
constexpr std::size_t kMaxProgramInstructions = 32 * 1024;
// Lines and regex runs between two looks at the clock.
constexpr std::uint32_t kClockEvery = 64;
constexpr std::size_t kMaxFileBytes = 2 * 1024 * 1024;
constexpr std::size_t kBinaryWindow = 8192;
constexpr std::size_t kContextChars = 40;
constexpr std::size_t kWindowChars = 220;
constexpr std::string_view kCut = "\u2026";

// One walker thread per processor this process may run on, up to 12: past that the walk and the
// reads set the pace, not the matching.
std::size_t default_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 4;
    return std::clamp<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&set)), 1, 12);
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_ascii_word(unsigned char b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
}

// Characters of s[from, to) (the line is valid UTF-8 when its file is kept at all).
std::size_t chars_between(std::string_view s, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t i = from; i < to; ++i) n += !is_continuation(s[i]);
    return n;
}

bool is_word_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) return is_ascii_word(b);
    return platform::regex::is_word_char(text::decode_char(s, pos).code_point);
}

bool is_word_before(std::string_view s, std::size_t pos) {
    if (pos == 0) return false;
    const auto b = static_cast<unsigned char>(s[pos - 1]);
    if (b < 0x80) return is_ascii_word(b);
    return platform::regex::is_word_char(text::decode_char_before(s, pos).code_point);
}

// The Unicode word boundary "\b": exactly one of the characters around `pos` is a word character.
bool is_boundary(std::string_view s, std::size_t pos) { return is_word_before(s, pos) != is_word_at(s, pos); }

// What the previous match of a line left counted, so that a line with many matches is walked
// once from its start rather than once for each match.
struct LineCursor {
    bool lead_known = false;
    std::size_t lead_chars = 0;  // the line's leading white space
    std::size_t lead_bytes = 0;
    std::size_t at_bytes = 0;  // `at_chars` characters lie before this offset
    std::size_t at_chars = 0;
};

SearchMatch locate_from(std::string_view line, std::size_t begin, std::size_t end, LineCursor& cursor,
                        std::string& previews) {
    if (!cursor.lead_known) {
        std::size_t i = 0;
        while (i < line.size()) {
            const auto b = static_cast<unsigned char>(line[i]);
            if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
                ++i;
            } else if (b < 0x80) {
                break;
            } else {
                const auto c = text::decode_char(line, i);
                if (!text::is_white_space(c.code_point)) break;
                i += c.length;
            }
            ++cursor.lead_chars;
        }
        cursor.lead_bytes = i;
        cursor.lead_known = true;
    }
    if (begin < cursor.at_bytes) cursor.at_bytes = cursor.at_chars = 0;
    const std::size_t before = cursor.at_chars + chars_between(line, cursor.at_bytes, begin);
    const std::size_t length = chars_between(line, begin, end);
    cursor.at_bytes = end;
    cursor.at_chars = before + length;
    // The leading white space, but not past the match.
    std::size_t lead = cursor.lead_chars, lead_bytes = cursor.lead_bytes;
    if (begin < lead_bytes) {
        lead = before;
        lead_bytes = begin;
    }
    std::size_t start = lead, start_bytes = lead_bytes;
    if (before - lead > kContextChars) {
        start = before - kContextChars;
        start_bytes = begin;
        for (std::size_t k = 0; k < kContextChars && start_bytes > 0; ++k) {
            do --start_bytes;
            while (start_bytes > 0 && is_continuation(line[start_bytes]));
        }
    }
    // At most the window's characters from the start.
    std::size_t end_bytes = line.size(), shown = 0;
    for (std::size_t i = start_bytes; i < line.size(); ++i) {
        if (is_continuation(line[i])) continue;
        if (shown == kWindowChars) {
            end_bytes = i;
            break;
        }
        ++shown;
    }
    const bool cut_front = start > lead;
    const bool cut_back = end_bytes < line.size();
    SearchMatch out;
    out.column = static_cast<std::uint32_t>(before + 1);
    out.length = static_cast<std::uint32_t>(length);
    out.preview_at = static_cast<std::uint32_t>(previews.size());
    if (cut_front) previews.append(kCut);
    previews.append(line.substr(start_bytes, end_bytes - start_bytes));
    if (cut_back) previews.append(kCut);
    out.preview_bytes = static_cast<std::uint32_t>(previews.size() - out.preview_at);
    const std::size_t preview_chars = shown + cut_front + cut_back;
    const std::size_t preview_start = before - start + (cut_front ? 1 : 0);
    out.preview_start = static_cast<std::uint32_t>(preview_start);
    out.preview_length =
        static_cast<std::uint32_t>(preview_chars > preview_start ? std::min(length, preview_chars - preview_start) : 0);
    return out;
}

// A plain query as a pattern: itself when no character in it has a meaning in the pattern
// syntax, else `escaped`.
const std::string& plain_pattern(const std::string& query, const std::string& escaped) {
    for (const char c : query) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || std::strchr("\\.+*?()|[]{}^$", c) != nullptr) return escaped;
    }
    return query;
}

// The budget every walker thread takes from, under one lock; each thread keeps its own files.
struct Shared {
    const SearchLimits& limits;
    std::chrono::steady_clock::time_point deadline;
    std::mutex mutex;
    std::uint32_t total_matches = 0;
    std::size_t files = 0;
    bool limit_hit = false;
    std::atomic<std::uint32_t> too_large{0};  // files past kMaxFileBytes, not searched
    std::atomic<bool> stop{false};
    std::atomic<bool> timed_out{false};

    // Whether the search is over: stopped already, or now past its deadline (which stops it).
    bool over() {
        if (stop.load(std::memory_order_relaxed)) return true;
        if (std::chrono::steady_clock::now() < deadline) return false;
        timed_out.store(true, std::memory_order_relaxed);
        stop.store(true, std::memory_order_relaxed);
        return true;
    }
};

// How the matches within one line are found.
struct LineFinder {
    platform::regex::Regex regex;  // the search's pattern
    // Not empty: the query is plain text matched case-sensitively, found without the regex
    // (with `whole_word`, only where a word boundary stands at both of its ends).
    std::string literal;
    bool whole_word = false;
    // Not empty: text every match of the regex holds (case-sensitive), so a line's rest
    // without it holds no more matches.
    std::string required;
};

// One file's matches, line by line.
class FileCollector final : public platform::search::SearchSink {
public:
    FileCollector(const LineFinder& finder, std::size_t cap, Shared& shared)
        : finder_(finder), cap_(cap), shared_(shared) {}

    bool matched(const platform::search::FoundLines& found) override {
        if (first_known_) return add_line(found.line_number, found.text, found.match_start);
        // The line search saw a final "\r" that the matching here leaves out: there the two
        // can differ.
        if (spans_known_ && found.match_end != std::string_view::npos && found.match_start < found.match_end &&
            !found.text.ends_with('\r'))
            return add_line(found.line_number, found.text, 0, Span{found.match_start, found.match_end});
        return add_line(found.line_number, found.text);
    }
    // The line search reports where the literal first stands in each line (it found it there).
    void set_first_known(bool known) { first_known_ = known; }
    // The line search's pattern finds what the regex does (no whole-word wrapper), so the first
    // match it reports whole is the regex's first match in the line.
    void set_spans_known(bool known) { spans_known_ = known; }
    void context(platform::search::ContextKind, std::uint64_t, std::string_view) override {}

    // False once the cap is reached or the search is over. `from`: no match starts before it;
    // `first`: the regex's first match in the line, found already.
    bool add_line(std::uint64_t number, std::string_view line, std::size_t from = 0,
                  std::optional<Span> first = std::nullopt) {
        if (!keep_going()) return false;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) return true;
        LineCursor cursor;
        if (const std::string& literal = finder_.literal; !literal.empty()) {
            for (std::size_t at = line.find(literal, from); at != std::string_view::npos;) {
                const std::size_t end = at + literal.size();
                if (finder_.whole_word && !(is_boundary(line, at) && is_boundary(line, end))) {
                    at = line.find(literal, at + 1);
                    continue;
                }
                if (!add_match(number, line, at, end, cursor)) return false;
                at = line.find(literal, end);
            }
            return true;
        }
        std::size_t pos = 0;
        if (first) {
            if (!add_match(number, line, first->begin, first->end, cursor)) return false;
            pos = first->end;
            if (!finder_.required.empty() && line.find(finder_.required, pos) == std::string_view::npos) return true;
        }
        // Left to right without overlap; an empty match yields nothing and the search moves on
        // by one character.
        while (pos <= line.size()) {
            if (!keep_going()) return false;
            const auto m = finder_.regex.search_span(line, pos);
            if (!m) break;
            if (m->begin == m->end) {
                pos = m->end < line.size() ? m->end + text::decode_char(line, m->end).length : m->end + 1;
                continue;
            }
            if (!add_match(number, line, m->begin, m->end, cursor)) return false;
            pos = m->end;
            if (!finder_.required.empty() && line.find(finder_.required, pos) == std::string_view::npos) break;
        }
        return true;
    }

    std::vector<SearchMatch>& matches() { return matches_; }
    void clear() {
        matches_.clear();
        previews_.clear();
    }
    // The first `at_most` matches and their previews in a file of their own, each exactly as
    // large (these keep their room for the next file).
    FileMatches take(std::string path, std::size_t at_most) {
        const std::size_t n = std::min(at_most, matches_.size());
        FileMatches out{std::move(path), {matches_.begin(), matches_.begin() + static_cast<std::ptrdiff_t>(n)}, {}};
        if (n > 0) out.previews.assign(previews_, 0, matches_[n - 1].preview_at + matches_[n - 1].preview_bytes);
        clear();
        return out;
    }

private:
    // One look at the clock every kClockEvery calls: a line or regex run takes a fraction of a
    // microsecond mostly, but up to a millisecond with the largest programs.
    bool keep_going() { return ++work_ % kClockEvery != 0 || !shared_.over(); }

    bool add_match(std::uint64_t number, std::string_view line, std::size_t begin, std::size_t end,
                   LineCursor& cursor) {
        SearchMatch match = locate_from(line, begin, end, cursor, previews_);
        match.line = static_cast<std::uint32_t>(number);
        matches_.push_back(match);
        return matches_.size() < cap_;
    }

    const LineFinder& finder_;
    std::size_t cap_;
    Shared& shared_;
    std::uint32_t work_ = 0;
    bool first_known_ = false;
    bool spans_known_ = false;
    std::vector<SearchMatch> matches_;
    std::string previews_;  // the previews of `matches_`
};

struct Compiled {
    LineFinder finder;
    std::optional<platform::search::LineMatcher> prefilter;  // none: every line is tried
    std::optional<platform::fs::GlobSet> include;
    std::optional<platform::fs::GlobSet> exclude;
};

class Visitor {
public:
    Visitor(const Compiled& compiled, Shared& shared)
        : compiled_(compiled),
          shared_(shared),
          finder_{compiled.finder.regex.own_copy(), compiled.finder.literal, compiled.finder.whole_word,
                  compiled.finder.required},
          prefilter_(compiled.prefilter ? std::optional(compiled.prefilter->own_copy()) : std::nullopt),
          searcher_(kMaxFileBytes, 0),
          collector_(finder_, shared.limits.max_matches, shared) {
        // Where the line search finds a pure literal, it knows the first place of the plain
        // query in the line for free; anything else it would find with the regex a second time.
        const bool first_known = prefilter_ && prefilter_->is_literal() && !finder_.literal.empty();
        searcher_.set_match_start_wanted(first_known);
        collector_.set_first_known(first_known);
        collector_.set_spans_known(prefilter_ && finder_.literal.empty() && !finder_.whole_word);
        searcher_.set_binary_window(kBinaryWindow);
    }

    platform::fs::WalkAction operator()(const platform::fs::WalkEntry& entry) {
        using platform::fs::WalkAction;
        if (shared_.over()) return WalkAction::Quit;
        if (entry.type != platform::fs::FileType::Regular) return WalkAction::Continue;
        std::string path = text::lossy_utf8(entry.relative);
        if (compiled_.include && !compiled_.include->matches_any(path)) return WalkAction::Continue;
        if (compiled_.exclude && compiled_.exclude->matches_any(path)) return WalkAction::Continue;
        if (!read(entry)) return WalkAction::Continue;
        const std::string_view bytes = bytes_;
        collector_.clear();
        if (prefilter_) {
            // It looks for a NUL itself.
            if (searcher_.search_bytes(bytes, *prefilter_, collector_) == platform::search::SearchOutcome::Binary)
                return WalkAction::Continue;
        } else {
            if (std::memchr(bytes.data(), '\0', std::min(bytes.size(), kBinaryWindow)) != nullptr)
                return WalkAction::Continue;
            every_line(bytes);
        }
        if (collector_.matches().empty() || !text::is_valid_utf8(bytes)) return WalkAction::Continue;
        return add(std::move(path)) ? WalkAction::Continue : WalkAction::Quit;
    }

    std::vector<FileMatches> take_files() { return std::move(files_); }

private:
    bool read(const platform::fs::WalkEntry& entry) {
        name_.assign(entry.name);
        platform::fs::UniqueFd fd(::openat(entry.dir_fd, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) return false;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return too_large();
        // One buffer for the thread's files, never cleared (zeroing 2 MiB a file costs more
        // than reading it); one byte past the cap tells a file that grew past it.
        if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kMaxFileBytes + 1);
        std::size_t used = 0;
        while (used < kMaxFileBytes + 1) {
            const ssize_t n = ::read(fd.get(), buffer_.get() + used, kMaxFileBytes + 1 - used);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) break;
            used += static_cast<std::size_t>(n);
        }
        if (used > kMaxFileBytes) return too_large();
        bytes_ = std::string_view(buffer_.get(), used);
        return true;
    }

    bool too_large() {
        shared_.too_large.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    void every_line(std::string_view bytes) {
        std::uint64_t number = 0;
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            std::size_t end = bytes.find('\n', pos);
            if (end == std::string_view::npos) end = bytes.size();
            if (!collector_.add_line(++number, bytes.substr(pos, end - pos))) return;
            pos = end + 1;
        }
    }

    // Takes what the budget leaves; false when the search is over.
    bool add(std::string path) {
        bool go_on;
        std::size_t taken = collector_.matches().size();
        {
            std::lock_guard lock(shared_.mutex);
            if (shared_.stop.load(std::memory_order_relaxed)) return false;
            const std::size_t room = shared_.limits.max_matches - shared_.total_matches;
            if (taken >= room) {
                taken = room;
                shared_.limit_hit = true;
            }
            shared_.total_matches += static_cast<std::uint32_t>(taken);
            if (++shared_.files >= shared_.limits.max_files) shared_.limit_hit = true;
            if (shared_.limit_hit) shared_.stop.store(true, std::memory_order_relaxed);
            go_on = !shared_.limit_hit;
        }
        files_.push_back(collector_.take(std::move(path), taken));
        return go_on;
    }

    const Compiled& compiled_;
    Shared& shared_;
    // This thread's own engines (a shared one serialises the threads on its lock).
    LineFinder finder_;
    std::optional<platform::search::LineMatcher> prefilter_;
    platform::search::FileSearcher searcher_;
    FileCollector collector_;
    std::unique_ptr<char[]> buffer_;
    std::string_view bytes_;  // the file read last, in buffer_
    std::string name_;
    std::vector<FileMatches> files_;  // in this thread's walk order
};

// Each walker thread's files sorted by path on a thread of its own (the sort of a large result
// would otherwise be a good part of the search), then merged in one pass into one vector (a
// pairwise merge moves every file once a round, each round into fresh memory). No path is
// walked twice, so the order is total.
std::vector<FileMatches> sorted_by_path(std::vector<std::vector<FileMatches>> runs) {
    constexpr std::size_t kSortAlone = 4096;  // fewer files: one thread sorts them all
    auto by_path = [](const FileMatches& a, const FileMatches& b) { return a.path < b.path; };
    auto sort_run = [&by_path](std::vector<FileMatches>& run) { std::sort(run.begin(), run.end(), by_path); };
    std::erase_if(runs, [](const std::vector<FileMatches>& run) { return run.empty(); });
    std::size_t total = 0;
    for (const auto& run : runs) total += run.size();
    std::vector<std::thread> sorters;
    for (std::size_t i = 1; i < runs.size(); ++i) {
        if (total >= kSortAlone && runs[i].size() > 1) {
            try {
                sorters.emplace_back([&sort_run, &run = runs[i]] { sort_run(run); });
                continue;
            } catch (const std::system_error&) {
                // No thread to be had: sorted here.
            }
        }
        sort_run(runs[i]);
    }
    if (!runs.empty()) sort_run(runs[0]);
    for (auto& sorter : sorters) sorter.join();
    if (runs.size() <= 1) return runs.empty() ? std::vector<FileMatches>() : std::move(runs.front());
    // The next file of each run, on a heap whose top is the least path.
    struct Head {
        std::vector<FileMatches>* run;
        std::size_t next;
        const std::string& path() const { return (*run)[next].path; }
    };
    std::vector<Head> heads;
    for (auto& run : runs) heads.push_back({&run, 0});
    auto after = [](const Head& a, const Head& b) { return b.path() < a.path(); };
    std::make_heap(heads.begin(), heads.end(), after);
    std::vector<FileMatches> out;
    out.reserve(total);
    while (!heads.empty()) {
        std::pop_heap(heads.begin(), heads.end(), after);
        Head& head = heads.back();
        out.push_back(std::move((*head.run)[head.next]));
        if (++head.next < head.run->size())
            std::push_heap(heads.begin(), heads.end(), after);
        else
            heads.pop_back();
    }
    return out;
}

awaitable<Reply> workspace_search_command(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto options, args.record<SearchOptions>("options", read_search_options));
    auto info = app.host->workspace().info();
    if (!info) co_return mivo::fail(reject(IpcError::from(info.error())));
    auto work = [root = info->path, options = std::move(options)] { return search(root, options); };
    try {
        auto found = co_await app.runtime.run_blocking(std::move(work));
        if (!found) co_return mivo::fail(reject(IpcError::internal(std::move(found).error())));
        co_return to_json(*found);
    } catch (const std::exception& e) {
        co_return mivo::fail(reject(IpcError::internal(e.what())));
    }
}

}  // namespace

mivo::Result<SearchOptions, std::string> read_search_options(const nlohmann::json& value) {
    SearchOptions out;
    static constexpr std::string_view kKeys[] = {"query", "caseSensitive", "wholeWord", "regex", "include", "exclude"};
    auto take = [&out](std::size_t index, const nlohmann::json& v) -> mivo::Result<void, std::string> {
        const bool text = index == 0 || index >= 4;
        if (text ? !v.is_string() : !v.is_boolean())
            return mivo::fail(fmt::format("invalid type: {}, expected a {}", v.type_name(), text ? "string" : "boolean"));
        switch (index) {
        case 0: out.query = v.get<std::string>(); break;
        case 1: out.case_sensitive = v.get<bool>(); break;
        case 2: out.whole_word = v.get<bool>(); break;
        case 3: out.regex = v.get<bool>(); break;
        case 4: out.include = v.get<std::string>(); break;
        default: out.exclude = v.get<std::string>(); break;
        }
        return {};
    };
    if (value.is_array()) {
        if (value.empty() || value.size() > 6)
            return mivo::fail(fmt::format("invalid length {}, expected struct SearchOptions with 6 elements", value.size()));
        for (std::size_t i = 0; i < value.size(); ++i) {
            MIVO_TRY_OK(take(i, value[i]));
        }
        return out;
    }
    if (!value.is_object()) return mivo::fail(fmt::format("invalid type: {}, expected struct SearchOptions", value.type_name()));
    if (!value.contains("query")) return mivo::fail(std::string("missing field `query`"));
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
        auto it = value.find(kKeys[i]);
        if (it != value.end()) {
            MIVO_TRY_OK(take(i, *it));
        }
    }
    return out;
}

mivo::Result<std::optional<platform::fs::GlobSet>, std::string> globs(std::string_view list) {
    std::vector<std::string> patterns;
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t end = list.find(',', pos);
        if (end == std::string_view::npos) end = list.size();
        std::string_view part = list.substr(pos, end - pos);
        pos = end + 1;
        while (!part.empty() && text::is_white_space(text::decode_char(part, 0).code_point))
            part.remove_prefix(text::decode_char(part, 0).length);
        while (!part.empty() && text::is_white_space(text::decode_char_before(part, part.size()).code_point))
            part.remove_suffix(text::decode_char_before(part, part.size()).length);
        if (part.empty()) continue;
        std::string_view pattern = part;
        while (pattern.starts_with("./")) pattern.remove_prefix(2);
        while (pattern.ends_with('/')) pattern.remove_suffix(1);
        std::vector<std::string> forms = {std::string(pattern), fmt::format("{}/**", pattern)};
        if (pattern.find('/') == std::string_view::npos) {
            forms.push_back(fmt::format("**/{}", pattern));
            forms.push_back(fmt::format("**/{}/**", pattern));
        }
        for (auto& form : forms) {
            auto glob = platform::fs::Glob::compile(form);
            if (!glob) return mivo::fail(fmt::format("\u201c{}\u201d is not a valid pattern: {}", part, platform::fs::message(glob.error())));
            patterns.push_back(std::move(form));
        }
    }
    if (patterns.empty()) return std::optional<platform::fs::GlobSet>();
    auto set = platform::fs::GlobSet::compile(patterns);
    if (!set) return mivo::fail(platform::fs::message(set.error()));
    return std::optional<platform::fs::GlobSet>(std::move(set).value());
}

SearchMatch locate(std::string_view line, std::size_t begin, std::size_t end, std::string& previews) {
    LineCursor cursor;
    return locate_from(line, begin, end, cursor, previews);
}

mivo::Result<SearchResult, std::string> search(const std::filesystem::path& root, const SearchOptions& options,
                                               const SearchLimits& limits) {
    if (options.query.empty()) return SearchResult{};
    const std::string unwrapped = options.regex ? options.query : platform::regex::escape(options.query);
    const std::string pattern = options.whole_word ? fmt::format("\\b(?:{})\\b", unwrapped) : unwrapped;
    platform::regex::RegexOptions regex_options;
    regex_options.case_insensitive = !options.case_sensitive;
    regex_options.unicode_classes = true;
    regex_options.max_memory = kMaxProgram;
    auto regex = platform::regex::Regex::compile(pattern, regex_options);
    if (!regex) return mivo::fail(fmt::format("That is not a valid regular expression: {}", regex.error().message));
    // In the engine's own words for a pattern past its limit.
    if (regex->program_size() > kMaxProgramInstructions)
        return mivo::fail(std::string("That is not a valid regular expression: pattern too large - compile failed"));
    MIVO_TRY(auto include, globs(options.include));
    MIVO_TRY(auto exclude, globs(options.exclude));
    // A line never holds a line feed, so a pattern that needs one finds nothing.
    if (pattern.find('\n') != std::string::npos) return SearchResult{};
    Compiled compiled{{std::move(regex).value(), {}, options.whole_word, {}}, std::nullopt, std::move(include),
                      std::move(exclude)};
    if (!options.regex && options.case_sensitive) compiled.finder.literal = options.query;
    // The prefilter only has to find every line that can match: the query without the
    // whole-word wrapper (the lines' own matching checks the boundaries), and plain text as
    // itself when nothing in it needs escaping, so that the line search sees a pure literal.
    const std::string& line_pattern = options.regex ? unwrapped : plain_pattern(options.query, unwrapped);
    auto prefilter = platform::search::LineMatcher::compile(line_pattern, {.case_insensitive = !options.case_sensitive});
    if (prefilter) {
        compiled.prefilter.emplace(std::move(prefilter).value());
        if (options.regex && compiled.prefilter->required_literal())
            compiled.finder.required = *compiled.prefilter->required_literal();
    } else if (prefilter.error().find("line terminator") != std::string::npos) {
        return SearchResult{};
    }

    std::error_code ec;
    const std::filesystem::path start = std::filesystem::canonical(root, ec);
    if (ec || !std::filesystem::is_directory(start, ec)) return SearchResult{};
    platform::fs::WalkSettings walk;
    walk.start = start;
    walk.ceiling = "/";
    walk.hidden = true;
    walk.filter = [](const platform::fs::WalkEntry& entry) { return entry.name != ".git"; };
    walk.threads = limits.threads != 0 ? limits.threads : default_threads();
    Shared shared{limits, std::chrono::steady_clock::now() + limits.time_limit, {}};
    std::mutex visitors_mutex;
    std::vector<std::shared_ptr<Visitor>> visitors;
    platform::fs::walk_parallel(walk, [&]() -> platform::fs::WalkVisitor {
        auto visitor = std::make_shared<Visitor>(compiled, shared);
        {
            std::lock_guard lock(visitors_mutex);
            visitors.push_back(visitor);
        }
        return [visitor](const platform::fs::WalkEntry& entry) { return (*visitor)(entry); };
    });
    if (shared.timed_out.load(std::memory_order_relaxed)) {
        return mivo::fail(fmt::format("The search took longer than {:g} seconds and was stopped. Try a narrower "
                                      "pattern, or include fewer files.",
                                      std::chrono::duration<double>(limits.time_limit).count()));
    }
    std::vector<std::vector<FileMatches>> runs;
    for (const auto& visitor : visitors) runs.push_back(visitor->take_files());
    visitors.clear();  // their buffers go now, before the sort
    SearchResult result;
    result.files = sorted_by_path(std::move(runs));
    result.total_matches = shared.total_matches;
    result.limit_hit = shared.limit_hit;
    result.large_files_skipped = shared.too_large.load(std::memory_order_relaxed);
    return result;
}

std::string to_json(const SearchResult& result) {
    // Written by hand: up to 10,000 matches, in the reply's fixed key order.
    std::string out = "{\"files\":[";
    auto text_value = [&out](std::string_view value) {
        out += nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    for (std::size_t f = 0; f < result.files.size(); ++f) {
        const auto& file = result.files[f];
        if (f > 0) out += ',';
        out += "{\"path\":";
        text_value(file.path);
        out += ",\"matches\":[";
        for (std::size_t m = 0; m < file.matches.size(); ++m) {
            const auto& match = file.matches[m];
            if (m > 0) out += ',';
            out += fmt::format("{{\"line\":{},\"column\":{},\"length\":{},\"preview\":", match.line, match.column,
                               match.length);
            text_value(file.preview(match));
            out += fmt::format(",\"previewStart\":{},\"previewLength\":{}}}", match.preview_start, match.preview_length);
        }
        out += "]}";
    }
    out += fmt::format("],\"totalMatches\":{},\"limitHit\":{}", result.total_matches, result.limit_hit);
    if (result.large_files_skipped > 0) out += fmt::format(",\"largeFilesSkipped\":{}", result.large_files_skipped);
    out += '}';
    return out;
}

}  // namespace desktop::workspace_search

namespace desktop {

void add_search_commands(Dispatcher& d) { d.add("workspace_search", workspace_search::workspace_search_command); }

}  // namespace desktop
