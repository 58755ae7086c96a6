/*
 * Runs HTTP transfers on one libcurl thread and hands their results to coroutines. Client::start
 * checks a request and queues a TransferState; Engine::run picks it up, begin() sets up its
 * libcurl handle, and the callbacks fill the state and wake its waiter. Transfer reads that state
 * under the state's mutex and waits through async_wait_for when nothing is there yet. Orders in
 * the other direction, to add, resume or abort, travel through the engine's queues, because only
 * the I/O thread drives libcurl transfers. The engine's mutex and a state's mutex are never held
 * together.
 */
#include "platform/http/client.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "mivo/diag.hpp"
#include "ascii.hpp"
#include "pending_wait.hpp"

namespace platform::http {

namespace asio = boost::asio;
using boost::system::error_code;

std::string error_text(const HttpError& error) {
    switch (error.kind) {
        case HttpError::Kind::InvalidRequest:
            return fmt::format("invalid request: {}", error.detail);
        case HttpError::Kind::Transport:
        case HttpError::Kind::Timeout:
        case HttpError::Kind::Body:
            return error.detail;
        case HttpError::Kind::TooLarge:
            return fmt::format("response body too large: {}", error.detail);
        // The detail of a cancellation, such as "client closed" or "aborted", is left out of the
        // display text.
        case HttpError::Kind::Cancelled:
            return "request cancelled";
    }
    return error.detail;
}

namespace {

using detail::iequals;

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9')
        return true;
    // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. The neighbours stay
    // outside the range, as '@' gives 0x60 and '[' gives 0x7B.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return true;
    // strchr also finds the terminating zero of the list, so a zero byte has to be ruled out
    // separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_token_char(c); });
}

// Refuses CR and LF above all, since either could end the header line and begin another. Bytes
// from 0x80 up pass, and so does an empty value, which begin() sends in a form of its own.
bool is_field_value(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

// Line ends are stripped at the back only. libcurl hands over header lines with their CRLF, so the
// blank line that closes a head comes out empty.
std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

HttpError invalid(std::string detail) { return HttpError{HttpError::Kind::InvalidRequest, std::move(detail)}; }

}  // namespace

// The view points into this head's own strings and is valid only while they stay unchanged.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const Header& h : headers)
        if (iequals(h.name, name))
            return std::string_view(h.value);
    return std::nullopt;
}

namespace detail {

// Everything about one transfer. Fields above the line are shared with the consumer and
// guarded by `mutex`; those below belong to the I/O thread alone.
struct TransferState : std::enable_shared_from_this<TransferState> {
    std::mutex mutex;
    bool head_done = false;
    ResponseHead head;
    std::deque<std::string> chunks;
    // Means that nothing more will arrive, not that everything was read: buffered chunks can still
    // be taken afterwards.
    bool finished = false;
    std::optional<HttpError> error;
    // on_body sets it when the buffer is full and the I/O thread clears it when it resumes the
    // download. unpause_requested keeps the reader from queueing a second resume in between.
    bool paused = false;
    bool unpause_requested = false;
    bool abort_requested = false;
    // head() and next_chunk() share this one waiter, so only one of them may be waiting at a time.
    PendingWait waiter;
    // Set before the state is shared, read-only after.
    std::size_t max_chunks = ClientSettings::kMaxBufferedChunks;

    // ---- I/O thread only
    Request request;
    // Null until begin() creates the handle. It is also the key in Engine::active_, so a transfer
    // aborted before it began is simply not found there.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    // Filled without the lock while header lines come in, then moved to `head` under the lock once
    // the block is complete.
    ResponseHead pending_head;
    std::chrono::steady_clock::time_point last_activity;
    curl_off_t uploaded = 0;  // request body bytes sent so far

    // The handle has left the multi handle by the time this runs: active_ owns a reference while
    // the transfer is in progress, and the code that removes it holds the state until after the
    // removal.
    ~TransferState() {
        if (header_list)
            curl_slist_free_all(header_list);
        if (easy)
            curl_easy_cleanup(easy);
    }

