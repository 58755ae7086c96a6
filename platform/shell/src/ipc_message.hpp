#pragma once
// Reading the text of a page's IPC message ({"k": key, "c": command, "a": arguments}).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform::shell {

struct IpcMessage {
    nlohmann::json value;  // the whole message, whatever its shape
    // Set when an object within the arguments names a key twice: the call's refusal,
    // "invalid args `{argument}` for command `{command}`: duplicate field `{key}`".
    std::optional<std::string> refusal;
};

// Nullopt when the text is not JSON, or when the message object itself names a key twice
// (the bridge never writes either). Read whatever its depth (the reader does not recurse), so
// that a call nested too deeply can be told so.
std::optional<IpcMessage> read_ipc_message(std::string_view text);

}  // namespace platform::shell
