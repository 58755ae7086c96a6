/*
 * Checks how tool calls are rated, decided and recorded, by feeding an engine a tool class, a tool
 * name, JSON arguments and, where it matters, a workspace. A command line is rated either through
 * classify_risk, which includes the text rules, or straight through command_analysis::analyze,
 * whose lower ratings the engine can raise. Decisions then build on that rating together with
 * workspace trust, deny lists and recorded grants. Grants and audit rows accumulate in an engine,
 * so the order of calls inside a test matters. Cases about globs and links build real files first,
 * because those ratings depend on what is on disk.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "agent_policy/command_analysis.hpp"
#include "agent_policy/engine.hpp"
#include "agent_policy/presets.hpp"
#include "mivo_testing/temp_dir.hpp"

namespace agent_policy {
namespace {

using nlohmann::json;
using R = RiskClassification;

// Takes the policy by value and moves it in, so later edits to a caller's copy do not reach the
// engine. Each call creates a new in-memory grant store, which lets a test start again with no
// grants by asking for a second engine.
std::shared_ptr<PolicyEngine> engine_for(WorkspacePolicy policy = presets::standard_preset()) {
    return std::move(PolicyEngine::create(std::move(policy), std::move(GrantStore::new_in_memory()).value())).value();
}

// The root "/w" is only a name here. Tests whose ratings depend on files build their own context
// over a TempDir instead. The id is random, so two calls give two distinct workspaces with the
// same root.
WorkspaceContext workspace(bool trusted) {
    return WorkspaceContext{"/w", platform::crypto::Uuid::v4(),
                            trusted ? agent_sandbox::WorkspaceTrust::Trusted : agent_sandbox::WorkspaceTrust::Untrusted};
}

// Holds the one key and nothing else. Exact-shape grants and the hash tests depend on that, since
// an added key would change the hashed JSON.
json command(std::string_view line) { return json{{"command", line}}; }

// No workspace is passed, so these ratings come from the line alone. Elevated is the lowest rating
// a line gets here, even a plain `ls -la`.
TEST(ClassifyRisk, ExecuteLinesByTheTextRules) {
    auto engine = engine_for();
    struct Case {
        const char* line;
        R risk;
    };
    // Near pairs show what moves the rating: `git log` piped into head stays Elevated, but piped
    // into less it becomes Critical. `git status;` shows that the empty piece after a final
    // separator does not raise anything.
    const Case cases[] = {
        {"git log --oneline | head -20", R::Elevated},
        {"git log | less", R::Critical},
        {"cat a | git apply", R::Critical},
        {"git status; git diff", R::Elevated},
        {"git status;", R::Elevated},
        {"echo $(date)", R::Critical},
        {"ls `pwd`", R::Critical},
        {"npm install left-pad", R::Critical},
        {"ls -la", R::Elevated},
        {"sudo ls", R::Forbidden},
        {"rm -rf /", R::Forbidden},
        {"git push --force origin main", R::Critical},
        {"ls\nrm -rf build", R::Critical},  // a newline separates commands like ";"
        {"git status\ngit diff", R::Elevated},
    };
    for (const Case& c : cases) EXPECT_EQ(engine->classify_risk(ToolClass::Execute, "run_command", command(c.line)), c.risk) << c.line;
    // Arguments without a "command" key still get a rating instead of failing.
    EXPECT_EQ(engine->classify_risk(ToolClass::Execute, "run_command", json::object()), R::Elevated);
    // The tool name decides whether the text under "command" counts. Under run_tests the line
    // stays Elevated, while `sudo ls` under run_command is Forbidden in the table above.
    EXPECT_EQ(engine->classify_risk(ToolClass::Execute, "run_tests", command("sudo rm -rf /")), R::Elevated);
    // For process_write the text under "input" counts: "sudo ls" there gives Forbidden although
    // the "command" beside it is only `ls`.
    EXPECT_EQ(engine->classify_risk(ToolClass::Execute, "process_write", json{{"input", "sudo ls"}, {"command", "ls"}}),
              R::Forbidden);
}

TEST(ClassifyRisk, ALineOfMoreThanSixtyFourCommandsFailsClosed) {
    auto engine = engine_for();
    // Returns exactly n commands. The first is already in the string, so the loop starts at 1:
    // chain(3) adds two more and has two separators.
    auto chain = [](int n) {
        std::string line = "git status";
        for (int i = 1; i < n; ++i) line += "; git status";
        return line;
    };
    // Both sides of the limit are pinned. The commands are identical and Elevated one by one, so
    // the step to Critical at 65 can come only from their number.
    EXPECT_EQ(engine->classify_risk(ToolClass::Execute, "run_command", command(chain(64))), R::Elevated);
    EXPECT_EQ(engine->classify_risk(ToolClass::Execute, "run_command", command(chain(65))), R::Critical);
}

TEST(ClassifyRisk, GlobsAndBraceListsNameWhatTheShellWouldMatchInTheWorkingFolder) {
    // The files have to exist before the lines are rated, since the patterns are matched against
    // this folder: `.en[v]` finds .env, and `.git/hook[s]/` finds the hooks folder that the sample
    // file brings into being.
    mivo_testing::TempDir dir;
    dir.write(".env", "KEY=1");
    dir.write(".git/hooks/pre-commit.sample", "");
    dir.write("build/a.o", "");
    dir.write("src/x/a.c", "");
    auto engine = engine_for();
    // Trusted on purpose: an untrusted workspace denies commands, which would hide the differences
    // in the decision column.
    WorkspaceContext ws{dir.path().string(), platform::crypto::Uuid::v4(), agent_sandbox::WorkspaceTrust::Trusted};
    struct Case {
        const char* line;
        R risk;
        Decision decision;
    };
    // Rating and decision are both listed because NeedsApproval appears beside Elevated and
    // Critical alike. The one Deny is the redirection that lands on .env: reading that file asks,
    // while writing it is refused.
    const Case cases[] = {
        {"cat .en[v]", R::Critical, Decision::NeedsApproval},  // the secret read that "cat .env" is
        {"cat .e*", R::Critical, Decision::NeedsApproval},
        {"cat {.env,x}", R::Critical, Decision::NeedsApproval},
        {"cp x .git/hook[s]/", R::Critical, Decision::NeedsApproval},  // a hook written
        {"cp x .gi?/hooks/", R::Critical, Decision::NeedsApproval},
        {"echo x > .en?", R::Critical, Decision::Deny},
        {"cd sr[c] && echo x > a", R::Critical, Decision::NeedsApproval},  // a folder the view cannot follow
        {"cat '.en[v]'", R::Elevated, Decision::NeedsApproval},            // quoted: the literal name, no such file
        {"cat build/*.o", R::Elevated, Decision::NeedsApproval},
        {"rm build/*.o", R::Elevated, Decision::NeedsApproval},
        {"cat src/*/*.c", R::Elevated, Decision::NeedsApproval},
        {"ls */*/*/*/*", R::Critical, Decision::NeedsApproval},  // too deep to walk here
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine->classify_risk(ToolClass::Execute, "run_command", command(c.line), &ws), c.risk) << c.line;
        EXPECT_EQ(engine->evaluate(ToolClass::Execute, "run_command", command(c.line), &ws, std::nullopt), c.decision)
            << c.line;
    }
}

