/*
 * Carries a run's browser actions to a linked Chrome through the agent API, one POST for each
 * action. RemoteChrome::start sends "begin" and then spawns a monitor that polls the status, while
 * call sends actions and end closes the session. All of them go through send, and outcome turns
 * the status and body that came back into a result or a failure. The ended_ flag is shared by
 * call, end and monitor: whoever sets it first does the closing, so the others leave it alone.
 * ChromeOnDemand keeps the arguments of start until connect is called.
 */
#include "desktop/chrome_remote.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "agent_host/session/host_session.hpp"
#include "agent_host/state/host_state.hpp"
#include "platform/http/client.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/race.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/url/url.hpp"

namespace desktop::chrome_remote {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

// The braces take the failure's own message in call. The warning matters because an action may
// have taken effect although its answer was lost.
constexpr std::string_view kReconnect = "{} Reconnect and start a new run. Do not replay an action whose outcome is unknown.";
// The shift gives 67,108,864 bytes, or 64 MiB, as the limit handed to read_all for one reply.
constexpr std::size_t kMaxReplyBytes = 64u << 20;

bool is_2xx(unsigned status) { return status >= 200 && status <= 299; }

// One failure for the cases with no usable answer: no HTTP client, no response head in time, or a
// success whose body was lost.
RelayFailure unreachable() { return RelayFailure{504, std::string(kUnreachable)}; }

// The pointer leads into value itself, so it may be used only while value lives and stays
// unchanged. A value that isn't an object, a missing key and a member that isn't a string all give
// null.
const std::string* string_member(const json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// What one POST gave: the status once the head arrived, and the body text when it was read
// whole. Shared with the caller, which still needs the status when the time limit cut the
// body off.
struct Exchange {
    // Zero means that no response head has arrived.
    std::atomic<unsigned> status{0};
    std::optional<std::string> body;  // written by the exchange before it returns
};

// The status is stored before the body is read, and that order lets send see it when the time runs
// out in the middle of the body. The exchange is a shared pointer, so neither side can be left
// with a dangling one.
awaitable<mivo::Result<void, platform::http::HttpError>> post(platform::http::Client client,
                                                             platform::http::Request request,
                                                             std::shared_ptr<Exchange> exchange) {
    auto transfer = client.start(std::move(request));
    if (!transfer.has_value()) co_return mivo::fail(std::move(transfer).error());
    auto head = co_await transfer->head();
    if (!head.has_value()) co_return mivo::fail(std::move(head).error());
    exchange->status.store(head->status);
    auto body = co_await transfer->read_all(kMaxReplyBytes);
    if (!body.has_value()) co_return mivo::fail(std::move(body).error());
    exchange->body = std::move(body).value();
    co_return mivo::Result<void, platform::http::HttpError>{};
}

// https anywhere, plain http only to this machine: the address is sent the account's token.
bool may_carry_token(std::string_view address) {
    auto url = platform::url::parse(address);
    if (!url.has_value()) return false;
    return url->scheme == "https" || (url->scheme == "http" && url->is_loopback());
}

}  // namespace

// The id becomes a segment of the address path in send, so it may hold only characters that can't
// change the path: letters, digits, hyphen and underscore, from 1 to 64 of them. A slash, dot or
// percent sign is refused.
bool valid_device_id(std::string_view device_id) {
    if (device_id.empty() || device_id.size() > 64) return false;
    for (const char c : device_id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Success takes a 2xx status and also an "ok" member that is the boolean true. {"ok":true} without
// a result gives null, while status 200 with {"ok":false,"error":"no tab"} is a failure carrying
// 200 and "no tab". An "ok" of 1 is not a boolean and fails too.
RelayResult outcome(std::uint16_t status, const json& body) {
    if (is_2xx(status)) {
        if (body.is_object()) {
            const auto ok = body.find("ok");
            if (ok != body.end() && ok->is_boolean() && ok->get<bool>()) {
                const auto result = body.find("result");
                return result == body.end() ? json(nullptr) : *result;
            }
        }
        if (const auto* error = string_member(body, "error")) return mivo::fail(RelayFailure{status, *error});
        return mivo::fail(RelayFailure{status, std::string(kCouldNotDo)});
    }
    // The order is the preference: with both "message" and "user_message" in the body, the latter
    // is used. A body that is null or holds none of them gets the general sentence with the status
    // in it.
    for (const std::string_view key : {"user_message", "error_message", "message"}) {
        if (const auto* text = string_member(body, key)) return mivo::fail(RelayFailure{status, *text});
    }
    return mivo::fail(RelayFailure{status, fmt::format("Chrome could not be reached ({}).", status)});
}

std::optional<std::string> origin_of(std::string_view address) {
    auto url = platform::url::parse(address);
    if (!url.has_value()) return std::nullopt;
    // A blob: address belongs to the page that made it.
    if (url->scheme == "blob") {
        auto inner = platform::url::parse(url->path);
        if (!inner.has_value() || (inner->scheme != "http" && inner->scheme != "https")) return std::nullopt;
        return inner->origin();
    }
    static constexpr std::string_view kTupleOrigins[] = {"http", "https", "ws", "wss", "ftp"};
    for (const auto scheme : kTupleOrigins) {
        if (url->scheme == scheme && !url->host.empty()) return url->origin();
    }
    return std::nullopt;
}

// ---- RemoteChrome ----

RemoteChrome::RemoteChrome(Private, boost::asio::any_io_executor executor, std::weak_ptr<agent_host::HostState> host,
                           std::string device_id, platform::crypto::Uuid run_id, platform::crypto::Uuid conversation_id,
                           ChromeSettings settings)
    : executor_(std::move(executor)),
      host_(std::move(host)),
      device_id_(std::move(device_id)),
      run_id_(run_id),
      conversation_id_(conversation_id),
      settings_(std::move(settings)) {
    platform::http::ClientSettings client;
    client.ca_bundle = settings_.ca_bundle;
    client.direct = settings_.direct;
    auto made = platform::http::Client::create(std::move(client));
    // A client that can't be made leaves client_ null. The constructor reports nothing; send
    // answers with the unreachable failure instead.
    if (made.has_value()) client_ = std::make_shared<platform::http::Client>(std::move(made).value());
}

RemoteChrome::~RemoteChrome() = default;

awaitable<mivo::Result<std::shared_ptr<RemoteChrome>, std::string>> RemoteChrome::start(
    boost::asio::any_io_executor executor, std::weak_ptr<agent_host::HostState> host, std::string device_id,
    platform::crypto::Uuid run_id, platform::crypto::Uuid conversation_id, ChromeSettings settings) {
    if (!valid_device_id(device_id)) co_return mivo::fail(std::string(kInvalidDevice));
    // Read out now, because settings is moved into the session by the next statement.
    const Duration limit = settings.begin;
    auto session = std::make_shared<RemoteChrome>(Private{}, std::move(executor), std::move(host), std::move(device_id),
                                                  run_id, conversation_id, std::move(settings));
    json args = {{"conversation_id", conversation_id.to_string()}};
    auto begun = co_await session->send("begin", std::move(args), limit);
    if (!begun.has_value()) {
        // The failed start is announced to the page as well as returned. No monitor has been
        // spawned yet, so there is nothing else to wind up.
        session->emit("Disconnected");
        co_return mivo::fail(std::move(begun).error().message);
    }
    session->emit("Working");
    auto watched = session;
    // The closure holds a strong reference, so the session stays alive while it is being watched.
    // The loop ends once ended_ is set or its sleep fails, and then the reference goes.
    auto watch = [watched]() -> awaitable<void> { co_await watched->monitor(); };
    platform::runtime::spawn(boost::asio::make_strand(session->executor_), std::move(watch), "chrome monitor");
    co_return session;
}

// A refusal by the device leaves the session open, and the agent can go on with another action.
// Any other failure ends the whole session, because it is no longer known what Chrome has done.
awaitable<agent_tools::BrowserResult> RemoteChrome::call(std::string action, json args) {
    if (ended_.load()) co_return mivo::fail(std::string(kRunEnded));
    auto sent = co_await send(std::move(action), std::move(args), settings_.operation);
    if (sent.has_value()) {
        const auto* tab = string_member(*sent, "tab");
        const auto* url = string_member(*sent, "url");
        // Only the tab that answered last is remembered. The map is cleared first, so asking for
        // an older tab gives nothing rather than an address that may be out of date.
        if (tab && url) {
            std::lock_guard lock(tab_mutex_);
            current_tab_ = *tab;
            tab_urls_.clear();
            tab_urls_.emplace(*tab, *url);
        }
        co_return std::move(sent).value();
    }
    RelayFailure failure = std::move(sent).error();
    if (failure.refused_action()) co_return mivo::fail(std::move(failure.message));
    // The monitor or end may have set the flag while the action was out. Then they do the closing
    // and this call only returns its message.
    if (!ended_.exchange(true)) co_await close_disconnected();
    co_return mivo::fail(fmt::format(fmt::runtime(kReconnect), failure.message));
}

// Looks up the named tab, or the current one when none is named. No current tab and an unknown tab
// both give nothing.
std::optional<std::string> RemoteChrome::page_url(std::optional<std::string> tab) {
    std::lock_guard lock(tab_mutex_);
    const std::optional<std::string>& key = tab ? tab : current_tab_;
    if (!key) return std::nullopt;
    const auto it = tab_urls_.find(*key);
    if (it == tab_urls_.end()) return std::nullopt;
    return it->second;
}

awaitable<void> RemoteChrome::end(bool stopped) {
    // The flag is set before the last message is sent, so new calls are refused and the monitor
    // quits. A second end, or one after a failure, does nothing.
    if (ended_.exchange(true)) co_return;
    auto sent = co_await send(stopped ? "stop" : "finish", json::object(), settings_.end);
    // A last message that didn't get through counts as Disconnected, however the run ended.
    emit(!sent.has_value() ? "Disconnected" : stopped ? "Stopped" : "Finished");
}

// Only "act" carries an expected origin, taken from the address last reported for its tab. It is
// left out when no address is known or the address has no origin.
awaitable<RelayResult> RemoteChrome::send(std::string action, json args, Duration timeout) {
    std::optional<std::string> expected_origin;
    if (action == "act") {
        std::optional<std::string> tab;
        // The tab's name has to be read here, since args is moved into the body below.
        if (const auto* named = string_member(args, "tab")) tab = *named;
        if (auto address = page_url(std::move(tab))) expected_origin = origin_of(*address);
    }
    json body = {{"action", action}, {"args", std::move(args)}, {"runId", run_id_.to_string()}};
    if (expected_origin) body["expectedOrigin"] = *expected_origin;

    auto host = host_.lock();
    if (!host) co_return mivo::fail(RelayFailure{401, std::string(kSignIn)});
    std::string address = fmt::format("{}/browser-link/browsers/{}/call", host->config().agent_api_url, device_id_);
    // The address is checked before any token is fetched, so an unfit one ends the call early.
    if (!may_carry_token(address)) co_return mivo::fail(RelayFailure{kInsecureStatus, std::string(kInsecureAddress)});
    auto tokens = co_await agent_host::session::auth_get_tokens(host->session_core(), host->store(),
                                                                host->session_config(), host->events());
    // The strong reference is given up before the request goes out. Holding it would keep the host
    // alive for as long as the device takes to answer.
    host.reset();
    if (!tokens.has_value()) co_return mivo::fail(RelayFailure{401, std::string(kSignIn)});
    if (!client_) co_return mivo::fail(unreachable());

    platform::http::Request request;
    request.method = "POST";
    request.url = std::move(address);
    request.headers.push_back({"Authorization", "Bearer " + tokens->access_token});
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = platform::json::dump(body);
    auto exchange = std::make_shared<Exchange>();
    // The result has two layers: the outer one tells whether the time limit was kept, the inner
    // one whether the transfer worked. Both must hold for the body to count as read.
    auto posted = co_await platform::runtime::with_timeout(post(*client_, std::move(request), exchange), timeout);
    // Whatever failed, the status that arrived (if any) tells what the failure means.
    const bool read_whole = posted.has_value() && posted->has_value();
    const unsigned status = exchange->status.load();
    if (status == 0) co_return mivo::fail(unreachable());
    // An action that succeeded on the device but whose answer was lost must not read as a
    // refusal the agent may retry.
    if (!read_whole && is_2xx(status)) co_return mivo::fail(unreachable());
    // A body that was cut off or isn't JSON leaves this null, and outcome then judges by the
    // status alone. A 403 with an HTML page, for example, reads "Chrome could not be reached
    // (403)."
    json reply = nullptr;
    if (read_whole) {
        auto parsed = platform::json::parse(*exchange->body);
        if (parsed.has_value()) reply = std::move(parsed).value();
    }
    co_return outcome(static_cast<std::uint16_t>(status), reply);
}

// The flag is looked at again after each wait, because call or end may have closed the session
// meanwhile.
awaitable<void> RemoteChrome::monitor() {
    while (!ended_.load()) {
        auto slept = co_await platform::runtime::sleep_for(settings_.poll_every);
        if (!slept.has_value()) co_return;
        if (ended_.load()) co_return;
        auto polled = co_await send("status", json::object(), settings_.status);
        if (ended_.load()) {
            polled.ignore();  // the session ended while the poll was out: its answer says nothing now
            co_return;
        }
        // This is the default on purpose: a failed poll, a reply without a status and an unknown
        // status all end the session, and one such poll is enough.
        std::string_view label = "Disconnected";
        if (polled.has_value()) {
            if (const auto* status = string_member(*polled, "status")) {
                if (*status == "Working" || *status == "Waiting for approval") {
                    emit(*status);
                    continue;
                }
                if (*status == "Stopped") label = "Stopped";
            }
        }
        // An action may have failed since the check above. Whoever set the flag first is already
        // closing the session.
        if (ended_.exchange(true)) co_return;
        // When the device itself reports a stop, no "stop" is sent back to it and only the run is
        // cancelled.
        if (label == "Stopped") {
            emit(label);
            co_await cancel_run();
        } else {
            co_await close_disconnected();
        }
        co_return;
    }
}

// The caller must have set ended_ already, or the closing could be done twice. The stop goes
// through send directly, since call refuses once the flag is set.
awaitable<void> RemoteChrome::close_disconnected() {
    emit("Disconnected");
    auto stopped = co_await send("stop", json::object(), settings_.stop_after_failure);
    stopped.ignore();  // the session is over either way
    co_await cancel_run();
}

awaitable<void> RemoteChrome::cancel_run() {
    auto host = host_.lock();
    if (!host) co_return;
    // The run manager is kept by its own handle, so the host can be let go before the wait below.
    auto runs = host->run_manager();
    host.reset();
    (void)co_await runs->cancel_if_current(conversation_id_, run_id_);
}

void RemoteChrome::emit(std::string_view label) {
    json url = nullptr;
    if (auto address = page_url(std::nullopt)) {
        auto parsed = platform::url::parse(*address);
        if (parsed.has_value()) {
            parsed->query.reset();
            parsed->fragment.reset();
            url = parsed->href();
        }
    }
    const json payload = {{"conversationId", conversation_id_.to_string()},
                          {"deviceId", device_id_},
                          {"runId", run_id_.to_string()},
                          {"status", label},
                          {"url", std::move(url)}};
    if (auto host = host_.lock()) host->emit(kActivityEvent, payload);
}

// ---- ChromeOnDemand ----

ChromeOnDemand::ChromeOnDemand(boost::asio::any_io_executor executor, std::weak_ptr<agent_host::HostState> host,
                               std::string device_id, platform::crypto::Uuid run_id,
                               platform::crypto::Uuid conversation_id, ChromeSettings settings)
    : executor_(std::move(executor)),
      host_(std::move(host)),
      device_id_(std::move(device_id)),
      run_id_(run_id),
      conversation_id_(conversation_id),
      settings_(std::move(settings)) {}

awaitable<mivo::Result<std::shared_ptr<agent_tools::BrowserHost>, std::string>> ChromeOnDemand::connect() {
    // The stored values are copied and not moved out, so connect can be called again, for instance
    // after a failed start. Each call begins a session of its own.
    auto started = co_await RemoteChrome::start(executor_, host_, device_id_, run_id_, conversation_id_, settings_);
    if (!started.has_value()) co_return mivo::fail(std::move(started).error());
    co_return std::shared_ptr<agent_tools::BrowserHost>(std::move(started).value());
}

}  // namespace desktop::chrome_remote
