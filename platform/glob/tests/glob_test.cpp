/*
 * Pins down the glob dialect through tables of pattern, text and expected result, then the
 * options, the exact error reasons, and the set and cache entry points. Each table row compiles
 * its own Glob, so rows do not depend on one another.
 */
#include "platform/glob/glob.hpp"

#include <gtest/gtest.h>

namespace platform::glob {
namespace {

TEST(Glob, DefaultSyntax) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        {"*.ts", "a/b/c.ts", true},  // "*" crosses "/"
        {"*.ts", "c.tsx", false},
        {"src/*.rs", "src/a/b.rs", true},
        {"?", "é", true},
        {"?", "/", true},
        {"**/a.md", "a.md", true},
        {"**/a.md", "x/y/a.md", true},
        {"a/**", "a/x/y", true},
        {"a/**", "a", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"x**y", "x/q/y", true},
        {"[abc].txt", "b.txt", true},
        {"[!abc].txt", "b.txt", false},
        {"[^abc].txt", "d.txt", true},
        {"[]x]", "]", true},
        {"[a-c]", "b", true},
        {"{foo,bar}.md", "bar.md", true},
        {"{foo,bar}.md", "baz.md", false},
        {"a,b", "a,b", true},
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"Read", "read", false},
        {"a.b", "axb", false},  // a literal dot
        {"(x)+", "(x)+", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        const auto glob = Glob::compile(c.pattern);
        // Stops the test here on a failed compile, before the result is dereferenced below.
        ASSERT_TRUE(glob.has_value()) << message(glob.error());
        EXPECT_EQ(glob->matches(c.text), c.matches);
    }
}

TEST(Glob, SeparatorAndCaseOptions) {
    const GlobOptions ignore{.literal_separator = true};
    EXPECT_FALSE(Glob::compile("*.ts", ignore)->matches("a/b.ts"));
    EXPECT_TRUE(Glob::compile("**/*.ts", ignore)->matches("a/b.ts"));
    EXPECT_FALSE(Glob::compile("a?b", ignore)->matches("a/b"));
    // 'x' is the only character excluded by name; the '/' is refused because the translator adds
    // it to negated classes.
    EXPECT_FALSE(Glob::compile("a[!x]b", ignore)->matches("a/b"));
    EXPECT_TRUE(Glob::compile("README*", {.case_insensitive = true})->matches("readme.md"));
}

TEST(Glob, Errors) {
    struct Case {
        const char* pattern;
        const char* reason;
    };
    const Case cases[] = {
        {"[abc", "unclosed character class; missing ']'"},
        {"{a,b", "unclosed alternate group; missing '}'"},
        {"a}", "unopened alternate group; missing '{'"},
        {"{a,{b}}", "nested alternate groups are not allowed"},
        {"[z-a]", "invalid range; 'z' > 'a'"},
        {"a\\", "dangling '\\'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const auto glob = Glob::compile(c.pattern);
        ASSERT_FALSE(glob.has_value());
        // Compares the full reason, so rewording an error in the translator breaks this test.
        EXPECT_EQ(glob.error().reason, c.reason);
    }
    EXPECT_EQ(message(Glob::compile("[x").error()), "error parsing glob '[x': unclosed character class; missing ']'");
}

TEST(Glob, SetAndCache) {
    const std::vector<std::string> patterns = {"*.md", "src/**", "Bash"};
    const auto set = GlobSet::compile(patterns);
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->matching("src/a.md"), (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(set->matches_any("Bash"));
    EXPECT_FALSE(set->matches_any("bash"));
    EXPECT_FALSE(GlobSet().matches_any("x"));
    const auto a = Glob::cached("*.rs");
    // The second call for the same key and options finds the stored entry, and the copy it returns
    // must still match.
    const auto b = Glob::cached("*.rs");
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_TRUE(b->matches("x/y.rs"));
    EXPECT_FALSE(Glob::cached("[").has_value());
}

}  // namespace
}  // namespace platform::glob
