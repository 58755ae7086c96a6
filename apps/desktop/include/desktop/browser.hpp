#pragma once
// The in-app browser: tabs shown as child web views of the main window, shared by the
// person's browser panel and the agents' browser tools.
//
// BrowserManager is the one owner of the tab list. It creates and closes the tabs' views
// through TabViews (browser_views.hpp), keeps each tab's address, title and loading flag
// current from the views' own callbacks, shows the active tab's view where the panel's page
// area lies, and broadcasts the list as "browser://tabs" after every change.
//
// Threads: callable from any thread. One lock guards the record; it is held only for short
// copies and updates, never across a call into TabViews or an event emission.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/browser_views.hpp"
#include "mivo/result.hpp"

namespace platform::runtime {
class Runtime;
}

namespace desktop::browser {

inline constexpr std::size_t kMaxTabs = 8;
inline constexpr std::string_view kTabsEvent = "browser://tabs";
inline constexpr std::string_view kShowEvent = "browser://show";
// A tab's page could not be loaded: {"id", "url", "reason"}.
inline constexpr std::string_view kLoadFailedEvent = "browser://load-failed";
inline constexpr std::string_view kNoPage = "No page is open. Use browser_open first.";
inline constexpr std::string_view kTabClosed = "That tab is closed.";
// Typed text that is no address becomes a query here ("q" appended).
inline constexpr std::string_view kDefaultSearch = "https://duckduckgo.com/";

// ---- Address rules ------------------------------------------------------------------

// What the person or an agent typed as an absolute http(s) address, "about:blank", or a web
// search on `search` (an https address with the path "/"); else a message for the person.
mivo::Result<std::string, std::string> normalize_url(std::string_view text,
                                                     std::string_view search = kDefaultSearch);
// The only addresses a tab loads or opens a tab for: http, https and "about:blank".
bool is_allowed(std::string_view url);

// ---- Tabs -----------------------------------------------------------------------------

struct Bounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct TabInfo {
    std::string id;
    std::string url;
    std::string title;
    bool loading = false;
    friend bool operator==(const TabInfo&, const TabInfo&) = default;
};
// {"id", "url", "title", "loading"} in that order.
nlohmann::ordered_json to_json(const TabInfo& tab);

struct BrowserSnapshot {
    std::vector<TabInfo> tabs;
    std::optional<std::string> active;
};
// {"tabs", "active"}.
nlohmann::ordered_json to_json(const BrowserSnapshot& snapshot);

// What was last applied to a tab's view, in whole pixels (only to tell change).
struct Placement {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool shown = false;
    friend bool operator==(const Placement&, const Placement&) = default;
};

// A change to one tab record; unset members stay.
struct TabChange {
    std::optional<std::string> url;
    std::optional<std::string> title;
    std::optional<bool> loading;

    static TabChange address(std::string url, std::optional<bool> loading = std::nullopt) {
        TabChange c;
        c.url = std::move(url);
        c.loading = loading;
        return c;
    }
    static TabChange named(std::string title) {
        TabChange c;
        c.title = std::move(title);
        return c;
    }
    static TabChange load_state(bool loading) {
        TabChange c;
        c.loading = loading;
        return c;
    }
};

// The waits of the browser's operations; tests shorten them.
struct BrowserTimings {
    std::chrono::milliseconds script_answer{10'000};  // a page script's answer
    std::chrono::milliseconds load_limit{15'000};     // waiting for a page to load
    std::chrono::milliseconds load_poll{100};
    std::chrono::milliseconds history_settle{400};  // after back, forward, reload
    std::chrono::milliseconds wait_action{1'000};   // the "wait" action
    std::chrono::milliseconds pointer_glide{520};   // after the virtual pointer moved
    std::chrono::milliseconds after_action{500};
    std::chrono::milliseconds capture_poll{120};
    std::chrono::milliseconds capture_limit{8'000};
};

using TabResult = mivo::Result<TabInfo, std::string>;
using TextResult = mivo::Result<std::string, std::string>;

class BrowserManager : public std::enable_shared_from_this<BrowserManager> {
public:
    // An app-wide event with its payload as JSON text; any thread, never fails.
    using Emit = std::function<void(std::string_view event, std::string json)>;

    // `emit` carries "browser://tabs"; new-window requests open their tab from a task of
    // `runtime`, which must outlive the manager's views.
    BrowserManager(platform::runtime::Runtime& runtime, Emit emit);

    // The window shell's views, once the window exists; until then no tab opens.
    void attach_views(std::shared_ptr<TabViews> views);
    std::shared_ptr<TabViews> views() const;

    void set_search(std::string search);
    std::string search() const;
    void set_timings(BrowserTimings timings);
    BrowserTimings timings() const;

    // Normalises `text` and loads it in the active tab, or in a new tab when `new_tab`, when
    // there is no active tab or its view is gone.
    TabResult open_tab(std::string_view text, bool new_tab);
    // Loads an already normalised `url` in that tab and makes it active.
    TabResult navigate_tab(const std::string& id, const std::string& url);
    // Shows the active tab's view at the panel's rectangle (when the panel is visible) and
    // hides the others; calls TabViews only for views whose placement changed.
    void apply_layout();
    void emit_tabs();
    // Any other app-wide event of the browser.
    void emit(std::string_view event, std::string json);
    BrowserSnapshot snapshot() const;
    // Applies `change` to that tab (if any), then broadcasts.
    void update_tab(std::string_view id, const TabChange& change);
    // That tab's id when it exists; without one, the active tab's.
    TextResult resolve_tab(std::optional<std::string_view> id) const;
    std::optional<TabInfo> current_info(std::string_view id) const;
    // The label of the tab's view, when the view exists.
    TextResult webview_of(std::string_view id) const;
    // A tab that does not exist is not loading.
    bool is_loading(std::string_view id) const;

    // The panel's commands.
    void set_bounds(Bounds bounds, bool visible);
    void activate(std::string_view id);
    void close_tab(std::string_view id);

    static std::string label_of(std::string_view id);

private:
    struct Tab {
        std::string id;
        std::string url;
        std::string title;
        bool loading = false;
        TabInfo info() const { return {id, url, title, loading}; }
    };
    // The record; guarded by mutex_.
    struct Inner {
        std::optional<Bounds> bounds;
        bool visible = false;
        std::vector<Tab> tabs;
        std::optional<std::string> active;
        std::map<std::string, Placement, std::less<>> placements;
        std::uint64_t next_id = 0;
        std::size_t creating = 0;  // tabs whose number is drawn but not yet appended
    };

    BrowserSnapshot snapshot_locked() const;
    void load_event(std::string_view id, const std::string& url, bool started);
    TabResult open_new_tab(const std::string& url);
    TabHandlers handlers_for(const std::string& id);

    platform::runtime::Runtime& runtime_;
    Emit emit_;
    mutable std::mutex mutex_;
    Inner inner_;
    std::shared_ptr<TabViews> views_;
    std::string search_{kDefaultSearch};
    BrowserTimings timings_;
};

}  // namespace desktop::browser
