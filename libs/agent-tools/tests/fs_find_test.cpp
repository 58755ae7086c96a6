// list_dir, glob and grep over small workspaces; grep's and glob's results are checked
// against ripgrep and fd on the same tree.
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "agent_tools/fs/grep.hpp"
#include "agent_tools/fs/list.hpp"
#include "agent_tools/fs/search.hpp"
#include "mivo_testing/command_output.hpp"
#include "tool_test_util.hpp"

namespace agent_tools::fs {
namespace {

using nlohmann::json;
using testing::error_of;
using testing::run_tool;
using testing::value_of;

std::string run(const std::string& command) { return mivo_testing::command_output(command); }

// Tests a part of the path only when a slash follows it, so the last part counts as a file name:
// "target/debug/out.rs" is heavy through "target", but "src/target" is not. A caller that wants
// the last part tested too appends a slash, as GlobMatchesFd does. An empty path gives false.
bool has_heavy_part(const std::string& path) {
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        if (end < path.size() && search::is_heavy_dir(path.substr(pos, end - pos))) return true;
        // Steps past the slash; after the last part this is size() + 1, which ends the loop.
        pos = end + 1;
    }
    return false;
}

// Accepts lists of plain strings as well as lists of objects with a "file" member. The set drops
// order and duplicates, so a test that uses it checks neither.
std::set<std::string> strings_in(const json& list) {
    std::set<std::string> out;
    for (const auto& item : list) out.insert(item.is_string() ? item.get<std::string>() : item["file"].get<std::string>());
    return out;
}

class FindToolsTest : public ::testing::Test {
protected:
    FindToolsTest() {
        // ripgrep applies .gitignore files only inside a git repository by default; without this,
        // ignored.log would turn up in its results.
        run("git init -q '" + ws_.dir.path().string() + "'");
        // node_modules and target are heavy folders, while Node_Modules and target2 differ from
        // them just by case or one character and have to be searched. The second line of
        // src/deep/mod.rs ends in CRLF, .github is hidden, and notes/élan.txt has a path outside
        // ASCII.
        const std::pair<const char*, const char*> files[] = {
            {"README.md", "# Title\nTODO: write more\n"},
            {"src/main.rs", "fn main() {\n    let todo = 1; // TODO\n}\n"},
            {"src/lib.rs", "pub fn helper() -> u32 {\n    42\n}\n// todo lower\n"},
            {"src/deep/mod.rs", "mod deep;\nconst TODO: &str = \"x\";\r\n"},
            {"src/app.ts", "export const todo = () => 'TODO';\n"},
            {"docs/guide.md", "Guide\nsee TODO list\n"},
            {"node_modules/pkg/index.js", "// TODO in a dependency\n"},
            {"Node_Modules/keep.js", "// TODO not heavy\n"},
            {"target/debug/out.rs", "TODO build output\n"},
            {"target2/x.rs", "TODO kept\n"},
            {".github/ci.yml", "# TODO hidden\n"},
            {"ignored.log", "TODO ignored\n"},
            {"notes/élan.txt", "TODO été\n"},
        };
        for (auto [path, text] : files) ws_.write(path, text);
        // The length is passed because the text holds a NUL, at which a plain C string would end:
        // 4 + 1 + 6 + 1 = 12 bytes.
        ws_.write("bin.dat", std::string("TODO\0binary\n", 12));
        ws_.write(".gitignore", "*.log\n");
    }

    json grep(json input) { return value_of(run_tool(grep_, std::move(input), ws_.guard)); }

    // ripgrep's (file, line) pairs for the same search, heavy folders left out.
    std::set<std::string> rg_lines(const std::string& args) {
        // --no-config keeps a developer's own ripgrep settings out. The other flags give every
        // match the form file:line:text, with the file name present even when a single file is
        // searched, and --max-filesize follows the 5 MB limit that grep declares.
        const std::string out = run("cd '" + ws_.dir.path().string() +
                                    "' && rg --no-config -n --no-heading --with-filename --max-filesize 5M -j 2 " + args);
        std::set<std::string> lines;
        std::size_t pos = 0;
        while (pos < out.size()) {
            std::size_t end = out.find('\n', pos);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(pos, end - pos);
            pos = end + 1;
            const std::size_t first = line.find(':');
            const std::size_t second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string file = line.substr(0, first);
            // ripgrep has no notion of heavy folders, so its matches there are taken out to make
            // the two sides comparable.
            if (!has_heavy_part(file)) lines.insert(file + ":" + line.substr(first + 1, second - first - 1));
        }
        return lines;
    }

