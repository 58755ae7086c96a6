/*
 * Runs a local HTTP server that Codex calls as a Responses API, and forwards its requests to a
 * chat-completions model service. A request passes the token check in `route_of`, is translated
 * and sent by `responses`, and once the upstream answers 2xx a detached `pump` feeds the reply
 * back as server-sent events. The handle, the server's callbacks and the pumps share one `State`,
 * which can therefore outlive the handle; cancelling its `stop` token is what ends transfers still
 * running. Failures on the way are also left in the shared `FailureSlot`, where a later 2xx answer
 * erases them.
 */
#include "agent_core/codex/shim/server.hpp"

#include "agent_core/codex/shim/json_members.hpp"
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "agent_core/claude_agent/stall_watch.hpp"
#include "agent_core/codex/shim/request.hpp"
#include "agent_core/codex/shim/stream.hpp"
#include "agent_core/engine/request_budget.hpp"
#include "platform/http/client.hpp"
#include "platform/http/route_token.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "quarle_provider/event_stream.hpp"

namespace agent_core::codex::shim {

namespace asio = boost::asio;
namespace http = platform::http;
using claude_agent::StallWatch;
using claude_agent::relay::kLocalModelStalled;
using nlohmann::json;

namespace {

using codex::string_at;
constexpr std::size_t kRequestBodyLimit = claude_agent::relay::kBodyLimit;  // 64 MiB
constexpr std::size_t kErrorMessageChars = 2000;

http::ServerResponse json_response(unsigned status, const json& value) {
    return http::ServerResponse::text(status, "application/json", platform::json::dump(value));
}

// "500 Internal Server Error"
std::string status_line(unsigned status) {
    std::string_view reason = boost::beast::http::obsolete_reason(boost::beast::http::status(status));
    if (reason == "<unknown-status>") reason = "<unknown status code>";
    return fmt::format("{} {}", status, reason);
}

}  // namespace

// The newest failure replaces the one before. The mutex covers each access, as the slot is shared
// between request coroutines and the handle.
void FailureSlot::record(std::uint16_t status, std::string message, std::optional<std::string> code,
                         FailureOrigin origin) {
    std::lock_guard lock(mutex_);
    failure_ = UpstreamFailure{status, std::move(message), std::move(code), origin};
}

void FailureSlot::clear() {
    std::lock_guard lock(mutex_);
    failure_.reset();
}

// Hands over the failure and empties the slot in one locked step, so a failure is reported once: a
// second call gives nullopt unless something was recorded in between.
std::optional<UpstreamFailure> FailureSlot::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(failure_, std::nullopt);
}

// Gets a message and an optional code out of an error body whose shape varies between services.
// For {"error":{"message":"no quota","code":"quota"}} the first three candidates are null, so the
// result is "no quota" with the code "quota".
std::pair<std::string, std::optional<std::string>> upstream_error(std::string_view body, unsigned status) {
    std::optional<std::string> message, code;
    auto parsed = platform::json::parse(platform::text::lossy_utf8(body));
    if (parsed.has_value() && parsed->is_object()) {
        const json& v = *parsed;
        const json* error = v.contains("error") ? &v["error"] : nullptr;
        // The first string in this order wins. `error` is tried twice because it can be the
        // message itself or an object holding one.
        for (const std::string* candidate : {string_at(v, "user_message"), string_at(v, "message"),
                                             string_at(v, "error"), error ? string_at(*error, "message") : nullptr}) {
            if (candidate) {
                message = *candidate;
                break;
            }
        }
        if (const std::string* c = string_at(v, "code")) {
            code = *c;
        } else if (const std::string* inner = error ? string_at(*error, "code") : nullptr) {
            code = *inner;
        }
    }
    // Without a message in the JSON the body itself serves, cut to its first 2000 characters; a
    // blank body with status 503 becomes "HTTP 503".
    if (!message) {
        std::string trimmed(platform::text::take_chars(platform::text::trim(platform::text::lossy_utf8(body)),
                                                       kErrorMessageChars));
        message = trimmed.empty() ? fmt::format("HTTP {}", status) : std::move(trimmed);
    }
    return {std::move(*message), std::move(code)};
}

