/*
 * Turns a Responses request into a chat-completions body. The tools are translated first, since
 * that pass settles the names sent upstream; the input items are then walked in order, and past
 * calls are written under those same names, so the history matches the tools on offer. Assistant
 * text and calls gather in a pending message that is flushed before a user message, a tool result
 * or the end. The system message is built last and put in front. Members of the wrong type are
 * treated as absent, and a missing or empty model is the one failure returned.
 */
#include "agent_core/codex/shim/request.hpp"

#include "agent_core/codex/shim/json_members.hpp"
#include <cstdint>

#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::codex::shim {
namespace {

using codex::string_at;

using nlohmann::json;

// The replacement is needed because a custom tool is offered upstream as a function with one
// string argument, so a description that forbids JSON would contradict its own schema. The match
// is exact: any other wording stays as it is.
constexpr std::string_view kFreeformSentence = "This is a FREEFORM tool, so do not wrap the patch in JSON.";
constexpr std::string_view kFreeformReplacement = "Pass the complete text in the `input` argument.";

std::string string_or_empty(const json& v, std::string_view key) {
    const std::string* s = string_at(v, key);
    return s ? *s : std::string();
}

bool is_blank(std::string_view text) { return platform::text::trim(text).empty(); }

// Stands in when a tool has no "parameters" member. A member that is present is passed on as it
// is, whatever its type.
json empty_parameters() { return json{{"type", "object"}, {"properties", json::object()}}; }

json chat_tool(std::string name, std::string description, json parameters) {
    return json{{"type", "function"},
                {"function",
                 {{"name", std::move(name)}, {"description", std::move(description)}, {"parameters", std::move(parameters)}}}};
}

// Tools that are not offered to the model. The test covers top-level names, so a namespace with
// one of these names is dropped with all its children, while a child's own name is not tested.
bool is_withheld(std::string_view name) {
    return name == "get_goal" || name == "create_goal" || name == "update_goal" || name == "view_image" ||
           name == "request_user_input";
}

// `from` must not be empty, or the search would match forever. It resumes after the inserted text,
// so a replacement that contains `from` is not replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// `base` when no tool has it yet, else base + "_N" for the smallest free N >= 2, the base cut so
// the whole stays within the limit.
std::string unique_name(const std::string& base, const ToolNameSet& taken) {
    if (!taken.contains(base)) return base;
    for (std::uint64_t n = 2;; ++n) {
        std::string suffix = "_" + std::to_string(n);
        // With a base of 64 characters and n = 2, the suffix takes 2 and the base is cut to 62, so
        // the candidate is again 64 long.
        std::size_t room = kFlatNameLimit > suffix.size() ? kFlatNameLimit - suffix.size() : 0;
        std::string candidate = std::string(platform::text::take_chars(base, room)) + suffix;
        if (!taken.contains(candidate)) return candidate;
    }
}

using QualifiedNames = std::map<std::pair<std::string, std::string>, std::string>;

// `tools` goes to the caller and reads names back from upstream to Codex; `upstream_name` is the
// opposite direction, used to rename the calls already in the history.
struct ToolTranslation {
    ChatTools tools;
    QualifiedNames upstream_name;  // (namespace, name) -> the name sent upstream
};

ToolTranslation translate(const json& tools) {
    ToolTranslation out;
    if (!tools.is_array()) return out;
    // Names outside a namespace are never changed, so they are taken before any flat name.
    ToolNameSet taken;
    // A pass of its own, because a namespaced child may be listed before the plain tool whose name
    // it would take. If "a__b" is a plain function, child "b" of namespace "a" becomes "a__b_2"
    // wherever it stands in the list.
    for (const json& tool : tools) {
        const std::string* name = string_at(tool, "name");
        const std::string* type = string_at(tool, "type");
        if (name && type && !is_withheld(*name) && (*type == "function" || *type == "custom")) taken.insert(*name);
    }
    for (const json& tool : tools) {
        const std::string* name = string_at(tool, "name");
        if (!name || is_withheld(*name)) continue;
        const std::string* type = string_at(tool, "type");
        if (!type) continue;
        if (*type == "namespace") {
            auto children = tool.find("tools");
            if (children == tool.end() || !children->is_array()) continue;
            for (const json& child : *children) {
                const std::string* child_name = string_at(child, "name");
                const std::string* child_type = string_at(child, "type");
                // Children that are not functions are skipped: a namespaced tool has no freeform
                // form here.
                if (!child_name || !child_type || *child_type != "function") continue;
                std::string flat = unique_name(flat_name(*name, *child_name), taken);
                taken.insert(flat);
                auto params = child.find("parameters");
                out.tools.tools.push_back(chat_tool(flat, string_or_empty(child, "description"),
                                                    params != child.end() ? *params : empty_parameters()));
                out.tools.namespaced[flat] = {*name, *child_name};
                // When the same (namespace, name) comes twice, both flat names lead back to it,
                // but try_emplace keeps the first one for calls in the history.
                out.upstream_name.try_emplace({*name, *child_name}, flat);
            }
            continue;
        }
        std::string description = string_or_empty(tool, "description");
        if (*type == "function") {
            auto params = tool.find("parameters");
            out.tools.tools.push_back(
                chat_tool(*name, std::move(description), params != tool.end() ? *params : empty_parameters()));
        } else if (*type == "custom") {
            // Recorded so that the answer's calls to this tool can be turned back into custom tool
            // calls.
            out.tools.freeform.insert(*name);
            replace_all(description, kFreeformSentence, kFreeformReplacement);
            auto format = tool.find("format");
            if (format != tool.end() && format->is_object()) {
                const std::string* format_type = string_at(*format, "type");
                const std::string* definition = string_at(*format, "definition");
                // The chat function has no place for a grammar, so it is told to the model in
                // words; nothing here enforces it.
                if (format_type && *format_type == "grammar" && definition)
                    description += "\n\nThe `input` must match this grammar:\n" + *definition;
            }
            // The single "input" string must keep the shape that `Translation::item` gives to past
            // custom calls, so that the model sees its earlier calls in the form it is asked to
            // use.
            json params = {{"type", "object"},
                           {"properties",
                            {{"input",
                              {{"type", "string"},
                               {"description", "The complete tool input, exactly as the tool expects it."}}}}},
                           {"required", json::array({"input"})}};
            out.tools.tools.push_back(chat_tool(*name, std::move(description), std::move(params)));
        }
    }
    return out;
}

// The assistant turn being gathered. Codex sends text and calls as separate items, while chat
// wants them in one message: text "Hi", call A, call B, output A, output B become one assistant
// message with "Hi" and both calls, then two tool messages.
struct PendingAssistant {
    std::string text;
    json tool_calls = json::array();

