/*
 * Rates a tool call by risk and turns that rating, the workspace policy and the recorded grants
 * into Allow, Deny or NeedsApproval. An evaluation runs assess, decide and audit in that order,
 * passing one assessment along so that a command line is analysed once. Command lines get two
 * independent readings, regular expressions over the text and the parsed analysis, and the higher
 * rating wins. Grants and audit events are shared mutable state, each behind its own mutex, while
 * the policy is only read here. A grant is found again by its shape string, so recording and
 * lookup must build shapes the same way.
 */
#include "agent_policy/engine.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent_policy/command_analysis.hpp"
#include "agent_policy/mcp.hpp"
#include "agent_sandbox/command_guard.hpp"
#include "agent_sandbox/rm_rules.hpp"
#include "agent_sandbox/shell_words.hpp"
#include "agent_types/tool_args.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/fs/glob.hpp"
#include "platform/json/json.hpp"
#include "platform/regex/regex.hpp"
#include "platform/text/utf8.hpp"

namespace agent_policy {
namespace {

using R = RiskClassification;
using platform::regex::Regex;

// A text that does not compile is left out and the rest still apply, so a new pattern needs a
// check that it really matches.
std::vector<Regex> compile_patterns(std::initializer_list<std::string_view> texts) {
    std::vector<Regex> out;
    for (std::string_view t : texts) {
        auto compiled = Regex::compile(t);
        if (compiled.has_value()) out.push_back(std::move(compiled).value());
        else compiled.ignore();
    }
    return out;
}

// The list is built once, on the first call, and a hit ends the rating at Forbidden. The patterns
// look at text and not at command position, so the word sudo counts as an argument too.
const std::vector<Regex>& forbidden_patterns() {
    static const std::vector<Regex> kPatterns = compile_patterns({
        R"(\bsudo\b)",
        R"(\bsu\b)",
        R"(\bmkfs(\.\w+)?\b)",
        R"(\bdd\s+if=)",
        R"(--no-preserve-root\b)",
        R"(:\(\)\s*\{\s*:\s*\|\s*:\s*&?\s*\}\s*;\s*:)",
        R"(\b(curl|wget)\b[^|]*\|\s*(sudo\s+)?(sh|bash|zsh)\b)",
    });
    return kPatterns;
}

// "[^&|;]*" keeps a match inside one command: in "git push origin main; rm -f x" the "-f" belongs
// to rm and is not taken for a forced push. Push has two further spellings to catch: "+branch"
// forces one ref, and ":branch" deletes it on the remote.
const std::vector<Regex>& destructive_git_patterns() {
    static const std::vector<Regex> kPatterns = compile_patterns({
        R"(\bgit\s+push\b[^&|;]*(--force\b|--force-with-lease\b|--delete\b|\s-f\b|\s\+\S))",
        R"(\bgit\s+push\b[^&|;]*\s:\S)",
        R"(\bgit\s+reset\s+[^&|;]*--hard\b)",
        R"(\bgit\s+clean\s+[^&|;]*-\w*f)",
        R"(\bgit\s+checkout\s+(--\s+)?\.(\s|$))",
        R"(\bgit\s+restore\s+[^&|;]*\s\.(\s|$))",
        R"(\bgit\s+branch\s+[^&|;]*-D\b)",
        R"(\bgit\s+stash\s+(drop|clear)\b)",
        R"(\bgit\s+filter-(branch|repo)\b)",
    });
    return kPatterns;
}

// A hit here rates Critical, whatever the name suggests. The last pattern takes any separator or
// substitution, so "ls; pwd" is Critical as a whole line; execute_risk_for_grant exists to judge
// such lines piece by piece.
const std::vector<Regex>& elevated_patterns() {
    static const std::vector<Regex> kPatterns = compile_patterns({
        R"(\b(npm|pnpm|yarn)\s+(i|install|add)\b)",
        R"(\bpip3?\s+install\b)",
        R"(\b(apt|apt-get|brew|yum|dnf)\s+install\b)",
        R"(\bdocker\s+build\b)",
        R"(\bcargo\s+install\b)",
        R"([;&|`]|\$\()",
    });
    return kPatterns;
}

bool any_found(const std::vector<Regex>& patterns, std::string_view text) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const Regex& r) { return r.matches(text); });
}