http::ServerResponse error_response(unsigned status, std::string_view message, std::string_view code,
                                    std::optional<unsigned> upstream_status) {
    json error = {{"code", code}, {"message", message}, {"type", "error"}};
    if (upstream_status) error["upstream_status"] = *upstream_status;
    return json_response(status, json{{"error", std::move(error)}});
}

// Adds one line to the debug log, best effort: on failure the entry is lost and the caller is not
// told. The lock makes the size check and the write one step among writers that also take it, so
// their entries do not mix and the cap holds.
void append_debug(const std::filesystem::path& path, std::string_view entry) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and 0600 keeps a newly
    // created log private to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::flock(fd, LOCK_EX) == 0) {
        struct stat st {};
        // Only a regular file of our own that is still below the cap grows.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            static_cast<std::uintmax_t>(st.st_size) + entry.size() + 1 <= kDebugLogLimit) {
            // The 1 in the size check stands for this newline. An entry that does not fit is left
            // out whole instead of being shortened.
            std::string line(entry);
            line += '\n';
            std::string_view rest = line;
            while (!rest.empty()) {
                const ssize_t n = ::write(fd, rest.data(), rest.size());
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
}

// One per shim, owned jointly through shared_ptr by the handle, the server's callbacks and the
// running coroutines, so a pump can finish after the handle is gone.
struct Shim::State {
    State(ShimConfig c, http::Client client)
        : config(std::move(c)), token(http::RouteToken::generate()), client(std::move(client)) {}
    ShimConfig config;
    http::RouteToken token;
    http::Client client;
    std::shared_ptr<FailureSlot> failures = std::make_shared<FailureSlot>();
    platform::runtime::CancellationToken stop;  // the handle's: ends upstream transfers

    void debug(std::string_view entry) const {
        if (config.debug_log) append_debug(*config.debug_log, entry);
    }
};

