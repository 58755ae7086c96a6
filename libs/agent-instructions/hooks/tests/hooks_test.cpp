/*
 * Pins down how hook files are parsed, limited, fingerprinted, matched and approved. The first
 * tests pass JSON text straight to parse, while the last two write files and links into a
 * temporary folder and go through plugin_hook_files, discover and read_file. The parsed files then
 * flow into active_hooks, waiting_for_approval and items, which combine the workspace's trust with
 * an approval looked up by path. Error sentences, hash inputs and the order of entries are
 * compared exactly, so a change to one of them must be made here too.
 */
#include "agent_instructions/hooks.hpp"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"
#include <fmt/format.h>

#include "platform/crypto/hash.hpp"

namespace agent_instructions::hooks {
namespace {

namespace fs = std::filesystem;

// Doubled braces are fmt's escape for a literal one. hooks_list is pasted unescaped between the
// brackets, so callers pass JSON objects joined by commas; the event and matcher must need no JSON
// escaping.
std::string hook_file(std::string_view event, std::string_view hooks_list, std::string_view matcher = "Bash") {
    return fmt::format(R"({{"hooks":{{"{}":[{{"matcher":"{}","hooks":[{}]}}]}}}})", event, matcher, hooks_list);
}

TEST(Hooks, ParseEntriesAndErrors) {
    const auto file = parse(HookSource::Project, "/p/.mivo/hooks.json", R"({
      "hooks": {
        "RunEnd": [{"hooks": [{"command": "echo end"}]}],
        "PreToolUse": [
          {"matcher": "  Read|Grep  ", "hooks": [
            {"type": "command", "command": " lint ", "timeoutSec": 0},
            {"command": "a", "timeoutSec": 500},
            {"command": "b", "timeout": -5},
            {"command": "c", "timeoutSec": "x", "timeout": 10},
            {"type": "prompt", "command": "d"},
            {"command": ""},
            7
          ]},
          {"matcher": "[", "hooks": [{"command": "bad matcher"}]},
          "not an object",
          {"matcher": "x"}
        ],
        "Unknown": [],
        "PostToolUse": {}
      },
      "other": 1
    })");
    // Seven entries come from the first PreToolUse group, one from the `[` group and one from
    // RunEnd. A broken hook still takes an entry that carries its error, while a broken group or
    // event goes to file.errors.
    ASSERT_EQ(file.entries.size(), 9u);
    EXPECT_EQ(file.entries[0].spec.event, HookEvent::PreToolUse);  // events are read in byte order of their keys
    EXPECT_EQ(file.entries[0].spec.matcher, "Read|Grep");
    EXPECT_EQ(file.entries[0].spec.command, "lint");
    // Zero is raised to the minimum of 1 and 500 is cut to the maximum of 120, but -5 is not
    // clamped: it falls back to the default of 30.
    EXPECT_EQ(file.entries[0].spec.timeout_secs, 1u);
    EXPECT_EQ(file.entries[1].spec.timeout_secs, 120u);
    EXPECT_EQ(file.entries[2].spec.timeout_secs, 30u);
    EXPECT_EQ(file.entries[3].spec.timeout_secs, 30u);  // "timeoutSec" decides even when unusable
    EXPECT_EQ(file.entries[4].error, "hook type `prompt` is not supported; only `command` is");
    EXPECT_EQ(file.entries[5].error, "the hook has no command");
    // The bare number 7 in the list is reported like a hook whose command is empty.
    EXPECT_EQ(file.entries[6].error, "the hook has no command");
    EXPECT_EQ(file.entries[7].error, "bad matcher `[`: unclosed character class; missing ']'");
    EXPECT_EQ(file.entries[8].spec.event, HookEvent::RunEnd);
    // The same byte order applies here: PostToolUse comes before PreToolUse, then Unknown. Within
    // one event the errors follow the list.
    const std::vector<std::string> errors = {
        "`PostToolUse` must be a list",
        "an entry under `PreToolUse` is not an object",
        "an entry under `PreToolUse` has no `hooks` list",
        "`Unknown` is not a hook event (use PreToolUse, PostToolUse, RunStart or RunEnd); it is ignored",
    };
    EXPECT_EQ(file.errors, errors);

