/*
 * Runs read_file on small files written for each test and compares its answers and refusals with
 * fixed values. A read selects either a window of lines or a window of bytes, and the tests follow
 * both, with the numbers that let a caller continue where the last answer stopped. The fixture's
 * two helpers split the outcomes: one takes the answer of a successful call, the other the message
 * of a refused one. The tables name just the members that matter to a row, so other members of an
 * answer go unchecked.
 */
#include "agent_tools/fs/read.hpp"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tool_test_util.hpp"

namespace agent_tools::fs {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::run_tool;
using testing::value_of;

// Each line starts with its own number, which shows in the content which lines were read: lines(2,
// 4) gives "1xxx\n2xxx\n". A number longer than the width is kept whole, as the larger of the two
// sizes is used.
std::string lines(int count, std::size_t width = 1) {
    std::string out;
    for (int i = 1; i <= count; ++i) {
        std::string line = std::to_string(i);
        line.resize(std::max(width, line.size()), 'x');
        out += line + "\n";
    }
    return out;
}

class ReadFileTest : public ::testing::Test {
protected:
    json read(json input) { return value_of(run_tool(tool_, std::move(input), ws_.guard)); }
    std::string refusal(json input) { return error_of(run_tool(tool_, std::move(input), ws_.guard)); }

    testing::Workspace ws_;
    ReadFileTool tool_;
};

// Covers windows at and beyond the edges of a file. An empty window has an endLine one below its
// start, so offset 15 in a file of ten lines gives 15 and 14, and an empty file gives 1 and 0.
TEST_F(ReadFileTest, LineWindowsAndTheirBookkeeping) {
    ws_.write("empty.txt", "");
    ws_.write("ten.txt", lines(10));
    ws_.write("short.txt", lines(3000));
    ws_.write("wide.txt", lines(3000, 100));
    ws_.write("crlf.txt", "one\r\ntwo\r\nthree");
    struct Case {
        const char* name;
        json input;
        json want;  // members compared; a null "hint" means none
    };
    const Case cases[] = {
        {"empty file", {{"path", "empty.txt"}},
         {{"content", ""}, {"startLine", 1}, {"endLine", 0}, {"totalLines", 0}, {"truncated", false},
          {"sizeBytes", 0}, {"hint", nullptr}}},
        {"offset 0 reads from line 1, limit 0 gives one line", {{"path", "ten.txt"}, {"offset", 0}, {"limit", 0}},
         {{"content", "1"}, {"startLine", 1}, {"endLine", 1}, {"totalLines", 10}, {"truncated", true},
          {"hint", "continue with offset=2"}}},
        {"offset past the end", {{"path", "ten.txt"}, {"offset", 15}},
         {{"content", ""}, {"startLine", 15}, {"endLine", 14}, {"totalLines", 10}, {"truncated", false},
          {"hint", "offset 15 is beyond the end of the file (10 lines)"}}},
        {"offset just past the last line", {{"path", "ten.txt"}, {"startLine", 11}},
         {{"content", ""}, {"endLine", 10}, {"totalLines", 10}, {"truncated", false}, {"hint", nullptr}}},
        {"startLine and endLine", {{"path", "ten.txt"}, {"startLine", 3}, {"endLine", 4}, {"lineNumbers", true}},
         {{"content", "3\t3\n4\t4"}, {"endLine", 4}, {"totalLines", 10}, {"truncated", true}}},
        {"default 2000 lines", {{"path", "short.txt"}},
         {{"endLine", 2000}, {"totalLines", 3000}, {"truncated", true}, {"hint", "continue with offset=2001"}}},
        {"output cap before the line limit", {{"path", "wide.txt"}},
         {{"endLine", 1189}, {"totalLines", 3000}, {"truncated", true},
          {"hint", "continue with offset=1190 (output size cap reached before the line limit)"}}},
        {"CRLF lines lose the carriage return", {{"file_path", "crlf.txt"}},
         {{"content", "one\ntwo\nthree"}, {"totalLines", 3}, {"truncated", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json got = read(c.input);
        for (const auto& [key, want] : c.want.items()) {
            // A missing member reads as null through value() below, which would not tell an absent
            // hint from one that is present and null, so absence is tested separately.
            if (key == "hint" && want.is_null())
                EXPECT_FALSE(got.contains("hint")) << got.dump();
            else
                EXPECT_EQ(got.value(key, json()), want) << key;
        }
    }
}

TEST_F(ReadFileTest, LongLinesAreClippedWithAMarker) {
    std::string text = std::string(50000, 'a') + "\nshort\n";
    for (int i = 0; i < 25; ++i) text += std::string(30, 'b') + "\n";
    ws_.write("long.txt", text);
    json got = read({{"path", "long.txt"}});
    const std::string first = got["content"].get<std::string>().substr(0, got["content"].get<std::string>().find('\n'));
    // The default keeps 2000 characters, and the marker counts what is missing: 50000 - 2000 =
    // 48000.
    EXPECT_EQ(first, std::string(2000, 'a') + "… [+48000 bytes clipped; slice with byteOffset/byteLimit]");
    EXPECT_EQ(got["lineTruncated"], true);
    EXPECT_EQ(got["truncatedLines"], json::array({1}));

    // Many clipped lines: only the first 20 numbers are listed.
    got = read({{"path", "long.txt"}, {"maxLineChars", 1}});  // raised to 20
    EXPECT_EQ(got["truncatedLines"].size(), 20u);
    EXPECT_EQ(got["truncatedLines"][1], 3);  // "short" fits in 20 characters
    EXPECT_NE(got["content"].get<std::string>().find(std::string(20, 'b') + "… [+10 bytes clipped"), std::string::npos);
}

// The characters start at bytes 0, 1, 3, 6 and 10. Both ends of a window are moved to such a
// start, so the content is valid UTF-8 whatever numbers are passed.
TEST_F(ReadFileTest, ByteWindowsKeepWholeCharacters) {
    ws_.write("utf8.txt", "aé€😀z");  // 1 + 2 + 3 + 4 + 1 bytes
    struct Case {
        const char* name;
        json input;
        json want;
    };
    // Offset 2 is the second byte of é, so reading starts at 3. A limit of 5 would end inside €,
    // which takes bytes 3 to 5, so the window ends at 3. byteEnd is exclusive and equals the
    // offset in the hint, so the next window neither repeats nor skips a byte.
    const Case cases[] = {
        {"whole file", {{"path", "utf8.txt"}, {"byteOffset", 0}},
         {{"content", "aé€😀z"}, {"byteStart", 0}, {"byteEnd", 11}, {"totalBytes", 11}, {"truncated", false}}},
        {"start inside a character moves to the next", {{"path", "utf8.txt"}, {"byteOffset", 2}},
         {{"content", "€😀z"}, {"byteStart", 3}, {"byteEnd", 11}}},
        {"end inside a character stops before it", {{"path", "utf8.txt"}, {"byteLimit", 5}},
         {{"content", "aé"}, {"byteStart", 0}, {"byteEnd", 3}, {"truncated", true},
          {"hint", "continue with byteOffset=3"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json got = read(c.input);
        for (const auto& [key, want] : c.want.items()) EXPECT_EQ(got.value(key, json()), want) << key;
    }
    // An offset equal to the size is already refused, unlike a line offset past the end, which
    // gives an empty answer.
    EXPECT_EQ(refusal({{"path", "utf8.txt"}, {"byteOffset", 11}}),
              "Validation failed: byteOffset 11 is beyond the end of the file (11 bytes)");
    ws_.write("empty.txt", "");
    // An empty file is exempt from that check and gives empty content for an offset of 99.
    EXPECT_EQ(read({{"path", "empty.txt"}, {"byteOffset", 99}})["content"], "");
}

TEST_F(ReadFileTest, RefusalsInTheirOrder) {
    ws_.write("a.txt", "a\n");
    // The length of 16 keeps the NUL bytes, which are what the tool names as its reason for
    // refusing the file.
    ws_.write("bin.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    std::filesystem::create_directory(ws_.dir / "folder");
    // Opening a FIFO for reading normally blocks until a writer appears, so a tool that failed to
    // recognise it could hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((ws_.dir / "pipe").c_str(), 0600), 0);
    struct Case {
        const char* name;
        json input;
        std::string want;
    };
    // A float is refused even when it is whole, as 5.0 is. Line and byte arguments exclude each
    // other, and so do two arguments that set the same end of a window: offset with startLine,
    // limit with endLine. The last four rows have valid arguments and fail on the path or on what
    // it leads to.
    const Case cases[] = {
        {"no path", {{"offset", 1}},
         "Validation failed: path must be a string: pass the file as `path`, relative to the workspace"},
        {"float", {{"path", "a.txt"}, {"offset", 5.0}}, "Validation failed: `offset` must be a non-negative integer"},
        {"negative", {{"path", "a.txt"}, {"limit", -1}}, "Validation failed: `limit` must be a non-negative integer"},
        {"string boolean", {{"path", "a.txt"}, {"lineNumbers", "yes"}}, "Validation failed: `lineNumbers` must be a boolean"},
        {"bytes with lines", {{"path", "a.txt"}, {"byteLimit", 3}, {"offset", 1}},
         "Validation failed: byteOffset/byteLimit cannot be combined with offset/limit/startLine/endLine"},
        {"offset and startLine", {{"path", "a.txt"}, {"offset", 1}, {"startLine", 1}},
         "Validation failed: pass either `offset` or its alias `startLine`, not both"},
        {"bytes with endLine", {{"path", "a.txt"}, {"byteOffset", 0}, {"endLine", 2}},
         "Validation failed: byteOffset/byteLimit cannot be combined with offset/limit/startLine/endLine"},
        {"limit and endLine", {{"path", "a.txt"}, {"limit", 1}, {"endLine", 2}},
         "Validation failed: pass either `limit` or `endLine` (with startLine/offset), not both"},
        {"endLine before start", {{"path", "a.txt"}, {"startLine", 5}, {"endLine", 3}},
         "Validation failed: endLine (3) must be >= start line (5)"},
        {"outside", {{"path", "../x"}}, "Execution failed: MIVO_TOOL_NOT_FOUND: Path escaped workspace root"},
        {"folder", {{"path", "folder"}}, "Execution failed: MIVO_TOOL_READ_ERROR: folder is a directory; use list_dir"},
        {"fifo", {{"path", "pipe"}}, "Execution failed: MIVO_TOOL_READ_ERROR: pipe is not a regular file"},
        {"binary", {{"path", "bin.png"}},
         "Execution failed: MIVO_TOOL_BINARY_FILE: bin.png looks like a binary file (contains NUL bytes) and cannot "
         "be read as text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(c.input), c.want);
    }
    EXPECT_EQ(error_of(run_tool(tool_, {{"path", "a.txt"}}, std::nullopt)), "Execution failed: Workspace required");
}

// The run folder lies outside the workspace, so its files can be named by absolute path only after
// the context allows it.
TEST_F(ReadFileTest, ReadsTheRunFolderByAbsolutePath) {
    mivo_testing::TempDir run("mivo-run");
    const auto spilled = run.write("call-1.txt", "spilled\n");
    ToolCallContext context;
    // The same call is refused first, which shows that setting run_read_dir is what makes the
    // second one succeed.
    EXPECT_FALSE(run_tool(tool_, {{"path", spilled.string()}}, ws_.guard, context).has_value());
    context.run_read_dir = run.path();
    EXPECT_EQ(value_of(run_tool(tool_, {{"path", spilled.string()}}, ws_.guard, context))["content"], "spilled");
}

}  // namespace
}  // namespace agent_tools::fs
