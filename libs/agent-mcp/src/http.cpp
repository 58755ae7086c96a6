/*
 * Carries JSON-RPC messages to a server over HTTP POST and reads the reply from a JSON body or an
 * event stream. A request takes an id, is sent by exchange() under one deadline, and is matched to
 * its reply by that id. Session ids found in response heads are stored in the shared State and go
 * out with later posts until close() ends the session with a DELETE. Errors that quote the client
 * or the server's body pass through secret redaction before they leave.
 */
#include "agent_mcp/http.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent_mcp/redact.hpp"
#include "agent_mcp/rpc.hpp"
#include "platform/http/client.hpp"
#include "platform/http/status.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/race.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/url.hpp"
#include "sse_reader.hpp"

namespace agent_mcp {

namespace asio = boost::asio;
namespace http = platform::http;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Shared by the transport and its running coroutines. The helpers below take it by reference, so
// request(), notify() and close() each hold a shared_ptr for as long as they run.
struct HttpTransport::State {
    State(std::string text, HeaderPairs h, std::vector<std::string> s, http::Client c, HttpSettings st)
        : url_text(std::move(text)), headers(std::move(h)), secrets(std::move(s)), client(std::move(c)),
          settings(std::move(st)) {}

    std::string url_text;  // the parsed URL, serialised
    HeaderPairs headers;   // configured, names in lower case
    // Used to redact error and reply text; the values actually sent are already in the headers.
    std::vector<std::string> secrets;
    // Replaced by each response head that carries an acceptable id, and emptied by close().
    std::optional<std::string> session_id;
    // Empty until set_protocol() is called; until then no version header is sent.
    std::optional<std::string> protocol_version;
    http::Client client;
    std::uint64_t next_id = 1;
    HttpSettings settings;
};

namespace {

// Rounds down for the timeout message: 1500 ms is shown as 1 s. Zero and negative limits give 0,
// which also keeps a negative count from wrapping in the unsigned result.
std::uint64_t whole_seconds(std::chrono::milliseconds limit) {
    return limit.count() <= 0 ? 0 : static_cast<std::uint64_t>(limit.count() / 1000);
}

// Touches ASCII letters alone, so the result does not depend on the locale.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The token characters HTTP allows in a header name.
bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); });
}

// Refuses CR, LF, NUL and the other control bytes, but lets tabs and bytes from 128 up through.
// The cast to unsigned char matters: where char is signed, a byte such as 0xC3 would be negative
// and fail the "< 32" test.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 32 && c != '\t') || c == 127;
    });
}

// Visible ASCII and tabs only: what a session id or a content type may hold to be taken.
bool visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c >= 32 && c <= 126) || c == '\t';
    });
}