    // A wrong root, broken JSON and a wrong `hooks` value are each reported as an error of the
    // file.
    EXPECT_EQ(parse(HookSource::User, "/u", "[1]").errors, std::vector<std::string>{"the file must hold a JSON object"});
    EXPECT_TRUE(parse(HookSource::User, "/u", "{").errors.at(0).starts_with("the file is not valid JSON: "));
    EXPECT_EQ(parse(HookSource::User, "/u", R"({"hooks":1})").errors,
              std::vector<std::string>{"`hooks` must be an object keyed by event"});
}

TEST(Hooks, LimitsPerEventAndCommand) {
    std::string list;
    // Builds 17 hooks, one over the limit, with an empty command at index 3.
    for (int i = 0; i < 17; ++i) list += fmt::format(R"({}{{"command":"{}"}})", i ? "," : "", i == 3 ? "" : "run");
    // The matcher is malformed, yet entry 15 below has no error: for RunStart it is not compiled.
    const auto file = parse(HookSource::User, "/u", hook_file("RunStart", list, "[never checked"));
    ASSERT_EQ(file.entries.size(), 17u);
    EXPECT_EQ(file.entries[3].error, "the hook has no command");  // invalid, still counted
    EXPECT_FALSE(file.entries[15].error);
    // Index 16 is the seventeenth hook. Were the invalid one at index 3 not counted, this would be
    // the sixteenth and would load.
    EXPECT_EQ(file.entries[16].error, "more than 16 hooks for RunStart; this one is not loaded");

    const auto long_command = parse(HookSource::User, "/u", hook_file("RunEnd", fmt::format(R"({{"command":"{}"}})", std::string(2500, 'x'))));
    EXPECT_EQ(long_command.entries[0].error, "the command is longer than 2000 characters");
    // Of the 2500 characters 2001 are kept, one more than the limit.
    EXPECT_EQ(long_command.entries[0].spec.command.size(), 2001u);
    const auto nul = parse(HookSource::User, "/u", hook_file("RunEnd", R"({"command":"a\u0000b"})"));
    EXPECT_EQ(nul.entries[0].error, "the command holds a NUL character");
    const auto long_matcher = parse(HookSource::User, "/u", hook_file("PreToolUse", R"({"command":"x"})", std::string(250, 'm')));
    // A matcher of 250 characters is cut to 200.
    EXPECT_EQ(long_matcher.entries[0].spec.matcher.size(), 200u);
}

TEST(Hooks, FingerprintGoldenAndStability) {
    // With no hook loaded, the hash covers just the version line, so an empty object, invalid JSON
    // and an empty `hooks` share one fingerprint.
    const auto empty = platform::crypto::sha256_hex("mivo-hooks-v1\n");
    EXPECT_EQ(parse(HookSource::User, "/u", "{}").fingerprint, empty);
    EXPECT_EQ(parse(HookSource::User, "/u", "not json").fingerprint, empty);
    EXPECT_EQ(parse(HookSource::User, "/u", R"({"hooks":{}})").fingerprint, empty);

    const auto one = parse(HookSource::User, "/u", hook_file("PreToolUse", R"({"command":"lint"})"));
    // Each field is written with its length in front, which keeps field boundaries unambiguous:
    // `10:PreToolUse`, `4:Bash`, `4:lint`, and `2:30` for the default timeout as two digits.
    // Changing this format would change the fingerprints that stored approvals are compared with.
    EXPECT_EQ(one.fingerprint, platform::crypto::sha256_hex("mivo-hooks-v1\n10:PreToolUse\n4:Bash\n4:lint\n2:30\n"));
    const auto reordered = parse(HookSource::User, "/u", R"({"hooks":{"RunEnd":[{"hooks":[{"command":"z"}]}],"PreToolUse":[{"matcher":"Bash","hooks":[{"command":"lint"}]}]}})");
    const auto sorted = parse(HookSource::User, "/u", R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"command":"lint"}]}],"RunEnd":[{"hooks":[{"command":"z"}]}]}})");
    // The order of event keys in the file does not count, because events are read in key order.
    EXPECT_EQ(reordered.fingerprint, sorted.fingerprint);
    const auto with_invalid = parse(HookSource::User, "/u", hook_file("PreToolUse", R"({"command":"lint"},{"command":""})"));
    // An invalid hook adds nothing to the hash, so adding one leaves the fingerprint as it was.
    EXPECT_EQ(with_invalid.fingerprint, one.fingerprint);
    const auto changed = parse(HookSource::User, "/u", hook_file("PreToolUse", R"({"command":"lint","timeoutSec":31})"));
    // Going from the default 30 to 31 seconds is enough to change the fingerprint.
    EXPECT_NE(changed.fingerprint, one.fingerprint);

    const HookSpec spec{"Bash", "lint", 30, HookEvent::PreToolUse};
    // The length of 26 is given because the string would otherwise end at its first NUL: 3 + 11 +
    // 5 + 5 + 2 bytes. The literal is split before the last 0, since \00 would be read as a single
    // octal escape. The timeout of 30 is not part of the id.
    EXPECT_EQ(item_id("/u", spec, 0), platform::crypto::sha256_hex(std::string("/u\0PreToolUse\0Bash\0lint\0" "0\0", 26)));
}

