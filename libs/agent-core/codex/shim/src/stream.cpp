/*
 * Translates the chunks of a chat-completions stream into Responses events and encodes those as
 * server-sent events. A reply begins with `start`, passes through `on_chunk` and ends with
 * `finish` or `fail`, after which `finished_` makes further calls to these three enders and
 * feeders return nothing. Text is sent on as it arrives until the first tool call; calls, and text
 * after them, are gathered and sent by `finish`. Sequence numbers and output indexes are counted
 * across the whole reply.
 */
#include "agent_core/codex/shim/stream.hpp"

#include "agent_core/codex/shim/json_members.hpp"
#include <algorithm>
#include <utility>

#include "platform/crypto/uuid.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::codex::shim {
namespace {

using codex::count_of;
using codex::member;
using codex::string_at;

using nlohmann::json;

std::string fresh_id(std::string_view prefix) {
    // The UUID's four dashes go, leaving 32 hex digits, so an id with the prefix "msg_" has 36
    // characters.
    std::string hex = platform::crypto::new_uuid_v4();
    std::erase(hex, '-');
    std::string id(prefix);
    id += hex;
    return id;
}

bool has_members(const json& v) { return v.is_object() && !v.empty(); }

}  // namespace

Translator::Translator(std::string model, ToolNameSet freeform)
    : response_id_(fresh_id("resp_")), model_(std::move(model)), freeform_(std::move(freeform)) {}

Translator& Translator::with_namespaced(NamespacedTable table) {
    namespaced_ = std::move(table);
    return *this;
}

Translator& Translator::without_calls() {
    without_calls_ = true;
    return *this;
}

// Each call uses up a sequence number, so events have to be made in the order they are sent.
json Translator::event(std::string_view type) { return json{{"type", type}, {"sequence_number", sequence_++}}; }

json Translator::response(std::string_view status) const {
    return json{{"id", response_id_}, {"object", "response"}, {"model", model_}, {"status", status}};
}

Events Translator::start() {
    json e = event("response.created");
    e["response"] = response("in_progress");
    return {std::move(e)};
}

Events Translator::on_chunk(const json& chunk) {
    Events out;
    if (finished_ || !has_members(chunk)) return out;
    // A null `error` counts as none. Otherwise the message comes from an object's `message` or
    // from a bare string, and the reply ends here.
    if (const json* error = member(chunk, "error"); error && !error->is_null()) {
        std::string message = "the model stream failed";
        if (const std::string* m = string_at(*error, "message")) {
            message = *m;
        } else if (error->is_string()) {
            message = error->get<std::string>();
        }
        const std::string* code = string_at(*error, "code");
        return fail(message, code ? std::optional<std::string_view>(*code) : std::nullopt);
    }
    // Read before the choices, because a chunk that reports usage may carry an empty `choices`. A
    // later report replaces an earlier one. Without a total, 12 prompt and 5 completion tokens
    // give 17.
    if (const json* usage = member(chunk, "usage"); usage && usage->is_object()) {
        Usage u;
        u.input = count_of(member(*usage, "prompt_tokens")).value_or(0);
        u.output = count_of(member(*usage, "completion_tokens")).value_or(0);
        if (const json* details = member(*usage, "prompt_tokens_details"))
            u.cached = count_of(member(*details, "cached_tokens")).value_or(0);
        if (const json* details = member(*usage, "completion_tokens_details"))
            u.reasoning = count_of(member(*details, "reasoning_tokens")).value_or(0);
        u.total = count_of(member(*usage, "total_tokens")).value_or(u.input + u.output);
        usage_ = u;
    }
    const json* choices = member(chunk, "choices");
    if (!choices || !choices->is_array() || choices->empty() || !has_members(choices->front())) return out;
    const json& choice = choices->front();
    // Only noted here, as usage can still follow; `finish` acts on it. It is read before the
    // delta, which may be empty in the last chunk.
    if (const std::string* reason = string_at(choice, "finish_reason")) finish_reason_ = *reason;
    const json* delta = member(choice, "delta");
    if (!delta || !has_members(*delta)) return out;
    if (const std::string* content = string_at(*delta, "content"); content && !content->empty())
        text_delta(out, *content);
    if (const json* calls = member(*delta, "tool_calls"); calls && calls->is_array() && !without_calls_) {
        for (const json& element : *calls) {
            // Text from before the call becomes a finished item first, so it keeps its place ahead
            // of the call.
            close_text(out);
            merge_call(element);
        }
    }
    return out;
}

