/*
 * Turns an IpcError into two forms: a JSON object with a message and a type, and a debug string
 * whose texts are quoted and escaped. Both forms treat the Rejected kind apart, because it carries
 * a code besides its message. Errors from the agent host enter through from(), which maps them
 * onto the kinds used here.
 */
#include "desktop/ipc_error.hpp"

#include <fmt/format.h>

namespace desktop {
namespace {

const char* kind_name(IpcError::Kind kind) {
    switch (kind) {
        case IpcError::Kind::Internal: return "Internal";
        case IpcError::Kind::NotFound: return "NotFound";
        case IpcError::Kind::NotAuthorized: return "NotAuthorized";
        case IpcError::Kind::Rejected: return "Rejected";
    }
    // Reached just when the value matches no enumerator, so the function still returns a valid
    // string.
    return "Internal";
}

// Between double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    // The bytes are read as unsigned, since a signed char from 0x80 up would be negative, pass the
    // c < 0x20 test and break UTF-8 text.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

// Never yields Rejected; an unlisted kind ends as internal, like Internal itself.
IpcError IpcError::from(const agent_host::HostError& error) {
    switch (error.kind) {
        case agent_host::HostError::Kind::NotFound: return not_found(error.message);
        case agent_host::HostError::Kind::NotAuthorized: return not_authorized(error.message);
        case agent_host::HostError::Kind::Internal: break;
    }
    return internal(error.message);
}

nlohmann::json IpcError::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    // For Rejected, "message" is itself an object holding code and message, so a reader must look
    // at "type" before using it as text.
    if (kind == Kind::Rejected) {
        out["message"] = {{"code", code}, {"message", message}};
    } else {
        out["message"] = message;
    }
    out["type"] = kind_name(kind);
    return out;
}

std::string IpcError::debug_text() const {
    if (kind == Kind::Rejected) {
        return fmt::format("Rejected(Rejected {{ code: {}, message: {} }})", debug_quoted(code), debug_quoted(message));
    }
    return fmt::format("{}({})", kind_name(kind), debug_quoted(message));
}

}  // namespace desktop
