/*
 * Keeps the fixed facts about each built-in tool, such as its class, risk, run modes, flags and
 * limits, in one constant table searched by name. A tool object takes its row when it is
 * constructed, so a tool whose name has no row cannot exist: the process aborts instead. Other
 * code can list the whole table or look up a name and handle a miss itself.
 */
#include "agent_tools/builtin_metadata.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace agent_tools {
namespace {

using agent_policy::RiskClassification;
using agent_policy::ToolClass;
using agent_types::RunMode;

// Rows using this carry a mode list with no entries. A plain membership test over it finds
// nothing, so a reader of the table has to treat the empty list as a case of its own.
constexpr std::array<RunMode, 0> kEvery{};
// The mode lists live at namespace scope, so a row that merely views one stays valid for the whole
// program. Changing a list changes every row that names it, so check those rows first.
constexpr std::array kAskPlanAgentBuild{RunMode::Ask, RunMode::Plan, RunMode::Agent, RunMode::Build};
// Leaves out Ask and Plan. Both file editing tools use it, as does browser_act, while browser_open
// and browser_read also run in the two left out.
constexpr std::array kAgentBuild{RunMode::Agent, RunMode::Build};
// Adds Plan but not Ask; progress_note and ask_user use it.
constexpr std::array kAgentBuildPlan{RunMode::Agent, RunMode::Build, RunMode::Plan};
// Shared by the six process_ rows, which makes Plan the one mode they do not list. Unlike them,
// run_command does list Plan.
constexpr std::array kAskAgentBuild{RunMode::Ask, RunMode::Agent, RunMode::Build};

// Short names that keep the three flag columns of the table narrow; their order is idempotent,
// mutates, checkpointed.
constexpr bool yes = true;
constexpr bool no = false;

// name, title, version, class, risk, modes, idempotent, mutates, checkpointed, timeout, cap
const std::array<ToolMetadata, 27> kTable{{
    {"read_file", "Read file", 2, ToolClass::Read, RiskClassification::Low, kAskPlanAgentBuild, yes, no, no, 10000, 25000},
    {"list_dir", "List Directory", 1, ToolClass::Read, RiskClassification::Low, kEvery, yes, no, no, 10000, 10000},
    {"glob", "Glob Search", 1, ToolClass::Read, RiskClassification::Low, kEvery, yes, no, no, 30000, 10000},
    {"grep", "Grep Search", 2, ToolClass::Read, RiskClassification::Low, kEvery, yes, no, no, 30000, 15000},
    {"repo_map", "Repo map", 1, ToolClass::Read, RiskClassification::Low, kAskPlanAgentBuild, yes, no, no, 15000, 9000},
    {"symbol_search", "Symbol search", 1, ToolClass::Read, RiskClassification::Low, kAskPlanAgentBuild, yes, no, no, 15000, 4000},
    {"write_file", "Write file", 1, ToolClass::Write, RiskClassification::Medium, kAgentBuild, yes, yes, yes, 10000, 10000},
    {"edit_file", "Edit file", 1, ToolClass::Write, RiskClassification::Medium, kAgentBuild, yes, yes, yes, 10000, 10000},
    {"run_command", "Run Command", 1, ToolClass::Execute, RiskClassification::Elevated, kAskPlanAgentBuild, no, yes, no, 60000, 30000},
    {"update_plan", "Update plan", 1, ToolClass::Read, RiskClassification::Low, kAgentBuild, yes, no, no, 1000, 2000},
    {"progress_note", "Save a progress note", 1, ToolClass::Read, RiskClassification::Low, kAgentBuildPlan, no, no, no, 1000, 200},
    {"run_tests", "Run tests", 1, ToolClass::Execute, RiskClassification::Elevated, kAgentBuild, no, yes, no, 120000, 30000},
    {"ask_user", "Ask the user", 1, ToolClass::Read, RiskClassification::Low, kAgentBuildPlan, no, no, no, 660000, 1000},
    {"remember", "Propose a project rule", 1, ToolClass::Read, RiskClassification::Low, kAgentBuild, no, no, no, 1000, 200},
    {"use_skill", "Use Skill", 1, ToolClass::Read, RiskClassification::Low, kAskPlanAgentBuild, yes, no, no, 10000, 25000},
    {"generate_image", "Generate image", 1, ToolClass::Write, RiskClassification::Medium, kAgentBuild, no, yes, yes, 180000, 1000},
    {"process_start", "Start Process", 1, ToolClass::Execute, RiskClassification::Elevated, kAskAgentBuild, no, yes, no, 15000, 2000},
    {"process_output", "Read Process Output", 1, ToolClass::Read, RiskClassification::Low, kAskAgentBuild, no, no, no, 45000, 20000},
    {"process_write", "Write To Process", 1, ToolClass::Execute, RiskClassification::Elevated, kAskAgentBuild, no, yes, no, 10000, 500},
    {"process_list", "List Processes", 1, ToolClass::Read, RiskClassification::Low, kAskAgentBuild, yes, no, no, 10000, 3000},
    {"process_stop", "Stop Process", 1, ToolClass::Execute, RiskClassification::Elevated, kAskAgentBuild, yes, yes, no, 20000, 500},
    {"process_close", "Close Terminal Tab", 1, ToolClass::Execute, RiskClassification::Elevated, kAskAgentBuild, no, yes, no, 20000, 300},
    {"browser_open", "Open page", 1, ToolClass::Network, RiskClassification::Medium, kAskPlanAgentBuild, yes, no, no, 30000, 2000},
    {"browser_read", "Read page", 1, ToolClass::Read, RiskClassification::Low, kAskPlanAgentBuild, yes, no, no, 20000, 12000},
    {"browser_act", "Use page", 1, ToolClass::Execute, RiskClassification::Elevated, kAgentBuild, no, yes, no, 30000, 2000},
    {"browser_diagnose", "Diagnose page", 1, ToolClass::Read, RiskClassification::Low, kAskPlanAgentBuild, yes, no, no, 25000, 4000},
    {"browser_screenshot", "Screenshot page", 1, ToolClass::Read, RiskClassification::Low, kAskPlanAgentBuild, yes, no, no, 35000, 1500},
}};

// For names fixed in the code, where a miss is a programming error: it prints the name and aborts,
// so the returned reference is always valid. Use find_builtin_metadata for names that come from
// outside.
const ToolMetadata& required_metadata(std::string_view name) {
    const ToolMetadata* row = find_builtin_metadata(name);
    if (row == nullptr) {
        // The precision argument is needed because a string_view may lack a terminating null.
        std::fprintf(stderr, "mivo: no built-in tool is named %.*s\n", static_cast<int>(name.size()), name.data());
        std::abort();
    }
    return *row;
}

}  // namespace

// A view of the static table in its written order; nothing is copied and the caller must not free
// anything.
std::span<const ToolMetadata> builtin_tool_metadata() { return kTable; }

// Scans the rows in order and compares names exactly, so "Read_file" gives null although
// "read_file" exists. The pointer leads into the static table and needs no release.
const ToolMetadata* find_builtin_metadata(std::string_view name) {
    for (const ToolMetadata& row : kTable)
        if (row.name == name) return &row;
    return nullptr;
}

// Runs before any derived constructor body, so a missing row shows up as soon as the tool is built
// and not at its first call.
BuiltinTool::BuiltinTool(std::string_view name) : metadata_(required_metadata(name)) {}

}  // namespace agent_tools
