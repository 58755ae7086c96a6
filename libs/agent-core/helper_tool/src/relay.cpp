/*
 * Carries what a helper does from its engine to the parent run. relay_step gives the engine a
 * callback that puts tool starts, tool ends and costs on a queue, and forward_steps reads that
 * queue, turns the entries into parent events and gathers the Steps record it returns when the
 * queue ends. The other functions shape the text for display: one-line argument summaries, result
 * previews and clipped strings.
 */
#include "agent_core/helper_tool/relay.hpp"

#include <chrono>
#include <limits>

#include "platform/text/utf8.hpp"

namespace agent_core::helper_tool {

namespace text = platform::text;

// Wall-clock milliseconds since the Unix epoch. A clock set before the epoch gives 0, because
// casting a negative count to unsigned would give a huge time.
std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Counts characters, not bytes, and adds the ellipsis on top of n: clip("abcdef", 3) gives three
// letters and the ellipsis, four characters in all. Callers with a hard maximum pass one less.
std::string clip(std::string_view t, std::size_t n) {
    if (text::char_count(t) <= n) return std::string(t);
    std::string out(text::take_chars(t, n));
    out += "\u2026";
    return out;
}

std::string preview_of(std::string_view result) {
    if (result.size() <= 2048) return std::string(result);
    // The limit here is in bytes. The ellipsis takes 3 bytes in UTF-8, so 2045 + 3 keeps the
    // preview within 2048. The cut moves back to a character boundary, so a character that
    // straddles byte 2045 is dropped whole.
    std::string out(result.substr(0, text::floor_char_boundary(result, 2045)));
    out += "\u2026";
    return out;
}

namespace {

// The view points into args, so it is valid only while args lives unchanged. A missing key, a
// value that is not a string and args that are no object all give an empty view, which callers
// treat as not given.
std::string_view string_at(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

// A JSON integer of 0 or more (a fraction or an exponent counts as absent).
std::optional<std::uint64_t> count_at(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // Parsed text stores non-negative integers as unsigned, but JSON built in code from an int is
    // signed: such a 5 is accepted here and -1 counts as absent.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// Adds the part with its surroundings only if something is left after trimming. A grep for "foo"
// in "src" with glob "*.h" reads "foo  in src  (*.h)", and without a path the "in" goes too.
std::string with_suffix(std::string head, const char* format_prefix, std::string_view part, const char* close = "") {
    auto t = text::trim(part);
    if (!t.empty()) {
        head += format_prefix;
        head += t;
        head += close;
    }
    return head;
}

// Picks the arguments that tell a reader most about a call, tool by tool. The text may still be
// long or hold line breaks; args_summary deals with both.
std::string raw_summary(std::string_view tool, const nlohmann::json& args) {
    if (tool == "grep") {
        std::string out(text::trim(string_at(args, "pattern")));
        out = with_suffix(std::move(out), "  in ", string_at(args, "path"));
        return with_suffix(std::move(out), "  (", string_at(args, "glob"), ")");
    }
    if (tool == "glob") {
        std::string out(text::trim(string_at(args, "pattern")));
        return with_suffix(std::move(out), "  in ", string_at(args, "path"));
    }
    if (tool == "read_file") {
        auto file = text::trim(string_at(args, "file_path"));
        if (file.empty()) file = text::trim(string_at(args, "path"));
        std::string out(file);
        const auto offset = count_at(args, "offset");
        const auto limit = count_at(args, "limit");
        if (offset && limit) {
            std::uint64_t end = *offset + *limit;
            // The numbers come from the model and can be huge. An unsigned sum that wrapped is
            // smaller than its first term, and then the end is pinned to the largest value.
            if (end < *offset) end = std::numeric_limits<std::uint64_t>::max();
            out += ":" + std::to_string(*offset) + "-" + std::to_string(end);
        } else if (limit) {
            out += ":1-" + std::to_string(*limit);
        } else if (offset) {
            out += ":" + std::to_string(*offset) + "-";
        }
        return out;
    }
    if (tool == "list_dir") {
        auto path = text::trim(string_at(args, "path"));
        if (path.empty()) path = text::trim(string_at(args, "dir"));
        return path.empty() ? std::string(".") : std::string(path);
    }
    if (tool == "repo_map") {
        if (!args.is_object()) return {};
        auto it = args.find("focus");
        if (it == args.end()) return {};
        if (it->is_string()) return it->get<std::string>();
        std::string out;
        // Entries that are not strings are passed over without leaving a gap: ["a", 3, "b"] gives
        // "a, b".
        if (it->is_array()) {
            for (const auto& item : *it) {
                if (!item.is_string()) continue;
                if (!out.empty()) out += ", ";
                out += item.get_ref<const std::string&>();
            }
        }
        return out;
    }
    if (tool == "symbol_search") {
        auto name = text::trim(string_at(args, "name"));
        if (name.empty()) name = text::trim(string_at(args, "query"));
        return with_suffix(std::string(name), "  (", string_at(args, "kind"), ")");
    }
    // For other tools the first string value stands in. The members come in key order, not in the
    // order sent, so {"z": "x", "a": "y"} gives "y".
    if (!args.is_object()) return {};
    // nlohmann::json keeps its members in sorted byte order.
    for (const auto& [key, value] : args.items())
        if (value.is_string()) return value.get<std::string>();
    return {};
}

}  // namespace

std::string args_summary(std::string_view tool, const nlohmann::json& args) {
    std::string out = raw_summary(tool, args);
    // Keeps the summary on one line. Each replaced character is a single byte, so the UTF-8 around
    // it stays intact; with the ellipsis the result is at most 200 characters.
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return clip(out, 199);
}

agent_types::AgentEvent step_event(const Uuid& run_id, const Uuid& helper_id, std::string step_id, std::string tool,
                                   std::string summary, std::string status, std::optional<std::string> preview,
                                   std::optional<std::uint64_t> started_at, std::optional<std::uint64_t> ended_at) {
    return agent_types::AgentEvent(agent_types::events::SubagentStep{run_id, helper_id, std::move(step_id), std::move(tool),
                                                                     std::move(summary), std::move(status),
                                                                     std::move(preview), started_at, ended_at});
}

// The callback is a plain function that cannot await, so it only pushes and leaves the sending to
// forward_steps. The time is taken here, when the event happens, and not later when the queue is
// read. Events of other types are dropped, and so is the outcome of a push, so the helper's run
// does not depend on its reader.
quarle_agent::EventCallback relay_step(StepQueue queue) {
    return [queue](const quarle_agent::AgentEvent& event) mutable {
        namespace ev = quarle_agent::event;
        if (const auto* start = std::get_if<ev::ToolStart>(&event)) {
            queue.push(StepStart{now_ms(), start->input, start->id, start->name}).ignore();
        } else if (const auto* end = std::get_if<ev::ToolEnd>(&event)) {
            queue.push(StepEnd{end->is_error, now_ms(), end->id, end->name, end->result}).ignore();
        } else if (const auto* cost = std::get_if<ev::Cost>(&event)) {
            queue.push(*cost).ignore();
        }
    };
}

namespace {

boost::asio::awaitable<void> send(engine::EventSender& events, agent_types::AgentEvent event) {
    auto sent = co_await events.send(std::move(event));
    sent.ignore();  // a closed queue: the parent is gone, the helper goes on
}

}  // namespace

boost::asio::awaitable<Steps> forward_steps(StepQueue queue, engine::EventSender events, Uuid run_id, Uuid helper_id) {
    // A started call that waits for its end. It holds an index and not a pointer into
    // steps.records, because the vector may move its elements as it grows; the index is empty for
    // a call that came after the record limit.
    struct Pending {
        std::optional<std::size_t> index;
        std::uint64_t started = 0;
        std::string summary;
    };
    Steps steps;
    std::map<std::string, Pending> pending;
    for (;;) {
        auto next = co_await queue.receive();
        if (!next.has_value()) break;
        if (auto* start = std::get_if<StepStart>(&*next)) {
            std::string summary = args_summary(start->name, start->input);
            // The total goes on counting after records is full, and stops at its maximum instead
            // of wrapping to 0.
            if (steps.total < std::numeric_limits<std::uint32_t>::max()) ++steps.total;
            std::optional<std::size_t> index;
            if (steps.records.size() < Steps::kMaxRecords) {
                index = steps.records.size();
                steps.records.push_back(StepRecord{start->name, summary, {}, false});
            }
            auto running = step_event(run_id, helper_id, start->id, start->name, summary, "running", std::nullopt,
                                      start->time, std::nullopt);
            co_await send(events, std::move(running));
            // If an id is used again while its first call is open, the newer start takes its
            // place. The summary can be moved only now, after the record and the event have taken
            // their copies.
            pending.insert_or_assign(start->id, Pending{index, start->time, std::move(summary)});
        } else if (auto* end = std::get_if<StepEnd>(&*next)) {
            auto it = pending.find(end->id);
            // An end without a known start is ignored. The entry is erased once used, so a second
            // end with the same id lands here as well.
            if (it == pending.end()) continue;
            Pending step = std::move(it->second);
            pending.erase(it);
            if (!step.index) continue;
            std::string preview = preview_of(end->result);
            auto& record = steps.records[*step.index];
            record.preview = preview;
            record.error = end->error;
            auto ended = step_event(run_id, helper_id, end->id, end->name, std::move(step.summary),
                                    end->error ? "error" : "ok", std::move(preview), step.started, end->time);
            co_await send(events, std::move(ended));
        } else if (auto* cost = std::get_if<quarle_agent::event::Cost>(&*next)) {
            quarle_agent::AgentEvent engine_event(*cost);
            // A cost event that maps to nothing sends nothing.
            if (auto update = quarle_adapter::map_event(std::move(engine_event), run_id, steps.forwarded))
                co_await send(events, std::move(*update));
        }
    }
    co_return steps;
}

}  // namespace agent_core::helper_tool
