/*
 * Runs tables of patterns and texts through glob matching, compile errors and ignore-file rules.
 * The two syntaxes differ on purpose: in a plain glob "*" crosses "/", in an ignore rule it stays
 * within one folder. The glob tests compile a new pattern for each row, while the ignore test
 * parses one rule list and puts every path to it, so there the order of the rules counts.
 */
#include "platform/fs/glob.hpp"

#include <gtest/gtest.h>

namespace platform::fs {
namespace {

TEST(Glob, DefaultSyntax) {
    struct Case {
        const char* pattern;
        const char* text;
        bool want;
    };
    const Case cases[] = {
        {"*.rs", "src/main.rs", true},  // "*" crosses "/"
        {"*.rs", "main.rs", true},
        {"*.rs", "main.rsx", false},
        {"src/*.rs", "src/a/b.rs", true},
        {"**/*.md", "README.md", true},
        {"**/*.md", "docs/a/b.md", true},
        {"src/**", "src/a/b", true},
        {"src/**", "src", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"?.txt", "a.txt", true},
        {"?.txt", "ab.txt", false},
        {"*.{md,txt}", "x/notes.txt", true},
        {"*.{md,txt}", "x/notes.rs", false},
        {"[a-c]*", "beta", true},
        {"[!a-c]*", "beta", false},
        {"[^a-c]*", "delta", true},
        {"\\*.md", "*.md", true},
        {"\\*.md", "a.md", false},
        {"src", "src", true},
        {"src", "src/x", false},
        {"Main.rs", "main.rs", false},
        {"", "", true},
        {"", "a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        auto glob = Glob::compile(c.pattern);
        ASSERT_TRUE(glob.has_value()) << message(glob.error());
        EXPECT_EQ(glob->matches(c.text), c.want);
    }
}

TEST(Glob, ErrorsNameThePatternAndTheReason) {
    struct Case {
        const char* pattern;
        const char* want;
    };
    // The message quotes the pattern as given. In the last row the C++ literal holds a single
    // backslash with nothing after it to escape.
    const Case cases[] = {
        {"src/[ab", "error parsing glob 'src/[ab': unclosed character class; missing ']'"},
        {"*.{md,txt", "error parsing glob '*.{md,txt': unclosed alternate group; missing '}'"},
        {"a}", "error parsing glob 'a}': unopened alternate group; missing '{'"},
        {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
        {"a\\", "error parsing glob 'a\\': dangling '\\'"},
    };
    for (const Case& c : cases) {
        auto glob = Glob::compile(c.pattern);
        ASSERT_FALSE(glob.has_value()) << c.pattern;
        EXPECT_EQ(message(glob.error()), c.want);
    }
}

TEST(IgnoreRules, GitIgnoreSemantics) {
    // The last matching rule wins: "keep.log" hits "*.log" and then "!keep.log", so it ends as
    // Whitelist; with the two lines swapped it would be ignored. "!" negates a rule only as its
    // first character, so "[!x]y" is an ordinary rule with a negated class.
    auto rules = IgnoreRules::parse(
        "# comment\n"
        "\n"
        "*.log\n"
        "!keep.log\n"
        "build/\n"
        "/root.txt\n"
        "docs/*.tmp\n"
        "**/gen/**\n"
        "a/**/z\n"
        "trailing   \n"
        "\\#hash\n"
        "[!x]y\n");
    ASSERT_TRUE(rules.has_value());
    struct Case {
        const char* path;
        bool is_dir;
        IgnoreMatch want;
    };
    // A slash at the start or in the middle ties a rule to the top: "/root.txt" misses
    // "sub/root.txt". A trailing slash does not, so "build/" also matches "src/build", but only
    // when is_dir is true.
    const Case cases[] = {
        {"x.log", false, IgnoreMatch::Ignore},
        {"deep/er/x.log", false, IgnoreMatch::Ignore},
        {"keep.log", false, IgnoreMatch::Whitelist},
        {"build", true, IgnoreMatch::Ignore},
        {"build", false, IgnoreMatch::None},
        {"src/build", true, IgnoreMatch::Ignore},
        {"root.txt", false, IgnoreMatch::Ignore},
        {"sub/root.txt", false, IgnoreMatch::None},
        {"docs/a.tmp", false, IgnoreMatch::Ignore},
        {"docs/x/a.tmp", false, IgnoreMatch::None},  // "*" stays within one folder
        {"q/gen/file", false, IgnoreMatch::Ignore},
        {"a/z", false, IgnoreMatch::Ignore},
        {"a/b/c/z", false, IgnoreMatch::Ignore},
        {"trailing", false, IgnoreMatch::Ignore},
        {"#hash", false, IgnoreMatch::Ignore},
        {"ay", false, IgnoreMatch::Ignore},
        {"xy", false, IgnoreMatch::None},
        {"plain.txt", false, IgnoreMatch::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(rules->match(c.path, c.is_dir), c.want);
    }
}

}  // namespace
}  // namespace platform::fs