// Links in the workspace lead where the disk says: a write or a removal through one that leaves
// the workspace rates as one aimed outside, while removing the link itself stays a plain removal.
TEST(ParsedView, WritesAndRemovalsThroughLinksRateWhereTheyLand) {
    mivo_testing::TempDir dir;
    mivo_testing::TempDir elsewhere;
    elsewhere.write("keep.txt", "mine");
    dir.write("src/a.c", "");
    dir.write("x", "");
    dir.write(".git/hooks/pre-commit.sample", "");
    // The target is stored as given, so a relative one is resolved from the folder holding the
    // link: "src" means the workspace's own src, "." the workspace itself and ".." its parent.
    // Targets outside are passed as absolute paths.
    const auto link = [&](const char* name, const std::filesystem::path& to) {
        std::filesystem::create_directory_symlink(to, dir.path() / name);
    };
    link("home_link", elsewhere.path());
    link("src_link", "src");
    link("dot_link", ".");
    link("hooks_link", ".git/hooks");
    link("up_link", "..");
    std::filesystem::create_symlink(elsewhere.path() / "keep.txt", dir.path() / "file_link");
    // A symbolic link may be made before its target exists, which is what allows these two to
    // point at each other. Following either never reaches a file.
    std::filesystem::create_symlink("loop_b", dir.path() / "loop_a");
    std::filesystem::create_symlink("loop_a", dir.path() / "loop_b");
    auto engine = engine_for();
    WorkspaceContext ws{dir.path().string(), platform::crypto::Uuid::v4(), agent_sandbox::WorkspaceTrust::Trusted};
    struct Case {
        const char* line;
        R risk;
    };
    // The same operand can rate differently by program and by spelling. `rm -r home_link` removes
    // an entry of the workspace and is Low, `rm -r home_link/` reaches the folder outside and is
    // Critical, and `cp x home_link` is Critical without the slash because a copy goes into the
    // folder. `rm -r src_link/` also follows its link but stays Low, as src is inside the
    // workspace.
    const Case cases[] = {
        // GNU rm follows a link named with a trailing "/" and empties what it points at.
        {"rm -r home_link/", R::Critical},
        {"rm -r home_link/.", R::Critical},
        {"rm -rf home_link/*", R::Critical},
        {"rm home_link/*", R::Critical},
        {"rm home_link/keep.txt", R::Critical},
        {"rm -r src/../home_link/", R::Forbidden},  // ".." in a removal, whatever it names
        {"rm -r dot_link/", R::Critical},       // the workspace itself
        // The link itself, inside the workspace.
        {"rm home_link", R::Low},
        {"rm -r home_link", R::Low},
        {"unlink home_link", R::Low},
        {"rm file_link", R::Low},
        {"rm -r src_link/", R::Low},
        {"rm x", R::Low},
        // Writes follow a link at the end as well.
        {"echo x > home_link/file", R::Critical},
        {"echo x > file_link", R::Critical},
        {"echo x >> file_link", R::Critical},
        {"cp x home_link/", R::Critical},
        {"cp x home_link", R::Critical},
        {"mv x home_link", R::Critical},
        {"touch file_link", R::Critical},
        {"tee home_link/y < x", R::Critical},
        {"mkdir home_link/new", R::Critical},
        {"cd home_link && rm -r x", R::Critical},
        {"cd home_link && echo x > y", R::Critical},
        {"cd up_link && rm x", R::Critical},
        {"touch home_link/../x", R::Critical},  // ".." after a link climbs from where it leads
        {"cp x src/../home_link/", R::Critical},
        {"echo x > hooks_link/pre-commit", R::Critical},  // a git hook, through a link
        {"echo x > loop_a", R::Critical},                 // where it lands cannot be told
        {"echo x > src_link/b.c", R::Low},
        {"cp x src_link/", R::Low},
        {"cd src_link && echo x > y", R::Low},
        {"echo x > y", R::Low},
    };
    // The parsed view, which the engine's rating takes the higher of (the text rules alone rate
    // every line with "&&" Critical).
    for (const Case& c : cases) EXPECT_EQ(command_analysis::analyze(c.line, ws.root).risk, c.risk) << c.line;
    // Through the engine the parsed view's Critical stands.
    EXPECT_EQ(engine->classify_risk(ToolClass::Execute, "run_command", command("rm -r home_link/"), &ws), R::Critical);
    // Here the parsed view says Low and the text rules say Elevated, so the higher of the two,
    // Elevated, is the result.
    EXPECT_EQ(engine->classify_risk(ToolClass::Execute, "run_command", command("rm -r home_link"), &ws), R::Elevated);

    // A session's grant of every command covers no Critical one, so such a line still asks.
    ASSERT_TRUE(engine->record_grant(ToolClass::Execute, "run_command", command("ls"), GrantScope::Session, std::nullopt)
                    .has_value());
    // The grant was recorded for `ls`, yet as a session grant it reaches other commands. The two
    // checks differ by one "/", which alone moves the line from covered to asking.
    EXPECT_EQ(engine->evaluate(ToolClass::Execute, "run_command", command("rm -r home_link/"), &ws, std::nullopt),
              Decision::NeedsApproval);
    EXPECT_EQ(engine->evaluate(ToolClass::Execute, "run_command", command("rm -r home_link"), &ws, std::nullopt),
              Decision::Allow);
    // Rating reads the disk but runs nothing: after all the removal lines above, the file outside
    // is still there.
    EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "keep.txt"));
}

