/*
 * Checks what is prepared before a Codex child starts: the command-line overrides, the run's
 * private folder with its files, the child's environment and the command rules, along with two
 * small helpers for answers and error texts. The folder tests work on real temporary directories
 * and read back contents and permission bits. RunHome owns its folder: create makes it, the write
 * and link calls add to it, and the end of the object removes it, so a test must look at the files
 * while the object lives.
 */
#include "agent_core/codex/catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_core::codex {
namespace {

using nlohmann::json;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison or parse.
std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// lstat does not follow links, so a symlink would be judged by its own mode. The mask keeps just
// the permission bits, so the results compare directly with 0700 or 0600.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST(TomlString, EscapesWhatABasicStringMayNotHold) {
    const std::pair<std::string, std::string> rows[] = {
        {"gpt-5", R"("gpt-5")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {"modèle ✓", "\"modèle ✓\""},
    };
    for (const auto& [text, quoted] : rows) EXPECT_EQ(toml_string(text), quoted);
}

TEST(ConfigArgs, OverridesWithoutSecretsEachAfterItsOwnFlag) {
    const auto without = config_args("/runs/r/catalog.json", "m\"x", false);
    const auto with = config_args("/runs/r/catalog.json", "m\"x", true);
    // Every override takes two arguments, the flag and its value. With 36 disabled features that
    // is 2 * (8 + 36) = 88, and the tool server's two settings make it 92.
    EXPECT_EQ(without.size(), 2 * (8 + kDisabledFeatures.size()));
    EXPECT_EQ(with.size(), without.size() + 4);
    // Adding or removing a disabled feature means changing this number as well.
    EXPECT_EQ(kDisabledFeatures.size(), 36u);
    // Flags sit at even positions, so the odd indexes below are values. With 92 arguments, size()
    // - 3 is 89, the value of the last pair but one.
    for (std::size_t i = 0; i < with.size(); i += 2) EXPECT_EQ(with[i], "-c");
    EXPECT_EQ(with[1], R"(model_provider="mivo")");
    // The quote in the model name shows that values go through TOML escaping before they become
    // arguments.
    EXPECT_EQ(with[3], R"(model="m\"x")");
    EXPECT_EQ(with[5], R"(model_catalog_json="/runs/r/catalog.json")");
    EXPECT_EQ(with[with.size() - 3], R"(mcp_servers.mivo.default_tools_approval_mode="approve")");
    EXPECT_EQ(with.back(), "mcp_servers.mivo.tool_timeout_sec=660");
    // The endpoints' URLs (with their route tokens) are never on the command line.
    EXPECT_TRUE(std::none_of(with.begin(), with.end(), [](const std::string& a) {
        return a.find("base_url") != std::string::npos || a.find("url=") != std::string::npos;
    }));
}

TEST(RunHome, PrivateFolderWithCatalogAndConfigRemovedWhenDropped) {
    mivo_testing::TempDir runs;
    const auto run_id = platform::crypto::Uuid::v4();
    std::filesystem::path folder;
    {
        // The inner block limits the life of home, so the check after it sees what its destructor
        // leaves behind. The path is copied to folder because home is gone by then.
        auto home = RunHome::create(runs.path(), run_id, R"(my "model")", std::nullopt);
        ASSERT_TRUE(home.has_value()) << home.error().display();
        folder = home->folder();
        EXPECT_EQ(folder, runs.path() / run_id.to_string());
        EXPECT_EQ(mode_of(folder), 0700u);
        EXPECT_TRUE(std::filesystem::is_directory(home->workspace()));
        EXPECT_EQ(mode_of(home->catalog()), 0600u);
        json catalog = json::parse(read(home->catalog()));
        ASSERT_EQ(catalog["models"].size(), 1u);
        EXPECT_EQ(catalog["models"][0]["slug"], R"(my "model")");
        // 200000 is the window used when the caller gives none; the last part of the test shows
        // that a given 32000 is taken over unchanged.
        EXPECT_EQ(catalog["models"][0]["context_window"], 200000);
        EXPECT_TRUE(catalog["models"][0]["base_instructions"].get<std::string>().ends_with(kApplyPatchHint));

        // The endpoint URLs reach Codex through this file, which is why they can stay out of
        // config_args.
        ASSERT_TRUE(home->write_config("http://127.0.0.1:5/r/tok/v1", "http://127.0.0.1:6/m/tok2"));
        EXPECT_EQ(mode_of(home->config()), 0600u);
        // The whole file is compared, so key order and spacing count. The provider's key is not in
        // it, just the name of the environment variable that holds it.
        EXPECT_EQ(read(home->config()),
                  "model_providers.mivo={name=\"Mivo\",base_url=\"http://127.0.0.1:5/r/tok/v1\",wire_api=\"responses\","
                  "env_key=\"MIVO_CODEX_KEY\",supports_websockets=false,request_max_retries=0,stream_max_retries=0}\n"
                  "mcp_servers.mivo={url=\"http://127.0.0.1:6/m/tok2\"}\n");
        EXPECT_FALSE(home->write_config("http://other", std::nullopt));  // never over an existing file
    }
    EXPECT_FALSE(std::filesystem::exists(folder));

    auto windowed = RunHome::create(runs.path(), platform::crypto::Uuid::v4(), "m", 32000);
    ASSERT_TRUE(windowed.has_value());
    EXPECT_EQ(json::parse(read(windowed->catalog()))["models"][0]["context_window"], 32000);
}

