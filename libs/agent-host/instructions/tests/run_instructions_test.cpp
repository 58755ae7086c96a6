/*
 * Checks how the environment follows from variables and trust, and how a run request changes when
 * a skill or command is invoked. The first test uses a made-up lookup; the others go through
 * resolve_request_instructions with a temporary project that is trusted unless a test takes the
 * trust back.
 */
#include "agent_host/instructions/run_instructions.hpp"

#include <map>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_host::instructions {
namespace {

namespace fs = std::filesystem;

// HOME is present but empty on purpose, with a usable USERPROFILE beside it, to pin down that only
// an unset HOME falls back.
TEST(RunInstructions, EnvironmentFromHostState) {
    agent_sandbox::TrustStore trust;
    trust.set_trust("/p", true);
    const std::map<std::string, std::string> vars = {{"HOME", ""}, {"USERPROFILE", "/u"}, {"MIVO_HOME", "/m"}};
    const EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    auto env = rules_env(trust, fs::path("/d/org"), fs::path("/p"), {"x"}, lookup);
    EXPECT_EQ(env.home_dir, std::nullopt);  // set but empty: no fallback
    EXPECT_EQ(env.user_dir, fs::path("/m"));
    EXPECT_TRUE(env.project_trusted);
    EXPECT_FALSE(env.import_external);
    // "/q" was never given to the trust store, and the next line has no project at all; both must
    // come out untrusted.
    EXPECT_FALSE(rules_env(trust, std::nullopt, fs::path("/q"), {}, lookup).project_trusted);
    EXPECT_FALSE(rules_env(trust, std::nullopt, std::nullopt, {}, lookup).project_trusted);
}

// The prompt starts empty, which the case with the missing command depends on.
struct Project {
    mivo_testing::TempDir dir{"run-instr"};
    agent_sandbox::TrustStore trust;
    agent_types::RunRequest request;
    Project() {
        dir.write("p/AGENTS.md", "Be brief.");
        dir.write("p/.mivo/commands/hi.md", "Say hi to $1.");
        dir.write("p/.mivo/skills/deploy/SKILL.md", "---\nname: deploy\n---\nShip it.");
        trust.set_trust(dir / "p", true);
        request.workspace_root = dir / "p";
    }
};

// Three separate projects, because resolving rewrites the request it is given.
TEST(RunInstructions, InvokedCommandAndSkill) {
    Project p;
    // The spaces around the text show that the prompt is trimmed before the expanded command is
    // added.
    p.request.prompt = "  please  ";
    p.request.invoked_command = agent_types::InvokedCommand{"hi", "Bo"};
    resolve_request_instructions(p.trust, p.dir / "org", p.request);
    ASSERT_TRUE(p.request.instructions);
    EXPECT_EQ(p.request.instructions->rules.at(0).text, "Be brief.");
    EXPECT_TRUE(p.request.prompt.starts_with("please\n\nThe user ran the command /hi Bo."));

    Project missing;
    missing.request.invoked_command = agent_types::InvokedCommand{"nope", "a b"};
    missing.request.invoked_skill = "ghost";
    resolve_request_instructions(missing.trust, missing.dir / "org", missing.request);
    // Neither invocation works and no text was typed, so the prompt falls back to the command as
    // the user would have written it.
    EXPECT_EQ(missing.request.prompt, "/nope a b");
    const std::vector<std::string> notices = {
        "The user called the skill `ghost`, but it is not available: No skill named `ghost`. Available: deploy.",
        "The user ran the command `/nope`, but it is not available: No command named `nope` is available in this project.",
    };
    // Compares the full list, so the order counts: skill first, then command.
    EXPECT_EQ(missing.request.instructions->notices, notices);

    Project skill;
    skill.request.invoked_skill = "deploy";
    skill.request.prompt = "now";
    resolve_request_instructions(skill.trust, skill.dir / "org", skill.request);
    EXPECT_TRUE(skill.request.prompt.starts_with("The user called the skill `deploy`."));
    // The user's own text follows the skill's, whereas an expanded command comes after it.
    EXPECT_TRUE(skill.request.prompt.ends_with("\n\nnow"));
}

TEST(RunInstructions, UntrustedAndNoWorkspace) {
    Project p;
    p.trust.set_trust(p.dir / "p", false);
    resolve_request_instructions(p.trust, p.dir / "org", p.request);
    const auto& notices = p.request.instructions->notices;
    // Nothing is invoked here, so the first notice comes from resolving the instructions and the
    // second from the check for unloaded commands.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1], "This project has commands (/hi) that were not loaded because the project is not trusted.");

    agent_types::RunRequest bare;
    bare.prompt = "x";
    // Names a skill so that an unchanged request proves the early return, not merely that there
    // was nothing to do.
    bare.invoked_skill = "deploy";
    const auto before = bare;
    resolve_request_instructions(p.trust, p.dir / "org", bare);
    EXPECT_EQ(bare, before);
}

}  // namespace
}  // namespace agent_host::instructions
