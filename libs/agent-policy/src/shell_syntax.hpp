#pragma once
// A reader of POSIX shell command lines, enough to see which programs a line runs, with which
// words, redirections and pipes. It never runs or expands anything: expansions stay in a
// word's value as written and are flagged, and the texts of command substitutions are handed
// back to be read as lines of their own. What it cannot read safely (an unclosed quote, a
// here-document, a case statement) is reported as a failure, never guessed at.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_policy::shell {

struct Word {
    std::string raw;    // as written
    std::string value;  // quotes and escapes removed; expansions kept as written ("$HOME/x")
    bool quoted = false;   // some part was quoted or escaped
    bool expands = false;  // holds $x, ${x}, $(...), `...`, $'...' or a process substitution
    bool process_substitution = false;  // <(...) or >(...)
    bool globs = false;       // an unquoted "*", "?" or "[": the shell matches it against file names
    bool braces = false;      // an unquoted brace list ("{a,b}", "{1..3}"): the shell makes several words of it
    bool odd_space = false;   // unquoted white space the shell does not split at (U+00A0, U+2000..., \v, \f)
    // With `globs` or `braces`: the word as a glob pattern, quoted characters escaped with "\".
    std::string pattern;
    // Texts run or expanded inside the word: $(...), `...`, <(...), >(...) and ${...}.
    std::vector<std::string> substitutions;
};

struct Redirect {
    std::string op;  // ">", ">>", ">|", ">&", "&>", "&>>", "<", "<>", "<&", "<<<"
    Word target;
};

struct Command {
    std::vector<Word> words;
    std::vector<Redirect> redirects;
    bool piped_in = false;   // reads the previous command's output
    bool piped_out = false;  // its output feeds the next command
    bool background = false;
};

struct Script {
    std::vector<Command> commands;
    std::vector<std::string> functions;  // names the line defines with "name() ..."
};

enum class SyntaxFailure { UnclosedQuote, UnclosedSubstitution, TrailingEscape, HereDocument, MissingTarget, Unexpected };

struct ParseResult {
    std::optional<Script> script;
    SyntaxFailure failure = SyntaxFailure::Unexpected;  // when there is no script
};

ParseResult parse(std::string_view line);

// An unescaped "*" or "?", or a "[" closed by a later "]", in a pattern made as `Word::pattern`.
bool has_glob(std::string_view pattern);

// The program name of a first word: the text after its last "/".
std::string_view program_name(std::string_view word);

}  // namespace agent_policy::shell
