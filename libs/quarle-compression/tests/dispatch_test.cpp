/*
 * Drives compress_tool_output_with_stats end to end: each test feeds it a tool name, a JSON input,
 * raw output and a level, then checks the text, the stats or the log record that results. Where
 * records matter, a CaptureSink is created before the call and emptied with take() after it. The
 * later tests pin line caps, escape removal and the outlining of source code by exact text, so a
 * changed limit or marker wording fails here.
 */
#include "quarle_compression/dispatch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "capture_sink.hpp"

namespace quarle_compression {
namespace {

using nlohmann::json;

std::string lines_of(int count, const std::string& stem = "line ") {
    std::string out;
    for (int i = 1; i <= count; ++i) out += stem + std::to_string(i) + "\n";
    return out;
}

// Returns the first field with that name. The "(absent)" fallback keeps a missing field apart from
// one that is present but empty, which matters for the strategies whose detail is expected to be
// "".
std::string field(const CapturedRecord& record, const std::string& name) {
    for (const auto& [n, v] : record.fields)
        if (n == name) return v;
    return "(absent)";
}

// The sample holds colour codes and a run of blank lines, things that compression could alter, so
// equality shows that Off skips all processing.
TEST(Dispatch, OffAndEmptyOutputComeBackUnchangedWithoutARecord) {
    CaptureSink sink;
    const std::string output = "\x1b[31mred\x1b[0m\n\n\nmore\n";
    auto off = compress_tool_output_with_stats("bash", json{{"command", "git status"}}, output, CompressionLevel::Off);
    EXPECT_EQ(off.text, output);
    EXPECT_EQ(off.stats, CompressionStats::measure(output, output));
    EXPECT_EQ(off.stats.savings_pct, 0.0);

    // Empty output takes the same early way out at every level, with default stats rather than a
    // marker or placeholder text.
    for (auto level : {CompressionLevel::Off, CompressionLevel::Minimal, CompressionLevel::Aggressive}) {
        auto empty = compress_tool_output_with_stats("bash", json::object(), "", level);
        EXPECT_EQ(empty.text, "");
        EXPECT_EQ(empty.stats, CompressionStats{});
    }
    // One sink spans all four calls above, so a record from any of them would fail here.
    EXPECT_TRUE(sink.take().empty());
}

TEST(Dispatch, ChoosesTheStrategyByTheExactLowerCasedToolName) {
    struct Case {
        const char* tool;
        json input;
        CompressionLevel level;
        const char* strategy;
        const char* detail;
    };
    const auto minimal = CompressionLevel::Minimal;
    // The rows pin the edges of the choice. Spaces around a command don't hide git-status, and a
    // missing or non-string command falls to generic-catchall. Names must match whole, so
    // run_shell is unknown although shell is known. For reads, a file_path that is present but not
    // a string is not replaced by path, and the extension comes from the last path component, so
    // pkg.py/README is Unknown. Web tools ignore a command in their input.
    const Case cases[] = {
        {"Bash", json{{"command", "  git status  "}}, minimal, "shell", "git-status"},
        {"EXECSHELL", json{{"command", "cargo test"}}, minimal, "shell", "cargo-test"},
        {"exec", json::object(), minimal, "shell", "generic-catchall"},
        {"run", json{{"command", 7}}, minimal, "shell", "generic-catchall"},
        {"shell", json("git status"), minimal, "shell", "generic-catchall"},
        {"run_shell", json{{"command", "git status"}}, minimal, "unknown", ""},
        {"run_command", json{{"command", "git status"}}, CompressionLevel::Aggressive, "unknown-capped", ""},
        {"read_file", json{{"file_path", "src/lib.rs"}}, minimal, "code", "Rust"},
        {"READ", json{{"path", "web/App.TSX"}}, minimal, "code", "TypeScript"},
        {"view", json{{"path", "Makefile"}}, minimal, "code", "Unknown"},
        {"view", json{{"path", "trailing."}}, minimal, "code", "Unknown"},
        {"readfile", json{{"file_path", 5}, {"path", "a.rs"}}, minimal, "code", "Unknown"},
        {"readfile", json{{"path", "pkg.py/README"}}, minimal, "code", "Unknown"},
        {"read", json::array({"a.rs"}), minimal, "code", "Unknown"},
        {"WebFetch", json{{"command", "git status"}}, minimal, "web", "generic-catchall"},
        {"http", json(nullptr), minimal, "web", "generic-catchall"},
        {"grep", json::object(), CompressionLevel::Aggressive, "passthrough", ""},
        {"tree", json::object(), minimal, "passthrough", ""},
        {"list_dir", json::object(), minimal, "unknown", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.input.dump());
        // A fresh sink for each case makes the count below apply to this call alone.
        CaptureSink sink;
        auto result = compress_tool_output_with_stats(c.tool, c.input, "some output\n", c.level);
        auto records = sink.take();
        // ASSERT rather than EXPECT, because the lines below index records[0].
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, LogLevel::Info);
        EXPECT_EQ(records[0].target, "quarle_compression::dispatch");
        EXPECT_EQ(records[0].message, "tool-output compressed");
        // The record keeps the caller's spelling: "Bash" is matched in lower case but logged as
        // "Bash".
        EXPECT_EQ(field(records[0], "tool"), c.tool);
        EXPECT_EQ(field(records[0], "level"), display_text(c.level));
        EXPECT_EQ(field(records[0], "strategy"), c.strategy);
        EXPECT_EQ(field(records[0], "detail"), c.detail);
    }
}

TEST(Dispatch, RecordCarriesItsFieldsInOrderAndANegativeSaving) {
    // 401 one-letter lines under git diff's 400-line cap: the marker makes the text longer.
    std::string output;
    for (int i = 0; i < 401; ++i) output += "x\n";
    CaptureSink sink;
    auto result = compress_tool_output_with_stats("bash", json{{"command", "git diff"}}, output,
                                                  CompressionLevel::Minimal);
    // The marker stands in for the one dropped line and has no line feed after it.
    EXPECT_TRUE(result.text.ends_with("\nx\n... (1 lines truncated)"));
    EXPECT_LT(result.stats.savings_pct, 0.0);

    auto records = sink.take();
    ASSERT_EQ(records.size(), 1u);
    std::vector<std::string> names;
    for (const auto& [name, value] : records[0].fields) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"tool", "level", "strategy", "detail", "before_bytes", "after_bytes",
                                               "before_lines", "after_lines", "savings_pct"}));
    // Before: 401 lines of 2 bytes are 802. After: 400 kept lines are 800 bytes, and the 23-byte
    // marker makes 823.
    EXPECT_EQ(field(records[0], "before_bytes"), "802");
    EXPECT_EQ(field(records[0], "after_bytes"), "823");
    EXPECT_EQ(field(records[0], "before_lines"), "401");
    // The marker counts as a line, so 400 kept lines plus the marker equal the 401 that went in.
    EXPECT_EQ(field(records[0], "after_lines"), "401");
    // (802 - 823) / 802 is about -2.62 percent, logged with one decimal.
    EXPECT_EQ(field(records[0], "savings_pct"), "-2.6");
}

