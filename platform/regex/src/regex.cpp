/*
 * Wraps RE2 and adds Unicode word boundaries on top of it. Regex::compile rewrites the pattern,
 * builds one or two engines and records how the engine's groups map to the user's; Program::find
 * then picks a match and Program::run turns it into a Match with the user's numbering. Searching,
 * replacing and whole-word lookup are loops over that search, and RegexSet asks one combined
 * engine first and confirms doubtful patterns one by one. Offsets are byte positions in the
 * searched text, and a loop that steps past an empty or rejected match moves by whole characters.
 */
#include "platform/regex/regex.hpp"

#include <algorithm>
#include <map>

#include <re2/re2.h>
#include <re2/set.h>

#include "platform/text/utf8.hpp"
#include "unicode_classes.hpp"

namespace platform::regex {
namespace {

// RE2 reports an empty text with a null data pointer the same as "no match" for a group, so
// searches always see a non-null pointer.
re2::StringPiece piece_of(std::string_view text) {
    // Static, because a Match keeps a view of this buffer after the call when the caller's text
    // had a null pointer.
    static constexpr char kEmpty[] = "";
    return text.data() == nullptr ? re2::StringPiece(kEmpty, 0) : re2::StringPiece(text.data(), text.size());
}

// The memory bound applies to each engine, so a Regex that keeps two may use it twice. multi_line
// and unicode_classes have no setting here; engine_pattern writes them into the pattern text.
RE2::Options engine_options(const RegexOptions& options) {
    RE2::Options out;
    out.set_log_errors(false);
    out.set_case_sensitive(!options.case_insensitive);
    out.set_dot_nl(options.dot_matches_newline);
    out.set_literal(options.literal);
    out.set_never_nl(options.never_newline);
    out.set_max_mem(options.max_memory);
    return out;
}

// The text the engine compiles. With unicode_classes, `boundaries` says how \\b is written.
EnginePattern engine_pattern(std::string_view pattern, const RegexOptions& options,
                             Boundaries boundaries = Boundaries::Keep) {
    EnginePattern out;
    // Literal text must reach the engine untouched: a class mapping or a "(?m)" prefix would be
    // searched for as characters.
    if (options.literal) {
        out.text = std::string(pattern);
        return out;
    }
    if (options.unicode_classes)
        out = rewrite_for_engine(pattern, boundaries);
    else
        out.text = std::string(pattern);
    // RE2's own line-mode option counts only in its POSIX syntax, so the flag goes into the text.
    // "(?m)" captures nothing, so group numbers do not shift.
    if (options.multi_line)
        out.text.insert(0, "(?m)");
    return out;
}

// Meaningful only for an engine that failed to compile. Any error but the size limit counts as an
// invalid pattern.
RegexError error_of(const RE2& re) {
    return RegexError{re.error_code() == RE2::ErrorPatternTooLarge ? RegexError::Kind::PatternTooLarge
                                                                   : RegexError::Kind::InvalidPattern,
                      re.error()};
}


// At the end of the text this returns pos + 1, which is past text.size(). The search loops run
// while pos <= text.size(), so this is what ends them after an empty match at the end.
std::size_t next_char(std::string_view text, std::size_t pos) {
    return pos < text.size() ? pos + text::decode_char(text, pos).length : pos + 1;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A reference made of digits alone is a number, anything else a name: "12" is group 12, "1a" is a
// group called "1a". Callers never pass an empty reference, which would otherwise read as group 0.
void append_group(std::string& out, const Match& match, std::string_view ref) {
    std::optional<std::string_view> value;
    if (ref.find_first_not_of("0123456789") == std::string_view::npos) {
        std::size_t index = 0;
        for (char c : ref) {
            index = index * 10 + static_cast<std::size_t>(c - '0');
            // With 3 groups in the match, "99999" stops at its first digit. An index equal to
            // group_count() passes here, but Match::group then finds nothing.
            if (index > match.group_count())
                return;  // no such group (and no overflow on long digit runs)
        }
        value = match.group(index);
    } else {
        value = match.group(ref);
    }
    if (value)
        out += *value;
}

}  // namespace

struct Match::Names {
    // Maps a name to the user's group number, not the engine's. The std::less<> comparison allows
    // lookup by string_view without building a string.
    std::map<std::string, int, std::less<>> index;
};

// Unicode word boundary at `pos`: exactly one of the characters around it is a word character.
bool is_unicode_boundary(std::string_view text, std::size_t pos) {
    // The text's ends count as non-word. In "été" (5 bytes) positions 0 and 5 are boundaries,
    // while 2, between "é" and "t", is not. `pos` must not exceed the text's size.
    const bool before = pos > 0 && is_word_char(text::decode_char_before(text, pos).code_point);
    const bool after = pos < text.size() && is_word_char(text::decode_char(text, pos).code_point);
    return before != after;
}

// Failed boundary checks tolerated in one search before it settles for the engine's ASCII \\b;
// bounds the rescans a pattern like \\b.*\\b could cause on a long line.
constexpr int kBoundaryRetries = 16;

// A pattern whose \\b must hold in Unicode terms runs as two programs with the same groups:
// `re` with the \\b left out (it finds every candidate, whatever the boundaries) and `re_ascii`
// with the engine's ASCII \\b kept. Both mark where each \\b stood. A candidate whose marks
// sit on Unicode boundaries is the answer; else `re_ascii` tries for another path from the same
// start, and else the search moves on by one character.
struct Regex::Program {
    // The user's text; the text actually compiled is re->pattern().
    std::string pattern;
    std::unique_ptr<RE2> re;
    std::unique_ptr<RE2> re_ascii;  // only with boundary checks
    std::shared_ptr<const Match::Names> names;
    std::size_t captures = 0;                  // the user's groups
    std::size_t engine_groups = 0;             // groups in the compiled text (the user's plus marks)
    // For "(a)\b(b)" the mark becomes engine group 2, so user_groups is {1, 3} and boundary_groups
    // is {2}.
    std::vector<std::size_t> user_groups;      // engine index of each user group; empty: the same
    std::vector<std::size_t> boundary_groups;  // marks where a \\b stood

