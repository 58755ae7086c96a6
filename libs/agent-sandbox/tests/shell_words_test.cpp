/*
 * Tables pin down how a command line is split into words, how it is cut into separate commands,
 * and which rm calls the rules forbid. shlex_split() honours quotes and can fail, while
 * split_shell_commands() always gives at least one piece in the cases here. The rm rules are tried
 * both on ready-made word lists and on whole lines, where the cutting into commands matters too.
 */
#include "agent_sandbox/shell_words.hpp"

#include <gtest/gtest.h>

#include "agent_sandbox/rm_rules.hpp"

namespace agent_sandbox {
namespace {

using Words = std::vector<std::string>;

TEST(ShlexSplit, SplitsLikeASimpleShell) {
    struct Case {
        const char* line;
        // No value means a quote left open or a trailing backslash; a blank line is valid and
        // gives an empty list. A backslash escapes a quote even within single quotes, and an empty
        // quoted word is dropped.
        std::optional<Words> want;
    } cases[] = {
        {"a   b \t c", Words{"a", "b", "c"}},
        {"a\"b c\"d", Words{"ab cd"}},
        {"echo \"\" x", Words{"echo", "x"}},
        {"'it\\'s'", Words{"it's"}},
        {"a\\ b", Words{"a b"}},
        {"\"x'y\" 'p\"q'", Words{"x'y", "p\"q"}},
        {"a\xc2\xa0" "b\xe3\x80\x80" "c", Words{"a", "b", "c"}},  // U+00A0 and U+3000 break words
        {"caf\xc3\xa9 \xe2\x80\x8b", Words{"caf\xc3\xa9", "\xe2\x80\x8b"}},  // U+200B is not white space
        {"", Words{}},
        {" \t\n ", Words{}},
        {"trailing\\", std::nullopt},
        {"'unclosed", std::nullopt},
        {"\"unclosed 'inner'", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(shlex_split(c.line), c.want);
    }
}

TEST(SplitShellCommands, CutsAtOperatorsOutsideQuotes) {
    struct Case {
        const char* line;
        // Pieces keep their blanks, and && and || each cut once, but ;; and |& cut twice and leave
        // an empty piece between. Only quotes protect an operator: a backslash, $( ) or backticks
        // do not.
        Words want;
    } cases[] = {
        {"a && b", {"a ", " b"}},
        {"a;", {"a", ""}},
        {"a;;b", {"a", "", "b"}},
        {"", {""}},
        {"echo \"a;b\"", {"echo \"a;b\""}},
        {"a\\;b", {"a\\", "b"}},
        {"a|&b", {"a", "", "b"}},
        {"a || b | c & d\ne", {"a ", " b ", " c ", " d", "e"}},
        {"x $(a; b) `c|d`", {"x $(a", " b) `c", "d`"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split_shell_commands(c.line), c.want);
    }
}

TEST(ShellEval, HandsTheWholeLineToSh) {
    ShellEval eval = shell_eval("echo 'a b' | wc");
    EXPECT_EQ(eval.program, "sh");
    EXPECT_EQ(eval.args, (Words{"-c", "echo 'a b' | wc"}));
}

TEST(RmRules, ForbiddenInvocations) {
    struct Case {
        Words words;
        // Letter case and backslashes do not hide a path: /DEV/sda and \dev\sda both count as
        // lying under /dev, while /devices is a different name. Recursive plus force without a
        // target is forbidden too, and "-verbose" supplies the r.
        bool forbidden;
    } cases[] = {
        {{"rm", "-rf", "/"}, true},
        {{"rm", "-rf", "/*"}, true},
        {{"rm", "-rf", "~"}, true},
        {{"rm", "-rf", "~/x"}, true},
        {{"rm", "-rf", ".."}, true},
        {{"rm", "-rf", "a/../.."}, true},
        {{"rm", "-rf", "/DEV/sda"}, true},
        {{"rm", "-rf", "/proc"}, true},
        {{"rm", "/boot/x"}, true},
        {{"rm", "\\dev\\sda"}, true},
        {{"rm", " "}, true},
        {{"rm", ""}, true},
        {{"rm", "-rf"}, true},
        {{"rm", "-r", "-f"}, true},
        {{"rm", "--recursive", "--force"}, true},
        {{"rm", "--", "-rf"}, true},
        {{"rm", "-v", "-R", "-f"}, true},
        {{"rm", "-verbose", "-f"}, true},
        {{"/bin/rm", "-rf", "/"}, true},
        {{"rm", "-rf", "build"}, false},
        {{"rm", "-f", "/etc/hosts"}, false},
        {{"rm", "-rf", "/devices"}, false},
        {{"rm", "-r"}, false},
        {{"rmdir", "/"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        // Brackets keep empty words visible in the trace: "rm" with an empty argument shows as
        // [rm][].
        std::string shown;
        for (const auto& w : c.words)
            shown += "[" + w + "]";
        SCOPED_TRACE(shown);
        EXPECT_EQ(is_forbidden_rm_argv(c.words), c.forbidden);
    }
}

TEST(RmRules, WholeLines) {
    struct Case {
        const char* line;
        bool forbidden;
        // Judged over the whole line, not per command: in "rm x; ls -rf" the word rm and the flags
        // come from different commands and still count together.
        bool recursive_and_force;
    } cases[] = {
        {"cd x && rm -rf /", true, true},
        {"ls; rm -rf ~", true, true},
        {"echo 'rm -rf /'", false, false},  // "'rm" is a word of its own here
        {"echo rm -rf x", false, true},
        {"rm x; ls -rf", false, true},
        {"rm -r x", false, false},
        {"echo $(rm -rf /)", false, false},  // "$(rm" is not the word rm
        {"ls -rf", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(is_forbidden_rm_command(c.line), c.forbidden);
        EXPECT_EQ(rm_has_recursive_and_force(c.line), c.recursive_and_force);
    }
}

}  // namespace
}  // namespace agent_sandbox
