#pragma once
// The host's instruction operations for the user interface: list, create, import, read, write
// and delete rules, skills and slash commands, and the prompt of an invoked skill. Each call
// builds a fresh environment (trust, the organisation folder, the given project root and the
// switched-off ids) and looks at the files afresh; nothing is kept between calls. Failures of
// the instructions subsystem become HostErrors with the messages the user sees; refusals in an
// untrusted project are NotAuthorized, everything else Internal. Synchronous: callers on the
// run time move them to the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_host/error/host_error.hpp"
#include "agent_host/instructions/run_instructions.hpp"
#include "agent_instructions/authoring.hpp"
#include "agent_instructions/commands.hpp"
#include "agent_instructions/editing.hpp"
#include "agent_instructions/rules.hpp"
#include "agent_instructions/skill_import.hpp"
#include "agent_instructions/skills.hpp"
#include "agent_sandbox/trust_store.hpp"

namespace agent_host::instructions {

// What every operation reads its environment from: the host's trust store, its organisation
// folder (data folder / "org") and the process environment (the user folder, the home folder).
struct InstructionHost {
    const agent_sandbox::TrustStore& trust;
    std::filesystem::path org_dir;
    EnvLookup lookup;

    agent_instructions::InstructionsEnv env(const std::optional<std::filesystem::path>& root,
                                            std::vector<std::string> disabled_ids = {},
                                            bool import_external = false) const;
};
// The host's own: the process environment.
InstructionHost instruction_host(const agent_sandbox::TrustStore& trust, std::filesystem::path org_dir);

using Root = std::optional<std::filesystem::path>;

std::vector<agent_instructions::RuleItem> rules_list(const InstructionHost& host, const Root& root,
                                                     std::vector<std::string> disabled_ids);
std::vector<agent_instructions::SkillItem> skills_list(const InstructionHost& host, const Root& root,
                                                       std::vector<std::string> disabled_ids, bool import_external);
std::vector<agent_instructions::CommandItem> commands_list(const InstructionHost& host, const Root& root,
                                                           std::vector<std::string> disabled_ids);

// The new file's path as text. Only the exact scope "project" means the project.
HostResult<std::string> rules_create(const InstructionHost& host, std::string_view scope, std::string_view name,
                                     const Root& root);
HostResult<std::string> skill_create(const InstructionHost& host, std::string_view scope, std::string_view name,
                                     const std::optional<std::string>& description, const Root& root);
// A new slash command's file ("frontend:build" lies in the folder "frontend").
HostResult<std::string> command_create(const InstructionHost& host, std::string_view scope, std::string_view name,
                                       const Root& root);
HostResult<std::string> skill_import(const InstructionHost& host, std::string_view scope,
                                     const std::filesystem::path& source, const Root& root);
HostResult<std::string> skill_save_text(const InstructionHost& host, std::string_view scope, std::string_view text,
                                        const Root& root);

HostResult<std::string> command_file_read(const InstructionHost& host, std::string_view path, const Root& root);
HostResult<std::string> skill_invoke_prompt(const InstructionHost& host, std::string_view skill, std::string_view prompt,
                                            const Root& root, std::vector<std::string> disabled_ids,
                                            bool import_external);

HostResult<std::string> instructions_file_read(const InstructionHost& host, std::string_view path, const Root& root,
                                               bool import_external);
HostResult<void> instructions_file_write(const InstructionHost& host, std::string_view path, std::string_view content,
                                         const Root& root, bool import_external);
HostResult<void> instructions_file_delete(const InstructionHost& host, std::string_view path, const Root& root,
                                          bool import_external);

HostError edit_error(const agent_instructions::EditError& error);
HostError author_error(const agent_instructions::AuthorError& error);
HostError import_error(const agent_instructions::ImportError& error);

}  // namespace agent_host::instructions
