/*
 * Turns one completion request into one Ollama chat call and folds the reply into stream events.
 * complete() builds and dumps the body, opens a stream and spawns stream_reply, which runs
 * attempt() once, or twice when the first answer is empty. attempt() cuts the body into lines and
 * passes them to Turn::feed, which gives text deltas at once and holds back tool calls;
 * Turn::finish then closes the blocks and sends calls, stop reason and usage. The reply task
 * shares the State with the provider, so the address, client and call counter outlive a provider
 * dropped in mid-reply.
 */
#include "agent_core/ollama_provider/ollama_provider.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent_core/tool_calls/tool_calls.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/race.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/url.hpp"

namespace agent_core::ollama_provider {

namespace asio = boost::asio;
namespace http = platform::http;
using agent_types::AgentError;
using nlohmann::json;
using namespace quarle_types;

namespace {

// Sent when the wait for the head or for a piece of the body runs out, whichever side noticed the
// timeout. The tests compare these three texts word for word.
constexpr std::string_view kStoppedResponding =
    "The local model stopped responding. This computer may be low on memory or too slow for this model. Close other "
    "apps, pick a smaller model, or switch to a cloud model.";
constexpr std::string_view kNoAnswer =
    "The local model didn't give an answer, even after a retry. It may be too small for this task, or this computer "
    "may be low on memory. Try a larger model, close other apps, or switch to a cloud model.";
constexpr std::string_view kUnrunnableCall =
    "The local model tried to use a coding tool but wrote the request in a form that couldn't run, so the run was "
    "stopped. Small models often can't \u2014 try a larger one, such as Qwen2.5 Coder 7B.";

// Null for a missing key and for anything that is not an object, so lookups can be chained on
// unchecked server JSON without an exception.
const json* at(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing or unreadable count becomes 0 rather than failing the reply: -1 and 3.5 both give 0.
std::uint64_t count_of(const json& object, std::string_view key) {
    const json* v = at(object, key);
    return v ? stream::read_count(*v).value_or(0) : 0;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A tool call the model wrote as text in a form nothing could read.
bool looks_like_attempted_call(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    // These markers count anywhere in the text, since models often write a sentence before the
    // call.
    if (contains(text, "```tool_call") || contains(text, "[tool_call") || contains(text, "<tool_call>") ||
        contains(text, "<function="))
        return true;
    // Bare JSON counts only at the start of the text and with both a name and an arguments key, so
    // an answer that merely shows some JSON further down is not taken for a failed call.
    const bool opens = text.starts_with("{") || text.starts_with("```");
    return opens && contains(text, "\"name\"") && (contains(text, "\"arguments\"") || contains(text, "\"parameters\""));
}

// Accepts arguments as a JSON value or as a string that holds JSON: "{\"path\":\"a\"}" becomes an
// object. Missing arguments and a string that does not parse both become null, so the call itself
// is kept.
json arguments_of(const json* value) {
    if (!value || value->is_null()) return nullptr;
    if (value->is_string()) {
        auto parsed = platform::json::parse(value->get_ref<const std::string&>());
        return parsed.has_value() ? std::move(*parsed) : json(nullptr);
    }
    return *value;
}

// Joins the text blocks with line feeds and leaves out blocks of other kinds.
std::string result_text(const ToolResultContent& content) {
    if (content.is_text()) return content.text();
    std::string out;
    // A flag rather than a test for empty output, so that an empty first block still gets its
    // separator: "" and "x" give "\nx".
    bool first = true;
    for (const ContentBlock& b : content.blocks())
        if (const auto* t = b.get_if<TextBlock>()) {
            if (!first) out += '\n';
            out += t->text;
            first = false;
        }
    return out;
}

// Appends the messages that m becomes, which may be none or several. `names` maps tool-use ids to
// tool names and is filled by assistant messages, so messages have to be added in conversation
// order for later results to find their tool.
void add_message(const Message& m, std::map<std::string, std::string, std::less<>>& names, json& out) {
    switch (m.role) {
        case Role::System:
            out.push_back(json{{"content", m.get_all_text()}, {"role", "system"}});
            return;
        case Role::Assistant: {
            std::string text;
            json calls = json::array();
            for (const ContentBlock& b : m.content_blocks()) {
                if (const auto* t = b.get_if<TextBlock>()) {
                    text += t->text;
                } else if (const auto* tu = b.get_if<ToolUseBlock>()) {
                    // Tool results carry only the id, while the body names the tool. If an id is
                    // used twice, the later name wins.
                    names.insert_or_assign(tu->id, tu->name);
                    calls.push_back(json{{"function", json{{"arguments", call_arguments(*tu)}, {"name", tu->name}}}});
                }
            }
            // An assistant message with neither text nor calls, such as one that holds only
            // thinking, is left out.
            if (text.empty() && calls.empty()) return;
            json message{{"content", std::move(text)}, {"role", "assistant"}};
            if (!calls.empty()) message["tool_calls"] = std::move(calls);
            out.push_back(std::move(message));
            return;
        }
        case Role::User:
            break;
    }
    std::string text;
    json images = json::array();
    // Results go first, each as a message of its own, so they directly follow the assistant
    // message with their calls even when the user text stands before them in the block list.
    for (const ContentBlock& b : m.content_blocks()) {
        if (const auto* tr = b.get_if<ToolResultBlock>()) {
            auto name = names.find(tr->tool_use_id);
            // A result whose id no earlier assistant message introduced is still sent, with an
            // empty tool name.
            out.push_back(json{{"content", result_text(tr->content)},
                               {"role", "tool"},
                               {"tool_name", name == names.end() ? std::string() : name->second}});
        }
    }
    for (const ContentBlock& b : m.content_blocks()) {
        if (const auto* t = b.get_if<TextBlock>()) {
            if (!text.empty()) text += "\n\n";
            text += t->text;
        } else if (const auto* img = b.get_if<ImageBlock>(); img && img->source.data) {
            // Only images with inline data are sent; one given by URL alone is skipped.
            images.push_back(*img->source.data);
        }
    }
    if (text.empty() && images.empty()) return;
    json message{{"content", std::move(text)}, {"role", "user"}};
    if (!images.empty()) message["images"] = std::move(images);
    out.push_back(std::move(message));
}

}  // namespace

mivo::Result<std::string, AgentError> loopback_base(std::string_view address) {
    auto refuse = [&](std::string_view reason) {
        return mivo::fail(AgentError::security_violation(
            fmt::format("the local model address {} {}", json(std::string(address)).dump(), reason)));
    };
    auto url = platform::url::parse(platform::text::trim(address));
    if (!url.has_value()) return refuse("is not a valid URL");
    if (url->scheme != "http") return refuse("must use http");
    if (url->host.empty()) return refuse("has no host");
    if (url->host != "localhost" && url->host != "127.0.0.1" && url->host != "[::1]")
        return refuse("must be on this machine (localhost, 127.0.0.1 or ::1)");
    std::string base = "http://" + url->host;
    if (url->port) base += fmt::format(":{}", *url->port);
    return base;
}

json build_body(const CompletionRequest& request, std::uint32_t num_ctx, const std::optional<std::string>& keep_alive) {
    json messages = json::array();
    // A blank system prompt is skipped, but one with text is sent untrimmed. It goes before the
    // history, and system messages inside the history keep their own places.
    if (request.system && !platform::text::trim(*request.system).empty())
        messages.push_back(json{{"content", *request.system}, {"role", "system"}});
    // Lives for the whole loop, because a tool result refers to a call in an earlier message.
    std::map<std::string, std::string, std::less<>> names;
    for (const Message& m : request.messages) add_message(m, names, messages);

    json options{{"num_ctx", num_ctx}, {"num_predict", request.max_tokens}};
    if (request.temperature) {
        const double t = double(*request.temperature);
        // NaN and infinity have no JSON number, so null is written for them.
        options["temperature"] = std::isfinite(t) ? json(t) : json(nullptr);
    }
    json body{{"messages", std::move(messages)},
              {"model", request.model},
              {"options", std::move(options)},
              {"stream", true}};
    if (keep_alive) body["keep_alive"] = *keep_alive;
    // With no tools the key is left out altogether instead of being sent as an empty list.
    if (!request.tools.empty()) {
        json tools = json::array();
        for (const ToolDefinition& t : request.tools)
            tools.push_back(json{
                {"function", json{{"description", t.description}, {"name", t.name}, {"parameters", t.input_schema}}},
                {"type", "function"}});
        body["tools"] = std::move(tools);
    }
    return body;
}

// fetch_add returns the value before the increment, so a fresh counter gives call_1. Being atomic,
// it gives replies running side by side different numbers.
std::string Turn::next_id() { return fmt::format("call_{}", next_call_.fetch_add(1) + 1); }

// Takes one line, with or without its line feed. Blank and unparsable lines give no events and
// change nothing. Text is returned at once; tool calls are only stored, and finish() sends them.
std::vector<StreamEvent> Turn::feed(std::string_view line) {
    std::vector<StreamEvent> out;
    auto parsed = platform::json::parse(trim_ascii(line));
    if (!parsed.has_value()) return out;
    const json& v = *parsed;
    // An error ends the handling of its line, so a message or done flag beside it is ignored.
    if (const json* error = at(v, "error"); error && error->is_string()) {
        out.push_back(event::Error{error->get<std::string>()});
        return out;
    }
    const json* message = at(v, "message");
    if (message) {
        if (const json* content = at(*message, "content");
            content && content->is_string() && !content->get_ref<const std::string&>().empty()) {
            // The text block is opened by the first non-empty piece, always as block 0. A reply
            // without text therefore has no text block to close.
            if (!text_started_) {
                text_started_ = true;
                out.push_back(event::ContentBlockStart{0, std::nullopt, std::nullopt, "text"});
            }
            // Kept as well as sent, since finish() searches the whole text for calls written as
            // prose.
            text_ += content->get_ref<const std::string&>();
            out.push_back(event::TextDelta{0, content->get<std::string>()});
        }
        if (const json* calls = at(*message, "tool_calls"); calls && calls->is_array()) {
            for (const json& call : *calls) {
                const json* function = at(call, "function");
                const json* name = function ? at(*function, "name") : nullptr;
                // Checked before an id is drawn, so a call without a name uses up no number.
                if (!name || !name->is_string()) continue;
                const json* id = at(call, "id");
                calls_.push_back(Call{id && id->is_string() ? id->get<std::string>() : next_id(), name->get<std::string>(),
                                      arguments_of(at(*function, "arguments"))});
            }
        }
    }
    // Only a boolean true marks the reply as complete; finish() treats a reply without it as cut
    // off.
    if (const json* done = at(v, "done"); done && done->is_boolean() && done->get<bool>()) {
        done_ = true;
        const json* reason = at(v, "done_reason");
        done_reason_ = reason && reason->is_string() ? std::optional(reason->get<std::string>()) : std::nullopt;
        prompt_eval_count_ = count_of(v, "prompt_eval_count");
        eval_count_ = count_of(v, "eval_count");
    }
    return out;
}

// Gives the events that end the reply: the text block's stop, the tool blocks, the message delta
// and the message stop, or a single Error in their place. Call it once, after the last feed(),
// because the recovered calls are added to calls_.
std::vector<StreamEvent> Turn::finish(const std::set<std::string, std::less<>>& offered) {
    std::vector<StreamEvent> out;
    auto fail = [&](std::string_view text) {
        out.push_back(event::Error{std::string(text)});
        return std::move(out);
    };
    // Tested first, so a reply that was cut off never hands on the calls collected so far.
    if (!done_) return fail("the Ollama response ended early");
    // The text is searched only when the server reported no calls of its own. Those are passed on
    // whatever their name; recovered ones must name an offered tool.
    if (calls_.empty()) {
        if (!text_.empty()) {
            auto is_tool = [&](std::string_view name) { return offered.contains(name); };
            for (auto& found : tool_calls::extract_tool_calls(text_, is_tool)) {
                auto repaired = tool_calls::repair_tool_call(std::move(found.name), std::move(found.arguments));
                // Looked up again because the repair step hands back a name of its own. The id is
                // drawn only once the call is accepted.
                if (offered.contains(repaired.name))
                    calls_.push_back(Call{next_id(), std::move(repaired.name), std::move(repaired.arguments)});
            }
        }
        if (calls_.empty()) {
            if (trim_ascii(text_).empty()) return fail(kNoAnswer);
            // Applies only when tools were offered; without them, JSON of this shape is an
            // ordinary answer.
            if (!offered.empty() && looks_like_attempted_call(text_)) return fail(kUnrunnableCall);
        }
    }
    if (text_started_) out.push_back(event::ContentBlockStop{0});
    std::size_t index = 0;
    for (Call& call : calls_) {
        // Raised before use: tool blocks count from 1, and 0 stays with the text even when there
        // is none.
        ++index;
        out.push_back(event::ContentBlockStart{index, call.id, call.name, "tool_use"});
        out.push_back(event::InputJsonDelta{index, platform::json::dump(call.arguments)});
        out.push_back(event::ContentBlockStop{index});
    }
    // Calls outrank the server's reason: a reply with calls that ended with "length" is still
    // ToolUse.
    const StopReason reason = !calls_.empty()          ? StopReason::ToolUse
                              : done_reason_ == "length" ? StopReason::MaxTokens
                                                         : StopReason::EndTurn;
    Usage usage;
    usage.input_tokens = prompt_eval_count_;
    usage.output_tokens = eval_count_;
    usage.total_tokens = prompt_eval_count_ + eval_count_;
    out.push_back(event::MessageDelta{reason, std::move(usage)});
    out.push_back(event::MessageStop{});
    return out;
}

// Held through a shared pointer by the provider and by each running reply. The counter sits here
// so that all replies of one provider draw from the same sequence.
struct OllamaProvider::State {
    State(std::string base, http::Client client, OllamaLimits limits)
        : base(std::move(base)), client(std::move(client)), limits(limits) {}
    std::string base;
    http::Client client;
    OllamaLimits limits;
    std::atomic<std::uint64_t> calls{0};
};

namespace {

// Owns all that a reply needs, because the detached task can outlive both the request and the
// provider.
struct Task {
    std::shared_ptr<OllamaProvider::State> state;
    std::string model;
    std::string body;
    std::set<std::string, std::less<>> offered;
};

// Retry means that the receiver has seen nothing of this attempt but the MessageStart.
enum class Attempt { Ended, Retry };

// False as soon as one send fails; the remaining events are then dropped.
asio::awaitable<bool> send_all(StreamSender& sender, std::vector<StreamEvent> events) {
    for (StreamEvent& ev : events)
        if (!co_await sender.send(std::move(ev))) co_return false;
    co_return true;
}

// Runs one POST and its reply to the end. `started` belongs to the caller and spans both attempts,
// which keeps MessageStart to one per stream; `first` allows the Retry result.
asio::awaitable<Attempt> attempt(const Task& task, StreamSender& sender, bool& started, bool first) {
    const OllamaLimits& limits = task.state->limits;
    http::Request request;
    request.method = "POST";
    request.url = task.state->base + "/api/chat";
    request.headers = {{"content-type", "application/json"}};
    request.body = task.body;
    auto made = task.state->client.start(std::move(request));
    if (!made.has_value()) {
        std::string message = fmt::format("could not reach Ollama at {}: {}", task.state->base, http::error_text(made.error()));
        co_await sender.send_error(std::move(message));
        co_return Attempt::Ended;
    }
    http::Transfer transfer = std::move(*made);
    // A dropped stream aborts the transfer at once, before its head as well.
    sender.on_receiver_gone([abort = transfer.abort_handle()] { abort.abort(); });

    // Two layers come back: the outer one is empty when the time limit ran out, the inner one
    // holds the transfer's own head or error. A timeout in either layer gets the same message
    // below.
    auto head = co_await platform::runtime::with_timeout(transfer.head(), limits.head);
    if (sender.receiver_gone()) {
        if (head.has_value()) head->ignore();
        co_return Attempt::Ended;
    }
    if (!head.has_value() || (!head->has_value() && head->error().kind == http::HttpError::Kind::Timeout)) {
        std::string message(kStoppedResponding);
        co_await sender.send_error(std::move(message));
        co_return Attempt::Ended;
    }
    if (!head->has_value()) {
        std::string message =
            fmt::format("could not reach Ollama at {}: {}", task.state->base, http::error_text(head->error()));
        co_await sender.send_error(std::move(message));
        co_return Attempt::Ended;
    }
    const unsigned status = (*head)->status;
    // Reported before MessageStart, so a refused request yields an Error alone. The body is read
    // up to max_error_body and made valid UTF-8; if that read fails, the message ends after "HTTP
    // 404: ".
    if (status < 200 || status > 299) {
        auto body = co_await transfer.read_all(limits.max_error_body);
        std::string message =
            fmt::format("HTTP {}: {}", status, body.has_value() ? platform::text::lossy_utf8(*body) : std::string());
        co_await sender.send_error(std::move(message));
        co_return Attempt::Ended;
    }
    if (!started) {
        started = true;
        // A lost receiver is noticed at the next wait for a chunk.
        StreamEvent start(event::MessageStart{"", task.model});
        co_await sender.send(std::move(start));
    }

    // Fresh for each attempt, so nothing folded from an empty first answer reaches the second;
    // only the id counter is shared.
    Turn turn(task.state->calls);
    std::string buffer;
    // A piece that has arrived already is taken without a wait (a fast reply is read far ahead
    // of the folding). An empty buffer waits under the silence limit, which fails at once when
    // it is not positive; so does every kReadyInRow-th piece, which lets the other tasks on
    // this executor run even when the lines carry no event to send.
    constexpr int kReadyInRow = 16;
    int ready_in_row = 0;
    for (;;) {
        std::optional<std::string> ready;
        if (limits.chunk.count() > 0 && ready_in_row < kReadyInRow) ready = transfer.try_next_chunk();
        // After 16 ready pieces in a row the next one goes through the timed wait, which sets the
        // count back to 0. Finding nothing ready does the same.
        ready_in_row = ready ? ready_in_row + 1 : 0;
        if (ready) {
            if (sender.receiver_gone()) co_return Attempt::Ended;
            buffer += *ready;
        } else {
            auto chunk = co_await platform::runtime::with_timeout(transfer.next_chunk(), limits.chunk);
            if (sender.receiver_gone()) {
                // The run has stopped listening: what arrived is dropped unread.
                if (chunk.has_value()) chunk->ignore();
                co_return Attempt::Ended;
            }
            if (!chunk.has_value() || (!chunk->has_value() && chunk->error().kind == http::HttpError::Kind::Timeout)) {
                std::string message(kStoppedResponding);
                co_await sender.send_error(std::move(message));
                co_return Attempt::Ended;
            }
            if (!chunk->has_value()) {
                std::string message = http::error_text(chunk->error());
                co_await sender.send_error(std::move(message));
                co_return Attempt::Ended;
            }
            // An empty optional without an error is the regular end of the body.
            if (!**chunk) break;
            buffer += ***chunk;
        }
        std::size_t from = 0;
        // Only whole lines are folded. A piece may end inside a character or a JSON value; the
        // rest waits in the buffer for the next piece.
        for (std::size_t end; (end = buffer.find('\n', from)) != std::string::npos; from = end + 1) {
            // Sent from here rather than through send_all: one coroutine less per line.
            std::vector<StreamEvent> events = turn.feed(std::string_view(buffer).substr(from, end + 1 - from));
            for (StreamEvent& ev : events) {
                if (sender.try_send(ev)) continue;  // room in the queue: no coroutine
                if (!co_await sender.send(std::move(ev))) co_return Attempt::Ended;
            }
        }
        // Done once per piece and after the loop, since the views given to feed() point into this
        // buffer.
        buffer.erase(0, from);
        // What is left here is an unfinished line, so this bounds the memory a reply without line
        // feeds can take: 16 MiB by default, plus the last piece.
        if (buffer.size() > limits.max_line_bytes) {
            std::string message = "Ollama reply line too long";
            co_await sender.send_error(std::move(message));
            co_return Attempt::Ended;
        }
    }
    // The last line may come without a line feed and then still sits in the buffer; it is often
    // the one that carries "done".
    if (!buffer.empty() && !co_await send_all(sender, turn.feed(buffer))) co_return Attempt::Ended;
    // Asks again only after a complete reply with no text and no calls. Any text, even a lone line
    // feed, rules that out, as its delta has already been sent. On the second attempt `first` is
    // false and finish() reports the empty answer.
    if (first && turn.done() && !turn.text_started() && turn.call_count() == 0) co_return Attempt::Retry;
    co_await send_all(sender, turn.finish(task.offered));
    co_return Attempt::Ended;
}

// Takes the task and sender by value, so they live in this coroutine's frame and the references
// given to attempt() stay valid across its waits. The same body is sent both times.
asio::awaitable<void> stream_reply(Task task, StreamSender sender) {
    bool started = false;
    if (co_await attempt(task, sender, started, true) == Attempt::Retry) co_await attempt(task, sender, started, false);
}

}  // namespace

mivo::Result<std::shared_ptr<OllamaProvider>, AgentError> OllamaProvider::create(std::string_view address,
                                                                                 std::uint32_t num_ctx,
                                                                                 std::optional<std::string> keep_alive,
                                                                                 OllamaLimits limits) {
    // A refused address returns from here, before a client is built.
    MIVO_TRY(std::string base, loopback_base(address));
    http::ClientSettings settings;
    settings.connect_timeout = limits.connect;
    // The silence limit must not cut the head wait; the chunk limit is kept by the reply task.
    settings.silence_limit = std::max(limits.head, limits.chunk);
    auto client = http::Client::create(settings);
    if (!client.has_value())
        return mivo::fail(AgentError::internal(fmt::format("could not build the Ollama client: {}", http::error_text(client.error()))));
    auto state = std::make_shared<State>(std::move(base), std::move(*client), limits);
    return std::make_shared<OllamaProvider>(std::move(state), num_ctx, std::move(keep_alive));
}

ProviderCapabilities OllamaProvider::capabilities() const {
    return ProviderCapabilities{true, true, true, false, true, false};
}

// Returns the stream without waiting for the server. The body is dumped here, and the reply task
// runs on the caller's executor, so that executor has to keep running for events to arrive.
asio::awaitable<Result<CompletionStream>> OllamaProvider::complete(CompletionRequest request) const {
    Task task{state_, request.model, platform::json::dump(build_body(request, num_ctx_, keep_alive_)), {}};
    // The names decide in finish() which calls found in the text are accepted.
    for (const ToolDefinition& t : request.tools) task.offered.insert(t.name);
    auto [stream, sender] = CompletionStream::open();
    asio::co_spawn(co_await asio::this_coro::executor, stream_reply(std::move(task), std::move(sender)), asio::detached);
    co_return std::move(stream);
}

}  // namespace agent_core::ollama_provider
