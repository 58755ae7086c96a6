/*
 * Carries one reply from a provider's task to its reader and looks up typed request options. Both
 * ends of a reply share one link, which holds the queue, the byte counter, the receiver-gone flag
 * and the hook. The sender closes the queue to mark the end, while the reader closes it to stop
 * the sender and then runs the hook. Reading and sending first try the queue directly and start a
 * waiting coroutine only if that does not settle the matter. Folding a whole reply is a loop over
 * the same reads, and the blocking call is built on that.
 */
#include "quarle_types/provider.hpp"

#include <limits>

#include <boost/asio/this_coro.hpp>

namespace quarle_types {

namespace asio = boost::asio;
using nlohmann::json;

// The pointer leads into the map, so a later set of the same key changes the value behind it.
const json* ProviderOptions::raw(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

template <>
std::optional<std::string> ProviderOptions::get<std::string>(std::string_view key) const {
    const json* v = raw(key);
    if (!v || !v->is_string())
        return std::nullopt;
    return v->get<std::string>();
}

template <>
std::optional<std::uint32_t> ProviderOptions::get<std::uint32_t>(std::string_view key) const {
    const json* v = raw(key);
    if (!v)
        return std::nullopt;
    auto n = stream::read_count(*v);
    // 4294967295 still fits; 4294967296 gives nullopt instead of wrapping to 0.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return std::uint32_t(*n);
}

template <>
std::optional<std::int32_t> ProviderOptions::get<std::int32_t>(std::string_view key) const {
    const json* v = raw(key);
    if (!v)
        return std::nullopt;
    // Must come before the signed test, because is_number_integer is also true for unsigned
    // values. Read as int64, 18446744073709551615 would become -1 and pass the range check below.
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n > std::uint64_t(std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
        return std::int32_t(n);
    }
    if (v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        return std::int32_t(n);
    }
    return std::nullopt;
}

std::pair<CompletionStream, StreamSender> CompletionStream::open(std::size_t capacity) {
    auto link = std::make_shared<detail::StreamLink>(capacity);
    return {CompletionStream(link), StreamSender(link)};
}

// The old reply is dropped first, so its sender is told before this object takes over another
// link. The moved-from stream keeps a null link, which makes its own drop do nothing.
CompletionStream& CompletionStream::operator=(CompletionStream&& other) noexcept {
    if (this != &other) {
        drop();
        link_ = std::move(other.link_);
    }
    return *this;
}

CompletionStream::~CompletionStream() { drop(); }

// The flag and the hook change hands under one lock. A hook registered before this point is taken
// and run here; one registered later finds the flag set and is run by on_receiver_gone. Either way
// it is neither lost nor run twice.
void CompletionStream::drop() {
    if (!link_)
        return;
    std::function<void()> hook;
    {
        std::lock_guard lock(link_->mutex);
        link_->receiver_gone = true;
        hook = std::move(link_->on_receiver_gone);
        // A moved-from std::function has an unspecified state, so it is emptied explicitly.
        link_->on_receiver_gone = nullptr;
    }
    link_->channel.close();
    // Runs after the lock is released, so a hook that uses the same sender cannot deadlock on the
    // mutex.
    if (hook)
        hook();
    link_.reset();
}

namespace {

// What next() makes of the queue's answer.
Result<std::optional<StreamEvent>> delivered(platform::runtime::Result<StreamEvent>&& got) {
    if (got.has_value())
        return Result<std::optional<StreamEvent>>(std::in_place, std::move(got).value());
    // A closed queue is the normal end of a reply, not an error. Any other failure becomes
    // Cancelled, which is why both callers that poll the queue handle Empty before coming here.
    if (got.error().kind == platform::runtime::ErrorKind::Closed)
        return std::optional<StreamEvent>();
    return mivo::fail(QuarleError::cancelled());
}

}  // namespace

asio::awaitable<Result<std::optional<StreamEvent>>> CompletionStream::next() {
    if (!link_)
        co_return std::optional<StreamEvent>();
    // An event already queued is taken without a wait's coroutine; a cancelled coroutine still
    // goes through the wait, which fails as before. The conversions run in a plain function:
    // every local of a coroutine enlarges the frame it allocates per event.
    if (!platform::runtime::detail::coroutine_cancelled(co_await asio::this_coro::cancellation_state)) {
        auto got = link_->channel.try_receive();
        // Only Empty goes on to the wait below; an event or a closed queue is answered now.
        if (got.has_value() || got.error().kind != platform::runtime::ErrorKind::Empty)
            co_return delivered(std::move(got));
    }
    auto waited = co_await link_->channel.receive();
    co_return delivered(std::move(waited));
}

// The two optionals mean different things: an empty outer one says nothing is queued yet, an empty
// inner one says the reply has ended. A moved-from stream reports the end.
std::optional<Result<std::optional<StreamEvent>>> CompletionStream::try_next() {
    if (!link_)
        return Result<std::optional<StreamEvent>>(std::optional<StreamEvent>());
    auto got = link_->channel.try_receive();
    if (!got.has_value() && got.error().kind == platform::runtime::ErrorKind::Empty)
        return std::nullopt;
    return delivered(std::move(got));
}

// The loop ends when the queue closes, not at a MessageStop event. An Error event discards
// whatever was accumulated before it.
asio::awaitable<Result<CompletionResponse>> CompletionStream::collect() {
    StreamAccumulator accumulator;
    for (;;) {
        auto next_event = co_await next();
        if (!next_event.has_value())
            co_return mivo::fail(std::move(next_event).error());
        if (!*next_event)
            break;
        StreamEvent ev = std::move(**next_event);
        if (auto* err = std::get_if<event::Error>(&ev))
            co_return mivo::fail(QuarleError::provider(std::move(err->message)));
        accumulator.process_event(std::move(ev));
    }
    co_return std::move(accumulator).into_response();
}

// Closing the old queue lets the reader of the previous reply see its end instead of waiting on a
// sender that has moved on.
StreamSender& StreamSender::operator=(StreamSender&& other) noexcept {
    if (this != &other) {
        if (link_)
            link_->channel.close();
        link_ = std::move(other.link_);
    }
    return *this;
}

StreamSender::~StreamSender() {
    if (link_)
        link_->channel.close();
}

void StreamSender::count_bytes(std::size_t n) {
    // Relaxed order is enough, since the count stands alone and no other data is published through
    // it.
    if (link_) link_->bytes.fetch_add(n, std::memory_order_relaxed);
}

std::uint64_t CompletionStream::bytes_received() const {
    return link_ ? link_->bytes.load(std::memory_order_relaxed) : 0;
}

bool StreamSender::receiver_gone() const {
    return !link_ || link_->receiver_gone.load(std::memory_order_acquire);
}

void StreamSender::on_receiver_gone(std::function<void()> hook) {
    if (!link_)
        return;
    {
        std::lock_guard lock(link_->mutex);
        // Checked under the mutex that drop holds while setting the flag; an unlocked check could
        // store the hook just after drop had looked for one, and it would never run.
        if (!link_->receiver_gone) {
            link_->on_receiver_gone = std::move(hook);
            return;
        }
    }
    if (hook)
        hook();
}

asio::awaitable<bool> StreamSender::send(StreamEvent ev) {
    if (!link_ || receiver_gone())
        co_return false;
    // An event the queue has room for goes in at once, without a wait's coroutine (a reply
    // streams many deltas); a cancelled coroutine still fails as the wait would.
    if (!platform::runtime::detail::coroutine_cancelled(co_await asio::this_coro::cancellation_state)) {
        // A full queue must leave the event untouched, because the waiting send below moves from
        // the same variable again.
        auto queued = link_->channel.try_send(std::move(ev));
        if (queued.has_value())
            co_return true;
        if (queued.error().kind == platform::runtime::ErrorKind::Closed)
            co_return false;
    }
    auto sent = co_await link_->channel.send(std::move(ev));
    co_return sent.has_value();
}

bool StreamSender::try_send(StreamEvent& event) {
    // receiver_gone is also true for a null link, so it has to be tested before the link is used.
    return !receiver_gone() && link_->channel.try_send(std::move(event)).has_value();
}

asio::awaitable<bool> StreamSender::send_error(std::string message) {
    StreamEvent ev(std::in_place_type<event::Error>);
    std::get<event::Error>(ev).message = std::move(message);
    co_return co_await send(std::move(ev));
}

// Dividing the sum keeps short messages from vanishing: three messages of 3 bytes give 9 / 4 = 2,
// where dividing each one would give 0. Only text counts, as get_all_text skips other blocks.
std::uint64_t estimate_tokens(const std::vector<Message>& messages) {
    std::uint64_t bytes = 0;
    for (const Message& m : messages)
        bytes += m.get_all_text().size();
    return bytes / 4;
}

asio::awaitable<Result<CompletionResponse>> Provider::complete_blocking(CompletionRequest request) const {
    auto stream = co_await complete(std::move(request));
    if (!stream.has_value())
        co_return mivo::fail(std::move(stream).error());
    // The stream lives in this coroutine's frame until collect finishes, then is dropped like any
    // other reader's.
    co_return co_await stream->collect();
}

asio::awaitable<std::uint64_t> Provider::count_tokens(std::vector<Message> messages) const {
    co_return estimate_tokens(messages);
}

}  // namespace quarle_types
