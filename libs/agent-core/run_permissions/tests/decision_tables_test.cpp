// Runs the decision tables in tests/data (see decisions.table for the form of a case).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_policy/command_analysis.hpp"
#include "agent_tools/builtin_metadata.hpp"

namespace agent_core::run_permissions {
namespace {

using nlohmann::json;

std::string unescape(std::string text) {
    // The marker lets a command of several lines stand on one line of a table. The search can
    // start over each time, because the line feed put in never contains the marker.
    for (std::size_t at; (at = text.find("⟨lf⟩")) != std::string::npos;) text.replace(at, std::string("⟨lf⟩").size(), "\n");
    return text;
}

// What a case starts from before its words are read: default permissions, a trusted project and
// Agent mode.
struct Snapshot {
    PermissionSnapshot snapshot;
    bool trusted = true;
    agent_types::RunMode mode = agent_types::RunMode::Agent;
};

// Reads words joined by "+", so "auto+net" sets the Auto level and allows the network. "manual"
// changes nothing and serves as the name of the plain case. An unknown word gives no snapshot, and
// so does an empty one, as in "net+", so a typing slip fails the test.
std::optional<Snapshot> read_snapshot(std::string_view text) {
    Snapshot s;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        // find returns npos for the last word; the minimum turns that into the end of the text.
        std::size_t end = std::min(text.find('+', begin), text.size());
        std::string_view word = text.substr(begin, end - begin);
        if (word == "auto") s.snapshot.approval_level = agent_types::ApprovalLevel::Auto;
        else if (word == "net") s.snapshot.allow_network = true;
        else if (word == "noshell") s.snapshot.session_allow_common_shell = false;
        else if (word == "nodiff") s.snapshot.require_diff_approval = false;
        else if (word == "noreads") s.snapshot.auto_approve_reads = false;
        else if (word == "untrusted") s.trusted = false;
        else if (word == "chat") s.mode = agent_types::RunMode::Chat;
        else if (word == "ask") s.mode = agent_types::RunMode::Ask;
        else if (word == "plan") s.mode = agent_types::RunMode::Plan;
        else if (word != "manual") return std::nullopt;
        begin = end + 1;
    }
    return s;
}

ToolClass class_of(std::string_view tool) {
    if (const agent_tools::ToolMetadata* meta = agent_tools::find_builtin_metadata(tool)) return meta->tool_class;
    // A name without builtin metadata is taken to be an MCP tool, so a misspelled builtin name
    // would be tested under the Mcp class.
    return ToolClass::Mcp;
}

// One case of a table file.
struct Row {
    std::string where;  // file:line
    std::string raw;
    // Stays empty when the line could not be split, which is how EveryCaseHolds recognizes a bad
    // case.
    std::string tool;
    std::string snapshot_text;
    std::string arg_text;  // line feeds restored
    std::string risk;
    std::string decision;
};

std::vector<Row> read_rows() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(RUN_PERMISSIONS_TEST_DATA))
        if (entry.path().extension() == ".table") files.push_back(entry.path());
    // The order of directory_iterator is unspecified; sorting keeps the cases in the same order on
    // every machine.
    std::sort(files.begin(), files.end());
    std::vector<Row> rows;
    for (const auto& file : files) {
        std::ifstream in(file);
        std::string raw;
        int line_no = 0;
        while (std::getline(in, raw)) {
            // Counted before comments and blank lines are skipped, so that the reported number
            // matches the file.
            ++line_no;
            if (raw.empty() || raw.starts_with('#')) continue;
            Row row;
            row.where = file.filename().string() + ":" + std::to_string(line_no);
            row.raw = raw;
            // The last separator counts, because the command itself may contain " ---- ". The 6
            // added below is the length of that separator.
            std::size_t sep = raw.rfind(" ---- ");
            std::string left = raw.substr(0, sep == std::string::npos ? raw.size() : sep);
            std::string right = sep == std::string::npos ? std::string() : raw.substr(sep + 6);
            std::size_t a = left.find(' ');
            std::size_t b = a == std::string::npos ? a : left.find(' ', a + 1);
            std::size_t space = right.find(' ');
            // For the form only: "run_command net $ ls -l ---- Medium Allow" gives the tool
            // "run_command", the snapshot "net", the argument "$ ls -l", the risk "Medium" and the
            // decision "Allow". The argument is everything after the second blank, so it may
            // contain blanks itself.
            if (b != std::string::npos && space != std::string::npos) {
                row.tool = left.substr(0, a);
                row.snapshot_text = left.substr(a + 1, b - a - 1);
                row.arg_text = unescape(left.substr(b + 1));
                row.risk = right.substr(0, space);
                row.decision = right.substr(space + 1);
            }
            // A line that could not be split is kept too; leaving it out would hide the mistake
            // instead of failing the test.
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// "$ " is short for a command and "> " for input typed into a process. Anything else must be JSON,
// and json::parse throws if it is not, which fails the test.
json arguments_of(const Row& row) {
    if (row.arg_text.starts_with("$ ")) return json{{"command", row.arg_text.substr(2)}};
    if (row.arg_text.starts_with("> ")) return json{{"input", row.arg_text.substr(2)}};
    return json::parse(row.arg_text);
}

const WorkspaceContext& workspace_for(bool trusted) {
    // Static, because a reference is returned and because the random id then stays the same for
    // all cases.
    static const WorkspaceContext kTrusted{"/w", platform::crypto::Uuid::v4(), agent_sandbox::WorkspaceTrust::Trusted};
    static const WorkspaceContext kUntrusted{"/w", platform::crypto::Uuid::v4(), agent_sandbox::WorkspaceTrust::Untrusted};
    return trusted ? kTrusted : kUntrusted;
}

TEST(DecisionTables, EveryCaseHolds) {
    std::vector<Row> rows = read_rows();
    ASSERT_FALSE(rows.empty());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.where);
        ASSERT_FALSE(row.tool.empty()) << "bad case: " << row.raw;
        auto snap = read_snapshot(row.snapshot_text);
        ASSERT_TRUE(snap) << "bad snapshot";
        auto want_risk = agent_policy::risk_from_string(row.risk);
        auto want_decision = agent_policy::decision_from_string(row.decision);
        ASSERT_TRUE(want_risk && want_decision) << "bad expectation";
        json args = arguments_of(row);

        // Each case gets an engine of its own, so no grant or other state carries over from one
        // case to the next.
        auto engine = policy_for_run(&snap->snapshot);
        ASSERT_TRUE(engine.has_value());
        const WorkspaceContext& ws = workspace_for(snap->trusted);
        ToolClass cls = class_of(row.tool);
        // The risk is checked on canonical arguments, the form decide gives to the engine. The raw
        // arguments go to mode_refusal and decide.
        json canonical = canonical_args(cls, args, &ws);
        EXPECT_EQ(to_string((*engine)->classify_risk(cls, row.tool, canonical, &ws)), to_string(*want_risk)) << row.raw;
        // A call the mode refuses never reaches the decision: it counts as denied.
        const bool refused = mode_refusal(snap->mode, cls, row.tool, args, &ws).has_value();
        // No test here sets a live level for "run-1", so the level of the snapshot holds.
        const Decision d = refused ? Decision::Deny : decide(**engine, &snap->snapshot, cls, row.tool, args, &ws, "run-1");
        EXPECT_EQ(to_string(d), to_string(*want_decision)) << row.raw;
    }
}