// The line with every newline outside quotes turned into ";", so that the patterns that
// look for separators see a second command on a new line.
std::string newlines_as_separators(std::string_view line) {
    std::string out(line);
    // Holds the quote character that is open, or 0 outside quotes. Only the same character closes
    // it, so the apostrophe in "it's" within double quotes opens nothing.
    char quote = 0;
    for (char& c : out) {
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\n') {
            c = ';';
        }
    }
    return out;
}

// A line made only of git commands, optionally piped into read-only filters.
bool read_only_git_pipeline(std::string_view line) {
    // piped[i] tells whether command i reads from a pipe. It starts with one entry for the first
    // command and gains one for each separator, to line up with the pieces of
    // split_shell_commands: "git log | head; git status" gives false, true, false.
    std::vector<bool> piped{false};
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\n' || c == ';') {
            piped.push_back(false);
        } else if (c == '&') {
            // "&&" is one separator, so its second character is skipped; counting it twice would
            // shift every later entry against the commands.
            if (i + 1 < line.size() && line[i + 1] == '&') ++i;
            piped.push_back(false);
        } else if (c == '|') {
            // "||" runs the next command after a failure and feeds it nothing, so only a single
            // "|" marks the next command as piped.
            bool doubled = i + 1 < line.size() && line[i + 1] == '|';
            if (doubled) ++i;
            piped.push_back(!doubled);
        }
    }
    bool saw_git = false;
    std::vector<std::string> commands = agent_sandbox::split_shell_commands(line);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        std::string_view cmd = agent_sandbox::trim_white_space(commands[i]);
        // An empty piece is passed over, but i still moves on, which keeps the index in step with
        // piped.
        if (cmd.empty()) continue;
        std::size_t end = 0;
        while (end < cmd.size()) {
            // White space is judged by code point, which may take several bytes, so the first word
            // is measured by decoded characters.
            platform::text::DecodedChar ch = platform::text::decode_char(cmd, end);
            if (agent_sandbox::is_shell_white_space(ch.code_point)) break;
            end += ch.length;
        }
        std::string_view first = cmd.substr(0, end);
        if (first == "git") {
            saw_git = true;
            continue;
        }
        static constexpr std::string_view kFilters[] = {"wc", "cat", "head", "tail", "grep", "sort", "uniq"};
        bool filter = std::find(std::begin(kFilters), std::end(kFilters), first) != std::end(kFilters);
        // A filter counts only behind a pipe: "git log | wc" passes, "git log; cat notes" does
        // not. An index beyond piped means the two ways of splitting disagree, and the line is
        // then not taken as read-only.
        if (!(i < piped.size() && piped[i] && filter)) return false;
    }
    // A blank line gets through the loop without a command, so at least one git command must have
    // been seen.
    return saw_git;
}

// The first test that hits decides, so the order matters. Destructive git comes before the
// pipeline test, which looks only at first words and would let "git push --force | cat" through as
// Elevated. The pipeline test in turn comes before elevated_patterns, whose separator pattern
// would make "git log | head" Critical. Elevated is the lowest answer.
R execute_risk_by_text(std::string_view line) {
    std::string text = newlines_as_separators(line);
    if (agent_sandbox::is_forbidden_rm_command(line)) return R::Forbidden;
    if (any_found(forbidden_patterns(), text)) return R::Forbidden;
    if (any_found(destructive_git_patterns(), text)) return R::Critical;
    // A substitution runs a command inside another command's words, where the first-word test of
    // read_only_git_pipeline does not see it.
    bool substitution = line.find("$(") != std::string_view::npos || line.find('`') != std::string_view::npos;
    if (!substitution && read_only_git_pipeline(line)) return R::Elevated;
    if (agent_sandbox::rm_has_recursive_and_force(line)) return R::Critical;
    if (any_found(elevated_patterns(), text)) return R::Critical;
    return R::Elevated;
}

