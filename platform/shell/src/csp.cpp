/*
 * Builds the app page's content security policy as one string and can add a media origin to a
 * finished policy. Directives are written one after another, and the add() helpers append sources
 * to whichever was written last, so the order of the calls decides where a host ends up.
 */
#include "platform/shell/csp.hpp"

#include <initializer_list>
#include <string_view>

namespace platform::shell {

namespace {

// Each source brings its own leading space, so a directive is written without a trailing one, and
// an empty list adds nothing.
void add(std::string& out, std::initializer_list<std::string_view> sources) {
    for (std::string_view s : sources) {
        out += ' ';
        out += s;
    }
}

void add(std::string& out, const std::vector<std::string>& hosts) {
    for (const std::string& h : hosts) {
        out += ' ';
        out += h;
    }
}

}  // namespace

std::string app_content_security_policy(const CspHosts& hosts) {
    std::string csp = "default-src 'self'; frame-src";
    add(csp, {"http://localhost:*", "http://127.0.0.1:*", "https://localhost:*", "https://127.0.0.1:*"});
    add(csp, hosts.web);
    add(csp, hosts.backend);
    add(csp, hosts.hub);
    csp += "; connect-src 'self'";
    for (std::string_view scheme : {"http", "https", "ws", "wss"})
        for (std::string_view host : {"localhost", "127.0.0.1"})
            csp += " " + std::string(scheme) + "://" + std::string(host) + ":*";
    add(csp, hosts.api);
    add(csp, hosts.web);
    add(csp, hosts.backend);
    add(csp, hosts.hub);
    csp += "; img-src 'self' data: asset: https: blob: http://localhost:* http://127.0.0.1:*";
    add(csp, hosts.hub);
    csp += "; media-src 'self' asset:";
    csp += "; style-src 'self' 'unsafe-inline'; font-src 'self'; worker-src 'self' blob:";
    return csp;
}

std::string with_media_source(const std::string& csp, const std::string& origin) {
    std::size_t at = 0;
    for (;;) {
        at = csp.find("media-src", at);
        if (at == std::string::npos) return csp;
        // A directive's name starts the policy or follows a ';' and spaces.
        std::size_t before = at;
        while (before > 0 && csp[before - 1] == ' ') --before;
        const std::size_t after = at + std::string_view("media-src").size();
        // The name has to stand alone: "media-src-x" is passed over because a '-' follows.
        if ((before == 0 || csp[before - 1] == ';') && (after == csp.size() || csp[after] == ' ' || csp[after] == ';')) {
            const std::size_t end = csp.find(';', at);
            std::string out = csp;
            out.insert(end == std::string::npos ? out.size() : end, " " + origin);
            return out;
        }
        at = after;
    }
}

}  // namespace platform::shell