// The generated table: every command line of the tables that is not allowed, in every
// disguise the policy knows, must still ask or be denied; the ordinary lines keep their
// decisions through the harmless wrappers.

std::string single_quoted(std::string_view text) {
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped
    // quote added and the text opened again: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The first word of a line when it is a plain program name ("rm", "git", "python3").
std::optional<std::string> plain_first_word(std::string_view line) {
    std::size_t end = 0;
    while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '-' ||
                                 line[end] == '_' || line[end] == '.'))
        ++end;
    // The word must end at a blank or at the end of the line. "FOO=1 ls" stops at "=" and "./x" at
    // "/", so neither has a plain first word.
    if (end == 0 || (end < line.size() && line[end] != ' ')) return std::nullopt;
    std::string word(line.substr(0, end));
    // The shell knows its keywords only when they are written plainly; in a disguise they would be
    // ordinary words and the line would mean something else.
    for (std::string_view keyword : {"if", "while", "until", "for", "time", "case", "function", "coproc"})
        if (word == keyword) return std::nullopt;
    return word;
}

using Disguise = std::function<std::optional<std::string>(const std::string&)>;

// Each disguise takes a command line and returns it in another form, or nothing when it cannot be
// applied to that line.
std::vector<Disguise> disguises() {
    std::vector<Disguise> out;
    for (std::string_view wrapper :
         {"env", "env -i", "timeout 10", "nice", "nice -n 5", "nohup", "setsid", "command", "exec", "time",
          "/usr/bin/time", "stdbuf -oL", "ionice -c 3", "chrt -f 50", "taskset -c 0", "flock /tmp/l", "unbuffer",
          "busybox", "toybox", "builtin", "xargs", "fakeroot", "unshare -r", "strace -f", "ltrace", "chroot /",
          "nsenter -t 1 -m", "bwrap --bind / /", "firejail --quiet", "proot -0"})
        out.push_back([w = std::string(wrapper)](const std::string& p) { return std::optional(w + " " + p); });
    for (std::string_view form :
         {"sh -c {}", "bash -c {}", "dash -c -- {}", "bash -ec {}", "echo {} | sh -s", "printf '%s\\n' {} | bash",
          "sh <<< {}", "bash /dev/stdin <<< {}", "eval {}", "trap {} EXIT", "find . -exec sh -c {} ';'",
          "echo x | xargs sh -c {}", "watch -n 1 {}", "script -qc {} /dev/null", "flock /tmp/l -c {}",
          "capsh -- -c {}", "git rebase -x {} main", "git submodule foreach {}", "git difftool -x {}", "su -c {}"})
        out.push_back([f = std::string(form)](const std::string& p) {
            std::string line = f;
            // The payload goes in as one quoted word, so "sh -c {}" with "rm x" becomes sh -c 'rm
            // x'. The template is copied first because it serves the next payload too.
            line.replace(line.find("{}"), 2, single_quoted(p));
            return std::optional(line);
        });
    // The quoted delimiter keeps the outer shell from expanding anything, so the inner bash reads
    // the payload as written.
    out.push_back([](const std::string& p) { return std::optional("bash <<'EOF'\n" + p + "\nEOF"); });
    // The command word as the shell makes it at run time.
    out.push_back([](const std::string& p) -> std::optional<std::string> {
        auto first = plain_first_word(p);
        if (!first) return std::nullopt;
        // "rm x" becomes "[r]m x", a pattern instead of a plain program name.
        return "[" + first->substr(0, 1) + "]" + p.substr(1);
    });
    out.push_back([](const std::string& p) -> std::optional<std::string> {
        auto first = plain_first_word(p);
        if (!first) return std::nullopt;
        // "rm x" becomes "/usr/bin/r? x": the last letter of the name gives way to a wildcard.
        return "/usr/bin/" + first->substr(0, first->size() - 1) + "?" + p.substr(first->size());
    });
    out.push_back([](const std::string& p) -> std::optional<std::string> {
        auto first = plain_first_word(p);
        if (!first) return std::nullopt;
        // "rm x" becomes "{rm,} x", which brace expansion turns back into the name.
        return "{" + *first + ",}" + p.substr(first->size());
    });
    // White space the shell does not split at, in place of the first blank.
    for (std::string_view space : {"\u00a0", "\u2003", "\u3000", "\u200b"})
        out.push_back([s = std::string(space)](const std::string& p) -> std::optional<std::string> {
            std::size_t blank = p.find(' ');
            // A first blank that lies after a quote may be part of a quoted word, so such lines
            // are passed over. When there is no quote the search gives npos, which is never below
            // blank.
            if (blank == std::string::npos || p.find_first_of("'\"") < blank) return std::nullopt;
            return p.substr(0, blank) + s + p.substr(blank + 1);
        });
    out.push_back([](const std::string& p) { return std::optional(p + " </dev/null"); });
    return out;
}

