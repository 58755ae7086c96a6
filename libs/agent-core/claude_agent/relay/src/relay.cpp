#include "agent_core/claude_agent/relay.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_core/claude_agent/stall_watch.hpp"
#include "agent_core/engine/request_budget.hpp"
#include "platform/http/route_token.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/url.hpp"
#include "quarle_provider/anthropic.hpp"

namespace agent_core::claude_agent::relay {

namespace asio = boost::asio;
namespace http = platform::http;
using nlohmann::json;

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One path segment percent-decoded (bad escapes are kept as written).
std::string decoded(std::string_view segment) {
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '%' && i + 2 < segment.size()) {
            const int hi = hex_value(segment[i + 1]), lo = hex_value(segment[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += segment[i];
    }
    return out;
}

bool has_dot_segment(std::string_view rest) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && rest[i] != '/' && rest[i] != '\\') continue;
        const std::string segment = decoded(rest.substr(start, i - start));
        // A decoded separator would split the segment for a reader that decodes first.
        if (segment == "." || segment == ".." || segment.find('/') != std::string::npos ||
            segment.find('\\') != std::string::npos)
            return true;
        start = i + 1;
    }
    return false;
}

// "HTTP 429 Too Many Requests"
std::string status_text(unsigned status) {
    std::string_view reason = boost::beast::http::obsolete_reason(boost::beast::http::status(status));
    if (reason == "<unknown-status>") reason = "<unknown status code>";
    return fmt::format("HTTP {} {}", status, reason);
}

// The upstream's headers for the child: filtered, a name seen twice keeping its last value.
std::vector<http::Header> reply_headers(const std::vector<http::Header>& upstream) {
    std::vector<http::Header> out;
    for (const http::Header& h : upstream) {
        if (!is_passthrough_header(h.name)) continue;
        const std::string name = lowered(h.name);
        std::erase_if(out, [&](const http::Header& kept) { return lowered(kept.name) == name; });
        out.push_back(h);
    }
    return out;
}

}  // namespace

void FailureSlot::record(std::uint16_t status, std::string message, FailureOrigin origin) {
    std::lock_guard lock(mutex_);
    failure_ = UpstreamFailure{std::move(message), status, origin};
}

unsigned answered_status(unsigned status) {
    if (status == 401 || status == 403) return 400;
    if (status < 100 || status > 999) return 502;
    return status;
}

void FailureSlot::clear() {
    std::lock_guard lock(mutex_);
    failure_.reset();
}

std::optional<UpstreamFailure> FailureSlot::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(failure_, std::nullopt);
}

std::optional<UpstreamFailure> FailureSlot::peek() {
    std::lock_guard lock(mutex_);
    return failure_;
}

std::optional<std::string> upstream_url(std::string_view base_url, std::string_view rest, std::string_view query) {
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    if (has_dot_segment(rest)) return std::nullopt;
    std::string out = fmt::format("{}{}", base_url, rest);
    if (!query.empty()) fmt::format_to(std::back_inserter(out), "?{}", query);
    auto base = platform::url::parse(base_url);
    auto full = platform::url::parse(out);
    if (!base.has_value() || !full.has_value() || base->origin() != full->origin()) {
        base.ignore();
        full.ignore();
        return std::nullopt;
    }
    return out;
}

bool is_passthrough_header(std::string_view name) {
    static constexpr std::array<std::string_view, 16> kBlocked{
        "host",       "connection", "content-length",      "transfer-encoding", "authorization", "x-api-key",
        "cookie",     "keep-alive", "proxy-authorization", "proxy-connection",  "te",            "trailer",
        "upgrade",    "expect",     "proxy-authenticate",  "http2-settings"};
    const std::string lower_name = lowered(name);
    if (lower_name.starts_with("x-mivo-")) return false;
    return std::ranges::find(kBlocked, lower_name) == kBlocked.end();
}