// The rating an Execute session grant judges a line by: each of its commands' text alone,
// with the line read as a shell would, so that ";", "|" or "&&" between two ordinary commands
// is no danger of its own. A line with a substitution keeps its rating.
R execute_risk_for_grant(std::string_view line, R rating) {
    // Only Critical is looked at again. Forbidden must return here, because a danger that spans
    // commands, such as curl piped into sh, no longer shows once the line is split. "ls; pwd"
    // comes in as Critical for its ";" and leaves as Elevated, since each half alone is Elevated.
    if (rating != R::Critical) return rating;
    if (line.find("$(") != std::string_view::npos || line.find('`') != std::string_view::npos) return rating;
    R worst = R::Low;
    for (const std::string& command : agent_sandbox::split_shell_commands(newlines_as_separators(line)))
        worst = std::max(worst, execute_risk_by_text(command));
    return worst;
}

// Compares whole segments, split at "/" and at "\", so "a/../b" counts and "a..b" does not.
bool has_dotdot_segment(std::string_view path) {
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find_first_of("/\\", begin);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(begin, end - begin) == "..") return true;
        begin = end + 1;
    }
    return false;
}

std::string_view file_name_of(std::string_view path) {
    std::size_t slash = path.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // A path with no file name at its end, such as "src/" or "a/..", comes back whole, so that a
    // glob still has something to match.
    if (last.empty() || last == "." || last == "..") return path;
    return last;
}

std::string forbidden_sentence(std::string_view name, const std::optional<std::string>& line) {
    if (line)
        return fmt::format("{} was blocked: `{}` is forbidden by workspace policy (destructive system path, privilege "
                           "escalation, or disallowed shell syntax).",
                           name, *line);
    return fmt::format("{} was blocked: this action is forbidden by workspace policy.", name);
}

}  // namespace

// Filled by assess and then only read. For classes other than Execute just the risk is set: line
// stays empty and analysis keeps its defaults, so decide tests line before it uses the analysis.
struct PolicyEngine::Assessment {
    R risk = R::Low;
    R grant_risk = R::Low;            // Execute: what a session grant of the tool judges
    std::optional<std::string> line;  // Execute: the command line read
    command_analysis::Analysis analysis;
};

// The key under which a grant for one exact call is stored and looked up. Any change in the
// arguments gives another key, so approving one command says nothing about a slightly different
// one.
std::string shape_hash(std::string_view tool_name, const nlohmann::json& arguments) {
    platform::crypto::Sha256Hasher hasher;
    hasher.update(tool_name);
    // The zero byte keeps name and arguments apart; without it "ab" with "c" would hash like "a"
    // with "bc". The length is given because a plain "\0" literal would make an empty view.
    hasher.update(std::string_view("\0", 1));
    std::string text;
    platform::json::dump_to(text, arguments);
    hasher.update(text);
    return "sha256:" + hasher.finish_hex();
}

// Hashes the path alone, so a session grant for a write still holds when the same file is written
// again with other content.
std::string session_write_shape_hash(std::string_view tool_name, const nlohmann::json& arguments) {
    auto path = agent_types::path_args::path_arg(arguments);
    return shape_hash(tool_name, nlohmann::json{{"path", path ? std::string(*path) : std::string()}});
}

// The policy's patterns are compiled on every call, unlike the built-in lists, and the first match
// settles it.
bool command_matches_deny_pattern(const std::vector<std::string>& patterns, std::string_view command_line) {
    for (const std::string& p : patterns) {
        auto compiled = Regex::compile(p);
        if (!compiled.has_value()) {
            compiled.ignore();
            continue;
        }
        if (compiled->matches(command_line)) return true;
    }
    return false;
}

