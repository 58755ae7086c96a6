/*
 * Carries traffic from native code on any thread to the page on the main thread. Events and
 * channel records join one queue under mu_, and a single posted flush delivers all that has
 * gathered as one JSON batch. Answers to calls skip that queue: send_answer delivers each
 * directly, or posts it when called off the main thread. A generation number, raised by new_load,
 * ties channels to one load of the page, so records meant for an earlier load are refused or
 * dropped.
 */
#include "bridge.hpp"

#include <charconv>

#include "platform/json/json.hpp"

namespace platform::shell {

namespace {

gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // Removing the source after one run makes each task run once.
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, so the task's captures are released even if it
// never ran.
void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

Bridge::Bridge(GMainContext* main, std::string key) : main_(main), key_(std::move(key)) {}

void Bridge::post(std::function<void()> task) {
    // An idle source per task at default priority: sources of one priority run in the order
    // they were attached, so tasks keep their call order.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_task, new std::function<void()>(std::move(task)), free_task);
    g_source_attach(source, main_);
    // The context holds its own reference from the attach, so dropping this one does not cancel
    // the task.
    g_source_unref(source);
}

// The caller must hold mu_. While a flush is pending, further deliveries just join the queue; the
// captured shared pointer keeps the bridge alive until that flush has run.
void Bridge::schedule_locked() {
    if (scheduled_)
        return;
    scheduled_ = true;
    post([self = shared_from_this()] { self->flush(); });
}

void Bridge::enqueue_event(std::string_view name, std::string payload_json) {
    std::lock_guard lock(mu_);
    queue_.push_back(Delivery{true, std::string(name), 0, std::move(payload_json)});
    schedule_locked();
}

Result<void> Bridge::enqueue_record(std::uint64_t channel, std::uint64_t generation, std::string payload_json) {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the push, so a new load cannot slip in between.
    if (generation != generation_ || closed_.contains(channel))
        return mivo::fail(ShellError{ShellError::Kind::ChannelClosed, "the page closed this channel"});
    queue_.push_back(Delivery{false, std::to_string(channel), generation, std::move(payload_json)});
    schedule_locked();
    return {};
}

bool Bridge::channel_open(std::uint64_t channel, std::uint64_t generation) const {
    std::lock_guard lock(mu_);
    return generation == generation_ && !closed_.contains(channel);
}

void Bridge::new_load() {
    std::lock_guard lock(mu_);
    ++generation_;
    // Older channels already fail on the generation, and a leftover id here would block a channel
    // of the new page with the same number.
    closed_.clear();
}

void Bridge::close_channel(std::uint64_t channel) {
    std::lock_guard lock(mu_);
    closed_.insert(channel);
}

std::uint64_t Bridge::generation() const {
    std::lock_guard lock(mu_);
    return generation_;
}

bool Bridge::at_app_origin() const {
    if (view_ == nullptr)
        return false;
    const char* uri = webkit_web_view_get_uri(view_);
    std::string_view u = uri != nullptr ? uri : "";
    return u.starts_with(kAppOrigin) && u.size() > kAppOrigin.size() && u[kAppOrigin.size()] == '/';
}

void Bridge::flush() {
    std::vector<Delivery> batch;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mu_);
        batch.swap(queue_);
        // Reset together with the swap: a delivery queued from here on finds the flag clear and
        // posts its own flush. The lock is released before the loop because channel_open takes it
        // again.
        scheduled_ = false;
        generation = generation_;
    }
    // The batch is already out of the queue, so away from the app origin its deliveries are
    // dropped, not kept for later.
    if (!at_app_origin())
        return;
    // [[0, "event", payload], [1, channel, payload], ...]
    std::string text = "[";
    for (const Delivery& d : batch) {
        if (!d.is_event) {
            std::uint64_t id = 0;
            std::from_chars(d.target.data(), d.target.data() + d.target.size(), id);
            // Checked again because the page may have closed the channel or reloaded since the
            // record was queued. Events carry no generation and go to whichever load is current.
            if (d.generation != generation || !channel_open(id, generation))
                continue;
        }
        if (text.size() > 1)
            text += ',';
        text += d.is_event ? "[0," : "[1,";
        if (d.is_event)
            json::append_quoted(text, d.target);
        else
            text += d.target;
        text += ',';
        // Inserted unparsed, so one payload that is not valid JSON spoils the whole batch. Event
        // "tick" with 5 and a record true on channel 7 give [[0,"tick",5],[1,7,true]].
        text += d.payload;
        text += ']';
    }
    text += ']';
    // Just "[]": every record was skipped, so the page is not called.
    if (text.size() == 2)
        return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // The batch travels as a string argument and not as script source, so nothing in a payload can
    // run as code.
    g_variant_dict_insert(&args, "batch", "s", text.c_str());
    webkit_web_view_call_async_javascript_function(view_, "window.__mivoDeliver(batch);", -1,
                                                   g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
}

PendingReply::PendingReply(std::shared_ptr<Bridge> b, WebKitScriptMessageReply* r, JSCValue* m)
    : bridge(std::move(b)), reply(webkit_script_message_reply_ref(r)), message(JSC_VALUE(g_object_ref(m))) {}

// The lambda copies the raw pointers, since a posted release runs after this object is gone.
PendingReply::~PendingReply() {
    // WebKit's and JavaScriptCore's objects are the main thread's alone: the call's last owner
    // may be a run-time thread (it answered after the main thread delivered the answer), and
    // releasing the message there races the JS engine's own collection of that context.
    auto release = [reply = reply, message = message] {
        webkit_script_message_reply_unref(reply);
        g_object_unref(message);
    };
    if (bridge->on_main_thread()) {
        release();
    } else {
        bridge->post(std::move(release));
    }
}

void send_answer(std::shared_ptr<PendingReply> pending, bool ok, std::string json_text) {
    // The atomic exchange lets exactly one caller through, even when two threads answer at once.
    // The pointer is null when a Responder was already used.
    if (pending == nullptr || pending->answered.exchange(true))
        return;
    // A rejection is also returned as a normal value, {"ok":false,"error":...}, so the page's side
    // has to look at "ok".
    std::string envelope = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
    envelope += json_text;
    envelope += '}';
    // Copied out first, because the move into the closure below empties pending.
    std::shared_ptr<Bridge> bridge = pending->bridge;
    // The answer's closure holds the call's only reference, so the call ends where it is delivered.
    auto deliver = [pending = std::move(pending), envelope = std::move(envelope)] {
        JSCValue* value = jsc_value_new_string(jsc_value_get_context(pending->message), envelope.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
    };
    if (bridge->on_main_thread()) {
        deliver();
    } else {
        bridge->post(std::move(deliver));
    }
}

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        // The call held so far is rejected before it is replaced, or its promise would stay open.
        if (reply_ != nullptr)
            answer(false, R"({"message":"no answer"})");
        reply_ = std::move(other.reply_);
    }
    return *this;
}