TEST(RunHome, AFailureLeavesNoFolderBehind) {
    mivo_testing::TempDir runs;
    const auto run_id = platform::crypto::Uuid::v4();
    // A file where the working folder must go.
    std::filesystem::create_directories(runs / run_id.to_string());
    // The temporary stream closes at the end of the statement, so the file exists before create
    // runs. A regular file named workspace keeps a directory of that name from being made.
    std::ofstream(runs / run_id.to_string() / "workspace") << "x";
    auto home = RunHome::create(runs.path(), run_id, "m", std::nullopt);
    ASSERT_FALSE(home.has_value());
    EXPECT_TRUE(home.error().display().find("could not prepare Codex's working folder") != std::string::npos)
        << home.error().display();
    // The clean-up takes the whole run folder, even though here it existed before create was
    // called and holds a file create did not write.
    EXPECT_FALSE(std::filesystem::exists(runs / run_id.to_string()));
}

TEST(ChildEnv, NamesTheRunFolderAndAPlaceholderKey) {
    auto env = child_env("/runs/r");
    // The checks count from the end, whatever entries come before. The size is asserted first
    // because size() - 3 would wrap around on a shorter list.
    ASSERT_GE(env.size(), 3u);
    EXPECT_EQ(env[env.size() - 3], (std::pair<std::string, std::string>{"CODEX_HOME", "/runs/r"}));
    EXPECT_EQ(env[env.size() - 2].first, "MIVO_CODEX_KEY");
    EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"RUST_LOG", "warn"}));
}

// Codex's sandbox helper is its multi-command program under another name: the link goes to the
// program itself, or to the one beside the launcher script, and its folder comes first on the
// child's search path.
TEST(ChildEnv, PutsTheSandboxHelperFirstOnTheSearchPath) {
    mivo_testing::TempDir bin;
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the E of ELF would become part of \x7f. The four bytes are the magic number of an ELF file.
    const auto elf = bin.write("codex", std::string("\x7f" "ELF", 4) + "rest");
    const auto launcher = bin.write("codex-app-server", "#!/bin/sh\nexec codex app-server\n");
    const auto lone = bin.write("lone/codex-app-server", "#!/bin/sh\n");
    // All three are made executable, so the outcomes below turn on contents and neighbours, not on
    // permissions.
    for (const auto& p : {elf, launcher, lone}) std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    EXPECT_EQ(multi_command_program(elf), std::filesystem::canonical(elf));
    // The launcher is a script, so the answer is the codex file in the same folder. The lone
    // script has no such neighbour and gives nothing.
    EXPECT_EQ(multi_command_program(launcher), std::filesystem::canonical(elf));
    EXPECT_EQ(multi_command_program(lone), std::nullopt);

    mivo_testing::TempDir runs;
    auto home = RunHome::create(runs.path(), platform::crypto::Uuid::v4(), "m", std::nullopt);
    ASSERT_TRUE(home.has_value());
    ASSERT_TRUE(home->link_sandbox_helper(launcher));
    EXPECT_EQ(std::filesystem::read_symlink(home->helpers() / "codex-linux-sandbox"), std::filesystem::canonical(elf));
    EXPECT_FALSE(home->link_sandbox_helper(lone));

    const auto env = child_env("/runs/r", std::filesystem::path("/runs/r/bin"));
    const auto path = std::find_if(env.begin(), env.end(), [](const auto& pair) { return pair.first == "PATH"; });
    ASSERT_NE(path, env.end());
    // The colon after the folder shows that it is a complete entry with the rest of the search
    // path kept behind it.
    EXPECT_TRUE(path->second.starts_with("/runs/r/bin:")) << path->second;
    const auto plain = child_env("/runs/r");
    EXPECT_FALSE(std::find_if(plain.begin(), plain.end(), [](const auto& pair) { return pair.first == "PATH"; })
                     ->second.starts_with("/runs/r/bin"));
}

