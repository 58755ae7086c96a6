// Address rules of the in-app browser: what a typed text loads, and what a tab may load.
#include "desktop/browser.hpp"

#include "platform/text/utf8.hpp"
#include "platform/url/url.hpp"

namespace desktop::browser {
namespace {

constexpr std::string_view kEnterAddress = "Enter a web address.";
constexpr std::string_view kNotValid = "That is not a valid web address.";
constexpr std::string_view kOnlyWeb = "Only web addresses (http or https) can be opened here.";

bool is_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool has_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto ch = platform::text::decode_char(text, i);
        if (platform::text::is_white_space(ch.code_point)) return true;
        i += ch.length;
    }
    return false;
}

mivo::Result<std::string, std::string> parsed(std::string_view text) {
    auto url = platform::url::parse(text);
    if (!url.has_value()) return mivo::fail(std::string(kNotValid));
    return url->href();
}

// The host of a text's head and what follows it: a bracketed IPv6 host keeps its brackets
// (its colons are not a port's), any other host ends at the first colon.
struct HeadParts {
    std::string_view host;
    std::string_view after_host;  // "" or ":..." (or, after a bracket, anything)
};

HeadParts split_head(std::string_view head) {
    if (head.starts_with('[')) {
        auto close = head.find(']');
        if (close != std::string_view::npos) return {head.substr(0, close + 1), head.substr(close + 1)};
    }
    auto colon = head.find(':');
    if (colon == std::string_view::npos) return {head, {}};
    return {head.substr(0, colon), head.substr(colon)};
}

}  // namespace

mivo::Result<std::string, std::string> normalize_url(std::string_view text, std::string_view search) {
    std::string_view t = platform::text::trim(text);
    if (t == "about:blank") return std::string("about:blank");
    if (t.empty()) return mivo::fail(std::string(kEnterAddress));
    if (t.starts_with("http://") || t.starts_with("https://")) return parsed(t);

    std::string_view head = t.substr(0, std::min(t.find_first_of("/?#"), t.size()));
    auto [host, after_host] = split_head(head);
    // A colon counts unless what follows the last one is a port number.
    bool has_colon = after_host.find(':') != std::string_view::npos;
    bool port_like = has_colon && is_ascii_digits(after_host.substr(after_host.rfind(':') + 1));
    if (t.find("://") != std::string_view::npos || (has_colon && !port_like)) return mivo::fail(std::string(kOnlyWeb));

    bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
    bool bracketed = host.starts_with('[');
    if (!has_white_space(t) && (host.find('.') != std::string_view::npos || loopback || bracketed)) {
        std::string with_scheme = (loopback ? "http://" : "https://") + std::string(t);
        return parsed(with_scheme);
    }
    return std::string(search) + "?q=" + platform::url::form_encode(t);
}

bool is_allowed(std::string_view url) {
    if (url == "about:blank") return true;
    auto parsed_url = platform::url::parse(url);
    return parsed_url.has_value() && (parsed_url->scheme == "http" || parsed_url->scheme == "https");
}

}  // namespace desktop::browser
