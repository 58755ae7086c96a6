/*
 * Pins down how host settings are read: which source of the agent API address wins and how its
 * text is tidied, which spellings name an engine, and where an engine program is found. Each case
 * states its own variables through a map, and the program cases add files in a temporary folder.
 */
#include "agent_host/config/config.hpp"

#include <map>

#include <gtest/gtest.h>

#include "mivo_testing/temp_dir.hpp"

namespace agent_host {
namespace {

// The lambda holds its own copy of the map, so the lookup outlives the argument. An absent name
// gives nullopt, which differs from a name set to blanks.
EnvLookup vars(std::map<std::string, std::string> values) {
    return [values](const char* name) -> std::optional<std::string> {
        const auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(HostConfig, AgentApiUrl) {
    EXPECT_EQ(config::agent_api_url(std::nullopt, std::nullopt, vars({})), "http://127.0.0.1:3001");
    // The variable wins over the first argument, and its blanks, final slash and /agent/v1 are
    // dropped.
    EXPECT_EQ(config::agent_api_url("https://d", std::nullopt, vars({{"MIVO_AGENT_API_URL", "  https://a.test/agent/v1/ "}})),
              "https://a.test");
    // A blank variable counts as unset, so the first argument is used without its final slash.
    EXPECT_EQ(config::agent_api_url("https://d/", std::nullopt, vars({{"VITE_MIVO_AGENT_API_URL", "   "}})), "https://d");
    // The byte 0xff never occurs in UTF-8; such a value is passed over.
    EXPECT_EQ(config::agent_api_url(std::nullopt, "https://second", vars({{"MIVO_AGENT_API_URL", "\xff"}})), "https://second");
}

TEST(HostConfig, EngineKind) {
    EXPECT_EQ(*read_engine_kind("codex"), EngineKind::Codex);
    EXPECT_EQ(*read_engine_kind("claude-code"), EngineKind::ClaudeAgent);
    EXPECT_EQ(*read_engine_kind(nlohmann::json::parse(R"({"claude-code":null})")), EngineKind::ClaudeAgent);
    // Near spellings are refused, and the message has to name an accepted one.
    const auto refused = read_engine_kind("claude");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("codex"), std::string::npos);
}

TEST(HostConfig, EnginePrograms) {
    mivo_testing::TempDir dir("engines");
    const auto data = dir.path();
    // A variable naming a missing file stops the search beside the program; the installed one is used.
    EXPECT_EQ(engines::resolve_codex_binary(data, vars({{"MIVO_CODEX_BIN", (dir / "missing").string()}})), std::nullopt);
    dir.write("engines/codex/codex-app-server", "#!/bin/sh\n");
    EXPECT_EQ(engines::resolve_codex_binary(data, vars({{"MIVO_CODEX_BIN", (dir / "missing").string()}})),
              engines::install_path(data, EngineKind::Codex));
    dir.write("bin/claude", "x");
    EXPECT_EQ(engines::resolve_claude_agent_binary(data, vars({{"MIVO_CLAUDE_AGENT_BIN", (dir / "bin/claude").string()}})),
              dir / "bin/claude");
    EXPECT_EQ(engines::install_path(data, EngineKind::ClaudeAgent), data / "engines/claude-agent/claude");
}

}  // namespace
}  // namespace agent_host
