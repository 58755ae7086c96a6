/*
 * Follows hook approval from the request to the panel, with real files, a real store and the real
 * hooks manager. Plans made by plan_trust are written to the store by the fixture, and the next
 * listing from hook_items has to reflect them, together with project trust and later edits of the
 * file. The last test fixes the exact text of the event payload.
 */
#include "agent_host/hooks/hook_views.hpp"

#include <gtest/gtest.h>

#include "agent_host/hooks/hook_trust.hpp"
#include "mivo_testing/temp_store.hpp"
#include "platform/text/utf8.hpp"

namespace agent_host::hooks {
namespace {

namespace fs = std::filesystem;
using agent_instructions::HookItem;
using agent_instructions::HookSource;
using agent_instructions::HookStatus;

// One hook for each file, so the number of items in a listing equals the number of files found.
const char* kHooks = R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"command":"lint"}]}]}})";

// A user folder and a project, each with a hooks file and a plugin hooks file, and the store
// the approvals live in.
struct Fixture {
    // Members are built in this order and destroyed in reverse: dir has to precede project, which
    // is derived from it, and the manager with its store handle goes before the store does.
    mivo_testing::TempStore store;
    mivo_testing::TempDir dir{"hook-views"};
    agent_sandbox::TrustStore trust;
    agent_core::hooks::HooksManager manager;
    fs::path project = dir / "p";
    fs::path project_file, user_file, user_plugin, project_plugin;

    // The manager is put together by hand instead of through build_manager, whose user folder
    // comes from the process environment; here it is the temporary folder "u".
    Fixture() {
        user_file = dir.write("u/hooks.json", kHooks);
        user_plugin = dir.write("u/plugin-hooks/tool.json", kHooks);
        project_file = dir.write("p/.mivo/hooks.json", kHooks);
        project_plugin = dir.write("p/.mivo/plugin-hooks/extra.json", kHooks);
        manager.user_dir = dir / "u";
        manager.trust = std::make_shared<StoreHookTrust>(store.handle());
    }
    // Trust is passed in directly and the fixture's trust store is not asked, unlike in items,
    // where hook_items consults it.
    std::vector<agent_instructions::HookFile> files(bool trusted) {
        return mivo_testing::run_to_end(manager.files(project, trusted)).files;
    }
    std::vector<HookItem> items(std::optional<fs::path> root) {
        return mivo_testing::run_to_end(hook_items(manager, trust, std::move(root)));
    }
    // Plays the caller's part: plan_trust only returns a plan, and nothing is approved until this
    // row is written.
    void approve(const ApprovePlan& plan) {
        auto done = mivo_testing::run_to_end(store.handle().execute(
            "INSERT INTO hook_trust (file, source, fingerprint, approved_at) VALUES (?1, ?2, ?3, 1)",
            agent_store::sql_values(plan.file, plan.source, plan.fingerprint)));
        ASSERT_TRUE(done.has_value());
    }
};

// The same conversion that plan_trust applies to each candidate, so equal paths give equal request
// texts.
std::string text(const fs::path& path) { return platform::text::lossy_utf8(path.native()); }

// Each case goes through plan_trust alone, without writing to the store. The refusals are compared
// by message as well as by kind, since the user reads the message.
TEST(HookTrustPlan, ApproveRevokeAndRefusals) {
    Fixture f;
    // Listed once as trusted so that the project's files are present for every case; the trust
    // under test is the separate argument to plan_trust.
    const auto files = f.files(true);
    // Gives an empty string for a path that is not in the list.
    const auto fingerprint_of = [&](const fs::path& path) {
        for (const auto& file : files)
            if (file.path == path) return file.fingerprint;
        return std::string();
    };
    struct Case {
        const char* name;
        std::string file;
        bool trusted;
        bool approve;
        HostResult<TrustPlan> want;
    };
    const std::string untrusted = "trust this project first; hooks from an untrusted project never run";
    const std::string own = "your own hooks file is always active and needs no approval";
    const Case cases[] = {
        {"approve project file", text(f.project_file), true, true,
         TrustPlan(ApprovePlan{text(f.project_file), fingerprint_of(f.project_file), "project"})},
        {"approve plugin file", text(f.project_plugin), true, true,
         TrustPlan(ApprovePlan{text(f.project_plugin), fingerprint_of(f.project_plugin), "plugin"})},
        {"approve untrusted", text(f.project_file), false, true, std::unexpected(HostError::not_authorized(untrusted))},
        {"revoke untrusted", text(f.project_file), false, false, TrustPlan(ClearPlan{text(f.project_file)})},
        {"approve own file", text(f.user_file), true, true, std::unexpected(HostError::not_authorized(own))},
        {"revoke own file", text(f.user_file), false, false, std::unexpected(HostError::not_authorized(own))},
        {"trailing slash", text(f.project_file) + "/", true, true,
         std::unexpected(HostError::not_found("no hook file " + text(f.project_file) + "/ is known for this project"))},
        {"other spelling", text(f.project / "." / ".mivo/hooks.json"), true, true,
         std::unexpected(HostError::not_found("no hook file " + text(f.project / "." / ".mivo/hooks.json") +
                                              " is known for this project"))},
    };
    // The last two cases name the project's file in other ways, with a final slash and as
    // "p/./.mivo/hooks.json", and must be NotFound because requests match byte for byte.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = plan_trust(files, c.file, c.trusted, c.approve);
        // Fatal, because the branches below read the value or the error of got according to what
        // is wanted, and reading the wrong one is undefined.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (c.want.has_value()) {
            EXPECT_TRUE(*got == *c.want);
        } else {
            EXPECT_EQ(got.error().kind, c.want.error().kind);
            EXPECT_EQ(got.error().message, c.want.error().message);
        }
    }
    // Two empty fingerprints would also compare equal in the table, so this shows that the
    // comparison there meant something.
    EXPECT_FALSE(fingerprint_of(f.project_file).empty());
}

