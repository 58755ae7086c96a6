/*
 * Exercises file writing and editing at two levels: the diff helpers on plain strings, then the
 * write and edit tools on real files in a temporary workspace. The helper tests go from
 * generate_unified_diff to bound_diff to diff_result, whose JSON is what a tool call hands back
 * under "diff". The tool tests run through one fixture that passes the workspace guard to
 * run_tool, and then compare both the answer and the bytes left on disk. Error texts are matched
 * in full, so a changed wording in the tools fails here.
 */
#include "agent_tools/fs/write.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tool_test_util.hpp"

namespace agent_tools::fs {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::run_tool;
using testing::value_of;

std::string numbered(int from, int to, std::string_view tag = "") {
    std::string out;
    for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + std::string(tag) + "\n";
    return out;
}

TEST(ChangeReport, DiffsAreByteExact) {
    struct Case {
        const char* name;
        std::string old_text, new_text, want;
    };
    // The rows fix the header forms: an empty old text is written as -0,0, a count of one is left
    // out (-1 +1), and equal texts give an empty diff without file headers.
    const Case cases[] = {
        {"new file", "", "a\nb\n", "--- f.txt\n+++ f.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
        {"one-line file", "x\n", "y\n", "--- f.txt\n+++ f.txt\n@@ -1 +1 @@\n-x\n+y\n"},
        {"last line without newline", "a\nb", "a\nc",
         "--- f.txt\n+++ f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of "
         "file\n"},
        {"unchanged", "same\n", "same\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the whole object also proves that small diffs carry no extra keys such as
        // diffTruncated.
        EXPECT_EQ(diff_result(c.old_text, c.new_text, "f.txt"), (json{{"success", true}, {"diff", c.want}}));
    }
}

TEST(ChangeReport, LargeChangesKeepThreeHunksAndAFooter) {
    // 150 added and 60 removed lines in five hunks far apart.
    std::string old_text, new_text;
    const int added[] = {30, 30, 30, 30, 30}, removed[] = {12, 12, 12, 12, 12};
    // Every round adds ten lines common to both texts, then 12 old lines against 30 new ones. The
    // common lines keep the changes apart as separate hunks: 5 × 30 = 150 added, 5 × 12 = 60
    // removed.
    for (int h = 0; h < 5; ++h) {
        const std::string tag = "h" + std::to_string(h);
        old_text += numbered(1, 10, tag + "ctx") + numbered(1, removed[h], tag + "old");
        new_text += numbered(1, 10, tag + "ctx") + numbered(1, added[h], tag + "new");
    }
    const std::string diff = generate_unified_diff(old_text, new_text, "f");
    const BoundedDiff bounded = bound_diff(diff);
    EXPECT_TRUE(bounded.truncated);
    EXPECT_EQ(bounded.added, 150u);
    EXPECT_EQ(bounded.removed, 60u);
    EXPECT_EQ(bounded.hunks, 5u);
    EXPECT_TRUE(bounded.text.ends_with(
        "… +150 −60 lines in 5 hunks; 2 hunks omitted (the file was written in full)\n"));
    // Finds where the fourth hunk header starts in the full diff. The match begins at the newline
    // before "@@", so adding 1 lands on the header itself and lets the next search move on to the
    // following one.
    std::size_t fourth_hunk = 0;
    for (int i = 0; i < 4; ++i) fourth_hunk = diff.find("\n@@ -", fourth_hunk) + 1;
    // The first three hunks must survive byte for byte, file headers included; after that point
    // just the footer may follow, which holds no "@@".
    EXPECT_EQ(bounded.text.substr(0, fourth_hunk), diff.substr(0, fourth_hunk));
    EXPECT_EQ(bounded.text.find("@@", fourth_hunk), std::string::npos);
    const json report = diff_result(old_text, new_text, "f");
    EXPECT_EQ(report["diffTruncated"], true);
    EXPECT_EQ(report["diffStats"], (json{{"added", 150}, {"hunks", 5}, {"removed", 60}}));

    // The same amount of change in three hunks is shown whole.
    const BoundedDiff three = bound_diff(generate_unified_diff(numbered(1, 10) + numbered(1, 60, "old"),
                                                               numbered(1, 10) + numbered(1, 150, "new"), "f"));
    EXPECT_FALSE(three.truncated);
    // A single hunk stays whole even with 300 added lines, so there are no statistics to report.
    EXPECT_FALSE(diff_result(numbered(1, 3), numbered(1, 300, "x"), "f").contains("diffStats"));
}

class WriteToolsTest : public ::testing::Test {
protected:
    // Both helpers use the fixture's own guard; tests that need another guard, or none, call
    // run_tool directly.
    ToolOutput write(json input) { return run_tool(write_, std::move(input), ws_.guard); }
    ToolOutput edit(json input) { return run_tool(edit_, std::move(input), ws_.guard); }

    testing::Workspace ws_;
    WriteFileTool write_;
    EditFileTool edit_;
};

TEST_F(WriteToolsTest, WriteCreatesFoldersAndReportsTheChange) {
    EXPECT_EQ(value_of(write({{"path", "new/dir/a.txt"}, {"content", "a\nb\n"}}))["diff"],
              "--- new/dir/a.txt\n+++ new/dir/a.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n");
    EXPECT_EQ(ws_.read("new/dir/a.txt"), "a\nb\n");

    // The same content under the alternative key file_path: the key is accepted, and rewriting
    // identical text reports an empty diff.
    EXPECT_EQ(value_of(write({{"file_path", "new/dir/a.txt"}, {"content", "a\nb\n"}}))["diff"], "");
    // Creating an empty file also gives an empty diff, so the report cannot show that the file was
    // made and the disk has to be checked.
    EXPECT_EQ(value_of(write({{"path", "empty.txt"}, {"content", ""}}))["diff"], "");
    EXPECT_TRUE(std::filesystem::exists(ws_.dir / "empty.txt"));

    // A lone \xe9 byte is not valid UTF-8. The write still succeeds, but the old text cannot be
    // shown, so the diff reads as if the file were new (-0,0).
    ws_.write("latin1.txt", "caf\xe9\n");
    EXPECT_EQ(value_of(write({{"path", "latin1.txt"}, {"content", "cafe\n"}}))["diff"],
              "--- latin1.txt\n+++ latin1.txt\n@@ -0,0 +1 @@\n+cafe\n");
}

// An absent or non-string text must not be taken as "", since that would wipe the file or delete
// the matched text. An empty string has to be passed on purpose.
TEST_F(WriteToolsTest, AMissingTextIsRefusedInsteadOfEmptyingTheFile) {
    ws_.write("keep.txt", "precious\n");
    EXPECT_EQ(error_of(write({{"path", "keep.txt"}})),
              "Validation failed: `content` must be a string (pass \"\" to write an empty file)");
    EXPECT_EQ(error_of(write({{"path", "keep.txt"}, {"content", 5}})),
              "Validation failed: `content` must be a string (pass \"\" to write an empty file)");
    EXPECT_EQ(error_of(edit({{"path", "keep.txt"}, {"oldString", "precious"}})),
              "Validation failed: `newString` must be a string (pass \"\" to delete the text)");
    EXPECT_EQ(ws_.read("keep.txt"), "precious\n");
}

TEST_F(WriteToolsTest, EditReplacesExactlyOneOccurrence) {
    struct Case {
        const char* name;
        std::string content;
        json input;
        std::string want_content;  // the file afterwards
        std::string want_error;    // empty when the edit succeeds
    };
    // In "aaa" the text "aa" counts once, because matches may not overlap; the first is replaced
    // and "ba" remains. An absent or empty oldString fits just an empty file, where newString
    // becomes the content. "\n" does not match "\r\n".
    const Case cases[] = {
        {"unique", "one two\n", {{"oldString", "two"}, {"newString", "2"}}, "one 2\n", ""},
        {"non-overlapping", "aaa", {{"oldString", "aa"}, {"newString", "b"}}, "ba", ""},
        {"empty oldString on an empty file", "", {{"newString", "hello"}}, "hello", ""},
        {"empty oldString on a non-empty file", "x", {{"oldString", ""}, {"newString", "y"}}, "x",
         "Execution failed: MIVO_TOOL_EDIT_AMBIGUOUS: oldString found multiple times, not unique"},
        {"twice", "ab ab", {{"oldString", "ab"}, {"newString", "c"}}, "ab ab",
         "Execution failed: MIVO_TOOL_EDIT_AMBIGUOUS: oldString found multiple times, not unique"},
        {"line endings differ", "a\r\nb\n", {{"oldString", "a\nb"}, {"newString", "c"}}, "a\r\nb\n",
         "Execution failed: MIVO_TOOL_EDIT_AMBIGUOUS: oldString not found in file."},
        {"not UTF-8", "caf\xe9", {{"oldString", "caf"}, {"newString", "x"}}, "caf\xe9",
         "Execution failed: MIVO_TOOL_EXECUTION_FAILED: Read failed: stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ws_.write("f.txt", c.content);
        // The table is const, so the shared path is added to a copy.
        json input = c.input;
        input["path"] = "f.txt";
        auto got = edit(input);
        if (c.want_error.empty())
            EXPECT_EQ(value_of(std::move(got))["success"], true);
        else
            EXPECT_EQ(error_of(std::move(got)), c.want_error);
        // Checked after successes and failures alike: a refused edit must leave the old bytes in
        // place.
        EXPECT_EQ(ws_.read("f.txt"), c.want_content);
    }
}

TEST_F(WriteToolsTest, OpenAndWriteFailures) {
    EXPECT_EQ(error_of(edit({{"path", "missing.txt"}, {"oldString", "a"}, {"newString", "b"}})),
              "Execution failed: MIVO_TOOL_NOT_FOUND: missing.txt does not exist, so there is nothing to edit."
              "                      Call write_file to create it instead \u2014 do not retry edit_file.");
    EXPECT_EQ(error_of(edit({{"path", "../out.txt"}, {"oldString", "a"}, {"newString", "b"}})),
              "Execution failed: MIVO_TOOL_NOT_FOUND: Path escaped workspace root");

    ws_.write("f.txt", "old\n");
    // The copy keeps the same root and differs just in the flag, so the refusal comes from the
    // missing trust and not from the path.
    agent_sandbox::PathGuard untrusted = ws_.guard;
    untrusted.untrusted = true;
    const std::string refused =
        "Execution failed: MIVO_TOOL_EXECUTION_FAILED: Write failed: Workspace is untrusted and operation requires "
        "write access";
    EXPECT_EQ(error_of(run_tool(write_, {{"path", "f.txt"}, {"content", "new"}}, untrusted)), refused);
    EXPECT_EQ(error_of(run_tool(edit_, {{"path", "f.txt"}, {"oldString", "old"}, {"newString", "new"}}, untrusted)),
              refused);
    EXPECT_EQ(ws_.read("f.txt"), "old\n");
    // Passing std::nullopt as the guard means that the run has no workspace at all.
    EXPECT_EQ(error_of(run_tool(write_, {{"path", "f.txt"}, {"content", ""}}, std::nullopt)),
              "Execution failed: Workspace required");
}

TEST_F(WriteToolsTest, FilesOverTheSizeLimitAreRefusedUnread) {
    // Sparse files: their size costs no disk, and reading one whole would cost its size in memory.
    auto sized = [&](const char* name, std::uintmax_t size) {
        ws_.write(name, "");
        std::filesystem::resize_file(ws_.dir / name, size);
    };
    const std::uint64_t limit = ChangeReportSettings{}.max_file_bytes;
    EXPECT_EQ(limit, 25u * 1024 * 1024);
    // One byte past the limit, 26214401 bytes, is the smallest size that must be refused.
    sized("huge.bin", limit + 1);
    const std::string over = "huge.bin is larger than the 25 MB (26214400 bytes) limit for edit_file and write_file";
    EXPECT_EQ(error_of(edit({{"path", "huge.bin"}, {"oldString", "a"}, {"newString", "b"}})),
              "Execution failed: MIVO_TOOL_EXECUTION_FAILED: Read failed: " + over);
    // A write is refused too, although it would replace the large file with a few bytes; the size
    // check looks at what is already there.
    EXPECT_EQ(error_of(write({{"path", "huge.bin"}, {"content", "small\n"}})),
              "Execution failed: MIVO_TOOL_EXECUTION_FAILED: Write failed: " + over);
    EXPECT_EQ(std::filesystem::file_size(ws_.dir / "huge.bin"), limit + 1);

    // At the limit both still work.
    const ChangeReportSettings small{.max_file_bytes = 1024 * 1024};
    const EditFileTool edit_small(small);
    const WriteFileTool write_small(small);
    // 1048574 filler bytes plus "a\n" make exactly 1048576. The filler is 'x' so that "a" occurs
    // once, and swapping it for "b" keeps the file at the limit for the write that follows.
    ws_.write("edge.txt", std::string(1024 * 1024 - 2, 'x') + "a\n");
    EXPECT_EQ(value_of(run_tool(edit_small, {{"path", "edge.txt"}, {"oldString", "a"}, {"newString", "b"}}, ws_.guard))
                  ["success"],
              true);
    EXPECT_EQ(value_of(run_tool(write_small, {{"path", "edge.txt"}, {"content", "y\n"}}, ws_.guard))["success"], true);
    EXPECT_EQ(ws_.read("edge.txt"), "y\n");
}

}  // namespace
}  // namespace agent_tools::fs
