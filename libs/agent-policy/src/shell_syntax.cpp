/*
 * Reads a shell command line into a Script of commands, words, redirects and function names
 * without running or expanding anything. parse hands the line to a Lexer, whose run loop moves one
 * cursor forward, cuts commands at operators and passes the rest to the word and redirect readers.
 * Expansions stay in the word as written, and the inner text of substitutions is stored unparsed
 * for the caller. The first failure stops the reading, and parse then returns no script.
 */
#include "shell_syntax.hpp"

#include <algorithm>
#include <cctype>

#include "platform/text/utf8.hpp"

namespace agent_policy::shell {
namespace {

// Newline is left out because it ends a command rather than just separating words.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_special_param(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '@' || c == '*' || c == '#' || c == '?' || c == '$' ||
           c == '!' || c == '-';
}

// White space the shell reads as a word character but other splitters may not: the
// Unicode spaces, the zero-width ones and the ASCII vertical tab and form feed.
bool is_odd_space(char32_t c) {
    // The 0x7F bound keeps the ordinary ASCII blanks from counting as odd.
    return c == 0x0B || c == 0x0C || c == 0x180E || c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 ||
           c == 0xFEFF || (c > 0x7F && platform::text::is_white_space(c));
}

// Appends `text` to the word's value and pattern; quoted text cannot match file names or open
// a brace list, so its special characters are escaped in the pattern.
void add(Word& w, std::string_view text, bool quoted) {
    // For '*'.c the value becomes *.c and the pattern \*.c, so later pattern checks can tell a
    // quoted star from a live one.
    w.value += text;
    for (char c : text) {
        if (quoted && std::string_view("*?[]\\{},").find(c) != std::string_view::npos) w.pattern += '\\';
        w.pattern += c;
    }
}
void add(Word& w, char c, bool quoted) { add(w, std::string_view(&c, 1), quoted); }

// An unescaped "{" whose matching "}" encloses an unescaped "," or "..".
bool has_brace_list(std::string_view p) {
    std::vector<std::size_t> open;  // positions of the unmatched "{"
    std::vector<bool> listed;
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '\\') {
            ++i;
        } else if (c == '{') {
            open.push_back(i);
            listed.push_back(false);
        } else if (!open.empty() && (c == ',' || (c == '.' && i + 1 < p.size() && p[i + 1] == '.'))) {
            // Only the innermost open brace is marked. In "{a,{b}}" the inner pair closes unmarked
            // and is dropped, then the outer one closes marked and the result is true.
            listed.back() = true;
        } else if (c == '}' && !open.empty()) {
            if (listed.back()) return true;
            open.pop_back();
            listed.pop_back();
        }
    }
    return false;
}

}  // namespace

// Expects the escaped form that `add` builds, where a backslash hides the next character. A "]"
// counts only after a "[", so "a[b" and "a]b[" are not globs but "a[b]" is.
bool has_glob(std::string_view p) {
    bool open = false;  // an unescaped "[" seen
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '\\') ++i;
        else if (c == '*' || c == '?') return true;
        else if (c == '[') open = true;
        else if (c == ']' && open) return true;
    }
    return false;
}

namespace {

// Single-use reader: run does not reset the cursor or the failure state, so each line needs its
// own instance. It keeps a view of the text, which must outlive it.
class Lexer {
public:
    explicit Lexer(std::string_view text) : s_(text) {}

