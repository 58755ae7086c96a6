#include "agent_core/codex/mapper.hpp"

#include "agent_core/codex/shim/json_members.hpp"
#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "agent_core/quarle_adapter/mapping.hpp"
#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_types/tool_args.hpp"
#include "platform/text/utf8.hpp"
#include "quarle_tools/estimate_cost.hpp"

namespace agent_core::codex {
namespace {

using nlohmann::json;
namespace ev = agent_types::events;

std::uint64_t count(const json* v) { return count_of(v).value_or(0); }


std::uint32_t cap32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// The lines of a file's whole text as one hunk of a unified diff: split at "\n", a "\r" before
// it dropped, no empty line after a final "\n"; each line prefixed and ended with "\n", after
// the hunk's own line ("@@ -0,0 +1,N @@" for an added file, "@@ -1,N +0,0 @@" for a deleted
// one). An empty text has no hunk.
std::string whole_file_hunk(std::string_view body, char prefix) {
    std::string lines;
    std::size_t count = 0;
    while (!body.empty()) {
        std::size_t eol = body.find('\n');
        std::string_view line = body.substr(0, eol);
        if (!line.empty() && line.back() == '\r' && eol != std::string_view::npos) line.remove_suffix(1);
        lines += prefix;
        lines += line;
        lines += '\n';
        ++count;
        if (eol == std::string_view::npos) break;
        body.remove_prefix(eol + 1);
    }
    if (count == 0) return {};
    const std::string range = "1," + std::to_string(count);
    return (prefix == '+' ? "@@ -0,0 +" + range + " @@\n" : "@@ -" + range + " +0,0 @@\n") + lines;
}

// Texts that Codex returns to the model for a call it did not run at all.
bool refused_before_running(std::string_view output) {
    for (std::string_view opening : {"failed to parse function arguments", "unsupported call", "unsupported custom tool call",
                                     "apply_patch verification failed", "Failed to create unified exec process"})
        if (output.starts_with(opening)) return true;
    return false;
}

// The text of a call's output: a string, or the texts of its content items.
std::string output_text(const json* output) {
    if (!output) return {};
    if (output->is_string()) return output->get<std::string>();
    std::string text;
    if (output->is_array()) {
        for (const json& part : *output)
            if (const std::string* t = string_at(part, "text")) text += *t;
    }
    return text;
}

// The number after `opening` where a line of a command's output begins with it.
std::optional<std::int64_t> reported_number(std::string_view output, std::string_view opening) {
    for (std::size_t at = output.find(opening); at != std::string_view::npos; at = output.find(opening, at + 1)) {
        if (at != 0 && output[at - 1] != '\n') continue;
        const char* first = output.data() + at + opening.size();
        std::int64_t value = 0;
        if (std::from_chars(first, output.data() + output.size(), value).ec == std::errc()) return value;
    }
    return std::nullopt;
}

// The exit code a command's output reports ("Process exited with code 1", "Exit code: 1").
std::optional<std::int64_t> reported_exit_code(std::string_view output) {
    if (auto code = reported_number(output, "Process exited with code ")) return code;
    return reported_number(output, "Exit code: ");
}

// The session a command's output says is still running ("Process running with session ID 7").
std::optional<std::int64_t> running_session(std::string_view output) {
    return reported_number(output, "Process running with session ID ");
}

// The model's own shell call as the run's command tool shows it: {"command", "cwd"}.
std::optional<Mapper::Item> shell_call(std::string_view name, const json& arguments) {
    if (name != "exec_command" && name != "shell" && name != "container.exec") return std::nullopt;
    auto line = agent_types::command_args::command_line(arguments);
    if (!line) return std::nullopt;
    const std::string* cwd = string_at(arguments, "workdir");
    return Mapper::Item{"run_command", json{{"command", std::move(*line)}, {"cwd", cwd ? json(*cwd) : json(nullptr)}}};
}

std::string change_kind(const json& change) {
    const json* kind = member(change, "kind");
    if (kind) {
        if (const std::string* type = string_at(*kind, "type")) return *type;
    }
    return "update";
}

}  // namespace

Mapper::Mapper(std::string_view workspace_root) {
    while (!workspace_root.empty() && workspace_root.back() == '/') workspace_root.remove_suffix(1);
    root_ = workspace_root;
}

std::string Mapper::relative(std::string_view path) const {
    std::string prefix = root_ + "/";
    if (path.starts_with(prefix)) return std::string(path.substr(prefix.size()));
    return std::string(path);
}

void Mapper::opened(std::string_view item_id, Item item) {
    seen_.emplace(item_id);
    opened_.emplace(item_id);
    open_.insert_or_assign(std::string(item_id), std::move(item));
    text_last_ = separate_ = false;
}

void Mapper::settle(std::string_view item_id) {
    settled_.emplace(item_id);
    if (auto it = open_.find(item_id); it != open_.end()) open_.erase(it);
}

json Mapper::command_result(std::int64_t exit_code, std::string output) const {
    // The read-only sandbox of chat, ask and plan runs refuses every write: such a command was
    // refused by the mode, whatever else it printed.
    if (exit_code != 0 && run_permissions::mode_forbids_changes(mode_) &&
        output.find("Read-only file system") != std::string::npos)
        return {{"error", run_permissions::read_only_refusal(mode_, agent_policy::ToolClass::Execute, "run_command")},
                {"exit_code", exit_code}, {"stdout", std::move(output)}};
    return {{"exit_code", exit_code}, {"stdout", std::move(output)}, {"stderr", ""}};
}

std::optional<std::string> Mapper::asked_workdir(std::string_view call_id) const {
    auto it = raw_calls_.find(call_id);
    if (it == raw_calls_.end() || it->second.name != "run_command") return std::nullopt;
    const std::string* cwd = string_at(it->second.arguments, "cwd");
    return cwd ? std::optional<std::string>(*cwd) : std::nullopt;
}

std::optional<std::string> Mapper::asked_shell(std::string_view call_id) const {
    auto it = shells_.find(call_id);
    return it == shells_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<Mapper::Item> Mapper::tool_for(std::string_view item_id) const {
    auto it = open_.find(item_id);
    if (it == open_.end()) return std::nullopt;
    return it->second;
}

json Mapper::patch_arguments(const json& item) const {
    json paths = json::array();
    std::string diff;
    const json* changes = member(item, "changes");
    if (changes && changes->is_array()) {
        for (const json& change : *changes) {
            const std::string* path_text = string_at(change, "path");
            std::string path = path_text ? relative(*path_text) : std::string();
            if (path_text) paths.push_back(path);
            const std::string* body_text = string_at(change, "diff");
            std::string_view body = body_text ? std::string_view(*body_text) : std::string_view();
            std::string kind = change_kind(change);
            std::string text;
            // Codex gives an added or deleted file's whole text: made a hunk, so that the whole
            // is one unified diff, each file's part ending with a line feed.
            if (kind == "delete") {
                text = "--- a/" + path + "\n+++ /dev/null\n" + whole_file_hunk(body, '-');
            } else if (kind == "add") {
                text = "--- /dev/null\n+++ b/" + path + "\n" + whole_file_hunk(body, '+');
            } else if (body.starts_with("@@")) {
                text = "--- a/" + path + "\n+++ b/" + path + "\n" + std::string(body);
            } else {
                text = body;
            }
            if (!text.empty() && text.back() != '\n') text += '\n';
            diff += text;
        }
    }
    std::string first_path = paths.empty() ? std::string() : paths.front().get<std::string>();
    return json{{"diff", std::move(diff)}, {"path", std::move(first_path)}, {"paths", std::move(paths)}};
}

namespace {

// The words of a line that Codex made by quoting each word of a command and joining them with
// spaces, as a POSIX shell reads them back: single quotes, double quotes (in which a backslash
// escapes only "$", "`", a double quote, a backslash and a line feed) and a backslash outside
// quotes. Nothing when the line is more than quoted words, that is when the shell would read
// anything in it otherwise (an operator, a redirection, an expansion, a glob, a comment, a
// quote left open): such a line is itself what runs.
std::optional<std::vector<std::string>> joined_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(std::exchange(word, {}));
            in_word = false;
            continue;
        }
        if (c == '\'') {
            const std::size_t close = line.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word.append(line.substr(i + 1, close - i - 1));
            i = close;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= line.size()) return std::nullopt;
                const char d = line[i];
                if (d == '"') break;
                if (d == '$' || d == '`') return std::nullopt;
                if (d == '\\' && i + 1 < line.size() && std::string_view("$`\"\\\n").find(line[i + 1]) != std::string_view::npos) {
                    if (line[++i] != '\n') word += line[i];
                    continue;
                }
                word += d;
            }
        } else if (c == '\\') {
            if (i + 1 >= line.size()) return std::nullopt;
            if (line[++i] == '\n') continue;  // a line continued
            word += line[i];
        } else if (std::string_view("|&;<>()$`*?[]{}\n\r").find(c) != std::string_view::npos ||
                   (!in_word && (c == '#' || c == '~'))) {
            return std::nullopt;
        } else {
            word += c;
        }
        in_word = true;
    }
    if (in_word) words.push_back(std::move(word));
    if (words.empty()) return std::nullopt;
    return words;
}

}  // namespace

