// Slash-command files and their arguments come from projects and from what the user types:
// splitting and expansion must stand any bytes, and a file mention never leaves the project.
#include <random>

#include <gtest/gtest.h>

#include "agent_instructions/commands.hpp"
#include "mivo_testing/mutate.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace agent_instructions {
namespace {

// Fragments handed to mutate: placeholders beside near misses such as "$10", mentions that climb
// out of the project, start at the file system root or go through a link, and UTF-8 sequences cut
// short.
const std::vector<std::string> kTokens = {"$ARGUMENTS", "$1", "$9", "$10", "$", "$$", "@", "@src/a.rs", "@../out.txt",
                                          "@/etc/passwd", "@link", "```", "\n", " ", "\t", "\"", "'", "\xe3\x80\x80",
                                          "\xc3", "\xf0\x9f", "\0", "@@", "me@x.y", "(@src/a.rs)"};

TEST(CommandsFuzz, MutatedBodiesAndArgumentsExpand) {
    mivo_testing::TempDir dir;
    dir.write("project/src/a.rs", "fn a() {}\n");
    dir.write("out.txt", "outside the project\n");
    // The link's own path lies inside the project while its target does not, so a check on
    // spelling alone would let it through.
    std::filesystem::create_symlink(dir / "out.txt", dir / "project/link");
    const std::filesystem::path root = dir / "project";
    const std::vector<std::string> bodies = {"Do $ARGUMENTS with $1 and $2.\nSee @src/a.rs.\n```\n@src/a.rs\n```\n",
                                             "@link @../out.txt $3"};
    const std::vector<std::string> args = {"one \"two three\" 'four'", "'open quote", ""};

    std::mt19937 rng(20'261'228);
    // Two bodies and three arguments are picked by index, so each pairing returns every six
    // rounds, 1,000 times in all.
    for (int i = 0; i < 6'000; ++i) {
        const std::string body = mivo_testing::mutate(bodies[i % bodies.size()], rng, kTokens);
        const std::string arg = mivo_testing::mutate(args[i % args.size()], rng, kTokens);
        // Without a quote in the input, a blank inside a word means the split missed a separator.
        const bool quoted = arg.find_first_of("\"'") != std::string::npos;
        for (const std::string& word : commands::split_args(arg))
            ASSERT_TRUE(quoted || word.find_first_of(" \t\n") == std::string::npos) << arg;
        // The project counts as trusted here; otherwise each mention would be refused and the leak
        // check below would prove nothing.
        const ExpandedCommand expanded = commands::expand_text(body, "go", arg, root, true);
        ASSERT_EQ(expanded.prompt.find("outside the project"), std::string::npos) << body;
    }
}

}  // namespace
}  // namespace agent_instructions