    // The consumer's view: is there something to return without waiting?
    bool ready_for_head() const { return head_done || error.has_value() || finished; }
    bool ready_for_chunk() const { return !chunks.empty() || error.has_value() || finished; }

    // Takes the oldest buffered chunk, if any, unless the transfer was aborted (its error then
    // comes first). `want_unpause` is set when the I/O thread must resume a paused download:
    // once the reader has drained the buffer to half, so that one wake-up of the I/O thread
    // refills several chunks instead of one (an empty buffer always resumes). Lock held.
    std::optional<std::string> take_chunk_locked(bool& want_unpause) {
        if (abort_requested || chunks.empty())
            return std::nullopt;
        std::optional<std::string> chunk(std::move(chunks.front()));
        chunks.pop_front();
        // With 16 chunks allowed, a paused download resumes when a take leaves 8. With 1 allowed
        // the half is 0, so it resumes when the buffer is empty.
        if (paused && !unpause_requested && chunks.size() <= max_chunks / 2) {
            unpause_requested = true;
            want_unpause = true;
        }
        return chunk;
    }
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    // The poll interval is a quarter of the silence limit, kept between 10 and 1000 ms, so silence
    // is noticed soon after the limit. A limit of 200 ms gives 50; the default of 300000 ms gives
    // 1000.
    explicit Engine(ClientSettings settings)
        : settings_(std::move(settings)),
          poll_ms_(int(std::clamp<std::int64_t>(settings_.silence_limit.count() / 4, 10, 1000))) {}
    // The thread uses this engine through a plain pointer, so it must be joined before the members
    // are destroyed.
    ~Engine() { stop(); }

    bool start() {
        multi_ = curl_multi_init();
        if (!multi_)
            return false;
        // multi_ is set before the thread exists, so run() can read it without a lock.
        thread_ = std::thread([this] { run(); });
        return true;
    }

    const ClientSettings& settings() const { return settings_; }

    void add(std::shared_ptr<TransferState> state) {
        command([&] { to_add_.push_back(std::move(state)); });
    }
    void unpause(std::shared_ptr<TransferState> state) {
        command([&] { to_unpause_.push_back(std::move(state)); });
    }
    void abort(std::shared_ptr<TransferState> state) {
        command([&] { to_abort_.push_back(std::move(state)); });
    }

private:
    // Queues under the lock, then interrupts curl_multi_poll; without the wake-up an order could
    // wait for a whole poll interval. A wake-up sent before the poll begins is not lost, as the
    // next poll then returns at once.
    template <class F>
    void command(F&& f) {
        {
            std::lock_guard lock(mutex_);
            f();
        }
        if (multi_)
            curl_multi_wakeup(multi_);
    }

    // The order matters: raise the flag, wake the thread, join it, and only then destroy the multi
    // handle that the thread was using.
    void stop() {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        thread_.join();
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }

