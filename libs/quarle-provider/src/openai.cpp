/*
 * Sends a completion request to an OpenAI-style chat completions endpoint and turns the streamed
 * reply into the common stream events. complete() settles the model, builds the body, gets the
 * credential and starts a reader task, which feeds the body line by line to one ChunkFolder. The
 * folder gathers each tool call from its fragments, since id, name and arguments may be spread
 * over many chunks, and holds back the arguments until they are whole or the reply ends. Text uses
 * block index 0 and tool calls use the indexes from 1 up. A reply counts as complete only once
 * "[DONE]" has been read.
 */
#include "quarle_provider/openai.hpp"

#include <charconv>
#include <map>

#include <boost/asio/this_coro.hpp>

#include "common.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "quarle_provider/event_stream.hpp"

namespace quarle_provider::openai {

namespace asio = boost::asio;
namespace http = platform::http;
using nlohmann::json;
using namespace quarle_types;
using namespace detail;


Result<OpenAi> OpenAiBuilder::build() {
    Auth auth;
    // The provider is tested first, so it wins over a key when both are set.
    if (auth_provider_)
        auth = auth::Custom{auth_provider_};
    else if (api_key_)
        auth = auth::ApiKey{*api_key_};
    else
        return mivo::fail(QuarleError::authentication("No API key provided. Set OPENAI_API_KEY or use .api_key()"));
    MIVO_TRY(http::Client client, client_or_default(client_));
    return OpenAi(std::move(auth), base_url_.value_or(std::string(kDefaultBaseUrl)),
                  model_.value_or(std::string(kDefaultModel)), headers_, std::move(client));
}

OpenAi::OpenAi(Auth auth, std::string base_url, std::string model, std::vector<http::Header> headers, http::Client client)
    : auth_(std::move(auth)),
      base_url_(std::move(base_url)),
      model_(std::move(model)),
      headers_(std::move(headers)),
      client_(std::move(client)) {}

// The order of the tests matters: "gpt-4o-mini" also contains "gpt-4" and would get 8,192 if that
// test came first. The o1 and o3 names are matched only at the start, since such short strings
// could turn up inside other names.
std::uint32_t OpenAi::context_window(std::string_view model) const {
    auto has = [&](std::string_view part) { return model.find(part) != std::string_view::npos; };
    if (has("gpt-5"))
        return 1'000'000;
    if (starts_with(model, "o1") || starts_with(model, "o3"))
        return 200'000;
    if (has("gpt-4o") || has("gpt-4-turbo"))
        return 128'000;
    if (has("gpt-4"))
        return 8'192;
    if (has("gpt-3.5"))
        return 16'385;
    return 128'000;
}

// Reads the whole number after "gpt-" instead of comparing one digit: "gpt-5-mini" gives 5 and
// "gpt-10" gives 10, which qualify, while "gpt-4o" gives 4 and does not.
bool qualifies_for_reasoning(std::string_view model) {
    if (starts_with(model, "o1") || starts_with(model, "o3"))
        return true;
    if (!starts_with(model, "gpt-"))
        return false;
    std::string_view rest = model.substr(4);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        ++digits;
    // A name such as "gpt-oss" has no version to compare.
    if (digits == 0)
        return false;
    std::uint32_t version = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + digits, version);
    // A run of digits too long for 32 bits is reported as an error by from_chars and does not
    // qualify.
    return ec == std::errc() && version >= 5;
}