    void flush(json& messages) {
        // With nothing gathered no message is added, so callers may flush at any time, as
        // consecutive tool outputs do.
        if (text.empty() && tool_calls.empty()) return;
        // A turn of calls alone has null content, not an empty string.
        json message = {{"role", "assistant"}, {"content", text.empty() ? json(nullptr) : json(text)}};
        if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
        messages.push_back(std::move(message));
        text.clear();
        tool_calls = json::array();
    }
};

// Builds the messages of one request: call `item` for each input item in order, then `finish`
// once, which moves the messages out. Both constructor arguments are held by reference and must
// outlive the object.
class Translation {
public:
    Translation(const QualifiedNames& upstream_name, const CallOutputs& replaced)
        : upstream_name_(upstream_name), replaced_(replaced) {}

    void item(const json& item) {
        const std::string* type = string_at(item, "type");
        if (!type) return;
        if (*type == "message") {
            message(item);
        } else if (*type == "function_call") {
            remember_call(item);
            const std::string* args = string_at(item, "arguments");
            // The arguments are already JSON text and pass through unparsed; a call without them
            // gets an empty object.
            pending_.tool_calls.push_back(tool_call(item, args ? *args : std::string("{}")));
            started_ = true;
        } else if (*type == "custom_tool_call") {
            remember_call(item);
            // Freeform input is raw text, so it is wrapped to fit the function's schema: the input
            // ls becomes {"input":"ls"}, with quotes and line breaks escaped by the dump.
            std::string args = platform::json::dump(json{{"input", string_or_empty(item, "input")}});
            pending_.tool_calls.push_back(tool_call(item, std::move(args)));
            started_ = true;
        } else if (*type == "function_call_output" || *type == "custom_tool_call_output") {
            tool_output(item);
        }
    }