    // Each round takes the queued orders, applies them, lets libcurl move data, collects finished
    // transfers, expires silent ones and then sleeps until there is socket activity, a wake-up or
    // the end of the poll interval.
    void run() {
        for (;;) {
            std::vector<std::shared_ptr<TransferState>> adds, unpauses, aborts;
            bool stopping;
            {
                std::lock_guard lock(mutex_);
                // Swapping empties the queues in one short step, so other threads can go on
                // queueing while this round works.
                adds.swap(to_add_);
                unpauses.swap(to_unpause_);
                aborts.swap(to_abort_);
                stopping = stopping_;
            }
            // Transfers in progress and those still queued are both finished with an error, since
            // otherwise their readers would wait for ever.
            if (stopping) {
                for (auto& [easy, state] : active_) {
                    curl_multi_remove_handle(multi_, easy);
                    finish(*state, HttpError{HttpError::Kind::Cancelled, "client closed"});
                }
                active_.clear();
                for (auto& state : adds)
                    finish(*state, HttpError{HttpError::Kind::Cancelled, "client closed"});
                return;
            }
            for (auto& state : adds)
                begin(std::move(state));
            for (auto& state : aborts)
                drop(*state);
            for (auto& state : unpauses) {
                // The transfer may have ended, or been dropped just above, after its reader asked
                // for the resume.
                if (!active_.contains(state->easy))
                    continue;
                {
                    std::lock_guard lock(state->mutex);
                    state->unpause_requested = false;
                    if (!state->paused)
                        continue;
                    // Cleared before the resume, because on_body may run inside curl_easy_pause
                    // and set it again; clearing it afterwards would lose that new pause. The lock
                    // is released first because on_body takes the same mutex.
                    state->paused = false;
                }
                // May call the write callback right here with the bytes held back.
                curl_easy_pause(state->easy, CURLPAUSE_CONT);
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                auto it = active_.find(msg->easy_handle);
                if (it == active_.end())
                    continue;
                // Holds the state through the erase, as the consumer may have let go of its own
                // reference already.
                std::shared_ptr<TransferState> state = std::move(it->second);
                active_.erase(it);
                curl_multi_remove_handle(multi_, state->easy);
                CURLcode code = msg->data.result;
                if (code == CURLE_OK)
                    finish(*state, std::nullopt);
                else
                    finish(*state, curl_error(*state, code));
            }
            expire_silent();
            curl_multi_poll(multi_, nullptr, 0, poll_ms_, nullptr);
        }
    }

    // Fails transfers that have received nothing for the silence limit. libcurl's own
    // low-speed check averages over several seconds and counts whole seconds only.
    void expire_silent() {
        auto now = std::chrono::steady_clock::now();
        // Collected first and removed in a second loop, since erasing from active_ while iterating
        // over it would invalidate the iterator.
        std::vector<std::shared_ptr<TransferState>> silent;
        for (auto& [easy, state] : active_) {
            bool paused;
            {
                std::lock_guard lock(state->mutex);
                paused = state->paused;
            }
            // The clock moves along while the reader holds the transfer back, so the full silence
            // limit is available again after the resume.
            if (paused)
                state->last_activity = now;
            else if (now - state->last_activity >= settings_.silence_limit)
                silent.push_back(state);
        }
        for (auto& state : silent) {
            active_.erase(state->easy);
            curl_multi_remove_handle(multi_, state->easy);
            finish(*state, HttpError{HttpError::Kind::Timeout,
                                     fmt::format("no data received for {} ms", settings_.silence_limit.count())});
        }
    }

    // The same libcurl failure is a Transport error before the head has arrived and a Body error
    // after it; a timeout keeps its own kind in both cases.
    HttpError curl_error(TransferState& state, CURLcode code) {
        std::string text = curl_easy_strerror(code);
        if (state.error_buffer[0] != '\0')
            text = fmt::format("{}: {}", text, trim_ows(state.error_buffer));
        HttpError::Kind kind = HttpError::Kind::Transport;
        if (code == CURLE_OPERATION_TIMEDOUT)
            kind = HttpError::Kind::Timeout;
        else {
            std::lock_guard lock(state.mutex);
            if (state.head_done)
                kind = HttpError::Kind::Body;
        }
        return HttpError{kind, std::move(text)};
    }

    // The first call decides the outcome and later ones do nothing. An error that is already set,
    // such as the one from abort_state, is kept.
    static void finish(TransferState& state, std::optional<HttpError> error) {
        std::lock_guard lock(state.mutex);
        if (state.finished)
            return;
        state.finished = true;
        if (error && !state.error)
            state.error = std::move(error);
        // A transfer that ended well without publishing a head gets whatever was collected. This
        // way a finished state has a head or an error, and head() cannot loop for ever.
        if (!state.error && !state.head_done) {
            state.head = std::move(state.pending_head);
            state.head_done = true;
        }
        state.waiter.wake();
    }

