/*
 * Tests parsing on text literals, and loading on a real file in a temporary folder. The loading
 * test changes this process's environment, so it fixes the starting state of its two variables
 * first and unsets them at the end.
 */
#include "platform/dotenv/dotenv.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace platform::dotenv {
namespace {

TEST(DotenvParse, LineForms) {
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::string>> entries;
        std::optional<std::size_t> malformed;
    };
    const Case cases[] = {
        {"A=1\n\n# note\nexport B = two words \n", {{"A", "1"}, {"B", "two words"}}, {}},
        {"A='x # y'\nB=\"l1\\nl2 \\\"q\\\"\" # c\nC=v # comment\n", {{"A", "x # y"}, {"B", "l1\nl2 \"q\""}, {"C", "v"}}, {}},
        {"A=1\r\nB=\r\n", {{"A", "1"}, {"B", ""}}, {}},
        // Loading stops at the first malformed line.
        {"A=1\nnot a line\nC=3\n", {{"A", "1"}}, 2},
        {"A=\"open\nB=2\n", {}, 1},
        {"1A=x\n", {}, 1},
        {"A='x' trailing\n", {}, 1},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.text);
        std::vector<std::pair<std::string, std::string>> got;
        // Turned into pairs because Entry has no equality operator to compare with.
        for (const auto& e : parsed.entries) got.emplace_back(e.name, e.value);
        EXPECT_EQ(got, c.entries) << c.text;
        EXPECT_EQ(parsed.malformed_line, c.malformed) << c.text;
    }
}

TEST(DotenvLoad, ParentFileAllowListAndEnvironmentWins) {
    mivo_testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "project" / "src");
    std::ofstream(dir.path() / "project" / ".env")
        << "MIVO_DOTENV_TEST_A=from-file\nMIVO_DOTENV_TEST_B=from-file\nLD_PRELOAD=/tmp/evil.so\n";
    ::setenv("MIVO_DOTENV_TEST_B", "from-env", 1);
    ::unsetenv("MIVO_DOTENV_TEST_A");
    const char* preload_before = std::getenv("LD_PRELOAD");

    // Starts in "src", which has no file of its own, so the one in "project" must be found by
    // climbing.
    auto report = load(dir.path() / "project" / "src", {"MIVO_DOTENV_TEST_A", "MIVO_DOTENV_TEST_B"});
    ASSERT_TRUE(report.file.has_value());
    EXPECT_EQ(*report.file, dir.path() / "project" / ".env");
    EXPECT_STREQ(std::getenv("MIVO_DOTENV_TEST_A"), "from-file");
    EXPECT_STREQ(std::getenv("MIVO_DOTENV_TEST_B"), "from-env");
    // Compares pointers, not text: the entry must be the same as before, or still null if it was
    // unset.
    EXPECT_EQ(std::getenv("LD_PRELOAD"), preload_before);
    // The B variable is permitted but was already set, so it is reported neither as set nor as
    // skipped.
    EXPECT_EQ(report.set, std::vector<std::string>{"MIVO_DOTENV_TEST_A"});
    EXPECT_EQ(report.skipped, std::vector<std::string>{"LD_PRELOAD"});
    ::unsetenv("MIVO_DOTENV_TEST_A");
    ::unsetenv("MIVO_DOTENV_TEST_B");
}

}  // namespace
}  // namespace platform::dotenv
