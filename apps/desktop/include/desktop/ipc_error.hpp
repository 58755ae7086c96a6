#pragma once
// IpcError: the failure of a program command as the page sees it. Its JSON form is adjacently
// tagged, {"message": ..., "type": "<variant>"}, with Rejected's message a {"code","message"}
// object; its debug form (Internal("...")) is what the two token commands reply as plain text.
#include <string>

#include <nlohmann/json.hpp>

#include "agent_host/error/host_error.hpp"

namespace desktop {

struct IpcError {
    enum class Kind { Internal, NotFound, NotAuthorized, Rejected };
    Kind kind = Kind::Internal;
    std::string message;
    std::string code;  // Rejected only

    static IpcError internal(std::string message) { return {Kind::Internal, std::move(message), {}}; }
    static IpcError not_found(std::string message) { return {Kind::NotFound, std::move(message), {}}; }
    static IpcError not_authorized(std::string message) { return {Kind::NotAuthorized, std::move(message), {}}; }
    static IpcError rejected(std::string code, std::string message) {
        return {Kind::Rejected, std::move(message), std::move(code)};
    }
    // The same kind and message.
    static IpcError from(const agent_host::HostError& error);

    nlohmann::json to_json() const;
    std::string debug_text() const;
    friend bool operator==(const IpcError&, const IpcError&) = default;
};

}  // namespace desktop
