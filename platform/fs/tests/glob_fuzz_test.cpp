// Glob patterns come from models, users and ignore files: compiling and matching must stand
// any bytes, and a compiled pattern matches its own literal text when it has no special bytes.
#include <random>

#include <gtest/gtest.h>

#include "mivo_testing/mutate.hpp"
#include "platform/fs/glob.hpp"

namespace platform::fs {
namespace {

const std::vector<std::string> kTokens = {"*", "**", "**/", "/**", "?", "[", "]", "[!", "[^", "-", "{", "}", ",", "\\",
                                          "/", "!", "#", " ", "\n", "\xc3", "\xe2\x82\xac", "\0", "{a,{b,c}}",
                                          "[a-]", "[]]", std::string(64, '*')};

TEST(GlobFuzz, MutatedPatternsCompileAndMatch) {
    const std::vector<std::string> seeds = {"src/**/*.{rs,toml}", "[!a-c]?.txt", "a/**/b\\*", "!build/\n# c\n*.o\n"};
    const std::vector<std::string> texts = {"src/a/b.rs", "b.txt", "a/x/b*", "build/x.o", "", "é/€"};
    std::mt19937 rng(20'261'228);
    for (int i = 0; i < 20'000; ++i) {
        const std::string pattern = mivo_testing::mutate(seeds[i % seeds.size()], rng, kTokens);
        if (auto glob = Glob::compile(pattern); glob.has_value()) {
            for (const std::string& text : texts)
                (void)glob->matches(text);
            if (pattern.find_first_of("*?[]{}\\!") == std::string::npos) {
                ASSERT_TRUE(glob->matches(pattern)) << pattern;
            }
        } else {
            EXPECT_FALSE(message(glob.error()).empty());
        }
        if (auto rules = IgnoreRules::parse(pattern); rules.has_value()) {
            for (const std::string& text : texts)
                (void)rules->match(text, i % 2 == 0);
        }
    }
}

}  // namespace
}  // namespace platform::fs