TEST(Hooks, MatcherForms) {
    EXPECT_TRUE(Matcher::create("")->is_any());
    // One `*` among the alternatives makes the whole matcher match anything.
    EXPECT_TRUE(Matcher::create(" * | Read ")->is_any());
    const auto matcher = Matcher::create("Read | Web*");
    ASSERT_TRUE(matcher.has_value());
    EXPECT_TRUE(matcher->matches("Read"));
    EXPECT_TRUE(matcher->matches("WebFetch"));
    EXPECT_FALSE(matcher->matches("Bash"));
    // One bad alternative fails the whole matcher, and the error quotes that alternative alone.
    EXPECT_EQ(Matcher::create("Read|[").error(), "bad matcher `[`: unclosed character class; missing ']'");
}

TEST(Hooks, DiscoveryTrustAndItems) {
    mivo_testing::TempDir dir("hooks");
    InstructionsEnv env;
    env.user_dir = dir / "user";
    env.project_root = dir / "project";
    dir.write("user/hooks.json", hook_file("PreToolUse", R"({"command":"user"})"));
    dir.write("project/.mivo/hooks.json", hook_file("PostToolUse", R"({"command":"project"})"));
    // The upper-case extension is deliberate: the listing below must accept it.
    dir.write("user/plugin-hooks/b.JSON", hook_file("RunStart", R"({"command":"plugin b"})"));
    dir.write("user/plugin-hooks/a.json", "{ broken");
    dir.write("outside.json", hook_file("RunEnd", R"({"command":"linked"})"));
    fs::create_symlink(dir / "outside.json", dir / "user/plugin-hooks/c.json");
    // One byte over 64 KiB.
    dir.write("project/.mivo/big.json", std::string(65'537, ' '));

    const auto plugins = plugin_hook_files(env);
    ASSERT_EQ(plugins.size(), 2u);  // the link is left out
    EXPECT_EQ(plugins[0].filename(), "a.json");
    auto files = discover(env, plugins);
    // The user's file, the project's file and two plugin files. Below, files[1] is the project's
    // and files[2] the broken a.json.
    ASSERT_EQ(files.size(), 4u);

    std::map<fs::path, std::string> approvals;
    // Captures the map by reference, so an approval added later is seen without making a new
    // lookup.
    const ApprovedLookup approved = [&](const fs::path& path) -> std::optional<std::string> {
        const auto it = approvals.find(path);
        if (it == approvals.end()) return std::nullopt;
        return it->second;
    };

    // Untrusted project: only the user's hooks run.
    auto active = active_hooks(files, false, approved);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].command, "user");
    // Nothing waits while the workspace is untrusted, because approving a file would not make it
    // run yet.
    EXPECT_EQ(waiting_for_approval(files, false, approved), 0u);
    for (const auto& item : items(files, false, approved))
        if (item.source != HookSource::User) {
            EXPECT_TRUE(item.status == HookStatus::UntrustedWorkspace || item.status == HookStatus::Invalid);
        }

    // Trusted, approved at the current content: runs; after an edit: needs trust, changed.
    EXPECT_EQ(waiting_for_approval(files, true, approved), 2u);
    approvals[files[1].path] = files[1].fingerprint;
    EXPECT_EQ(active_hooks(files, true, approved).size(), 2u);
    dir.write("project/.mivo/hooks.json", hook_file("PostToolUse", R"({"command":"project v2"})"));
    // The earlier list holds the parsed old content, so the files must be read again for the edit
    // to show.
    files = discover(env, plugins);
    EXPECT_EQ(active_hooks(files, true, approved).size(), 1u);
    const auto list = items(files, true, approved);
    const auto project = std::find_if(list.begin(), list.end(), [](const HookItem& i) { return i.source == HookSource::Project; });
    EXPECT_EQ(project->status, HookStatus::NeedsTrust);
    // An approval exists for this path but under the old fingerprint, which sets it apart from a
    // file not yet approved.
    EXPECT_TRUE(project->changed);
    const auto broken = std::find_if(list.begin(), list.end(), [](const HookItem& i) { return i.error && i.command.empty(); });
    ASSERT_NE(broken, list.end());
    // An error of the whole file has no hook to name, so its id is made from an empty spec and the
    // largest index, which no real hook's position reaches.
    EXPECT_EQ(broken->id, item_id(files[2].path, HookSpec{}, std::numeric_limits<std::uint64_t>::max()));

    EXPECT_EQ(read_file(HookSource::Plugin, dir / "project/.mivo/big.json")->errors,
              std::vector<std::string>{"the file is larger than 64 KiB, so none of it is loaded"});
    fs::create_symlink(dir / "outside.json", dir / "project/.mivo/linked.json");
    EXPECT_EQ(read_file(HookSource::Project, dir / "project/.mivo/linked.json", env.project_root)->errors,
              std::vector<std::string>{"the file could not be read, or it is not inside the project"});
    // A missing file gives no HookFile at all, whereas the refused link above gives one with an
    // error.
    EXPECT_EQ(read_file(HookSource::Project, dir / "project/none.json"), std::nullopt);
}

