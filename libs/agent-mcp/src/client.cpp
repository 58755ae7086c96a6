/*
 * Runs one MCP session over a child process or HTTP: it opens the transport, performs the
 * handshake, then lists and calls tools. Connecting happens under one overall time limit and
 * yields a client only after the server's protocol version was accepted and
 * "notifications/initialized" went out. From then on a request holds the client's lock until its
 * reply arrives, so requests run one at a time, and shutdown takes the same lock before it closes
 * the transport. The `_if_open` operations report a closed session as an empty optional, meaning
 * that nothing was sent; their plain counterparts turn that into a Lost error.
 */
#include "agent_mcp/client.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent_mcp/rpc.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime/race.hpp"
#include "platform/text/utf8.hpp"

namespace agent_mcp {
namespace {

// Rounds down: 1500 ms is reported as 1 second, 900 ms as 0.
std::uint64_t whole_seconds(std::chrono::milliseconds limit) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Between double quotes, with `"`, `\` and control characters escaped as JSON escapes them.
std::string quoted_version(std::string_view version) {
    std::string out;
    // Cut first and quoted afterwards, so the cut cannot split an escape or lose the closing
    // quote.
    platform::json::append_quoted(out, platform::text::take_chars(version, kVersionQuoteChars));
    return out;
}

bool supported(std::string_view version) {
    return std::find(std::begin(kSupportedVersions), std::end(kSupportedVersions), version) !=
           std::end(kSupportedVersions);
}

// The transport is held by reference across the wait, so its owner must outlive the operation.
// Method and params are taken by value and live in the coroutine itself.
boost::asio::awaitable<mivo::Result<nlohmann::json, McpError>> transport_request(McpClient::Transport& transport,
                                                                                std::string method,
                                                                                nlohmann::json params,
                                                                                std::chrono::milliseconds limit) {
    if (auto* stdio = std::get_if<StdioTransport>(&transport))
        co_return co_await stdio->request(std::move(method), std::move(params), limit);
    co_return co_await std::get<HttpTransport>(transport).request(std::move(method), std::move(params), limit);
}

boost::asio::awaitable<void> transport_close(McpClient::Transport& transport) {
    if (auto* stdio = std::get_if<StdioTransport>(&transport))
        co_await stdio->close();
    else
        co_await std::get<HttpTransport>(transport).close();
}

}  // namespace

// The server's own settings win: a base PATH is removed when the server sets PATH, so the child
// does not receive both. Base entries the server does not name keep their order and come first.
agent_sandbox::EnvPairs server_environment(agent_sandbox::EnvPairs base, const Pairs& server) {
    std::erase_if(base, [&](const auto& entry) {
        return std::any_of(server.begin(), server.end(), [&](const auto& pair) { return pair.first == entry.first; });
    });
    base.insert(base.end(), server.begin(), server.end());
    return base;
}

McpClient::McpClient(std::string protocol_version, McpOptions options, Transport transport)
    : protocol_version_(std::move(protocol_version)), options_(std::move(options)), transport_(std::move(transport)) {
    // Read from the member, because the parameter has already been moved from. An HTTP session has
    // no process, so `pgid_` is not set for it.
    if (auto* stdio = std::get_if<StdioTransport>(&transport_)) pgid_ = stdio->pgid();
}

McpClient::~McpClient() = default;

boost::asio::awaitable<mivo::Result<std::shared_ptr<McpClient>, McpError>> McpClient::connect(
    std::optional<std::filesystem::path> working_folder, McpOptions options, ResolvedServer server) {
    // Copied first: `options` is moved into the attempt, and the limit is needed again for the
    // timeout error.
    const std::chrono::milliseconds limit = options.connect_timeout;
    auto outcome = co_await platform::runtime::with_timeout(
        connect_inner(std::move(working_folder), std::move(options), std::move(server)), limit);
    // There are two layers of result. The outer one tells whether the attempt ran to its end
    // within the limit; the inner one, passed on as it is, tells whether it connected.
    if (!outcome.has_value()) {
        if (outcome.error().kind == platform::runtime::ErrorKind::Cancelled)
            co_return mivo::fail(McpError::lost("the connection attempt was cancelled"));
        co_return mivo::fail(McpError::timeout(whole_seconds(limit)));
    }
    co_return std::move(*outcome);
}

boost::asio::awaitable<mivo::Result<std::shared_ptr<McpClient>, McpError>> McpClient::connect_inner(
    std::optional<std::filesystem::path> working_folder, McpOptions options, ResolvedServer server) {
    // `config` refers into `server`, which this coroutine owns by value, so the reference stays
    // valid across every wait below.
    const McpServerConfig& config = server.config();
    std::vector<std::string> secrets = server.secret_values();

    std::optional<Transport> started;
    if (config.transport == TransportKind::Http) {
        auto http = HttpTransport::create(config.url.value_or(""), server.header_pairs(), secrets,
                                          options.connect_timeout, options.http);
        if (!http.has_value()) co_return mivo::fail(std::move(http).error());
        started.emplace(std::in_place_type<HttpTransport>, std::move(*http));
    } else {
        agent_sandbox::ServiceSpec spec;
        spec.program = config.command.value_or("");
        spec.args = config.args;
        spec.env = server_environment(agent_sandbox::base_os_env(), server.env_pairs());
        spec.cwd = std::move(working_folder);
        spec.stderr_cap = options.stderr_cap;
        // A StdioTransport must be used on the executor it was started with, so it gets the one
        // this coroutine runs on.
        auto executor = co_await boost::asio::this_coro::executor;
        auto stdio = StdioTransport::start(spec, secrets, executor, options.stdio);
        if (!stdio.has_value()) co_return mivo::fail(std::move(stdio).error());
        started.emplace(std::in_place_type<StdioTransport>, std::move(*stdio));
    }
    Transport& transport = *started;

    // From here on a failure closes the transport first, as shutdown() would.
    std::optional<McpError> failure;
    std::string version;
    // The request is given the whole connect timeout, but the same limit in connect() has been
    // running since before the transport was started, so the time spent starting is not added on
    // top.
    auto answer = co_await transport_request(transport, "initialize", rpc::initialize_params(), options.connect_timeout);
    if (!answer.has_value()) {
        failure = std::move(answer).error();
    } else {
        if (answer->is_object()) {
            auto member = answer->find("protocolVersion");
            if (member != answer->end() && member->is_string()) version = member->get<std::string>();
        }
        // A reply without a text "protocolVersion" leaves `version` empty and goes through this
        // same check. The server may answer with a version other than the one asked for, as long
        // as it is in the supported list.
        if (!supported(version))
            failure = McpError::protocol(fmt::format("the server speaks protocol version {}, which this client does not",
                                                     quoted_version(version)));
    }
    if (!failure) {
        mivo::Result<void, McpError> sent;
        if (auto* http = std::get_if<HttpTransport>(&transport)) {
            // Set before the notification, since MCP over HTTP expects the agreed version on the
            // requests that follow "initialize".
            http->set_protocol(version);
            sent = co_await http->notify("notifications/initialized", nlohmann::json::object());
        } else {
            sent = co_await std::get<StdioTransport>(transport).notify("notifications/initialized",
                                                                       nlohmann::json::object());
        }
        if (!sent.has_value()) failure = std::move(sent).error();
    }
    if (failure) {
        // Awaited rather than left to the destructor: closing gives a child process its grace
        // period to exit, while destruction kills it at once.
        co_await transport_close(transport);
        co_return mivo::fail(std::move(*failure));
    }
    co_return std::shared_ptr<McpClient>(new McpClient(std::move(version), std::move(options), std::move(transport)));
}

boost::asio::awaitable<std::optional<mivo::Result<nlohmann::json, McpError>>> McpClient::request_if_open(
    std::string method, nlohmann::json params, std::chrono::milliseconds limit) {
    // Held until the reply has arrived, because a transport needs exclusive use. A second caller
    // waits here, and that wait is not counted in its `limit`.
    auto guard = co_await lock_.lock();
    if (!guard.has_value())
        co_return mivo::Result<nlohmann::json, McpError>(mivo::fail(McpError::lost("the request was cancelled")));
    // Checked only once the lock is held, so a request that was queued behind shutdown() sees the
    // closed session and never touches the transport. The empty optional promises that nothing was
    // sent, which makes another try on a new client harmless; a Lost error gives no such promise.
    if (closed_) co_return std::nullopt;
    co_return co_await transport_request(transport_, std::move(method), std::move(params), limit);
}

boost::asio::awaitable<mivo::Result<nlohmann::json, McpError>> McpClient::request(std::string method,
                                                                                 nlohmann::json params,
                                                                                 std::chrono::milliseconds limit) {
    auto outcome = co_await request_if_open(std::move(method), std::move(params), limit);
    if (!outcome) co_return mivo::fail(McpError::lost("the session was shut down"));
    co_return std::move(*outcome);
}

// Each page is a request of its own with its own `list_timeout`, and the lock is free between
// pages, so other calls may run in between. An error on a later page discards the tools gathered
// so far, while a result of an unexpected shape ends the list with what is there. The page limit
// also stops a server whose cursors never end.
boost::asio::awaitable<mivo::Result<std::vector<ToolInfo>, McpError>> McpClient::list_tools() {
    std::vector<ToolInfo> tools;
    std::optional<std::string> cursor;
    for (std::size_t sent = 0; sent < options_.max_list_pages; ++sent) {
        nlohmann::json params = nlohmann::json::object();
        if (cursor) params["cursor"] = *cursor;
        auto page = co_await request("tools/list", std::move(params), options_.list_timeout);
        if (!page.has_value()) co_return mivo::fail(std::move(page).error());
        if (!page->is_object()) break;
        if (auto list = page->find("tools"); list != page->end() && list->is_array()) {
            for (const auto& element : *list) {
                // Entries without a usable name are skipped one by one, so a single bad entry does
                // not cost the rest of the list. Names are kept exactly as the server spells them,
                // since a call must send them back unchanged.
                if (!element.is_object()) continue;
                auto name = element.find("name");
                if (name == element.end() || !name->is_string()) continue;
                const auto& text = name->get_ref<const std::string&>();
                if (text.empty() || text.size() > 256) continue;
                ToolInfo info;
                info.name = text;
                if (auto d = element.find("description"); d != element.end() && d->is_string())
                    info.description = d->get<std::string>();
                if (auto s = element.find("inputSchema"); s != element.end()) info.input_schema = *s;
                tools.push_back(std::move(info));
                // Returns in the middle of a page, leaving the rest of it and all further pages
                // unread.
                if (tools.size() >= options_.max_tools) co_return tools;
            }
        }
        auto next = page->find("nextCursor");
        if (next == page->end() || !next->is_string()) break;
        cursor = next->get<std::string>();
    }
    co_return tools;
}

// Passes the empty optional of a closed session through, so its caller can still tell a call that
// was never sent from one that failed.
boost::asio::awaitable<std::optional<mivo::Result<ToolOutcome, McpError>>> McpClient::call_tool_if_open(
    std::string name, nlohmann::json arguments, std::chrono::milliseconds limit) {
    nlohmann::json params = nlohmann::json::object();
    params["arguments"] = std::move(arguments);
    params["name"] = std::move(name);
    auto reply = co_await request_if_open("tools/call", std::move(params), limit);
    if (!reply) co_return std::nullopt;
    if (!reply->has_value()) co_return mivo::Result<ToolOutcome, McpError>(mivo::fail(std::move(*reply).error()));
    // A tool that reports its own failure still counts as a successful call here: that failure
    // travels in the outcome's `is_error`, not as an McpError.
    co_return mivo::Result<ToolOutcome, McpError>(outcome_from(**reply));
}

boost::asio::awaitable<mivo::Result<ToolOutcome, McpError>> McpClient::call_tool(std::string name,
                                                                                nlohmann::json arguments,
                                                                                std::chrono::milliseconds limit) {
    auto outcome = co_await call_tool_if_open(std::move(name), std::move(arguments), limit);
    if (!outcome) co_return mivo::fail(McpError::lost("the session was shut down"));
    co_return std::move(*outcome);
}

// Waits for a request in flight, as it needs the same lock. For a child process the answer is
// whether it still runs; an HTTP session counts as alive until it is shut down, without asking the
// server.
boost::asio::awaitable<bool> McpClient::is_alive() {
    auto guard = co_await lock_.lock();
    if (!guard.has_value() || closed_) co_return false;
    if (auto* stdio = std::get_if<StdioTransport>(&transport_)) co_return stdio->is_running();
    co_return true;
}

// Lets a request in flight finish before closing; those queued behind it then find `closed_` set.
// A second shutdown returns without closing again.
boost::asio::awaitable<void> McpClient::shutdown() {
    auto guard = co_await lock_.lock();
    if (!guard.has_value() || closed_) co_return;
    closed_ = true;
    co_await transport_close(transport_);
}

bool McpClient::is_shut_down() const {
    // Read without the lock, so it does not wait for a request in flight. It can already be true
    // while the transport is still closing.
    return closed_.load();
}

// Joins the content blocks with line feeds, in order: text "a", an image and text "b" give "a",
// the omission note and "b" on three lines. A result that is not an object gives an empty text and
// no error.
ToolOutcome outcome_from(const nlohmann::json& result) {
    std::vector<std::string> pieces;
    if (result.is_object()) {
        if (auto content = result.find("content"); content != result.end() && content->is_array()) {
            for (const auto& block : *content) {
                auto type = block.is_object() ? block.find("type") : block.end();
                const bool text_block =
                    block.is_object() && type != block.end() && type->is_string() && *type == "text";
                if (!text_block) {
                    pieces.emplace_back(kOmittedBlock);
                    continue;
                }
                // A text block whose "text" is missing or not a string adds nothing, not even the
                // omission note.
                if (auto text = block.find("text"); text != block.end() && text->is_string())
                    pieces.push_back(text->get<std::string>());
            }
        }
        // The structured form is used only when the blocks gave no piece at all; an omission note
        // is enough to keep it out.
        if (pieces.empty())
            if (auto structured = result.find("structuredContent"); structured != result.end())
                pieces.push_back(platform::json::dump(*structured));
    }
    ToolOutcome outcome;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) outcome.text += '\n';
        outcome.text += pieces[i];
    }
    if (result.is_object()) {
        auto flag = result.find("isError");
        // Only a JSON true counts: the text "true" or the number 1 leaves the outcome a success.
        outcome.is_error = flag != result.end() && flag->is_boolean() && flag->get<bool>();
    }
    return outcome;
}

}  // namespace agent_mcp
