/*
 * Feeds .mcp.json texts to the project configuration parser and compares the servers it keeps and
 * the warnings it gives, each flattened to one string so that order and number count too. The
 * parser tests pass the text directly, while the loading test writes real files and reads them
 * through a path guard, to cover size, encoding, links and special files. The last test mutates a
 * valid text at random and checks that whatever is kept still validates.
 */
#include "agent_mcp/project_config.hpp"

#include <sys/stat.h>

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mivo_testing/mutate.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/crypto/hash.hpp"

namespace agent_mcp {
namespace {

using config::parse_project_config;

// The parser tests hand over the file's text themselves; this path matters for the server ids,
// which contain a part of its hash.
const std::filesystem::path kRoot = "/home/u/project";

// Every warning ends in a newline, so an empty result means no warnings, and an extra or reordered
// one breaks the comparison.
std::string warnings_of(const ProjectConfig& p) {
    std::string out;
    for (const auto& w : p.warnings) out += w + "\n";
    return out;
}

std::string names_of(const ProjectConfig& p) {
    std::string out;
    for (const auto& s : p.servers) out += s.name + (s.transport == TransportKind::Http ? "(http) " : "(stdio) ");
    return out;
}

// A fault in the file as a whole gives no servers and one warning without a name. A fault in one
// entry drops that entry alone, and its warning starts with the entry's name.
TEST(ProjectConfig, EntriesAndTheirWarnings) {
    struct Case {
        const char* label;
        const char* text;
        const char* servers;
        const char* warnings;
    };
    // Entries come out in byte order of their names, not in file order. In the last row that order
    // is "GitHub", "git hub", "github", because 'G' sorts before 'g' and a space before 'h'.
    // "GitHub" therefore takes the slug first, "git hub" has a different one, and "github" is
    // dropped as the duplicate. The "SSE" row shows that types are matched by exact case: it gets
    // the general warning instead of the legacy transport one.
    const Case cases[] = {
        {"not JSON", "{", "", ".mcp.json is not valid JSON\n"},
        {"two values", "{} {}", "", ".mcp.json is not valid JSON\n"},
        {"not an object", "[1]", "", ".mcp.json has no \"mcpServers\" object\n"},
        {"no mcpServers", R"({"servers":{}})", "", ".mcp.json has no \"mcpServers\" object\n"},
        {"mcpServers not an object", R"({"mcpServers":[]})", "", ".mcp.json has no \"mcpServers\" object\n"},
        {"empty", R"({"mcpServers":{}})", "", ""},
        {"stdio and http, in name order",
         R"({"mcpServers":{"b":{"url":"https://b.test/mcp"},"a":{"command":"npx","args":["-y",3,"srv"]}}})",
         "a(stdio) b(http) ", ""},
        {"type http with a command", R"({"mcpServers":{"x":{"type":"http","command":"npx"}}})", "",
         "x: needs either a command or an http url\n"},
        {"type SSE in capitals", R"({"mcpServers":{"x":{"type":"SSE","url":"https://x.test/"}}})", "",
         "x: needs either a command or an http url\n"},
        {"type sse", R"({"mcpServers":{"x":{"type":"sse","url":"https://x.test/"}}})", "",
         "x: the legacy SSE transport is not supported\n"},
        {"sse with a command", R"({"mcpServers":{"x":{"type":"sse","command":"npx"}}})", "",
         "x: the legacy SSE transport is not supported\n"},
        {"entry not an object", R"({"mcpServers":{"x":"npx"}})", "", "x: needs either a command or an http url\n"},
        {"command that is not a string", R"({"mcpServers":{"x":{"command":["npx"]}}})", "",
         "x: needs either a command or an http url\n"},
        {"command and url", R"({"mcpServers":{"x":{"command":"npx","url":"https://x.test/"}}})", "",
         "x: invalid server configuration: a local server has no URL or headers\n"},
        {"remote with env is fine", R"({"mcpServers":{"x":{"url":"https://x.test/","env":{"A":"1"}}}})", "x(http) ",
         ""},
        {"remote with an argument", R"({"mcpServers":{"x":{"url":"https://x.test/","args":[1,"a"]}}})", "",
         "x: invalid server configuration: a remote server has no command, arguments or environment\n"},
        {"a bad entry does not stop the others",
         R"({"mcpServers":{"a":{"type":"sse"},"b":{"command":"run"},"c":{"url":"http://10.0.0.1/"}}})", "b(stdio) ",
         "a: the legacy SSE transport is not supported\n"
         "c: invalid server configuration: a remote server must use https (plain http is only allowed for "
         "localhost)\n"},
        {"names with one slug", R"({"mcpServers":{"GitHub":{"command":"a"},"git hub":{"command":"b"},"github":{"command":"c"}}})",
         "GitHub(stdio) git hub(stdio) ", "github: its id is the same as an earlier server's\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ProjectConfig p = parse_project_config(kRoot, c.text);
        EXPECT_EQ(names_of(p), c.servers);
        EXPECT_EQ(warnings_of(p), c.warnings);
    }
}

TEST(ProjectConfig, MembersOfAnEntry) {
    // Values that are not strings are dropped one by one while their entry stays: ["a",1,"b"]
    // gives a and b, and of A, B and C just A is left. Headers on a local server and env on a
    // remote one are left out too, without rejecting the entry.
    const ProjectConfig p = parse_project_config(kRoot, R"({"mcpServers":{
        "Docs Search":{"command":"node","args":["a",1,"b"],"env":{"A":"x","B":2,"C":true},"headers":{"H":"h"}},
        "remote":{"type":"streamable-http","url":"https://r.test/","headers":{"X-Key":"v","N":1},"env":{"E":"e"}}}})");
    // An assertion that stops the test, because the elements 0 and 1 are indexed below.
    ASSERT_EQ(p.servers.size(), 2u) << warnings_of(p);
    const McpServerConfig& local = p.servers[0];
    EXPECT_EQ(local.name, "Docs Search");
    EXPECT_EQ(local.args, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(local.env, (ValueMap{{"A", ConfigValue::plain("x")}}));
    EXPECT_TRUE(local.headers.empty());
    EXPECT_EQ(local.scope, ServerScope::Project);
    // The id joins the scope, the first 12 hex digits of the root path's SHA-256 and the slug of
    // the name ("Docs Search" becomes docs_search). The hash keeps servers of the same name in two
    // projects apart, which the /elsewhere check confirms.
    const std::string root_hash = platform::crypto::sha256_hex(kRoot.native()).substr(0, 12);
    EXPECT_EQ(local.id, "project:" + root_hash + ":docs_search");
    EXPECT_NE(config::project_server_id("/elsewhere", "Docs Search"), local.id);

    const McpServerConfig& remote = p.servers[1];
    EXPECT_EQ(remote.transport, TransportKind::Http);
    EXPECT_EQ(remote.headers, (ValueMap{{"X-Key", ConfigValue::plain("v")}}));
    EXPECT_TRUE(remote.env.empty());
}

TEST(ProjectConfig, OnlyTheFirstServersByName) {
    std::string text = R"({"mcpServers":{)";
    // Names are written backwards, s39 down to s00, so keeping the first 32 as written would give
    // s39 to s08 instead of the expected s00 to s31. The two-digit padding makes text order equal
    // number order; without it s10 would sort before s2.
    for (int i = 0; i < 40; ++i) text += fmt::format(R"({}"s{:02}":{{"command":"c"}})", i ? "," : "", 39 - i);
    text += "}}";
    const ProjectConfig p = parse_project_config(kRoot, text);
    ASSERT_EQ(p.servers.size(), 32u);
    EXPECT_EQ(p.servers.front().name, "s00");
    EXPECT_EQ(p.servers.back().name, "s31");
    EXPECT_EQ(p.warnings, std::vector<std::string>{"only the first 32 servers are read"});
}

TEST(ProjectConfig, LoadingGoesThroughTheGuard) {
    mivo_testing::TempDir dir;
    agent_sandbox::PathGuard guard{dir.path(), {}, false};
    EXPECT_EQ(warnings_of(config::load_project_config(guard)), "");  // no file: nothing

    const std::string body = R"({"mcpServers":{"a":{"command":"c"}}})";
    ProjectFileLimits limits;
    // The body is 36 bytes long, so 28 spaces bring it to exactly 64 and 29 to 65. Trailing spaces
    // are legal in JSON, which leaves the size as the one difference between the first two cases.
    // The body must stay within 64 bytes, or the unsigned subtraction would wrap.
    limits.max_bytes = 64;
    struct Case {
        const char* label;
        std::string contents;
        const char* servers;
        const char* warnings;
    };
    const Case cases[] = {
        {"exactly the limit", body + std::string(64 - body.size(), ' '), "a(stdio) ", ""},
        {"one byte over", body + std::string(65 - body.size(), ' '), "", ".mcp.json is too large\n"},
        {"not UTF-8", "{\"mcpServers\":{\"\xff\":{\"command\":\"c\"}}}", "", ".mcp.json could not be read\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        dir.write(".mcp.json", c.contents);
        const ProjectConfig p = config::load_project_config(guard, limits);
        EXPECT_EQ(names_of(p), c.servers);
        EXPECT_EQ(warnings_of(p), c.warnings);
    }

    dir.write(".mcp.json", body);
    EXPECT_EQ(names_of(config::load_project_config(guard)), "a(stdio) ");
    // The valid file is still in place, so the empty result comes from the guard's third member
    // alone.
    agent_sandbox::PathGuard untrusted{dir.path(), {}, true};
    EXPECT_TRUE(config::load_project_config(untrusted).servers.empty());

    // A link out of the project, or a FIFO, is no file.
    mivo_testing::TempDir outside;
    outside.write("real.json", body);
    std::filesystem::remove(dir / ".mcp.json");
    std::filesystem::create_symlink(outside / "real.json", dir / ".mcp.json");
    // The link's target is a valid configuration, so following it would add "a(stdio) " here. The
    // joined text is empty just when there are neither warnings nor servers.
    EXPECT_EQ(warnings_of(config::load_project_config(guard)) + names_of(config::load_project_config(guard)), "");
    std::filesystem::remove(dir / ".mcp.json");
    // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so a
    // loader that did this would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo((dir / ".mcp.json").c_str(), 0600), 0);
    const ProjectConfig fifo = config::load_project_config(guard);
    EXPECT_TRUE(fifo.servers.empty() && fifo.warnings.empty());
}

// Seeded mutations of a valid file: the parser never crashes and every server it returns
// passes validation.
TEST(ProjectConfig, MutatedFilesNeverBreakTheParser) {
    // One entry for each of stdio, http and the rejected sse type, so mutations start close to all
    // three paths.
    const std::string seed_text =
        R"({"mcpServers":{"a":{"command":"npx","args":["-y","x"],"env":{"K":"v"}},)"
        R"("b":{"type":"http","url":"https://b.test/?q=1","headers":{"H":"v"}},"c":{"type":"sse","url":"u"}}})";
    // Pieces that are awkward for a JSON reader: an escaped NUL, half of a surrogate pair, a
    // number too large for a double, a byte that is never valid UTF-8, and members that contradict
    // the entry they may land in.
    const std::vector<std::string> tokens = {"{", "}", "[", "]", "\"", ":", ",", "\\u0000", "\\ud800", "null",
                                             "1e999", "\"type\":\"stdio\"", "\"url\":\"http://[::1]/\"",
                                             "\"command\":\"\\u0000\"", "\xC3\xA9", "\xFF", "\"env\":{\"9\":\"\"}"};
    // The fixed seed makes the generator produce the same sequence on every run, so a failing
    // round can be repeated; the text itself is printed with the failure.
    std::mt19937 rng(20261229);
    for (int round = 0; round < 4000; ++round) {
        const std::string text = mivo_testing::mutate(seed_text, rng, tokens);
        const ProjectConfig p = parse_project_config(kRoot, text);
        for (const McpServerConfig& s : p.servers) EXPECT_TRUE(s.validate().has_value()) << text;
    }
}

}  // namespace
}  // namespace agent_mcp