namespace {

// One message may become several entries or none, which is why this appends to a list instead of
// returning a value.
void message_json(const Message& m, std::vector<json>& out) {
    auto text_only = [&](const char* role) { out.push_back(json{{"role", role}, {"content", m.get_all_text()}}); };
    switch (m.role) {
        case Role::System:
            text_only("system");
            return;
        case Role::Assistant: {
            json calls = json::array();
            // Only block content can hold tool calls; plain text falls through to the simple form
            // below.
            if (!m.content.is_text())
                for (const ContentBlock& b : m.content.blocks())
                    if (const auto* tu = b.get_if<ToolUseBlock>())
                        calls.push_back(json{{"id", tu->id},
                                             {"type", "function"},
                                             {"function", json{{"name", tu->name}, {"arguments", platform::json::dump(call_arguments(*tu))}}}});
            if (calls.empty()) {
                text_only("assistant");
                return;
            }
            json msg{{"role", "assistant"}, {"tool_calls", std::move(calls)}};
            std::string text = m.get_all_text();
            // The content key is left out when the model only called tools, so no empty text is
            // sent beside the calls.
            if (!text.empty())
                msg["content"] = std::move(text);
            out.push_back(std::move(msg));
            return;
        }
        case Role::User:
            break;
    }
    if (m.content.is_text()) {
        text_only("user");
        return;
    }
    // Tool results become messages of their own, and they go first: the API wants them straight
    // after the assistant message with the calls. A user message holding a text and two results
    // gives tool, tool, user, wherever the text stood.
    for (const ContentBlock& b : m.content.blocks()) {
        if (const auto* tr = b.get_if<ToolResultBlock>()) {
            out.push_back(json{{"role", "tool"}, {"tool_call_id", tr->tool_use_id}, {"content", to_json(tr->content)}});
        }
    }
    json parts = json::array();
    for (const ContentBlock& b : m.content.blocks()) {
        if (const auto* t = b.get_if<TextBlock>()) {
            parts.push_back(json{{"type", "text"}, {"text", t->text}});
        } else if (const auto* img = b.get_if<ImageBlock>()) {
            const ImageSource& s = img->source;
            // A source that names a type other than an image is dropped; one without a type passes
            // and is labelled PNG if sent inline.
            if (s.media_type && !starts_with(*s.media_type, "image/"))
                continue;
            std::string url;
            // A URL wins over inline data here. Inline data is wrapped as a data URL, for example
            // "data:image/png;base64,...".
            if (s.url)
                url = *s.url;
            else if (s.data)
                url = "data:" + s.media_type.value_or("image/png") + ";base64," + *s.data;
            else
                continue;
            parts.push_back(json{{"type", "image_url"}, {"image_url", json{{"url", std::move(url)}}}});
        } else if (const auto* doc = b.get_if<DocumentBlock>()) {
            // Only documents with inline data are sent; one that has just a URL adds no part.
            if (!doc->source.data)
                continue;
            std::string data =
                "data:" + doc->source.media_type.value_or("application/pdf") + ";base64," + *doc->source.data;
            parts.push_back(json{{"type", "file"}, {"file", json{{"file_data", std::move(data)}}}});
        }
    }
    // A message of tool results alone ends here, having added only its tool entries.
    if (parts.empty())
        return;
    // A single text goes out as a plain string, the same form as a text-only message. The size
    // test must come first, as it guards the access to parts[0].
    if (parts.size() == 1 && parts[0]["type"] == "text")
        out.push_back(json{{"role", "user"}, {"content", parts[0]["text"]}});
    else
        out.push_back(json{{"role", "user"}, {"content", std::move(parts)}});
}

}  // namespace

json OpenAi::build_body(std::string_view model, const CompletionRequest& request) {
    std::vector<json> messages;
    // Goes in before the conversation, so it is the first message the model reads.
    if (request.system)
        messages.push_back(json{{"role", "system"}, {"content", *request.system}});
    for (const Message& m : request.messages)
        message_json(m, messages);
    json body = json::object();
    body["model"] = std::string(model);
    body["messages"] = std::move(messages);
    // The limit goes under one of two names, never both.
    if (starts_with(model, "gpt-5") || starts_with(model, "o1") || starts_with(model, "o3"))
        body["max_completion_tokens"] = request.max_tokens;
    else
        body["max_tokens"] = request.max_tokens;
    body["stream"] = true;
    // Asks for token counts in the stream; without it chunk() may see no usage object at all.
    body["stream_options"] = json{{"include_usage", true}};
    if (request.temperature)
        body["temperature"] = widened(*request.temperature);
    // The option is dropped without an error for a model that does not qualify, so callers can set
    // it whatever the model.
    if (auto effort = request.options.get<std::string>("reasoning_effort"); effort && qualifies_for_reasoning(model))
        body["reasoning_effort"] = *effort;
    // A blank tier counts as not set. The test trims, but the value is sent as it was given.
    if (auto tier = request.options.get<std::string>("service_tier"); tier && !platform::text::trim(*tier).empty())
        body["service_tier"] = *tier;
    if (!request.tools.empty()) {
        json tools = json::array();
        for (const ToolDefinition& t : request.tools)
            tools.push_back(json{{"type", "function"},
                                 {"function", json{{"name", t.name}, {"description", t.description}, {"parameters", t.input_schema}}}});
        body["tools"] = std::move(tools);
    }
    return body;
}