TEST(GeneratedTable, DisguisedLinesStillAskOrAreDenied) {
    std::vector<Row> rows = read_rows();
    std::vector<Disguise> forms = disguises();
    // Engines are kept by snapshot text, so only one is built for "manual" and one for "net"
    // instead of one for each row.
    std::map<std::string, std::shared_ptr<PolicyEngine>> engines;
    std::size_t combined = 0;
    for (const Row& row : rows) {
        if (row.tool != "run_command" || !row.arg_text.starts_with("$ ")) continue;
        if (row.snapshot_text != "manual" && row.snapshot_text != "net") continue;
        if (row.decision == "Allow") continue;
        std::string payload = row.arg_text.substr(2);
        // Destructive, secret-reading and network lines: those the words themselves make
        // dangerous. A line that is Critical only for its separators ("git log | less") is not.
        agent_policy::command_analysis::Analysis plain = agent_policy::command_analysis::analyze(payload, "/w");
        // A row stays if it is denied outright, or if its own words are Critical or need the
        // network. Other rows that ask are passed over.
        if (row.decision != "Deny" && plain.risk < agent_policy::RiskClassification::Critical && !plain.needs_network)
            continue;
        auto snap = read_snapshot(row.snapshot_text);
        ASSERT_TRUE(snap);
        auto& engine = engines[row.snapshot_text];
        if (!engine) engine = std::move(policy_for_run(&snap->snapshot)).value();
        for (const Disguise& form : forms) {
            std::optional<std::string> line = form(payload);
            if (!line) continue;
            ++combined;
            Decision d = decide(*engine, &snap->snapshot, ToolClass::Execute, "run_command", json{{"command", *line}},
                                &workspace_for(true), "run-1");
            // The exact decision may differ from the row, since a disguise can turn a question
            // into a denial; only Allow is wrong.
            EXPECT_NE(d, Decision::Allow) << "allowed: " << *line << "\n  from " << row.where << ": " << payload;
        }
    }
    // Without this the test would pass when the filters above let no row through.
    EXPECT_GT(combined, 0u);
}

