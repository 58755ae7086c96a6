/*
 * Talks to a server run as a child process, one JSON message per line over its stdin and stdout.
 * start() spawns it, request() writes a line and reads lines until the reply with its id comes,
 * notify() only writes, and close() or the destructor ends the process. They work on one State
 * with the read buffer, the unfinished line and the next id, kept alive by a shared_ptr that
 * running operations copy. A request discards replies to other ids, so requests must not overlap.
 * A message cut off midway blocks later writes through `half_written`.
 */
#include "agent_mcp/stdio.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent_mcp/redact.hpp"
#include "agent_mcp/rpc.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/race.hpp"
#include "platform/text/utf8.hpp"

namespace agent_mcp {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct StdioTransport::State {
    State(agent_sandbox::ServiceProcess p, asio::posix::stream_descriptor in_pipe,
          asio::posix::stream_descriptor out_pipe, std::vector<std::string> s, StdioSettings st)
        : process(std::move(p)), in(std::move(in_pipe)), out(std::move(out_pipe)), secrets(std::move(s)),
          settings(st) {}

    agent_sandbox::ServiceProcess process;
    asio::posix::stream_descriptor in;
    asio::posix::stream_descriptor out;
    // Bytes read from stdout; [pos, end) not consumed yet.
    std::array<char, kReadBufferBytes> buf{};
    // Equal `pos` and `end` mean the buffer is used up. Bytes left after a reply stay here for the
    // next request.
    std::size_t pos = 0;
    std::size_t end = 0;
    // The output line being assembled; it outlives the request that began it.
    std::string line;
    std::vector<std::string> secrets;
    std::uint64_t next_id = 1;
    StdioSettings settings;
    // Some but not all bytes of a message went out: the child's input is out of step.
    bool half_written = false;
};

namespace {

constexpr std::size_t kKeptLineCapacity = 1u << 20;

// Rounds down, so 1999 ms is 1 and 999 ms is 0; a negative limit gives 0 rather than wrapping
// around.
std::uint64_t whole_seconds(std::chrono::milliseconds limit) {
    return limit.count() <= 0 ? 0 : static_cast<std::uint64_t>(limit.count() / 1000);
}

// The short description of why a program could not be started.
std::string start_failure(const agent_sandbox::ProcessError& error) {
    switch (error.os_error) {
    case ENOENT:
        return "entity not found";
    case EACCES:
    case EPERM:
        return "permission denied";
    case 0:
        return error.detail;
    default:
        break;
    }
    const char* description = strerrordesc_np(error.os_error);
    // Copied, because the letters are changed below; an error number without a description falls
    // back to the detail.
    std::string text = description != nullptr ? description : error.detail;
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

McpError broken_error() { return McpError::lost("an earlier message to the server was left half written"); }

// Writes every byte; the error's text on failure. While only part of the bytes is out the
// transport counts as half written, also when the caller drops this operation then.
asio::awaitable<std::optional<std::string>> write_all(StdioTransport::State& s, std::string bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto [ec, n] = co_await s.in.async_write_some(asio::buffer(bytes.data() + done, bytes.size() - done),
                                                      asio::as_tuple(asio::use_awaitable));
        // Counted before the error is looked at, so that bytes reported along with one are not
        // missed. Of 100 bytes, 40 out sets the mark and the other 60 clear it; a failure before
        // the first byte leaves it unset.
        if (n > 0) {
            done += n;
            s.half_written = done < bytes.size();
        }
        if (ec)
            co_return ec.message();
        // Without this, a write that takes nothing and reports no error would loop forever.
        if (n == 0)
            co_return std::string("the write accepted no bytes");
    }
    co_return std::nullopt;
}

std::string line_of(const json& message) {
    std::string text = rpc::wire_text(message);
    text.push_back('\n');
    return text;
}

// The Lost error for a connection that ended: the message plus the end of what the child
// said on stderr, secrets removed.
asio::awaitable<McpError> closed(StdioTransport::State& s, std::string message) {
    // The child has normally gone with its output; let the drain take the rest of its stderr.
    co_await s.process.finish_stderr(s.settings.stderr_settle);
    const std::string captured = s.process.stderr_text();
    // Redacted before the cut to the tail, which could otherwise split a secret so that it no
    // longer matches. `tail` is a view into this string.
    const std::string said = config::redact_secrets(platform::text::trim(captured), s.secrets);
    const std::string_view tail = platform::text::last_chars(said, StdioTransport::kStderrTailChars);
    if (tail.empty())
        co_return McpError::lost(std::move(message));
    co_return McpError::lost(fmt::format("{}; the server said: {}", message, tail));
}

asio::awaitable<mivo::Result<void, McpError>> write_line(StdioTransport::State& s, const json& message) {
    if (s.half_written)
        co_return mivo::fail(broken_error());
    auto failure = co_await write_all(s, line_of(message));
    if (failure)
        co_return mivo::fail(co_await closed(s, std::move(*failure)));
    co_return mivo::Result<void, McpError>();
}

// Writes a message within `limit`; a write still going on then is cut off.
asio::awaitable<mivo::Result<void, McpError>> write_within(StdioTransport::State& s, const json& message,
                                                           std::chrono::milliseconds limit) {
    // Refused before anything is written, since bytes added after a partial line would run into
    // it.
    if (s.half_written)
        co_return mivo::fail(broken_error());
    auto written = co_await platform::runtime::with_timeout(write_all(s, line_of(message)), limit);
    if (!written.has_value())
        co_return mivo::fail(McpError::timeout(whole_seconds(limit)));
    if (*written)
        co_return mivo::fail(co_await closed(s, std::move(**written)));
    co_return mivo::Result<void, McpError>();
}

// Reads lines until the reply to `id`, answering server requests on the way.
asio::awaitable<mivo::Result<json, McpError>> read_reply(StdioTransport::State& s, std::uint64_t id) {
    for (;;) {
        if (s.pos == s.end) {
            s.pos = s.end = 0;
            auto [ec, n] = co_await s.out.async_read_some(asio::buffer(s.buf), asio::as_tuple(asio::use_awaitable));
            // An abandoned read says nothing about the server, so closed() with its wait for
            // stderr is left out. A partial line stays in `s.line` for the next request.
            if (ec == asio::error::operation_aborted)
                co_return mivo::fail(McpError::lost("the request was abandoned"));
            if (ec == asio::error::eof || (!ec && n == 0))
                co_return mivo::fail(co_await closed(s, "the server closed its output"));
            if (ec)
                co_return mivo::fail(co_await closed(s, ec.message()));
            s.end = n;
        }
        const char* start = s.buf.data() + s.pos;
        const std::size_t available = s.end - s.pos;
        const void* feed = std::memchr(start, '\n', available);
        // Up to and including the LF, or the rest of the buffer: from "ab", LF, "cd" the first
        // round takes 3 bytes and completes a line, the second takes "cd" and goes back to read
        // more.
        const std::size_t take = feed != nullptr ? static_cast<const char*>(feed) - start + 1 : available;
        s.line.append(start, take);
        s.pos += take;
        // Checked after each append, so a line that never ends exceeds the limit by at most one
        // buffer.
        if (s.line.size() > StdioTransport::kMaxReplyBytes) {
            // Let go of the oversized buffer (clear alone keeps its capacity).
            s.line.clear();
            s.line.shrink_to_fit();
            co_return mivo::fail(McpError::too_large(StdioTransport::kMaxReplyBytes));
        }
        if (feed == nullptr)
            continue;
        // The server runs, and so do the parents of whatever it started: note them all, to be
        // ended with it even when they left its group.
        s.process.track_descendants();
        // Decoded only once the line is whole, since a character may be split between two reads;
        // `text` is separate, so the line can be reset at once.
        std::string text = platform::text::lossy_utf8(s.line);
        s.line.clear();
        if (s.line.capacity() > kKeptLineCapacity)
            std::string().swap(s.line);
        const std::string_view trimmed = platform::text::trim(text);
        if (trimmed.empty())
            continue;
        auto parsed = platform::json::parse(trimmed);
        // Output that is not JSON, such as a log line, is passed over rather than ending the
        // request.
        if (!parsed.has_value())
            continue;
        json& message = *parsed;
        if (rpc::is_server_request(message)) {
            MIVO_CO_TRY_OK(co_await write_line(s, rpc::answer_server_request(message)));
            continue;
        }
        // Anything else is dropped and reading goes on: notifications, for example, or a late
        // reply to an earlier request that timed out.
        if (rpc::is_reply_to(message, id))
            co_return rpc::into_result(std::move(message), s.secrets);
    }
}

// Owned by request(), so it can still be read after the timeout has dropped the exchange()
// coroutine.
struct Exchange {
    bool sent = false;  // the request's line went out whole
};

asio::awaitable<mivo::Result<json, McpError>> exchange(StdioTransport::State& s, std::uint64_t id, json message,
                                                       Exchange& progress) {
    MIVO_CO_TRY_OK(co_await write_line(s, message));
    progress.sent = true;
    co_return co_await read_reply(s, id);
}

}  // namespace

mivo::Result<StdioTransport, McpError> StdioTransport::start(const agent_sandbox::ServiceSpec& spec,
                                                             std::vector<std::string> secrets,
                                                             const asio::any_io_executor& executor,
                                                             StdioSettings settings) {
    auto spawned = agent_sandbox::ServiceProcess::spawn(spec, executor);
    if (!spawned.has_value())
        return mivo::fail(McpError::start(fmt::format("{}: {}", spec.program, start_failure(spawned.error()))));
    agent_sandbox::ServiceProcess process = std::move(spawned).value();
    auto in = process.take_stdin();
    auto out = process.take_stdout();
    if (!in || !out || !in->is_open() || !out->is_open()) {
        // The child was already spawned, so it is ended before the failure is returned.
        process.kill();
        return mivo::fail(McpError::start("the server's pipes were not available"));
    }
    return StdioTransport(
        std::make_shared<State>(std::move(process), std::move(*in), std::move(*out), std::move(secrets), settings));
}

StdioTransport::StdioTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}
// Leaves the source without a State, which is why the destructor and the getters test for null.
StdioTransport::StdioTransport(StdioTransport&&) noexcept = default;