    json finish(const json& request) {
        // Without this flush, assistant text or calls at the very end of the input would be lost.
        pending_.flush(messages_);
        const std::string* instructions = string_at(request, "instructions");
        std::vector<std::string> system;
        if (instructions && !is_blank(*instructions)) system.push_back(*instructions);
        // The request's instructions come first, then the leading system and developer texts in
        // their order, joined by blank lines into a single system message.
        for (std::string& text : system_texts_) system.push_back(std::move(text));
        if (system.empty()) return std::move(messages_);
        std::string joined;
        for (std::size_t i = 0; i < system.size(); ++i) {
            if (i) joined += "\n\n";
            joined += system[i];
        }
        json out = json::array();
        out.push_back({{"role", "system"}, {"content", std::move(joined)}});
        for (json& m : messages_) out.push_back(std::move(m));
        return out;
    }

private:
    void message(const json& item) {
        const std::string* role_text = string_at(item, "role");
        std::string_view role = role_text ? std::string_view(*role_text) : "user";
        auto content = item.find("content");
        // `null_` gives the reference something to bind to when "content" is missing; a null
        // content then reads as empty text.
        const json& c = content != item.end() ? *content : null_;
        if (role == "assistant") {
            pending_.text += plain_text(c);
            started_ = true;
        } else if ((role == "system" || role == "developer") && !started_) {
            std::string text = plain_text(c);
            if (!is_blank(text)) system_texts_.push_back(std::move(text));
        } else {
            pending_.flush(messages_);
            messages_.push_back({{"role", "user"}, {"content", chat_content(c)}});
            started_ = true;
        }
    }

    void tool_output(const json& item) {
        // The message that holds the calls must stand before the tool messages that answer them.
        pending_.flush(messages_);
        std::string call_id = string_or_empty(item, "call_id");
        json content;
        auto output = item.find("output");
        if (output == item.end() || output->is_null()) {
            content = "";
        } else if (output->is_string()) {
            content = *output;
        } else if (output->is_array()) {
            // The result is sent as one string, so each image in it leaves a marker, and the model
            // can tell that something was there.
            std::string text = plain_text(*output);
            for (const json& part : *output) {
                const std::string* type = string_at(part, "type");
                if (type && *type == "input_image") text += "\n[image omitted]";
            }
            content = std::move(text);
        } else {
            content = platform::json::dump(*output);
        }
        // Looked up after the output is read, so a replacement wins whatever form the output had,
        // even when it was missing.
        if (auto it = replaced_.find(call_id); it != replaced_.end()) content = it->second;
        json message = {{"role", "tool"}, {"tool_call_id", call_id}, {"content", std::move(content)}};
        // The name is the one sent upstream, known if the call came earlier in the input;
        // otherwise the message goes without a name.
        if (auto it = calls_.find(call_id); it != calls_.end()) message["name"] = it->second;
        messages_.push_back(std::move(message));
        started_ = true;
    }

    // Content without images is sent as a plain string. With images it becomes an array holding
    // the text parts first and the images after them, so the order between text and images is not
    // kept.
    static json chat_content(const json& content) {
        std::vector<std::string> images;
        if (content.is_array()) {
            for (const json& part : content) {
                const std::string* type = string_at(part, "type");
                if (!type || *type != "input_image") continue;
                auto url = part.find("image_url");
                if (url == part.end()) continue;
                // The address may be a plain string or sit in an object under "url"; an image part
                // with neither is left out.
                if (url->is_string()) {
                    images.push_back(url->get<std::string>());
                } else if (const std::string* inner = string_at(*url, "url")) {
                    images.push_back(*inner);
                }
            }
        }
        if (images.empty()) return plain_text(content);
        json parts = json::array();
        for (const json& part : content) {
            if (const std::string* text = string_at(part, "text")) parts.push_back({{"type", "text"}, {"text", *text}});
        }
        for (std::string& url : images) parts.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
        return parts;
    }