std::string display_command(const json& item) {
    const json* command = member(item, "command");
    if (!command) return {};
    if (command->is_array()) return agent_types::command_args::command_line(json{{"command", *command}}).value_or("");
    if (!command->is_string()) return {};
    const std::string& line = command->get_ref<const std::string&>();
    auto words = joined_words(line);
    if (!words) return line;
    return agent_types::command_args::command_line(json{{"command", std::move(*words)}}).value_or(line);
}

Mapped Mapper::on_notification(std::string_view method, const json& params) {
    Mapped out;
    if (method == "turn/completed") {
        out.end = turn_completed(params);
        return out;
    }
    if (!params.is_object()) return out;
    auto delta_event = [&](auto make) {
        const std::string* delta = string_at(params, "delta");
        if (delta && !delta->empty()) out.events.emplace_back(make(*delta));
    };
    if (method == "item/agentMessage/delta") {
        const std::string* delta = string_at(params, "delta");
        if (delta && !delta->empty()) {
            // A message that follows another with nothing shown between them is a paragraph
            // of its own, not the end of the earlier one's last sentence.
            out.events.emplace_back(ev::TextDelta{std::exchange(separate_, false) ? "\n\n" + *delta : *delta});
            text_last_ = true;
        }
    } else if (method == "rawResponseItem/completed") {
        if (const json* item = member(params, "item"); item && item->is_object()) raw_item(*item, out);
    } else if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
        delta_event([](const std::string& d) { return ev::ThinkingDelta{d}; });
    } else if (method == "item/commandExecution/outputDelta") {
        const std::string* item_id = string_at(params, "itemId");
        if (item_id) delta_event([&](const std::string& d) { return ev::ToolOutputDelta{*item_id, "stdout", d}; });
    } else if (method == "item/started") {
        if (const json* item = member(params, "item"); item && item->is_object()) item_started(*item, out);
    } else if (method == "item/completed") {
        if (const json* item = member(params, "item"); item && item->is_object()) item_completed(*item, out);
    } else if (method == "thread/tokenUsage/updated") {
        token_usage(params, out);
    } else if (method == "error") {
        const json* retry = member(params, "willRetry");
        if (retry && retry->is_boolean() && retry->get<bool>()) return out;
        const std::string* message = nullptr;
        if (const json* error = member(params, "error")) message = string_at(*error, "message");
        // An empty text is no failure text: the turn's own message or the default then holds.
        if (message && !message->empty()) {
            last_error_ = *message;
        } else {
            last_error_.reset();
        }
    }
    return out;
}

