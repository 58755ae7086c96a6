#pragma once
// A model server's failure in the words every engine uses, so that a run of each names the
// model gateway and what it answered the same way: "the model gateway {gateway} answered HTTP
// {status}: {message}", or "the model gateway {gateway} could not be reached: {why}" when nothing
// answered. An HTML error page stands as its title, never as its markup.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent_types/errors.hpp"

namespace agent_core::engine {

// A reply with nothing in it (no text, no tool call) ends the run with this, whichever engine
// ran it: an empty answer is a failure, not a finished run.
inline constexpr std::string_view kEmptyResponse =
    "The model returned an empty response. Try again, or pick a different model.";

// A failure's message as shown: a JSON error body as its message ("user_message", "message",
// "error" or "error"."message"), an HTML page as its title ("an HTML page titled \"502 Bad
// Gateway\"", or "an HTML page without a title"); trimmed and cut to 2,000 characters.
std::string readable_failure(std::string_view message);

// "the model gateway {gateway} answered HTTP {status}: {message}"; the message alone when it
// is the status line already ("HTTP 500 Internal Server Error"), the status alone without one.
std::string gateway_answer(std::string_view gateway, unsigned status, std::string_view message);

// The run's error for a failed reply of the gateway: Unauthorized for 401 (its message, or
// "session expired — sign in again" without one), ProviderRateLimit for 429, ProviderError
// otherwise; with status 0 (nothing answered) ProviderError "the model gateway {gateway} could
// not be reached: {message}".
agent_types::AgentError gateway_error(std::string_view gateway, unsigned status, std::string_view message);

// Where a model bridge's kept failure comes from.
enum class FailureOrigin : std::uint8_t {
    Answer,     // the upstream answered with the status; the message is what it said
    Unreached,  // nothing answered; the message is the network library's words
    Own,        // the bridge's own failure (no session, a stalled local model, a cut or empty reply)
};

// The run's error for a model bridge's kept failure. With a gateway, an answer or an unreached
// upstream reads as gateway_error says; without one (a local model server) the message stands
// alone ("the model server could not be reached: {message}" when nothing answered). The bridge's
// own failures keep their words: Unauthorized for 401, ProviderRateLimit for 429, else
// ProviderError.
agent_types::AgentError bridge_error(std::string_view gateway, FailureOrigin origin, unsigned status,
                                     std::string_view message);

}  // namespace agent_core::engine
