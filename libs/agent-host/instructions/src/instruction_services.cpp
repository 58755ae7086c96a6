/*
 * Serves the host's requests about rules, skills and commands by passing them to the
 * agent_instructions library and turning the outcome into a HostResult. Each service first builds
 * a new environment from the InstructionHost, with the folders, the disabled ids and the project's
 * trust as it stands at that moment, and calls the library with it. Edit, authoring and import
 * failures each have a mapper that reports an untrusted project as not_authorized and the rest as
 * internal errors. Nothing is kept here between calls, so a change of trust counts from the next
 * call on.
 */
#include "agent_host/instructions/instruction_services.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "agent_instructions/invoke.hpp"
#include "platform/text/utf8.hpp"

namespace agent_host::instructions {

namespace fs = std::filesystem;
using agent_instructions::AuthorError;
using agent_instructions::EditError;
using agent_instructions::ImportError;

namespace {

// The match is exact and case-sensitive. Anything else, "Project" included, selects the user scope
// without an error, so the scope a caller sends decides silently which folder a new file lands in.
bool project_scope(std::string_view scope) { return scope == "project"; }

agent_types::SkillScope skill_scope(std::string_view scope) {
    return project_scope(scope) ? agent_types::SkillScope::Project : agent_types::SkillScope::User;
}

// On POSIX a native path is bytes that need not be valid UTF-8, hence the lossy conversion: for
// such a path the returned text may not lead back to the same file.
std::string path_text(const fs::path& path) { return platform::text::lossy_utf8(path.native()); }

}  // namespace

// Rebuilt for each request, because rules_env reads the trust state and the variables once and
// stores the results in the environment. An environment held across requests would go on using the
// old trust. The import flag is set afterwards, since rules_env has no parameter for it.
agent_instructions::InstructionsEnv InstructionHost::env(const Root& root, std::vector<std::string> disabled_ids,
                                                         bool import_external) const {
    auto out = rules_env(trust, org_dir, root, std::move(disabled_ids), lookup);
    out.import_external = import_external;
    return out;
}

// Binds the services to the real process environment; tests build an InstructionHost with a lookup
// of their own instead.
InstructionHost instruction_host(const agent_sandbox::TrustStore& trust, fs::path org_dir) {
    EnvLookup lookup = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        // Unset and set-but-empty stay distinct here: the first gives nullopt, the second an empty
        // string. rules_env relies on this when it chooses the home folder.
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    return InstructionHost{trust, std::move(org_dir), std::move(lookup)};
}

// Only the Io kind shows the library's detail; the others have fixed texts. Io leaves the switch
// by `break` to reach the formatted return, and with no `default` a compiler can warn when a new
// kind is left out.
HostError edit_error(const EditError& error) {
    switch (error.kind) {
    case EditError::Kind::NotEditable: return HostError::internal("That is not a rules or skill file Mivo can edit.");
    case EditError::Kind::OrgItem:
        return HostError::internal("This is set by your organization and cannot be edited here.");
    case EditError::Kind::UntrustedProject: return HostError::not_authorized("Trust this project before editing its files.");
    case EditError::Kind::TooLarge: return HostError::internal("That file is too large to edit here.");
    case EditError::Kind::Io: break;
    }
    return HostError::internal(fmt::format("Could not use the file: {}", error.detail));
}

// Takes the wording from the library and decides only the error kind, which lets a caller tell
// "trust the project first" from the other failures without reading the text.
HostError author_error(const AuthorError& error) {
    auto text = agent_instructions::message(error);
    if (error.kind == AuthorError::Kind::UntrustedProject) return HostError::not_authorized(std::move(text));
    return HostError::internal(std::move(text));
}

// An import can fail for its own reasons or because creating the skill failed, in which case the
// authoring error sits inside.
HostError import_error(const ImportError& error) {
    auto text = agent_instructions::message(error);
    // The inner error is looked at only for the Authoring kind. An untrusted project found while
    // importing thus gives the same not_authorized kind as one found by author_error.
    if (error.kind == ImportError::Kind::Authoring && error.author.kind == AuthorError::Kind::UntrustedProject)
        return HostError::not_authorized(std::move(text));
    return HostError::internal(std::move(text));
}

// The listing functions return plain vectors, so there is no error for a caller to handle.
std::vector<agent_instructions::RuleItem> rules_list(const InstructionHost& host, const Root& root,
                                                     std::vector<std::string> disabled_ids) {
    return agent_instructions::rules::discover(host.env(root, std::move(disabled_ids)));
}

// Unlike the rule and command listings, this one passes the caller's choice on external skills,
// which adds to where skills may come from.
std::vector<agent_instructions::SkillItem> skills_list(const InstructionHost& host, const Root& root,
                                                       std::vector<std::string> disabled_ids, bool import_external) {
    return agent_instructions::skills::discover(host.env(root, std::move(disabled_ids), import_external));
}

std::vector<agent_instructions::CommandItem> commands_list(const InstructionHost& host, const Root& root,
                                                           std::vector<std::string> disabled_ids) {
    return agent_instructions::commands::discover(host.env(root, std::move(disabled_ids)));
}

// Returns the path of the new file as text, so the caller can open it next. Trust is not checked
// here: the library refuses an untrusted project through the environment, and author_error turns
// that into not_authorized.
HostResult<std::string> rules_create(const InstructionHost& host, std::string_view scope, std::string_view name,
                                     const Root& root) {
    const auto target = project_scope(scope) ? agent_instructions::RuleTarget::Project : agent_instructions::RuleTarget::User;
    auto made = agent_instructions::authoring::create_rule(host.env(root), target, name);
    if (!made.has_value()) return std::unexpected(author_error(made.error()));
    return path_text(*made);
}

HostResult<std::string> skill_create(const InstructionHost& host, std::string_view scope, std::string_view name,
                                     const std::optional<std::string>& description, const Root& root) {
    auto made = agent_instructions::authoring::create_skill(host.env(root), skill_scope(scope), name, description);
    if (!made.has_value()) return std::unexpected(author_error(made.error()));
    return path_text(*made);
}

HostResult<std::string> command_create(const InstructionHost& host, std::string_view scope, std::string_view name,
                                       const Root& root) {
    const auto target = project_scope(scope) ? agent_instructions::CommandScope::Project : agent_instructions::CommandScope::User;
    auto made = agent_instructions::authoring::create_command(host.env(root), target, name);
    if (!made.has_value()) return std::unexpected(author_error(made.error()));
    return path_text(*made);
}

// The result is the path of the imported skill's own markdown file, not of the `source` it was
// taken from.
HostResult<std::string> skill_import(const InstructionHost& host, std::string_view scope, const fs::path& source,
                                     const Root& root) {
    auto imported = agent_instructions::skill_import::import_skill(host.env(root), skill_scope(scope), source);
    if (!imported.has_value()) return std::unexpected(import_error(imported.error()));
    return path_text(imported->skill_md);
}

// There is no name parameter: the skill is named by its text, so `name: lint` in the project scope
// ends up in .mivo/skills/lint/SKILL.md.
HostResult<std::string> skill_save_text(const InstructionHost& host, std::string_view scope, std::string_view text,
                                        const Root& root) {
    auto saved = agent_instructions::skill_import::save_skill_text(host.env(root), skill_scope(scope), text);
    if (!saved.has_value()) return std::unexpected(import_error(saved.error()));
    return path_text(saved->skill_md);
}

// Failures here are internal errors whatever their kind, with the message built by the library
// from the error's kind and text.
HostResult<std::string> command_file_read(const InstructionHost& host, std::string_view path, const Root& root) {
    auto text = agent_instructions::commands::read_text(host.env(root), fs::path(std::string(path)));
    if (text.has_value()) return std::move(text).value();
    auto error = std::move(text).error();
    // Named by what the user asked for, not by how the reader spelled it.
    if (error.kind == agent_instructions::CommandError::Kind::NotFound) error.text = std::string(path);
    return std::unexpected(HostError::internal(agent_instructions::message(error)));
}

// Resolves the whole instruction set just to get its skills, the same way a run does, so a skill
// whose id is in `disabled_ids` cannot be invoked here either. The library's error is already a
// readable string and becomes the message as it is.
HostResult<std::string> skill_invoke_prompt(const InstructionHost& host, std::string_view skill, std::string_view prompt,
                                            const Root& root, std::vector<std::string> disabled_ids,
                                            bool import_external) {
    const auto resolved = agent_instructions::rules::resolve(host.env(root, std::move(disabled_ids), import_external));
    auto invoked = agent_instructions::invoke::invoke_skill(resolved.skills, skill, prompt);
    if (!invoked.has_value()) return std::unexpected(HostError::internal(std::move(invoked).error()));
    return std::move(invoked).value();
}

// `import_external` should match the value the listing was made with, as it is part of the
// environment the library judges the path by. The disabled ids are passed empty, so switching an
// item off does not affect reading, writing or deleting it.
HostResult<std::string> instructions_file_read(const InstructionHost& host, std::string_view path, const Root& root,
                                               bool import_external) {
    auto text = agent_instructions::editing::read_file(host.env(root, {}, import_external), fs::path(std::string(path)));
    if (!text.has_value()) return std::unexpected(edit_error(text.error()));
    return std::move(text).value();
}

// An untrusted project is refused before its file changes, and edit_error reports it as
// not_authorized.
HostResult<void> instructions_file_write(const InstructionHost& host, std::string_view path, std::string_view content,
                                         const Root& root, bool import_external) {
    auto written = agent_instructions::editing::write_file(host.env(root, {}, import_external),
                                                           fs::path(std::string(path)), content);
    if (!written.has_value()) return std::unexpected(edit_error(written.error()));
    return {};
}

HostResult<void> instructions_file_delete(const InstructionHost& host, std::string_view path, const Root& root,
                                          bool import_external) {
    auto removed = agent_instructions::editing::delete_item(host.env(root, {}, import_external), fs::path(std::string(path)));
    if (!removed.has_value()) return std::unexpected(edit_error(removed.error()));
    return {};
}

}  // namespace agent_host::instructions