    // `found` must point into the same buffer as `text`, as positions come from pointer
    // differences. A mark with a null pointer lies on an alternative the match did not take and
    // says nothing about it.
    bool boundaries_hold(std::string_view text, const std::vector<re2::StringPiece>& found) const {
        for (std::size_t group : boundary_groups) {
            const re2::StringPiece& piece = found[group];
            if (piece.data() != nullptr &&
                !is_unicode_boundary(text, static_cast<std::size_t>(piece.data() - text.data())))
                return false;
        }
        return true;
    }

    // Runs the search; `found` gets the engine's groups.
    bool find(const re2::StringPiece& subject, std::size_t start, RE2::Anchor anchor,
              std::vector<re2::StringPiece>& found) const {
        // `found` needs room for group 0 and all engine groups, since boundaries_hold reads marks
        // by engine index; run sizes it so.
        const int groups = static_cast<int>(found.size());
        if (boundary_groups.empty())
            return start <= subject.size() && re->Match(subject, start, subject.size(), anchor, found.data(), groups);
        const std::string_view view(subject.data(), subject.size());
        // Take "\bfoo" on "éfoo": the candidate starts at byte 2, between two word characters, so
        // its mark fails. The ASCII engine accepts the same place, but its mark fails too. The
        // search goes on from byte 3, finds no "foo" and returns false.
        for (int retries = 0; start <= subject.size(); ++retries) {
            // Reached after 16 rejected candidates. This answer is taken without the Unicode
            // check, which limits one call to 33 engine runs: two for each of 16 rounds, then this
            // one.
            if (retries == kBoundaryRetries)
                return re_ascii->Match(subject, start, subject.size(), anchor, found.data(), groups);
            if (!re->Match(subject, start, subject.size(), anchor, found.data(), groups))
                return false;
            if (boundaries_hold(view, found))
                return true;
            // Saved now, because the second Match writes into `found`, and the step to the next
            // start needs the first candidate's position.
            const auto begin = static_cast<std::size_t>(found[0].data() - subject.data());
            const RE2::Anchor here = anchor == RE2::UNANCHORED ? RE2::ANCHOR_START : anchor;
            // Helps when another alternative fits at the same start. For "a\b|ab" on "ab" the
            // first engine picks "a", whose mark at 1 fails. The ASCII engine cannot take that
            // branch and returns "ab", where the mark took no part.
            if (re_ascii->Match(subject, begin, subject.size(), here, found.data(), groups) &&
                boundaries_hold(view, found))
                return true;
            // An anchored match can begin at one place only, so there is no later start to try.
            if (anchor != RE2::UNANCHORED)
                return false;
            // Steps from the candidate's start, not its end, because a match that holds may begin
            // inside the rejected one.
            start = next_char(view, begin);
        }
        return false;
    }