    // Removes an aborted transfer at once; closing its connection stops the download.
    void drop(TransferState& state) {
        auto it = active_.find(state.easy);
        if (it == active_.end())
            return;
        std::shared_ptr<TransferState> keep = std::move(it->second);
        active_.erase(it);
        curl_multi_remove_handle(multi_, state.easy);
        finish(state, HttpError{HttpError::Kind::Cancelled, "aborted"});
    }

    void begin(std::shared_ptr<TransferState> state) {
        {
            std::lock_guard lock(state->mutex);
            // Aborted while still in the queue: abort_state has already set the error, so no
            // handle is created and nothing is sent.
            if (state->abort_requested || state->finished) {
                state->finished = true;
                state->waiter.wake();
                return;
            }
        }
        CURL* easy = curl_easy_init();
        if (!easy) {
            finish(*state, HttpError{HttpError::Kind::Transport, "could not create a transfer"});
            return;
        }
        // From here on the state's destructor frees the handle, also on the failure path below.
        state->easy = easy;
        const Request& r = state->request;
        curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps libcurl from using signals for timeouts; signals act on the whole process and this
        // is not its main thread.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (settings_.ca_bundle) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.ca_bundle->c_str());
            // The built-in certificate folder would still be trusted beside the bundle.
            curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        }
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(settings_.connect_timeout.count()));
        // Must be set before the first expiry check. A default time point is the clock's epoch,
        // which could make the transfer look silent in its very first round.
        state->last_activity = std::chrono::steady_clock::now();
        // A redirect is returned to the caller as an ordinary reply with its 3xx status.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // "*" matches every host, which turns off any proxy named in the environment.
        if (settings_.direct)
            curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->error_buffer);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, state.get());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
        // Upload progress counts as activity: a large body still going out is not silence.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Engine::on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, state.get());

        for (const Header& h : r.headers) {
            // "Name;" is libcurl's way of sending a header with an empty value.
            std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
            // libcurl copies the text of each line but not the list itself, so the list stays with
            // the state until the destructor frees it.
            state->header_list = curl_slist_append(state->header_list, line.c_str());
        }
        // No "Expect: 100-continue" round trip before larger bodies.
        state->header_list = curl_slist_append(state->header_list, "Expect:");
        // libcurl labels a POST, or any request with a body, as a form unless told otherwise:
        // a caller that named no Content-Type gets none.
        if ((r.method == "POST" || !r.body.empty()) &&
            std::none_of(r.headers.begin(), r.headers.end(), [](const Header& h) { return iequals(h.name, "Content-Type"); }))
            state->header_list = curl_slist_append(state->header_list, "Content-Type:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state->header_list);

        if (r.method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            // The explicit size lets the body contain zero bytes, which a string length would stop
            // at.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
            // libcurl keeps this pointer and does not copy the body, so the request has to stay
            // unchanged in the state until the transfer is over.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
        } else if (r.method == "GET" && r.body.empty()) {
            // (A GET with a body goes out as the custom method below, body and all.)
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (r.method == "HEAD") {
            // The reply to HEAD announces a body it never sends: libcurl must not wait for it.
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            // Replaces only the method word. With a body, as for PUT, the request is otherwise
            // built like a POST; without one, as for DELETE, like a GET.
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
            if (!r.body.empty()) {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
            }
        }
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
            finish(*state, HttpError{HttpError::Kind::Transport, "could not queue the transfer"});
            return;
        }
        // This reference keeps the state alive behind the raw pointers given to the callbacks.
        // Moving the shared_ptr does not change the address they hold.
        active_.emplace(easy, std::move(state));
    }

    // libcurl calls this once for each complete header line. Any return value other than the full
    // length would make it fail the transfer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto& state = *static_cast<TransferState*>(user);
        state.last_activity = std::chrono::steady_clock::now();
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // A status line opens a new block, so headers of an interim reply do not mix with
            // those of the final one.
            state.pending_head = ResponseHead{};
            long code = 0;
            curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &code);
            state.pending_head.status = unsigned(code);
            return line.size();
        }
        std::string_view bare = trim_ows(line);
        if (bare.empty()) {
            // The blank line: the end of one header block. Interim (1xx) blocks are skipped.
            if (state.pending_head.status >= 200) {
                std::lock_guard lock(state.mutex);
                state.head = std::move(state.pending_head);
                // Leaves a status of 0 behind, so trailer lines arriving after the body cannot
                // publish a second head.
                state.pending_head = ResponseHead{};
                state.head_done = true;
                state.waiter.wake();
            }
            return line.size();
        }
        auto colon = bare.find(':');
        if (colon != std::string_view::npos)
            state.pending_head.headers.push_back(
                Header{std::string(bare.substr(0, colon)), std::string(trim_ows(bare.substr(colon + 1)))});
        return line.size();
    }

    // libcurl also calls this when nothing has moved, so only a growing upload count resets the
    // silence clock. Returning 0 lets the transfer go on.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
        auto& state = *static_cast<TransferState*>(user);
        if (uploaded > state.uploaded) {
            state.uploaded = uploaded;
            state.last_activity = std::chrono::steady_clock::now();
        }
        return 0;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto& state = *static_cast<TransferState*>(user);
        state.last_activity = std::chrono::steady_clock::now();
        std::size_t n = size * count;
        std::lock_guard lock(state.mutex);
        // Makes libcurl fail the transfer at once, even before the queued abort is handled.
        if (state.abort_requested)
            return CURL_WRITEFUNC_ERROR;
        if (!state.head_done) {
            state.head = std::move(state.pending_head);
            state.head_done = true;
        }
        // The limit counts chunks, not bytes: with 16 buffered, the next one is refused. No wake
        // is needed, since a reader with chunks at hand has no reason to wait.
        if (state.chunks.size() >= state.max_chunks) {
            // Not consumed: libcurl hands the same bytes over again after the unpause.
            state.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (n > 0)
            state.chunks.emplace_back(data, n);
        state.waiter.wake();
        return n;
    }

    // Not changed after construction, so any thread may read it without a lock.
    ClientSettings settings_;
    int poll_ms_;
    CURLM* multi_ = nullptr;
    std::thread thread_;
    // Guards stopping_ and the three queues. active_ needs no lock because only the I/O thread
    // uses it.
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<TransferState>> to_add_, to_unpause_, to_abort_;
    std::unordered_map<CURL*, std::shared_ptr<TransferState>> active_;
};