std::optional<std::string> upstream_error_message(std::string_view body) {
    auto parsed = platform::json::parse(platform::text::lossy_utf8(body));
    if (!parsed.has_value()) return std::nullopt;
    const json value = std::move(parsed).value();
    if (!value.is_object()) return std::nullopt;
    const json* found = nullptr;
    if (auto it = value.find("user_message"); it != value.end()) found = &*it;
    else if (auto m = value.find("message"); m != value.end()) found = &*m;
    else if (auto e = value.find("error"); e != value.end()) {
        if (!e->is_object()) return std::nullopt;
        auto em = e->find("message");
        if (em == e->end()) return std::nullopt;
        found = &*em;
    }
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return std::string(platform::text::take_chars(found->get_ref<const std::string&>(), 2000));
}

http::ServerResponse error_response(unsigned status, std::string_view message) {
    const json body = {{"error", {{"message", message}, {"type", "api_error"}}}, {"type", "error"}};
    return http::ServerResponse::text(status, "application/json", platform::json::dump(body));
}

std::string ratio_text(float ratio) {
    std::array<char, 32> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), ratio);
    (void)ec;
    return std::string(buffer.data(), end);
}

asio::awaitable<std::string> read_error_body(http::Transfer& transfer, const std::shared_ptr<StallWatch>& watch,
                                             const std::optional<StallLimits>& limits) {
    std::string body;
    while (body.size() < kErrorBodyLimit) {
        auto chunk = co_await transfer.next_chunk();
        if (!chunk.has_value()) {
            chunk.ignore();
            break;
        }
        if (!chunk->has_value()) break;
        body += **chunk;
        if (watch) watch->arm(limits->chunk_wait);
    }
    if (body.size() > kErrorBodyLimit) body.resize(kErrorBodyLimit);
    co_return body;
}

namespace {

// What an error reply said: its JSON message; else its text when it is no JSON (a page is read
// for its title when the run reports it); else its status line.
std::string failure_message(std::string_view body, unsigned status) {
    if (auto said = upstream_error_message(body)) return std::move(*said);
    const std::string text = platform::text::lossy_utf8(body);
    const std::string_view trimmed = platform::text::trim(text);
    auto parsed = platform::json::parse(trimmed);
    const bool json_body = parsed.has_value();
    if (!json_body) parsed.ignore();
    if (trimmed.empty() || json_body) return status_text(status);
    return std::string(platform::text::take_chars(trimmed, 2000));
}

}  // namespace

struct Relay::State {
    State(RelayConfig c, http::Client client)
        : settings(std::move(c)), token(http::RouteToken::generate()), client(std::move(client)) {}
    RelayConfig settings;
    http::RouteToken token;
    http::Client client;
    std::shared_ptr<FailureSlot> failures = std::make_shared<FailureSlot>();
    platform::runtime::CancellationToken stop;  // the handle's: ends upstream transfers
};

namespace {

using State = Relay::State;

// The usage of one successful reply, read from its body as the pieces pass: the Messages
// stream's events, or a whole JSON reply's "usage" (up to kUsageBodyLimit bytes of it).
class UsageTap {
public:
    static constexpr std::size_t kUsageBodyLimit = 16u << 20;

    explicit UsageTap(bool event_stream) : event_stream_(event_stream) {}

    // Reads the next piece of the body; true when it holds the end of the reply's stream.
    bool read(std::string_view piece) {
        if (!event_stream_) {
            if (body_.size() + piece.size() <= kUsageBodyLimit) body_ += piece;
            else readable_ = false;
            return false;
        }
        bool ended = false;
        if (readable_)
            readable_ = events_.feed(piece, [&](quarle_types::StreamEvent&& ev) {
                ended = ended || std::holds_alternative<quarle_types::event::MessageStop>(ev);
            });
        return ended;
    }

