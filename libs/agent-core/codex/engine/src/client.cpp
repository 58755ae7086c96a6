/*
 * Exchanges JSON messages, one per line, with a child process: callers write requests, and a
 * detached reader coroutine sorts what comes back. A line with a method goes to the incoming
 * queue; any other is matched by its id to a waiting request. Requests and reader share a
 * mutex-guarded map from id to one-shot sender, and whoever removes an entry alone decides its
 * outcome. When the process's lines end, the reader fails the requests still in the map and then
 * closes the queue.
 */
#include "agent_core/codex/client.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/race.hpp"

namespace agent_core::codex {
namespace {

using nlohmann::json;
using Reply = mivo::Result<json, RpcError>;

// A reply on its way to its requester. A send to a requester that stopped waiting drops it
// unread, which is intended: the wrapper says so.
struct ReplyBox {
    Reply reply;
    explicit ReplyBox(Reply r) : reply(std::move(r)) {}
    // A declared destructor suppresses the implicit moves, so they are defaulted by hand; the box
    // stays move-only.
    ReplyBox(ReplyBox&&) = default;
    ReplyBox& operator=(ReplyBox&&) = default;
    ~ReplyBox() { reply.ignore(); }
};
using ReplySlot = platform::runtime::Oneshot<ReplyBox>;
namespace rt = platform::runtime;

// The reply to a server request or the id of our own: a non-negative integer within 64 bits.
std::optional<std::uint64_t> request_id(const json& id) {
    // Checked first because is_number_integer() also holds for unsigned values, and one above
    // INT64_MAX would not survive the signed read. 7 gives 7; -1 and the string "7" give nothing.
    if (id.is_number_unsigned()) return id.get<std::uint64_t>();
    if (id.is_number_integer() && id.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(id.get<std::int64_t>());
    return std::nullopt;
}

// Tolerates any shape of error: {"code": -5} yields code -5 with the text "unknown error". The
// method stays empty, since the reader does not know it; request() fills it in.
RpcError refused(const json& error) {
    RpcError e{RpcError::Kind::Refused, {}, 0, "unknown error"};
    if (!error.is_object()) return e;
    if (auto code = error.find("code"); code != error.end() && code->is_number_integer()) {
        // Unsigned values past the signed range are no signed code.
        if (!code->is_number_unsigned() || code->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
            e.code = code->get<std::int64_t>();
    }
    if (auto message = error.find("message"); message != error.end() && message->is_string())
        e.message = message->get<std::string>();
    return e;
}

}  // namespace

// Held by shared_ptr from both the client and the reader, so it lives as long as either needs it.
// The mutex covers map operations only and is never held across a co_await.
struct RpcClient::Pending {
    std::mutex mutex;
    std::map<std::uint64_t, ReplySlot::Sender> slots;

    // Finds and removes under one lock, so of several callers racing for an id (reply, timeout,
    // failed write) only one gets the sender. Empty when the id is unknown or already taken.
    std::optional<ReplySlot::Sender> take(std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = slots.find(id);
        if (it == slots.end()) return std::nullopt;
        ReplySlot::Sender sender = std::move(it->second);
        slots.erase(it);
        return sender;
    }
};

namespace {

// The requester may have stopped waiting: then the reply is dropped.
void deliver(ReplySlot::Sender& sender, Reply reply) {
    ReplyBox box(std::move(reply));
    sender.send(std::move(box)).ignore();
}

// Moves the result out, so the message is spent afterwards. With neither "error" nor "result" the
// request succeeds with a JSON null.
Reply reply_of(json& message) {
    if (auto error = message.find("error"); error != message.end()) return mivo::fail(refused(*error));
    if (auto result = message.find("result"); result != message.end()) return std::move(*result);
    return json();
}

// The parameters are taken by value because the coroutine is detached: its own frame must keep
// them alive after start() returns.
boost::asio::awaitable<void> read_lines(agent_sandbox::SessionLines lines, rt::Channel<Incoming> incoming,
                                        std::shared_ptr<RpcClient::Pending> pending) {
    while (auto line = co_await lines.next()) {
        auto parsed = platform::json::parse(*line);
        // A line that does not parse is skipped, so stray text does not end the reading.
        if (!parsed) continue;
        json& message = parsed.value();
        if (!message.is_object()) continue;
        auto method = message.find("method");
        auto id = message.find("id");
        bool has_method = method != message.end() && method->is_string();
        bool has_id = id != message.end();
        // Tested before the id, because a server's request carries both and its id follows the
        // server's own numbering: {"id":3,"method":"m"} is queued even while our request 3 waits.
        if (has_method) {
            Incoming item;
            item.kind = has_id ? Incoming::Kind::Request : Incoming::Kind::Notification;
            item.method = method->get<std::string>();
            if (has_id) item.id = std::move(*id);
            if (auto params = message.find("params"); params != message.end()) item.params = std::move(*params);
            auto pushed = co_await incoming.send(std::move(item));
            if (!pushed) co_return;  // nobody reads the queue any more
            continue;
        }
        if (!has_id) continue;
        auto number = request_id(*id);
        if (!number) continue;
        auto sender = pending->take(*number);
        // A late reply to a forgotten request, or a second one to the same id, ends here.
        if (!sender) continue;
        deliver(*sender, reply_of(message));
    }
    // The map is emptied under the lock and the senders are completed after it is released.
    std::map<std::uint64_t, ReplySlot::Sender> left;
    {
        std::lock_guard lock(pending->mutex);
        left.swap(pending->slots);
    }
    for (auto& [id, sender] : left) deliver(sender, mivo::fail(RpcError::not_running()));
    // A default Incoming marks the end; the queue's readers build the same value once the channel
    // is closed.
    Incoming closed;
    (co_await incoming.send(std::move(closed))).ignore();
    incoming.close();  // later reads see the end too
}

}  // namespace

std::string RpcError::text() const {
    switch (kind) {
        case Kind::NotRunning:
            return "the Codex process is not running";
        case Kind::Timeout:
            return fmt::format("Codex did not answer {} in time", method);
        case Kind::Refused:
            return fmt::format("Codex refused {}: {}", method, message);
    }
    return {};
}

boost::asio::awaitable<Incoming> IncomingQueue::next() {
    auto item = co_await channel_->receive();
    if (item) co_return std::move(item).value();
    Incoming closed;
    co_return closed;
}

// Empty means cancelled and nothing else; the end of the stream still arrives as a closing item.
boost::asio::awaitable<std::optional<Incoming>> IncomingQueue::next(const rt::CancellationToken& cancel) {
    auto item = co_await channel_->receive(cancel);
    if (item) co_return std::move(item).value();
    if (item.error().kind == rt::ErrorKind::Cancelled) co_return std::nullopt;
    Incoming closed;
    co_return closed;
}

// Here empty means that nothing is queued at the moment, so the caller may try again; a closed
// channel gives the closing item instead.
std::optional<Incoming> IncomingQueue::try_next() {
    auto item = channel_->try_receive();
    if (item) return std::move(item).value();
    if (item.error().kind == rt::ErrorKind::Empty) return std::nullopt;
    return Incoming{};
}

RpcClient::RpcClient(agent_sandbox::SessionWriter writer, std::shared_ptr<agent_sandbox::SessionControl> control,
                     std::shared_ptr<Pending> pending)
    : writer_(std::move(writer)), control_(std::move(control)), pending_(std::move(pending)) {}

std::pair<std::shared_ptr<RpcClient>, IncomingQueue> RpcClient::start(agent_sandbox::SessionProcess process,
                                                                      const boost::asio::any_io_executor& executor) {
    auto pending = std::make_shared<Pending>();
    rt::Channel<Incoming> incoming(kIncomingCapacity);
    auto client = std::make_shared<RpcClient>(std::move(process.writer), std::move(process.control), pending);
    // The channel is copied here and moved into the queue below, so both are handles on one
    // channel.
    boost::asio::co_spawn(executor, read_lines(std::move(process.lines), incoming, pending), boost::asio::detached);
    return {std::move(client), IncomingQueue(std::move(incoming))};
}

boost::asio::awaitable<mivo::Result<void, RpcError>> RpcClient::write(std::string line) {
    auto sent = co_await writer_.send_line(std::move(line));
    if (!sent) co_return mivo::fail(RpcError::not_running());
    co_return mivo::Result<void, RpcError>();
}

boost::asio::awaitable<mivo::Result<json, RpcError>> RpcClient::request(std::string method, json params,
                                                                        std::chrono::steady_clock::duration limit) {
    const std::uint64_t id = next_id_.fetch_add(1);
    auto [sender, receiver] = ReplySlot::create();
    {
        // Registered before the line is written: the reply may be read before write() resumes, and
        // without a slot it would be dropped.
        std::lock_guard lock(pending_->mutex);
        pending_->slots.insert_or_assign(id, std::move(sender));
    }
    platform::json::JsonWriter w;
    w.begin_object().key("id").number_u64(id).field("method", method).key("params").value(params).end_object();
    if (auto written = co_await write(w.take()); !written) {
        forget(id);
        co_return mivo::fail(std::move(written).error());
    }
    // The limit covers only the wait for the reply; time spent writing does not count.
    auto reply = co_await rt::with_timeout(receiver.receive(), limit);
    if (!reply) {
        if (reply.error().kind == rt::ErrorKind::TimedOut) {
            // Removes the slot so that it does not stay in the map.
            forget(id);
            RpcError timeout{RpcError::Kind::Timeout, std::move(method), 0, {}};
            co_return mivo::fail(std::move(timeout));
        }
        co_return mivo::fail(RpcError::not_running());
    }
    // Two layers are unwrapped: the outer result is the timeout's, the inner one the slot's.
    auto slot = std::move(reply).value();
    if (!slot) co_return mivo::fail(RpcError::not_running());  // the slot closed without a value
    Reply value = std::move(std::move(slot).value().reply);
    if (!value) {
        RpcError error = std::move(value).error();
        if (error.kind == RpcError::Kind::Refused) error.method = std::move(method);
        co_return mivo::fail(std::move(error));
    }
    co_return std::move(value).value();
}

// Carries no id, so success says only that the line was sent. The coroutine starts when awaited,
// so the method's text must stay valid until then.
boost::asio::awaitable<mivo::Result<void, RpcError>> RpcClient::notify(std::string_view method,
                                                                       std::optional<json> params) {
    platform::json::JsonWriter w;
    w.begin_object().field("method", method);
    if (params) w.key("params").value(*params);
    w.end_object();
    co_return co_await write(w.take());
}

boost::asio::awaitable<mivo::Result<void, RpcError>> RpcClient::respond(const json& id, const json& result) {
    platform::json::JsonWriter w;
    w.begin_object().key("id").value(id).key("result").value(result).end_object();
    co_return co_await write(w.take());
}

boost::asio::awaitable<mivo::Result<void, RpcError>> RpcClient::respond_error(const json& id, std::int64_t code,
                                                                              std::string_view message) {
    platform::json::JsonWriter w;
    // This end_object closes the inner error object; the one after the id closes the message.
    w.begin_object().key("error").begin_object().key("code").number_i64(code).field("message", message).end_object();
    w.key("id").value(id).end_object();
    co_return co_await write(w.take());
}

// Does nothing if the reader already took the slot. The sender is destroyed after take() has
// released the lock.
void RpcClient::forget(std::uint64_t id) {
    std::optional<ReplySlot::Sender> dropped = pending_->take(id);
    dropped.reset();
}

}  // namespace agent_core::codex
