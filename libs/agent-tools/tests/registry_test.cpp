/*
 * Checks the tool registry, the error types that tools return, the parsing of override words and
 * the table of built-in tool metadata. Registry tests use a fake tool that supplies only a name
 * and a description, so the modes it is offered in come from the metadata held for that name. The
 * error tests follow a coded error through its conversion to the general tool error. The last test
 * pins table rows and properties such as unique names.
 */
#include "agent_tools/registry.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "agent_tools/builtin_metadata.hpp"
#include "agent_types/record.hpp"

namespace agent_tools {
namespace {

using agent_types::RunMode;

// A built-in row with a description that tells two registrations apart.
class FakeTool final : public BuiltinTool {
public:
    // The name has to be that of a built-in tool, because the base class is given nothing else
    // from which to tell the tool's modes.
    FakeTool(std::string_view name, std::string description) : BuiltinTool(name), description_(std::move(description)) {}
    std::string_view description() const override { return description_; }
    nlohmann::json input_schema() const override { return {{"type", "object"}}; }
    boost::asio::awaitable<ToolOutput> execute(nlohmann::json, std::optional<agent_sandbox::PathGuard>,
                                               ToolCallContext) const override {
        co_return nlohmann::json::object();
    }

private:
    std::string description_;
};

std::set<std::string> names_for(const ToolRegistry& registry, RunMode mode) {
    std::set<std::string> names;
    for (const auto& definition : registry.get_definitions_for_mode(mode)) names.insert(definition.name);
    return names;
}

// Three registrations leave two entries: the second "grep" takes the place of the first, and the
// lookup returns the newer description. An unknown name gives a null pointer, not an error.
TEST(ToolRegistry, ASecondToolUnderANameReplacesTheFirst) {
    ToolRegistry registry;
    registry.register_tool(std::make_shared<FakeTool>("grep", "old"));
    registry.register_tool(std::make_shared<FakeTool>("glob", "other"));
    registry.register_tool(std::make_shared<FakeTool>("grep", "new"));
    EXPECT_EQ(registry.size(), 2u);
    ASSERT_NE(registry.find("grep"), nullptr);
    EXPECT_EQ(registry.find("grep")->description(), "new");
    EXPECT_EQ(registry.find("missing"), nullptr);
}

// The four fakes differ only in name and description, so the different sets per mode come from the
// built-in metadata. Only list_dir reaches Chat, Ask adds read_file, Plan adds progress_note, and
// write_file appears only in Build.
TEST(ToolRegistry, DefinitionsFollowEachToolsModes) {
    ToolRegistry registry;
    for (const char* name : {"list_dir", "read_file", "write_file", "progress_note"})
        registry.register_tool(std::make_shared<FakeTool>(name, std::string("about ") + name));
    EXPECT_EQ(names_for(registry, RunMode::Chat), (std::set<std::string>{"list_dir"}));
    EXPECT_EQ(names_for(registry, RunMode::Ask), (std::set<std::string>{"list_dir", "read_file"}));
    EXPECT_EQ(names_for(registry, RunMode::Plan), (std::set<std::string>{"list_dir", "read_file", "progress_note"}));
    EXPECT_EQ(names_for(registry, RunMode::Build),
              (std::set<std::string>{"list_dir", "read_file", "write_file", "progress_note"}));

    const auto definitions = registry.get_definitions_for_mode(RunMode::Chat);
    ASSERT_EQ(definitions.size(), 1u);
    // The definition joins the tool's name, description and schema, with nothing added to the
    // description.
    EXPECT_EQ(definitions[0], (agent_types::ToolDefinition{"list_dir", "about list_dir", {{"type", "object"}}}));
}

// Three conditions must hold together: process_start is registered, the mode offers it, and the
// workspace is not marked untrusted. Having no trust value at all does not block it, as the "ask,
// no workspace" case shows.
TEST(ToolRegistry, TerminalToolsAreOfferedOnlyWhereProcessStartIs) {
    ToolRegistry with_process;
    with_process.register_tool(std::make_shared<FakeTool>("process_start", ""));
    ToolRegistry without_process;
    without_process.register_tool(std::make_shared<FakeTool>("run_command", ""));
    const ToolRegistry empty;
    using agent_sandbox::WorkspaceTrust;
    struct Case {
        const char* name;
        // Held by reference, so the registries must be declared before the table and outlive it.
        const ToolRegistry& registry;
        RunMode mode;
        std::optional<WorkspaceTrust> trust;
        bool want;
    };
    const Case cases[] = {
        {"agent, trusted", with_process, RunMode::Agent, WorkspaceTrust::Trusted, true},
        {"ask, no workspace", with_process, RunMode::Ask, std::nullopt, true},
        {"plan", with_process, RunMode::Plan, WorkspaceTrust::Trusted, false},
        {"chat", with_process, RunMode::Chat, std::nullopt, false},
        {"untrusted", with_process, RunMode::Agent, WorkspaceTrust::Untrusted, false},
        {"never registered", without_process, RunMode::Agent, WorkspaceTrust::Trusted, false},
        {"empty registry", empty, RunMode::Agent, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(process::offered_for_run(c.registry, c.mode, c.trust), c.want);
    }
}

TEST(ToolErrors, DisplayTextsAndTheCodedConversion) {
    EXPECT_EQ(ToolError::validation("bad").display(), "Validation failed: bad");
    EXPECT_EQ(ToolError::execution("io").display(), "Execution failed: io");
    EXPECT_EQ(ToolError::not_found("x").display(), "Tool not found: x");
    EXPECT_EQ(ToolError::not_allowed_in_mode("y").display(), "Tool not allowed in mode: y");

    // The detail goes in exactly as given: an empty one leaves the code, a colon and a space, and
    // surrounding blanks are not trimmed.
    EXPECT_EQ(TaxonomyError::execution_failed("").display(), "MIVO_TOOL_EXECUTION_FAILED: ");
    EXPECT_EQ(TaxonomyError::output_truncated(" kept as given ").display(), "MIVO_TOOL_OUTPUT_TRUNCATED:  kept as given ");
    for (auto kind : {TaxonomyError::Kind::NotFound, TaxonomyError::Kind::EditAmbiguous,
                      TaxonomyError::Kind::ExecutionFailed, TaxonomyError::Kind::OutputTruncated}) {
        const TaxonomyError coded(kind, "detail");
        // The conversion is implicit, so a coded error can be returned where a ToolError is
        // expected. Its whole display text becomes the detail of an execution error, which is why
        // the code stays visible behind the "Execution failed: " prefix.
        const ToolError error = coded;
        EXPECT_EQ(error.kind(), ToolError::Kind::Execution);
        EXPECT_EQ(error.display(), "Execution failed: " + coded.display());
    }
    // text() leaves out the prefix that display() puts in front, so it begins directly with the
    // code.
    EXPECT_EQ(ToolError(TaxonomyError::edit_ambiguous("twice")).text(), "MIVO_TOOL_EDIT_AMBIGUOUS: twice");
}

// Each accepted word is read and written back unchanged. Matching is exact: other letter case, a
// leading space, a longer word and values that are not strings are all refused instead of falling
// back to a default.
TEST(ToolOverrideValue, OnlyTheThreeLowerCaseWordsRead) {
    using agent_types::record::read_json;
    for (auto [text, want] : {std::pair{"allow", ToolOverride::Allow}, std::pair{"ask", ToolOverride::Ask},
                              std::pair{"deny", ToolOverride::Deny}}) {
        auto got = read_json<ToolOverride>(nlohmann::json(text));
        ASSERT_TRUE(got.has_value()) << text;
        EXPECT_EQ(*got, want);
        EXPECT_EQ(to_string(want), text);
    }
    for (const nlohmann::json& bad : {nlohmann::json("Allow"), nlohmann::json("ALLOW"), nlohmann::json(" allow"),
                                      nlohmann::json("allowed"), nlohmann::json{{"allow", 1}}, nlohmann::json(1)}) {
        EXPECT_FALSE(read_json<ToolOverride>(bad).has_value()) << bad.dump();
    }
    // The message quotes the refused word and lists the accepted ones in order, so adding or
    // renaming an override changes this text.
    EXPECT_EQ(read_json<ToolOverride>(nlohmann::json("Allow")).error().message,
              "unknown variant `Allow`, expected one of `allow`, `ask`, `deny`");
    EXPECT_EQ(to_decision(ToolOverride::Ask), agent_policy::Decision::NeedsApproval);
}

TEST(BuiltinMetadata, TableInvariantsTheOtherLayersRelyOn) {
    std::set<std::string_view> names, checkpointed, version_two;
    for (const ToolMetadata& row : builtin_tool_metadata()) {
        names.insert(row.name);
        if (row.checkpointed) checkpointed.insert(row.name);
        if (row.version == 2) version_two.insert(row.name);
        // Compares addresses, so the lookup must return the table's own row and not a copy. A
        // second row with the same name would fail here too, since one lookup cannot return both.
        EXPECT_EQ(find_builtin_metadata(row.name), &row);
    }
    // The set drops repeats, so equal sizes mean that no name occurs twice.
    EXPECT_EQ(names.size(), builtin_tool_metadata().size());
    EXPECT_EQ(checkpointed, (std::set<std::string_view>{"write_file", "edit_file", "generate_image"}));
    EXPECT_EQ(version_two, (std::set<std::string_view>{"read_file", "grep"}));
    EXPECT_EQ(find_builtin_metadata("mcp__x__y"), nullptr);

    // Dereferenced without a null check, so this row and browser_open below must stay in the table
    // for the test to run at all.
    const ToolMetadata& ask = *find_builtin_metadata("ask_user");
    EXPECT_EQ(ask.timeout_ms, 660000u);
    // The comparison goes element by element, so the order of the modes matters as well as their
    // content.
    EXPECT_TRUE(std::ranges::equal(ask.modes, std::array{RunMode::Agent, RunMode::Build, RunMode::Plan}));
    const ToolMetadata& open = *find_builtin_metadata("browser_open");
    EXPECT_EQ(open.tool_class, agent_policy::ToolClass::Network);
    EXPECT_EQ(open.risk, agent_policy::RiskClassification::Medium);
}

}  // namespace
}  // namespace agent_tools
