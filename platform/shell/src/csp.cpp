#include "platform/shell/csp.hpp"

#include <initializer_list>
#include <string_view>

namespace platform::shell {

namespace {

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

}  // namespace platform::shell
