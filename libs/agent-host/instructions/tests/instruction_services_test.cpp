/*
 * Exercises the instruction services against real files in a temporary folder, and the error
 * mappers against errors built by hand. The Folders fixture sets up a user folder and a project
 * that starts without trust; tests that need trust grant it themselves, after the host has been
 * built. expect_same compares whole results, so a wrong error kind or wording fails as clearly as
 * a wrong value.
 */
#include "agent_host/instructions/instruction_services.hpp"

#include <map>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_host::instructions {
namespace {

namespace fs = std::filesystem;
using agent_instructions::AuthorError;
using agent_instructions::EditError;
using agent_instructions::ImportError;

// Results compare by value or by error kind and message.
template <class T>
void expect_same(const HostResult<T>& got, const HostResult<T>& want) {
    // Must be an ASSERT: the lines below dereference `got` or read its error according to `want`,
    // which is valid only when both agree. It leaves this helper only, so the calling test goes
    // on.
    ASSERT_EQ(got.has_value(), want.has_value()) << (got.has_value() ? "" : got.error().message);
    if (!want.has_value()) {
        EXPECT_EQ(got.error().kind, want.error().kind);
        // The message is compared too, since it is the text a user gets to read.
        EXPECT_EQ(got.error().message, want.error().message);
    } else if constexpr (!std::is_void_v<T>) {
        // Left out at compile time for HostResult<void>, which has no value to compare.
        EXPECT_EQ(*got, *want);
    }
}

// A user folder ("MIVO_HOME") and a project with one rule, one skill and one command.
struct Folders {
    // The members depend on their order: `project` and `host` are initialized from `dir` and
    // `trust`, so those two must be declared first.
    mivo_testing::TempDir dir{"host-instr"};
    agent_sandbox::TrustStore trust;
    fs::path project = dir / "p";
    // The lambda keeps `this`, so a Folders object has to stay where it was built. Every other
    // variable reads as unset, which keeps the home folder of the machine running the tests out of
    // the results.
    InstructionHost host{trust, dir / "org", [this](const char* name) -> std::optional<std::string> {
                             if (std::string_view(name) == "MIVO_HOME") return (dir / "u").string();
                             return std::nullopt;
                         }};
    Folders() {
        dir.write("p/.mivo/rules/style.md", "Use tabs.");
        dir.write("p/.mivo/skills/deploy/SKILL.md", "---\nname: deploy\ndescription: Ship\n---\nShip it.");
        dir.write("p/.mivo/commands/hi.md", "Say hi.");
        dir.write("u/rules/mine.md", "Be brief.");
    }
};

// Each row pairs a mapped error with the one expected. Only the "io" row gives a detail, because
// that is the only edit kind whose detail is shown. The import rows cover both paths: an authoring
// error wrapped in an import error, and an import failure of its own.
TEST(InstructionErrors, MappedToHostErrors) {
    struct Case {
        const char* name;
        HostError got;
        HostError want;
    };
    const Case cases[] = {
        {"not editable", edit_error({EditError::Kind::NotEditable, ""}),
         HostError::internal("That is not a rules or skill file Mivo can edit.")},
        {"org item", edit_error({EditError::Kind::OrgItem, ""}),
         HostError::internal("This is set by your organization and cannot be edited here.")},
        {"untrusted edit", edit_error({EditError::Kind::UntrustedProject, ""}),
         HostError::not_authorized("Trust this project before editing its files.")},
        {"too large", edit_error({EditError::Kind::TooLarge, ""}), HostError::internal("That file is too large to edit here.")},
        {"io", edit_error({EditError::Kind::Io, "No space left on device"}),
         HostError::internal("Could not use the file: No space left on device")},
        {"untrusted author", author_error({AuthorError::Kind::UntrustedProject, ""}),
         HostError::not_authorized("Trust this project before adding files to it.")},
        {"other author", author_error({AuthorError::Kind::NoProject, ""}), HostError::internal("Open a project first.")},
        {"import wrapping untrusted", import_error(ImportError(AuthorError{AuthorError::Kind::UntrustedProject, ""})),
         HostError::not_authorized("Trust this project before adding files to it.")},
        {"import of its own", import_error(ImportError(ImportError::Kind::NoName)),
         HostError::internal("Not recognized as a skill: the `---` block has no `name`.")},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure, as all rows share the same two checks.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got.kind, c.want.kind);
        EXPECT_EQ(c.got.message, c.want.message);
    }
}

