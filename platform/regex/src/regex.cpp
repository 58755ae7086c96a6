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
    static constexpr char kEmpty[] = "";
    return text.data() == nullptr ? re2::StringPiece(kEmpty, 0) : re2::StringPiece(text.data(), text.size());
}

RE2::Options engine_options(const RegexOptions& options) {
    RE2::Options out;
    out.set_log_errors(false);
    out.set_case_sensitive(!options.case_insensitive);
    out.set_dot_nl(options.dot_matches_newline);
    out.set_literal(options.literal);
    out.set_max_mem(options.max_memory);
    return out;
}

std::string engine_pattern(std::string_view pattern, const RegexOptions& options) {
    if (options.literal)
        return std::string(pattern);
    std::string out = options.multi_line ? "(?m)" : "";
    if (options.unicode_classes)
        out += map_unicode_classes(pattern);
    else
        out += pattern;
    return out;
}

RegexError error_of(const RE2& re) {
    return RegexError{re.error_code() == RE2::ErrorPatternTooLarge ? RegexError::Kind::PatternTooLarge
                                                                   : RegexError::Kind::InvalidPattern,
                      re.error()};
}

std::size_t next_char(std::string_view text, std::size_t pos) {
    return pos < text.size() ? pos + text::decode_char(text, pos).length : pos + 1;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void append_group(std::string& out, const Match& match, std::string_view ref) {
    std::optional<std::string_view> value;
    if (ref.find_first_not_of("0123456789") == std::string_view::npos) {
        std::size_t index = 0;
        for (char c : ref) {
            index = index * 10 + static_cast<std::size_t>(c - '0');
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
    std::map<std::string, int, std::less<>> index;
};

struct Regex::Program {
    std::string pattern;
    std::unique_ptr<RE2> re;
    std::shared_ptr<const Match::Names> names;
    std::size_t captures = 0;

    std::optional<Match> run(std::string_view text, std::size_t start, RE2::Anchor anchor) const {
        if (start > text.size())
            return std::nullopt;
        const std::size_t groups = captures + 1;
        std::vector<re2::StringPiece> found(groups);
        const re2::StringPiece subject = piece_of(text);
        if (!re->Match(subject, start, subject.size(), anchor, found.data(), static_cast<int>(groups)))
            return std::nullopt;
        Match match;
        match.subject_ = std::string_view(subject.data(), subject.size());
        match.names_ = names;
        match.groups_.reserve(groups);
        for (const re2::StringPiece& piece : found) {
            if (piece.data() == nullptr) {
                match.groups_.emplace_back();
            } else {
                const auto begin = static_cast<std::size_t>(piece.data() - subject.data());
                match.groups_.push_back(Span{begin, begin + piece.size()});
            }
        }
        return match;
    }
};

std::string to_string(const RegexError& error) {
    switch (error.kind) {
        case RegexError::Kind::PatternTooLarge: return "regular expression too large: " + error.message;
        case RegexError::Kind::InvalidPattern: break;
    }
    return "invalid regular expression: " + error.message;
}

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

mivo::Result<Regex, RegexError> Regex::compile(std::string_view pattern, const RegexOptions& options) {
    auto program = std::make_shared<Program>();
    program->pattern = std::string(pattern);
    program->re = std::make_unique<RE2>(engine_pattern(pattern, options), engine_options(options));
    if (!program->re->ok()) {
        RegexError error = error_of(*program->re);
        if (options.unicode_classes && error.kind == RegexError::Kind::InvalidPattern) {
            // Describe the error in the user's own text rather than in the rewritten classes.
            RegexOptions plain = options;
            plain.unicode_classes = false;
            RE2 original(engine_pattern(pattern, plain), engine_options(plain));
            if (!original.ok())
                error = error_of(original);
        }
        return mivo::fail(std::move(error));
    }
    program->captures = static_cast<std::size_t>(program->re->NumberOfCapturingGroups());
    auto names = std::make_shared<Match::Names>();
    for (const auto& [name, index] : program->re->NamedCapturingGroups())
        names->index.emplace(name, index);
    program->names = std::move(names);
    return Regex(std::move(program));
}

const std::string& Regex::pattern() const { return program_->pattern; }

std::size_t Regex::capture_count() const { return program_->captures; }

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
    const auto it = program_->names->index.find(name);
    if (it == program_->names->index.end())
        return std::nullopt;
    return static_cast<std::size_t>(it->second);
}

bool Regex::matches(std::string_view text) const {
    const re2::StringPiece subject = piece_of(text);
    return program_->re->Match(subject, 0, subject.size(), RE2::UNANCHORED, nullptr, 0);
}

bool Regex::full_matches(std::string_view text) const {
    const re2::StringPiece subject = piece_of(text);
    return program_->re->Match(subject, 0, subject.size(), RE2::ANCHOR_BOTH, nullptr, 0);
}

std::optional<Match> Regex::search(std::string_view text, std::size_t start) const {
    return program_->run(text, start, RE2::UNANCHORED);
}

std::optional<Match> Regex::full_match(std::string_view text) const {
    return program_->run(text, 0, RE2::ANCHOR_BOTH);
}

std::vector<Match> Regex::find_all(std::string_view text) const {
    std::vector<Match> out;
    std::size_t pos = 0;
    std::optional<std::size_t> last_end;
    while (pos <= text.size()) {
        std::optional<Match> match = search(text, pos);
        if (!match)
            break;
        if (match->begin() == match->end()) {
            pos = next_char(text, match->end());
            if (last_end == match->end())
                continue;  // empty match right behind the previous one
        } else {
            pos = match->end();
        }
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
        pos = next_char(text, match->begin());
    }
    return std::nullopt;
}

std::string Regex::replace_first(std::string_view text, std::string_view replacement) const {
    std::optional<Match> match = search(text);
    if (!match)
        return std::string(text);
    std::string out(text.substr(0, match->begin()));
    expand_into(out, *match, replacement);
    out += text.substr(match->end());
    return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
    std::string out;
    std::size_t copied = 0;
    for (const Match& match : find_all(text)) {
        out += text.substr(copied, match.begin() - copied);
        expand_into(out, match, replacement);
        copied = match.end();
    }
    out += text.substr(copied);
    return out;
}

struct RegexSet::Program {
    std::unique_ptr<RE2::Set> set;
    std::size_t size = 0;
};

mivo::Result<RegexSet, RegexError> RegexSet::compile(std::span<const std::string> patterns,
                                                     const RegexOptions& options) {
    auto program = std::make_shared<Program>();
    program->set = std::make_unique<RE2::Set>(engine_options(options), RE2::UNANCHORED);
    for (const std::string& pattern : patterns) {
        // Compiling alone first gives the same error text as Regex::compile.
        MIVO_TRY(Regex single, Regex::compile(pattern, options));
        (void)single;
        std::string error;
        if (program->set->Add(engine_pattern(pattern, options), &error) < 0)
            return mivo::fail(RegexError{RegexError::Kind::InvalidPattern, std::move(error)});
    }
    program->size = patterns.size();
    if (!program->set->Compile())
        return mivo::fail(RegexError{RegexError::Kind::PatternTooLarge, "pattern set exceeds its memory bound"});
    return RegexSet(std::move(program));
}

std::size_t RegexSet::size() const { return program_->size; }

bool RegexSet::matches_any(std::string_view text) const {
    return program_->size > 0 && program_->set->Match(piece_of(text), nullptr);
}

std::vector<std::size_t> RegexSet::matching(std::string_view text) const {
    std::vector<std::size_t> out;
    if (program_->size == 0)
        return out;
    std::vector<int> found;
    program_->set->Match(piece_of(text), &found);
    out.assign(found.begin(), found.end());
    std::sort(out.begin(), out.end());
    return out;
}

void expand_into(std::string& out, const Match& match, std::string_view replacement) {
    std::size_t i = 0;
    while (i < replacement.size()) {
        const char c = replacement[i];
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
            if (close == std::string_view::npos || close == i + 2) {
                out.push_back('$');
                ++i;
                continue;
            }
            append_group(out, match, replacement.substr(i + 2, close - i - 2));
            i = close + 1;
            continue;
        }
        std::size_t end = i + 1;
        while (end < replacement.size() && is_name_char(replacement[end]))
            ++end;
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
    if (code_point < 0x80)
        return is_name_char(static_cast<char>(code_point));
    // The engine's own tables decide, so this agrees with \w under unicode_classes.
    static const RE2 word_class{re2::StringPiece(word_class_pattern().data(), word_class_pattern().size())};
    std::string encoded;
    text::append_code_point(encoded, code_point);
    return RE2::FullMatch(encoded, word_class);
}

bool is_whole_word(std::string_view text, Span span) {
    if (span.begin > 0 && span.begin <= text.size() &&
        is_word_char(text::decode_char_before(text, span.begin).code_point))
        return false;
    if (span.end < text.size() && is_word_char(text::decode_char(text, span.end).code_point))
        return false;
    return true;
}

}  // namespace platform::regex