std::string status_text(unsigned status) {
    const std::string_view reason = platform::http::reason_phrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

McpError status_error(const HttpTransport::State& s, unsigned status, std::string_view body) {
    // Redaction comes before the cut. The other way round, a secret lying across the limit would
    // lose its tail, no longer match, and leave its first part in the message.
    const std::string redacted = config::redact_secrets(platform::text::trim(body), s.secrets);
    const std::string_view cut = platform::text::take_chars(redacted, HttpTransport::kErrorBodyChars);
    if (cut.empty())
        return McpError::http(fmt::format("the server answered {}", status_text(status)));
    return McpError::http(fmt::format("the server answered {}: {}", status_text(status), cut));
}

// An HTTP client error as the user may see it: the URL shown as "<server>", secrets removed.
McpError client_error(const HttpTransport::State& s, const http::HttpError& error,
                      std::chrono::milliseconds limit) {
    if (error.kind == http::HttpError::Kind::Timeout)
        return McpError::timeout(whole_seconds(limit));
    std::string text = http::error_text(error);
    // An empty search text would match at position 0 without moving `from` forward, and the loop
    // below would never end.
    if (!s.url_text.empty()) {
        std::string shown;
        std::size_t from = 0;
        // Replaces in one pass over the original text, copying the stretch before each match and
        // going on behind it, so inserted "<server>" marks are not searched again.
        for (std::size_t at = text.find(s.url_text); at != std::string::npos; at = text.find(s.url_text, from)) {
            shown.append(text, from, at - from);
            shown += "<server>";
            from = at + s.url_text.size();
        }
        shown.append(text, from);
        text = std::move(shown);
    }
    // Secrets are removed after the URL. If a secret's text also occurred in the URL, redacting
    // first would alter it and the search above would miss it.
    return McpError::http(config::redact_secrets(text, s.secrets));
}

void add_session_header(const HttpTransport::State& s, std::vector<http::Header>& headers) {
    if (s.session_id && valid_header_value(*s.session_id))
        headers.push_back({"mcp-session-id", *s.session_id});
}

void add_user_agent(const HttpTransport::State& s, std::vector<http::Header>& headers) {
    // A plain comparison is enough because create() has stored the names in lower case.
    const bool configured = std::any_of(s.headers.begin(), s.headers.end(),
                                        [](const auto& pair) { return pair.first == "user-agent"; });
    if (!configured)
        headers.push_back({"user-agent", std::string(HttpTransport::kUserAgent)});
}

// Builds the POST shared by requests, notifications and answers to the server. Configured headers
// go first, then those of the protocol. The session id and version are read from the state at this
// moment, so a change made later does not reach a request already built.
http::Request post_request(const HttpTransport::State& s, const json& message) {
    http::Request request;
    request.method = "POST";
    request.url = s.url_text;
    for (const auto& [name, value] : s.headers)
        request.headers.push_back({name, value});
    request.headers.push_back({"accept", "application/json, text/event-stream"});
    request.headers.push_back({"content-type", "application/json"});
    add_session_header(s, request.headers);
    if (s.protocol_version)
        request.headers.push_back({"mcp-protocol-version", *s.protocol_version});
    add_user_agent(s, request.headers);
    request.body = rpc::wire_text(message);
    return request;
}

// An absent or unacceptable id leaves the stored one in place.
void take_session_id(HttpTransport::State& s, const http::ResponseHead& head) {
    if (auto id = head.header("mcp-session-id"); id && visible_ascii(*id))
        s.session_id = std::string(*id);
}

struct Response {
    http::Transfer transfer;
    http::ResponseHead head;
};

// Sends a request and waits for the answer's head; the caller bounds the whole exchange.
// `limit` is the exchange's own limit, for the Timeout the client itself may report.
asio::awaitable<mivo::Result<Response, McpError>> send(HttpTransport::State& s, http::Request request,
                                                       std::chrono::milliseconds limit) {
    auto started = s.client.start(std::move(request));
    if (!started.has_value())
        co_return mivo::fail(client_error(s, started.error(), limit));
    http::Transfer transfer = std::move(started).value();
    auto head = co_await transfer.head();
    if (!head.has_value())
        co_return mivo::fail(client_error(s, head.error(), limit));
    // Runs before the status is looked at, so an error response can change the session id too.
    take_session_id(s, *head);
    co_return Response{std::move(transfer), std::move(head).value()};
}

// Collects the body until the client reports its end with an empty optional. The size is tested
// after each chunk is added, so a body of exactly kMaxReplyBytes passes and memory can exceed the
// limit by one chunk at most.
asio::awaitable<mivo::Result<std::string, McpError>> bounded_body(HttpTransport::State& s, http::Transfer& transfer,
                                                                  std::chrono::milliseconds limit) {
    std::string bytes;
    for (;;) {
        auto chunk = co_await transfer.next_chunk();
        if (!chunk.has_value())
            co_return mivo::fail(client_error(s, chunk.error(), limit));
        if (!*chunk)
            break;
        bytes += **chunk;
        if (bytes.size() > HttpTransport::kMaxReplyBytes)
            co_return mivo::fail(McpError::too_large(HttpTransport::kMaxReplyBytes));
    }
    // Converted once the body is complete: a character whose bytes are split between two chunks
    // would be damaged if each chunk were converted alone.
    co_return platform::text::lossy_utf8(bytes);
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Reads the body for its explanation. If that fails or the body is too large, that second error is
// dropped and the status is reported without a body.
asio::awaitable<McpError> failed_status(HttpTransport::State& s, Response& response, std::chrono::milliseconds limit) {
    auto body = co_await bounded_body(s, response.transfer, limit);
    const std::string text = body.has_value() ? std::move(body).value() : std::string();
    co_return status_error(s, response.head.status, text);
}

bool is_event_stream(const http::ResponseHead& head) {
    auto type = head.header("content-type");
    // A prefix test, so "text/event-stream; charset=utf-8" is accepted as well.
    return type && visible_ascii(*type) && type->starts_with("text/event-stream");
}

// POSTs the answer to a server request found in an event stream; its outcome is not read.
asio::awaitable<void> answer(HttpTransport::State& s, const json& server_request, Clock::time_point deadline) {
    // The answer gets its own time limit but never more than the request has left. With 2 s to go
    // and an answer limit of 5 s, it stops after 2 s.
    const Clock::time_point until = std::min(deadline, Clock::now() + s.settings.answer_timeout);
    auto sent = co_await platform::runtime::with_deadline(
        send(s, post_request(s, rpc::answer_server_request(server_request)), s.settings.answer_timeout), until);
    if (sent.has_value())
        sent->ignore();
}

// Reads events until the reply to `id` arrives. Along the way it answers requests from the server
// and passes over data that is not JSON, notifications and replies to other ids. A stream that
// ends first is a lost connection, not an empty reply. `limit` is used for error text, while
// `deadline` bounds the answers sent meanwhile.
asio::awaitable<mivo::Result<json, McpError>> read_sse(HttpTransport::State& s, http::Transfer& transfer,
                                                       std::uint64_t id, std::chrono::milliseconds limit,
                                                       Clock::time_point deadline) {
    detail::SseReader reader(HttpTransport::kMaxReplyBytes);
    for (;;) {
        auto chunk = co_await transfer.next_chunk();
        if (!chunk.has_value())
            co_return mivo::fail(client_error(s, chunk.error(), limit));
        if (!*chunk)
            co_return mivo::fail(McpError::lost("the event stream ended before the reply"));
        if (!reader.feed(**chunk))
            co_return mivo::fail(McpError::too_large(HttpTransport::kMaxReplyBytes));
        // One chunk can complete several events, so all of them are drained before the next read.
        // Otherwise a reply already received would wait for more data that may not come.
        while (auto data = reader.next_json_data()) {
            // A large event's data comes with spare capacity, so it is read where it lies.
            auto parsed = platform::json::parse_owned(std::move(*data));
            if (!parsed.has_value())
                continue;
            json& message = *parsed;
            if (rpc::is_server_request(message)) {
                // Awaited in place: the stream is not read further until the answer is sent or its
                // time is up.
                co_await answer(s, message, deadline);
                continue;
            }
            if (rpc::is_reply_to(message, id))
                co_return rpc::into_result(std::move(message), s.secrets);
        }
    }
}

// The status is checked first, then the content type decides between the event stream and a single
// JSON body. The caller sets the time limit around the whole call, including the reading of the
// body.
asio::awaitable<mivo::Result<json, McpError>> exchange(HttpTransport::State& s, std::uint64_t id, json message,
                                                       std::chrono::milliseconds limit, Clock::time_point deadline) {
    MIVO_CO_TRY(Response response, co_await send(s, post_request(s, message), limit));
    if (!is_success(response.head.status))
        co_return mivo::fail(co_await failed_status(s, response, limit));
    if (is_event_stream(response.head))
        co_return co_await read_sse(s, response.transfer, id, limit, deadline);
    MIVO_CO_TRY(std::string body, co_await bounded_body(s, response.transfer, limit));
    auto parsed = platform::json::parse_owned(std::move(body));
    if (!parsed.has_value())
        co_return mivo::fail(McpError::protocol("the reply was not JSON"));
    json reply = std::move(parsed).value();
    if (reply.is_array()) {
        // A reply may come as a batch; the element for this id is picked out and the others are
        // dropped. If none matches, null is what goes on to into_result().
        json found = nullptr;
        for (json& element : reply) {
            if (rpc::is_reply_to(element, id)) {
                found = std::move(element);
                break;
            }
        }
        reply = std::move(found);
    }
    co_return rpc::into_result(std::move(reply), s.secrets);
}

// Success is judged by the status alone; the body is read just for a failed status, to build the
// error.
asio::awaitable<mivo::Result<void, McpError>> notify_exchange(HttpTransport::State& s, json message,
                                                              std::chrono::milliseconds limit) {
    MIVO_CO_TRY(Response response, co_await send(s, post_request(s, message), limit));
    if (!is_success(response.head.status))
        co_return mivo::fail(co_await failed_status(s, response, limit));
    co_return mivo::Result<void, McpError>();
}

}  // namespace

// Checks and normalises everything that later requests reuse, so a bad URL or header is reported
// before any traffic. Error messages name the header but not its value, which may be a secret.
mivo::Result<HttpTransport, McpError> HttpTransport::create(std::string_view url, const HeaderPairs& headers,
                                                            std::vector<std::string> secrets,
                                                            std::chrono::milliseconds connect_timeout,
                                                            HttpSettings settings) {
    auto parsed = platform::url::parse(url);
    if (!parsed.has_value())
        return mivo::fail(McpError::config("the URL is not valid"));
    HeaderPairs checked;
    for (const auto& [name, value] : headers) {
        if (!valid_header_name(name))
            return mivo::fail(McpError::config(fmt::format("{} is not a valid header name", name)));
        if (!valid_header_value(value))
            return mivo::fail(McpError::config(fmt::format("the value of header {} is not valid", name)));
        std::string key = lower(name);
        // Header names are compared in lower case and the last value wins in the first one's
        // place: "X-Key: a" followed by "x-key: b" leaves the single pair x-key, b.
        auto same = std::find_if(checked.begin(), checked.end(), [&](const auto& pair) { return pair.first == key; });
        if (same != checked.end())
            same->second = value;
        else
            checked.emplace_back(std::move(key), value);
    }
    http::ClientSettings client_settings;
    client_settings.ca_bundle = settings.ca_bundle;
    client_settings.connect_timeout = connect_timeout;
    // A server on this machine is reached directly: a proxy would see its traffic.
    client_settings.direct = parsed->is_loopback();
    auto client = http::Client::create(std::move(client_settings));
    if (!client.has_value())
        return mivo::fail(McpError::http(http::error_text(client.error())));
    return HttpTransport(std::make_shared<State>(parsed->href(false), std::move(checked), std::move(secrets),
                                                 std::move(client).value(), std::move(settings)));
}

// A transport that has been moved from holds a null state_, and its other methods must not be
// called.
HttpTransport::HttpTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}
HttpTransport::HttpTransport(HttpTransport&&) noexcept = default;
HttpTransport& HttpTransport::operator=(HttpTransport&&) noexcept = default;
// Sends nothing: the session is ended on the server by awaiting close() beforehand.
HttpTransport::~HttpTransport() = default;

