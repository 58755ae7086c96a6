/*
 * Searches files under a folder for a regex on several threads and shapes the hits into JSON. The
 * input is first checked and turned into one Call; a parallel walk then gives each thread its own
 * Visitor, which searches a file through a HitSink and appends the file's hits to the shared state
 * under a mutex. Once the walk is over, the answer is sorted, cut to the requested size and marked
 * if partial. The shared stop flag, deadline and stored-record counter let one thread end the work
 * of the others.
 */
#include "agent_tools/fs/grep.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "agent_tools/fs/search.hpp"
#include "grep_collector.hpp"
#include "platform/fs/glob.hpp"
#include "platform/fs/unique_fd.hpp"
#include "tool_support.hpp"

namespace agent_tools::fs {

namespace grep {

using platform::search::ContextKind;
using platform::search::FoundLines;

constexpr std::size_t kLineChars = 300;
// Larger than the single-line limit because a multiline hit can span several lines.
constexpr std::size_t kMultilineChars = 1200;

// Returns the full length for text made up entirely of these characters.
std::size_t leading_blanks(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && (text[n] == ' ' || text[n] == '\t' || text[n] == '\n' || text[n] == '\f' || text[n] == '\r'))
        ++n;
    return n;
}

// Takes one match and returns whether to go on with this file. It counts first and stores
// afterwards, so the count may exceed the number of records. Files mode stops after one match,
// since it needs just the file's name, and count mode goes on without building text.
bool HitSink::matched(const FoundLines& found) {
    // The clock is read on a file's first match and every 64th after it: counting stays cheap
    // on files with many matches, and a long file still stops soon after the deadline.
    if (count_ % 64 == 0 && state_.past_deadline()) return false;
    if (state_.stop.load(std::memory_order_relaxed)) return false;
    ++count_;
    // Cleared for each match and set again once its record is stored. Otherwise the lines after a
    // dropped match would be added to the previous record.
    collecting_after_ = false;
    // Outside content mode there are no context lines to carry.
    if (state_.mode == OutputMode::Files) return false;
    if (state_.mode == OutputMode::Count) return true;
    // Taken before the caps are checked, so the lines before a dropped match do not end up on the
    // next one.
    std::vector<std::string> before = std::move(pending_before_);
    // A moved-from vector has an unspecified state; clearing makes it certainly empty.
    pending_before_.clear();
    // The file is still counted to its end. With a cap of 200, match 201 raises the total but
    // keeps no text.
    if (records_.size() >= state_.per_file_cap) return true;
    // fetch_add returns the old value: with a cap of 3, the first three records see 0, 1 and 2 and
    // are kept, while the fourth sees 3 and stops the search for all threads. Relaxed order is
    // enough because the counter and flag guard no other data; the records are handed over under
    // the mutex.
    if (state_.stored_total.fetch_add(1, std::memory_order_relaxed) >= state_.stored_cap) {
        state_.stop.store(true, std::memory_order_relaxed);
        return false;
    }
    std::string text;
    if (state_.multiline) {
        text = search::clip_line(found.text, kMultilineChars, false, 0);
    } else {
        // match_start counts from the start of the raw line, so the indentation is subtracted to
        // get the position in the trimmed text: start 8 with 4 blanks gives 4. A match that begins
        // inside the blanks gives 0, because the unsigned subtraction would wrap.
        const std::size_t trimmed = leading_blanks(found.text);
        text = search::clip_line(found.text, kLineChars, true,
                                 found.match_start > trimmed ? found.match_start - trimmed : 0);
    }
    records_.push_back({found.line_number, std::move(text), std::move(before), {}});
    collecting_after_ = true;
    return true;
}

// Lines before a match arrive ahead of it and wait in pending_before_; lines after it go straight
// to the last stored record.
void HitSink::context(ContextKind kind, std::uint64_t, std::string_view line) {
    std::string text = search::clip_line(line, kLineChars, false, 0);
    if (kind == ContextKind::Before)
        pending_before_.push_back(std::move(text));
    else if (collecting_after_ && !records_.empty())
        records_.back().after.push_back(std::move(text));
}

}  // namespace grep