    // The Match shares the name table, so it may outlive the Regex, though not the searched text.
    std::optional<Match> run(std::string_view text, std::size_t start, RE2::Anchor anchor) const {
        const re2::StringPiece subject = piece_of(text);
        std::vector<re2::StringPiece> found(engine_groups + 1);
        if (!find(subject, start, anchor, found))
            return std::nullopt;
        Match match;
        // Taken from `subject` rather than `text`, so the view and the offsets below refer to the
        // same non-null buffer.
        match.subject_ = std::string_view(subject.data(), subject.size());
        match.names_ = names;
        match.groups_.reserve(captures + 1);
        auto add = [&](const re2::StringPiece& piece) {
            // A null pointer means the group took no part. A group that matched empty text has a
            // pointer and becomes a span of size 0, so the two stay distinct.
            if (piece.data() == nullptr) {
                match.groups_.emplace_back();
            } else {
                const auto begin = static_cast<std::size_t>(piece.data() - subject.data());
                match.groups_.push_back(Span{begin, begin + piece.size()});
            }
        };
        add(found[0]);
        // Copies the user's groups and leaves the marks out. In the "(a)\b(b)" case, k = 2 reads
        // engine group 3.
        for (std::size_t k = 1; k <= captures; ++k)
            add(found[user_groups.empty() ? k : user_groups[k - 1]]);
        return match;
    }

