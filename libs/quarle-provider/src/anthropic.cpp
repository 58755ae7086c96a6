/*
 * Builds a Messages request, posts it and turns the server-sent reply into stream events.
 * complete() settles the model, thinking budget and credential, and hands read_sse to
 * start_stream; read_sse passes body text to a StreamReader, whose parse() maps each event block
 * to at most one StreamEvent. The reader also keeps the running token counts of its reply, so the
 * blocks must reach the same reader in the order they arrived.
 */
#include "quarle_provider/anthropic.hpp"

#include <boost/asio/this_coro.hpp>

#include "common.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "quarle_provider/event_stream.hpp"

namespace quarle_provider::anthropic {

namespace asio = boost::asio;
namespace http = platform::http;
using nlohmann::json;
using namespace quarle_types;
using namespace detail;

AnthropicBuilder& AnthropicBuilder::oauth(OAuthToken token) {
    oauth_ = std::move(token);
    return *this;
}
AnthropicBuilder& AnthropicBuilder::thinking_budget(std::uint32_t budget) {
    thinking_budget_ = budget;
    return *this;
}

Result<Anthropic> AnthropicBuilder::build() {
    Auth auth;
    // The first setting present wins: a credential source, then an OAuth token, then an API key.
    // With both oauth() and api_key() set, the key is ignored. With none of them, the build fails
    // here and not at the first request.
    if (auth_provider_)
        auth = auth::Custom{auth_provider_};
    else if (oauth_)
        auth = auth::OAuth{*oauth_};
    else if (api_key_)
        auth = auth::ApiKey{*api_key_};
    else
        return mivo::fail(QuarleError::authentication(
            "No API key or OAuth token provided. Set ANTHROPIC_API_KEY or use .oauth()"));
    MIVO_TRY(http::Client client, client_or_default(client_));
    return Anthropic(std::move(auth), base_url_.value_or(std::string(kDefaultBaseUrl)),
                     model_.value_or(std::string(kDefaultModel)), headers_, thinking_budget_, std::move(client));
}

Anthropic::Anthropic(Auth auth, std::string base_url, std::string model, std::vector<http::Header> headers,
                     std::optional<std::uint32_t> thinking_budget, http::Client client)
    : auth_(std::move(auth)),
      base_url_(std::move(base_url)),
      model_(std::move(model)),
      headers_(std::move(headers)),
      thinking_budget_(thinking_budget),
      client_(std::move(client)) {}

ProviderCapabilities Anthropic::capabilities() const {
    ProviderCapabilities c;
    c.thinking = true;
    c.prompt_caching = true;
    return c;
}

json build_anthropic_body(std::string_view model, const CompletionRequest& request,
                          std::optional<std::uint32_t> thinking_budget, std::optional<std::string_view> version) {
    json body = json::object();
    // An empty model leaves the field out rather than sending an empty name.
    if (!model.empty())
        body["model"] = std::string(model);
    body["max_tokens"] = request.max_tokens;
    json messages = json::array();
    for (const Message& m : request.messages) {
        // Messages with the System role are not sent; the system prompt comes from request.system
        // alone, in a top-level field.
        if (m.role == Role::System)
            continue;
        json content;
        if (m.content.is_text()) {
            content = m.content.text();
        } else {
            content = json::array();
            for (const ContentBlock& b : m.content.blocks()) {
                // A tool call's "input" is then replaced by what call_arguments makes of it, so
                // push the block first: content.back() must be this block.
                content.push_back(to_json(b));
                if (const auto* use = b.get_if<ToolUseBlock>())
                    content.back()["input"] = call_arguments(*use);
            }
        }
        messages.push_back(json{{"role", std::string(role_word(m.role))}, {"content", std::move(content)}});
    }
    body["messages"] = std::move(messages);
    body["stream"] = true;
    // The prompt is sent as a one-block array, not a plain string, because cache_control attaches
    // to a block.
    if (request.system)
        body["system"] = json::array(
            {json{{"type", "text"}, {"text", *request.system}, {"cache_control", json{{"type", "ephemeral"}}}}});
    if (!request.tools.empty()) {
        json tools = json::array();
        for (const ToolDefinition& t : request.tools)
            tools.push_back(json{{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema}});
        // A cache mark covers the prompt up to and including the marked item, so one on the last
        // tool covers the whole list. The check for an empty list above is what makes back()
        // valid.
        tools.back()["cache_control"] = json{{"type", "ephemeral"}};
        body["tools"] = std::move(tools);
    }
    if (request.temperature)
        body["temperature"] = widened(*request.temperature);
    if (!request.stop_sequences.empty())
        body["stop_sequences"] = request.stop_sequences;
    if (thinking_budget)
        body["thinking"] = json{{"type", "enabled"}, {"budget_tokens", *thinking_budget}};
    if (version)
        body["anthropic_version"] = std::string(*version);
    return body;
}

// The API's "input_tokens" leaves out cached tokens, so both cache counts are added to get the
// whole prompt. With input 10, cache read 100 and cache creation 20, input_tokens becomes 130. The
// cache counts are also kept apart in provider_usage.
Usage anthropic_usage(const json& usage) {
    std::uint64_t read = count_at(usage, "cache_read_input_tokens");
    std::uint64_t creation = count_at(usage, "cache_creation_input_tokens");
    Usage out;
    out.input_tokens = count_at(usage, "input_tokens") + read + creation;
    out.output_tokens = count_at(usage, "output_tokens");
    out.provider_usage = stream::cache_provider_usage(read, creation);
    return out;
}

namespace {

// These must cover every count anthropic_usage reads: one missing here would never reach counts_
// and would be reported as 0 for streamed replies.
constexpr std::string_view kUsageCounts[] = {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens",
                                             "output_tokens"};

}  // namespace

void ReplyUsage::read(const json& usage) {
    if (!usage.is_object())
        return;
    // Set for an object without usable counts too, so a later message_delta then carries a usage
    // of zeros instead of none.
    seen_ = true;
    for (std::string_view key : kUsageCounts)
        if (const json* count = member(usage, key))
            if (auto n = stream::read_count(*count))  // a null count is not one
                counts_[std::string(key)] = *n;
}

Usage ReplyUsage::total() const { return anthropic_usage(counts_); }

// Example: message_start gives input 10 and output 1, then the first delta gives output 25. That
// call returns input 10 and output 25, as nothing was taken before. If the next delta gives output
// 40, the call returns input 0 and output 15.
Usage ReplyUsage::take_added() {
    json added = json::object();
    for (std::string_view key : kUsageCounts) {
        const std::uint64_t now = count_at(counts_, key);
        const std::uint64_t before = count_at(taken_, key);
        added[std::string(key)] = now > before ? now - before : 0;
        // taken_ only rises. If output goes 40, 30, 45, the calls add 40, 0 and 5; lowering taken_
        // to 30 would count ten tokens twice.
        if (now > before)
            taken_[std::string(key)] = now;
    }
    return anthropic_usage(added);
}

namespace {

// A word not listed gives nullopt: the delta still goes out, without a stop reason.
std::optional<StopReason> stop_reason_of(const std::string& word) {
    if (word == "end_turn")
        return StopReason::EndTurn;
    if (word == "max_tokens")
        return StopReason::MaxTokens;
    if (word == "tool_use")
        return StopReason::ToolUse;
    if (word == "stop_sequence")
        return StopReason::StopSequence;
    return std::nullopt;
}

const json& object_at(const json& object, std::string_view key) {
    // Static, so the returned reference stays valid after the call. It is a JSON null, in which
    // member() finds nothing, so callers can look up fields of a missing object without checking
    // first.
    static const json none;
    const json* v = member(object, key);
    return v && v->is_object() ? *v : none;
}

}  // namespace

// The temporary reader has no earlier counts, so a message_delta parsed here reports its own
// counts in full.
std::optional<StreamEvent> parse_sse_event(std::string_view block) { return StreamReader().parse(block); }

std::optional<StreamEvent> StreamReader::parse(std::string_view block) {
    std::optional<std::string> name;
    std::optional<std::string> data;
    while (!block.empty()) {
        std::size_t end = block.find('\n');
        std::string_view line = block.substr(0, end);
        // After the last line the block becomes empty, which ends the loop.
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
        // feed() already splits lines at CR; this serves blocks handed to parse() directly with
        // CRLF breaks.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (starts_with(line, "event: "))
            name = std::string(platform::text::trim(line.substr(7)));
        else if (starts_with(line, "data: "))
            data = std::string(platform::text::trim(line.substr(6)));
    }
    // A block needs both fields to be an event. The empty blocks that repeated blank lines produce
    // end here too.
    if (!data || !name)
        return std::nullopt;
    // The data is parsed before the name is looked at, so bad JSON becomes an Error event even
    // under a name that would otherwise be skipped.
    auto parsed = platform::json::parse(*data);
    if (!parsed.has_value())
        return unreadable_event(*data);
    const json& v = *parsed;
    auto index = [&] { return std::size_t(count_at(v, "index")); };
    if (*name == "ping")
        return event::Ping{};
    if (*name == "error")
        return event::Error{string_at(object_at(v, "error"), "message", "Unknown error")};
    if (*name == "message_start") {
        const json& message = object_at(v, "message");
        // The counts are only stored here; MessageStart does not carry them, and the next
        // message_delta hands them out.
        usage_.read(object_at(message, "usage"));
        return event::MessageStart{string_at(message, "id"), string_at(message, "model")};
    }
    if (*name == "message_delta") {
        event::MessageDelta delta;
        if (auto word = optional_string_at(object_at(v, "delta"), "stop_reason"))
            delta.stop_reason = stop_reason_of(*word);
        if (const json* usage = member(v, "usage"))
            usage_.read(*usage);
        // Tests whether the reply has shown any usage, not just this event: a first delta without
        // its own usage must still pass on the counts from message_start.
        if (usage_.seen())
            delta.usage = usage_.take_added();
        return delta;
    }
    if (*name == "message_stop")
        return event::MessageStop{};
    if (*name == "content_block_start") {
        const json& block_json = object_at(v, "content_block");
        return event::ContentBlockStart{index(), optional_string_at(block_json, "id"),
                                        optional_string_at(block_json, "name"), string_at(block_json, "type", "text")};
    }
    if (*name == "content_block_delta") {
        const json& delta = object_at(v, "delta");
        std::string type = string_at(delta, "type");
        if (type == "text_delta")
            return event::TextDelta{index(), string_at(delta, "text")};
        if (type == "input_json_delta")
            return event::InputJsonDelta{index(), string_at(delta, "partial_json")};
        if (type == "thinking_delta")
            return event::ThinkingDelta{index(), string_at(delta, "thinking")};
        // Other delta types, such as signature_delta, produce no event.
        return std::nullopt;
    }
    if (*name == "content_block_stop")
        return event::ContentBlockStop{index()};
    // Unknown event names are skipped, so a new kind of event does not fail the reply.
    return std::nullopt;
}

namespace {

// Both parameters are taken by value, so they live in the coroutine frame for as long as the
// reader runs.
asio::awaitable<void> read_sse(http::Transfer transfer, StreamSender sender) {
    BodyReader body(transfer, sender);
    if (!co_await body.open())
        co_return;
    StreamReader reader;
    // Either flag holds back the final error: after MessageStop the reply is whole, and after an
    // Error the receiver has already been told. They live outside the lambda because a reply spans
    // many calls of feed.
    bool stopped = false;
    bool errored = false;
    auto feed = [&](std::string_view text, std::vector<StreamEvent>& ready) {
        return reader.feed(text, [&](StreamEvent&& ev) {
            stopped = stopped || std::holds_alternative<event::MessageStop>(ev);
            errored = errored || std::holds_alternative<event::Error>(ev);
            ready.push_back(std::move(ev));
        });
    };
    if (!co_await pump_events(body, sender, feed, never))
        co_return;
    // A reply cut off before its end marker is not a complete reply.
    if (!stopped && !errored) {
        std::string message = "stream ended before message_stop";
        co_await sender.send_error(std::move(message));
    }
}

}  // namespace

CompletionStream spawn_sse(asio::any_io_executor executor, http::Transfer transfer) {
    return spawn_reader(std::move(executor), std::move(transfer), read_sse);
}

// A credential failure is returned from here, before a request is started. A bad HTTP status shows
// up later, as an Error event in the returned stream.
asio::awaitable<Result<CompletionStream>> Anthropic::complete(CompletionRequest request) const {
    std::string model = request.model.empty() ? model_ : request.model;
    // A budget in the request's options takes precedence over the builder's.
    std::optional<std::uint32_t> thinking = request.options.get<std::uint32_t>("thinking_budget");
    if (!thinking)
        thinking = thinking_budget_;
    // The API version travels as a header below, so the body gets none.
    json body = build_anthropic_body(model, request, thinking, std::nullopt);
    MIVO_CO_TRY(Credential credential, co_await credential_for(auth_, ApiKeyStyle::Header, "x-api-key"));
    std::vector<http::Header> headers = {
        {"anthropic-version", "2023-06-01"},
        {"anthropic-beta", "interleaved-thinking-2025-04-14,token-efficient-tools-2025-02-19"},
        {"content-type", "application/json"},
        {credential.name, credential.value},
    };
    co_return start_stream(client_, base_url_ + "/v1/messages", std::move(headers), headers_, body,
                           co_await asio::this_coro::executor, read_sse);
}

}  // namespace quarle_provider::anthropic
