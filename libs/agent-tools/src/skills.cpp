/*
 * Serves a skill's instructions, or one file shipped with it, from a catalog. The tool checks the
 * arguments, reads the catalog through run_blocking, and turns either the content or the catalog's
 * error into the tool's output.
 */
#include "agent_tools/skills.hpp"

#include "lenient_args.hpp"

namespace agent_tools {
namespace {

// The return after the switch covers a value outside the enumerators, which is reported as "user".
// The switch has no default label, so a compiler can warn when a new scope is not handled.
std::string_view scope_name(agent_types::SkillScope scope) {
    switch (scope) {
    case agent_types::SkillScope::User:
        return "user";
    case agent_types::SkillScope::Project:
        return "project";
    case agent_types::SkillScope::Imported:
        return "imported";
    case agent_types::SkillScope::Org:
        return "organization";
    }
    return "user";
}

}  // namespace

std::string_view UseSkillTool::description() const {
    return "Loads a skill listed under \"Available skills\": its instructions, and the names of any files it ships "
           "with. Pass `file` to read one of those files.";
}

nlohmann::json UseSkillTool::input_schema() const {
    return {{"type", "object"},
            {"required", {"name"}},
            {"additionalProperties", false},
            {"properties",
             {{"name", {{"type", "string"}, {"description", "The skill's name, as listed."}}},
              {"file",
               {{"type", "string"}, {"description", "A file inside the skill's folder, as named in an earlier result."}}}}}};
}

boost::asio::awaitable<ToolOutput> UseSkillTool::execute(nlohmann::json input, std::optional<agent_sandbox::PathGuard>,
                                                         ToolCallContext context) const {
    const auto name = args::trimmed_text(input, "name");
    if (!name)
        co_return mivo::fail(ToolError::validation("name must be a skill name"));
    const std::string skill(*name);
    std::optional<std::string> file;
    // The trimmed form only decides whether a file was given; otherwise file stays empty and the
    // catalog is asked for the skill itself.
    if (args::trimmed_text(input, "file"))
        file = *args::string_member(input, "file");  // passed on as given, untrimmed
    // The closure gets its own copies of the catalog handle, the name and the file, so it refers
    // neither to this tool nor to the coroutine's locals.
    auto catalog = catalog_;
    auto work = [catalog, skill, file] { return catalog->read(skill, file); };
    auto read = co_await run_blocking(context, std::move(work));
    if (!read.has_value()) {
        const agent_instructions::SkillError& error = read.error();
        // An I/O failure is reported as an execution error, while every other kind is blamed on
        // the arguments as a validation error.
        if (error.kind == agent_instructions::SkillError::Kind::Io)
            co_return mivo::fail(ToolError::execution(agent_instructions::message(error)));
        co_return mivo::fail(ToolError::validation(agent_instructions::message(error)));
    }
    agent_instructions::SkillContent content = std::move(read).value();
    // "file" is always present and is null when the call named no file, so the two kinds of answer
    // have the same members.
    co_return nlohmann::json{{"content", std::move(content.content)},
                             {"file", file ? nlohmann::json(*file) : nlohmann::json(nullptr)},
                             {"files", std::move(content.files)},
                             {"name", std::move(content.name)},
                             {"scope", scope_name(content.scope)},
                             {"truncated", content.truncated}};
}

}  // namespace agent_tools
