/*
 * Table-driven tests for the text scanner, the shell command test and the repair step. Each table
 * pairs an input with the exact expected result, and the loop below it names the row in any
 * failure. The scanner cases run through extract_tool_calls(), so their expected calls are already
 * repaired, while the other two tables call their functions directly.
 */
#include "agent_core/tool_calls/tool_calls.hpp"

#include <set>

#include <gtest/gtest.h>

namespace agent_core::tool_calls {
namespace {

using nlohmann::json;

const ToolNamePredicate kOffered = [](std::string_view name) {
    // The transparent comparator lets contains() take the string_view without building a string
    // for each lookup.
    static const std::set<std::string, std::less<>> tools{"read_file", "grep", "run_command", "list_dir"};
    return tools.contains(name);
};

TEST(ExtractToolCalls, TheThreeWrittenForms) {
    // Several rows expect no call: an unknown tool, a tag and object that disagree, an unclosed
    // object, ordinary brackets in prose. In the row with a tag inside a fence, "[list_dir
    // path=x]" would be a valid call by itself, so only the overlap rule keeps it out. The row
    // "[read_file command=ls]" shows the repair applied after scanning, since "ls" alone would not
    // pass the shell test.
    const struct {
        const char* name;
        std::string text;
        std::vector<ParsedToolCall> want;
    } cases[] = {
        {"json fence", "Reading:\n```json\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"a.txt\"}}\n```\n",
         {{"read_file", {{"path", "a.txt"}}}}},
        {"json fence naming a tool not offered", "```json\n{\"name\": \"delete_all\", \"arguments\": {}}\n```", {}},
        {"json fence holding an array", "```\n[{\"tool\": \"grep\", \"args\": {\"pattern\": \"x\"}}, {\"tool_name\": \"list_dir\"}]\n```",
         {{"grep", {{"pattern", "x"}}}, {"list_dir", json::object()}}},
        {"fence named after the tool", "```read_file\n{\"path\": \"a.txt\"}\n```", {{"read_file", {{"path", "a.txt"}}}}},
        {"read_file fence holding a command", "```READ_FILE\nnpm test\n```", {{"run_command", {{"command", "npm test"}}}}},
        {"read_file fence holding a path", "```read_file\nsrc/main.rs\n```", {}},
        {"fence of another language", "```python\nprint(1)\n```", {}},
        {"tag with a brace inside a string",
         "[tool_call name=grep]\n{\"pattern\": \"fn main() }\", \"path\": \"src\"} done",
         {{"grep", {{"pattern", "fn main() }"}, {"path", "src"}}}}},
        {"tag whose object names the tag", "[tool_call name=\"grep\"] {\"name\": \"grep\", \"arguments\": {\"pattern\": \"a\"}}",
         {{"grep", {{"pattern", "a"}}}}},
        {"tag whose object names another tool", "[tool_call name=grep] {\"name\": \"list_dir\"}", {}},
        {"tag without a closing brace", "[tool_call name=grep] {\"pattern\": \"a\"", {}},
        {"key=value tag", "[read_file path=src/a.rs]", {{"read_file", {{"path", "src/a.rs"}}}}},
        {"values are split on white space", "[read_file path='a b.txt']", {{"read_file", {{"path", "a"}}}}},
        {"a later key wins", "[grep pattern=\"a\" pattern=b noise]", {{"grep", {{"pattern", "b"}}}}},
        {"markdown is left alone", "See [see below] and [{\"a\": 1}] and [link](x).", {}},
        {"a tag inside an accepted fence is dropped",
         "```json\n{\"name\": \"grep\", \"arguments\": {\"note\": \"[list_dir path=x]\"}}\n```",
         {{"grep", {{"note", "[list_dir path=x]"}}}}},
        {"nothing recognised", "All done, no tools needed.", {}},
        {"read_file tag given a command", "[read_file command=ls]", {{"run_command", {{"command", "ls"}}}}},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, since every row shares the same assertion
        // line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_tool_calls(c.text, kOffered), c.want);
    }
}

TEST(LooksLikeShellCommand, PathsStayPaths) {
    // Neighbouring rows mark the limits: "env" is a command but "environment.yml" is not, "git
    // status" is but "gitignore" is not. "ls src/" is false because the space rules out the path
    // shortcut, yet neither an operator nor a listed first word follows. "src/a.rs --help" is true
    // because of its dashes, despite the slash.
    const struct {
        std::string_view text;
        bool want;
    } cases[] = {
        {"", false},
        {"docs/readme.md", false},
        {"ls src/", false},
        {"cat a.txt | wc -l", true},
        {"printenv", true},
        {"env", true},
        {"env FOO=1 make", true},
        {"environment.yml", false},
        {"envoy.yaml", false},
        {"python_notes.txt", false},
        {"python3 -c 'print(1)'", true},
        {"Python script.py", true},
        {"main.rs", false},
        {"git status", true},
        {"gitignore", false},
        {"src/a.rs --help", true},
        {"make > out.txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(looks_like_shell_command(c.text), c.want);
    }
}

TEST(RepairToolCall, OnlyReadFileChanges) {
    // In the first row "a.txt" would fail the shell test, which proves that the "command" key is
    // enough without it. The padded values check that trimming happens on the way to run_command.
    // The last row has the same key under another tool and must come back unchanged.
    const struct {
        const char* name;
        ParsedToolCall in, want;
    } cases[] = {
        {"command key, no shell test", {"read_file", {{"command", "  a.txt "}}}, {"run_command", {{"command", "a.txt"}}}},
        {"path holding a command", {"read_file", {{"path", " npm run build "}}}, {"run_command", {{"command", "npm run build"}}}},
        {"path holding a path", {"read_file", {{"path", "environment.yml"}}}, {"read_file", {{"path", "environment.yml"}}}},
        {"bare string command", {"read_file", json("git log | head")}, {"run_command", {{"command", "git log | head"}}}},
        {"other tools pass", {"grep", {{"command", "x"}}}, {"grep", {{"command", "x"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row is const, so the by-value parameters receive copies and `c.in` stays intact.
        EXPECT_EQ(repair_tool_call(c.in.name, c.in.arguments), c.want);
    }
}

}  // namespace
}  // namespace agent_core::tool_calls