// Nothing means there is no text to judge, and assess then uses a fixed rating. For process_write
// the text is the input sent, which is judged like a command line.
std::optional<std::string> execute_command_line(std::string_view tool_name, const nlohmann::json& arguments) {
    if (tool_name == "run_tests") return std::nullopt;
    if (tool_name == "process_write") {
        if (arguments.is_object()) {
            auto it = arguments.find("input");
            if (it != arguments.end() && it->is_string()) return it->get<std::string>();
        }
        return std::nullopt;
    }
    return agent_types::command_args::command_line(arguments);
}

// Write classes count by class alone, and an Execute call by what its line writes: "echo hi >
// out.txt" has a write target, while "ls > /dev/null" has none. A line that cannot be read counts
// as changing files; a call without a line does not.
bool call_changes_files(ToolClass tool_class, std::string_view tool_name, const nlohmann::json& arguments,
                        const WorkspaceContext* workspace) {
    if (tool_class == ToolClass::Write || tool_class == ToolClass::WriteOutsideWorkspace) return true;
    if (tool_class != ToolClass::Execute) return false;
    auto line = execute_command_line(tool_name, arguments);
    if (!line) return false;
    command_analysis::Analysis analysis =
        command_analysis::analyze(*line, workspace ? std::optional(workspace->root) : std::nullopt);
    return analysis.unreadable || !analysis.write_targets.empty();
}

bool matches_deny_globs(const std::vector<std::string>& globs, std::string_view path) {
    for (const std::string& g : globs) {
        auto compiled = platform::fs::Glob::compile(g);
        if (!compiled.has_value()) {
            compiled.ignore();
            continue;
        }
        // A glob with a "/" is matched against the whole path, one without against the file name
        // only, so "*.pem" finds "certs/a.pem" through "a.pem".
        std::string_view subject = g.find('/') != std::string::npos ? path : file_name_of(path);
        if (compiled->matches(subject)) return true;
    }
    return false;
}

std::string untrusted_denial(std::string_view tool_name) {
    return fmt::format("{} was blocked: this project is not trusted, so Mivo can only read it. Trust the project in "
                       "the app to allow writes and commands.",
                       tool_name);
}

mivo::Result<std::shared_ptr<PolicyEngine>, StoreError> PolicyEngine::create(WorkspacePolicy policy,
                                                                               GrantStore grants) {
    // Opening the queue can fail, which a constructor could not return as a Result, so it happens
    // here and the constructor receives a ready queue.
    MIVO_TRY(AuditQueue audit, AuditQueue::new_in_memory());
    return std::shared_ptr<PolicyEngine>(new PolicyEngine(std::move(policy), std::move(grants), std::move(audit)));
}

PolicyEngine::PolicyEngine(WorkspacePolicy policy, GrantStore grants, AuditQueue audit)
    : policy_(std::move(policy)), grants_(std::move(grants)), audit_(std::move(audit)) {}

// Only rates the call. Trust, class defaults and grants are left to decide, so the rating is the
// same whatever has been approved before.
PolicyEngine::Assessment PolicyEngine::assess(ToolClass tool_class, std::string_view tool_name,
                                              const nlohmann::json& arguments,
                                              const WorkspaceContext* workspace) const {
    Assessment a;
    switch (tool_class) {
        case ToolClass::Read:
            a.risk = R::Low;
            break;
        case ToolClass::Network:
        case ToolClass::Mcp:
            a.risk = R::Medium;
            break;
        case ToolClass::WriteOutsideWorkspace:
            // The setting chooses between a write that can still be approved and one that decide
            // denies outright.
            a.risk = policy_.filesystem.outside_workspace_critical ? R::Critical : R::Forbidden;
            break;
        case ToolClass::Write: {
            auto path = agent_types::path_args::path_arg(arguments);
            // A ".." segment may lead out of the folder the path seems to lie in, and a program
            // config path can change what other programs run later, so neither is an ordinary
            // write.
            a.risk = path && (has_dotdot_segment(*path) || command_analysis::is_program_config_path(*path)) ? R::Critical
                                                                                                           : R::Medium;
            break;
        }
        case ToolClass::Execute: {
            a.line = execute_command_line(tool_name, arguments);
            if (!a.line) {
                // Without a line the rating stays below Critical, so a session grant for the tool
                // covers the call.
                a.risk = a.grant_risk = R::Elevated;
                break;
            }
            a.analysis = command_analysis::analyze(*a.line, workspace ? std::optional(workspace->root) : std::nullopt);
            const R by_text = execute_risk_by_text(*a.line);
            // Taking the maximum means that either reading can raise the risk and neither can
            // lower what the other found.
            a.risk = std::max(by_text, a.analysis.risk);
            // Only the text rating is eased for grants; the analysis rating goes in unchanged, so
            // a danger found by parsing still blocks a tool-wide grant.
            a.grant_risk = std::max(execute_risk_for_grant(*a.line, by_text), a.analysis.risk);
            // Reads and writes both count. Raising grant_risk as well is what stops a tool-wide
            // session grant from covering "cat .env" when ".env" is a deny glob.
            for (const auto* paths : {&a.analysis.read_paths, &a.analysis.write_targets})
                for (const std::string& p : *paths)
                    if (matches_deny_globs(policy_.filesystem.deny_globs, p)) {
                        a.risk = std::max(a.risk, R::Critical);
                        a.grant_risk = std::max(a.grant_risk, R::Critical);
                    }
            break;
        }
    }
    return a;
}

