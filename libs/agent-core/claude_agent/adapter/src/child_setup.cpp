/*
 * Prepares what one run of the Claude program is started with and told: a private folder holding
 * its MCP config and system prompt, the command line, the environment, and the message for its
 * standard input. RunHome::create comes first, since cli_args takes the paths of the two files it
 * writes and child_env takes the config folder it makes. system_prompt_for builds the text for the
 * prompt file, while turn_prompt builds the turn's text that user_message_line then wraps as JSON.
 * The functions outside RunHome keep no state between calls.
 */
#include "agent_core/claude_agent/child_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "agent_core/assembly/carry.hpp"
#include "agent_core/assembly/prompt_texts.hpp"
#include "agent_core/engine/capabilities.hpp"
#include "agent_instructions/render.hpp"
#include "platform/fs/private_dir.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::claude_agent {

namespace fs = std::filesystem;
using agent_types::AgentError;
using agent_types::RunMode;
using nlohmann::json;

namespace {

AgentError could_not(std::string_view action, std::string_view why) {
    return AgentError::internal(fmt::format("could not {}: {}", action, why));
}

// A new 0600 file (never an existing one, never through a link) holding `text`.
std::optional<std::string> write_new_private(const fs::path& path, std::string_view text) {
    // O_EXCL makes the open fail when the name is taken, so content left from earlier is never
    // reused or overwritten, and the mode applies from the moment the file exists. O_CLOEXEC keeps
    // the descriptor out of any program started while the text is being written.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::string(std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write can be interrupted before it takes anything, or take only part of the text. The
        // first is tried again; for the second, done moves on by what was taken, so 10 bytes
        // accepted as 6 and then 4 need two passes.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The reason is copied before close, which may change errno.
            std::string why = std::strerror(errno);
            ::close(fd);
            return why;
        }
        done += std::size_t(n);
    }
    // Some file systems report a failed write only at close, so the file counts as written only
    // when close succeeds too.
    if (::close(fd) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

std::string trimmed_end(std::string_view text) { return std::string(platform::text::trim_end(text)); }

void append_section(std::string& out, std::string_view section) {
    // An empty section adds nothing, not even the blank line before it, so callers can pass
    // optional texts unchecked.
    if (section.empty()) return;
    out += "\n\n";
    out += section;
}

}  // namespace

std::string mcp_config_text(std::string_view tool_server_url) {
    return platform::json::dump(json{{"mcpServers", {{"mivo", {{"type", "http"}, {"url", tool_server_url}}}}}});
}

// Builds the folder from the outside in, so that the directory is private before any file is put
// in it. Each step returns at its first failure with an error naming that step, and the caller
// gets a RunHome only when both folders and both files are there.
mivo::Result<RunHome, AgentError> RunHome::create(const fs::path& runs_root, const platform::crypto::Uuid& run_id,
                                                  std::string_view tool_server_url, std::string_view system_prompt) {
    const fs::path folder = runs_root / run_id.to_string();
    auto made = platform::fs::ensure_private_dir(folder);
    if (!made.has_value()) return mivo::fail(could_not("prepare a private run folder", platform::fs::message(made.error())));
    RunHome home(folder);  // from here on a failure removes the folder
    auto claude = platform::fs::ensure_private_dir(home.claude_home());
    if (!claude.has_value())
        return mivo::fail(could_not("prepare Claude's config folder", platform::fs::message(claude.error())));
    // Both files have to be new: if one of them is still in the folder from an earlier use of the
    // same run id, create fails instead of starting the program with old settings.
    if (auto why = write_new_private(home.mcp_config(), mcp_config_text(tool_server_url)))
        return mivo::fail(could_not("write the tool bridge's MCP config", *why));
    if (auto why = write_new_private(home.system_prompt_file(), system_prompt))
        return mivo::fail(could_not("write the system prompt", *why));
    return home;
}

// An existing folder is no error to create_directories, so a second call gives the same path
// again. The folder lies inside the run's own and goes when that is removed.
mivo::Result<fs::path, AgentError> RunHome::scratch() const {
    const fs::path path = folder() / "workspace";
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return mivo::fail(could_not("prepare a scratch folder", ec.message()));
    return path;
}

