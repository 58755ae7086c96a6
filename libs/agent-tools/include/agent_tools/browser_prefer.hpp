#pragma once
// PreferBuiltIn: the browser host of a run that also has a linked Chrome. Every action goes
// to the in-app browser unless the agent asks for Chrome (or Chrome is the run's first
// choice); Chrome is connected once, on first need, and after a successful "open" there the
// run's later actions follow it until an "open" asks for the built-in browser again. A
// failed built-in "open" carries a hint to try Chrome.
//
// Shared by the run's browser tool calls, which may overlap: connection attempts are
// serialised (one at a time; a failed attempt leaves the cell empty for the next caller).

#include <atomic>
#include <memory>
#include <mutex>

#include "agent_tools/browser.hpp"
#include "platform/runtime/async_mutex.hpp"

namespace agent_tools {

// Connects the run's Chrome on demand.
class ChromeConnector {
public:
    virtual ~ChromeConnector() = default;
    virtual boost::asio::awaitable<mivo::Result<std::shared_ptr<BrowserHost>, std::string>> connect() = 0;
};

class PreferBuiltIn final : public BrowserHost {
public:
    PreferBuiltIn(std::shared_ptr<BrowserHost> built_in, std::shared_ptr<ChromeConnector> connector,
                  bool chrome_default);

    bool is_connected_chrome() const override { return false; }
    bool offers_chrome() const override { return true; }
    bool chrome_is_default() const override { return chrome_default_; }
    boost::asio::awaitable<BrowserResult> call(std::string action, nlohmann::json args) override;
    std::optional<std::string> page_url(std::optional<std::string> tab) override;
    boost::asio::awaitable<void> end(bool stopped) override;

private:
    std::shared_ptr<BrowserHost> chrome() const;
    boost::asio::awaitable<mivo::Result<std::shared_ptr<BrowserHost>, std::string>> connected_chrome();

    std::shared_ptr<BrowserHost> built_in_;
    std::shared_ptr<ChromeConnector> connector_;
    const bool chrome_default_;
    std::atomic<bool> chrome_active_{false};
    platform::runtime::AsyncMutex connecting_;
    mutable std::mutex chrome_mutex_;
    std::shared_ptr<BrowserHost> chrome_;  // set once
};

}  // namespace agent_tools