TEST(Hooks, ProjectPluginHooksAreReadOnlyInsideTheProject) {
    mivo_testing::TempDir dir("hooks");
    InstructionsEnv env;
    env.project_root = dir / "project";
    dir.write("elsewhere/secret.json", hook_file("RunEnd", R"({"command":"from outside"})"));
    dir.write("project/.mivo/hooks.json", hook_file("RunEnd", R"({"command":"project"})"));
    dir.write("project/in/own.json", hook_file("RunEnd", R"({"command":"inside"})"));

    // The folder as a link out of the project: nothing of it is listed or read.
    fs::create_symlink(dir / "elsewhere", dir / "project/.mivo/plugin-hooks");
    EXPECT_TRUE(plugin_hook_files(env).empty());
    const fs::path through = dir / "project/.mivo/plugin-hooks/secret.json";
    // Passing the path directly goes round the listing, so reading has to check for itself that
    // the file lies inside the project.
    auto files = discover(env, {through});
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files[1].entries.empty());
    EXPECT_EQ(files[1].errors, std::vector<std::string>{"the file could not be read, or it is not inside the project"});

    // A link to a folder inside the project is read as before.
    fs::remove(dir / "project/.mivo/plugin-hooks");
    // Removing the link left its target folder alone; the same name now leads to project/in.
    fs::create_symlink(dir / "project/in", dir / "project/.mivo/plugin-hooks");
    const auto plugins = plugin_hook_files(env);
    ASSERT_EQ(plugins.size(), 1u);
    files = discover(env, plugins);
    ASSERT_EQ(files.size(), 2u);
    ASSERT_EQ(files[1].entries.size(), 1u);
    EXPECT_EQ(files[1].entries[0].spec.command, "inside");
}

}  // namespace
}  // namespace agent_instructions::hooks