void Mapper::item_started(const json& item, Mapped& out) {
    const std::string* id = string_at(item, "id");
    const std::string* type = string_at(item, "type");
    if (!id || !type) return;
    seen_.insert(*id);
    if (settled_.contains(*id)) return;
    if (*type == "agentMessage") {
        separate_ = text_last_;
        return;
    }
    Item shown;
    if (*type == "commandExecution") {
        const std::string* cwd = string_at(item, "cwd");
        shown = {"run_command", json{{"command", display_command(item)}, {"cwd", cwd ? json(*cwd) : json(nullptr)}}};
    } else if (*type == "fileChange") {
        shown = {"apply_patch", patch_arguments(item)};
    } else if (*type == "mcpToolCall") {
        const std::string* server = string_at(item, "server");
        if (server && *server == kOwnServer) {
            // Its gateway shows the call.
            text_last_ = separate_ = false;
            return;
        }
        const std::string* tool = string_at(item, "tool");
        const json* arguments = member(item, "arguments");
        shown = {tool ? *tool : std::string(), arguments ? *arguments : json::object()};
    } else {
        return;
    }
    text_last_ = separate_ = false;
    if (opened_.contains(*id)) return;  // its row is open, with what was decided on
    open_.insert_or_assign(*id, shown);
    out.events.emplace_back(ev::ToolStart{*id, std::move(shown.name), std::move(shown.arguments)});
}

