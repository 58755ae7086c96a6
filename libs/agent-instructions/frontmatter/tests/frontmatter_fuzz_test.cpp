// Instruction files come from projects and downloads: the forgiving reader must stand any bytes.
#include <random>

#include <gtest/gtest.h>

#include "agent_instructions/frontmatter.hpp"
#include "mivo_testing/mutate.hpp"

namespace agent_instructions::frontmatter {
namespace {

const std::vector<std::string> kTokens = {"---", "---\n", "\n", "\r\n", "\r", ":", ": ", "- ", "[", "]", ",", "'",
                                          "\"", "''", "#", "  ", "\t", "\xc3", "\xe2\x80", "\xf0\x9f\x98\x80", "\0",
                                          "name:", "description:", "allowed-tools:", "a, b c", std::string(300, 'x')};

const std::vector<std::string> kSeeds = {
    "---\nname: fix\ndescription: \"Fix the build\"\nallowed-tools: [read_file, grep]\n---\n# Title\nbody\n",
    "---\r\ndescription: 'it''s'\r\nallowed-tools: read_file, grep edit_file\r\n---\r\n\r\n## First line\r\n",
    "---\nlist:\n  - one\n  - 'two'\n  -\nempty:\n---\n",
    "no block at all\n---\nkey: value\n---\n",
};

// Every result keeps its promises: a clipped description of at most 200 characters, tools
// without empty names.
TEST(FrontmatterFuzz, MutatedBlocksParseAndDescribe) {
    std::mt19937 rng(20'261'228);
    for (int i = 0; i < 20'000; ++i) {
        const std::string text = mivo_testing::mutate(kSeeds[i % kSeeds.size()], rng, kTokens);
        const Parsed parsed = parse(text);
        const std::string description = describe(parsed, parsed.body);
        EXPECT_EQ(clip_chars(description), description) << text;
        for (const std::string& tool : tool_list(parsed))
            ASSERT_FALSE(tool.empty()) << text;
        (void)unquote(text);
    }
}

}  // namespace
}  // namespace agent_instructions::frontmatter