namespace {

// Marks the transfer aborted and wakes its waiter; the I/O thread then closes the connection.
void abort_state(const std::shared_ptr<Engine>& engine, const std::shared_ptr<TransferState>& state) {
    {
        std::lock_guard lock(state->mutex);
        // Makes repeated aborts harmless, including the one that ~Transfer issues after a normal
        // end.
        if (state->finished || state->abort_requested)
            return;
        state->abort_requested = true;
        // Set under the same lock as abort_requested, because next_chunk dereferences the error as
        // soon as it sees that flag.
        if (!state->error)
            state->error = HttpError{HttpError::Kind::Cancelled, "aborted"};
        state->waiter.wake();
    }
    engine->abort(state);
}

// Waits until `ready` holds for the state (checked under its mutex). A cancellation through
// the awaiting coroutine's slot completes the wait with operation_aborted.
// A plain initiating function rather than a coroutine: g++ 12 released a by-value shared_ptr
// parameter of a coroutine template too early here, freeing the state under its waiter.
template <class Ready, class Token>
auto async_wait_for(const std::shared_ptr<TransferState>& state, Ready ready, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, std::shared_ptr<TransferState> state, Ready ready) {
            // Held from the check until the waiter is armed. If it were released in between, a
            // wake could come before there was anyone to wake, and the wait might never end.
            std::unique_lock lock(state->mutex);
            if (ready(*state)) {
                // Released before completing, as the resumed coroutine takes the same mutex.
                lock.unlock();
                PendingWait::wrap(std::move(handler))(error_code{});
                return;
            }
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                // A weak reference, so the cancellation slot does not keep the state alive.
                std::weak_ptr<TransferState> weak = state;
                slot.assign([weak](asio::cancellation_type) {
                    if (auto s = weak.lock()) {
                        std::lock_guard guard(s->mutex);
                        s->waiter.wake(asio::error::operation_aborted);
                    }
                });
            }
            state->waiter.arm(PendingWait::wrap(std::move(handler)));
        },
        token, state, ready);
}

}  // namespace
}  // namespace detail

