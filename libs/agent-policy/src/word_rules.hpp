#pragma once
// The rules the parsed view applies to one command's words: which programs run their
// arguments as a command (and where that command starts), and how a program's own words
// rate. Tables of names and options live in word_rules.cpp.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_policy/schema.hpp"
#include "shell_syntax.hpp"

namespace agent_policy::command_analysis::rules {

using Words = std::span<const shell::Word>;

// Words without the leading NAME=value assignments.
Words skip_assignments(Words ws);
// if, then, else, elif, do, while, until, !, time, {, }, fi, done, esac, coproc.
bool is_opening_keyword(std::string_view word);

struct WritePath {
    std::string path;
    bool expands = false;     // made at run time
    std::string pattern;      // the glob pattern the shell matches when the whole word globs
    bool whole_tree = false;  // removed with everything under it (rm -r, find -delete)
    // The operand names the entry itself (rm, unlink, rmdir): a link there is removed, not
    // what it points at, unless the operand ends in "/".
    bool entry = false;
};

// The path a whole word names, and one named by part of a word ("of=PATH", "--output=PATH"),
// which counts as made at run time when the word globs.
WritePath path_of(const shell::Word& w);
WritePath path_in(const shell::Word& w, std::string_view part);

struct Unwrapped {
    enum class Kind { NotAWrapper, Command, Line, Nothing };
    Kind kind = Kind::NotAWrapper;
    Words inner;          // Command: the wrapped command's words
    std::string payload;  // Line: a command line the wrapper hands to a shell
    bool payload_expands = false;  // the payload is made at run time
    bool network = false;
    bool critical = false;         // running a wrapper of this kind rates Critical by itself
    bool args_from_stdin = false;  // xargs: the command gets more arguments from input
    std::vector<WritePath> writes;  // files the wrapper itself writes (strace -o)
};

// What `name` does with `args` when it is a program that runs another command.
Unwrapped unwrap(std::string_view name, Words args);

struct Verdict {
    RiskClassification risk = RiskClassification::Low;
    bool network = false;
    std::vector<WritePath> writes;        // paths the program writes or removes
    std::vector<WritePath> link_sources;  // what the symbolic links it makes point at
    std::vector<Words> inner_commands;    // commands it runs (find -exec, git bisect run)
    std::vector<std::string> lines;       // command lines it hands to a shell (git rebase -x)
};

// The rating of a program that is not a wrapper. `stdin_fed`: its input comes from a pipe,
// a redirection or a here-string. `args_from_stdin`: xargs adds arguments it cannot see.
Verdict judge_program(std::string_view name, Words args, bool stdin_fed, bool args_from_stdin);

}  // namespace agent_policy::command_analysis::rules