TEST(ParsedView, AwkAndSedProgramsRateByWhatTheyCanReach) {
    struct Case {
        const char* line;
        R risk;
    };
    // Quoting matters as much as the program text. In single quotes `$1` belongs to awk, while in
    // double quotes the shell fills in `$HOME` first, so the program cannot be read beforehand.
    // For sed, letters count only where a command can stand: the "w" in `/wheel/d` is part of an
    // address, but the one in `s/a/b/w /tmp/out` writes a file. GNU sed's --sandbox rejects the e,
    // r and w commands, hence Low for `s/a/b/e` under it.
    const Case cases[] = {
        {"awk '$1 || $2' f", R::Low},                            // "||" is "or"
        {"awk 'BEGIN { if (n > 1) print \"big\" }'", R::Low},  // ">" compares outside a print
        {"awk '{print $1 > \"out\"}' f", R::Critical},
        {"awk '{printf \"%s\", $1 >> \"out\"}' f", R::Critical},
        {"awk '{print | \"sort\"}' f", R::Critical},
        {"awk \"{print $HOME}\" f", R::Critical},  // the program is made at run time
        {"gawk -i inplace '{print}' f", R::Critical},
        // sed runs commands and reads and writes files of its own.
        {"sed 's/a/b/g' f", R::Low},
        {"sed -n '/^x/,/^y/p; 3q' f", R::Low},
        {"sed -e 's|/usr|/opt|' -e '$d' -e '/wheel/d' f", R::Low},
        {"sed '1i\\hello' f", R::Low},
        {"sed -n '1e rm -rf x' f", R::Critical},
        {"sed 's/.*/ls/e' f", R::Critical},
        {"sed 's/a/b/w /tmp/out' f", R::Critical},
        {"sed -e '/x/r /etc/shadow' f", R::Critical},
        {"sed -n 'W out' f", R::Critical},
        {"sed --sandbox 's/a/b/e' f", R::Low},
    };
    for (const Case& c : cases) EXPECT_EQ(command_analysis::analyze(c.line).risk, c.risk) << c.line;
}

