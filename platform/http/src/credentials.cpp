/*
 * Decides from a URL's text alone, with no name lookup, whether credentials may go to it: https to
 * any host, plain http only to loopback.
 */
#include "platform/http/credentials.hpp"

#include <cctype>
#include <string>

#include <boost/url/parse.hpp>

namespace platform::http {

bool may_carry_credentials(std::string_view text) {
    if (text.find('\\') != std::string_view::npos) return false;
    auto url = boost::urls::parse_absolute_uri(text);
    if (!url || !url->has_authority() || url->has_userinfo() || url->host().empty()) return false;
    if (url->scheme_id() == boost::urls::scheme::https) return true;
    if (url->scheme_id() != boost::urls::scheme::http) return false;
    switch (url->host_type()) {
        case boost::urls::host_type::ipv4: return url->host_ipv4_address().to_bytes()[0] == 127;
        case boost::urls::host_type::ipv6: return url->host_ipv6_address().is_loopback();
        case boost::urls::host_type::name: {
            // Decoded and lowercased before comparing, so "LOCALHOST" and "%6Cocalhost" both
            // match.
            std::string host = url->encoded_host().decode();
            for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return host == "localhost";
        }
        default: return false;
    }
}

}  // namespace platform::http