void Translator::text_delta(Events& out, const std::string& delta) {
    // Held text is keyed by the number of calls seen before it. With text A, call 1, text B, call
    // 2, text C, B is held under 1 and C under 2; further deltas at the same count are joined.
    if (!pending_.empty()) {
        // After a call: it goes to Codex after that call, at the end.
        if (held_text_.empty() || held_text_.back().first != pending_.size()) held_text_.emplace_back(pending_.size(), "");
        held_text_.back().second += delta;
        return;
    }
    if (!open_text_) {
        open_text_ = OpenText{fresh_id("msg_"), {}, next_output_index_++};
        json e = event("response.output_item.added");
        e["output_index"] = open_text_->output_index;
        e["item"] = {{"type", "message"},
                     {"id", open_text_->id},
                     {"role", "assistant"},
                     {"status", "in_progress"},
                     {"content", json::array()}};
        out.push_back(std::move(e));
    }
    open_text_->text += delta;
    json e = event("response.output_text.delta");
    e["item_id"] = open_text_->id;
    e["output_index"] = open_text_->output_index;
    e["content_index"] = 0;
    e["delta"] = delta;
    out.push_back(std::move(e));
}

void Translator::close_text(Events& out) {
    if (!open_text_) return;
    OpenText text = std::move(*open_text_);
    open_text_.reset();
    json e = event("response.output_item.done");
    e["output_index"] = text.output_index;
    e["item"] = {{"type", "message"},
                 {"id", text.id},
                 {"role", "assistant"},
                 {"status", "completed"},
                 {"content", json::array({{{"type", "output_text"},
                                            {"text", std::move(text.text)},
                                            {"annotations", json::array()}}})}};
    out.push_back(std::move(e));
}

// Adds one fragment to the call it belongs to. A known id continues that call and a new id opens
// one; a fragment without an id goes by its index, or opens a call under a made-up id if none is
// pending. Index 0 with id "a" and arguments {"p": followed by index 0 with 1} gives "a" the
// arguments {"p":1}.
void Translator::merge_call(const json& element) {
    std::optional<std::uint64_t> index = count_of(member(element, "index"));
    const std::string* id = string_at(element, "id");
    std::string name, arguments;
    if (const json* function = member(element, "function")) {
        if (const std::string* n = string_at(*function, "name")) name = *n;
        if (const std::string* a = string_at(*function, "arguments")) arguments = *a;
    }
    PendingCall* target = nullptr;
    if (id && !id->empty()) {
        auto it = std::find_if(pending_.begin(), pending_.end(), [&](const PendingCall& c) { return c.id == *id; });
        if (it != pending_.end()) {
            target = &*it;
        } else {
            target = &pending_.emplace_back(PendingCall{index, *id, {}, {}});
        }
    } else if (pending_.empty()) {
        target = &pending_.emplace_back(PendingCall{index, fresh_id("call_"), {}, {}});
    } else {
        // Searched from the newest, as a later call with a new id may use an index again. An index
        // that matches none falls to the last call.
        auto it = std::find_if(pending_.rbegin(), pending_.rend(), [&](const PendingCall& c) { return c.index == index; });
        target = it != pending_.rend() ? &*it : &pending_.back();
    }
    target->index = index;
    // Arguments arrive in pieces and are joined, while a name replaces the one before unless it is
    // empty.
    if (!name.empty()) target->name = std::move(name);
    target->arguments += arguments;
}

