/*
 * Checks the inputs prepared for a child run of the Claude command line: the turn text, the JSON
 * message line, the arguments, the environment, the effort level, the system prompt and the
 * per-run folder. Most expectations compare exact strings, so a change in wording, separators, key
 * order or argument order shows up here. The tests share no state and can run in any order. Only
 * the last one touches the disk, inside a temporary directory, and it relies on scope to trigger
 * the folder's removal.
 */
#include "agent_core/claude_agent/child_setup.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent_core/assembly/prompt_texts.hpp"
#include "mivo_testing/temp_dir.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::claude_agent {
namespace {

using agent_types::Attachment;
using agent_types::HistoryMessage;
using agent_types::RunMode;
using nlohmann::json;

TEST(TurnPrompt, KeepsTheNewestHistoryThatFitsAndTextAttachments) {
    // With no history and no attachments the message passes through bare, without the heading or
    // the separator.
    EXPECT_EQ(turn_prompt("hi", {}, {}), "hi");

    // Entries run from oldest to newest, each filled with its own letter from a to g, so a letter
    // in the result shows which entry survived. Each 5000-character entry is cut to 4000 plus an
    // ellipsis. Five of those fit the total limit and six do not, so c to g stay and the text
    // begins at c even though the walk starts from the newest.
    std::vector<HistoryMessage> seven;
    for (int i = 0; i < 7; ++i) seven.push_back({"user", std::string(5000, char('a' + i))});
    const std::string turn = turn_prompt("now", seven, {});
    EXPECT_TRUE(turn.starts_with("Earlier in this conversation:\n\nUser: ccc"));
    EXPECT_EQ(turn.find("aaaa"), std::string::npos);
    EXPECT_EQ(turn.find("bbbb"), std::string::npos);
    EXPECT_NE(turn.find("User: " + std::string(4000, 'g') + "\xE2\x80\xA6\n\n---\n\nNew message from the user:\nnow"),
              std::string::npos);

    // A long entry that does not fit stops the walk, although an older short one would fit.
    std::vector<HistoryMessage> stops = {{"user", "old and short"}};
    // The walk meets these six first. Five are kept and the sixth ends it, so the short user entry
    // before them is never reached. Skipping the sixth and carrying on would have let that entry
    // in.
    for (int i = 0; i < 6; ++i) stops.push_back({"assistant", std::string(5000, 'x')});
    const std::string stopped = turn_prompt("p", stops, {});
    EXPECT_EQ(stopped.find("old and short"), std::string::npos);
    std::size_t entries = 0;
    for (std::size_t at = stopped.find("Assistant: "); at != std::string::npos; at = stopped.find("Assistant: ", at + 1)) ++entries;
    EXPECT_EQ(entries, 5u);

    // Exactly 4000 characters is still within the per-entry limit, so no ellipsis is added.
    EXPECT_EQ(turn_prompt("p", {{"assistant", std::string(4000, 'z')}}, {}),
              "Earlier in this conversation:\n\nAssistant: " + std::string(4000, 'z') + "\n\n---\n\nNew message from the user:\np");

    // Four outcomes in one list: notes.txt is inlined whole, blank.txt is dropped because it holds
    // only whitespace, pic.png stays out of the text although it carries some, and big.md, one
    // character over the 20000 limit, is cut and marked with an ellipsis.
    const std::vector<Attachment> files = {{"1", "notes.txt", "text/plain", "", std::string("body")},
                                           {"2", "blank.txt", "text/plain", "", std::string(" \n\t")},
                                           {"3", "pic.png", "image/png", "AAAA", std::string("ocr")},
                                           {"4", "big.md", "text/markdown", "", std::string(20001, 'm')}};
    EXPECT_EQ(turn_prompt("p", {}, files),
              "p\n\n``` notes.txt\nbody\n```\n\n``` big.md\n" + std::string(20000, 'm') + "\xE2\x80\xA6\n```");
}

TEST(UserMessageLine, CarriesTheTurnAndItsImagesInKeyOrder) {
    EXPECT_EQ(user_message_line("hello", {}),
              R"({"message":{"content":[{"text":"hello","type":"text"}],"role":"user"},"type":"user"})");
    // Only the first attachment becomes an image block. The second has no data, and the third has
    // the media type "image" with no subtype.
    const std::vector<Attachment> files = {{"1", "a.png", "image/png", "QUJD", std::nullopt},
                                           {"2", "empty.png", "image/png", "", std::nullopt},
                                           {"3", "x", "image", "QUJD", std::nullopt}};
    // A message that looks like an option stays plain text inside the JSON, where it cannot be
    // parsed as a command-line flag.
    EXPECT_EQ(user_message_line("--version", files),
              R"({"message":{"content":[{"text":"--version","type":"text"},{"source":{"data":"QUJD","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},"type":"user"})");
}

