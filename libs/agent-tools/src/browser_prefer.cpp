/*
 * Presents two browsers as one host, sending each call to the built-in browser or to Chrome and
 * connecting Chrome when it is first needed. An open call settles the side, and chrome_active_
 * remembers it so that later calls and page_url lookups stay there.
 */
#include "agent_tools/browser_prefer.hpp"

namespace agent_tools {

PreferBuiltIn::PreferBuiltIn(std::shared_ptr<BrowserHost> built_in, std::shared_ptr<ChromeConnector> connector,
                             bool chrome_default)
    : built_in_(std::move(built_in)), connector_(std::move(connector)), chrome_default_(chrome_default) {}

std::shared_ptr<BrowserHost> PreferBuiltIn::chrome() const {
    std::lock_guard lock(chrome_mutex_);
    return chrome_;
}

// Returns the stored host or connects once. Waiters queue on connecting_ and look again after
// getting it, so two calls at once do not both connect. A failure is not stored, so the next call
// tries again.
boost::asio::awaitable<mivo::Result<std::shared_ptr<BrowserHost>, std::string>> PreferBuiltIn::connected_chrome() {
    if (auto host = chrome())
        co_return host;
    auto guard = co_await connecting_.lock();
    if (!guard.has_value())
        co_return mivo::fail(std::string("Chrome is not connected."));
    // A caller that waited finds the host the one before it connected.
    if (auto host = chrome())
        co_return host;
    auto connected = co_await connector_->connect();
    if (!connected.has_value())
        co_return mivo::fail(std::move(connected).error());
    // Taken after the await, so the mutex is not held while connecting; it guards just the
    // pointer.
    std::lock_guard lock(chrome_mutex_);
    chrome_ = *connected;
    co_return std::move(connected).value();
}

boost::asio::awaitable<BrowserResult> PreferBuiltIn::call(std::string action, nlohmann::json args) {
    bool to_chrome = false;
    bool asked_explicitly = false;
    if (action == "open" && args.is_object()) {
        nlohmann::json choice;
        // The choice is meant for this router, so it is removed before the arguments are
        // forwarded.
        if (auto it = args.find("browser"); it != args.end()) {
            choice = std::move(*it);
            args.erase(it);
        }
        if (choice.is_string()) {
            asked_explicitly = true;
            if (choice == "chrome")
                to_chrome = true;
            else if (choice == "built_in")
                chrome_active_ = false;
            else
                to_chrome = chrome_default_;
        } else {
            // With no choice and Chrome not the default, chrome_active_ is left alone, so the page
            // opens where the last one did.
            to_chrome = chrome_default_;
        }
    }
    if (to_chrome) {
        auto chrome = co_await connected_chrome();
        if (chrome.has_value()) {
            args.erase("new_tab");
            auto result = co_await (*chrome)->call(std::move(action), std::move(args));
            // Switches sides after a successful open; a failed one leaves later calls where they
            // were.
            if (result.has_value())
                chrome_active_ = true;
            co_return result;
        }
        if (asked_explicitly)
            co_return mivo::fail(std::move(chrome).error());
        chrome_active_ = false;  // Chrome was only the default: open here instead
    }

    std::shared_ptr<BrowserHost> host;
    const bool built_in = !chrome_active_;
    if (built_in) {
        host = built_in_;
    } else {
        host = chrome();
        if (!host)
            co_return mivo::fail(std::string("Chrome is not connected."));
    }
    // Saved now because action is moved into the call below and cannot be compared afterwards.
    const bool is_open = action == "open";
    auto result = co_await host->call(std::move(action), std::move(args));
    if (!result.has_value() && is_open && built_in)
        co_return mivo::fail(std::move(result).error() +
                             " If the built-in browser cannot handle this page, call browser_open again with browser: "
                             "\"chrome\".");
    co_return result;
}

// Follows the same side as call, and gives no address when Chrome is active but has no stored
// host.
std::optional<std::string> PreferBuiltIn::page_url(std::optional<std::string> tab) {
    if (!chrome_active_)
        return built_in_->page_url(std::move(tab));
    auto host = chrome();
    return host ? host->page_url(std::move(tab)) : std::nullopt;
}

boost::asio::awaitable<void> PreferBuiltIn::end(bool stopped) {
    if (auto host = chrome())
        co_await host->end(stopped);
}

}  // namespace agent_tools
