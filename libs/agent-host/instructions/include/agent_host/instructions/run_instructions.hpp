#pragma once
// The host's side of instructions: the one place an InstructionsEnv is built, and the final
// instruction texts and prompt of a run request (rules, skills, an invoked skill or slash
// command) filled in before the run starts. Synchronous; every call reads the files afresh.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_instructions/files.hpp"
#include "agent_sandbox/trust_store.hpp"
#include "agent_types/instructions.hpp"
#include "agent_types/requests.hpp"

namespace agent_host::instructions {

using EnvLookup = agent_instructions::EnvLookup;

// Project trusted only when a root is given and the trust store says so; import external off.
agent_instructions::InstructionsEnv rules_env(const agent_sandbox::TrustStore& trust,
                                              const std::optional<std::filesystem::path>& org_dir,
                                              const std::optional<std::filesystem::path>& project_root,
                                              std::vector<std::string> disabled_ids);
agent_instructions::InstructionsEnv rules_env(const agent_sandbox::TrustStore& trust,
                                              const std::optional<std::filesystem::path>& org_dir,
                                              const std::optional<std::filesystem::path>& project_root,
                                              std::vector<std::string> disabled_ids, const EnvLookup& lookup);

// Fills "instructions" (and, for an invoked skill or command, "prompt") of a request that names
// a workspace root; a request without one is left exactly as it is.
void resolve_request_instructions(const agent_sandbox::TrustStore& trust, const std::filesystem::path& org_dir,
                                  agent_types::RunRequest& request);

void apply_invoked_command(const agent_instructions::InstructionsEnv& env, const agent_types::InvokedCommand& command,
                           std::string& prompt, std::vector<std::string>& notices);

}  // namespace agent_host::instructions