// The config and the system prompt are passed as paths, so neither the tool server's URL nor the
// prompt's text shows in the process list. The user's turn has no parameter here at all: it goes
// in on standard input, which is why the input format is set.
std::vector<std::string> cli_args(std::string_view model, const fs::path& mcp_config, const fs::path& system_prompt_file) {
    return {"-p",
            "--input-format",
            "stream-json",
            "--output-format",
            "stream-json",
            "--verbose",
            "--bare",
            "--model",
            std::string(model),
            "--system-prompt-file",
            platform::text::lossy_utf8(system_prompt_file.native()),
            "--mcp-config",
            platform::text::lossy_utf8(mcp_config.native()),
            "--strict-mcp-config",
            "--tools",
            "",
            // Only the tool server's tools are allowed and everything else is refused without a
            // prompt; each call is then judged by the tool server's own policy and approvals. The
            // program refuses its bypass mode to root, and this mode needs no such exception.
            "--permission-mode",
            "dontAsk",
            "--allowedTools",
            "mcp__mivo",
            "--no-session-persistence"};
}

agent_sandbox::EnvPairs child_env(const fs::path& claude_home, std::string_view relay_url,
                                  std::optional<std::string_view> model) {
    agent_sandbox::EnvPairs env = agent_sandbox::base_os_env();
    env.emplace_back("CLAUDE_CONFIG_DIR", platform::text::lossy_utf8(claude_home.native()));
    env.emplace_back("ANTHROPIC_BASE_URL", std::string(relay_url));
    // The child is given a constant here. The session's own token is not a parameter of this
    // function, so it cannot reach the child's environment this way.
    env.emplace_back("ANTHROPIC_AUTH_TOKEN", std::string(kPlaceholderToken));
    env.emplace_back("DISABLE_TELEMETRY", "1");
    env.emplace_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    env.emplace_back("DISABLE_AUTOUPDATER", "1");
    // All four names get the run's one model, so work the program would give to another model
    // family asks for this one too. Without a model they are left unset.
    if (model) {
        for (const char* name : {"ANTHROPIC_SMALL_FAST_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                                 "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL"})
            env.emplace_back(name, std::string(*model));
    }
    return env;
}

// Works out one environment variable, or nothing when the effort that results for this engine and
// model is none. The requested level is settled first and then fitted to what the model supports,
// so raising it to "high" cannot get past that support.
std::optional<std::pair<std::string, std::string>> effort_env(const agent_types::RunRequest& request) {
    namespace caps = engine::capabilities;
    const auto support = caps::engine_supports_effort(agent_types::EngineId::ClaudeCode, request.model.provider,
                                                      request.model.model, request.local_runtime.has_value());
    std::optional<std::string_view> requested;
    if (request.reasoning_effort) requested = *request.reasoning_effort;
    // "Think harder" asks for at least high effort, as on the other engines.
    if (const auto chosen = caps::normalize_effort(requested);
        request.thorough_reasoning && (!chosen || *chosen < caps::Effort::High))
        requested = "high";
    // With thorough_reasoning set, a request for low effort, or for none, arrives here as "high",
    // while a level already at or above high arrives as it was asked.
    const auto effort = caps::effective_effort(support, requested);
    if (!effort) return std::nullopt;
    return std::pair<std::string, std::string>{"CLAUDE_CODE_EFFORT_LEVEL", std::string(caps::to_string(*effort))};
}

// Joins the sections in a fixed order: base text, mode, accepted plan, carried sections, tool
// texts, then instructions and skills. The three flags add text only, so they have to match the
// tools the run really offers.
std::string system_prompt_for(const agent_types::RunRequest& request, bool process_tools, bool remember, bool ask_user) {
    std::string out(assembly::kBaseText);
    switch (request.mode) {
        case RunMode::Chat:
        case RunMode::Ask:
            out += "\n\nThe user is asking a question. Answer it. You have no file-writing or command tools in this mode.";
            break;
        case RunMode::Plan:
            out += "\n\n";
            out += assembly::kPlanningText;
            break;
        case RunMode::Agent:
        case RunMode::Build: break;
    }
    if (request.mode == RunMode::Plan && ask_user) append_section(out, assembly::kPlanQuestionText);
    if (request.plan_context) {
        const std::string_view summary = platform::text::trim(request.plan_context->summary);
        // A plan whose summary is only white space is left out whole, with its heading and ids.
        if (!summary.empty()) {
            out += fmt::format("\n\n## Accepted plan\nPlan id: {}.\nCurrent step: {}.\n", request.plan_context->plan_id,
                               request.plan_context->step_id);
            out += assembly::kAcceptedPlanText;
            out += summary;
        }
    }
    append_section(out, trimmed_end(assembly::carry_sections(request)));
    if (process_tools) append_section(out, assembly::kProcessToolsText);
    if (remember) append_section(out, assembly::kRememberText);
    if (ask_user) append_section(out, assembly::kAskUserText);
    const agent_types::ResolvedInstructions* instructions = request.instructions ? &*request.instructions : nullptr;
    append_section(out, trimmed_end(agent_instructions::render::render(instructions)));
    if (instructions) append_section(out, trimmed_end(agent_instructions::render::render_skills(instructions->skills)));
    return out;
}

// Cuts by characters, not bytes, so a multi-byte character is never split. The ellipsis comes on
// top of the count: 4,001 characters clipped to 4,000 give 4,001 again, the last one being the
// ellipsis.
std::string clip(std::string_view text, std::size_t count) {
    const std::string_view head = platform::text::take_chars(text, count);
    if (head.size() == text.size()) return std::string(text);
    return std::string(head) + "\xE2\x80\xA6";
}

// Walks the history from its newest message back until the budget is spent, then writes what it
// kept in the old order. A clipped user message costs 4,007 characters with its "User: " and
// ellipsis, so five of them leave 3,965 and a sixth ends the walk. The blank lines between entries
// are not counted.
std::string turn_prompt(std::string_view prompt, const std::vector<agent_types::HistoryMessage>& history,
                        const std::vector<agent_types::Attachment>& attachments) {
    constexpr std::size_t kHistoryBudget = 24'000, kEntryChars = 4'000, kAttachmentChars = 20'000;
    std::vector<std::string> kept;  // newest first
    std::size_t budget = kHistoryBudget;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        std::string entry = fmt::format("{}: {}", it->role == "assistant" ? "Assistant" : "User", clip(it->content, kEntryChars));
        const std::size_t chars = platform::text::char_count(entry);
        if (chars > budget) break;  // older messages are dropped even when they would fit
        budget -= chars;
        kept.push_back(std::move(entry));
    }
    std::string out;
    if (!kept.empty()) {
        out += "Earlier in this conversation:\n\n";
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
            if (it != kept.rbegin()) out += "\n\n";
            out += *it;
        }
        out += "\n\n---\n\nNew message from the user:\n";
    }
    out += prompt;
    for (const agent_types::Attachment& a : attachments) {
        // Images are skipped here because user_message_line sends them as blocks of their own.
        // Other attachments appear only when they have extracted text that is not blank.
        if (a.content_type.starts_with("image/") || !a.extracted_text) continue;
        if (platform::text::trim(*a.extracted_text).empty()) continue;
        out += fmt::format("\n\n``` {}\n{}\n```", a.name, clip(*a.extracted_text, kAttachmentChars));
    }
    return out;
}

std::string user_message_line(std::string_view turn_text, const std::vector<agent_types::Attachment>& attachments) {
    json content = json::array({json{{"text", turn_text}, {"type", "text"}}});
    for (const agent_types::Attachment& a : attachments) {
        // An image without data is left out, since its block would have nothing to show.
        if (a.content_type.size() < 6 || !a.content_type.starts_with("image/") || a.data_base64.empty()) continue;
        content.push_back(json{{"source", {{"data", a.data_base64}, {"media_type", a.content_type}, {"type", "base64"}}},
                               {"type", "image"}});
    }
    return platform::json::dump(json{{"message", {{"content", std::move(content)}, {"role", "user"}}}, {"type", "user"}});
}

// Replaces every occurrence of each token by an ellipsis. The search goes on 3 bytes further, the
// ellipsis's length in UTF-8, so it neither reads its own replacement again nor skips a token that
// follows directly.
std::string redacted(std::string text, const std::vector<std::string>& tokens) {
    for (const std::string& token : tokens) {
        // An empty token would be found at every position, and the loop would insert ellipses
        // without end.
        if (token.empty()) continue;
        for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 3))
            text.replace(at, token.size(), "\xE2\x80\xA6");
    }
    return text;
}

}  // namespace agent_core::claude_agent