void HttpTransport::set_protocol(std::string version) { state_->protocol_version = std::move(version); }

asio::awaitable<mivo::Result<json, McpError>> HttpTransport::request(std::string method, json params,
                                                                    std::chrono::milliseconds timeout) {
    // This copy keeps the state alive for the helpers' references if the transport is moved or
    // destroyed while the request waits.
    std::shared_ptr<State> s = state_;
    // Taken before the first suspension, so overlapping requests on the same executor thread get
    // different ids. A failed request uses up its id as well.
    const std::uint64_t id = s->next_id++;
    // One point in time covers sending, reading and any answers in between; it is not restarted
    // for each step.
    const Clock::time_point deadline = Clock::now() + timeout;
    auto outcome = co_await platform::runtime::with_deadline(
        exchange(*s, id, rpc::request(id, method, std::move(params)), timeout, deadline), deadline);
    // Two layers of result: the outer one says whether the exchange finished in time, the inner
    // one is its own reply or error. Of the outer errors, a cancellation is reported as lost and
    // the rest as a timeout.
    if (outcome.has_value())
        co_return std::move(outcome).value();
    if (outcome.error().kind == platform::runtime::ErrorKind::Cancelled)
        co_return mivo::fail(McpError::lost("the request was abandoned"));
    co_return mivo::fail(McpError::timeout(whole_seconds(timeout)));
}