RiskClassification PolicyEngine::classify_risk(ToolClass tool_class, std::string_view tool_name,
                                               const nlohmann::json& arguments,
                                               const WorkspaceContext* workspace) const {
    return assess(tool_class, tool_name, arguments, workspace).risk;
}

Decision PolicyEngine::evaluate(ToolClass tool_class, std::string_view tool_name, const nlohmann::json& arguments,
                                const WorkspaceContext* workspace, RunIdRef run_id) {
    return evaluate_detailed(tool_class, tool_name, arguments, workspace, run_id).decision;
}

PolicyEngine::Evaluation PolicyEngine::evaluate_detailed(ToolClass tool_class, std::string_view tool_name,
                                                         const nlohmann::json& arguments,
                                                         const WorkspaceContext* workspace, RunIdRef run_id) {
    Assessment a = assess(tool_class, tool_name, arguments, workspace);
    // The grants lock is released when decide returns, before audit takes its own, so the two are
    // not held together here. Every outcome is audited, denials included.
    Decision d = decide(tool_class, tool_name, arguments, workspace, run_id, a);
    audit(tool_class, tool_name, a.risk, d, run_id);
    return Evaluation{d, a.risk, a.analysis.needs_network};
}

// Works in three stages: outright denials, then reasons to ask collected in `required`, then
// grants. Each Deny is returned before the grants are looked at, so no grant can override one; a
// new denial rule has to keep that order.
Decision PolicyEngine::decide(ToolClass tool_class, std::string_view tool_name, const nlohmann::json& arguments,
                              const WorkspaceContext* workspace, RunIdRef run_id, const Assessment& a) {
    const ToolsPolicy& tools = policy_.tools;
    const std::vector<std::string>& globs = policy_.filesystem.deny_globs;
    if (a.risk == R::Forbidden) return Decision::Deny;
    if (workspace && !workspace->trusted() && tool_class != ToolClass::Read) return Decision::Deny;
    if (tool_class == ToolClass::Mcp) {
        // server_name_permitted returns the reason for a refusal, so a value here means the server
        // is not permitted.
        if (auto parts = mcp::split_tool_name(tool_name))
            if (mcp::server_name_permitted(policy_.mcp, parts->first, "")) return Decision::Deny;
        if (!policy_.mcp.enabled) return Decision::Deny;
    }
    auto found = tools.class_defaults.find(tool_class);
    // A class the policy does not mention has to be approved.
    Decision d = found == tools.class_defaults.end() ? Decision::NeedsApproval : found->second;
    if (tools.deny_tools &&
        std::find(tools.deny_tools->begin(), tools.deny_tools->end(), tool_name) != tools.deny_tools->end())
        return Decision::Deny;

    // Only ever turns from false to true. It makes an Allow default ask first, but a matching
    // grant can still answer the question.
    bool required = false;
    auto path = agent_types::path_args::path_arg(arguments);
    if (tool_class == ToolClass::Write || tool_class == ToolClass::WriteOutsideWorkspace) {
        if (path && matches_deny_globs(globs, *path)) return Decision::Deny;
        // The size is counted in bytes and the limit itself is allowed: with a limit of 100, 100
        // bytes pass and 101 are denied.
        if (policy_.filesystem.max_write_bytes && arguments.is_object()) {
            auto content = arguments.find("content");
            if (content != arguments.end() && content->is_string() &&
                content->get_ref<const std::string&>().size() > *policy_.filesystem.max_write_bytes)
                return Decision::Deny;
        }
    }
    // A secret file is read only after the user says so.
    if (tool_class == ToolClass::Read && path &&
        (matches_deny_globs(globs, *path) || command_analysis::is_secret_dir_path(*path)))
        required = true;
    if (tool_class == ToolClass::Execute && a.line) {
        if (command_matches_deny_pattern(policy_.commands.deny_patterns, *a.line)) return Decision::Deny;
        // Holds the shell to the rule for write tools: with the deny glob ".env", "echo x > .env"
        // is denied like a direct write.
        for (const std::string& target : a.analysis.write_targets)
            if (matches_deny_globs(globs, target)) return Decision::Deny;
        // Without network permission a line that may use the network is asked about, not denied.
        // Either the guard or the analysis is enough to require it.
        if (!policy_.commands.allow_network) {
            auto shape = agent_sandbox::parse_and_verify(*a.line);
            // A line the guard cannot read may reach anything.
            bool network = !shape.has_value() || shape->needs_network;
            if (!shape.has_value()) shape.ignore();
            required = required || network || a.analysis.needs_network;
        }
    }
    if (tools.require_approval &&
        std::find(tools.require_approval->begin(), tools.require_approval->end(), tool_class) !=
            tools.require_approval->end())
        required = true;
    if (d == Decision::Deny) return Decision::Deny;
    // The only way to Allow without a grant: the default says Allow and nothing above asked for
    // approval.
    if (d == Decision::Allow && !required) return Decision::Allow;

    std::optional<std::string> run(run_id);
    // Held to the end of the function, since every lookup below reads grants_. record_grant and
    // has_mcp_session_grant take the same mutex and must not be called from here.
    std::lock_guard lock(grants_mutex_);
    auto granted = [&](std::string_view shape) {
        auto found_grant = grants_.check_grant(tool_name, shape, run);
        // The lookup can fail or find nothing, and both count as no grant, so an error in the
        // store leads to a question and not to Allow.
        return found_grant.has_value() && found_grant->has_value();
    };
    if (granted(shape_hash(tool_name, arguments))) return Decision::Allow;
    if ((tool_class == ToolClass::Write || tool_class == ToolClass::WriteOutsideWorkspace) &&
        granted(session_write_shape_hash(tool_name, arguments)))
        return Decision::Allow;
    // "*" is the tool-wide shape record_grant stores for a session. It stops short of Critical, so
    // "git push --force" is still asked about unless that exact call was granted above.
    if (tool_class == ToolClass::Execute && a.grant_risk < R::Critical && granted("*")) return Decision::Allow;
    if (tool_class == ToolClass::Mcp && granted("*")) return Decision::Allow;
    return Decision::NeedsApproval;
}

