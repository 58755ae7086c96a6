/*
 * Turns a completion request into one streamed Gemini call and the streamed reply back into the
 * common stream events. The builder checks the settings and makes the client; complete() picks the
 * model, builds the JSON body, gets the credential and starts a reader task that goes on after it
 * has returned. That task cuts the body into lines and folds them into events through one
 * ChunkReader, whose counts and block index last for the whole reply. Tool calls make a round
 * trip: the server's call id and thought signature are packed into the tool-use id here and
 * unpacked when that id comes back in a later request.
 */
#include "quarle_provider/gemini.hpp"

#include <map>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "quarle_provider/event_stream.hpp"

namespace quarle_provider::gemini {

namespace asio = boost::asio;
namespace http = platform::http;
using nlohmann::json;
using namespace quarle_types;
using namespace detail;


Result<Gemini> GeminiBuilder::build() {
    // Either source is enough. When both are set the provider wins, because complete() replaces
    // the key's header with the provider's credential.
    if (!api_key_ && !auth_provider_)
        return mivo::fail(QuarleError::authentication(
            "No API key provided. Set GOOGLE_API_KEY or GEMINI_API_KEY or use .api_key()"));
    MIVO_TRY(http::Client client, client_or_default(client_));
    // The key is empty only when a provider is set, and then it is not sent: complete() either
    // takes the provider's credential or fails.
    return Gemini(api_key_.value_or(""), base_url_.value_or(std::string(kDefaultBaseUrl)),
                  model_.value_or(std::string(kDefaultModel)), headers_, auth_provider_, std::move(client));
}

// The counter is held by shared_ptr so that each reader task can keep its own reference and go on
// numbering calls even if this object is gone.
Gemini::Gemini(std::string api_key, std::string base_url, std::string model, std::vector<http::Header> headers,
               std::shared_ptr<AuthProvider> source, http::Client client)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      model_(std::move(model)),
      headers_(std::move(headers)),
      source_(std::move(source)),
      client_(std::move(client)),
      tool_call_counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// The match is on any part of the name, so a prefix or suffix does no harm:
// "models/gemini-1.5-pro-latest" gives 2,000,000. A name that matches nothing gets 1,000,000.
std::uint32_t Gemini::context_window(std::string_view model) const {
    auto has = [&](std::string_view part) { return model.find(part) != std::string_view::npos; };
    if (has("gemini-3.1"))
        return 2'000'000;
    if (has("gemini-3.0") || has("gemini-2.0"))
        return 1'000'000;
    if (has("gemini-1.5-pro"))
        return 2'000'000;
    return 1'000'000;
}

// Inline data wins when both data and a URL are given. With neither there is nothing to send, and
// build_body leaves the block out.
std::optional<json> gemini_media_part(const std::optional<std::string>& media_type, const std::optional<std::string>& data,
                                      const std::optional<std::string>& url) {
    std::string type = media_type.value_or("application/octet-stream");
    if (data)
        return json{{"inlineData", json{{"mimeType", type}, {"data", *data}}}};
    if (url)
        return json{{"fileData", json{{"mimeType", type}, {"fileUri", *url}}}};
    return std::nullopt;
}

// Works byte by byte, so "a/b?c" becomes "a%2Fb%3Fc" and a two-byte UTF-8 character becomes two
// escapes. The loop variable must be unsigned: a byte above 0x7F held in a signed char would not
// format as two hex digits.
std::string encode_path_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved)
            out.push_back(char(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

namespace {

// Splits at "::" into at most three pieces; the third keeps any further "::".
std::vector<std::string_view> split_id(std::string_view id) {
    std::vector<std::string_view> pieces;
    // "gemini-tool-4::srv::sig" gives "gemini-tool-4", "srv" and "sig". An empty middle piece is
    // kept: "gemini-tool-4::::sig" still gives three. The pieces are views, so the id must outlive
    // them.
    while (pieces.size() < 2) {
        std::size_t at = id.find("::");
        if (at == std::string_view::npos)
            break;
        pieces.push_back(id.substr(0, at));
        id = id.substr(at + 2);
    }
    pieces.push_back(id);
    return pieces;
}

// Undoes the id packing of ChunkReader::handle_part. Only an id of three pieces carries a
// signature; a plain one such as "gemini-tool-4" is sent as name and arguments alone.
json function_call_part(const ToolUseBlock& use) {
    auto pieces = split_id(use.id);
    json call{{"name", use.name}, {"args", call_arguments(use)}};
    if (pieces.size() == 3) {
        call["id"] = std::string(pieces[1]);
        return json{{"functionCall", std::move(call)}, {"thoughtSignature", std::string(pieces[2])}};
    }
    return json{{"functionCall", std::move(call)}};
}

// The response is matched to its call by function name, while the block knows only the tool-use
// id, hence the lookup. An id with no known call is used as the name itself.
json function_response_part(const ToolResultBlock& result, const std::map<std::string, std::string>& names) {
    auto it = names.find(result.tool_use_id);
    std::string name = it == names.end() ? result.tool_use_id : it->second;
    std::string text;
    if (result.content.is_text()) {
        text = result.content.text();
    } else {
        // A flag, not a test for empty text, decides on the newline, so an empty first block still
        // counts: "" and "b" join to "\nb". Blocks other than text are left out.
        bool first = true;
        for (const ContentBlock& b : result.content.blocks()) {
            if (const auto* t = b.get_if<TextBlock>()) {
                if (!first)
                    text += '\n';
                text += t->text;
                first = false;
            }
        }
    }
    return json{{"functionResponse", json{{"name", std::move(name)}, {"response", json{{"content", std::move(text)}}}}}};
}

}  // namespace

json Gemini::build_body(const CompletionRequest& request) {
    // Gathered over all messages before any is converted, so that each result finds its call's
    // name. If an id occurs twice, the later name stands.
    std::map<std::string, std::string> names;
    for (const Message& m : request.messages)
        if (!m.content.is_text())
            for (const ContentBlock& b : m.content.blocks())
                if (const auto* use = b.get_if<ToolUseBlock>())
                    names[use->id] = use->name;

    json contents = json::array();
    for (const Message& m : request.messages) {
        // System-role messages are not part of the contents; the system instruction below comes
        // from request.system alone.
        if (m.role == Role::System)
            continue;
        bool user = m.role == Role::User;
        json parts = json::array();
        if (m.content.is_text()) {
            parts.push_back(json{{"text", m.content.text()}});
        } else {
            // Media and tool results are taken only from user messages and tool calls only from
            // the others. A block that fits no branch adds no part.
            for (const ContentBlock& b : m.content.blocks()) {
                if (const auto* t = b.get_if<TextBlock>()) {
                    parts.push_back(json{{"text", t->text}});
                } else if (const auto* img = b.get_if<ImageBlock>(); img && user) {
                    if (auto part = gemini_media_part(img->source.media_type, img->source.data, img->source.url))
                        parts.push_back(std::move(*part));
                } else if (const auto* doc = b.get_if<DocumentBlock>(); doc && user) {
                    if (auto part = gemini_media_part(doc->source.media_type, doc->source.data, doc->source.url))
                        parts.push_back(std::move(*part));
                } else if (const auto* use = b.get_if<ToolUseBlock>(); use && !user) {
                    parts.push_back(function_call_part(*use));
                } else if (const auto* result = b.get_if<ToolResultBlock>(); result && user) {
                    parts.push_back(function_response_part(*result, names));
                }
            }
            // A block message can lose all its blocks above, for example an image with neither
            // data nor URL. It is skipped so that no entry goes out with an empty parts list.
            if (parts.empty())
                continue;
        }
        contents.push_back(json{{"role", user ? "user" : "model"}, {"parts", std::move(parts)}});
    }

    json config{{"maxOutputTokens", request.max_tokens}};
    if (request.temperature)
        config["temperature"] = widened(*request.temperature);
    if (!request.stop_sequences.empty())
        config["stopSequences"] = request.stop_sequences;
    if (auto budget = request.options.get<std::int32_t>("thinking_budget"))
        config["thinkingConfig"] = json{{"thinkingBudget", *budget}};

    json body = json::object();
    body["contents"] = std::move(contents);
    body["generationConfig"] = std::move(config);
    if (request.system)
        body["systemInstruction"] = json{{"parts", json::array({json{{"text", *request.system}}})}};
    if (!request.tools.empty()) {
        json declarations = json::array();
        for (const ToolDefinition& t : request.tools)
            declarations.push_back(json{{"name", t.name}, {"description", t.description}, {"parameters", t.input_schema}});
        body["tools"] = json::array({json{{"functionDeclarations", std::move(declarations)}}});
    }
    json safety = json::array();
    for (const char* category : {"HARM_CATEGORY_HARASSMENT", "HARM_CATEGORY_HATE_SPEECH", "HARM_CATEGORY_SEXUALLY_EXPLICIT",
                                 "HARM_CATEGORY_DANGEROUS_CONTENT"})
        safety.push_back(json{{"category", category}, {"threshold", "BLOCK_ONLY_HIGH"}});
    body["safetySettings"] = std::move(safety);
    return body;
}

namespace {

// The state of one reply between its lines. Each text part and each function call becomes a
// complete block of its own (start, delta, stop) and uses up one index, so no block stays open
// from one line to the next and the end of the body needs no closing of blocks.
class ChunkReader {
public:
    explicit ChunkReader(std::shared_ptr<std::atomic<std::uint64_t>> counter) : counter_(std::move(counter)) {}

    void line(std::string_view text, std::vector<StreamEvent>& out) {
        // Only "data: " lines carry chunks; blank lines and other event-stream fields are passed
        // over.
        if (text.size() < 6 || !starts_with(text, "data: "))
            return;
        std::string_view payload = platform::text::trim(text.substr(6));
        if (payload.empty())
            return;
        auto parsed = platform::json::parse(payload);
        if (!parsed.has_value()) {
            out.push_back(unreadable_event(payload));
            return;
        }
        if (!parsed->is_object())
            return;
        const json& v = *parsed;
        // Read before the candidates, so that a finish reason in the same chunk is reported with
        // this chunk's counts.
        if (const json* meta = member(v, "usageMetadata"); meta && meta->is_object()) {
            update(*meta, "promptTokenCount", prompt_);
            update(*meta, "candidatesTokenCount", candidates_);
            update(*meta, "cachedContentTokenCount", cached_);
        }
        const json* candidates = member(v, "candidates");
        if (!candidates || !candidates->is_array())
            return;
        for (const json& candidate : *candidates) {
            if (!candidate.is_object())
                continue;
            const json* content = member(candidate, "content");
            const json* parts = content ? member(*content, "parts") : nullptr;
            if (parts && parts->is_array())
                for (const json& part : *parts)
                    if (part.is_object())
                        handle_part(part, out);
            // Comes after the parts of this candidate, so a call in the same chunk is already
            // noted. The flag is kept across chunks as well: a call in an earlier chunk still
            // gives ToolUse when the finish reason arrives later without one.
            if (auto reason = optional_string_at(candidate, "finishReason")) {
                StopReason stop = function_call_seen_       ? StopReason::ToolUse
                                  : *reason == "MAX_TOKENS" ? StopReason::MaxTokens
                                                            : StopReason::EndTurn;
                Usage usage;
                usage.input_tokens = prompt_;
                usage.output_tokens = candidates_;
                usage.provider_usage = stream::cache_provider_usage(cached_, 0);
                out.push_back(event::MessageDelta{stop, std::move(usage)});
            }
        }
    }

private:
    // Replaces the count instead of adding to it: 10 and then 25 leaves 25. A missing or
    // unreadable count keeps the last value.
    static void update(const json& meta, std::string_view key, std::uint64_t& count) {
        if (const json* v = member(meta, key))
            if (auto n = stream::read_count(*v))
                count = *n;
    }

    // A part with both text and a call yields two blocks, text first. The index moves on after
    // each block, so the two never share one.
    void handle_part(const json& part, std::vector<StreamEvent>& out) {
        if (const json* text = member(part, "text"); text && text->is_string()) {
            out.push_back(event::ContentBlockStart{index_, std::nullopt, std::nullopt, "text"});
            out.push_back(event::TextDelta{index_, text->get<std::string>()});
            out.push_back(event::ContentBlockStop{index_});
            ++index_;
        }
        const json* call = member(part, "functionCall");
        if (!call)
            return;
        function_call_seen_ = true;
        // A call that is not an object still yields a tool block, with an empty name and "{}" as
        // its arguments.
        std::string name = call->is_object() ? string_at(*call, "name") : std::string();
        const json* args = call->is_object() ? member(*call, "args") : nullptr;
        std::string arguments = platform::json::dump(args ? *args : json::object());
        std::string signature = string_at(part, "thoughtSignature");
        std::string server_id = call->is_object() ? string_at(*call, "id") : std::string();
        // Atomic, because replies read at the same time share the counter. Distinct numbers keep
        // the ids distinct across replies, and build_body relies on that when it maps ids to
        // names.
        std::uint64_t n = counter_->fetch_add(1);
        // The signature has no field of its own in the events, so it travels inside the id: number
        // 4, server id "srv" and signature "sig" give "gemini-tool-4::srv::sig". The signature
        // goes last because split_id leaves any further "::" in the third piece.
        std::string id = signature.empty() ? fmt::format("gemini-tool-{}", n)
                                           : fmt::format("gemini-tool-{}::{}::{}", n, server_id, signature);
        out.push_back(event::ContentBlockStart{index_, std::move(id), std::move(name), "tool_use"});
        out.push_back(event::InputJsonDelta{index_, std::move(arguments)});
        out.push_back(event::ContentBlockStop{index_});
        ++index_;
    }

    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
    std::size_t index_ = 0;
    std::uint64_t prompt_ = 0;
    std::uint64_t candidates_ = 0;
    std::uint64_t cached_ = 0;
    bool function_call_seen_ = false;
};

// The transfer and sender are taken by value so that they live in the coroutine's frame:
// BodyReader holds references to both for as long as the task runs.
asio::awaitable<void> read_chunks(http::Transfer transfer, StreamSender sender,
                                  std::shared_ptr<std::atomic<std::uint64_t>> counter) {
    BodyReader body(transfer, sender);
    if (!co_await body.open())
        co_return;
    // Sent only once a 2xx head has come, so a refused request shows an error and no message
    // start.
    StreamEvent start(std::in_place_type<event::MessageStart>);
    if (!co_await sender.send(std::move(start)))
        co_return;
    // Both readers are declared outside the feed function because their state must last from one
    // piece of the body to the next.
    LineReader lines;
    ChunkReader reader(std::move(counter));
    auto feed = [&](std::string_view text, std::vector<StreamEvent>& ready) {
        return lines.feed(text, [&](std::string_view line) { reader.line(line, ready); });
    };
    // False means that an error was already sent or the receiver is gone, so no stop event may
    // follow.
    if (!co_await pump_events(body, sender, feed, never))
        co_return;
    // This format has no end marker: the end of the body ends the reply.
    StreamEvent stop(std::in_place_type<event::MessageStop>);
    co_await sender.send(std::move(stop));
}

}  // namespace

asio::awaitable<Result<CompletionStream>> Gemini::complete(CompletionRequest request) const {
    std::string model = request.model.empty() ? model_ : request.model;
    json body = build_body(request);
    // One path segment: a model name can never reach another route or the query.
    std::string url = fmt::format("{}/models/{}:streamGenerateContent?alt=sse", base_url_, encode_path_segment(model));
    // The provider's credential replaces the whole pair, header name included, so it need not be
    // an API key. The provider is asked on every call.
    Credential credential{"x-goog-api-key", api_key_};
    if (source_) {
        auto got = co_await source_->get_credentials();
        if (!got.has_value())
            co_return mivo::fail(std::move(got).error());
        credential = std::move(got).value();
    }
    std::vector<http::Header> headers = {{credential.name, credential.value}, {"content-type", "application/json"}};
    // A plain function that calls the coroutine, not a coroutine itself. The closure is gone soon
    // after the task is spawned, and a coroutine lambda would then read its captured counter
    // through a dangling closure; this way the counter is copied into the frame of read_chunks.
    auto reader = [counter = tool_call_counter_](http::Transfer transfer, StreamSender sender) {
        return read_chunks(std::move(transfer), std::move(sender), counter);
    };
    // The reader task runs on the caller's executor. The builder's headers go after the two set
    // here.
    co_return start_stream(client_, std::move(url), std::move(headers), headers_, body,
                           co_await asio::this_coro::executor, reader);
}

}  // namespace quarle_provider::gemini