// Reads the usage object of a chunk. The compression report is accepted under a snake-case or a
// camel-case key, and the snake-case one wins if it is an object.
Usage openai_usage(const json& usage) {
    Usage u;
    u.input_tokens = count_at(usage, "prompt_tokens");
    u.output_tokens = count_at(usage, "completion_tokens");
    std::uint64_t cached = 0;
    if (const json* details = member(usage, "prompt_tokens_details"); details && details->is_object())
        cached = count_at(*details, "cached_tokens");
    const json* report = member(usage, "mivo_compression");
    if (!report || !report->is_object())
        report = member(usage, "mivoCompression");
    std::uint64_t before = 0;
    if (report && report->is_object()) {
        // The presence of the key decides, not its value: where tokens_before exists, tokensBefore
        // is not looked at.
        if (member(*report, "tokens_before"))
            before = count_at(*report, "tokens_before");
        else
            before = count_at(*report, "tokensBefore");
    }
    u.provider_usage = stream::provider_usage_with_compression(cached, 0, before);
    return u;
}

// Must run after openai_usage: it reads the compression count back out of provider_usage, then
// rebuilds that value with its own cache counts in place of the earlier ones. Without a numeric
// cost nothing is changed, the cache counts included.
void apply_mivo_usage(Usage& usage, const json& chunk) {
    const json* mivo = member(chunk, "mivo_usage");
    if (!mivo || !mivo->is_object())
        return;
    const json* micros = member(*mivo, "costUsdMicros");
    if (!micros || !micros->is_number())
        return;
    // Millionths of a dollar to dollars: 2,500 gives 0.0025.
    usage.cost = micros->get<double>() / 1'000'000.0;
    std::uint64_t before = count_at(usage.provider_usage, "mivo_tokens_before");
    usage.provider_usage = stream::provider_usage_with_compression(count_at(*mivo, "cacheReadTokens"),
                                                                   count_at(*mivo, "cacheWriteTokens"), before);
}

namespace {

// An unknown word gives no reason instead of a guess; finish() supplies the closing reason in any
// case.
std::optional<StopReason> finish_reason_of(const std::optional<std::string>& word) {
    if (!word)
        return std::nullopt;
    if (*word == "stop")
        return StopReason::EndTurn;
    if (*word == "length")
        return StopReason::MaxTokens;
    if (*word == "tool_calls")
        return StopReason::ToolUse;
    return std::nullopt;
}

// Accepts null, so the result of a lookup can be passed straight in. The type test must come
// before get_ref, which throws on a value that is not a string.
bool non_blank_string(const json* v) { return v && v->is_string() && !platform::text::trim(v->get_ref<const std::string&>()).empty(); }

// The reader task's state between lines.
class ChunkFolder {
public:
    // Handles one line; true once "[DONE]" has been read (the closing events are in `out`), or a
    // line that cannot be read (its Error event is in `out`).
    bool line(std::string_view text, std::vector<StreamEvent>& out) {
        if (text.size() < 6 || !starts_with(text, "data: "))
            return false;
        std::string_view payload = platform::text::trim(text.substr(6));
        // Tested before parsing, because the marker is not JSON and would otherwise be reported as
        // an unreadable event.
        if (payload == "[DONE]") {
            finish(out);
            return true;
        }
        auto parsed = platform::json::parse(payload);
        if (!parsed.has_value()) {
            out.push_back(unreadable_event(payload));
            return true;  // nothing after it is read
        }
        chunk(*parsed, out);
        return false;
    }

private:
    // Whether a call's arguments text is one whole JSON object yet: its braces and brackets,
    // outside strings, counted as the text comes (read once, a piece at a time).
    struct WholeObject {
        // Where the next call goes on reading. The text may only grow at its end between calls; a
        // changed beginning would not be noticed.
        std::size_t read = 0;
        int depth = 0;
        bool began = false, ended = false, broken = false, in_string = false, escaped = false;