namespace {

using nlohmann::json;
using grep::OutputMode;

// The maxima here are repeated as plain numbers in GrepTool::input_schema, so change both
// together.
constexpr std::uint64_t kMaxContext = 5;
constexpr std::uint64_t kDefaultResults = 200;
constexpr std::uint64_t kMaxResults = 1000;
constexpr std::uint64_t kDefaultTimeoutMs = 20000;
constexpr std::uint64_t kMaxTimeoutMs = 25000;

// A checked search request. It is read by the walker threads at the same time, so it must not
// change once the walk starts. A null overrides means no glob filter, and an empty types means no
// type filter.
struct Call {
    platform::search::LineMatcher matcher;
    search::SearchFolder where;
    bool hidden = false;
    std::size_t context = 0;
    std::uint64_t max_results = kDefaultResults;
    std::uint64_t timeout_ms = kDefaultTimeoutMs;
    OutputMode mode = OutputMode::Content;
    bool multiline = false;
    std::shared_ptr<const platform::fs::IgnoreRules> overrides = nullptr;
    std::optional<platform::fs::GlobSet> types = std::nullopt;
};

// Does the checking before any file is searched, so bad input costs no walk. Wrong types and
// unknown names are errors, but numbers out of range are pulled into range.
mivo::Result<Call, ToolError> read_call(const json& input, const agent_sandbox::PathGuard& guard) {
    const json* pattern = support::member(input, "pattern");
    if (pattern == nullptr || !pattern->is_string() || pattern->get_ref<const std::string&>().empty())
        return mivo::fail(ToolError::validation("`pattern` must be a non-empty string"));
    MIVO_TRY(auto where, search::resolve_search_dir(guard, input));
    MIVO_TRY(const bool case_insensitive, search::bool_arg(input, "case_insensitive"));
    MIVO_TRY(const bool multiline, search::bool_arg(input, "multiline"));
    MIVO_TRY(const bool hidden, search::bool_arg(input, "hidden"));
    MIVO_TRY(auto context, search::uint_arg(input, "context"));
    MIVO_TRY(auto max_results, search::uint_arg(input, "max_results"));
    MIVO_TRY(auto timeout, search::uint_arg(input, "timeoutMs"));

    OutputMode mode = OutputMode::Content;
    // An absent or non-string value keeps content mode; an unknown string is refused.
    if (const json* m = support::member(input, "output_mode"); m != nullptr && m->is_string()) {
        const auto& text = m->get_ref<const std::string&>();
        if (text == "content") mode = OutputMode::Content;
        else if (text == "files") mode = OutputMode::Files;
        else if (text == "count") mode = OutputMode::Count;
        else
            return mivo::fail(ToolError::validation(
                fmt::format("`output_mode` must be content, files or count (got `{}`)", text)));
    }
    MIVO_TRY(auto type_names, search::strings_arg(input, "type"));
    // The globs of several types are merged into one list, so a file passes if it fits any of the
    // named types.
    std::vector<std::string> type_globs;
    for (const std::string& name : type_names) {
        auto globs = search::globs_for_type(name);
        if (!globs)
            return mivo::fail(ToolError::validation(
                fmt::format("unknown `type` `{}`; known types: {}", name, search::kKnownTypes)));
        for (std::string_view glob : *globs) type_globs.emplace_back(glob);
    }
    MIVO_TRY(auto globs, search::strings_arg(input, "glob"));

    auto matcher = platform::search::LineMatcher::compile(pattern->get_ref<const std::string&>(),
                                                          {.case_insensitive = case_insensitive, .multiline = multiline});
    if (!matcher.has_value()) {
        std::string text = std::move(matcher).error();
        // Adds advice when the pattern was refused over a line break and multiline was off, so the
        // caller can correct the next call.
        if (!multiline && (text.find("line terminator") != std::string::npos || text.find("\\n") != std::string::npos))
            text += "\nhint: set multiline=true to match across lines";
        return mivo::fail(ToolError::validation(std::move(text)));
    }
    Call call{.matcher = std::move(matcher).value(), .where = std::move(where)};
    call.hidden = hidden;
    // Context 9 becomes 5 here, and below max_results 0 becomes 1 and 5000 becomes 1000.
    call.context = static_cast<std::size_t>(std::min(context.value_or(0), kMaxContext));
    call.max_results = std::clamp<std::uint64_t>(max_results.value_or(kDefaultResults), 1, kMaxResults);
    // Has no lower bound: 0 stays 0, and run_search checks the deadline before it starts a walk.
    call.timeout_ms = std::min(timeout.value_or(kDefaultTimeoutMs), kMaxTimeoutMs);
    call.mode = mode;
    call.multiline = multiline;
    if (!globs.empty()) {
        // These globs go to the walker as rules, whereas the type globs are kept apart and tested
        // against the bare file name by the Visitor. A file has to satisfy both filters.
        auto rules = platform::fs::override_rules(globs);
        if (!rules.has_value()) {
            const auto& error = rules.error();
            return mivo::fail(ToolError::validation(fmt::format("bad glob `{}`: {}", error.pattern, error.reason)));
        }
        call.overrides = std::move(rules).value();
    }
    if (!type_globs.empty()) {
        auto set = platform::fs::GlobSet::compile(type_globs);
        if (!set.has_value()) return mivo::fail(ToolError::validation(platform::fs::message(set.error())));
        call.types = std::move(set).value();
    }
    return call;
}

// Searches the files of one walker thread.
class Visitor {
public:
    // Keeps references to the call, state and prefix, so these must outlive the walk. The matcher
    // is copied so that threads do not share one object, and context lines are requested in
    // content mode alone.
    Visitor(const Call& call, grep::SharedState& state, const GrepSettings& settings, const std::string& prefix)
        : call_(call),
          state_(state),
          prefix_(prefix),
          matcher_(call.matcher.own_copy()),
          searcher_(static_cast<std::size_t>(settings.max_file_bytes),
                    call.mode == OutputMode::Content ? call.context : 0) {
        // Match positions and line numbers appear just in content records, so the other modes skip
        // that work.
        searcher_.set_match_start_wanted(call.mode == OutputMode::Content);
        searcher_.set_line_numbers_wanted(call.mode == OutputMode::Content);
    }

