#pragma once
// Web addresses as a browser reads them. For the special schemes (http, https, ws, wss,
// ftp) the authority follows the WHATWG URL rules, which differ from RFC 3986 where it
// matters for security: a backslash counts as a slash, so "http://evil.test\@good.test"
// names the host evil.test (the one a browser loads), never good.test; the host is
// percent-decoded, mapped to ASCII with IDNA (libidn2) and lower-cased; IPv4 addresses in
// their number forms (0x7f.1, 2130706433, 0177.0.0.1) become dotted quads; a port equal to
// the scheme's default is dropped. Other schemes are read by RFC 3986 (Boost.URL).
//
// Compare what comes out (scheme, host, port), never the text that went in.
//
// Plain functions on values; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mivo/result.hpp"

namespace platform::url {

struct UrlError {
    std::string message;
    friend bool operator==(const UrlError&, const UrlError&) = default;
};

enum class HostKind : std::uint8_t { None, Domain, Ipv4, Ipv6, Opaque };

struct Url {
    std::string scheme;    // ASCII lower case, without the ':'
    std::string username;  // as written (still percent-encoded)
    std::string password;
    std::string host;      // domain: lower-case ASCII; IPv4 dotted; IPv6 in brackets, compressed
    HostKind host_kind = HostKind::None;
    std::optional<std::uint16_t> port;  // only a port other than the scheme's default
    std::string path;      // special schemes: every "\" read as "/"; not re-encoded
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool is_special() const;
    // The explicit port, else the scheme's default, else 0.
    std::uint16_t port_or_default() const;
    // "scheme://host" plus ":port" when the port is not the default.
    std::string origin() const;
    // The whole address as a browser serialises it: special schemes get their path's "." and
    // ".." segments resolved, and user info, path, query and fragment have the characters a
    // browser escapes written as %XX (a "%" already there stays). With `with_fragment` false
    // the "#..." part is left out (what a request is sent to).
    std::string href(bool with_fragment = true) const;
    // localhost (and its subdomains), 127.0.0.0/8 or [::1].
    bool is_loopback() const;
};

// An absolute address ("scheme:..."); relative references are refused.
[[nodiscard]] mivo::Result<Url, UrlError> parse(std::string_view text);

// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// A host as the special schemes read it (percent-decoding, IDNA, IPv4 number forms, IPv6 in
// brackets), serialised; host_kind tells which form it took.
[[nodiscard]] mivo::Result<std::string, UrlError> parse_host(std::string_view host, HostKind* host_kind = nullptr);

// The name/value pairs of a query as application/x-www-form-urlencoded reads them: split at
// "&", empty pieces dropped, each at its first "=" (no "=": the value is empty), "+" read as a
// space and %XX as its byte. Bytes that are not UTF-8 stay as they are.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);
// `text` as one application/x-www-form-urlencoded value: ASCII letters, digits and "*-._" as
// they are, a space as "+", every other byte as %XX.
std::string form_encode(std::string_view text);

// Same scheme, host and effective port.
bool same_origin(const Url& a, const Url& b);

}  // namespace platform::url