// The model's own items as Codex records them. A call that never became an item (its arguments
// did not parse, no such tool, a patch that did not verify) is seen only here: by its output,
// which Codex returns to the model in place of running it. Such a call is shown with that
// output as its outcome.
void Mapper::raw_item(const json& item, Mapped& out) {
    const std::string* type = string_at(item, "type");
    const std::string* call_id = string_at(item, "call_id");
    if (!type || !call_id) return;
    if (*type == "function_call" || *type == "custom_tool_call") {
        const std::string* name = string_at(item, "name");
        const std::string* ns = string_at(item, "namespace");
        Item call{(ns ? *ns : std::string()) + (name ? *name : std::string()), json::object()};
        if (*type == "custom_tool_call") {
            const std::string* input = string_at(item, "input");
            call.arguments = {{"input", input ? *input : std::string()}};
        } else if (const std::string* text = string_at(item, "arguments")) {
            json parsed = json::parse(*text, nullptr, false);
            const std::string* wanted = parsed.is_discarded() ? nullptr : string_at(parsed, "sandbox_permissions");
            if (wanted && !wanted->empty() && *wanted != "use_default") leaving_.insert(*call_id);
            if (const std::string* shell = parsed.is_discarded() ? nullptr : string_at(parsed, "shell"))
                shells_.insert_or_assign(*call_id, *shell);
            call.arguments = parsed.is_discarded() ? json{{"arguments", *text}} : std::move(parsed);
            if (auto shell = shell_call(call.name, call.arguments)) call = std::move(*shell);
        }
        // The call's row opens here, where the reply wrote it among its text; its start (the
        // drive's, Codex's item or the tool server's) comes under the same id.
        if (!seen_.contains(*call_id) && !settled_.contains(*call_id)) {
            // A tool of a server in a namespace is shown by its own name, as its server shows it.
            const std::string shown = ns && name ? *name : call.name;
            out.events.emplace_back(ev::ToolInputDelta{*call_id, shown.empty() ? std::nullopt : std::optional(shown), ""});
            text_last_ = separate_ = false;
        }
        raw_calls_.insert_or_assign(*call_id, std::move(call));
        return;
    }
    if (*type != "function_call_output" && *type != "custom_tool_call_output") return;
    auto call = raw_calls_.extract(*call_id);
    if (auto open = open_.find(*call_id); open != open_.end() && open->second.name == "run_command") {
        // A command still running when Codex answered the model (an interactive one, or one
        // past its wait) has no end before the run's: its row ends here, as running.
        std::string text = output_text(member(item, "output"));
        if (auto session = running_session(text)) {
            settle(*call_id);
            text_last_ = separate_ = false;
            out.events.emplace_back(
                ev::ToolEnd{*call_id, json{{"status", "running"}, {"session_id", *session}, {"stdout", std::move(text)}}});
        }
        return;
    }
    if (settled_.contains(*call_id) || !seen_.insert(*call_id).second) return;  // shown already
    Item shown = call ? std::move(call.mapped()) : Item{"tool", json::object()};
    if (shown.name.empty()) shown.name = "tool";
    std::string text = output_text(member(item, "output"));
    json result;
    if (refused_before_running(text)) {
        result = {{"error", text}};
    } else if (shown.name == "run_command") {
        const std::int64_t code = reported_exit_code(text).value_or(0);
        result = command_result(code, std::move(text));
    } else {
        result = {{"output", text}};
    }
    text_last_ = separate_ = false;
    out.events.emplace_back(ev::ToolStart{*call_id, std::move(shown.name), std::move(shown.arguments)});
    out.events.emplace_back(ev::ToolEnd{*call_id, std::move(result)});
}