        // Example: the piece {"a":"} leaves depth at 1, because its brace lies inside a string;
        // when "} follows, the quote closes the string and the brace brings depth to 0. Once
        // broken, the text is never whole again.
        bool whole(const std::string& text) {
            for (; read < text.size() && !broken; ++read) {
                const char c = text[read];
                const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
                // Outside the object only white space is allowed. The first other character must
                // be an opening brace, and anything after the closing one breaks the shape.
                if (ended || !began) {
                    if (space) continue;
                    if (ended || c != '{') broken = true;
                    began = true;
                    depth = 1;
                } else if (in_string) {
                    // An escaped character is skipped whatever it is, so \" does not end the
                    // string. The flag is a field because a piece may end right after the
                    // backslash.
                    if (escaped) escaped = false;
                    else if (c == '\\') escaped = true;
                    else if (c == '"') in_string = false;
                } else if (c == '"') {
                    in_string = true;
                } else if (c == '{' || c == '[') {
                    // Braces and brackets share one depth without being matched by kind, so {]
                    // would count as ended. The parse in end_if_whole catches such text.
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    ended = true;
                }
            }
            return ended && !broken;
        }
    };

    // A tool call as gathered so far. The id and name hold the latest values seen, while the
    // arguments grow with each fragment; started_as and ended_at record what was already sent, so
    // that finish() can tell whether it still holds.
    struct Call {
        std::string id, name, arguments;
        bool started = false;
        std::pair<std::string, std::string> started_as;  // the id and name its start carried
        WholeObject shape;
        // Once its arguments were one whole object, the call's block was ended there: the
        // arguments' length and the id and name it ended with.
        std::optional<std::pair<std::size_t, std::pair<std::string, std::string>>> ended_at;
    };

    // A call whose arguments are whole is ended at once (a reply's calls stream one after the
    // other, and a whole object takes no more): its row has them while the reply goes on. The
    // end of the reply sends it again only if anything of it changed since.
    void end_if_whole(std::size_t slot, Call& call, std::vector<StreamEvent>& out) {
        // The call must have been started, so that a stop never comes before its start. The cheap
        // count runs on each fragment, and the full parse only once the braces balance.
        if (!call.started || call.ended_at || !call.shape.whole(call.arguments)) return;
        if (!platform::json::parse(call.arguments).has_value()) return;
        const std::size_t index = slot + 1;
        // The arguments are copied, not moved: finish() compares their length and may have to send
        // them again.
        out.push_back(event::InputJsonDelta{index, call.arguments});
        out.push_back(event::ContentBlockStop{index});
        call.ended_at = std::pair(call.arguments.size(), std::pair(call.id, call.name));
    }

