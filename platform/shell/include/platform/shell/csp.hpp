#pragma once
// The content security policy of the app's own pages. Hosts are grouped by role; their
// values belong to the deployment and may all be empty (only loopback and the app's own
// origin are then admitted where the policy names hosts).

#include <string>
#include <vector>

namespace platform::shell {

struct CspHosts {
    std::vector<std::string> web;      // the product's web host, its staging host and subdomains
    std::vector<std::string> backend;  // the maker's backend hosts and subdomains
    std::vector<std::string> hub;      // the product's hub and API-hub hosts
    std::vector<std::string> api;      // the product's API and staging API hosts, the model API host
};

std::string app_content_security_policy(const CspHosts& hosts = {});

// `csp` with `origin` added to its media-src directive; unchanged when it has none.
std::string with_media_source(const std::string& csp, const std::string& origin);

}  // namespace platform::shell