namespace {

using State = Shim::State;

// Sends encoded events as one chunk; false when Codex has gone.
asio::awaitable<bool> send_encoded(http::BodyStream& stream, std::string bytes) {
    // A read that completes no event yields no bytes; that is no sign that Codex left, and no
    // empty chunk is sent.
    if (bytes.empty()) co_return true;
    http::StreamChunk chunk{std::move(bytes)};
    auto sent = co_await stream.send(std::move(chunk));
    if (sent.has_value()) co_return true;
    sent.ignore();
    co_return false;
}

asio::awaitable<bool> send_events(http::BodyStream& stream, const Events& events) {
    std::string bytes = encode_sse(events);
    co_return co_await send_encoded(stream, std::move(bytes));
}

// The function calls of a finished reply under the ids the model gave them. A tool of Codex's
// "mcp__{server}__" form is known by its own name, as its server is called.
void remember_calls(const Events& events, engine::ModelCallIds& ids) {
    for (const json& e : events) {
        const std::string* type = string_at(e, "type");
        const json* item = codex::member(e, "item");
        // The done event is the one with the full arguments; the added event announces them as
        // empty.
        if (!type || *type != "response.output_item.done" || !item) continue;
        const std::string* kind = string_at(*item, "type");
        const std::string* name = string_at(*item, "name");
        const std::string* call_id = string_at(*item, "call_id");
        const std::string* arguments = string_at(*item, "arguments");
        if (!kind || *kind != "function_call" || !name || !call_id || !arguments) continue;
        auto parsed = platform::json::parse(*arguments);
        if (!parsed.has_value()) {
            parsed.ignore();
            continue;
        }
        std::string_view tool = *name;
        if (tool.starts_with("mcp__")) {
            // The search starts at 5 to pass the underscores of "mcp__" itself: in
            // "mcp__files__read" the next "__" is at 10, so 12 characters go and "read" is left.
            // Without a second "__" the name stays whole.
            const std::size_t cut = tool.find("__", 5);
            if (cut != std::string_view::npos) tool.remove_prefix(cut + 2);
        }
        ids.record(tool, *parsed, *call_id);
    }
}

// The end of a reply: `complete` when the upstream said it was ("[DONE]", or a finish reason
// before the body closed); a reply begun but not complete was cut, and fails.
Events finish_stream(Translator& translator, const State& state, bool complete) {
    // Tokens are counted before the outcome is judged, so a cut or empty reply counts as well.
    if (state.config.served) state.config.served->add(translator.input_tokens(), translator.output_tokens());
    // A body that closes after some text but without a finish reason lands here, so Codex gets
    // response.failed instead of half an answer that looks whole.
    if (!complete && translator.has_output()) {
        state.failures->record(502, std::string(kCutReply), "stream_error", FailureOrigin::Own);
        state.debug("! cut reply");
        return translator.fail(kCutReply, "stream_error");
    }
    if (translator.has_output()) {
        Events end = translator.finish();
        if (state.config.call_ids) remember_calls(end, *state.config.call_ids);
        return end;
    }
    // Reached when the translator has no output, even after a proper "[DONE]"; otherwise Codex
    // would take the reply for a successful empty answer.
    state.failures->record(502, std::string(kEmptyResponse), "empty_response", FailureOrigin::Own);
    state.debug("! empty response");
    return translator.fail(kEmptyResponse, "empty_response");
}

// Turns the upstream chat stream into Responses events until it ends, fails, stalls, the run
// stops the shim or Codex leaves.
asio::awaitable<void> pump(std::shared_ptr<State> state, http::Transfer transfer, http::BodyStream stream,
                           Translator translator, std::shared_ptr<StallWatch> watch,
                           platform::runtime::CancelRegistration on_stop, platform::runtime::CancellationToken gone,
                           platform::runtime::CancelRegistration on_gone) {
    const std::optional<StallLimits>& limits = state->config.stall;
    // The decoder and the reader live across reads, because a read can end in the middle of a
    // character or an event.
    platform::text::Utf8Decoder decoder;
    quarle_provider::EventReader reader;
    std::string text;
    // Everything one upstream read yields goes to Codex as one chunk: a chunk per event made the
    // body channel's per-chunk cost the shim's whole cost on streams of small deltas.
    std::string encoded;
    bool done = false;
    bool served = false;  // the reply's end was read: its tokens are in the served count
    // response.created goes out before the first body read. If Codex has already left, the loop is
    // skipped and the cleanup at the end still runs.
    bool open = co_await send_events(stream, translator.start());
    while (open && !done) {
        auto chunk = co_await transfer.next_chunk();
        if (!chunk.has_value()) {
            // An abort by the watch, by the stop token or by Codex leaving looks the same from the
            // read, so the flags tell them apart. A stall takes precedence: it is reported even if
            // the run was stopped meanwhile.
            if ((state->stop.is_cancelled() || gone.is_cancelled()) && !(watch && watch->fired())) {
                chunk.ignore();
                break;  // the run ended or Codex left: the stream ends without a closing event
            }
            Events failed;
            if (watch && watch->fired()) {
                chunk.ignore();
                state->failures->record(504, std::string(kLocalModelStalled), "stalled", FailureOrigin::Own);
                failed = translator.fail(kLocalModelStalled, "stalled");
            } else {
                std::string message =
                    fmt::format("the model stream was interrupted: {}", http::error_text(chunk.error()));
                state->failures->record(502, message, "stream_error", FailureOrigin::Own);
                failed = translator.fail(message, "stream_error");
            }
            co_await send_events(stream, failed);
            break;
        }
        if (!chunk->has_value()) {
            Events end = finish_stream(translator, *state, translator.has_finish_reason());
            // Awaited after the tokens were added and before the closing event, so Codex does not
            // see the end until this returns.
            if (state->config.priced) co_await state->config.priced();
            co_await send_events(stream, end);
            break;
        }
        if (watch) watch->pause();  // waiting for Codex is not the model's silence
        text.clear();
        decoder.feed_into(text, **chunk);
        const bool readable = reader.feed(text, [&](const std::vector<std::string>& lines) {
            for (const std::string& line : lines) {
                // Other fields of an event, such as "event:", are skipped. `done` is tested for
                // each line because one read can hold more data after the end.
                if (done || line.size() < 5 || !line.starts_with("data:")) continue;
                // The trim lets both "data: {...}" and "data:{...}" through. Each data line is
                // parsed on its own; several in one event are not joined.
                std::string_view payload = platform::text::trim(std::string_view(line).substr(5));
                if (state->config.debug_log) state->debug(fmt::format("< {}", payload));
                if (payload == "[DONE]") {
                    encode_sse_into(encoded, finish_stream(translator, *state, true));
                    done = served = true;
                    return;
                }
                if (payload.empty()) continue;
                auto value = platform::json::parse(payload);
                if (!value.has_value()) {
                    // The reply cannot be read: it fails here, or it would end as an empty answer.
                    value.ignore();
                    std::string message = quarle_provider::unreadable_event_text(payload);
                    state->failures->record(502, message, "stream_error", FailureOrigin::Own);
                    encode_sse_into(encoded, translator.fail(message, "stream_error"));
                    done = true;
                    return;
                }
                encode_sse_into(encoded, translator.on_chunk(*value));
            }
        });
        if (!readable && !done) {
            std::string message = "the model stream was interrupted: an event was too large";
            state->failures->record(502, message, "stream_error", FailureOrigin::Own);
            encode_sse_into(encoded, translator.fail(message, "stream_error"));
            done = true;
        }
        if (served && state->config.priced) co_await state->config.priced();
        const bool sent = co_await send_encoded(stream, std::move(encoded));
        // The string was moved from, so its content is unspecified until cleared, and the next
        // read appends to it.
        encoded.clear();
        if (!sent) open = false;  // Codex left: dropping the transfer aborts the upstream
        // The clock starts again only after the send, now with the limit between chunks. `limits`
        // is set whenever `watch` is.
        if (watch) watch->arm(limits->chunk_wait);
    }
    // Each way out of the loop comes through here. Closing the stream ends the body Codex is
    // reading, and dropping the registrations keeps a later cancel from reaching a finished
    // transfer.
    if (watch) watch->finish();
    stream.close();
    on_stop.reset();
    on_gone.reset();
}

// Checks, translates and sends one request, then returns once the upstream's head is known; the
// body follows through `pump`. The checks on form come first, so a request refused by them reaches
// neither the budget nor the model service.
asio::awaitable<http::ServerResponse> responses(http::ServerRequest request, std::shared_ptr<State> state) {
    const ShimConfig& config = state->config;
    const platform::runtime::CancellationToken gone = request.gone;
    if (auto encoding = request.header("Content-Encoding"); encoding && *encoding != "identity")
        co_return error_response(415, "compressed request bodies are not supported", "unsupported_encoding");
    if (request.body_state != http::ServerRequest::BodyState::Complete)
        co_return error_response(413, "request body too large", "too_large");
    auto parsed = platform::json::parse(request.body);
    if (!parsed.has_value())
        co_return error_response(400, fmt::format("invalid JSON: {}", platform::json::message(parsed.error())),
                                 "bad_request");
    auto chat = config.replaced ? to_chat(*parsed, config.replaced->snapshot()) : to_chat(*parsed);
    if (!chat.has_value()) co_return error_response(400, chat.error(), "bad_request");
    // Taken after the translation, so a request that could not have been sent uses up nothing.
    if (config.budget && !co_await engine::take_request(config.budget))
        co_return error_response(400, engine::kRequestRefused, "limit_reached");
    ChatRequest translated = std::move(chat).value();
    json& body = translated.body;
    // The turn that closes a run stopped at its limit answers in words only.
    const bool answer_only = engine::answer_only(config.budget);
    // The model is offered no tools here, and `without_calls` further down drops calls it makes
    // anyway.
    if (answer_only)
        for (const char* key : {"tools", "tool_choice", "parallel_tool_calls"}) body.erase(key);
    body["model"] = config.model_name;
    if (config.service_tier && !config.service_tier->empty()) body["service_tier"] = *config.service_tier;
    if (config.send_reasoning_effort) {
        if (auto effort = reasoning_effort(*parsed)) body["reasoning_effort"] = engine::capabilities::to_string(*effort);
    }
    std::string body_text = platform::json::dump(body);
    if (config.debug_log) state->debug("--- request\n" + body_text);

    http::Request upstream;
    upstream.method = "POST";
    upstream.url = config.upstream_url;
    upstream.headers.push_back({"Content-Type", "application/json"});
    upstream.body = std::move(body_text);
    if (config.session) {
        auto token = co_await config.session->access_token();
        if (!token.has_value()) {
            // Kept, so the run says why; answered so that Codex gives up at once.
            const agent_types::AgentError& why = token.error();
            state->failures->record(401, why.kind() == agent_types::AgentError::Kind::Unauthorized ? why.detail() : why.display(),
                                    "unauthorized", FailureOrigin::Own);
            co_return error_response(claude_agent::relay::answered_status(401), why.display(), "unauthorized");
        }
        upstream.headers.push_back({"Authorization", "Bearer " + std::move(token).value()});
        upstream.headers.push_back({"X-Mivo-Run-Id", config.run_id.to_string()});
        if (config.compression_ratio)
            upstream.headers.push_back(
                {"X-Mivo-Compression-Ratio", claude_agent::relay::ratio_text(*config.compression_ratio)});
    }

    // Shared by the two places where no response head came. The origin Unreached sets these
    // failures apart from those recorded as Own.
    auto unreachable = [&](const http::HttpError& error) {
        state->failures->record(502, http::error_text(error), "connection_error", FailureOrigin::Unreached);
        return error_response(502, fmt::format("could not reach the model service: {}", http::error_text(error)),
                              "connection_error");
    };
    auto started = state->client.start(std::move(upstream));
    if (!started.has_value()) co_return unreachable(started.error());
    http::Transfer transfer = std::move(started).value();
    // The registrations are needed as long as the transfer runs, so they move into `pump` with it;
    // on an early return they end here as locals.
    platform::runtime::CancelRegistration on_stop =
        state->stop.on_cancel([abort = transfer.abort_handle()] { abort.abort(); });
    // Codex may give up on a request (its own time limit) while the model is silent: the
    // upstream transfer ends with it.
    platform::runtime::CancelRegistration on_gone = gone.on_cancel([abort = transfer.abort_handle()] { abort.abort(); });
    const std::optional<StallLimits>& limits = config.stall;
    std::shared_ptr<StallWatch> watch;
    // The watch gets the transfer's abort handle and `first_wait`. It is armed again after the
    // head, so the head and the first chunk each have the full wait. Without limits `watch` stays
    // null, hence the tests below.
    if (limits) watch = StallWatch::start(co_await asio::this_coro::executor, transfer.abort_handle(), limits->first_wait);

    auto head = co_await transfer.head();
    if (!head.has_value()) {
        // The watch's abort also shows up as a failed head, so it is ruled out before the service
        // is called unreachable.
        if (watch && watch->fired()) {
            head.ignore();
            state->failures->record(504, std::string(kLocalModelStalled), "stalled", FailureOrigin::Own);
            co_return error_response(504, kLocalModelStalled, "stalled");
        }
        if (watch) watch->finish();
        if (gone.is_cancelled())  // Codex left: nothing failed
            co_return error_response(502, "the request was abandoned", "connection_error");
        co_return unreachable(head.error());
    }
    const unsigned status = head->status;
    if (watch) watch->arm(limits->first_wait);  // for the first chunk

    if (status < 200 || status > 299) {
        std::string error_text = co_await claude_agent::relay::read_error_body(transfer, watch, limits);
        if (watch) watch->finish();
        if (config.debug_log) state->debug(fmt::format("--- upstream {}\n{}", status_line(status), error_text));
        auto [message, code] = upstream_error(error_text, status);
        // The slot holds 16 bits, hence the bound. It keeps the upstream's status, whereas Codex
        // is answered with what `answered_status` makes of it and finds the original in
        // `upstream_status`.
        state->failures->record(static_cast<std::uint16_t>(std::min(status, 65535u)), message, code);
        co_return error_response(claude_agent::relay::answered_status(status), message, code.value_or("upstream_error"),
                                 status);
    }
    // A retried failure that now succeeds no longer explains a later crash.
    state->failures->clear();
    Translator translator(config.model_name, std::move(translated.freeform));
    translator.with_namespaced(std::move(translated.namespaced));
    if (answer_only) translator.without_calls();
    // The status is settled as 200 from here on, so a later failure can reach Codex only inside
    // the stream, as a response.failed event.
    http::ServerResponse reply = http::ServerResponse::streamed(200, {{"Content-Type", "text/event-stream"}});
    // Detached, because the reply has to be returned before its body is complete. The pump takes
    // over the transfer, the watch and both registrations, and holds its own reference to the
    // state.
    asio::co_spawn(co_await asio::this_coro::executor,
                   pump(state, std::move(transfer), *reply.stream, std::move(translator), std::move(watch),
                        std::move(on_stop), gone, std::move(on_gone)),
                   asio::detached);
    co_return reply;
}

enum class Route { Models, Responses };

// The route a request's head names under the token; nullopt answers 404.
std::optional<Route> route_of(const http::ServerRequest& head, const State& state) {
    // Token, path and method all have to match: a POST to /v1/models gives nullopt just as a wrong
    // token does, and the 404 does not show which it was.
    auto rest = http::route_rest(head.path(), "/r/", state.token);
    if (rest && *rest == "/v1/models" && head.method == "GET") return Route::Models;
    if (rest && *rest == "/v1/responses" && head.method == "POST") return Route::Responses;
    return std::nullopt;
}

asio::awaitable<http::ServerResponse> handle(http::ServerRequest request, std::shared_ptr<State> state) {
    const std::optional<Route> route = route_of(request, *state);
    if (route == Route::Models) co_return json_response(200, json{{"models", json::array()}});
    if (route == Route::Responses) co_return co_await responses(std::move(request), std::move(state));
    co_return error_response(404, "not found", "not_found");
}

}  // namespace