// One project is taken through its states in sequence, and each step builds on the store, trust
// and file contents left by the one before.
TEST(HookItems, ListingFollowsApprovalsAndTrust) {
    Fixture f;
    // The pointer leads into the given vector, so it is looked up anew after each reassignment of
    // items and not kept.
    const auto by_file = [](const std::vector<HookItem>& items, const fs::path& file) -> const HookItem* {
        for (const auto& item : items)
            if (item.file == text(file)) return &item;
        return nullptr;
    };

    // Trusted, nothing approved yet: the project's hooks wait for approval.
    f.trust.set_trust(f.project, true);
    auto items = f.items(f.project);
    // Two files of the user and two of the project, with one hook each.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(by_file(items, f.user_file)->status, HookStatus::Active);
    EXPECT_EQ(by_file(items, f.project_file)->status, HookStatus::NeedsTrust);

    // Approving as planned makes them active, unchanged.
    auto plan = plan_trust(f.files(true), text(f.project_file), true, true);
    ASSERT_TRUE(plan.has_value());
    // std::get throws if the plan were a ClearPlan, so this also checks the kind of plan.
    f.approve(std::get<ApprovePlan>(*plan));
    items = f.items(f.project);
    EXPECT_EQ(by_file(items, f.project_file)->status, HookStatus::Active);
    EXPECT_FALSE(by_file(items, f.project_file)->changed);
    // Approval is held per file: the plugin file beside the approved one still waits.
    EXPECT_EQ(by_file(items, f.project_plugin)->status, HookStatus::NeedsTrust);

    // An edit of the file after approval: waiting again, shown as changed.
    f.dir.write("p/.mivo/hooks.json", R"({"hooks":{"RunEnd":[{"hooks":[{"command":"other"}]}]}})");
    // The stored row still has the fingerprint of the old content, which is how the listing can
    // tell an edited file from one that was never approved.
    items = f.items(f.project);
    EXPECT_EQ(by_file(items, f.project_file)->status, HookStatus::NeedsTrust);
    EXPECT_TRUE(by_file(items, f.project_file)->changed);

    // The same project untrusted: its hooks never run, approved or not.
    f.trust.set_trust(f.project, false);
    items = f.items(f.project);
    // The approval row is still in the store and the file still differs from it, yet the missing
    // project trust is the status reported.
    EXPECT_EQ(by_file(items, f.project_file)->status, HookStatus::UntrustedWorkspace);

    // No project: the user's file and the user's plugin files only, the latter untrusted.
    items = f.items(std::nullopt);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(by_file(items, f.user_file)->status, HookStatus::Active);
    // Without a root, hook_items counts nothing as trusted, and that reaches the user's plugin
    // files too, while the user's own hooks file stays active.
    EXPECT_EQ(by_file(items, f.user_plugin)->status, HookStatus::UntrustedWorkspace);
}

// Dumped text is compared because two JSON objects are equal whatever their key order, which is
// the very thing checked here.
TEST(HookItems, EventPayloadKeysInByteOrder) {
    HookItem item{"id1", HookSource::Plugin, "/p/x.json", agent_instructions::HookEvent::RunEnd, "", "run", 30,
                  HookStatus::Invalid, false, "f", std::string("bad")};
    // Differs from the first item only in having no error, so the second object must lack that key
    // altogether; in the first it stands between "command" and "event", as "er" sorts before "ev".
    HookItem plain = item;
    plain.error.reset();
    EXPECT_EQ(items_json({item, plain}).dump(),
              R"([{"changed":false,"command":"run","error":"bad","event":"RunEnd","file":"/p/x.json","fingerprint":"f",)"
              R"("id":"id1","matcher":"","source":"plugin","status":"invalid","timeoutSec":30},)"
              R"({"changed":false,"command":"run","event":"RunEnd","file":"/p/x.json","fingerprint":"f",)"
              R"("id":"id1","matcher":"","source":"plugin","status":"invalid","timeoutSec":30}])");
}

}  // namespace
}  // namespace agent_host::hooks