    bool test(std::string_view text, RE2::Anchor anchor) const {
        // The marks need group positions, so such a pattern takes the full search. Otherwise no
        // groups are requested, which spares the engine from locating the match.
        if (!boundary_groups.empty())
            return run(text, 0, anchor).has_value();
        const re2::StringPiece subject = piece_of(text);
        return re->Match(subject, 0, subject.size(), anchor, nullptr, 0);
    }
};

std::string to_string(const RegexError& error) {
    switch (error.kind) {
        case RegexError::Kind::PatternTooLarge: return "regular expression too large: " + error.message;
        case RegexError::Kind::InvalidPattern: break;
    }
    return "invalid regular expression: " + error.message;
}

// Absent for an index out of range as well as for a group that took no part; a group that matched
// nothing gives an empty view instead.
std::optional<std::string_view> Match::group(std::size_t index) const {
    if (index >= groups_.size() || !groups_[index])
        return std::nullopt;
    return subject_.substr(groups_[index]->begin, groups_[index]->size());
}

std::optional<std::string_view> Match::group(std::string_view name) const {
    if (!names_)
        return std::nullopt;
    const auto it = names_->index.find(name);
    if (it == names_->index.end())
        return std::nullopt;
    return group(static_cast<std::size_t>(it->second));
}

std::optional<Span> Match::group_span(std::size_t index) const {
    if (index >= groups_.size())
        return std::nullopt;
    return groups_[index];
}

// Builds the engines first, then settles the group mapping, and last the names, which depend on
// it. The order matters because the fallback below can replace both the engine and its group
// lists.
mivo::Result<Regex, RegexError> Regex::compile(std::string_view pattern, const RegexOptions& options) {
    auto program = std::make_shared<Program>();
    program->pattern = std::string(pattern);
    EnginePattern engine = engine_pattern(pattern, options, Boundaries::MarkInsteadOf);
    program->re = std::make_unique<RE2>(engine.text, engine_options(options));
    // A second engine is needed only if the rewriting left marks. Without unicode_classes, or for
    // literal text, there are none.
    if (program->re->ok() && !engine.boundary_groups.empty()) {
        const EnginePattern ascii = engine_pattern(pattern, options, Boundaries::MarkAfter);
        program->re_ascii = std::make_unique<RE2>(ascii.text, engine_options(options));
        const auto groups = static_cast<std::size_t>(program->re->NumberOfCapturingGroups());
        // The recorded indexes serve both engines, so both must agree with them on the group
        // count; otherwise a mark could be read from a user's group.
        if (!program->re_ascii->ok() || groups != engine.engine_groups ||
            static_cast<std::size_t>(program->re_ascii->NumberOfCapturingGroups()) != groups) {
            // The rewriting lost track of the groups somewhere: fall back to the engine's \\b.
            engine = engine_pattern(pattern, options);
            program->re = std::make_unique<RE2>(engine.text, engine_options(options));
            program->re_ascii.reset();
        }
    }
    if (!program->re->ok()) {
        RegexError error = error_of(*program->re);
        // A size error is kept as it is: the Unicode classes can make the program larger, so the
        // original text might compile and hide the real cause.
        if (options.unicode_classes && error.kind == RegexError::Kind::InvalidPattern) {
            // Describe the error in the user's own text rather than in the rewritten classes.
            RegexOptions plain = options;
            plain.unicode_classes = false;
            RE2 original(engine_pattern(pattern, plain).text, engine_options(plain));
            // If the user's own text compiles, the fault shows up only in the rewritten text, and
            // that first message stays.
            if (!original.ok())
                error = error_of(original);
        }
        return mivo::fail(std::move(error));
    }
    // Read from the engine finally chosen, after a possible fallback, as run sizes its group
    // buffer by it.
    program->engine_groups = static_cast<std::size_t>(program->re->NumberOfCapturingGroups());
    // Without marks the engine's numbering is the user's, and user_groups stays empty to say so.
    if (engine.boundary_groups.empty()) {
        program->captures = program->engine_groups;
    } else {
        program->captures = engine.user_groups.size();
        program->user_groups = std::move(engine.user_groups);
        program->boundary_groups = std::move(engine.boundary_groups);
    }
    auto names = std::make_shared<Match::Names>();
    for (const auto& [name, index] : program->re->NamedCapturingGroups()) {
        if (program->user_groups.empty()) {
            names->index.emplace(name, index);
            continue;
        }
        // The position in user_groups plus one is the user's number. For "\b(?P<w>x)" the mark is
        // engine group 1 and w is engine group 2. user_groups is {2}, so w is found at position 0
        // and becomes group 1.
        const auto it = std::find(program->user_groups.begin(), program->user_groups.end(),
                                  static_cast<std::size_t>(index));
        if (it != program->user_groups.end())
            names->index.emplace(name, static_cast<int>(it - program->user_groups.begin()) + 1);
    }
    program->names = std::move(names);
    return Regex(std::move(program));
}

// Compiles again from the engines' stored text, which is already rewritten, so the group lists can
// be copied unchanged. This costs a full compilation; the read-only name table is shared.
Regex Regex::own_copy() const {
    auto program = std::make_shared<Program>();
    program->pattern = program_->pattern;
    program->re = std::make_unique<RE2>(program_->re->pattern(), program_->re->options());
    if (program_->re_ascii)
        program->re_ascii = std::make_unique<RE2>(program_->re_ascii->pattern(), program_->re_ascii->options());
    program->names = program_->names;
    program->captures = program_->captures;
    program->engine_groups = program_->engine_groups;
    program->user_groups = program_->user_groups;
    program->boundary_groups = program_->boundary_groups;
    return Regex(std::move(program));
}

const std::string& Regex::pattern() const { return program_->pattern; }

std::size_t Regex::capture_count() const { return program_->captures; }

std::size_t Regex::program_size() const {
    // RE2 reports a negative size for a program it does not have. The clamp below keeps that from
    // turning into a huge unsigned number.
    const int size = std::max(program_->re->ProgramSize(), program_->re_ascii ? program_->re_ascii->ProgramSize() : 0);
    return static_cast<std::size_t>(std::max(size, 0));
}

// The table already holds the user's numbers, so the result can be passed to Match::group.
std::optional<std::size_t> Regex::group_index(std::string_view name) const {
    const auto it = program_->names->index.find(name);
    if (it == program_->names->index.end())
        return std::nullopt;
    return static_cast<std::size_t>(it->second);
}

bool Regex::matches(std::string_view text) const { return program_->test(text, RE2::UNANCHORED); }

bool Regex::full_matches(std::string_view text) const { return program_->test(text, RE2::ANCHOR_BOTH); }

std::optional<Match> Regex::search(std::string_view text, std::size_t start) const {
    return program_->run(text, start, RE2::UNANCHORED);
}

std::optional<Span> Regex::search_span(std::string_view text, std::size_t start) const {
    if (!program_->boundary_groups.empty()) {
        // The marks decide whether a candidate stands, so the groups are needed.
        std::optional<Match> match = search(text, start);
        return match ? std::optional<Span>(match->span()) : std::nullopt;
    }
    const re2::StringPiece subject = piece_of(text);
    re2::StringPiece found;
    // One slot is enough for the whole match, which keeps the engine from working out the capture
    // groups.
    if (start > subject.size() || !program_->re->Match(subject, start, subject.size(), RE2::UNANCHORED, &found, 1))
        return std::nullopt;
    const auto begin = static_cast<std::size_t>(found.data() - subject.data());
    return Span{begin, begin + found.size()};
}

std::optional<Match> Regex::full_match(std::string_view text) const {
    return program_->run(text, 0, RE2::ANCHOR_BOTH);
}

// For "a*" on "aab" the first match is [0, 2). The empty match at 2 lies right behind it and is
// skipped, and the empty match at 3 is kept.
std::vector<Match> Regex::find_all(std::string_view text) const {
    std::vector<Match> out;
    std::size_t pos = 0;
    std::optional<std::size_t> last_end;
    // Position text.size() is included so that an empty match at the very end is found.
    while (pos <= text.size()) {
        std::optional<Match> match = search(text, pos);
        if (!match)
            break;
        if (match->begin() == match->end()) {
            // Moves on before the skip below; otherwise the same empty match would be found again
            // without end.
            pos = next_char(text, match->end());
            if (last_end == match->end())
                continue;  // empty match right behind the previous one
        } else {
            pos = match->end();
        }
        // Records kept matches only, as the skipped ones leave through `continue` above.
        last_end = match->end();
        out.push_back(std::move(*match));
    }
    return out;
}

std::optional<Match> Regex::search_whole_word(std::string_view text, std::size_t start) const {
    std::size_t pos = start;
    while (pos <= text.size()) {
        std::optional<Match> match = search(text, pos);
        if (!match)
            return std::nullopt;
        if (is_whole_word(text, match->span()))
            return match;
        // Continues one character after the rejected match's start, so overlapping matches get
        // their turn. For "foo" in "xfoo foo", the match at 1 follows "x" and fails; the search
        // resumes at 2 and returns the match at 5.
        pos = next_char(text, match->begin());
    }
    return std::nullopt;
}

std::string Regex::replace_first(std::string_view text, std::string_view replacement) const {
    std::optional<Match> match = search(text);
    if (!match)
        return std::string(text);
    std::string out(text.substr(0, match->begin()));
    // Appends to what is already in `out`, which here is the text before the match.
    expand_into(out, *match, replacement);
    out += text.substr(match->end());
    return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
    std::string out;
    std::size_t copied = 0;
    // All matches are found before any output is built, so replacement text is never searched
    // itself. They are ordered and do not overlap, so `copied` never passes the next begin.
    // Replacing "\d+" by "#" in "a1b22" uses [1, 2) and [3, 5) and gives "a#b#".
    for (const Match& match : find_all(text)) {
        out += text.substr(copied, match.begin() - copied);
        expand_into(out, match, replacement);
        copied = match.end();
    }
    out += text.substr(copied);
    return out;
}

// The engine's set answers in one pass; a pattern whose \b needs the Unicode check is confirmed
// on its own when the set reports it, so a set agrees with Regex::matches pattern by pattern.
struct RegexSet::Program {
    // The engine numbers patterns in the order they are added, and `confirm` gets one entry per
    // added pattern, so an index from the set is valid in both.
    std::unique_ptr<RE2::Set> set;
    std::vector<std::optional<Regex>> confirm;  // per pattern; empty where the set's answer stands
};

mivo::Result<RegexSet, RegexError> RegexSet::compile(std::span<const std::string> patterns,
                                                     const RegexOptions& options) {
    auto program = std::make_shared<Program>();
    // Unanchored, as in Regex::matches, so that both ask the same question. The memory bound
    // covers the combined set, so patterns that compile singly can still be too large together.
    program->set = std::make_unique<RE2::Set>(engine_options(options), RE2::UNANCHORED);
    for (const std::string& pattern : patterns) {
        // Compiling alone first gives the same error text as Regex::compile.
        MIVO_TRY(Regex single, Regex::compile(pattern, options));
        // With the \\b left out, the set finds every candidate; the confirmation decides.
        const bool needs_check = !single.program_->boundary_groups.empty();
        std::string error;
        const Boundaries boundaries = needs_check ? Boundaries::MarkInsteadOf : Boundaries::Keep;
        // The text is built the same way as for the single Regex. Adding the pattern with the
        // engine's ASCII \b would let the set drop matches that the confirmation never gets to
        // see.
        if (program->set->Add(engine_pattern(pattern, options, boundaries).text, &error) < 0)
            return mivo::fail(RegexError{RegexError::Kind::InvalidPattern, std::move(error)});
        // `single` is moved from here, so needs_check had to be read from it earlier.
        program->confirm.push_back(needs_check ? std::optional<Regex>(std::move(single)) : std::nullopt);
    }
    // RE2 requires this step after the last Add and before the first Match.
    if (!program->set->Compile())
        return mivo::fail(RegexError{RegexError::Kind::PatternTooLarge, "pattern set exceeds its memory bound"});
    return RegexSet(std::move(program));
}

std::size_t RegexSet::size() const { return program_->confirm.size(); }

bool RegexSet::matches_any(std::string_view text) const {
    if (program_->confirm.empty())
        return false;
    std::vector<int> found;
    if (!program_->set->Match(piece_of(text), &found))
        return false;
    // A hit in the set may be just a candidate, so the loop goes on until a pattern stands by
    // itself or passes its own check.
    for (int index : found) {
        const auto& confirm = program_->confirm[static_cast<std::size_t>(index)];
        if (!confirm || confirm->matches(text))
            return true;
    }
    return false;
}

std::vector<std::size_t> RegexSet::matching(std::string_view text) const {
    std::vector<std::size_t> out;
    if (program_->confirm.empty())
        return out;
    std::vector<int> found;
    // The returned flag is not needed: without a match `found` stays empty and so does the result.
    program_->set->Match(piece_of(text), &found);
    for (int index : found) {
        const auto& confirm = program_->confirm[static_cast<std::size_t>(index)];
        if (!confirm || confirm->matches(text))
            out.push_back(static_cast<std::size_t>(index));
    }
    // RE2 promises no order for the indexes, while callers are told they ascend.
    std::sort(out.begin(), out.end());
    return out;
}

// Appends to `out` without clearing it. Each round consumes at least one character, so a malformed
// reference cannot stall the loop.
void expand_into(std::string& out, const Match& match, std::string_view replacement) {
    std::size_t i = 0;
    while (i < replacement.size()) {
        const char c = replacement[i];
        // A "$" as the last character has nothing to refer to and is copied like ordinary text.
        if (c != '$' || i + 1 >= replacement.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        const char next = replacement[i + 1];
        if (next == '$') {
            out.push_back('$');
            i += 2;
            continue;
        }
        if (next == '{') {
            const std::size_t close = replacement.find('}', i + 2);
            // With no closing brace, or for "${}", only the "$" is written here. The following
            // rounds copy the rest, so "${}" comes out unchanged.
            if (close == std::string_view::npos || close == i + 2) {
                out.push_back('$');
                ++i;
                continue;
            }
            append_group(out, match, replacement.substr(i + 2, close - i - 2));
            i = close + 1;
            continue;
        }
        // Takes the longest run of name characters, so "$1a" asks for a group named "1a"; writing
        // "${1}a" gives group 1 followed by "a".
        std::size_t end = i + 1;
        while (end < replacement.size() && is_name_char(replacement[end]))
            ++end;
        // No name character follows, as in "$-": the "$" is kept and the next round copies the
        // "-".
        if (end == i + 1) {
            out.push_back('$');
            ++i;
            continue;
        }
        append_group(out, match, replacement.substr(i + 1, end - i - 1));
        i = end;
    }
}

std::string expand(const Match& match, std::string_view replacement) {
    std::string out;
    expand_into(out, match, replacement);
    return out;
}

std::string escape(std::string_view text) { return RE2::QuoteMeta(piece_of(text)); }

bool is_word_char(char32_t code_point) {
    // ASCII is decided without the engine, which spares an encoding and a match for the most
    // frequent characters.
    if (code_point < 0x80)
        return is_name_char(static_cast<char>(code_point));
    // The engine's own tables decide, so this agrees with \w under unicode_classes.
    static const RE2 word_class{re2::StringPiece(word_class_pattern().data(), word_class_pattern().size())};
    // The engine matches UTF-8 text, so the code point is encoded before it is tested against the
    // class.
    std::string encoded;
    text::append_code_point(encoded, code_point);
    return RE2::FullMatch(encoded, word_class);
}

bool is_whole_word(std::string_view text, Span span) {
    // A begin of 0 has no character before it, and one past the text is not decoded. For "éfoo"
    // with span [2, 5), the character before is "é", so the answer is false.
    if (span.begin > 0 && span.begin <= text.size() &&
        is_word_char(text::decode_char_before(text, span.begin).code_point))
        return false;
    if (span.end < text.size() && is_word_char(text::decode_char(text, span.end).code_point))
        return false;
    return true;
}

}  // namespace platform::regex