TEST(ChildCommand, KeepsTheTurnAndSecretsOffTheCommandLine) {
    // Both parameters are paths, so swapping them would still compile. The distinct file names
    // make the comparison below catch that.
    const auto args = cli_args("claude-sonnet", "/runs/r/mcp.json", "/runs/r/system-prompt.md");
    const std::vector<std::string> want = {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                           "--verbose", "--bare", "--model", "claude-sonnet", "--system-prompt-file",
                                           "/runs/r/system-prompt.md", "--mcp-config", "/runs/r/mcp.json",
                                           "--strict-mcp-config", "--tools", "", "--permission-mode",
                                           "dontAsk", "--allowedTools", "mcp__mivo",
                                           "--no-session-persistence"};
    EXPECT_EQ(args, want);
    EXPECT_EQ(mcp_config_text("http://127.0.0.1:1/m/t"), R"({"mcpServers":{"mivo":{"type":"http","url":"http://127.0.0.1:1/m/t"}}})");

    auto env = child_env("/runs/r/claude-home", "http://127.0.0.1:2/r/t/anthropic", "llama3");
    // Returns an empty optional for a missing variable, which makes the comparisons below fail
    // instead of matching an empty value.
    auto value = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& [n, v] : env)
            if (n == name) return v;
        return std::nullopt;
    };
    EXPECT_EQ(value("CLAUDE_CONFIG_DIR"), "/runs/r/claude-home");
    EXPECT_EQ(value("ANTHROPIC_BASE_URL"), "http://127.0.0.1:2/r/t/anthropic");
    EXPECT_EQ(value("ANTHROPIC_AUTH_TOKEN"), std::string(kPlaceholderToken));
    EXPECT_EQ(value("DISABLE_TELEMETRY"), "1");
    EXPECT_EQ(value("ANTHROPIC_DEFAULT_OPUS_MODEL"), "llama3");
    EXPECT_FALSE(child_env("/h", "u", std::nullopt).empty());
    // Without a model name, no variable starting with this prefix may be set at all.
    EXPECT_EQ(std::ranges::count_if(child_env("/h", "u", std::nullopt), [](const auto& p) { return p.first.starts_with("ANTHROPIC_DEFAULT"); }), 0);
}

// The effort follows the model, whatever provider the settings name (the engine always calls
// the Anthropic route); "think harder" asks for at least high.
TEST(ChildCommand, EffortFollowsTheModelAndProvider) {
    // One row of input and the expected level. An empty want means that no effort variable is set.
    struct Case {
        std::string provider, model;
        std::optional<std::string> effort;
        bool local;
        std::optional<std::string> want;
        bool thorough = false;
    };
    // The rows cover trimming and case (" XHigh " is read as xhigh), lowering xhigh to high for
    // models other than claude-opus-4-7, and no variable for claude-sonnet-4-5, gpt-4o, an unknown
    // level or a local runtime. An empty model name keeps xhigh. With thorough set, low or no
    // level rises to high, while xhigh on claude-opus-4-7 is not lowered.
    const Case cases[] = {
        {"anthropic", "claude-opus-4-5", " XHigh ", false, "high"},
        {"Claude", "claude-opus-4-7", "xhigh", false, "xhigh"},
        {"anthropic", "claude-sonnet-4-6", "xhigh", false, "high"},
        {"anthropic", "claude-opus-4-6", "xhigh", false, "high"},
        {"anthropic", "claude-opus-4-6", "low", false, "low"},
        {"anthropic", "claude-sonnet-4-5", "high", false, std::nullopt},
        {"openai", "claude-opus-4-6", "high", false, "high"},
        {"OpenAI or OpenAI-compatible", "", "xhigh", false, "xhigh"},
        {"openai", "gpt-4o", "high", false, std::nullopt},
        {"anthropic", "claude-opus-4-6", std::nullopt, false, "high", true},
        {"anthropic", "claude-opus-4-6", "low", false, "high", true},
        {"anthropic", "claude-opus-4-7", "xhigh", false, "xhigh", true},
        {"anthropic", "claude-sonnet-4-5", std::nullopt, false, std::nullopt, true},
        {"anthropic", "claude-opus-4-6", "extreme", false, std::nullopt},
        {"anthropic", "claude-opus-4-6", "high", true, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + " " + c.effort.value_or("-"));
        agent_types::RunRequest request;
        request.model.provider = c.provider;
        request.model.model = c.model;
        request.reasoning_effort = c.effort;
        request.thorough_reasoning = c.thorough;
        if (c.local) {
            request.local_runtime.emplace();
            request.local_runtime->base_url = "http://localhost:11434";
        }
        auto got = effort_env(request);
        // This has to be fatal, because the block below reads *c.want and relies on both sides
        // being present together.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->first, "CLAUDE_CODE_EFFORT_LEVEL");
            EXPECT_EQ(got->second, *c.want);
        }
    }
}