    std::string call_name(const json& item) const {
        std::string name = string_or_empty(item, "name");
        const std::string* name_space = string_at(item, "namespace");
        if (!name_space || name_space->empty()) return name;
        if (auto it = upstream_name_.find({*name_space, name}); it != upstream_name_.end()) return it->second;
        // The tool may have been offered when the call was made and be absent from this request's
        // tools. The flat name is then built afresh, without a "_N" suffix.
        return flat_name(*name_space, name);
    }

    json tool_call(const json& item, std::string arguments) const {
        return {{"id", string_or_empty(item, "call_id")},
                {"type", "function"},
                {"function", {{"name", call_name(item)}, {"arguments", std::move(arguments)}}}};
    }

    void remember_call(const json& item) {
        const std::string* call_id = string_at(item, "call_id");
        if (call_id && item.contains("name")) calls_[*call_id] = call_name(item);
    }

    const QualifiedNames& upstream_name_;
    const CallOutputs& replaced_;
    const json null_;
    json messages_ = json::array();
    std::vector<std::string> system_texts_;
    PendingAssistant pending_;
    std::map<std::string, std::string, std::less<>> calls_;
    // Set by the first user, assistant, call or tool output item; item types that are not
    // translated leave it alone.
    bool started_ = false;
};

}  // namespace

// "files_" with "_read" gives "files__read", and so does "files" with "read". Trimming and cutting
// can thus make different pairs equal, which is why `translate` passes the result through
// `unique_name`.
std::string flat_name(std::string_view name_space, std::string_view name) {
    while (!name_space.empty() && name_space.back() == '_') name_space.remove_suffix(1);
    while (!name.empty() && name.front() == '_') name.remove_prefix(1);
    std::string flat;
    flat.reserve(name_space.size() + 2 + name.size());
    flat.append(name_space).append("__").append(name);
    return std::string(platform::text::take_chars(flat, kFlatNameLimit));
}

std::string plain_text(const nlohmann::json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (!content.is_array()) return text;
    for (const json& part : content) {
        // Parts are joined without a separator, so "ab" and "cd" give "abcd"; parts without a
        // string "text" add nothing.
        if (const std::string* t = string_at(part, "text")) text += *t;
    }
    return text;
}

ChatTools translate_tools(const nlohmann::json& tools) { return translate(tools).tools; }

std::optional<engine::capabilities::Effort> reasoning_effort(const nlohmann::json& request) {
    if (!request.is_object()) return std::nullopt;
    auto reasoning = request.find("reasoning");
    const std::string* effort = reasoning != request.end() ? string_at(*reasoning, "effort") : nullptr;
    if (!effort) return std::nullopt;
    return engine::capabilities::normalize_effort(std::string_view(*effort));
}

mivo::Result<ChatRequest, std::string> to_chat(const nlohmann::json& request, const CallOutputs& replaced) {
    const std::string* model = string_at(request, "model");
    if (!model || model->empty()) return mivo::fail(std::string(kNoModel));
    auto tools_member = request.find("tools");
    // Without "tools" a null goes in, which yields no tools and an empty name table.
    ToolTranslation tools = translate(tools_member != request.end() ? *tools_member : json());
    Translation translation(tools.upstream_name, replaced);
    if (auto input = request.find("input"); input != request.end() && input->is_array()) {
        for (const json& item : *input) translation.item(item);
    }
    json body = {{"model", *model},
                 {"messages", translation.finish(request)},
                 {"stream", true},
                 {"stream_options", {{"include_usage", true}}}};
    // "tool_choice" goes along with a tool list and is left out when there is none.
    if (!tools.tools.tools.empty()) {
        body["tools"] = std::move(tools.tools.tools);
        body["tool_choice"] = "auto";
    }
    // Negative, fractional or non-numeric limits are dropped, so no "max_tokens" is sent for them;
    // zero is passed on.
    if (auto max = request.find("max_output_tokens"); max != request.end()) {
        if (max->is_number_unsigned() || (max->is_number_integer() && max->get<std::int64_t>() >= 0))
            body["max_tokens"] = *max;
    }
    if (auto temperature = request.find("temperature"); temperature != request.end() && temperature->is_number())
        body["temperature"] = temperature->get<double>();
    return ChatRequest{std::move(body), std::move(tools.tools.freeform), std::move(tools.tools.namespaced)};
}

}  // namespace agent_core::codex::shim
