#pragma once
// The sites the person lets agents open and act on without being asked each time. The list
// is replaced whole from the user interface and kept as typed; addresses and entries are
// reduced to authorities (host, non-default port) on every check, parsed as a browser reads
// them (platform/url), so "http://evil.test\@good.test" is evil.test.
//
// The program has one list (SiteAllowList::program()); tests make their own. Thread-safe.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent_tools {

class BrowserHosts;

namespace browser_sites {

struct Authority {
    std::string host;                   // ASCII lower case
    std::optional<std::uint16_t> port;  // only a non-default one
    friend bool operator==(const Authority&, const Authority&) = default;
};

// A text without "://" is read as http; only http and https addresses with a host count.
std::optional<Authority> authority(std::string_view text);

}  // namespace browser_sites

class SiteAllowList {
public:
    static SiteAllowList& program();

    void set(std::vector<std::string> sites);
    // The address's host equals an entry's or is a subdomain of it, and the entry's port (if
    // it names one) is the address's.
    bool allows(std::string_view address) const;

private:
    mutable std::shared_mutex lock_;
    std::vector<std::string> sites_;
};

// For the permission layer: browser_open by its "url", browser_act by the page of the tab it
// acts on (the run's bound host, else the program-wide one); every other tool: no.
bool allowed_for_run(std::string_view tool_name, const nlohmann::json& input, const std::optional<std::string>& run_id,
                     const BrowserHosts& hosts, const SiteAllowList& sites);

}  // namespace agent_tools
