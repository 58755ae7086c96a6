/*
 * Decides whether a browser call falls under a list of allowed sites. The address comes from the
 * input when opening a page and from the host's current page when acting on one, and it is then
 * compared with the list by host and port.
 */
#include "agent_tools/browser_sites.hpp"

#include <mutex>

#include "agent_tools/browser.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/url.hpp"

namespace agent_tools {

namespace browser_sites {

std::optional<Authority> authority(std::string_view text) {
    text = platform::text::trim(text);
    std::string address(text);
    if (address.find("://") == std::string::npos)
        address = "http://" + address;
    auto url = platform::url::parse(address);
    if (!url.has_value() || (url->scheme != "http" && url->scheme != "https") || url->host.empty())
        return std::nullopt;
    return Authority{url->host, url->port};
}

}  // namespace browser_sites

SiteAllowList& SiteAllowList::program() {
    static SiteAllowList list;
    return list;
}

void SiteAllowList::set(std::vector<std::string> sites) {
    std::unique_lock lock(lock_);
    // Swapping leaves the old list in the parameter, so it is freed outside the lock.
    sites_.swap(sites);
}

bool SiteAllowList::allows(std::string_view address) const {
    const auto wanted = browser_sites::authority(address);
    if (!wanted)
        return false;
    std::shared_lock lock(lock_);
    for (const std::string& site : sites_) {
        const auto entry = browser_sites::authority(site);
        if (!entry)
            continue;
        // Accepts the host itself or a subdomain. For entry example.com, docs.example.com has '.'
        // at index 16 - 11 - 1 = 4 and matches, while badexample.com has 'd' at index 2 and does
        // not. The size test keeps the subtraction from wrapping.
        const bool host_matches =
            wanted->host == entry->host ||
            (wanted->host.size() > entry->host.size() && wanted->host.ends_with(entry->host) &&
             wanted->host[wanted->host.size() - entry->host.size() - 1] == '.');
        // An entry without a port admits any port.
        if (host_matches && (!entry->port || entry->port == wanted->port))
            return true;
    }
    return false;
}

bool allowed_for_run(std::string_view tool_name, const nlohmann::json& input, const std::optional<std::string>& run_id,
                     const BrowserHosts& hosts, const SiteAllowList& sites) {
    if (tool_name == "browser_open") {
        const auto url = input.is_object() ? input.find("url") : input.end();
        return input.is_object() && url != input.end() && url->is_string() && sites.allows(url->get_ref<const std::string&>());
    }
    // Tools other than open and act get false.
    if (tool_name != "browser_act")
        return false;
    std::shared_ptr<BrowserHost> host = run_id ? hosts.run_host(*run_id) : nullptr;
    if (!host)
        host = hosts.host();
    if (!host)
        return false;
    std::optional<std::string> tab;
    if (input.is_object())
        if (auto it = input.find("tab"); it != input.end() && it->is_string())
            tab = it->get<std::string>();
    const auto page = host->page_url(std::move(tab));
    return page && sites.allows(*page);
}

}  // namespace agent_tools
