/*
 * Takes an address apart into the fields of a Url and puts one back together as text. parse()
 * trims the input and reads the scheme, which decides the route: the special schemes are cut up
 * here by hand and their host goes through parse_host(), while other schemes go to Boost.URL.
 * href() works the other way and does the cleaning that parse() leaves undone, so the path, query
 * and user info held in a Url are not yet escaped or freed of dot segments. No state is shared
 * between calls.
 */
#include "platform/url/url.hpp"

#include <array>
#include <cstdlib>
#include <vector>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <idn2.h>

namespace platform::url {
namespace {

constexpr std::string_view kSpecialSchemes[] = {"http", "https", "ws", "wss", "ftp"};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

// Gives -1 for anything else, so callers can test the sign. The IPv4 reader uses it for octal and
// decimal too and compares the result with its radix, which turns away an 8 in octal or an "a" in
// decimal.
int hex_digit(char c) {
    if (is_ascii_digit(c))
        return c - '0';
    c = ascii_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

mivo::Result<Url, UrlError> failure(std::string message) { return mivo::fail(UrlError{std::move(message)}); }

// %XX sequences become their byte; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_digit(text[i + 1]);
            const int low = hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool is_forbidden_domain_char(unsigned char c) {
    if (c <= 0x20 || c == 0x7F)
        return true;
    switch (c) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|': case '%':
        return true;
    default:
        return false;
    }
}

// One part of an IPv4 address in its number forms: 0x.. hex, a leading 0 octal, else decimal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty())
        return std::nullopt;
    int radix = 10;
    // A bare "0x" leaves no digits and counts as 0, as browsers read it, while a lone "0" is too
    // short for the octal branch and is read as decimal.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // value is multiplied only while it is at most 2^40, so it stays below 2^45 and cannot wrap
    // round to a small number that would pass the range checks.
    std::uint64_t value = 0;
    for (char c : part) {
        const int digit = hex_digit(c);
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        // Saturates: anything past 2^32 fails later anyway.
        value = value > (1ULL << 40) ? value : value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a host has to be an IPv4 address; once this says yes, a failing parse_ipv4() is
// an error and not a reason to fall back to a domain name. One trailing dot is ignored.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
        return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    // The last number fills all the bytes the earlier ones leave, so it must be below 256^(5 - n):
    // for "127.1", n is 2 and the last part may go up to 2^24 - 1.
    const std::size_t n = numbers.size();
    if (numbers.back() >= (1ULL << (8 * (5 - n))))
        return std::nullopt;
    // For "127.1" the address starts as 1 and 127 << 24 is added, giving 127.0.0.1. With four
    // parts the shifts are 24, 16 and 8.
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < n; ++i)
        address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::string> parse_ipv6(std::string_view inside) {
    auto parsed = boost::urls::parse_ipv6_address(boost::core::string_view(inside.data(), inside.size()));
    if (!parsed)
        return std::nullopt;
    const auto bytes = parsed->to_bytes();
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i)
        pieces[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    // The first longest run of two or more zero pieces is written as "::".
    std::size_t best_start = 8, best_len = 0;
    // A run has to be strictly longer to replace the best one, so the first of two equal runs
    // wins: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1. With no run found, best_start stays 8,
    // an index the writing loop does not reach.
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0)
            ++j;
        if (j - i > best_len && j - i > 1) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            // The piece before the run has already written its own ":", so one more makes "::"; at
            // index 0 there is no such piece and both are written. The loop's ++i then completes
            // the jump past the run.
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::string piece;
        for (unsigned v = pieces[i]; ; v >>= 4) {
            piece.insert(piece.begin(), kHex[v & 0xF]);
            if (v < 16)
                break;
        }
        out += piece;
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

bool needs_idna(std::string_view domain) {
    for (unsigned char c : domain)
        if (c >= 0x80)
            return true;
    // A label already in ACE form is checked by IDNA too.
    for (std::string_view label : split_dots(domain))
        if (label.size() >= 4 && lower(label.substr(0, 4)) == "xn--")
            return true;
    return false;
}

mivo::Result<std::string, UrlError> domain_to_ascii(const std::string& domain) {
    // A plain ASCII name with no ACE label skips libidn2 and is only lower-cased, so IDNA's rules
    // are not applied to it.
    if (!needs_idna(domain))
        return lower(domain);
    char* output = nullptr;
    // Nontransitional processing keeps letters such as the German sharp s distinct, where the
    // transitional mapping would turn it into "ss" and so name another host.
    const int rc = idn2_to_ascii_8z(domain.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK)
        return mivo::fail(UrlError{std::string("host is not a valid international domain name: ") + idn2_strerror(rc)});
    std::string ascii = lower(output);
    idn2_free(output);
    return ascii;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

// host_kind is written only on success, just before returning, so the caller's variable keeps its
// old value after an error.
mivo::Result<std::string, UrlError> parse_host(std::string_view host, HostKind* host_kind) {
    HostKind ignored;
    HostKind& kind = host_kind ? *host_kind : ignored;
    if (host.empty())
        return mivo::fail(UrlError{"the address has no host"});
    if (host.front() == '[') {
        if (host.size() < 2 || host.back() != ']')
            return mivo::fail(UrlError{"IPv6 address is not closed with ]"});
        auto ipv6 = parse_ipv6(host.substr(1, host.size() - 2));
        if (!ipv6)
            return mivo::fail(UrlError{"invalid IPv6 address"});
        kind = HostKind::Ipv6;
        return *ipv6;
    }
    // The order matters. Decoding comes first because an escape can stand for any character, and
    // IDNA comes before the checks because its mapping can yield ASCII, such as a plain digit from
    // a full-width one. Decoding runs once, so "%2541" turns into "%41" and is refused below for
    // its "%".
    const std::string decoded = percent_decode(host);
    MIVO_TRY(std::string ascii, domain_to_ascii(decoded));
    if (ascii.empty())
        return mivo::fail(UrlError{"the address has no host"});
    // Decoding may have brought in delimiters: "a%2Fb" is "a/b" by now, and if it passed, origin()
    // would read as host a followed by a path.
    for (unsigned char c : ascii)
        if (is_forbidden_domain_char(c))
            return mivo::fail(UrlError{"the host holds a character a host name may not have"});
    if (ends_in_a_number(ascii)) {
        auto ipv4 = parse_ipv4(ascii);
        if (!ipv4)
            return mivo::fail(UrlError{"invalid IPv4 address"});
        kind = HostKind::Ipv4;
        return *ipv4;
    }
    kind = HostKind::Domain;
    return ascii;
}

bool Url::is_special() const {
    for (std::string_view s : kSpecialSchemes)
        if (scheme == s)
            return true;
    return false;
}

std::uint16_t Url::port_or_default() const {
    if (port)
        return *port;
    return default_port(scheme).value_or(0);
}

std::string Url::origin() const {
    std::string out = scheme + "://" + host;
    if (port)
        out += ":" + std::to_string(*port);
    return out;
}

namespace {

// Shared base of the escape sets. The path set adds to the query set and the user info set adds to
// the path set; the fragment set stands apart, as it has the backtick but not "#". None of them
// holds "%", so escapes already in the text are not escaped a second time.
bool in_c0_or_above_tilde(unsigned char c) { return c < 0x20 || c > 0x7E; }

bool in_fragment_set(unsigned char c) {
    return in_c0_or_above_tilde(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

bool in_query_set(unsigned char c, bool special) {
    return in_c0_or_above_tilde(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
           (special && c == '\'');
}

bool in_path_set(unsigned char c) {
    return in_query_set(c, false) || c == '?' || c == '`' || c == '{' || c == '}';
}

bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

// Works byte by byte, so a UTF-8 character becomes one %XX for each of its bytes: "é" is written
// %C3%A9.
template <class InSet>
void append_encoded(std::string& out, std::string_view text, InSet in_set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
}

bool is_single_dot(std::string_view segment) { return segment == "." || lower(segment) == "%2e"; }

// The escaped spellings count as well: kept as an ordinary segment, "%2e%2e" would hide a step up
// that a browser takes.
bool is_double_dot(std::string_view segment) {
    const std::string l = lower(segment);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A special URL's path with its "." and ".." segments resolved, as the URL parser does.
std::string resolve_dots(std::string_view path) {
    std::vector<std::string_view> segments;
    if (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    for (;;) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        // With nothing left to pop, ".." is simply dropped, so a path cannot climb above "/". When
        // a dot segment comes last, an empty segment keeps the trailing slash: "/a/b/.." gives
        // "/a/", while "/a/./c" gives "/a/c".
        if (is_double_dot(segment)) {
            if (!segments.empty())
                segments.pop_back();
            if (last)
                segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last)
                segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        if (last)
            break;
        path.remove_prefix(slash + 1);
    }
    std::string out;
    for (std::string_view segment : segments) {
        out.push_back('/');
        out.append(segment);
    }
    return out.empty() ? "/" : out;
}

}  // namespace

std::string Url::href(bool with_fragment) const {
    const bool special = is_special();
    std::string out = scheme + ":";
    // An address such as mailto:x has no authority, and a "//" would turn the start of its path
    // into a host.
    if (host_kind != HostKind::None || special) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            append_encoded(out, username, in_userinfo_set);
            if (!password.empty()) {
                out.push_back(':');
                append_encoded(out, password, in_userinfo_set);
            }
            out.push_back('@');
        }
        out += host;
        if (port)
            out += ":" + std::to_string(*port);
    }
    append_encoded(out, special ? resolve_dots(path) : path, in_path_set);
    if (query) {
        out.push_back('?');
        append_encoded(out, *query, [special](unsigned char c) { return in_query_set(c, special); });
    }
    if (with_fragment && fragment) {
        out.push_back('#');
        append_encoded(out, *fragment, in_fragment_set);
    }
    return out;
}

bool Url::is_loopback() const {
    switch (host_kind) {
    case HostKind::Domain:
        return host == "localhost" || host == "localhost." ||
               (host.size() > 10 && host.ends_with(".localhost"));
    case HostKind::Ipv4:
        return host.starts_with("127.");
    case HostKind::Ipv6:
        return host == "[::1]";
    default:
        return false;
    }
}

bool same_origin(const Url& a, const Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

mivo::Result<Url, UrlError> parse(std::string_view input) {
    // Leading and trailing C0 controls and spaces go, and so does every tab and line break.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    // The views taken further down point into text, so it has to stay unchanged until their pieces
    // have been copied into url.
    std::string text;
    text.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r')
            text.push_back(c);

    std::size_t colon = 0;
    if (text.empty() || !is_ascii_alpha(text[0]))
        return failure("not an absolute address (no scheme)");
    while (colon < text.size() &&
           (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) || text[colon] == '+' ||
            text[colon] == '-' || text[colon] == '.'))
        ++colon;
    // A host with a port but no scheme can get past this test: in "example.com:80" the scheme is
    // example.com, and 80 is left as the path.
    if (colon == text.size() || text[colon] != ':')
        return failure("not an absolute address (no scheme)");

    Url url;
    url.scheme = lower(std::string_view(text).substr(0, colon));
    if (!url.is_special()) {
        auto parsed = boost::urls::parse_uri(text);
        if (!parsed)
            return failure("not a valid address: " + parsed.error().message());
        const auto& view = *parsed;
        if (view.has_authority()) {
            // The host is kept as written, neither decoded nor lower-cased, and marked Opaque;
            // what parse_host() ensures for the special schemes does not hold for it.
            url.host = std::string(view.encoded_host());
            url.host_kind = url.host.empty() ? HostKind::None : HostKind::Opaque;
            url.username = std::string(view.encoded_user());
            url.password = std::string(view.encoded_password());
            if (view.has_port() && !view.port().empty())
                url.port = view.port_number();
        }
        url.path = std::string(view.encoded_path());
        if (view.has_query())
            url.query = std::string(view.encoded_query());
        if (view.has_fragment())
            url.fragment = std::string(view.encoded_fragment());
        return url;
    }

    std::string_view rest = std::string_view(text).substr(colon + 1);
    // Any run of slashes and backslashes leads to the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    const std::size_t authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    // The last "@" ends the user info and the first ":" inside it ends the name, so "a@b:c:d@h"
    // gives user "a@b", password "c:d" and host h.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const std::size_t split = userinfo.find(':');
        url.username = std::string(userinfo.substr(0, split));
        if (split != std::string_view::npos)
            url.password = std::string(userinfo.substr(split + 1));
    }

    // The port follows the last ":" outside brackets.
    std::string_view host = authority;
    std::optional<std::string_view> port_text;
    bool in_brackets = false;
    // The scan stops at the first colon outside brackets, so "h:1:2" leaves the port text "1:2",
    // which the digit check refuses. In "[::1]:80" the colons before the "]" are passed over.
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[')
            in_brackets = true;
        else if (authority[i] == ']')
            in_brackets = false;
        else if (authority[i] == ':' && !in_brackets) {
            host = authority.substr(0, i);
            port_text = authority.substr(i + 1);
            break;
        }
    }
    MIVO_TRY(url.host, parse_host(host, &url.host_kind));
    if (port_text && !port_text->empty()) {
        std::uint32_t port = 0;
        for (char c : *port_text) {
            if (!is_ascii_digit(c))
                return failure("the port is not a number");
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Testing after each digit keeps the number from overflowing: it is at most 655359
            // when it gets here, however long the port text is.
            if (port > 65535)
                return failure("the port is out of range");
        }
        if (port != default_port(url.scheme))
            url.port = static_cast<std::uint16_t>(port);
    }

    // The fragment is cut off before the query is looked for, since a "?" after the "#" belongs to
    // the fragment: "/a#b?c" has no query.
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    // What is left is empty or starts with a slash or backslash, because that is where the
    // authority ended, so the path begins with "/" once the backslashes are turned. Query and
    // fragment keep theirs.
    url.path = rest.empty() ? "/" : std::string(rest);
    for (char& c : url.path)
        if (c == '\\')
            c = '/';
    return url;
}

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                          c == '-' || c == '.' || c == '_';
        if (keep) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    auto decode = [](std::string_view piece) {
        // "+" has to be replaced before the escapes are decoded: "1%2B2+3" becomes "1%2B2 3" and
        // then "1+2 3". The other way round, the escaped plus would turn into a space too.
        std::string plus;
        plus.reserve(piece.size());
        for (char c : piece) plus.push_back(c == '+' ? ' ' : c);
        return percent_decode(plus);
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        // Only the first "=" splits, so "a=b=c" is the name "a" with the value "b=c", and "=x" is
        // a pair with an empty name.
        const std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        pairs.emplace_back(decode(name), decode(value));
    }
    return pairs;
}

}  // namespace platform::url
