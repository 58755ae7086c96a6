#pragma once
// Hooks: shell commands from the user's, the project's and plugins' hooks files, run at four
// points of a run (PreToolUse, PostToolUse, RunStart, RunEnd). HooksSlot::runner decides once
// per run which hooks may run (the user's always; project and plugin hooks only in a trusted
// project whose file the user approved at its current content) and gives the run a
// HookRunner. The runner runs the matching hooks one after another with the moment as JSON on
// stdin, turns their answers into a decision (block a call, replace its input, add notes for
// the model) and reports every run as a "hook_result" event.
//
// A hook never fails a run: a hook that cannot start, times out, crashes or prints unreadable
// JSON is reported and otherwise ignored. The runner is shared (std::shared_ptr) by the run's
// concurrent tool calls; at most four hook commands of a run run at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "agent_core/engine/agent_engine.hpp"
#include "agent_instructions/hooks.hpp"
#include "agent_policy/engine.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/semaphore.hpp"

namespace agent_core::hooks {

using agent_instructions::HookEvent;
using platform::crypto::Uuid;

// Which fingerprint the user approved for a hooks file (the host answers from its database).
class HookTrust {
public:
    virtual ~HookTrust() = default;
    virtual boost::asio::awaitable<std::optional<std::string>> approved(std::filesystem::path file) = 0;
};

struct HookFiles {
    std::vector<agent_instructions::HookFile> files;
    std::map<std::filesystem::path, std::string> approved;  // path -> approved fingerprint
};

// Immutable once built; shared by the engines' slots.
struct HooksManager {
    std::optional<std::filesystem::path> user_dir;
    std::shared_ptr<HookTrust> trust;
    // Where the files are read (never on a run-time thread); null reads them on the caller's.
    boost::asio::thread_pool* blocking = nullptr;

    // Reads the run's hooks files and asks the trust source about each non-user file.
    boost::asio::awaitable<HookFiles> files(std::optional<std::filesystem::path> project_root, bool trusted) const;
};

// The answer of one hook command.
struct Block {
    std::string reason;
};
struct Continue {
    std::optional<std::string> context;
    std::optional<nlohmann::json> replacement;  // an object
};
struct HookError {
    std::string message;
};
using HookOutcome = std::variant<Block, Continue, HookError>;

// The combined answer of a call's PreToolUse hooks.
struct PreOutcome {
    std::optional<std::string> blocked;  // the reason, when a hook refused the call
    std::vector<std::string> notes;
    nlohmann::json input;  // what the tool runs with
    bool changed = false;
};

struct LoadedHook {
    std::string matcher_text;
    std::string command;
    std::uint32_t timeout_secs = 30;
    HookEvent event = HookEvent::PreToolUse;
    std::string label;
    agent_instructions::Matcher matcher;
};

// Time limits; tests shorten them.
struct HookSettings {
    std::chrono::nanoseconds second = std::chrono::seconds(1);  // the unit of a hook's timeout
};

inline constexpr std::uint32_t kMaxHookSeconds = 120;
inline constexpr std::size_t kStdoutCap = 65536;
inline constexpr std::size_t kStderrCap = 16384;
inline constexpr std::size_t kMaxConcurrentHooks = 4;
inline constexpr std::size_t kMaxToolResultBytes = 65536;
inline constexpr std::size_t kToolResultPreviewChars = 32768;

class HookRunner {
public:
    HookRunner(std::filesystem::path working_dir, bool has_workspace, std::vector<LoadedHook> hooks,
               engine::EventSender events, platform::runtime::CancellationToken cancel, Uuid run_id,
               HookSettings settings = {});

    boost::asio::awaitable<void> run_start();
    // `rewrite_unsupported`: the caller cannot run the tool with a replaced input.
    boost::asio::awaitable<PreOutcome> pre_tool(std::string tool_call_id, std::string tool_name, nlohmann::json input,
                                                bool rewrite_unsupported);
    boost::asio::awaitable<std::vector<std::string>> post_tool(std::string tool_call_id, std::string tool_name,
                                                               nlohmann::json input, nlohmann::json result,
                                                               bool is_error);
    // "complete", "cancelled" or "error"; runs even after the run was cancelled.
    boost::asio::awaitable<void> run_end(std::string status);
    std::vector<std::string> take_start_notes();

    boost::asio::awaitable<std::vector<std::string>> boundary(HookEvent event, nlohmann::json extra, bool cancellable);
    nlohmann::json payload(HookEvent event, const nlohmann::json& extra) const;
    bool matching(HookEvent event, const std::optional<std::string_view>& tool_name, const LoadedHook& hook) const;
    boost::asio::awaitable<void> report(std::optional<std::string> message, const LoadedHook& hook,
                                        std::string_view outcome, std::optional<std::string> tool_call_id,
                                        HookEvent event);
    boost::asio::awaitable<HookOutcome> exec(const LoadedHook& hook, nlohmann::json payload, bool cancellable);

    const std::vector<LoadedHook>& hooks() const { return hooks_; }
    const std::filesystem::path& working_dir() const { return working_dir_; }

private:
    boost::asio::awaitable<void> collect(const HookOutcome& outcome, const LoadedHook& hook,
                                         std::optional<std::string> tool_call_id, HookEvent event,
                                         std::vector<std::string>& notes);

    std::filesystem::path working_dir_;
    std::vector<LoadedHook> hooks_;
    engine::EventSender events_;
    platform::runtime::CancellationToken cancel_;
    Uuid run_id_;
    platform::runtime::Semaphore limiter_{kMaxConcurrentHooks};
    std::mutex start_notes_mutex_;
    std::vector<std::string> start_notes_;
    bool has_workspace_ = false;
    HookSettings settings_;
};

// Where the host puts the one HooksManager; each engine adapter owns one. Copies share the slot.
class HooksSlot {
public:
    HooksSlot() : state_(std::make_shared<State>()) {}

    void set(std::shared_ptr<const HooksManager> manager);
    // The run's runner, or null when no hook may run (a notice about hooks that wait for
    // approval may still have been sent).
    boost::asio::awaitable<std::shared_ptr<HookRunner>> runner(Uuid run_id,
                                                               std::optional<agent_policy::WorkspaceContext> workspace,
                                                               engine::EventSender events,
                                                               platform::runtime::CancellationToken cancel,
                                                               HookSettings settings = {}) const;

private:
    struct State {
        std::mutex mutex;
        std::shared_ptr<const HooksManager> manager;
    };
    std::shared_ptr<State> state_;
};

// Notes become "[Note from a user-configured hook, not from the tool] {}" under "hook_notes";
// a result that is not an object is wrapped as {"hook_notes": [...], "result": old}.
void attach_notes(nlohmann::json& tool_result, const std::vector<std::string>& notes);

// An external engine's run between its RunStart and RunEnd hooks (without a runner: the run
// alone). RunEnd hears "complete", "cancelled" or "error"; the run's result is returned unchanged.
boost::asio::awaitable<engine::RunResult> around_run(std::shared_ptr<HookRunner> runner, engine::RunTask run);

// The command's first line, trimmed, at most 60 characters (then "…").
std::string label_of(std::string_view command);

// What a hook that exited 0 said on stdout.
HookOutcome interpret_stdout(std::string_view stdout_text);

// Trimmed; cut to `max_chars` characters followed by "…" when longer.
std::string clip(std::string_view text, std::size_t max_chars);

}  // namespace agent_core::hooks
