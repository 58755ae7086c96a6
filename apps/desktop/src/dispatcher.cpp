/*
 * Routes a named command from the page to its registered body and sends the outcome back through
 * the caller's answer callback as JSON text. Bodies are registered as synchronous or asynchronous;
 * dispatch looks the name up, checks the state and the nesting depth of the arguments, then runs
 * the one kind in place or spawns the other on the runtime. A body reads its input through Args,
 * whose typed readers return either a value or a rejection naming the key and the command.
 * Successes and failures alike end up as serialized JSON, so the answer callback needs only a flag
 * and a string.
 */
#include "desktop/dispatcher.hpp"

#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace desktop {

// Written without throwing or recursing: a rejection may quote the page's own bytes (invalid
// UTF-8 becomes U+FFFD) and a reply may be as deep as a value the page sent.
Rejection reject(const IpcError& error) { return Rejection{platform::json::dump(error.to_json())}; }
// The result is a quoted JSON string, not bare text, so it can be passed to the answer callback as
// it stands.
Rejection reject_text(std::string_view text) {
    std::string out;
    platform::json::append_quoted(out, text);
    return Rejection{std::move(out)};
}
Reply reply_null() { return std::string("null"); }
Reply reply_json(const nlohmann::json& value) { return platform::json::dump(value); }

namespace {

std::string failed_text(std::string_view command, std::string_view what) {
    return reject_text(fmt::format("command {} failed: {}", command, what)).json;
}

}  // namespace

// An explicit null counts as a missing key, and arguments that are not an object hold no keys. The
// pointer refers into this Args' own object, so it must not outlive it.
const nlohmann::json* Args::find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

Rejection Args::invalid(std::string_view key, std::string_view cause) const {
    return reject_text(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause));
}

Args::Read<const nlohmann::json*> Args::required(std::string_view key) const {
    const auto* value = find(key);
    if (value == nullptr) {
        return mivo::fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
    }
    return value;
}

Args::Read<std::string> Args::text(std::string_view key) const {
    MIVO_TRY(auto value, required(key));
    if (!value->is_string()) return mivo::fail(invalid(key, fmt::format("invalid type: {}, expected a string", value->type_name())));
    return value->get<std::string>();
}

// Only absence or null gives the empty optional; a present value of the wrong type still fails,
// through text().
Args::Read<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    if (find(key) == nullptr) return std::optional<std::string>();
    MIVO_TRY(auto value, text(key));
    return std::optional<std::string>(std::move(value));
}

Args::Read<bool> Args::boolean(std::string_view key) const {
    MIVO_TRY(auto value, required(key));
    if (!value->is_boolean()) return mivo::fail(invalid(key, fmt::format("invalid type: {}, expected a boolean", value->type_name())));
    return value->get<bool>();
}

Args::Read<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
    if (find(key) == nullptr) return std::optional<bool>();
    MIVO_TRY(auto value, boolean(key));
    return std::optional<bool>(value);
}

Args::Read<platform::crypto::Uuid> Args::uuid(std::string_view key) const {
    MIVO_TRY(auto value, text(key));
    auto id = platform::crypto::Uuid::parse(value);
    if (!id) return mivo::fail(invalid(key, fmt::format("invalid UUID: {}", value)));
    return *id;
}

// Accepts whole numbers from 0 to 65535: 65535 passes, while 65536, -1 and 1.0 are rejected, the
// last because it is stored as a float.
Args::Read<std::uint16_t> Args::u16(std::string_view key) const {
    MIVO_TRY(auto value, required(key));
    // The unsigned case comes first because is_number_integer() is also true for unsigned values,
    // and a huge one read as int64 could turn negative.
    const bool fits = value->is_number_unsigned()  ? value->get<std::uint64_t>() <= 0xffff
                      : value->is_number_integer() ? value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= 0xffff
                                                   : false;
    if (!fits) return mivo::fail(invalid(key, fmt::format("invalid value: {}, expected u16", value->dump())));
    return static_cast<std::uint16_t>(value->get<std::int64_t>());
}