TEST(ClassifyRisk, OtherClasses) {
    auto engine = engine_for();
    EXPECT_EQ(engine->classify_risk(ToolClass::Write, "write_file", json{{"path", "src/../../etc/x"}}), R::Critical);
    // The C++ literal is src\..\x, so a backslash separates folders too. The path would come back
    // to x inside the root and is Critical all the same: a ".." part is enough, wherever the path
    // ends up.
    EXPECT_EQ(engine->classify_risk(ToolClass::Write, "write_file", json{{"path", "src\\..\\x"}}), R::Critical);
    EXPECT_EQ(engine->classify_risk(ToolClass::Write, "write_file", json{{"path", "src/a.txt"}}), R::Medium);
    // With no path to inspect, a write keeps its base rating of Medium.
    EXPECT_EQ(engine->classify_risk(ToolClass::Write, "write_file", json::object()), R::Medium);
    for (const char* config : {".mcp.json", ".mivo/hooks.json", ".git/hooks/pre-commit", ".git/config"})
        EXPECT_EQ(engine->classify_risk(ToolClass::Write, "edit_file", json{{"path", config}}), R::Critical) << config;
    // The folder is part of the match: hooks.json is Critical under .mivo but an ordinary file
    // under docs.
    EXPECT_EQ(engine->classify_risk(ToolClass::Write, "write_file", json{{"path", "docs/hooks.json"}}), R::Medium);
    EXPECT_EQ(engine->classify_risk(ToolClass::Read, "read_file", json::object()), R::Low);
    EXPECT_EQ(engine->classify_risk(ToolClass::Mcp, "mcp__a__b", json::object()), R::Medium);
    EXPECT_EQ(engine->classify_risk(ToolClass::WriteOutsideWorkspace, "x", json::object()), R::Forbidden);
    WorkspacePolicy lenient = presets::standard_preset();
    // Setting the flag softens the rating from Forbidden to Critical. That matters because a grant
    // can cover a Critical call but not a Forbidden one.
    lenient.filesystem.outside_workspace_critical = true;
    EXPECT_EQ(engine_for(lenient)->classify_risk(ToolClass::WriteOutsideWorkspace, "x", json::object()), R::Critical);
}