    // The reply's usage, once, when the body had any (a JSON body is read when it has ended).
    std::optional<quarle_types::Usage> take() {
        if (taken_) return std::nullopt;
        quarle_provider::anthropic::ReplyUsage counts;
        const quarle_provider::anthropic::ReplyUsage* usage = &events_.usage();
        if (!event_stream_) {
            if (!readable_) return std::nullopt;
            auto parsed = platform::json::parse(platform::text::lossy_utf8(body_));
            if (!parsed.has_value()) {
                parsed.ignore();
                return std::nullopt;
            }
            if (parsed->is_object())
                if (auto it = parsed->find("usage"); it != parsed->end()) counts.read(*it);
            usage = &counts;
        }
        if (!usage->seen()) return std::nullopt;
        taken_ = true;
        return usage->total();
    }

private:
    bool event_stream_;
    quarle_provider::anthropic::StreamReader events_;
    bool readable_ = true;  // the events (or the JSON body) were within the limit so far
    std::string body_;
    bool taken_ = false;
};

// Tells the run the reply's usage, once, when it had any.
asio::awaitable<void> report_usage(const State& state, std::optional<UsageTap>& tap) {
    if (!tap) co_return;
    auto usage = tap->take();
    if (!usage) co_return;
    auto told = state.settings.on_reply_usage(std::move(*usage), state.stop);
    co_await std::move(told);
}

// Passes a 2xx body to the child chunk by chunk. Ends when the upstream body ends (the child's
// body ends cleanly), fails or stalls (the child's body breaks off), or the child leaves. The
// reply's usage is told before the piece that ends its stream is passed on (so the run has
// counted the reply before the child can ask again), else before the child has the body's end
// (or, for a body that broke off, once it is over).
asio::awaitable<void> pump(std::shared_ptr<State> state, http::Transfer transfer, http::BodyStream stream,
                           std::shared_ptr<StallWatch> watch, platform::runtime::CancelRegistration on_stop,
                           platform::runtime::CancelRegistration on_gone, std::optional<UsageTap> tap) {
    const std::optional<StallLimits>& limits = state->settings.stall_limits;
    for (;;) {
        auto chunk = co_await transfer.next_chunk();
        if (!chunk.has_value()) {
            chunk.ignore();
            if (watch && watch->fired()) state->failures->record(504, std::string(kLocalModelStalled), FailureOrigin::Own);
            http::StreamChunk cut{"", true};
            (co_await stream.send(std::move(cut))).ignore();
            break;
        }
        if (!chunk->has_value()) {
            co_await report_usage(*state, tap);  // a whole JSON reply is read by now
            stream.close();
            break;
        }
        if (watch) watch->pause();  // waiting for the child is not the model's silence
        if (tap && tap->read(**chunk)) co_await report_usage(*state, tap);
        http::StreamChunk piece{std::move(**chunk)};
        auto sent = co_await stream.send(std::move(piece));
        if (!sent.has_value()) {
            sent.ignore();
            break;  // the child left: dropping the transfer aborts the upstream
        }
        if (watch) watch->arm(limits->chunk_wait);
    }
    if (watch) watch->finish();
    on_stop.reset();
    on_gone.reset();
    co_await report_usage(*state, tap);
}

// Whether a reply's headers say its body is an event stream.
bool is_event_stream(const std::vector<http::Header>& headers) {
    for (const http::Header& h : headers)
        if (lowered(h.name) == "content-type") return lowered(h.value).find("text/event-stream") != std::string::npos;
    return false;
}

// A Messages request body without its tools and tool choice; a body that is no JSON object as it is.
std::string without_tools(std::string body) {
    auto parsed = platform::json::parse(body);
    if (!parsed.has_value() || !parsed->is_object()) {
        parsed.ignore();
        return body;
    }
    if (parsed->erase("tools") + parsed->erase("tool_choice") == 0) return body;
    return platform::json::dump(*parsed);
}

constexpr std::string_view kTail = "/anthropic";

// What follows "/anthropic" in a path under the token; nullopt for any other path.
std::optional<std::string_view> routed(std::string_view path, const State& state) {
    auto rest = http::route_rest(path, "/r/", state.token);
    if (!rest || !rest->starts_with(kTail)) return std::nullopt;
    return rest->substr(kTail.size());
}

asio::awaitable<http::ServerResponse> handle(http::ServerRequest request, std::shared_ptr<State> state) {
    const RelayConfig& settings = state->settings;
    auto rest = routed(request.path(), *state);
    if (!rest) co_return error_response(404, "not found");
    if (request.method != "POST") co_return error_response(405, "method not allowed");
    auto url = upstream_url(settings.base_url, *rest, request.query());
    if (!url) co_return error_response(404, "not found");
    if (request.body_state != http::ServerRequest::BodyState::Complete)
        co_return error_response(413, "request body too large");
    // A model request past the run's limit goes nowhere; 400 is not retried. The turn that closes
    // a run stopped at its limit answers in words: its request goes without tools, and it has only
    // that one, so its failure is answered with 400 too: the program's retry would be refused and
    // the run would hear of a retry in place of the failure.
    bool closing = false;
    if (settings.budget && rest->ends_with("/messages")) {
        if (!co_await engine::take_request(settings.budget)) co_return error_response(400, engine::kRequestRefused);
        closing = engine::answer_only(settings.budget);
        if (closing) request.body = without_tools(std::move(request.body));
    }
    auto answered = [closing](unsigned status) { return closing ? 400u : answered_status(status); };
    const platform::runtime::CancellationToken gone = request.gone;

    http::Request upstream;
    upstream.method = "POST";
    upstream.url = std::move(*url);
    for (http::Header& h : request.headers)
        if (is_passthrough_header(h.name)) upstream.headers.push_back(std::move(h));
    upstream.body = std::move(request.body);
    if (settings.session) {
        auto token = co_await settings.session->access_token();
        if (!token.has_value()) {
            // Kept, so the run says why; answered so that the child gives up at once.
            const agent_types::AgentError& why = token.error();
            state->failures->record(401, why.kind() == agent_types::AgentError::Kind::Unauthorized ? why.detail() : why.display(),
                                    FailureOrigin::Own);
            co_return error_response(answered_status(401), why.display());
        }
        upstream.headers.push_back({"Authorization", "Bearer " + std::move(token).value()});
        upstream.headers.push_back({"X-Mivo-Run-Id", settings.run_id.to_string()});
        if (settings.compression_ratio)
            upstream.headers.push_back({"X-Mivo-Compression-Ratio", ratio_text(*settings.compression_ratio)});
    }

    auto started = state->client.start(std::move(upstream));
    if (!started.has_value()) {
        state->failures->record(502, http::error_text(started.error()), FailureOrigin::Unreached);
        co_return error_response(answered(502), fmt::format("could not reach the model service: {}", http::error_text(started.error())));
    }
    http::Transfer transfer = std::move(started).value();
    platform::runtime::CancelRegistration on_stop =
        state->stop.on_cancel([abort = transfer.abort_handle()] { abort.abort(); });
    // The child may give up on a request (its own time limit) while the model is silent: the
    // upstream transfer ends with it.
    platform::runtime::CancelRegistration on_gone = gone.on_cancel([abort = transfer.abort_handle()] { abort.abort(); });
    const std::optional<StallLimits>& limits = settings.stall_limits;
    std::shared_ptr<StallWatch> watch;
    if (limits) watch = StallWatch::start(co_await asio::this_coro::executor, transfer.abort_handle(), limits->first_wait);

    auto head = co_await transfer.head();
    if (!head.has_value()) {
        if (watch && watch->fired()) {
            head.ignore();
            state->failures->record(504, std::string(kLocalModelStalled), FailureOrigin::Own);
            co_return error_response(answered(504), kLocalModelStalled);
        }
        if (watch) watch->finish();
        std::string text = fmt::format("could not reach the model service: {}", http::error_text(head.error()));
        if (gone.is_cancelled()) co_return error_response(502, text);  // the child left: nothing failed
        state->failures->record(502, http::error_text(head.error()), FailureOrigin::Unreached);
        co_return error_response(answered(502), text);
    }
    const unsigned status = head->status;
    std::vector<http::Header> headers = reply_headers(head->headers);
    if (watch) watch->arm(limits->first_wait);  // for the first chunk

    if (status < 200 || status > 299) {
        std::string body = co_await read_error_body(transfer, watch, limits);
        if (watch) watch->finish();
        const std::uint16_t kept = std::uint16_t(std::min(status, 65535u));
        state->failures->record(kept, failure_message(body, status));
        http::ServerResponse reply = http::ServerResponse::text(answered(status), "", std::move(body));
        reply.headers = std::move(headers);
        co_return reply;
    }
    // A retried failure that now succeeds no longer explains a later crash.
    state->failures->clear();
    std::optional<UsageTap> tap;
    if (settings.on_reply_usage) tap.emplace(is_event_stream(headers));
    http::ServerResponse reply = http::ServerResponse::streamed(status, std::move(headers));
    asio::co_spawn(co_await asio::this_coro::executor,
                   pump(state, std::move(transfer), *reply.stream, std::move(watch), std::move(on_stop), std::move(on_gone),
                        std::move(tap)),
                   asio::detached);
    co_return reply;
}

}  // namespace