    // Folds one chunk into the state. The delta and the usage are read independently, as the chunk
    // that carries the usage may have an empty choices list.
    void chunk(const json& v, std::vector<StreamEvent>& out) {
        // A null value for the references below to bind to when a part is missing, so the lookups
        // need no separate path.
        static const json none;
        const json* choices = member(v, "choices");
        const json& c = choices && choices->is_array() && !choices->empty() ? (*choices)[0] : none;
        const json* delta_ptr = member(c, "delta");
        const json& delta = delta_ptr && delta_ptr->is_object() ? *delta_ptr : none;
        std::optional<std::string> finish = optional_string_at(c, "finish_reason");
        // Kept until finish(), because the marker that ends the reply comes in a later line
        // without a reason.
        if (finish == "length")
            length_seen_ = true;

        // Two field names are in use for the same thought text. The second is read only when the
        // first is blank, so a server that fills both does not have its text sent twice.
        const json* reasoning = member(delta, "reasoning_content");
        if (!non_blank_string(reasoning))
            reasoning = member(delta, "reasoning");
        if (non_blank_string(reasoning))
            out.push_back(event::ThinkingDelta{0, reasoning->get<std::string>()});

        if (const json* content = member(delta, "content"); content && content->is_string()) {
            // The text block is opened once and stays open while tool calls come in between;
            // finish() closes it.
            if (!text_open_) {
                text_open_ = true;
                out.push_back(event::ContentBlockStart{0, std::nullopt, std::nullopt, "text"});
            }
            out.push_back(event::TextDelta{0, content->get<std::string>()});
        }

        if (const json* calls = member(delta, "tool_calls"); calls && calls->is_array()) {
            tool_calls_seen_ = true;
            for (const json& t : *calls) {
                std::uint64_t wire = 0;
                if (const json* idx = member(t, "index"))
                    wire = stream::read_count(*idx).value_or(0);
                // A wire index first maps to the slot of the same number, and later fragments
                // without an id find their call through this map. An entry without an index counts
                // as index 0.
                auto [slot_it, fresh] = slots_.try_emplace(wire, wire);
                std::uint64_t s = slot_it->second;
                std::optional<std::string> id = optional_string_at(t, "id");
                if (id && !table_.empty()) {
                    auto existing = table_.find(s);
                    // Example: index 0 brings id "a", then index 0 again with id "b". The second
                    // call gets slot 1, and index 0 now leads there, so its further arguments do
                    // not land in "a". If index 1 then brings id "c", it finds "b" in slot 1 and
                    // moves on to slot 2.
                    if (existing != table_.end() && !existing->second.id.empty() && existing->second.id != *id) {
                        // One wire index reused for another call: the call gets a slot of its own.
                        s = table_.rbegin()->first + 1;
                        slot_it->second = s;
                    }
                }
                Call& call = table_[s];
                if (id)
                    call.id = *id;
                const json* function = member(t, "function");
                if (function && function->is_object()) {
                    // A name replaces the earlier one, while arguments are fragments and are
                    // appended.
                    if (auto name = optional_string_at(*function, "name"))
                        call.name = *name;
                    if (auto args = optional_string_at(*function, "arguments"))
                        call.arguments += *args;
                }
                // The call's block starts where the reply wrote it, among its text, once it has
                // its id and name; its arguments come whole at the end.
                if (!call.started && !call.id.empty() && !call.name.empty()) {
                    call.started = true;
                    out.push_back(event::ContentBlockStart{std::size_t(s + 1), call.id, call.name, "tool_use"});
                    call.started_as = {call.id, call.name};
                }
                // Comes after the start above, so a call that arrives whole in a single entry is
                // started and ended at once.
                end_if_whole(s, call, out);
            }
        }

        if (const json* usage = member(v, "usage"); usage && usage->is_object()) {
            Usage u = openai_usage(*usage);
            // Order matters: this corrects the usage just built from the same chunk.
            apply_mivo_usage(u, v);
            out.push_back(event::MessageDelta{finish_reason_of(finish), std::move(u)});
        }
    }

