/*
 * Turns a failed call to a model gateway or model server into an AgentError with text a person can
 * read. readable_failure boils a raw body down to words: the message of a JSON body, the title of
 * an HTML page, or the text itself cut to a limit. gateway_answer puts the gateway and HTTP status
 * in front of those words, and by_status picks the error kind. gateway_error and bridge_error are
 * the entry points that join these steps, and bridge_error hands over to gateway_error when a
 * gateway is named. The functions share no state.
 */
#include "agent_core/engine/gateway_failure.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::engine {

using agent_types::AgentError;

namespace {

std::string_view trimmed(std::string_view text) { return platform::text::trim(text); }

// Changes ASCII letters only and maps one byte to one byte, so a lowered copy keeps the length and
// offsets of its source.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// The text between a page's <title> tags, its entities read and its spaces folded; "" without one.
std::string page_title(std::string_view page) {
    // Tags are searched in the lowered copy but cut from the page itself, which works because both
    // have the same offsets.
    const std::string low = lowered(page);
    const std::size_t open = low.find("<title");
    if (open == std::string::npos) return {};
    const std::size_t start = low.find('>', open);
    if (start == std::string::npos) return {};
    const std::size_t end = low.find("</title", start);
    // In "<title>Hi</title>" start is 6 and end is 9, so this takes 2 characters from 7, "Hi".
    // Without a closing tag the rest of the page is taken.
    const std::string_view raw = page.substr(start + 1, (end == std::string::npos ? page.size() : end) - start - 1);
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&apos;", '\''}, {"&nbsp;", ' '}};
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        bool replaced = false;
        if (raw[i] == '&')
            for (const auto& [name, c] : kEntities)
                if (raw.substr(i, name.size()) == name) {
                    out += c;
                    // Steps over the whole entity, so the text is decoded once: "&amp;lt;" becomes
                    // "&lt;" and not "<".
                    i += name.size();
                    replaced = true;
                    break;
                }
        if (replaced) continue;
        const char c = raw[i++];
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        // Drops white space at the start or after a space already written, so a newline and tab
        // between two words leave one space.
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

constexpr std::size_t kMessageChars = 2000;

// Only 401 and 429 have an error kind of their own; any other status, 403 and 500 included, is a
// provider error.
AgentError by_status(unsigned status, std::string text) {
    if (status == 401) return AgentError::unauthorized(std::move(text));
    if (status == 429) return AgentError::provider_rate_limit(std::move(text));
    return AgentError::provider_error(std::move(text));
}

// The message of a JSON error body ("user_message", "message", "error", or "error"."message",
// the first that is a string); none for any other text.
std::optional<std::string> json_message(std::string_view body) {
    // Skips the parser for text that cannot be an object. The caller has trimmed the body, so
    // leading white space does not hide the brace.
    if (!body.starts_with('{')) return std::nullopt;
    auto parsed = platform::json::parse(body);
    if (!parsed.has_value()) {
        // A body that does not parse is no failure here: the caller goes on to show it as plain
        // text.
        parsed.ignore();
        return std::nullopt;
    }
    const nlohmann::json& v = *parsed;
    if (!v.is_object()) return std::nullopt;
    auto text_at = [](const nlohmann::json& o, std::string_view key) -> std::optional<std::string> {
        auto it = o.find(key);
        // A blank string counts as missing, so the search moves on: {"message":"
        // ","error":"quota"} yields "quota".
        if (it == o.end() || !it->is_string() || trimmed(it->get_ref<const std::string&>()).empty()) return std::nullopt;
        return it->get<std::string>();
    };
    for (std::string_view key : {"user_message", "message", "error"})
        if (auto found = text_at(v, key)) return found;
    // Reached when "error" is no usable string; only an object can hold the nested message.
    if (auto error = v.find("error"); error != v.end() && error->is_object())
        if (auto found = text_at(*error, "message")) return found;
    return std::nullopt;
}

}  // namespace

std::string readable_failure(std::string_view raw_message) {
    std::string_view message = trimmed(raw_message);
    const std::optional<std::string> said = json_message(message);
    // From here message points into said, so said has to live until the function returns.
    if (said) message = trimmed(*said);
    // Runs after the JSON step, so a page carried inside a JSON message is reduced to its title
    // too.
    if (message.starts_with('<')) {
        // A page is recognised by its first 512 bytes, while the title is then looked for in the
        // whole message. Markup with none of these tags, such as "<p>not a page</p>", stays as it
        // is.
        const std::string low = lowered(message.substr(0, 512));
        if (low.starts_with("<!doctype html") || low.find("<html") != std::string::npos ||
            low.find("<head") != std::string::npos || low.find("<title") != std::string::npos ||
            low.find("<body") != std::string::npos) {
            std::string title = page_title(message);
            if (title.empty()) return "an HTML page without a title";
            return fmt::format("an HTML page titled \"{}\"", platform::text::take_chars(title, 200));
        }
    }
    return std::string(platform::text::take_chars(message, kMessageChars));
}

std::string gateway_answer(std::string_view gateway, unsigned status, std::string_view raw_message) {
    const std::string message = readable_failure(raw_message);
    if (message.empty()) return fmt::format("the model gateway {} answered HTTP {}", gateway, status);
    // Such a message already brings its status, so the number is not written twice: "HTTP 502 Bad
    // Gateway" follows "answered" directly.
    if (message.starts_with("HTTP ")) return fmt::format("the model gateway {} answered {}", gateway, message);
    return fmt::format("the model gateway {} answered HTTP {}: {}", gateway, status, message);
}

AgentError gateway_error(std::string_view gateway, unsigned status, std::string_view message) {
    // Status 0 stands for no answer at all, so the text names no HTTP status and the kind is a
    // provider error.
    if (status == 0) {
        const std::string words = readable_failure(message);
        return AgentError::provider_error(words.empty() ? fmt::format("the model gateway {} could not be reached", gateway)
                                                        : fmt::format("the model gateway {} could not be reached: {}",
                                                                      gateway, words));
    }
    std::string text = gateway_answer(gateway, status, message);
    // The hint is added only when the gateway gave no words, so it cannot contradict a reason the
    // gateway stated.
    if (status == 401 && trimmed(message).empty()) text += ": session expired — sign in again";
    return by_status(status, std::move(text));
}

AgentError bridge_error(std::string_view gateway, FailureOrigin origin, unsigned status, std::string_view message) {
    // The bridge's own words are only trimmed; they skip readable_failure and get no gateway
    // prefix.
    if (origin == FailureOrigin::Own) {
        std::string words(trimmed(message));
        if (words.empty()) words = fmt::format("HTTP {}", status);
        return by_status(status, std::move(words));
    }
    // An unreached gateway is passed on as status 0, whatever status the caller gave, so a 502
    // here does not read as an answer.
    if (!gateway.empty()) return gateway_error(gateway, origin == FailureOrigin::Unreached ? 0 : status, message);
    std::string words = readable_failure(message);
    if (origin == FailureOrigin::Unreached)
        return AgentError::provider_error(words.empty() ? std::string("the model server could not be reached")
                                                        : fmt::format("the model server could not be reached: {}", words));
    // With no gateway to name, the status appears only when the server said nothing: an empty 500
    // reads "HTTP 500".
    if (words.empty()) words = status == 401 ? "session expired — sign in again" : fmt::format("HTTP {}", status);
    return by_status(status, std::move(words));
}

}  // namespace agent_core::engine