mivo::Result<Shim, agent_types::AgentError> Shim::start(asio::any_io_executor executor, ShimConfig config) {
    // The token goes with every forwarded request: never in the clear off this machine.
    if (config.session)
        if (auto allowed = engine::token_may_go_to(config.upstream_url); !allowed.has_value())
            return mivo::fail(std::move(allowed).error());
    auto client = claude_agent::relay::upstream_client(config.ca_bundle);
    if (!client.has_value())
        return mivo::fail(agent_types::AgentError::internal(
            fmt::format("could not build the bridge's HTTP client: {}", http::error_text(client.error()))));
    auto state = std::make_shared<State>(std::move(config), std::move(client).value());
    http::ServerSettings settings;
    settings.body_limit = kRequestBodyLimit;
    // A stranger without the token costs no more than its head.
    settings.head_check = [state](const http::ServerRequest& head) -> std::optional<http::ServerResponse> {
        if (route_of(head, *state)) return std::nullopt;
        return error_response(404, "not found", "not_found");
    };
    auto handler = [state](http::ServerRequest request) { return handle(std::move(request), state); };
    auto server = http::Server::start(std::move(executor), settings, std::move(handler));
    if (!server.has_value())
        return mivo::fail(agent_types::AgentError::internal(
            fmt::format("could not open the local model bridge: {}", server.error().detail)));
    // Codex appends its paths to this base: "/responses" gives "/r/{token}/v1/responses", which
    // `route_of` accepts.
    std::string url = fmt::format("{}/r/{}/v1", server->base_url(), state->token.text());
    return Shim(std::move(state), std::move(server).value(), std::move(url));
}

// `failures_` is read from the member `state_`, as the parameter is already moved from; `state_`
// therefore has to be declared ahead of it in the class.
Shim::Shim(std::shared_ptr<State> state, http::Server server, std::string url)
    : state_(std::move(state)), failures_(state_->failures), server_(std::move(server)), url_(std::move(url)) {}
Shim::Shim(Shim&&) noexcept = default;
Shim& Shim::operator=(Shim&& other) noexcept {
    if (this != &other) {
        // Running pumps can keep the old state alive, so replacing the pointer would not stop
        // them; it is cancelled first.
        if (state_) state_->stop.cancel();
        state_ = std::move(other.state_);
        failures_ = std::move(other.failures_);
        server_ = std::move(other.server_);
        url_ = std::move(other.url_);
    }
    return *this;
}
// Cancelling aborts transfers whose pumps still hold the state; they then end without a closing
// event. A moved-from handle has a null `state_` and cancels nothing.
Shim::~Shim() {
    if (state_) state_->stop.cancel();
}

}  // namespace agent_core::codex::shim