void Mapper::item_completed(const json& item, Mapped& out) {
    const std::string* id = string_at(item, "id");
    if (!id) return;
    const std::string* status_text = string_at(item, "status");
    std::string status = status_text ? *status_text : "completed";
    std::optional<Item> recorded;
    if (auto it = open_.find(*id); it != open_.end()) {
        recorded = std::move(it->second);
        open_.erase(it);
    }
    if (status == "declined" || settled_.contains(*id)) return;
    const std::string* type = string_at(item, "type");
    if (!type) return;
    json result;
    if (*type == "commandExecution") {
        std::int64_t exit_code = status == "completed" ? 0 : -1;
        const json* code = member(item, "exitCode");
        const bool exited = code && code->is_number_integer();
        if (exited) {
            if (!code->is_number_unsigned() ||
                code->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                exit_code = code->get<std::int64_t>();
        }
        const std::string* output = string_at(item, "aggregatedOutput");
        if (status == "failed" && (!exited || exit_code < 0)) {
            // It never ran: Codex could not start it (as when its sandbox helper is missing),
            // and reports no exit code or a negative one, which no process exits with. Its row
            // reads failed, with Codex's words.
            const std::string_view why = output ? platform::text::trim(*output) : std::string_view();
            result = {{"error", why.empty() ? std::string("the command could not start") : std::string(why)}};
        } else {
            result = command_result(exit_code, output ? *output : std::string());
        }
    } else if (*type == "fileChange") {
        if (status == "failed") {
            result = {{"error", "the patch could not be applied"}};
        } else {
            result = recorded ? std::move(recorded->arguments) : patch_arguments(item);
        }
    } else if (*type == "mcpToolCall") {
        const std::string* server = string_at(item, "server");
        if (server && *server == kOwnServer) return;
        if (status == "failed") {
            const std::string* message = nullptr;
            if (const json* error = member(item, "error"); error && !error->is_null()) message = string_at(*error, "message");
            result = {{"error", message ? *message : std::string("the tool call failed")}};
        } else {
            const json* r = member(item, "result");
            result = r ? *r : json::object();
        }
    } else {
        return;
    }
    text_last_ = separate_ = false;
    out.events.emplace_back(ev::ToolEnd{*id, std::move(result)});
}

void RunTotals::set_priced_model(std::string model) {
    std::lock_guard lock(mutex_);
    priced_model_ = std::move(model);
}

std::optional<ev::CostUpdate> RunTotals::raise(std::uint64_t input, std::uint64_t output) {
    std::lock_guard lock(mutex_);
    const std::uint64_t input_more = input > input_ ? input - input_ : 0;
    const std::uint64_t output_more = output > output_ ? output - output_ : 0;
    if (input_more == 0 && output_more == 0) return std::nullopt;
    input_ = std::max(input_, input);
    output_ = std::max(output_, output);
    ev::CostUpdate cost;
    cost.tokens_prompt = cap32(input_more);
    cost.tokens_completion = cap32(output_more);
    if (priced_model_) {
        // Priced from the running totals, so that rounding each update loses nothing.
        const std::uint64_t total = quarle_adapter::usd_micros(quarle_tools::estimate_cost(*priced_model_, input_, output_));
        cost.cost_usd_micros = total > micros_ ? total - micros_ : 0;
        cost.estimated = true;
        micros_ = std::max(micros_, total);
    }
    return cost;
}

std::uint64_t RunTotals::input_tokens() const {
    std::lock_guard lock(mutex_);
    return input_;
}

std::uint64_t RunTotals::output_tokens() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::uint64_t RunTotals::cost_usd_micros() const {
    std::lock_guard lock(mutex_);
    return micros_;
}

void Mapper::add_totals(std::uint64_t input, std::uint64_t output, std::vector<agent_types::AgentEvent>& out) {
    if (auto cost = totals_->raise(input, output)) out.emplace_back(std::move(*cost));
}

std::vector<agent_types::AgentEvent> Mapper::served(std::uint64_t input, std::uint64_t output) {
    std::vector<agent_types::AgentEvent> out;
    add_totals(input, output, out);
    return out;
}

void Mapper::token_usage(const json& params, Mapped& out) {
    const json* usage = member(params, "tokenUsage");
    const json* total = usage ? member(*usage, "total") : nullptr;
    add_totals(total ? count(member(*total, "inputTokens")) : 0, total ? count(member(*total, "outputTokens")) : 0,
               out.events);
    const json* last = usage ? member(*usage, "last") : nullptr;
    if (!tracker_ || !last) return;
    std::uint64_t used = 0;
    if (const json* t = member(*last, "totalTokens"); t && count(t) > 0) {
        used = count(t);
    } else {
        used = count(member(*last, "inputTokens")) + count(member(*last, "outputTokens"));
    }
    if (used == 0) return;
    std::optional<std::uint32_t> window;
    if (const json* w = member(params, "modelContextWindow"); w && (w->is_number_unsigned() || w->is_number_integer())) {
        if (w->is_number_unsigned() ? w->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                                    : w->get<std::int64_t>() >= 0 &&
                                          w->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
            window = static_cast<std::uint32_t>(w->get<std::uint64_t>());
    }
    out.events.emplace_back(tracker_->usage(tracker_->calibrated(used, window)));
}

TurnEnd Mapper::turn_completed(const json& params) const {
    const json* turn = member(params, "turn");
    const std::string* status = turn ? string_at(*turn, "status") : nullptr;
    if (!status) return {};
    if (*status == "interrupted") return {TurnEnd::Kind::Interrupted, {}};
    if (*status != "failed") return {};
    const json* error = member(*turn, "error");
    const std::string* message = error ? string_at(*error, "message") : nullptr;
    if (message && !message->empty()) return {TurnEnd::Kind::Failed, *message};
    if (last_error_) return {TurnEnd::Kind::Failed, *last_error_};
    return {TurnEnd::Kind::Failed, "the Codex turn failed"};
}

}  // namespace agent_core::codex