void PolicyEngine::audit(ToolClass tool_class, std::string_view tool_name, RiskClassification risk, Decision decision,
                         RunIdRef run_id) {
    // The payload names the tool and the outcome but leaves out the arguments, so command text and
    // file content do not reach the audit queue through it.
    nlohmann::json payload = {{"toolClass", std::string(to_string(tool_class))},
                              {"toolName", std::string(tool_name)},
                              {"risk", std::string(to_string(risk))},
                              {"decision", std::string(to_string(decision))}};
    AuditEvent event = AuditEvent::make("policy_decision", std::move(payload));
    if (decision == Decision::Deny) event.severity = "warning";
    if (run_id) event.run_id = std::string(*run_id);
    std::lock_guard lock(audit_mutex_);
    // The decision is already made, so a failed append does not change it.
    audit_.append_event(event).ignore();
}

// Works the reason out afresh from the same inputs, as decide does not keep one, and gives the
// first that fits. It does not check that the call was denied. The last sentence covers denials
// without a text of their own, such as a deny glob or a write over the size limit.
std::string PolicyEngine::explain_denial(ToolClass tool_class, std::string_view tool_name,
                                         const nlohmann::json& arguments, const WorkspaceContext* workspace) const {
    if (workspace && !workspace->trusted() && tool_class != ToolClass::Read) return untrusted_denial(tool_name);
    std::optional<std::string> line;
    if (tool_class == ToolClass::Execute) line = execute_command_line(tool_name, arguments);
    if (classify_risk(tool_class, tool_name, arguments, workspace) == R::Forbidden)
        return forbidden_sentence(tool_name, line);
    if (line && command_matches_deny_pattern(policy_.commands.deny_patterns, *line))
        return fmt::format("{} was blocked: `{}` matches a blocked command pattern in workspace policy.", tool_name,
                           *line);
    const auto& deny = policy_.tools.deny_tools;
    if (deny && std::find(deny->begin(), deny->end(), tool_name) != deny->end())
        return fmt::format("{} is on the workspace policy deny list.", tool_name);
    if (tool_class == ToolClass::Mcp) {
        if (auto parts = mcp::split_tool_name(tool_name))
            if (auto refusal = mcp::server_name_permitted(policy_.mcp, parts->first, ""))
                return fmt::format("{} was blocked: {}.", tool_name, *refusal);
    }
    return fmt::format("{} was blocked by the workspace policy.", tool_name);
}

