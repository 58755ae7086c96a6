#include "ipc_message.hpp"

#include <cstddef>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "platform/json/sax.hpp"

namespace platform::shell {
namespace {

// Walks a message that names some key twice: the first such key within the arguments ("a"),
// with the argument it lies in, and whether the message object itself repeats a key.
class RepeatedKeys {
public:
    using json = nlohmann::json;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t&) { return true; }
    bool string(json::string_t&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) {
        frames_.emplace_back();
        return true;
    }
    bool start_array(std::size_t) {
        frames_.emplace_back();
        return true;
    }
    bool end_object() {
        frames_.pop_back();
        return true;
    }
    bool end_array() {
        frames_.pop_back();
        return true;
    }
    bool key(json::string_t& k) {
        Frame& top = frames_.back();
        if (top.keys.insert(k).second) {
            top.key = k;
            return true;
        }
        if (frames_.size() == 1) {
            in_message = true;
            return false;  // nothing more to learn
        }
        if (!argument && frames_.front().key == "a") {
            argument = frames_.size() == 2 ? k : frames_[1].key;
            repeated = k;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool in_message = false;
    std::optional<std::string> argument;
    std::string repeated;

private:
    struct Frame {
        std::set<std::string, std::less<>> keys;  // an object's keys so far
        std::string key;                           // the last of them
    };
    std::vector<Frame> frames_;
};

}  // namespace

std::optional<IpcMessage> read_ipc_message(std::string_view text) {
    json::ParseOptions options;
    options.max_depth = std::numeric_limits<std::size_t>::max();
    options.reject_duplicate_keys = true;
    auto strict = json::parse(text, options);
    if (strict.has_value()) return IpcMessage{std::move(strict).value(), std::nullopt};
    if (strict.error().kind != json::ParseErrorKind::DuplicateKey) return std::nullopt;
    // Only a refused message is read again: once to find its repeated key, once for the rest.
    RepeatedKeys found;
    json::SaxCursor cursor(text);
    (void)json::sax_parse(cursor, found);
    if (found.in_message || !found.argument) return std::nullopt;
    options.reject_duplicate_keys = false;
    auto lenient = json::parse(text, options);
    if (!lenient.has_value()) return std::nullopt;
    IpcMessage out{std::move(lenient).value(), std::nullopt};
    std::string command;
    if (auto c = out.value.find("c"); c != out.value.end() && c->is_string()) command = c->get<std::string>();
    out.refusal = fmt::format("invalid args `{}` for command `{}`: duplicate field `{}`", *found.argument, command,
                              found.repeated);
    return out;
}

}  // namespace platform::shell