    // Fills `script`; false with `failure_` set when the line cannot be read safely.
    bool run(Script& script) {
        script_ = &script;
        // Each pass consumes at least one character or fails. Every character at which read_word
        // would stop without progress is handled by an earlier branch, and a new stop character
        // there needs a branch here too, or the loop would never end.
        while (!failed_) {
            skip_blanks();
            if (pos_ >= s_.size()) break;
            char c = s_[pos_];
            if (c == '\n' || c == ';') {
                ++pos_;
                // The case terminators ";;", ";&" and ";;&" are taken as a single separator.
                if (c == ';' && peek() == ';') ++pos_;
                if (c == ';' && peek() == '&') ++pos_;
                end_command();
            } else if (c == '&' && peek(1) == '&') {
                pos_ += 2;
                end_command();
            } else if (c == '&' && peek(1) == '>') {
                read_redirect();
            } else if (c == '&') {
                ++pos_;
                // The flag must be set before end_command, which moves the command out and starts
                // an empty one.
                current_.background = true;
                end_command();
            } else if (c == '|') {
                bool or_list = peek(1) == '|';
                pos_ += (or_list || peek(1) == '&') ? 2 : 1;
                // A pipe marks both sides: the left command before it is stored, the right one
                // after the reset. So "a | b" sets piped_out on a and piped_in on b, while "a ||
                // b" sets neither. "|&" counts as a pipe.
                if (!or_list) current_.piped_out = true;
                end_command();
                current_.piped_in = !or_list;
            } else if (c == '(') {
                ++pos_;
                open_paren();
            } else if (c == ')') {
                ++pos_;
                end_command();
            } else if (c == '#') {
                while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
            } else if ((c == '<' || c == '>') && peek(1) != '(') {
                read_redirect();
            } else if (std::isdigit(static_cast<unsigned char>(c)) && fd_then_redirect()) {
                while (std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
                read_redirect();
            } else {
                Word w;
                if (!read_word(w)) break;
                current_.words.push_back(std::move(w));
            }
        }
        if (failed_) return false;
        // The last command usually has no separator after it, so it is stored here.
        end_command();
        return true;
    }

    SyntaxFailure failure() const { return failure_; }

private:
    // Returns a null character past the end, so callers can compare without their own bounds
    // check.
    char peek(std::size_t ahead = 1) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
    void skip_blanks() {
        while (pos_ < s_.size()) {
            if (is_blank(s_[pos_])) {
                ++pos_;
            } else if (s_[pos_] == '\\' && peek() == '\n') {
                pos_ += 2;  // a line continuation
            } else {
                break;
            }
        }
    }
    // The first failure is kept, so an outer reader that fails afterwards cannot hide the more
    // exact cause.
    void fail(SyntaxFailure kind) {
        if (!failed_) failure_ = kind;
        failed_ = true;
    }
    bool fd_then_redirect() const {
        std::size_t i = pos_;
        while (i < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i]))) ++i;
        return i < s_.size() && (s_[i] == '<' || s_[i] == '>') && (i + 1 >= s_.size() || s_[i + 1] != '(');
    }

    void end_command() {
        // A command with neither words nor redirects is dropped, so repeated or trailing
        // separators add nothing.
        if (!current_.words.empty() || !current_.redirects.empty()) script_->commands.push_back(std::move(current_));
        current_ = Command{};
    }

    void open_paren() {
        // "name()" (optionally followed by blanks) defines a function.
        if (current_.words.size() == 1 && current_.redirects.empty()) {
            skip_blanks();
            if (pos_ < s_.size() && s_[pos_] == ')') {
                ++pos_;
                // Only the name is recorded; the body is read as ordinary commands. For "f() { ls;
                // }" the script gets the function f and two commands, one with the words "{" and
                // "ls", the other with "}".
                script_->functions.push_back(current_.words.front().value);
                current_ = Command{};
                return;
            }
            fail(SyntaxFailure::Unexpected);
            return;
        }
        // A subshell: its commands are read like any others (a pipe into it reaches the first).
        if (!current_.words.empty() || !current_.redirects.empty()) fail(SyntaxFailure::Unexpected);
    }

    // Expects the cursor on "&", "<" or ">", past any descriptor digits.
    void read_redirect() {
        std::string op;
        if (s_[pos_] == '&') {
            op = (peek(2) == '>') ? "&>>" : "&>";
            pos_ += op.size();
        } else if (s_[pos_] == '<') {
            // Longer operators are tested first, since "<<<" also starts with "<<" and would
            // otherwise be refused as a here-document.
            if (s_.substr(pos_).starts_with("<<<")) op = "<<<";
            else if (s_.substr(pos_).starts_with("<<")) op = "<<";
            else if (peek() == '&') op = "<&";
            else if (peek() == '>') op = "<>";
            else op = "<";
            pos_ += op.size();
            if (op == "<<") {
                fail(SyntaxFailure::HereDocument);
                return;
            }
        } else {
            if (peek() == '>') op = ">>";
            else if (peek() == '&') op = ">&";
            else if (peek() == '|') op = ">|";
            else op = ">";
            pos_ += op.size();
        }
        skip_blanks();
        Redirect r{op, {}};
        // The raw text is tested, not the value, so a target written as "" is accepted although
        // its value is empty. An unclosed quote in the target keeps its own failure kind, because
        // it was reported first.
        if (pos_ >= s_.size() || !read_word(r.target) || r.target.raw.empty()) {
            fail(SyntaxFailure::MissingTarget);
            return;
        }
        current_.redirects.push_back(std::move(r));
    }

    // Reads text from an opening bracket at `pos_` to its match; quotes and escapes inside
    // are skipped over. Leaves `pos_` after the closing bracket.
    bool read_balanced(char open, char close, std::string& inner) {
        // `inner` leaves out both outer brackets but keeps nested ones: "(a (b))" yields "a (b)".
        // A bracket inside quotes does not change the depth.
        std::size_t start = ++pos_;
        int depth = 1;
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == '\\') {
                // This may step past the end when the backslash is the last character; the loop
                // then stops and the failure below is reported.
                pos_ += 2;
                continue;
            }
            if (c == '\'') {
                std::size_t end = s_.find('\'', pos_ + 1);
                if (end == std::string_view::npos) break;
                pos_ = end + 1;
                continue;
            }
            if (c == '"' || c == '`') {
                char q = c;
                ++pos_;
                while (pos_ < s_.size() && s_[pos_] != q) pos_ += (s_[pos_] == '\\') ? 2 : 1;
                if (pos_ >= s_.size()) break;
                ++pos_;
                continue;
            }
            if (c == open) ++depth;
            if (c == close && --depth == 0) {
                inner = std::string(s_.substr(start, pos_ - start));
                ++pos_;
                return true;
            }
            ++pos_;
        }
        fail(SyntaxFailure::UnclosedSubstitution);
        return false;
    }

    bool read_backquote(Word& w) {
        std::size_t start = pos_++;
        std::string inner;
        while (pos_ < s_.size() && s_[pos_] != '`') {
            // The backslash is dropped and the next character kept, so an escaped inner backquote
            // becomes a plain one in the stored text.
            if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
            inner.push_back(s_[pos_++]);
        }
        if (pos_ >= s_.size()) {
            fail(SyntaxFailure::UnclosedSubstitution);
            return false;
        }
        ++pos_;
        // The word gets the text with its backquotes and backslashes, marked as quoted so that a
        // star inside it is not taken for a glob.
        add(w, s_.substr(start, pos_ - start), true);
        w.expands = true;
        w.substitutions.push_back(std::move(inner));
        return true;
    }

    // "$..." at `pos_`: appends the expansion to the word as written.
    bool read_dollar(Word& w, bool in_double_quotes) {
        std::size_t start = pos_;
        char next = peek();
        if (next == '(') {
            ++pos_;
            std::string inner;
            if (!read_balanced('(', ')', inner)) return false;
            w.substitutions.push_back(std::move(inner));
        } else if (next == '{') {
            ++pos_;
            std::string inner;
            if (!read_balanced('{', '}', inner)) return false;
            // The body of "${...}" is stored too, since it can hold a command: "${x:-$(id)}"
            // stores "x:-$(id)". Entries in `substitutions` are therefore not always commands.
            w.substitutions.push_back(std::move(inner));
        } else if (next == '\'' && !in_double_quotes) {
            pos_ += 2;
            while (pos_ < s_.size() && s_[pos_] != '\'') pos_ += (s_[pos_] == '\\') ? 2 : 1;
            if (pos_ >= s_.size()) {
                fail(SyntaxFailure::UnclosedQuote);
                return false;
            }
            ++pos_;
            w.quoted = true;
        } else if (is_name_start(next)) {
            ++pos_;
            while (pos_ < s_.size() && (is_name_start(s_[pos_]) || std::isdigit(static_cast<unsigned char>(s_[pos_]))))
                ++pos_;
        } else if (is_special_param(next)) {
            // Takes exactly one character after the "$", so "$10" is the parameter "$1" followed
            // by a plain "0".
            pos_ += 2;
        } else {
            ++pos_;  // a lone "$" is a plain character
            add(w, '$', true);
            return true;
        }
        // The value holds the unexpanded source, such as "$HOME", so `expands` must be checked
        // before the value is taken as the final argument.
        add(w, s_.substr(start, pos_ - start), true);
        w.expands = true;
        return true;
    }

    bool read_double_quoted(Word& w) {
        ++pos_;
        w.quoted = true;
        while (pos_ < s_.size() && s_[pos_] != '"') {
            char c = s_[pos_];
            // Within double quotes a backslash escapes only these characters and is otherwise
            // kept, so "\d" stays two characters. An escaped newline adds nothing. The test comes
            // before the one for "$", so an escaped dollar does not start an expansion.
            if (c == '\\' && pos_ + 1 < s_.size() && std::string_view("$`\"\\\n").find(s_[pos_ + 1]) != std::string_view::npos) {
                if (s_[pos_ + 1] != '\n') add(w, s_[pos_ + 1], true);
                pos_ += 2;
            } else if (c == '$') {
                if (!read_dollar(w, true)) return false;
            } else if (c == '`') {
                if (!read_backquote(w)) return false;
            } else {
                add(w, c, true);
                ++pos_;
            }
        }
        if (pos_ >= s_.size()) {
            fail(SyntaxFailure::UnclosedQuote);
            return false;
        }
        ++pos_;
        return true;
    }

    // Joins adjacent quoted and unquoted pieces into one word, so a"b c"d has the value "ab cd".
    // It stops before an unquoted blank or operator and leaves that character for the caller.
    bool read_word(Word& w) {
        std::size_t word_start = pos_;
        while (pos_ < s_.size() && !failed_) {
            char c = s_[pos_];
            if (is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')') break;
            if ((c == '<' || c == '>') && peek() == '(') {
                // read_balanced needs the cursor on the opening bracket; `start` steps back so
                // that the "<" or ">" stays in the word.
                ++pos_;
                std::string inner;
                std::size_t start = pos_ - 1;
                if (!read_balanced('(', ')', inner)) return false;
                add(w, s_.substr(start, pos_ - start), true);
                w.expands = true;
                w.process_substitution = true;
                w.substitutions.push_back(std::move(inner));
                continue;
            }
            if (c == '<' || c == '>') break;
            if (c == '\\') {
                if (pos_ + 1 >= s_.size()) {
                    fail(SyntaxFailure::TrailingEscape);
                    return false;
                }
                if (s_[pos_ + 1] != '\n') {
                    add(w, s_[pos_ + 1], true);
                    w.quoted = true;
                }
                pos_ += 2;
            } else if (c == '\'') {
                std::size_t end = s_.find('\'', pos_ + 1);
                if (end == std::string_view::npos) {
                    fail(SyntaxFailure::UnclosedQuote);
                    return false;
                }
                add(w, s_.substr(pos_ + 1, end - pos_ - 1), true);
                // Set even for an empty pair of quotes, so an empty argument can be told from one
                // that had no quotes.
                w.quoted = true;
                pos_ = end + 1;
            } else if (c == '"') {
                if (!read_double_quoted(w)) return false;
            } else if (c == '$') {
                if (!read_dollar(w, false)) return false;
            } else if (c == '`') {
                if (!read_backquote(w)) return false;
            } else if (static_cast<unsigned char>(c) >= 0x80 || c == '\v' || c == '\f') {
                platform::text::DecodedChar ch = platform::text::decode_char(s_, pos_);
                if (is_odd_space(ch.code_point)) w.odd_space = true;
                // Advancing by at least one byte keeps the loop moving if the decoder reports a
                // length of zero.
                std::size_t length = std::max<std::size_t>(ch.length, 1);
                add(w, s_.substr(pos_, length), false);
                pos_ += length;
            } else {
                if (c == '*' || c == '?' || c == '[') w.globs = true;
                add(w, c, false);
                ++pos_;
            }
        }
        w.raw = std::string(s_.substr(word_start, pos_ - word_start));
        // The flag so far says only that an unquoted glob character was seen. The full pattern
        // decides, so an unclosed "[" as in "a[b" clears it again.
        w.globs = w.globs && has_glob(w.pattern);
        w.braces = has_brace_list(w.pattern);
        // The pattern is kept only for words that may expand to file names or a brace list;
        // otherwise it is empty and `value` is the text to use.
        if (!w.globs && !w.braces) w.pattern.clear();
        return !failed_;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    Script* script_ = nullptr;
    Command current_;
    bool failed_ = false;
    SyntaxFailure failure_ = SyntaxFailure::Unexpected;
};

}  // namespace

ParseResult parse(std::string_view line) {
    Script script;
    Lexer lexer(line);
    if (!lexer.run(script)) return ParseResult{std::nullopt, lexer.failure()};
    // The failure kind here is only a filler, so callers must look at the optional script first.
    return ParseResult{std::move(script), SyntaxFailure::Unexpected};
}

// Returns a view into `word`: "/usr/bin/ls" gives "ls", a word without a slash is returned whole,
// and one ending in a slash gives an empty name.
std::string_view program_name(std::string_view word) {
    auto slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

}  // namespace agent_policy::shell