mivo::Result<void, StoreError> PolicyEngine::record_grant(ToolClass tool_class, std::string_view tool_name,
                                                          const nlohmann::json& arguments, GrantScope scope,
                                                          RunIdRef run_id) {
    // The cap has to come before the shape is chosen: a session request cut to a narrower scope
    // must get the exact hash and not "*". std::min goes by the order of the GrantScope values, so
    // reordering them changes what the cap does.
    if (policy_.tools.max_grant_scope) {
        auto cap = policy_.tools.max_grant_scope->find(tool_class);
        if (cap != policy_.tools.max_grant_scope->end()) scope = std::min(scope, cap->second);
    }
    // These shapes must stay the strings that decide looks up, or a recorded grant would never be
    // found.
    std::string shape;
    bool write = tool_class == ToolClass::Write || tool_class == ToolClass::WriteOutsideWorkspace;
    if (scope == GrantScope::Session && write) shape = session_write_shape_hash(tool_name, arguments);
    else if (scope == GrantScope::Session && (tool_class == ToolClass::Execute || tool_class == ToolClass::Mcp)) shape = "*";
    else shape = shape_hash(tool_name, arguments);
    // A session grant is stored without a run id; any other scope keeps the run it was given in,
    // if there is one.
    Grant grant{platform::crypto::new_uuid_v7(), std::string(to_string(tool_class)), std::string(tool_name), shape, scope,
                scope == GrantScope::Session || !run_id ? std::nullopt : std::optional<std::string>(*run_id), std::nullopt};
    std::lock_guard lock(grants_mutex_);
    return grants_.add_grant(grant);
}

// Asks only whether the tool-wide grant is on record, the same "*" lookup decide makes for Mcp.
// Policy denials are not considered, so true does not mean that a call would be allowed; a failed
// lookup gives false.
bool PolicyEngine::has_mcp_session_grant(std::string_view tool_name, RunIdRef run_id) {
    std::optional<std::string> run(run_id);
    std::lock_guard lock(grants_mutex_);
    auto found = grants_.check_grant(tool_name, "*", run);
    return found.has_value() && found->has_value();
}

}  // namespace agent_policy