TEST(Evaluate, StandardDecisions) {
    auto engine = engine_for();
    WorkspaceContext trusted = workspace(true);
    WorkspaceContext untrusted = workspace(false);
    struct Case {
        const char* name;
        ToolClass cls;
        const char* tool;
        json args;
        const WorkspaceContext* ws;
        Decision want;
    };
    const Case cases[] = {
        {"read", ToolClass::Read, "read_file", json{{"path", "a.md"}}, &trusted, Decision::Allow},
        {"read in untrusted", ToolClass::Read, "read_file", json{{"path", "a.md"}}, &untrusted, Decision::Allow},
        {"read of a secret", ToolClass::Read, "read_file", json{{"path", ".env"}}, &trusted, Decision::NeedsApproval},
        {"read under ~/.ssh", ToolClass::Read, "read_file", json{{"path", "/home/u/.ssh/id_rsa"}}, &trusted, Decision::NeedsApproval},
        {"write", ToolClass::Write, "write_file", json{{"path", "a.txt"}}, &trusted, Decision::NeedsApproval},
        {"write .env.local", ToolClass::Write, "write_file", json{{"path", "config/.env.local"}}, &trusted, Decision::Deny},
        {"write a pem", ToolClass::Write, "write_file", json{{"path", "keys/server.pem"}}, &trusted, Decision::Deny},
        {"write a pem at the root", ToolClass::Write, "write_file", json{{"path", "server.pem"}}, &trusted, Decision::Deny},
        {"write in untrusted", ToolClass::Write, "write_file", json{{"path", "a.txt"}}, &untrusted, Decision::Deny},
        {"command in untrusted", ToolClass::Execute, "run_command", command("ls"), &untrusted, Decision::Deny},
        {"command", ToolClass::Execute, "run_command", command("ls"), &trusted, Decision::NeedsApproval},
        {"sudo", ToolClass::Execute, "run_command", command("sudo ls"), &trusted, Decision::Deny},
        {"echo into .env", ToolClass::Execute, "run_command", command("echo x > .env"), &trusted, Decision::Deny},
        {"outside", ToolClass::WriteOutsideWorkspace, "write_file", json{{"path", "/etc/x"}}, &trusted, Decision::Deny},
        {"mcp", ToolClass::Mcp, "mcp__a__b", json::object(), &trusted, Decision::NeedsApproval},
        {"no workspace", ToolClass::Execute, "run_command", command("ls"), nullptr, Decision::NeedsApproval},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine->evaluate(c.cls, c.tool, c.args, c.ws, "run-1"), c.want);
    }
    // The path is harmless and the workspace trusted, so the 52428801 bytes of content are what
    // turns the usual NeedsApproval into Deny.
    json big{{"path", "big.bin"}, {"content", std::string(52428801, 'x')}};
    EXPECT_EQ(engine->evaluate(ToolClass::Write, "write_file", big, &trusted, std::nullopt), Decision::Deny);

    // Every evaluation, early denials included, appended one event.
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(engine->audit_connection_for_test(), "SELECT count(*), max(seq) FROM audit_events", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // Sixteen cases and the large write make 17 rows. The highest seq is also 17, so numbering
    // starts at 1 and leaves no gaps. A new evaluate call above this query must be added to both
    // sums.
    EXPECT_EQ(sqlite3_column_int(stmt, 0), static_cast<int>(std::size(cases)) + 1);
    EXPECT_EQ(sqlite3_column_int(stmt, 1), static_cast<int>(std::size(cases)) + 1);
    // Finalized while `engine` is still alive, because a SQLite connection cannot close cleanly
    // with a statement open on it.
    sqlite3_finalize(stmt);
}