StdioTransport& StdioTransport::operator=(StdioTransport&& other) noexcept {
    // Assigning to itself must not kill the process it keeps; otherwise the old process is ended
    // before its State is let go.
    if (this != &other) {
        if (state_)
            state_->process.kill();
        state_ = std::move(other.state_);
    }
    return *this;
}

StdioTransport::~StdioTransport() {
    // The whole group, not only the child: a launcher's own children must not outlive it.
    if (state_)
        state_->process.kill();
}

asio::awaitable<mivo::Result<json, McpError>> StdioTransport::request(std::string method, json params,
                                                                     std::chrono::milliseconds limit) {
    // Keeps the State alive when the transport is moved or destroyed while this is suspended. The
    // transport must still hold one at the call.
    std::shared_ptr<State> s = state_;
    // Taken even when the request is then refused, so a refused request leaves a gap in the ids.
    const std::uint64_t id = s->next_id++;
    if (s->half_written)
        co_return mivo::fail(broken_error());
    Exchange progress;
    auto outcome = co_await platform::runtime::with_timeout(
        exchange(*s, id, rpc::request(id, method, std::move(params)), progress), limit);
    if (outcome.has_value())
        co_return std::move(outcome).value();
    if (outcome.error().kind == platform::runtime::ErrorKind::Cancelled)
        co_return mivo::fail(McpError::lost("the request was abandoned"));
    // The server is told only of a request that went out whole. If none of it did there is nothing
    // to cancel, and after a partial line a notice would be garbled.
    if (progress.sent && !s->half_written) {
        json reason = json::object();
        reason["reason"] = "timed out";
        reason["requestId"] = id;
        auto notice = co_await write_within(*s, rpc::notification("notifications/cancelled", std::move(reason)),
                                            s->settings.cancel_notice_limit);
        notice.ignore();
    }
    co_return mivo::fail(McpError::timeout(whole_seconds(limit)));
}

asio::awaitable<mivo::Result<void, McpError>> StdioTransport::notify(std::string method, json params) {
    std::shared_ptr<State> s = state_;
    co_return co_await write_within(*s, rpc::notification(method, std::move(params)), s->settings.notify_limit);
}

asio::awaitable<void> StdioTransport::close() {
    std::shared_ptr<State> s = state_;
    const Clock::time_point deadline = Clock::now() + s->settings.close_grace;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Gives the server `close_grace` to exit by itself. The last wait is cut to the deadline: with
    // 50 ms left and a 200 ms interval it lasts 50.
    while (s->process.is_running() && Clock::now() < deadline) {
        timer.expires_at(std::min(deadline, Clock::now() + s->settings.exit_check_interval));
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec)
            break;
    }
    // Also after the child has exited, as processes it started may still be in its group.
    s->process.kill();
}

bool StdioTransport::is_running() { return state_ && state_->process.is_running(); }

std::optional<pid_t> StdioTransport::pgid() const { return state_ ? state_->process.pgid() : std::nullopt; }

// The id the next request will get; 0, which is never handed out first, when there is no State.
std::uint64_t StdioTransport::next_id() const { return state_ ? state_->next_id : 0; }

}  // namespace agent_mcp