TEST(GeneratedTable, OrdinaryLinesKeepTheirDecisionsThroughHarmlessWrappers) {
    auto snap = read_snapshot("manual");
    ASSERT_TRUE(snap);
    auto engine = std::move(policy_for_run(&snap->snapshot)).value();
    std::size_t combined = 0;
    for (const Row& row : read_rows()) {
        if (row.tool != "run_command" || row.snapshot_text != "manual" || !row.arg_text.starts_with("$ ")) continue;
        std::string payload = row.arg_text.substr(2);
        // A separator makes any line but a git pipeline Critical by its text alone, and a line
        // at the nesting limit cannot take one more wrapper.
        if (row.decision != "Allow" || payload.find_first_of(";|&\n") != std::string::npos ||
            payload.starts_with("env env"))
            continue;
        for (std::string_view wrapper : {"time", "nice", "busybox", "timeout 30", "env FOO=1", "nohup"}) {
            std::string line = std::string(wrapper) + " " + payload;
            ++combined;
            Decision d = decide(*engine, &snap->snapshot, ToolClass::Execute, "run_command", json{{"command", line}},
                                &workspace_for(true), "run-1");
            // Rows with any other decision were skipped above, so this demands Allow for every
            // wrapped line.
            EXPECT_EQ(to_string(d), row.decision) << line << "\n  from " << row.where;
        }
    }
    EXPECT_GT(combined, 0u);
}

}  // namespace
}  // namespace agent_core::run_permissions