TEST(Dispatch, SafetyCapCutsLongResultsAtTheLevelsLimit) {
    // git status has no line cap of its own, so the safety cap decides.
    const std::string shell_output = lines_of(700);
    const json git_status{{"command", "git status"}};
    auto minimal = compress_tool_output_with_stats("bash", git_status, shell_output, CompressionLevel::Minimal);
    // The limit at Minimal is 600 lines. Past it, with no structural line in the text, just the
    // first half is kept: 300 lines plus the marker, and 700 - 300 = 400 are reported. Aggressive
    // halves its limit of 300 in the same way, to 150 lines plus the marker.
    EXPECT_EQ(minimal.stats.after_lines, 301u);
    EXPECT_TRUE(minimal.text.ends_with("line 300\n// ... 400 more lines (total: 700)"));
    auto aggressive = compress_tool_output_with_stats("bash", git_status, shell_output, CompressionLevel::Aggressive);
    EXPECT_EQ(aggressive.stats.after_lines, 151u);
    EXPECT_TRUE(aggressive.text.ends_with("line 150\n// ... 550 more lines (total: 700)"));

    // A tool without a strategy is left alone at Minimal, even at 700 lines, and down to its final
    // line feed; Aggressive puts it under the safety cap.
    auto unknown = compress_tool_output_with_stats("custom", json::object(), shell_output, CompressionLevel::Minimal);
    EXPECT_EQ(unknown.text, shell_output);
    auto capped = compress_tool_output_with_stats("custom", json::object(), shell_output, CompressionLevel::Aggressive);
    EXPECT_EQ(capped.stats.after_lines, 151u);

    // Both sides of each limit: a text of exactly 600 or 300 lines comes back byte for byte, and
    // one more line triggers the cut.
    EXPECT_EQ(safety_cap(lines_of(600), CompressionLevel::Minimal), lines_of(600));
    EXPECT_NE(safety_cap(lines_of(601), CompressionLevel::Minimal), lines_of(601));
    EXPECT_EQ(safety_cap(lines_of(300), CompressionLevel::Aggressive), lines_of(300));
    EXPECT_NE(safety_cap(lines_of(301), CompressionLevel::Aggressive), lines_of(301));
}

TEST(Dispatch, WebFetchesGetTheCatchAllCapAfterEscapesAreRemoved) {
    std::string output;
    // Each row carries a title command ended by BEL and a pair of colour codes, so the prefix
    // check below fails if either kind is left in.
    for (int i = 1; i <= 500; ++i) output += "\x1b]0;title\x07\x1b[32mrow " + std::to_string(i) + "\x1b[0m\n";
    auto result = compress_tool_output_with_stats("web_fetch", json::object(), output, CompressionLevel::Minimal);
    EXPECT_TRUE(result.text.starts_with("row 1\nrow 2\n"));
    // The catch-all filter keeps 400 of the 500 rows. The 401 lines that result are under the
    // 600-line safety cap, so no second marker appears.
    EXPECT_TRUE(result.text.ends_with("row 400\n... (100 lines truncated)"));
}

TEST(Dispatch, ReadsAreMinimisedThenOutlinedByLevel) {
    const std::string source =
        "// helper\n"
        "use std::io;\n"
        "\n"
        "fn add(a: i32, b: i32) -> i32 {\n"
        "    let s = a + b; // sum\n"
        "    s\n"
        "}\n";
    const json input{{"file_path", "src/lib.rs"}};
    // Minimal drops the line that is wholly a comment but keeps the trailing "// sum", the
    // indentation and the blank line between the import and the function.
    EXPECT_EQ(compress_tool_output_with_stats("read", input, source, CompressionLevel::Minimal).text,
              "use std::io;\n\nfn add(a: i32, b: i32) -> i32 {\n    let s = a + b; // sum\n    s\n}");
    // Aggressive also drops the blank line, and a single marker line replaces what follows the
    // signature.
    EXPECT_EQ(compress_tool_output_with_stats("read", input, source, CompressionLevel::Aggressive).text,
              "use std::io;\nfn add(a: i32, b: i32) -> i32 {\n    // ... implementation");
}

}  // namespace
}  // namespace quarle_compression
