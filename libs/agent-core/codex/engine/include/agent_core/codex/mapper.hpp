#pragma once
// Turns the Codex child's turn notifications into run events, and tells the drive when a turn
// ended. The model's raw items (which the drive asks Codex for) show the calls Codex refused
// before running them, which no other notification reports; a message that follows another
// without anything between them starts a paragraph of its own. It remembers every tool-like item it has shown (a command, a file change, a call to one
// of the user's MCP servers) under its item id, so that an approval request for the item and its
// completion refer to the same tool call. Calls to the program's own tool server ("mivo") are
// reported by its gateway and skipped here. Never fails: malformed parts yield nothing.
// Belongs to the drive's task; no locks.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_core/context_snapshot/accounting.hpp"
#include "agent_types/events.hpp"

namespace agent_core::codex {

// The program's own local tool server, as Codex names it.
inline constexpr std::string_view kOwnServer = "mivo";

struct TurnEnd {
    enum class Kind { Completed, Interrupted, Failed };
    Kind kind = Kind::Completed;
    std::string failure;  // Failed only
    bool operator==(const TurnEnd&) const = default;
};

struct Mapped {
    std::vector<agent_types::AgentEvent> events;
    std::optional<TurnEnd> end;
};

// The run's token totals so far and what they were priced at, shared by the mapper (Codex's
// reports) and the model shim's pumps (each reply as it ends, before Codex reads the end): the
// totals only grow, so a reply counted by both is priced once. Any thread.
class RunTotals {
public:
    // Token counts are priced at the list price of `model` (Codex reports no cost of its own);
    // without it they cost nothing, as on a model server of this machine.
    void set_priced_model(std::string model);
    // Raises the totals to at least `input` and `output`: a "cost_update" for what they grew by,
    // none when they did not.
    [[nodiscard]] std::optional<agent_types::events::CostUpdate> raise(std::uint64_t input, std::uint64_t output);
    std::uint64_t input_tokens() const;
    std::uint64_t output_tokens() const;
    // Millionths of a US dollar of the token counts so far: what the "cost_update" events carried.
    std::uint64_t cost_usd_micros() const;

private:
    mutable std::mutex mutex_;
    std::uint64_t input_ = 0;
    std::uint64_t output_ = 0;
    std::optional<std::string> priced_model_;
    std::uint64_t micros_ = 0;
};

class Mapper {
public:
    explicit Mapper(std::string_view workspace_root);

    void set_tracker(context_snapshot::ContextTracker tracker) { tracker_ = std::move(tracker); }
    // Token counts are priced at the list price of `model` (Codex reports no cost of its own);
    // without it they cost nothing, as on a model server of this machine.
    void set_priced_model(std::string model) { totals_->set_priced_model(std::move(model)); }
    // The totals this mapper raises, shared with whatever else prices the run's replies.
    void share_totals(std::shared_ptr<RunTotals> totals) { totals_ = std::move(totals); }
    // The run's mode: in a read-only one, a command whose write the sandbox refused is shown as
    // refused in the mode's words.
    void set_mode(agent_types::RunMode mode) { mode_ = mode; }
    [[nodiscard]] Mapped on_notification(std::string_view method, const nlohmann::json& params);

    struct Item {
        std::string name;
        nlohmann::json arguments;
    };
    [[nodiscard]] std::optional<Item> tool_for(std::string_view item_id) const;
    // The item's row was ended elsewhere (a declined approval, with its reason): Codex's own
    // events of it show nothing more.
    void settle(std::string_view item_id);
    // Whether the model asked for the call to run with more than its sandbox allows (escalated
    // or added permissions).
    [[nodiscard]] bool leaves_sandbox(std::string_view call_id) const { return leaving_.contains(call_id); }
    // The working folder and the shell the model named for a command call, as it wrote them;
    // none where it named none (Codex then uses the run's folder and its own shell).
    [[nodiscard]] std::optional<std::string> asked_workdir(std::string_view call_id) const;
    [[nodiscard]] std::optional<std::string> asked_shell(std::string_view call_id) const;
    // {"diff", "path", "paths"} of a file-change item, paths relative to the workspace.
    [[nodiscard]] nlohmann::json patch_arguments(const nlohmann::json& item) const;
    // `path` without the workspace root and its "/" when it begins with them.
    [[nodiscard]] std::string relative(std::string_view path) const;

    // The running token totals have reached at least these (the replies the shim served): what
    // Codex has not reported yet is priced now, so a run stopped before Codex reported a reply
    // still counts it. Empty when nothing is missing.
    [[nodiscard]] std::vector<agent_types::AgentEvent> served(std::uint64_t input, std::uint64_t output);

    std::uint64_t input_tokens() const { return totals_->input_tokens(); }
    std::uint64_t output_tokens() const { return totals_->output_tokens(); }
    // Millionths of a US dollar of the token counts so far: what the "cost_update" events carried.
    std::uint64_t cost_usd_micros() const { return totals_->cost_usd_micros(); }
    // A call whose row the drive opened itself (as it decided on the call): Codex's start of the
    // item opens no second one.
    void opened(std::string_view item_id, Item item);
    const std::optional<std::string>& last_error() const { return last_error_; }

private:
    void item_started(const nlohmann::json& item, Mapped& out);
    void raw_item(const nlohmann::json& item, Mapped& out);
    void item_completed(const nlohmann::json& item, Mapped& out);
    void token_usage(const nlohmann::json& params, Mapped& out);
    // Raises the running totals to `input` and `output`; a "cost_update" for what they grew by.
    void add_totals(std::uint64_t input, std::uint64_t output, std::vector<agent_types::AgentEvent>& out);
    // A command's result: its exit code and output, or the mode's refusal of its write.
    nlohmann::json command_result(std::int64_t exit_code, std::string output) const;
    TurnEnd turn_completed(const nlohmann::json& params) const;

    std::string root_;
    std::optional<std::string> last_error_;
    std::optional<context_snapshot::ContextTracker> tracker_;
    std::map<std::string, Item, std::less<>> open_;
    std::set<std::string, std::less<>> seen_;             // the ids of every item started
    std::set<std::string, std::less<>> settled_;          // items whose row was ended elsewhere
    std::map<std::string, Item, std::less<>> raw_calls_;  // the model's calls by call id, until their output
    std::set<std::string, std::less<>> leaving_;          // calls that asked for more than the sandbox
    std::map<std::string, std::string, std::less<>> shells_;  // the shell a command call named
    bool text_last_ = false;  // the last thing shown is text
    bool separate_ = false;   // a new message began after text: its first delta starts a paragraph
    std::set<std::string, std::less<>> opened_;           // rows the drive opened
    std::shared_ptr<RunTotals> totals_ = std::make_shared<RunTotals>();
    agent_types::RunMode mode_ = agent_types::RunMode::Agent;
};

// The command of a command-execution item (or of Codex's question about one) as the other
// engines give theirs, the line their policy judges and their rows show: Codex's command is a
// program and its arguments, as an array or quoted and joined into one line; the line a shell
// runs when that is "<shell> -c|-lc|-ic <line>", else the words quoted again for a POSIX shell.
// A line that is more than quoted words is returned as it is.
[[nodiscard]] std::string display_command(const nlohmann::json& item);

}  // namespace agent_core::codex