// Sends a gathered call as four events: the item with an empty payload, the whole payload as a
// single delta, the payload done, and the finished item. All four carry the same output index.
void Translator::emit_call(Events& out, PendingCall call) {
    std::uint64_t output_index = next_output_index_++;
    std::string item_id = fresh_id("fc_");
    bool custom = freeform_.contains(call.name);
    json item = {{"id", item_id}, {"call_id", call.id}, {"status", "completed"}};
    std::string payload;
    if (custom) {
        payload = call.arguments;
        // A freeform call's text is unwrapped from its JSON: {"input":"ls"} becomes "ls".
        // Arguments of another shape go through as they are.
        auto parsed = platform::json::parse(call.arguments);
        if (parsed) {
            const std::string* input = string_at(parsed.value(), "input");
            if (input) payload = *input;
        }
        item["type"] = "custom_tool_call";
        item["name"] = call.name;
    } else {
        // Blank arguments become an empty object, so they still parse as JSON.
        payload = platform::text::trim(call.arguments).empty() ? std::string("{}") : call.arguments;
        item["type"] = "function_call";
        if (auto it = namespaced_.find(call.name); it != namespaced_.end()) {
            item["namespace"] = it->second.first;
            item["name"] = it->second.second;
        } else {
            item["name"] = call.name;
        }
    }
    const char* payload_key = custom ? "input" : "arguments";
    json announced = item;
    announced[payload_key] = "";
    item[payload_key] = payload;

    json added = event("response.output_item.added");
    added["output_index"] = output_index;
    added["item"] = std::move(announced);
    out.push_back(std::move(added));
    json delta = event(custom ? "response.custom_tool_call_input.delta" : "response.function_call_arguments.delta");
    delta["item_id"] = item_id;
    delta["output_index"] = output_index;
    delta["delta"] = payload;
    out.push_back(std::move(delta));
    json done = event(custom ? "response.custom_tool_call_input.done" : "response.function_call_arguments.done");
    done["item_id"] = item_id;
    done["output_index"] = output_index;
    done[payload_key] = std::move(payload);
    out.push_back(std::move(done));
    json item_done = event("response.output_item.done");
    item_done["output_index"] = output_index;
    item_done["item"] = std::move(item);
    out.push_back(std::move(item_done));
}

Events Translator::finish() {
    Events out;
    if (finished_) return out;
    close_text(out);
    std::vector<PendingCall> calls = std::move(pending_);
    // `text_delta` holds text back while `pending_` has calls, so it must be empty before
    // `emit_text` runs, or the held text would be held again.
    pending_.clear();
    std::vector<std::pair<std::size_t, std::string>> held = std::move(held_text_);
    held_text_.clear();
    auto text = held.begin();
    // Goes one step past the last call to reach text that followed it. B under 1 and C under 2
    // come out as call 1, B, call 2, C.
    for (std::size_t i = 0; i <= calls.size(); ++i) {
        for (; text != held.end() && text->first == i; ++text) emit_text(out, text->second);
        // A call that never got a name is left out, while the text around it is still sent.
        if (i < calls.size() && !calls[i].name.empty()) emit_call(out, std::move(calls[i]));
    }
    finished_ = true;
    // These two finish reasons mean a shortened answer: "length" ends as response.incomplete with
    // max_output_tokens, whereas "stop" gives response.completed.
    std::optional<std::string_view> reason;
    if (finish_reason_ == "length") reason = "max_output_tokens";
    if (finish_reason_ == "content_filter") reason = "content_filter";
    json body = response(reason ? "incomplete" : "completed");
    if (usage_) {
        body["usage"] = {{"input_tokens", usage_->input},
                         {"input_tokens_details", {{"cached_tokens", usage_->cached}}},
                         {"output_tokens", usage_->output},
                         {"output_tokens_details", {{"reasoning_tokens", usage_->reasoning}}},
                         {"total_tokens", usage_->total}};
    }
    if (reason) body["incomplete_details"] = {{"reason", *reason}};
    json e = event(reason ? "response.incomplete" : "response.completed");
    e["response"] = std::move(body);
    out.push_back(std::move(e));
    return out;
}

void Translator::emit_text(Events& out, const std::string& text) {
    text_delta(out, text);
    close_text(out);
}

// Ends the reply with response.failed, dropping an open message, gathered calls and held text
// without done events. A reply that is already over gets no second closing event.
Events Translator::fail(std::string_view message, std::optional<std::string_view> code) {
    Events out;
    if (finished_) return out;
    finished_ = true;
    open_text_.reset();
    pending_.clear();
    held_text_.clear();
    json body = response("failed");
    body["error"] = {{"code", code.value_or("upstream_error")}, {"message", message}};
    json e = event("response.failed");
    e["response"] = std::move(body);
    out.push_back(std::move(e));
    return out;
}

// Appends without clearing, so several batches can share one chunk. The blank line ends each
// event, and one without a type is named "message", the default for server-sent events.
void encode_sse_into(std::string& out, const Events& events) {
    for (const json& e : events) {
        const std::string* type = string_at(e, "type");
        out += "event: ";
        out += type ? std::string_view(*type) : std::string_view("message");
        out += "\ndata: ";
        platform::json::dump_to(out, e);
        out += "\n\n";
    }
}

std::string encode_sse(const Events& events) {
    std::string out;
    encode_sse_into(out, events);
    return out;
}

}  // namespace agent_core::codex::shim