TEST(Evaluate, AuditPayloadAndSeverity) {
    auto engine = engine_for();
    WorkspaceContext trusted = workspace(true);
    engine->evaluate(ToolClass::Execute, "run_command", command("sudo ls"), &trusted, "run-9");
    engine->evaluate(ToolClass::Read, "read_file", json{{"path", "a"}}, &trusted, std::nullopt);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(engine->audit_connection_for_test(),
                                 "SELECT severity, run_id, payload, event_type FROM audit_events ORDER BY seq", -1, &stmt,
                                 nullptr),
              SQLITE_OK);
    // Copies the text at once, since SQLite's pointer is good only until the next step or
    // finalize. The column must not be NULL, as a std::string cannot be built from a null pointer.
    auto text = [&](int col) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col))); };
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(text(0), "warning");
    EXPECT_EQ(text(1), "run-9");
    // Compared as a whole string, so adding, renaming or reordering a field breaks it. The command
    // text itself is not part of the payload.
    EXPECT_EQ(text(2), R"({"decision":"Deny","risk":"Forbidden","toolClass":"Execute","toolName":"run_command"})");
    EXPECT_EQ(text(3), "policy_decision");
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(text(0), "info");
    // The second call passed no run id, and the row holds the text "none" in its place, not NULL.
    EXPECT_EQ(text(1), "none");
    sqlite3_finalize(stmt);
}