mivo::Result<http::Client, http::HttpError> upstream_client(std::optional<std::string> ca_bundle) {
    http::ClientSettings settings;
    settings.connect_timeout = kConnectTimeout;
    settings.silence_limit = std::chrono::hours(24 * 365);
    settings.ca_bundle = std::move(ca_bundle);
    return http::Client::create(settings);
}

mivo::Result<Relay, agent_types::AgentError> Relay::start(asio::any_io_executor executor, RelayConfig config) {
    // The token goes with every forwarded request: never in the clear off this machine.
    if (config.session)
        if (auto allowed = engine::token_may_go_to(config.base_url); !allowed.has_value())
            return mivo::fail(std::move(allowed).error());
    auto client = upstream_client(config.ca_bundle);
    if (!client.has_value())
        return mivo::fail(agent_types::AgentError::internal(
            fmt::format("could not build the relay's HTTP client: {}", http::error_text(client.error()))));
    auto state = std::make_shared<State>(std::move(config), std::move(client).value());
    http::ServerSettings settings;
    settings.body_limit = kBodyLimit;
    // A stranger without the token costs no more than its head.
    settings.head_check = [state](const http::ServerRequest& head) -> std::optional<http::ServerResponse> {
        if (routed(head.path(), *state)) return std::nullopt;
        return error_response(404, "not found");
    };
    auto handler = [state](http::ServerRequest request) { return handle(std::move(request), state); };
    auto server = http::Server::start(std::move(executor), settings, std::move(handler));
    if (!server.has_value())
        return mivo::fail(agent_types::AgentError::internal(
            fmt::format("could not open the local model relay: {}", server.error().detail)));
    std::string url = fmt::format("{}/r/{}/anthropic", server->base_url(), state->token.text());
    return Relay(std::move(state), std::move(server).value(), std::move(url));
}

Relay::Relay(std::shared_ptr<State> state, http::Server server, std::string url)
    : state_(std::move(state)), failures_(state_->failures), server_(std::move(server)), url_(std::move(url)) {}
Relay::Relay(Relay&&) noexcept = default;
Relay& Relay::operator=(Relay&& other) noexcept {
    if (this != &other) {
        if (state_) state_->stop.cancel();
        state_ = std::move(other.state_);
        failures_ = std::move(other.failures_);
        server_ = std::move(other.server_);
        url_ = std::move(other.url_);
    }
    return *this;
}
Relay::~Relay() {
    if (state_) state_->stop.cancel();
}

}  // namespace agent_core::claude_agent::relay