asio::awaitable<mivo::Result<void, McpError>> HttpTransport::notify(std::string method, json params) {
    std::shared_ptr<State> s = state_;
    const std::chrono::milliseconds limit = s->settings.notify_timeout;
    auto outcome = co_await platform::runtime::with_timeout(
        notify_exchange(*s, rpc::notification(method, std::move(params)), limit), limit);
    if (outcome.has_value())
        co_return std::move(outcome).value();
    if (outcome.error().kind == platform::runtime::ErrorKind::Cancelled)
        co_return mivo::fail(McpError::lost("the notification was abandoned"));
    co_return mivo::fail(McpError::timeout(whole_seconds(limit)));
}

asio::awaitable<void> HttpTransport::close() {
    std::shared_ptr<State> s = state_;
    // The id is taken out before anything is awaited, so a second close() returns early and posts
    // built meanwhile carry no session header.
    std::optional<std::string> id = std::exchange(s->session_id, std::nullopt);
    if (!id || !valid_header_value(*id))
        co_return;
    http::Request request;
    request.method = "DELETE";
    request.url = s->url_text;
    // The configured headers go along because the server may need them to authorise the DELETE.
    for (const auto& [name, value] : s->headers)
        request.headers.push_back({name, value});
    request.headers.push_back({"mcp-session-id", *id});
    add_user_agent(*s, request.headers);
    const std::chrono::milliseconds limit = s->settings.close_timeout;
    // Neither a refusal nor a timeout is reported: close() has no result, and the local session is
    // over in either case.
    auto outcome = co_await platform::runtime::with_timeout(send(*s, std::move(request), limit), limit);
    if (outcome.has_value())
        outcome->ignore();
    // A session id the DELETE's answer carried is not taken up again.
    s->session_id.reset();
}

// Refers into the live state, so the value can change with the next response; copy it if it must
// stay fixed.
const std::optional<std::string>& HttpTransport::session_id() const { return state_->session_id; }

const std::string& HttpTransport::url_text() const { return state_->url_text; }

// The id the next request will take, not the last one used; 1 on a new transport.
std::uint64_t HttpTransport::next_id() const { return state_->next_id; }

}  // namespace agent_mcp