TEST(Evaluate, GrantsAndTheirReach) {
    WorkspaceContext trusted = workspace(true);
    auto engine = engine_for();
    // A session grant for commands covers every call but the Critical ones.
    ASSERT_TRUE(engine->record_grant(ToolClass::Execute, "run_command", command(""), GrantScope::Session, std::nullopt).has_value());
    // The grant was recorded without a run id and for an empty command, yet it covers `ls` in run
    // "r".
    EXPECT_EQ(engine->evaluate(ToolClass::Execute, "run_command", command("ls"), &trusted, "r"), Decision::Allow);
    EXPECT_EQ(engine->evaluate(ToolClass::Execute, "run_command", command("npm install x"), &trusted, "r"),
              Decision::NeedsApproval);
    // An exact-shape grant covers that very Critical call.
    ASSERT_TRUE(engine->record_grant(ToolClass::Execute, "run_command", command("npm install x"), GrantScope::Once, "r").has_value());
    // The same line asked for approval a moment ago. Only the grant recorded in between has
    // changed, so these two checks must stay in this order.
    EXPECT_EQ(engine->evaluate(ToolClass::Execute, "run_command", command("npm install x"), &trusted, "r"), Decision::Allow);
    // Forbidden stays denied whatever was granted.
    ASSERT_TRUE(engine->record_grant(ToolClass::Execute, "run_command", command("sudo ls"), GrantScope::Always, std::nullopt).has_value());
    EXPECT_EQ(engine->evaluate(ToolClass::Execute, "run_command", command("sudo ls"), &trusted, "r"), Decision::Deny);

    // A session write grant is path-shaped, whatever the content.
    ASSERT_TRUE(engine->record_grant(ToolClass::Write, "write_file", json{{"path", "a.txt"}, {"content", "1"}},
                                     GrantScope::Session, std::nullopt).has_value());
    // Only the path takes part in the match, so content "2" is covered by a grant given for
    // content "1". The next check shows that another path is not.
    EXPECT_EQ(engine->evaluate(ToolClass::Write, "write_file", json{{"path", "a.txt"}, {"content", "2"}}, &trusted, "r"),
              Decision::Allow);
    EXPECT_EQ(engine->evaluate(ToolClass::Write, "write_file", json{{"path", "b.txt"}}, &trusted, "r"),
              Decision::NeedsApproval);

    // Execute grants are capped at Session: an Always request becomes a session "*" grant.
    auto capped = engine_for();
    // Uses a fresh engine so that the grants recorded above cannot be what allows the call.
    ASSERT_TRUE(capped->record_grant(ToolClass::Execute, "process_start", command("x"), GrantScope::Always, "r").has_value());
    // Both the command and the run differ from those of the grant ("x" in "r" against `ls` in
    // "other"), so neither an exact-shape nor a run-bound grant could explain the Allow.
    EXPECT_EQ(capped->evaluate(ToolClass::Execute, "process_start", command("ls"), &trusted, "other"), Decision::Allow);

    // Asked before the grant is recorded, to show that the later true comes from it.
    EXPECT_FALSE(engine->has_mcp_session_grant("mcp__a__b", "r"));
    ASSERT_TRUE(engine->record_grant(ToolClass::Mcp, "mcp__a__b", json::object(), GrantScope::Session, "r").has_value());
    EXPECT_TRUE(engine->has_mcp_session_grant("mcp__a__b", std::nullopt));
    // The grant was given for empty arguments and covers {"q": 1} too: a session grant for an MCP
    // tool goes by the tool, not by its arguments.
    EXPECT_EQ(engine->evaluate(ToolClass::Mcp, "mcp__a__b", json{{"q", 1}}, &trusted, "r"), Decision::Allow);
}

