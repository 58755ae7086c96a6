#pragma once
// HostError: the failure of every host operation that the desktop's command bodies call. Its
// kinds are positional: the command layer turns each into the IPC error of the same position
// (Internal, NotFound, NotAuthorized), carrying the message unchanged. The message is what
// the user sees; it never holds a secret.

#include <string>
#include <utility>

#include "mivo/result.hpp"

namespace agent_host {

struct HostError {
    enum class Kind { Internal, NotFound, NotAuthorized };

    Kind kind = Kind::Internal;
    std::string message;

    static HostError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
    static HostError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
    static HostError not_authorized(std::string message) { return {Kind::NotAuthorized, std::move(message)}; }

    const std::string& display() const { return message; }
    friend bool operator==(const HostError&, const HostError&) = default;
};

template <class T>
using HostResult = mivo::Result<T, HostError>;

}  // namespace agent_host