    // Sends what is still owed at the end of the reply. A call ended earlier and unchanged since
    // is skipped. One that was started but not ended gets its arguments and its stop. One that was
    // never started, or whose id, name or arguments changed after they were sent, is sent whole
    // from a new start under the same index.
    void finish(std::vector<StreamEvent>& out) {
        for (auto& [slot, call] : table_) {
            std::size_t index = std::size_t(slot + 1);
            if (call.ended_at && *call.ended_at == std::pair(call.arguments.size(), std::pair(call.id, call.name)))
                continue;
            if (!call.started || call.ended_at || call.started_as != std::pair(call.id, call.name))
                out.push_back(event::ContentBlockStart{index, call.id, call.name, "tool_use"});
            // Moving is fine here because finish() runs once: after "[DONE]" the reader task
            // passes no more lines.
            out.push_back(event::InputJsonDelta{index, std::move(call.arguments)});
            out.push_back(event::ContentBlockStop{index});
        }
        if (text_open_)
            out.push_back(event::ContentBlockStop{0});
        // A reply cut at its token limit stays cut, tool calls or not: their arguments may be
        // incomplete and the caller must know to continue.
        StopReason reason = length_seen_ ? StopReason::MaxTokens
                            : tool_calls_seen_ ? StopReason::ToolUse
                                               : StopReason::EndTurn;
        // Carries only the reason; the usage went out with the chunk that held it.
        out.push_back(event::MessageDelta{reason, std::nullopt});
        out.push_back(event::MessageStop{});
    }

    // What the reply has shown so far. These flags are only ever set, and finish() derives the
    // open text block and the stop reason from them.
    bool text_open_ = false;
    bool tool_calls_seen_ = false;
    bool length_seen_ = false;
    // From the index on the wire to the slot of the call it now means. The two differ only after
    // an index has been reused.
    std::map<std::uint64_t, std::uint64_t> slots_;
    // Calls by slot. The map is ordered, so its last key gives the next free slot, and finish()
    // sends the calls in slot order.
    std::map<std::uint64_t, Call> table_;
};

// Takes the transfer and sender by value so that they live in the coroutine's frame, where
// BodyReader refers to them until the task ends.
asio::awaitable<void> read_chunks(http::Transfer transfer, StreamSender sender) {
    BodyReader body(transfer, sender);
    if (!co_await body.open())
        co_return;
    StreamEvent start(std::in_place_type<event::MessageStart>);
    if (!co_await sender.send(std::move(start)))
        co_return;
    LineReader lines;
    ChunkFolder folder;
    bool done = false;
    auto feed = [&](std::string_view text, std::vector<StreamEvent>& ready) {
        return lines.feed(text, [&](std::string_view line) {
            // One piece of the body can hold several lines, so lines after the end marker may
            // still arrive in the same feed; they are dropped here.
            if (!done)
                done = folder.line(line, ready);
        });
    };
    auto finished = [&] { return done; };
    // The pump tests the flag only after sending the queued events, so the closing events, or the
    // error of an unreadable line, go out before it stops.
    if (!co_await pump_events(body, sender, feed, finished))
        co_return;
    // The body ended without a marker. No stop event is sent, so the caller does not take a cut
    // reply for a complete one. An unreadable line also sets the flag, so its error is not
    // followed by this one.
    if (!done) {
        // Without its end marker the reply may be cut anywhere, tool calls included.
        std::string message = "stream ended before [DONE]";
        co_await sender.send_error(std::move(message));
    }
    // Whatever follows "[DONE]" is not read: ending here aborts the transfer.
}

}  // namespace

asio::awaitable<Result<CompletionStream>> OpenAi::complete(CompletionRequest request) const {
    // Settled before the body is built, because the token limit's name and the reasoning option
    // depend on the model actually used.
    std::string model = request.model.empty() ? model_ : request.model;
    json body = build_body(model, request);
    // The first failure point: a credential that cannot be had ends the call before any request is
    // started.
    MIVO_CO_TRY(Credential credential, co_await credential_for(auth_, ApiKeyStyle::Bearer, "authorization"));
    std::vector<http::Header> headers = {{credential.name, credential.value}, {"content-type", "application/json"}};
    // read_chunks needs nothing from this object, so the plain function is passed and the task
    // does not depend on the provider's lifetime.
    co_return start_stream(client_, base_url_ + "/chat/completions", std::move(headers), headers_, body,
                           co_await asio::this_coro::executor, read_chunks);
}

}  // namespace quarle_provider::openai