// The capital letter in "Project" is the point: the rule must land in the user folder although the
// project is trusted and open. The same name "notes" then goes to the project with the exact word,
// showing that the scope alone picks the folder.
TEST(InstructionServices, ScopeIsProjectOnlyWhenExact) {
    Folders f;
    f.trust.set_trust(f.project, true);
    auto user = rules_create(f.host, "Project", "notes", f.project);
    ASSERT_TRUE(user.has_value()) << user.error().message;
    EXPECT_EQ(fs::path(*user), f.dir / "u/rules/notes.md");
    auto project = rules_create(f.host, "project", "notes", f.project);
    ASSERT_TRUE(project.has_value()) << project.error().message;
    EXPECT_EQ(fs::path(*project), f.project / ".mivo/rules/notes.md");

    // The file's folder comes from `name: lint` inside the text.
    auto skill = skill_save_text(f.host, "project", "---\nname: lint\n---\nRun the linter.", f.project);
    ASSERT_TRUE(skill.has_value()) << skill.error().message;
    EXPECT_EQ(fs::path(*skill), f.project / ".mivo/skills/lint/SKILL.md");
}

// Trust is never set at first, which must count as untrusted. Editing and adding are refused with
// the same kind but different wording.
TEST(InstructionServices, UntrustedProjectRefusesChanges) {
    Folders f;
    const auto rule = (f.project / ".mivo/rules/style.md").string();
    const auto refused_edit = HostError::not_authorized("Trust this project before editing its files.");
    expect_same(instructions_file_write(f.host, rule, "Use spaces.", f.project, false), HostResult<void>(std::unexpected(refused_edit)));
    // The refusal must come before the file is opened for writing, so the old text is still there.
    EXPECT_EQ(f.dir.read("p/.mivo/rules/style.md"), "Use tabs.");
    const HostResult<std::string> refused_add = std::unexpected(HostError::not_authorized("Trust this project before adding files to it."));
    expect_same(rules_create(f.host, "project", "x", f.project), refused_add);
    expect_same(skill_save_text(f.host, "project", "---\nname: lint\n---\nRun.", f.project), refused_add);

    // Trusted, the same write goes through and reads back.
    f.trust.set_trust(f.project, true);
    ASSERT_TRUE(instructions_file_write(f.host, rule, "Use spaces.", f.project, false).has_value());
    expect_same(instructions_file_read(f.host, rule, f.project, false), HostResult<std::string>("Use spaces."));
    ASSERT_TRUE(instructions_file_delete(f.host, rule, f.project, false).has_value());
    EXPECT_FALSE(fs::exists(rule));
}

// Passes what the listings return back into the other services, as a client would: a command's
// path to read it and a skill's id to switch it off.
TEST(InstructionServices, ListsReadsAndInvokedSkills) {
    Folders f;
    f.trust.set_trust(f.project, true);
    const auto rules = rules_list(f.host, f.project, {});
    // One rule from the project and one from the user folder; the fixture writes no organization
    // folder, and that is no error.
    EXPECT_EQ(rules.size(), 2u);
    const auto skills = skills_list(f.host, f.project, {}, false);
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(skills[0].name, "deploy");
    const auto commands = commands_list(f.host, f.project, {});
    ASSERT_EQ(commands.size(), 1u);

    expect_same(command_file_read(f.host, commands[0].path, f.project), HostResult<std::string>("Say hi."));
    // The message must repeat the path exactly as it was asked for.
    const auto missing = (f.project / ".mivo/commands/nope.md").string();
    expect_same(command_file_read(f.host, missing, f.project),
                HostResult<std::string>(std::unexpected(
                    HostError::internal("No command named `" + missing + "` is available in this project."))));

    auto prompt = skill_invoke_prompt(f.host, "deploy", "now", f.project, {}, false);
    ASSERT_TRUE(prompt.has_value());
    EXPECT_NE(prompt->find("Ship it."), std::string::npos);
    // The same call as above except for the disabled id, so the failure can only come from
    // switching the skill off.
    auto switched_off = skill_invoke_prompt(f.host, "deploy", "now", f.project, {skills[0].id}, false);
    ASSERT_FALSE(switched_off.has_value());
    EXPECT_EQ(switched_off.error().kind, HostError::Kind::Internal);
    EXPECT_FALSE(switched_off.error().message.empty());
}

}  // namespace
}  // namespace agent_host::instructions