Responder::~Responder() {
    // Null after an answer or a move, so only an unanswered call is rejected here.
    if (reply_ != nullptr)
        answer(false, R"({"message":"no answer"})");
}

void Responder::answer(bool ok, std::string json_text) {
    send_answer(std::move(reply_), ok, std::move(json_text));
    reply_.reset();
}

void Responder::resolve(const nlohmann::json& value) { answer(true, json::dump(value)); }
void Responder::reject(const nlohmann::json& error) { answer(false, json::dump(error)); }
void Responder::resolve_json(std::string json_text) { answer(true, std::move(json_text)); }
void Responder::reject_json(std::string json_text) { answer(false, std::move(json_text)); }

Result<void> Channel::send(const nlohmann::json& record) const { return send_json(json::dump(record)); }

Result<void> Channel::send_json(std::string json_text) const {
    return bridge_->enqueue_record(id_, generation_, std::move(json_text));
}

bool Channel::is_open() const { return bridge_->channel_open(id_, generation_); }

std::optional<Channel> IpcCall::channel(std::string_view key) const {
    if (bridge == nullptr || !args.is_object())
        return std::nullopt;
    auto it = args.find(key);
    // Accepts exactly {"__mivoChannel": 7}: an extra member, a negative number or a fraction gives
    // no channel.
    if (it == args.end() || !it->is_object() || it->size() != 1)
        return std::nullopt;
    auto id = it->find("__mivoChannel");
    if (id == it->end() || !id->is_number_unsigned())
        return std::nullopt;
    // Takes the generation of the call, not the current one, so a channel built after a reload is
    // closed from the start.
    return Channel(bridge, id->get<std::uint64_t>(), generation);
}

}  // namespace platform::shell