TEST(SystemPrompt, SectionsFollowTheModeAndTools) {
    agent_types::RunRequest request;
    request.mode = RunMode::Plan;
    std::string plan = system_prompt_for(request, false, false, false);
    EXPECT_TRUE(plan.starts_with(std::string(assembly::kBaseText) + "\n\n" + std::string(assembly::kPlanningText)));
    EXPECT_EQ(plan.find(assembly::kPlanQuestionText), std::string::npos);
    EXPECT_EQ(plan.find(assembly::kAskUserText), std::string::npos);
    // Only the last flag differs from the call above, so that flag is what brings in the plan
    // question text. The chat case below shows that it also needs Plan mode.
    EXPECT_NE(system_prompt_for(request, false, false, true).find(assembly::kPlanQuestionText), std::string::npos);

    request.mode = RunMode::Chat;
    std::string chat = system_prompt_for(request, true, true, true);
    EXPECT_NE(chat.find("The user is asking a question. Answer it."), std::string::npos);
    EXPECT_EQ(chat.find(assembly::kPlanQuestionText), std::string::npos);
    for (std::string_view text : {assembly::kProcessToolsText, assembly::kRememberText, assembly::kAskUserText})
        EXPECT_NE(chat.find(text), std::string::npos);

    request.mode = RunMode::Build;
    request.plan_context = agent_types::PlanContext{"p1", "s2", "  the summary  "};
    std::string build = system_prompt_for(request, false, false, false);
    EXPECT_NE(build.find("\n\n## Accepted plan\nPlan id: p1.\nCurrent step: s2.\n"), std::string::npos);
    // The summary is searched for directly after the fixed text, so its leading spaces must have
    // been trimmed.
    EXPECT_NE(build.find(std::string(assembly::kAcceptedPlanText) + "the summary"), std::string::npos);
}

TEST(ChildCommand, ClipAndRedactCountCharacters) {
    // The é takes two bytes, so a limit of 2 keeps three bytes. Counting bytes would split the
    // character and leave invalid UTF-8.
    EXPECT_EQ(clip("h\xC3\xA9llo", 2), "h\xC3\xA9\xE2\x80\xA6");
    EXPECT_EQ(clip("abc", 3), "abc");
    const std::string token(64, 'f');
    // Both occurrences of the token are replaced, and the text around them is kept.
    EXPECT_EQ(redacted("GET /m/" + token + " and /r/" + token + "/x", {token}), "GET /m/\xE2\x80\xA6 and /r/\xE2\x80\xA6/x");
}

TEST(RunHomeFolder, IsPrivateAndGoesAwayWithTheRun) {
    mivo_testing::TempDir runs("mivo-claude-runs");
    const auto run = platform::crypto::Uuid::v4();
    std::filesystem::path folder;
    {
        auto home = RunHome::create(runs.path(), run, "http://127.0.0.1:1/m/secret", "the prompt");
        ASSERT_TRUE(home.has_value()) << home.error().display();
        folder = home->folder();
        EXPECT_EQ(folder, runs.path() / run.to_string());
        // Masks off the file type so that only the permission bits are compared. It uses EXPECT
        // because a fatal assertion cannot be used in a lambda that returns a value.
        auto mode = [](const std::filesystem::path& p) {
            struct stat st {};
            EXPECT_EQ(::stat(p.c_str(), &st), 0);
            return st.st_mode & 0777;
        };
        EXPECT_EQ(mode(folder), 0700u);
        EXPECT_EQ(mode(home->claude_home()), 0700u);
        EXPECT_EQ(mode(home->mcp_config()), 0600u);
        EXPECT_EQ(mode(home->system_prompt_file()), 0600u);
        auto scratch = home->scratch();
        ASSERT_TRUE(scratch.has_value());
        EXPECT_TRUE(std::filesystem::is_directory(*scratch));

        // A second run of the same id cannot take over the files.
        auto again = RunHome::create(runs.path(), run, "http://other", "x");
        // The first home is still alive here, so its files exist and the second create fails on
        // the MCP config instead of overwriting it.
        ASSERT_FALSE(again.has_value());
        EXPECT_TRUE(again.error().display().find("could not write the tool bridge's MCP config") != std::string::npos)
            << again.error().display();
    }
    // The inner block has ended and destroyed home, which removes the folder. The path was copied
    // out earlier so that it can still be checked.
    EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace agent_core::claude_agent
