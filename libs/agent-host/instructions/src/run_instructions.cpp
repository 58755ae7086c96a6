/*
 * Builds the environment that instruction discovery works from, and prepares a run request with it
 * before the run starts. resolve_request_instructions resolves the project's rules and skills,
 * then rewrites the prompt for an invoked skill and after that for an invoked command. Whatever
 * cannot be loaded or invoked becomes a notice in the resolved instructions, which are stored in
 * the request as the last step.
 */
#include "agent_host/instructions/run_instructions.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "agent_instructions/commands.hpp"
#include "agent_instructions/invoke.hpp"
#include "agent_instructions/rules.hpp"
#include "platform/text/utf8.hpp"

namespace agent_host::instructions {

namespace fs = std::filesystem;
using agent_instructions::InstructionsEnv;

namespace {

std::optional<std::string> getenv_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

// The lookup is a parameter so that callers can supply variables without touching the process
// environment.
InstructionsEnv rules_env(const agent_sandbox::TrustStore& trust, const std::optional<fs::path>& org_dir,
                          const std::optional<fs::path>& project_root, std::vector<std::string> disabled_ids,
                          const EnvLookup& lookup) {
    InstructionsEnv env;
    env.disabled_ids = std::move(disabled_ids);
    env.user_dir = agent_instructions::rules::user_dir_from_env(lookup);
    auto home = lookup("HOME");
    // Tests for unset, not for empty: with HOME="" and USERPROFILE="/u" the second is not
    // consulted, and the next check leaves home_dir unset.
    if (!home) home = lookup("USERPROFILE");
    if (home && !home->empty()) env.home_dir = fs::path(*home);
    env.org_dir = org_dir;
    env.project_root = project_root;
    // Without a root the trust store is not asked. Any state other than Trusted counts as
    // untrusted.
    env.project_trusted = project_root && trust.trust_state(*project_root) == agent_sandbox::WorkspaceTrust::Trusted;
    return env;
}

InstructionsEnv rules_env(const agent_sandbox::TrustStore& trust, const std::optional<fs::path>& org_dir,
                          const std::optional<fs::path>& project_root, std::vector<std::string> disabled_ids) {
    return rules_env(trust, org_dir, project_root, std::move(disabled_ids), getenv_text);
}

// With the prompt "  please  " and a known command, the result is "please", a blank line and the
// expanded text. If the command is unknown, a prompt with text stays exactly as typed.
void apply_invoked_command(const InstructionsEnv& env, const agent_types::InvokedCommand& command, std::string& prompt,
                           std::vector<std::string>& notices) {
    const std::string own(platform::text::trim(prompt));
    auto result = agent_instructions::invoke::invoke_command(env, command.name, command.args);
    if (auto* expanded = std::get_if<agent_instructions::ExpandedCommand>(&result)) {
        prompt = own.empty() ? expanded->prompt : own + "\n\n" + expanded->prompt;
        notices.insert(notices.end(), expanded->notices.begin(), expanded->notices.end());
        return;
    }
    // Keeps the run from starting with an empty prompt: `nope` with "a b" becomes "/nope a b".
    // Without arguments, trim_end removes the space the format leaves behind.
    if (own.empty())
        prompt = std::string(platform::text::trim_end(fmt::format("/{} {}", command.name, command.args)));
    notices.push_back(std::move(std::get<std::string>(result)));
}

void resolve_request_instructions(const agent_sandbox::TrustStore& trust, const fs::path& org_dir,
                                  agent_types::RunRequest& request) {
    // Without a workspace the request stays as it was, even if it names a skill or a command.
    if (!request.workspace_root) return;
    auto env = rules_env(trust, org_dir, request.workspace_root, request.instructions_disabled);
    env.import_external = request.import_external_skills;
    auto resolved = agent_instructions::rules::resolve(env);
    // The skill goes first because the command step appends to whatever the prompt holds by then.
    // A failed skill leaves the prompt alone, and its notice precedes the command's.
    if (request.invoked_skill) {
        auto invoked = agent_instructions::invoke::invoke_skill(resolved.skills, *request.invoked_skill, request.prompt);
        if (invoked.has_value())
            request.prompt = std::move(invoked).value();
        else
            resolved.notices.push_back(std::move(invoked).error());
    }
    if (request.invoked_command) apply_invoked_command(env, *request.invoked_command, request.prompt, resolved.notices);
    if (auto notice = agent_instructions::commands::untrusted_notice(agent_instructions::commands::discover(env)))
        resolved.notices.push_back(std::move(*notice));
    request.instructions = std::move(resolved);
}

}  // namespace agent_host::instructions