// The limit counts bytes, not characters, so non-ASCII paths reach it sooner.
Args::Read<std::string> Args::path(std::string_view key) const {
    MIVO_TRY(auto value, text(key));
    if (value.empty()) return mivo::fail(invalid(key, "invalid path: empty"));
    if (value.size() > kMaxPathBytes) {
        return mivo::fail(invalid(key, fmt::format("invalid path: longer than {} bytes", kMaxPathBytes)));
    }
    if (!platform::text::is_valid_utf8(value)) return mivo::fail(invalid(key, "invalid path: not valid UTF-8"));
    // NUL is valid UTF-8, so the check above lets it through, yet a C system call would end the
    // path there.
    if (value.find('\0') != std::string::npos) return mivo::fail(invalid(key, "invalid path: contains a NUL byte"));
    return value;
}

// The argument's value only has to be present; the sink is looked up by key. Having no lookup and
// a lookup that finds nothing give the same rejection.
Args::Read<agent_types::FrameSink> Args::channel(std::string_view key) const {
    MIVO_TRY(auto value, required(key));
    (void)value;
    if (channels_) {
        if (auto sink = channels_(key)) return std::move(*sink);
    }
    return mivo::fail(invalid(key, "expected a channel"));
}

std::vector<std::string> Dispatcher::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : commands_) out.push_back(name);
    return out;
}

// Registering a name again replaces its earlier entry, of either kind. The body left empty is what
// tells dispatch which kind it has.
void Dispatcher::add(std::string name, AsyncBody body) { commands_[std::move(name)] = Entry{std::move(body), {}}; }
void Dispatcher::add_sync(std::string name, SyncBody body) { commands_[std::move(name)] = Entry{{}, std::move(body)}; }

void Dispatcher::dispatch(std::string command, nlohmann::json args, Answer answer, ChannelLookup channels) {
    auto it = commands_.find(command);
    if (it == commands_.end()) {
        answer(false, nlohmann::json(fmt::format("Command {} not found", command)).dump());
        return;
    }
    auto state = state_;
    if (!state) {
        answer(false, nlohmann::json(fmt::format("state not managed for field `state` on command `{}`", command)).dump());
        return;
    }
    // The page's message is read with the same bound; a value built elsewhere is held to it
    // here, before a body copies or writes it (both recurse).
    if (platform::json::nested_deeper_than(args, platform::json::kDefaultMaxDepth)) {
        answer(false, reject_text(fmt::format("invalid args for command `{}`: nested deeper than {} levels", command,
                                              platform::json::kDefaultMaxDepth))
                          .json);
        return;
    }
    // Holds its own copy of answer, since the paths for a thrown exception call answer directly.
    auto finish = [answer](Reply reply) {
        if (reply) {
            answer(true, std::move(*reply));
        } else {
            answer(false, std::move(reply.error().json));
        }
    };
    if (it->second.sync_body) {
        // A body that throws is a fault of ours; the call is still answered.
        std::optional<Reply> reply;
        // Only the body runs inside the try. Calling finish here too would let an exception from
        // answer be taken for a failed command and answered a second time.
        try {
            reply.emplace(it->second.sync_body(*state, Args(command, std::move(args), std::move(channels))));
        } catch (const std::exception& e) {
            answer(false, failed_text(command, e.what()));
            return;
        }
        finish(std::move(*reply));
        return;
    }
    // The task works on copies of the body and the state handle, so it does not reach back into
    // the command table after dispatch returns.
    auto body = it->second.async_body;
    // Built before the next line moves command away.
    std::string name = "command " + command;
    // The body receives its Args by reference and may suspend, so they live on the heap, shared
    // with the task, rather than in this call's frame.
    auto call = std::make_shared<Args>(std::move(command), std::move(args), std::move(channels));
    runtime_.spawn(
        [body, state, finish, answer, call]() -> boost::asio::awaitable<void> {
            std::optional<Reply> reply;
            std::string thrown;
            try {
                reply.emplace(co_await body(*state, *call));
            } catch (const std::exception& e) {
                thrown = e.what();
            }
            // An empty reply means the body threw; a rejection it returned is still a reply and
            // goes through finish.
            if (reply) {
                finish(std::move(*reply));
            } else {
                answer(false, failed_text(call->command(), thrown));
            }
        },
        std::move(name));
}

}  // namespace desktop