void AbortHandle::abort() const {
    auto state = state_.lock();
    auto engine = engine_.lock();
    if (state && engine)
        detail::abort_state(engine, state);
}

Transfer::Transfer(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::TransferState> state)
    : engine_(std::move(engine)), state_(std::move(state)) {}

// Aborts the transfer being replaced before taking over the other. The moved-from object is left
// with null pointers, so its destructor does nothing.
Transfer& Transfer::operator=(Transfer&& other) noexcept {
    if (this != &other) {
        abort();
        engine_ = std::move(other.engine_);
        state_ = std::move(other.state_);
    }
    return *this;
}

Transfer::~Transfer() { abort(); }

void Transfer::abort() {
    if (state_ && engine_)
        detail::abort_state(engine_, state_);
}

AbortHandle Transfer::abort_handle() const {
    AbortHandle handle;
    handle.state_ = state_;
    handle.engine_ = engine_;
    return handle;
}

asio::awaitable<mivo::Result<ResponseHead, HttpError>> Transfer::head() {
    if (!state_)
        co_return mivo::fail(HttpError{HttpError::Kind::Cancelled, "no transfer"});
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            // Checked before the error, so the head can still be read after the body has failed.
            // It is returned as a copy, and a repeated call gives it again.
            if (state_->head_done)
                co_return state_->head;
            if (state_->error)
                co_return mivo::fail(*state_->error);
        }
        auto [ec] = co_await detail::async_wait_for(
            state_, [](const detail::TransferState& s) { return s.ready_for_head(); }, asio::as_tuple(asio::use_awaitable));
        // A cancelled wait ends the whole transfer, not just this call.
        if (ec) {
            abort();
            co_return mivo::fail(HttpError{HttpError::Kind::Cancelled, "cancelled"});
        }
    }
}

asio::awaitable<mivo::Result<std::optional<std::string>, HttpError>> Transfer::next_chunk() {
    if (!state_)
        co_return mivo::fail(HttpError{HttpError::Kind::Cancelled, "no transfer"});
    for (;;) {
        std::optional<std::string> chunk;
        bool want_unpause = false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->abort_requested)
                co_return mivo::fail(*state_->error);
            chunk = state_->take_chunk_locked(want_unpause);
            // Looked at only when no chunk was left, so a broken body still yields everything that
            // arrived before the failure. An abort, checked above, skips those chunks.
            if (!chunk && state_->error)
                co_return mivo::fail(*state_->error);
            if (!chunk && state_->finished)
                co_return std::optional<std::string>();
        }
        // Called after the state's lock is released, because this takes the engine's mutex.
        if (want_unpause)
            engine_->unpause(state_);
        if (chunk)
            co_return std::move(chunk);
        auto [ec] = co_await detail::async_wait_for(
            state_, [](const detail::TransferState& s) { return s.ready_for_chunk(); }, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            abort();
            co_return mivo::fail(HttpError{HttpError::Kind::Cancelled, "cancelled"});
        }
    }
}