TEST(Evaluate, PolicyVariations) {
    WorkspaceContext trusted = workspace(true);
    WorkspacePolicy policy = presets::standard_preset();
    // A class with no default falls back to asking, so a plain read that the standard policy
    // allows now needs approval.
    policy.tools.class_defaults.erase(ToolClass::Read);
    policy.tools.deny_tools = std::vector<std::string>{"grep"};
    // Written as a person might type it. It still has to match the "bad_server" part of the tool
    // name, so case and the space must not matter.
    policy.mcp.blocked_servers = std::vector<std::string>{"Bad Server"};
    policy.commands.deny_patterns.push_back("(unclosed");  // skipped
    // Comes after the pattern that cannot be compiled, which shows that a bad entry does not stop
    // the ones behind it from being applied.
    policy.commands.deny_patterns.push_back("\\bmake\\s+deploy\\b");
    policy.commands.allow_network = false;
    auto engine = engine_for(policy);
    EXPECT_EQ(engine->evaluate(ToolClass::Read, "read_file", json::object(), &trusted, std::nullopt), Decision::NeedsApproval);
    EXPECT_EQ(engine->evaluate(ToolClass::Read, "grep", json::object(), &trusted, std::nullopt), Decision::Deny);
    EXPECT_EQ(engine->evaluate(ToolClass::Mcp, "mcp__bad_server__x", json::object(), &trusted, std::nullopt), Decision::Deny);
    EXPECT_EQ(engine->evaluate(ToolClass::Execute, "run_command", command("make deploy"), &trusted, std::nullopt), Decision::Deny);

    EXPECT_EQ(engine->explain_denial(ToolClass::Read, "grep", json::object(), &trusted), "grep is on the workspace policy deny list.");
    // The message names the server as the tool name spells it, not as the policy list does.
    EXPECT_EQ(engine->explain_denial(ToolClass::Mcp, "mcp__bad_server__x", json::object(), &trusted),
              "mcp__bad_server__x was blocked: the server bad_server is blocked by the workspace policy.");
    EXPECT_EQ(engine->explain_denial(ToolClass::Execute, "run_command", command("make deploy"), &trusted),
              "run_command was blocked: `make deploy` matches a blocked command pattern in workspace policy.");
    WorkspaceContext untrusted = workspace(false);
    // The arguments are empty, so the reason rests on trust alone. The texts are compared word for
    // word, and a change of wording has to be made here as well.
    EXPECT_EQ(engine->explain_denial(ToolClass::Write, "write_file", json::object(), &untrusted),
              "write_file was blocked: this project is not trusted, so Mivo can only read it. Trust the project in the "
              "app to allow writes and commands.");
    EXPECT_EQ(engine->explain_denial(ToolClass::Execute, "run_command", command("sudo ls"), &trusted),
              "run_command was blocked: `sudo ls` is forbidden by workspace policy (destructive system path, privilege "
              "escalation, or disallowed shell syntax).");
    EXPECT_EQ(engine->explain_denial(ToolClass::WriteOutsideWorkspace, "write_file", json::object(), &trusted),
              "write_file was blocked: this action is forbidden by workspace policy.");
    // A write refused because of its path has no wording of its own and gets the general sentence.
    EXPECT_EQ(engine->explain_denial(ToolClass::Write, "write_file", json{{"path", ".env"}}, &trusted),
              "write_file was blocked by the workspace policy.");

    WorkspacePolicy mcp_off = presets::standard_preset();
    mcp_off.mcp.enabled = false;
    // The name does not have the mcp__server__tool form, so the denial cannot depend on finding a
    // server in it: switching MCP off is enough.
    EXPECT_EQ(engine_for(mcp_off)->evaluate(ToolClass::Mcp, "not_an_mcp_name", json::object(), &trusted, std::nullopt),
              Decision::Deny);
}

TEST(Shapes, HashOfNameZeroAndSortedCompactJson) {
    // Python: sha256(b'run_command\x00{"command":"make test"}').
    EXPECT_EQ(shape_hash("run_command", command("make test")),
              "sha256:611e315a672cb67e10ae90185ab0df50c054b0761815e44536fdaa7855a59695");
    // The JSON object keeps its keys sorted, so the order in which they were written does not
    // affect the hash.
    EXPECT_EQ(shape_hash("t", json{{"b", 1}, {"a", 2}}), shape_hash("t", json::parse(R"({"a":2,"b":1})")));
    // "file_path" and "path" lead to the same hash and the content is dropped, which is why a
    // session write grant survives a change of content.
    EXPECT_EQ(session_write_shape_hash("write_file", json{{"file_path", "x"}, {"content", "y"}}),
              shape_hash("write_file", json{{"path", "x"}}));
    // A missing path hashes as an empty one, so the call still yields a usable shape.
    EXPECT_EQ(session_write_shape_hash("write_file", json::object()), shape_hash("write_file", json{{"path", ""}}));
}

TEST(DenyGlobs, FileNameOrWholePath) {
    const std::vector<std::string> globs = {".env*", "**/*.pem", "~/.ssh/**", "[bad", "docs/*.key"};
    for (const char* hit : {".env", "a/b/.env.local", "server.pem", "a/b/server.pem", "~/.ssh/id", "docs/x.key"})
        EXPECT_TRUE(matches_deny_globs(globs, hit)) << hit;
    for (const char* miss : {"env", "a.md", "pem", "src/docs/x.key.txt", "x.key"})
        EXPECT_FALSE(matches_deny_globs(globs, miss)) << miss;
}

}  // namespace
}  // namespace agent_policy