    // Builds the same "file:line" strings as rg_lines, so the two sets can be compared directly,
    // whatever order the threads finished in.
    static std::set<std::string> our_lines(const json& answer) {
        std::set<std::string> lines;
        for (const auto& m : answer["matches"])
            lines.insert(m["file"].get<std::string>() + ":" + std::to_string(m["line"].get<std::uint64_t>()));
        return lines;
    }

    testing::Workspace ws_;
    GrepTool grep_{GrepSettings{.threads = 2}};
    GlobTool glob_;
    ListDirTool list_;
};

// Runs the same search through the tool and through ripgrep and compares the sets of matching
// lines. No line numbers are written down here, so a new row needs just the tool's input and the
// equal ripgrep arguments.
TEST_F(FindToolsTest, GrepMatchesRipgrep) {
    struct Case {
        const char* name;
        json input;
        std::string rg_args;
    };
    // In the CRLF row ripgrep needs --crlf for $ to match before the carriage return, while the
    // tool is given no extra option and must do so by itself. In the sub folder row both sides
    // report paths from the workspace root, not from src.
    const Case cases[] = {
        {"literal", {{"pattern", "TODO"}}, "-e TODO"},
        {"case-insensitive", {{"pattern", "todo"}, {"case_insensitive", true}}, "-i -e todo"},
        {"regex with a literal", {{"pattern", "fn \\w+\\("}}, "-e 'fn \\w+\\('"},
        {"regex without a literal", {{"pattern", "^\\s+\\S"}}, "-e '^\\s+\\S'"},
        {"unicode class", {{"pattern", "\\p{L}+é"}}, "-e '\\p{L}+é'"},
        {"end of line before CRLF", {{"pattern", "\";$"}}, "--crlf -e '\";$'"},
        {"glob list", {{"pattern", "TODO"}, {"glob", {"*.md", "src/**"}}}, "-g '*.md' -g 'src/**' -e TODO"},
        {"excluding glob", {{"pattern", "TODO"}, {"glob", "!src"}}, "-g '!src' -e TODO"},
        {"sub folder", {{"pattern", "TODO"}, {"dir", "src"}}, "-e TODO src"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json got = grep(c.input);
        std::set<std::string> want = rg_lines(c.rg_args);
        // Two empty sets would agree, so a ripgrep that is not installed or a pattern that finds
        // nothing must stop the test here.
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(our_lines(got), want);
        EXPECT_EQ(got["totalMatches"], want.size());
    }
}

TEST_F(FindToolsTest, GrepModesTypesAndLimits) {
    json files = grep({{"pattern", "TODO"}, {"output_mode", "files"}});
    EXPECT_EQ(strings_in(files["files"]),
              (std::set<std::string>{"Node_Modules/keep.js", "README.md", "docs/guide.md", "notes/élan.txt",
                                     "src/app.ts", "src/deep/mod.rs", "src/main.rs", "target2/x.rs"}));
    EXPECT_EQ(files["truncated"], false);

    json counts = grep({{"pattern", "todo"}, {"case_insensitive", true}, {"output_mode", "count"}, {"type", "rs"}});
    // Compared as an array, so the order by path is checked here as well.
    EXPECT_EQ(counts["counts"], json::parse(R"([{"count":1,"file":"src/deep/mod.rs"},{"count":1,"file":"src/lib.rs"},
                                                {"count":1,"file":"src/main.rs"},{"count":1,"file":"target2/x.rs"}])"));
    EXPECT_EQ(counts["totalMatches"], 4);

    // Zero is raised to 1 instead of being refused; as eight lines match, the answer is cut and
    // says so.
    json limited = grep({{"pattern", "TODO"}, {"max_results", 0}});
    EXPECT_EQ(limited["matches"].size(), 1u);
    EXPECT_EQ(limited["truncated"], true);
    EXPECT_EQ(limited["hint"], "more results exist than shown; narrow with glob/type/dir or a more specific pattern");

    // Several types add up: src/app.ts for ts, README.md and docs/guide.md for md.
    json typed = grep({{"pattern", "todo"}, {"type", {"ts", "md"}}, {"case_insensitive", true}});
    EXPECT_EQ(typed["filesMatched"], 3);

    // With no time at all the call still succeeds, with an empty list that is marked as partial;
    // running out of time is not an error.
    json timed = grep({{"pattern", "TODO"}, {"timeoutMs", 0}});
    EXPECT_EQ(timed["matches"], json::array());
    EXPECT_EQ(timed["timedOut"], true);
    EXPECT_EQ(timed["totalIsLowerBound"], true);
    EXPECT_EQ(timed["hint"], "search timed out; results are partial. Narrow with glob/type/dir.");

    json context = grep({{"pattern", "42"}, {"context", 9}});
    EXPECT_EQ(context["matches"][0]["before"], json::array({"pub fn helper() -> u32 {"}));
    EXPECT_EQ(context["matches"][0]["after"], json::array({"}", "// todo lower"}));

    json multi = grep({{"pattern", "helper.*\\n\\s+42"}, {"multiline", true}});
    ASSERT_EQ(multi["matches"].size(), 1u);
    // The content is widened to whole lines, from "pub fn" although the match begins at "helper",
    // and the line number is that of the first one.
    EXPECT_EQ(multi["matches"][0]["content"], "pub fn helper() -> u32 {\n    42");
    EXPECT_EQ(multi["matches"][0]["line"], 1);
}

// Checks full messages, since they are what the caller gets to correct its input by.
TEST_F(FindToolsTest, GrepRefusals) {
    struct Case {
        const char* name;
        json input;
        std::string want;
    };
    // The first row has two faults, a missing pattern and a folder outside the workspace, and
    // fixes that the pattern is reported first. The comma row shows that several types must come
    // as an array, as "rs,ts" is looked up as one name.
    const Case cases[] = {
        {"no pattern", {{"dir", "../x"}}, "Validation failed: `pattern` must be a non-empty string"},
        {"empty pattern", {{"pattern", ""}}, "Validation failed: `pattern` must be a non-empty string"},
        {"dir outside", {{"pattern", "a"}, {"dir", "../"}}, "Execution failed: Path escaped workspace root"},
        {"dir is a file", {{"pattern", "a"}, {"dir", "README.md"}}, "Execution failed: Invalid path: Not a directory"},
        {"negative context", {{"pattern", "a"}, {"context", -1}}, "Validation failed: `context` must be a non-negative integer"},
        {"mode case", {{"pattern", "a"}, {"output_mode", "Files"}},
         "Validation failed: `output_mode` must be content, files or count (got `Files`)"},
        {"comma types", {{"pattern", "a"}, {"type", "rs,ts"}},
         "Validation failed: unknown `type` `rs,ts`; known types: rs, ts, tsx, js, py, go, md, json, toml, yaml, css, html"},
        {"bad glob", {{"pattern", "a"}, {"glob", "src/[x"}},
         "Validation failed: bad glob `src/[x`: unclosed character class; missing ']'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(run_tool(grep_, c.input, ws_.guard)), c.want);
    }
    // The regex holds an escaped newline but multiline is not set. Just the end of the message is
    // compared.
    const std::string newline = error_of(run_tool(grep_, {{"pattern", "a\\nb"}}, ws_.guard));
    EXPECT_TRUE(newline.ends_with("\nhint: set multiline=true to match across lines")) << newline;
    // An output_mode that is not a string falls back to content, unlike the unknown string "Files"
    // above, which is refused.
    EXPECT_EQ(value_of(run_tool(grep_, {{"pattern", "main"}, {"output_mode", 3}}, ws_.guard)).contains("matches"), true);
    EXPECT_EQ(error_of(run_tool(grep_, {{"pattern", "a"}}, std::nullopt)), "Execution failed: Workspace required");
}

TEST_F(FindToolsTest, GlobMatchesFd) {
    const char* patterns[] = {"**/*.rs", "**/src/**", "**/*.{md,ts}", "**/{docs,notes}/*", "**/deep"};
    for (const char* pattern : patterns) {
        SCOPED_TRACE(pattern);
        const std::string root = ws_.dir.path().string();
        // With --full-path fd matches the glob against the absolute path, so the root is put in
        // front of the pattern, and is cut off again below.
        const std::string out = run("cd '" + root + "' && fdfind -j 1 --glob --full-path --absolute-path '" + root +
                                    "/" + pattern + "'");
        std::set<std::string> want;
        std::size_t pos = 0;
        while (pos < out.size()) {
            std::size_t end = out.find('\n', pos);
            std::string path = out.substr(pos, end - pos);
            pos = end + 1;
            // fd marks folders with a trailing slash, which glob's answers do not have.
            if (path.ends_with('/')) path.pop_back();
            path = path.substr(root.size() + 1);
            // The added slash makes has_heavy_part test the last part as well, so a heavy folder
            // that is itself a match is dropped along with its contents.
            if (!has_heavy_part(path + "/")) want.insert(path);
        }
        const json direct = value_of(run_tool(glob_, {{"pattern", pattern}}, ws_.guard));
        EXPECT_EQ(strings_in(direct["matches"]), want);
    }
}

TEST_F(FindToolsTest, GlobAndListDirAnswers) {
    // A missing pattern gives an empty answer, not a refusal, although the definition lists it as
    // required.
    EXPECT_EQ(value_of(run_tool(glob_, json::object(), ws_.guard)),
              (json{{"matches", json::array()}, {"truncated", false}, {"totalFound", 0}, {"omitted", 0}}));
    json in_src = value_of(run_tool(glob_, {{"pattern", "src/*.rs"}, {"dir", "src"}}, ws_.guard));
    EXPECT_EQ(strings_in(in_src["matches"]), (std::set<std::string>{"src/deep/mod.rs", "src/lib.rs", "src/main.rs"}));
    EXPECT_EQ(strings_in(value_of(run_tool(glob_, {{"pattern", "src/deep"}}, ws_.guard))["matches"]),
              std::set<std::string>{"src/deep"});
    EXPECT_EQ(error_of(run_tool(glob_, {{"pattern", "{a"}}, ws_.guard)),
              "Validation failed: error parsing glob '{a': unclosed alternate group; missing '}'");

    // A negative budget is used up before the walk starts, so the timeout does not depend on the
    // machine's speed.
    GlobTool hurried(GlobSettings{.walk_budget = std::chrono::milliseconds(-1)});
    json timed = value_of(run_tool(hurried, {{"pattern", "**"}}, ws_.guard));
    EXPECT_EQ(timed["timedOut"], true);
    EXPECT_EQ(timed["hint"], "0 more matches not shown (search timed out; results are partial); narrow with a more "
                             "specific pattern or dir");

    json root = value_of(run_tool(list_, json::object(), ws_.guard));
    // Sorted by bytes, so capitals come before small letters. Hidden, ignored and heavy entries
    // are left out, but bin.dat stays, as a listing does not look at contents.
    EXPECT_EQ(root["files"], json::array({"Node_Modules", "README.md", "bin.dat", "docs", "notes", "src", "target2"}));
    // A path that is not a string counts as missing and lists the root.
    EXPECT_EQ(value_of(run_tool(list_, {{"path", 7}}, ws_.guard))["files"], root["files"]);
    EXPECT_EQ(value_of(run_tool(list_, {{"path", "src"}}, ws_.guard))["files"],
              json::array({"src/app.ts", "src/deep", "src/lib.rs", "src/main.rs"}));
    // Heavy and hidden folders are left out of their parent's listing, yet can be listed when
    // named directly.
    EXPECT_EQ(value_of(run_tool(list_, {{"path", "node_modules"}}, ws_.guard))["files"],
              json::array({"node_modules/pkg"}));
    EXPECT_EQ(value_of(run_tool(list_, {{"path", ".github"}}, ws_.guard))["files"], json::array({".github/ci.yml"}));
    EXPECT_EQ(error_of(run_tool(list_, {{"path", "README.md"}}, ws_.guard)),
              "Execution failed: Invalid path: Not a directory");
    EXPECT_EQ(error_of(run_tool(list_, {{"path", ".."}}, ws_.guard)), "Execution failed: Path escaped workspace root");

    // Starting at 10000 gives all names five digits, so their order as text is the order of their
    // numbers and f10000 comes first. Of 1200 entries 1000 are shown and 200 counted as omitted.
    for (int i = 0; i < 1200; ++i) ws_.write("many/f" + std::to_string(10000 + i), "");
    json many = value_of(run_tool(list_, {{"path", "many"}}, ws_.guard));
    EXPECT_EQ(many["files"].size(), 1000u);
    EXPECT_EQ(many["files"][0], "many/f10000");
    EXPECT_EQ(many["totalFound"], 1200);
    EXPECT_EQ(many["omitted"], 200);
    EXPECT_EQ(many["hint"], "200 more entries not shown; list a subdirectory or use glob/grep to narrow down");
}

}  // namespace
}  // namespace agent_tools::fs