std::optional<std::string> Transfer::try_next_chunk() {
    if (!state_)
        return std::nullopt;
    std::optional<std::string> chunk;
    bool want_unpause = false;
    {
        std::lock_guard lock(state_->mutex);
        chunk = state_->take_chunk_locked(want_unpause);
    }
    // Needed here as well: a reader that drains the buffer through this method alone would
    // otherwise leave the download paused.
    if (want_unpause)
        engine_->unpause(state_);
    return chunk;
}

asio::awaitable<mivo::Result<std::string, HttpError>> Transfer::read_all(std::size_t limit) {
    std::string text;
    for (;;) {
        auto chunk = co_await next_chunk();
        if (!chunk.has_value())
            co_return mivo::fail(std::move(chunk).error());
        if (!*chunk)
            co_return text;
        // Checked before appending, so the text never grows past the limit. With a limit of 10,
        // pieces of 6 and 4 bytes pass, while 6 and 5 fail.
        if (text.size() + (*chunk)->size() > limit) {
            abort();
            co_return mivo::fail(HttpError{HttpError::Kind::TooLarge, fmt::format("more than {} bytes", limit)});
        }
        text += **chunk;
    }
}

Client::Client(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}

mivo::Result<Client, HttpError> Client::create(ClientSettings settings) {
    static std::once_flag once;
    // Keeps the outcome of the one global setup, so that later calls report the same failure
    // instead of going on without it.
    static CURLcode global = CURLE_OK;
    std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global != CURLE_OK)
        return mivo::fail(HttpError{HttpError::Kind::Transport, curl_easy_strerror(global)});
    auto engine = std::make_shared<detail::Engine>(std::move(settings));
    if (!engine->start())
        return mivo::fail(HttpError{HttpError::Kind::Transport, "could not create the transfer engine"});
    return Client(std::move(engine));
}

const ClientSettings& Client::settings() const { return engine_->settings(); }

mivo::Result<void, HttpError> Client::validate(const Request& request) {
    if (!is_token(request.method))
        return mivo::fail(invalid("bad method"));
    CURLU* url = curl_url();
    if (!url)
        return mivo::fail(invalid("could not parse the URL"));
    // With no flags set libcurl does not guess a scheme, so an address without one is refused.
    CURLUcode rc = curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0);
    char* scheme = nullptr;
    if (rc == CURLUE_OK)
        rc = curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
    // Copied before the libcurl string is freed; the pointer is still null when parsing failed.
    std::string scheme_text = scheme ? scheme : "";
    curl_free(scheme);
    curl_url_cleanup(url);
    if (rc != CURLUE_OK)
        return mivo::fail(invalid(fmt::format("bad URL: {}", curl_url_strerror(rc))));
    if (scheme_text != "http" && scheme_text != "https")
        return mivo::fail(invalid("the URL scheme must be http or https"));
    // begin() sends HEAD without looking at the body, so one given here would be dropped silently.
    if (request.method == "HEAD" && !request.body.empty())
        return mivo::fail(invalid("a HEAD request has no body"));
    for (const Header& h : request.headers) {
        if (!is_token(h.name))
            return mivo::fail(invalid("bad header name"));
        // The value itself is never quoted: it may be a credential.
        if (!is_field_value(h.value))
            return mivo::fail(invalid(fmt::format("bad value for header {}", h.name)));
    }
    return {};
}

mivo::Result<Transfer, HttpError> Client::start(Request request) const {
    MIVO_TRY_OK(validate(request));
    auto state = std::make_shared<detail::TransferState>();
    state->request = std::move(request);
    // At least one chunk must fit. With zero, on_body would pause on an empty buffer and the
    // reader would wait for a chunk that never comes.
    state->max_chunks = std::max<std::size_t>(1, engine_->settings().max_buffered_chunks);
    // The request and the limit must be in place before this call, as the I/O thread reads both
    // without a lock.
    engine_->add(state);
    return Transfer(engine_, std::move(state));
}

}  // namespace platform::http
