/*
 * Pins down how a JSON result is fitted to the share of the context window it may take. The
 * fixture builds budgets over a temporary folder; the tests pass results through apply, then read
 * the cut text back through parse_markers and the files in run_folder. A budget carries state
 * between calls, namely its used tokens and the number for unlabelled spill files, so a fresh one
 * keeps one case from affecting the next. The free functions budget_tokens, file_stem and
 * spill_root are checked without the fixture.
 */
#include "agent_core/result_budget/result_budget.hpp"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_core::result_budget {
namespace {

namespace fs = std::filesystem;
using platform::crypto::Uuid;

std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lines [offset, offset + limit) of a file, each with its line feed.
std::string read_lines(const std::string& text, std::uint64_t offset, std::uint64_t limit) {
    std::istringstream in(text);
    std::string line, out;
    // n counts from 1, as the marker's offset does, so offset 1 with limit 1 gives the first line.
    for (std::uint64_t n = 1; std::getline(in, line); ++n)
        if (n >= offset && n < offset + limit) out += line + "\n";
    return out;
}

TEST(BudgetTokens, ShrinksAsTheWindowFills) {
    // A cap of 0 sets no cap. With a window of 200000 the budget starts at 10000 tokens; 100000
    // used is fill 50 and leaves 70 percent, 7000, and from fill 90 on the rows stay at 25
    // percent, 2500. A window of 8000 or 0 still starts at 2000.
    const struct {
        std::uint64_t window, used;
        std::uint32_t cap;
        std::uint64_t want;
    } cases[] = {
        {200000, 0, 30000, 10000},      {200000, 100000, 30000, 7000}, {200000, 180000, 30000, 2500},
        {200000, 196000, 30000, 2500},  // fill 98: the unsigned slope would wrap here
        {200000, 1u << 31, 0, 2500},    {200000, UINT64_MAX, 0, 2500},  {8000, 0, 0, 2000},
        {0, 0, 0, 2000},                {0, 1, 0, 500},                 {200000, 0, 1200, 1200},
        {200000, 62000, 0, 9900},       // fill 31
        {1000, 5000, 300, 300},         // at least min(base, 500)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window << " " << c.used << " " << c.cap);
        EXPECT_EQ(budget_tokens(c.window, c.used, c.cap), c.want);
    }
}

// A character outside the kept set becomes one underscore, even the two-byte é. With dots and
// slashes replaced, "../x" turns into "___x" and names no other folder. An empty name falls back
// to "call", and a long one stops at 80 characters.
TEST(FileStem, KeepsSafeAsciiOnly) {
    EXPECT_EQ(file_stem("toolu_01-AB"), "toolu_01-AB");
    EXPECT_EQ(file_stem("../x y/é"), "___x_y__");
    EXPECT_EQ(file_stem(""), "call");
    EXPECT_EQ(file_stem(std::string(100, 'a')), std::string(80, 'a'));
}

class BudgetTest : public ::testing::Test {
protected:
    // Each call makes a new budget with its own id, but under the same root in dir_. Leaving the
    // guard empty is what turns spilling to files off.
    std::shared_ptr<ResultBudget> budget(std::uint64_t window, bool spill = true) {
        std::optional<agent_sandbox::PathGuard> guard;
        if (spill) guard = agent_sandbox::PathGuard{dir_.path(), Uuid::v4(), false};
        return ResultBudget::with_root(dir_.path() / "spill", Uuid::v4(), window, guard);
    }
    mivo_testing::TempDir dir_;
};

TEST_F(BudgetTest, AResultOfExactlyTheBudgetIsKept) {
    auto b = budget(8000);  // 2000 tokens: 8000 characters
    // The object with an empty string is 13 characters, so pad is 7987 and the whole result dumps
    // to exactly 8000, the longest that passes. One more character makes 8001, and the result is
    // changed.
    const std::string pad(8000 - std::string(R"({"output":""})").size(), 'x');
    nlohmann::json fits = {{"output", pad}};
    EXPECT_EQ(b->apply(ResultSource{}, "a", fits), fits);
    // apply adds to used(), so the second length is tried on a new budget.
    auto b2 = budget(8000);
    nlohmann::json over = {{"output", pad + "y"}};
    EXPECT_NE(b2->apply(ResultSource{}, "a", over), over);
}

TEST_F(BudgetTest, CutsWithAMarkerThatReadsBackTheLeftOutLines) {
    auto b = budget(8000);
    std::string log;
    for (int i = 0; i < 3000; ++i) log += "line " + std::to_string(i) + "\n";
    nlohmann::json result = {{"content", log}, {"path", "a.txt"}};
    // No label is given, so the spill file takes its name from the budget's own counter: call-1
    // here, call-2 for the next one.
    const nlohmann::json cut = b->apply(ResultSource{}, std::nullopt, result);
    const std::string content = cut.at("content").get<std::string>();
    EXPECT_EQ(cut.at("path"), "a.txt");
    const auto markers = parse_markers(content);
    ASSERT_EQ(markers.size(), 1u);
    ASSERT_TRUE(markers[0].path.has_value());
    EXPECT_EQ(fs::path(*markers[0].path).parent_path(), b->run_folder());
    EXPECT_EQ(fs::path(*markers[0].path).filename(), "call-1.txt");

    // The marker's offset and limit select the first left-out lines of the spill file.
    const std::string marker_start = "offset=";
    // The log holds neither "offset=" nor "limit=", so the first hit of each lies in the marker.
    // stoull stops at the first character after the digits.
    const auto at = content.find(marker_start);
    const std::uint64_t offset = std::stoull(content.substr(at + marker_start.size()));
    const std::uint64_t limit = std::stoull(content.substr(content.find("limit=") + 6));
    const std::string head = content.substr(0, content.find("[\xE2\x80\xA6"));
    const std::string file = read_all(*markers[0].path);
    EXPECT_TRUE(file.starts_with("=== content ===\nline 0\n"));
    const std::string first_left_out = read_lines(file, offset, 1);
    // The head plus the first line read back must be a prefix of the log, which rules out both a
    // gap and a repeated line at the cut.
    EXPECT_EQ(head + first_left_out, log.substr(0, head.size() + first_left_out.size()));
    EXPECT_GE(limit, 1u);
    EXPECT_GT(b->used(), 0u);

    struct stat st {};
    ASSERT_EQ(::stat(markers[0].path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(b->run_folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The next unlabelled result is call-2.
    b->apply(ResultSource{}, std::nullopt, result);
    EXPECT_TRUE(fs::exists(b->run_folder() / "call-2.txt"));
}

TEST_F(BudgetTest, WithoutSpillTheMarkerHasNoPathAndNoFileIsMade) {
    auto b = budget(8000, false);
    // 40000 characters are far beyond the 8000 of this budget, so the text is cut even though it
    // cannot be saved, and the marker then gives counts only.
    const nlohmann::json cut = b->apply(ResultSource{}, "x", {{"content", std::string(40000, 'a')}});
    const auto markers = parse_markers(cut.at("content").get<std::string>());
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_FALSE(markers[0].path.has_value());
    EXPECT_FALSE(fs::exists(dir_.path() / "spill"));
    EXPECT_EQ(b->read_dir(), std::nullopt);
}

TEST_F(BudgetTest, MarkedResultsPassUnlessExternal) {
    // 8000 characters of budget plus 2000 tokens plus 300 of slack.
    const std::string body = std::string(9000, 'a') + marker_text(5, 10) + "\n" + std::string(100, 'b');
    const nlohmann::json result = {{"content", body}};
    // The body is over 9100 characters, more than the plain 8000, and passes only because its
    // marker shows an earlier cut. For an external source the marker earns no extra room, since
    // such text could carry a marker of its own.
    EXPECT_EQ(budget(8000)->apply(ResultSource{}, "m", result), result);
    EXPECT_NE(budget(8000)->apply(ResultSource{0, true}, "m", result), result);
}

TEST_F(BudgetTest, CommandOutputIsCompressedWithTheOriginalSpilled) {
    std::string diff = "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,400 +1,400 @@\n";
    for (int i = 0; i < 400; ++i) diff += (i == 200 ? "-old\n+new\n" : " context line " + std::to_string(i) + "\n");
    const nlohmann::json result = {{"exit_code", 0}, {"stdout", diff}, {"stderr", ""}};
    // The diff is about 7,100 characters against a budget of 10000 tokens, so it would fit whole;
    // what shortens it here is compression alone.
    auto b = budget(200000);
    const nlohmann::json out = b->apply(ResultSource{}, "cmd", result);
    const std::string stdout_text = out.at("stdout").get<std::string>();
    EXPECT_TRUE(stdout_text.starts_with("(diff with 1 line of context"));
    const auto markers = parse_markers(stdout_text);
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_TRUE(read_all(*markers[0].path).starts_with("=== stdout (original) ===\ndiff --git"));

    // Already cut by the capture buffer: left as it is.
    nlohmann::json capped = result;
    // The omission line means that part of the output is already lost, so a spill headed
    // "original" would not hold the whole of it.
    capped["stdout"] = diff + "\n... 10 bytes omitted from the middle of the output ...\n";
    EXPECT_EQ(budget(200000)->apply(ResultSource{}, "cmd", capped), capped);
    b->set_compress_streams(false);
    EXPECT_EQ(b->apply(ResultSource{}, "cmd", result), result);
}

// A command's result says it was cut whenever the model gets less than the whole output:
// compressed, cut to the budget with compression off, or cut whole; one that fits stays uncut.
TEST_F(BudgetTest, ACutCommandOutputIsMarkedCut) {
    // This makes about 74,000 characters, beyond the 40,000 that 10000 tokens allow, so the log is
    // cut even with compression off. The diff below fits and changes only through compression.
    std::string log;
    for (int i = 0; i < 3000; ++i) log += "build step " + std::to_string(i) + " finished\n";
    std::string diff = "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,400 +1,400 @@\n";
    for (int i = 0; i < 400; ++i) diff += (i == 200 ? "-old\n+new\n" : " context line " + std::to_string(i) + "\n");
    // "truncated" starts as false, so a true in the output must have been set by apply.
    auto output = [](const std::string& out) {
        return nlohmann::json{{"exit_code", 0}, {"stdout", out}, {"stderr", ""}, {"truncated", false}};
    };
    struct Case {
        const char* what;
        nlohmann::json result;
        bool compress;
        bool cut;
    };
    const Case cases[] = {
        {"3,000 lines, compression off", output(log), false, true},
        {"3,000 lines, compressed", output(log), true, true},
        {"a diff, compressed", output(diff), true, true},
        {"a short output", output("ok\n"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new budget for each case keeps the tokens used by one result from shrinking the share
        // of the next.
        auto b = budget(200000);
        b->set_compress_streams(c.compress);
        const nlohmann::json out = b->apply(ResultSource{}, "cmd", c.result);
        EXPECT_EQ(out.at("truncated"), c.cut) << out.dump().substr(0, 300);
        // Equality must hold exactly when nothing was cut, so an uncut result may not differ in
        // any field.
        EXPECT_EQ(out == c.result, !c.cut);
    }
    // Without a "truncated" field nothing is added.
    const nlohmann::json plain = {{"content", log}};
    EXPECT_FALSE(budget(8000)->apply(ResultSource{}, "f", plain).contains("truncated"));
}

TEST_F(BudgetTest, BoundTextCutsHelperAnswers) {
    auto b = budget(200000);
    EXPECT_EQ(b->bound_text("helper-1", "short", 1500), "short");
    const std::string long_text(20000, 'z');
    // 1500 tokens are about 6000 characters, so these 20000 are cut and the full text goes to a
    // file named after the label.
    const std::string cut = b->bound_text("helper-1", long_text, 1500);
    EXPECT_LT(cut.size(), long_text.size());
    EXPECT_TRUE(fs::exists(b->run_folder() / "helper-1.txt"));
    // Unlike apply, bound_text charges nothing to the window.
    EXPECT_EQ(b->used(), 0u);
}

TEST(SpillRoot, TheFallbackIsAPrivateFolder) {
    const fs::path root = spill_root();
    ASSERT_FALSE(root.empty());
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path fails the folder check even
    // when its target is a folder. The mask 077 further down covers the rights of group and
    // others, which must all be off.
    ASSERT_EQ(::lstat(root.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
}  // namespace agent_core::result_budget
