/*
 * Turns process states and host errors into text for the tools, and finds the local server
 * addresses that a process prints.
 */
#include "agent_tools/process_host.hpp"

#include <set>

#include "platform/regex/regex.hpp"

namespace agent_tools {

std::string_view to_string(ProcessStatus::Kind kind) {
    switch (kind) {
    case ProcessStatus::Kind::Running:
        return "running";
    case ProcessStatus::Kind::Exited:
        return "exited";
    case ProcessStatus::Kind::Killed:
        return "killed";
    }
    // Reached only if `kind` holds a value outside the enumeration.
    return "running";
}

std::string message(const ProcessHostError& error) {
    switch (error.kind) {
    case ProcessHostError::Kind::NotFound:
        return "no such process";
    case ProcessHostError::Kind::Ended:
        return "the process has already ended";
    default:
        return error.text;
    }
}

std::vector<std::string> detect_urls(std::string_view text) {
    // Compiled once, on the first call. If that fails, the function returns an empty list from
    // then on.
    static const std::optional<platform::regex::Regex> pattern = [] () -> std::optional<platform::regex::Regex> {
        auto compiled = platform::regex::Regex::compile(
            R"re((?i)https?://(localhost|127\.0\.0\.1|0\.0\.0\.0|\[::1\]):(\d{2,5})(/[^\s"'`<>]*)?)re");
        if (!compiled.has_value())
            return std::nullopt;
        return std::move(compiled).value();
    }();
    std::vector<std::string> urls;
    if (!pattern)
        return urls;
    std::set<std::string> origins;
    for (const auto& match : pattern->find_all(text)) {
        const std::string_view whole = match.text();
        // The fifth character is `s` in `https` and `:` in `http:`; both cases occur because the
        // pattern ignores case.
        const bool https = whole.size() >= 5 && (whole[4] == 's' || whole[4] == 'S');
        std::string host(*match.group(1));
        for (char& c : host)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        // Neither form differs from localhost for the user's browser, and one spelling lets the
        // duplicate check below work.
        if (host == "0.0.0.0" || host == "[::1]")
            host = "localhost";
        std::string origin = std::string(https ? "https" : "http") + "://" + host + ":" + std::string(*match.group(2));
        if (!origins.insert(origin).second)
            continue;
        // The path group is optional in the pattern, so it may be absent from a match.
        urls.push_back(origin + std::string(match.group(3).value_or("")));
        if (urls.size() == 5)
            break;
    }
    return urls;
}

}  // namespace agent_tools