// The rules make Codex ask before the commands it takes as safe: one rule, whose first words
// include the ones a person sees run unasked otherwise.
TEST(ExecRules, AskBeforeTheCommandsCodexTakesAsSafe) {
    const std::string rules = exec_rules();
    EXPECT_TRUE(rules.starts_with("prefix_rule(pattern = [[\"base64\", ")) << rules;
    EXPECT_TRUE(rules.ends_with("]], decision = \"prompt\")\n")) << rules;
    // The names are searched with their quotes, so "ls" cannot be found inside a longer name.
    for (const char* name : {"\"ls\"", "\"cat\"", "\"git\"", "\"find\"", "\"sed\"", "\"rg\""})
        EXPECT_NE(rules.find(name), std::string::npos) << name;
    mivo_testing::TempDir runs;
    auto home = RunHome::create(runs.path(), platform::crypto::Uuid::v4(), "m", std::nullopt);
    ASSERT_TRUE(home.has_value());
    ASSERT_TRUE(home->write_rules());
    EXPECT_EQ(read(home->folder() / "rules" / "mivo.rules"), rules);
    EXPECT_EQ(mode_of(home->folder() / "rules" / "mivo.rules"), 0600u);
}

TEST(ElicitationAction, AcceptsOnlyOurServersToolCalls) {
    // Accepting takes both the server name and the approval kind. A _meta that is a string or
    // absent, and params that are an array, must lead to a decline and not to an exception from
    // the JSON lookups.
    const std::pair<json, std::string_view> rows[] = {
        {{{"serverName", "mivo"}, {"_meta", {{"codex_approval_kind", "mcp_tool_call"}}}}, "accept"},
        {{{"serverName", "mivo"}, {"_meta", {{"codex_approval_kind", "other"}}}}, "decline"},
        {{{"serverName", "docs"}, {"_meta", {{"codex_approval_kind", "mcp_tool_call"}}}}, "decline"},
        {{{"serverName", "mivo"}, {"_meta", "mcp_tool_call"}}, "decline"},
        {{{"serverName", "mivo"}}, "decline"},
        {json::array(), "decline"},
    };
    for (const auto& [params, action] : rows) EXPECT_EQ(elicitation_action(params), action) << params.dump();
}

TEST(RpcErrorText, AddsTheTrimmedClippedTailOnlyWhenThereIsOne) {
    RpcError timeout{RpcError::Kind::Timeout, "thread/start", 0, {}};
    // A tail of whitespace trims to nothing, and then the parentheses are left out too.
    EXPECT_EQ(rpc_error("start a thread", timeout, " \n ").display().find("("), std::string::npos);
    const std::string detail = rpc_error("start a thread", timeout, "  boom\n").display();
    EXPECT_NE(detail.find("Codex could not start a thread: Codex did not answer thread/start in time (boom)"),
              std::string::npos)
        << detail;
    // 500 characters come out as 400 and an ellipsis. As they are all the same letter, this pins
    // the length and the place of the ellipsis, not which end of a longer tail survives.
    const std::string long_tail = rpc_error("start", RpcError::not_running(), std::string(500, 'e')).display();
    EXPECT_NE(long_tail.find("(" + std::string(400, 'e') + "…)"), std::string::npos);
}

}  // namespace
}  // namespace agent_core::codex