    // Quit ends the walk for this thread, and Continue moves on to the next entry. A file that
    // cannot be opened or searched is passed over without an error in the answer.
    platform::fs::WalkAction operator()(const platform::fs::WalkEntry& entry) {
        using platform::fs::WalkAction;
        if (state_.stop.load(std::memory_order_relaxed)) return WalkAction::Quit;
        if (state_.past_deadline()) return WalkAction::Quit;
        if (entry.type != platform::fs::FileType::Regular) return WalkAction::Continue;
        if (call_.types && !call_.types->matches_any(entry.name)) return WalkAction::Continue;
        // openat needs a terminating null, which the entry's name need not have; the member string
        // is reused to save allocations.
        name_.assign(entry.name);
        // Opened relative to the directory descriptor. The entry may have changed since the walker
        // saw it: O_NOFOLLOW refuses a symlink now in its place, and O_NONBLOCK keeps a FIFO from
        // blocking the thread.
        platform::fs::UniqueFd fd(::openat(entry.dir_fd, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) return WalkAction::Continue;
        grep::HitSink sink(state_, matcher_);
        auto outcome = searcher_.search_fd(fd.get(), matcher_, sink);
        if (!outcome.has_value() || *outcome != platform::search::SearchOutcome::Searched || sink.count() == 0)
            return WalkAction::Continue;
        // The path is put together only for files with hits, so the others cost no string work.
        grep::FileHits hits{search::root_relative(prefix_, entry.relative), std::move(sink.records()), sink.count()};
        // Held for one append per matching file, not during the search itself.
        std::lock_guard lock(state_.mutex);
        state_.files.push_back(std::move(hits));
        return WalkAction::Continue;
    }

private:
    const Call& call_;
    grep::SharedState& state_;
    const std::string& prefix_;
    platform::search::LineMatcher matcher_;
    platform::search::FileSearcher searcher_;
    std::string name_;
};

// Reads and reorders the shared files without locking, so it must run after the walker threads
// have finished.
json answer(const Call& call, grep::SharedState& state) {
    std::vector<grep::FileHits>& files = state.files;
    // Threads add files in whatever order they finish; sorting by path makes the order repeatable.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    std::uint64_t total = 0;
    for (auto& file : files) {
        std::stable_sort(file.matches.begin(), file.matches.end(),
                         [](const auto& a, const auto& b) { return a.line < b.line; });
        // Sums the counts, not the stored records, so matches without a record are included.
        total += file.count;
    }
    const bool stopped = state.stop.load();
    const bool timed_out = state.timed_out.load();
    const std::size_t shown_files = static_cast<std::size_t>(std::min<std::uint64_t>(files.size(), call.max_results));
    json out;
    bool truncated = false;
    switch (call.mode) {
        case OutputMode::Files: {
            json list = json::array();
            for (std::size_t i = 0; i < shown_files; ++i) list.push_back(search::cap_path(files[i].path));
            out = {{"files", std::move(list)}, {"totalFiles", files.size()}};
            // With 250 matching files and a limit of 200, the list holds 200, totalFiles says 250
            // and truncated is true.
            truncated = files.size() > call.max_results || stopped;
            break;
        }
        case OutputMode::Count: {
            json list = json::array();
            for (std::size_t i = 0; i < shown_files; ++i)
                list.push_back({{"file", search::cap_path(files[i].path)}, {"count", files[i].count}});
            out = {{"counts", std::move(list)}, {"totalMatches", total}, {"totalFiles", files.size()}};
            truncated = files.size() > call.max_results || stopped;
            break;
        }
        case OutputMode::Content: {
            json list = json::array();
            for (const auto& file : files) {
                for (const auto& rec : file.matches) {
                    if (list.size() >= call.max_results) break;
                    json entry = {{"file", search::cap_path(file.path)}, {"line", rec.line}, {"content", rec.text}};
                    if (!rec.before.empty()) entry["before"] = rec.before;
                    if (!rec.after.empty()) entry["after"] = rec.after;
                    list.push_back(std::move(entry));
                }
                // The inner break leaves just one file's matches; this one ends the loop over
                // files.
                if (list.size() >= call.max_results) break;
            }
            // Must come before the next statement, which moves the list away. With 500 matches and
            // 200 shown it is true; an early stop also makes it true, because unseen files may
            // hold more.
            truncated = total > list.size() || stopped;
            out = {{"matches", std::move(list)}, {"totalMatches", total}, {"filesMatched", files.size()}};
            break;
        }
    }
    out["truncated"] = truncated;
    if (timed_out) out["timedOut"] = true;
    // After an early stop some files were not searched to the end, so the totals may be too small.
    if (stopped) out["totalIsLowerBound"] = true;
    if (truncated)
        out["hint"] = timed_out ? "search timed out; results are partial. Narrow with glob/type/dir."
                      : stopped ? "too many matches; results are partial. Narrow with glob/type/dir."
                                : "more results exist than shown; narrow with glob/type/dir or a more specific pattern";
    return out;
}

// Owns the shared state for one search. The visitors refer to locals here, so this relies on
// walk_parallel returning after its threads are done.
ToolOutput run_search(const Call& call, const GrepSettings& settings) {
    grep::SharedState state;
    state.deadline = grep::Clock::now() + std::chrono::milliseconds(call.timeout_ms);
    state.mode = call.mode;
    state.multiline = call.multiline;
    // One file never needs more records than the whole answer may show.
    state.per_file_cap = call.max_results;
    state.stored_cap = settings.stored_cap;
    if (!state.past_deadline()) {
        auto walk = search::walker_builder(call.where, call.hidden);
        walk.overrides = call.overrides;
        // A thread setting of 0 means the search module's own count is used.
        walk.threads = settings.threads != 0 ? settings.threads : search::thread_count();
        const std::string prefix = search::folder_prefix(call.where.folder, call.where.root);
        platform::fs::walk_parallel(walk, [&]() -> platform::fs::WalkVisitor {
            // The shared_ptr lets the returned callable be copied while the copies keep using the
            // same Visitor.
            auto visitor = std::make_shared<Visitor>(call, state, settings, prefix);
            return [visitor](const platform::fs::WalkEntry& entry) { return (*visitor)(entry); };
        });
    }
    return answer(call, state);
}

// Describes the two shapes that strings_arg accepts: a string or an array of strings.
json one_or_many(std::string description) {
    return {{"description", std::move(description)},
            {"oneOf", json::array({{{"type", "string"}}, {{"type", "array"}, {"items", {{"type", "string"}}}}})}};
}

}  // namespace

std::string_view GrepTool::description() const {
    return "Search for a regex pattern in files (parallel, respects .gitignore, skips binary and >5MB files). Narrow "
           "with `glob`, `type` or `dir`; `output_mode` is content (default), files or count.";
}

json GrepTool::input_schema() const {
    return {{"type", "object"},
            {"required", {"pattern"}},
            {"additionalProperties", false},
            {"properties",
             {{"pattern", {{"type", "string"}}},
              {"dir", {{"type", "string"}}},
              {"glob", one_or_many("Glob or array of globs; prefix with ! to exclude")},
              {"type", one_or_many("File type: rs, ts, tsx, js, py, go, md, json, toml, yaml, css, html (or an array)")},
              {"case_insensitive", {{"type", "boolean"}}},
              {"context", {{"type", "integer"}, {"minimum", 0}, {"maximum", 5}}},
              {"output_mode", {{"type", "string"}, {"enum", {"content", "files", "count"}}}},
              {"max_results", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}}},
              {"multiline", {{"type", "boolean"}}},
              {"hidden", {{"type", "boolean"}}},
              {"timeoutMs", {{"type", "integer"}, {"minimum", 0}, {"maximum", 25000}}}}}};
}

boost::asio::awaitable<ToolOutput> GrepTool::execute(json input, std::optional<agent_sandbox::PathGuard> guard,
                                                     ToolCallContext context) const {
    // Without a guard there is no root to resolve the folder against, so the call fails at once.
    if (!guard) co_return mivo::fail(support::workspace_required());
    auto call = read_call(input, *guard);
    if (!call.has_value()) co_return mivo::fail(std::move(call).error());
    // The task owns its call and a copy of the settings, so it needs neither the JSON input nor
    // this tool while it runs.
    auto work = [call = std::move(call).value(), settings = settings_] { return run_search(call, settings); };
    co_return co_await search::blocking(context, std::move(work));
}

}  // namespace agent_tools::fs
