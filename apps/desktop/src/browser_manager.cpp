/*
 * Keeps the browser's tab list and brings the native views into line with it. Calls from the page
 * and callbacks from the views both change the state under mutex_, then release it before they lay
 * out views or emit the tab list. That order matters because view callbacks take the same mutex. A
 * tab and its view are tied only by the label made from the tab's id, so either may be gone while
 * the other remains, and the methods check for that.
 */
#include "desktop/browser.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "desktop/browser_scripts.hpp"
#include "platform/runtime/runtime.hpp"

namespace desktop::browser {
namespace {

// Used both when no views are attached and when the attached views report no window.
constexpr std::string_view kNoWindow = "The app window is not available.";

bool loads_something(std::string_view url) { return url != "about:blank"; }

// Halves away from zero; far-off values are clamped first (they only tell change apart).
std::int64_t whole(double v) {
    // The clamp also keeps llround within the range of int64. For example, 2.5 gives 3, -2.5 gives
    // -3, and 1e300 becomes 1e15.
    return std::llround(std::clamp(v, -1e15, 1e15));
}

// Until bounds are known a view gets a 1 by 1 rectangle at the origin. Later sizes are raised to
// at least 1, so a collapsed panel of width 0 still yields a width of 1.
ViewRect exact_rect(const std::optional<Bounds>& b) {
    if (!b) return ViewRect{0, 0, 1, 1};
    return ViewRect{b->x, b->y, std::max(b->width, 1.0), std::max(b->height, 1.0)};
}

}  // namespace

nlohmann::ordered_json to_json(const TabInfo& tab) {
    nlohmann::ordered_json j;
    j["id"] = tab.id;
    j["url"] = tab.url;
    j["title"] = tab.title;
    j["loading"] = tab.loading;
    return j;
}

nlohmann::ordered_json to_json(const BrowserSnapshot& snapshot) {
    nlohmann::ordered_json j;
    j["tabs"] = nlohmann::ordered_json::array();
    for (const auto& tab : snapshot.tabs) j["tabs"].push_back(to_json(tab));
    j["active"] = snapshot.active ? nlohmann::ordered_json(*snapshot.active) : nlohmann::ordered_json(nullptr);
    return j;
}

BrowserManager::BrowserManager(platform::runtime::Runtime& runtime, Emit emit)
    : runtime_(runtime), emit_(std::move(emit)) {}

void BrowserManager::attach_views(std::shared_ptr<TabViews> views) {
    std::lock_guard lock(mutex_);
    views_ = std::move(views);
}

// Returns a shared copy, so the views stay alive for the caller even if attach_views replaces them
// meanwhile.
std::shared_ptr<TabViews> BrowserManager::views() const {
    std::lock_guard lock(mutex_);
    return views_;
}

void BrowserManager::set_search(std::string search) {
    std::lock_guard lock(mutex_);
    search_ = std::move(search);
}

std::string BrowserManager::search() const {
    std::lock_guard lock(mutex_);
    return search_;
}

void BrowserManager::set_timings(BrowserTimings timings) {
    std::lock_guard lock(mutex_);
    timings_ = timings;
}

BrowserTimings BrowserManager::timings() const {
    std::lock_guard lock(mutex_);
    return timings_;
}

std::string BrowserManager::label_of(std::string_view id) { return fmt::format("browser-{}", id); }

// The caller must hold mutex_; this method takes no lock, so the tabs and the active id come from
// one moment.
BrowserSnapshot BrowserManager::snapshot_locked() const {
    BrowserSnapshot s;
    s.tabs.reserve(inner_.tabs.size());
    for (const auto& tab : inner_.tabs) s.tabs.push_back(tab.info());
    s.active = inner_.active;
    return s;
}

BrowserSnapshot BrowserManager::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_locked();
}

void BrowserManager::emit(std::string_view event, std::string json) {
    if (emit_) emit_(event, std::move(json));
}

// The snapshot is copied under the lock and emitted after it is released, so a listener may call
// back into the manager.
void BrowserManager::emit_tabs() {
    auto s = snapshot();
    if (emit_) emit_(kTabsEvent, to_json(s).dump());
}

TabResult BrowserManager::open_tab(std::string_view text, bool new_tab) {
    auto url = normalize_url(text, search());
    if (!url.has_value()) return mivo::fail(std::move(url.error()));
    if (!new_tab) {
        std::optional<std::string> active;
        {
            std::lock_guard lock(mutex_);
            active = inner_.active;
        }
        // An active tab whose view is gone cannot be navigated, so the call falls through and
        // opens a new tab instead.
        if (active && webview_of(*active).has_value()) return navigate_tab(*active, *url);
    }
    return open_new_tab(*url);
}

TabResult BrowserManager::open_new_tab(const std::string& url) {
    std::string id;
    std::optional<Bounds> bounds;
    std::shared_ptr<TabViews> views;
    {
        std::lock_guard lock(mutex_);
        // Tabs still being made count too, so overlapping opens cannot pass the limit.
        if (inner_.tabs.size() + inner_.creating >= kMaxTabs)
            return mivo::fail(fmt::format("At most {} tabs can be open. Close one first.", kMaxTabs));
        // The number is spent even if creation fails later. After a failed t3 the next tab is t4,
        // so late callbacks for t3 cannot reach another tab.
        id = fmt::format("t{}", ++inner_.next_id);
        ++inner_.creating;
        bounds = inner_.bounds;
        views = views_;
    }
    // Each failing return between the reservation above and the insertion below must call this, or
    // the lost slot would count against the limit for good.
    auto give_back = [this] {
        std::lock_guard lock(mutex_);
        --inner_.creating;
    };
    if (!views || !views->window_available()) {
        give_back();
        return mivo::fail(std::string(kNoWindow));
    }
    // The lock is not held while the view is created, because its handlers may fire at once and
    // take it. Until the tab is in the list, such calls find no entry to change.
    TabViewSpec spec{label_of(id), url, exact_rect(bounds), std::string(DIAGNOSTICS_SCRIPT), handlers_for(id)};
    auto created = views->create(std::move(spec));
    if (!created.has_value()) {
        give_back();
        return mivo::fail(fmt::format("Could not open the page: {}", created.error()));
    }
    Tab tab{id, url, "", loads_something(url)};
    {
        std::lock_guard lock(mutex_);
        // The reserved slot becomes a listed tab under one lock, so an overlapping open counts it
        // exactly once.
        --inner_.creating;
        inner_.tabs.push_back(tab);
        inner_.active = id;
    }
    // The new tab is active by now, so this pass shows its view and hides the one shown before.
    apply_layout();
    emit_tabs();
    return tab.info();
}

TabResult BrowserManager::navigate_tab(const std::string& id, const std::string& url) {
    auto label = webview_of(id);
    if (!label.has_value()) return mivo::fail(std::string(kTabClosed));
    {
        std::lock_guard lock(mutex_);
        for (auto& tab : inner_.tabs) {
            if (tab.id != id) continue;
            // The new address is stored before the view is told to navigate. load_event compares
            // against it to ignore late reports from the blank page, which would otherwise
            // overwrite the address.
            tab.loading = loads_something(url);
            tab.url = url;
            break;
        }
    }
    emit_tabs();
    auto views = this->views();
    if (!views) return mivo::fail(std::string(kTabClosed));
    auto navigated = views->navigate(*label, url);
    if (!navigated.has_value()) return mivo::fail(std::move(navigated.error()));
    // The tab is read again because it may have been closed, or changed by callbacks, while
    // navigate ran without the lock.
    std::optional<TabInfo> info;
    {
        std::lock_guard lock(mutex_);
        inner_.active = id;
        for (const auto& tab : inner_.tabs) {
            if (tab.id == id) {
                info = tab.info();
                break;
            }
        }
    }
    if (!info) return mivo::fail(std::string(kTabClosed));
    apply_layout();
    return *info;
}

// Copies the state under the lock, then compares each tab with its last recorded placement and
// calls the view only on a change. It can therefore be called after any change of bounds, active
// tab or tab list at little cost.
void BrowserManager::apply_layout() {
    std::vector<std::string> ids;
    std::optional<std::string> active;
    std::optional<Bounds> bounds;
    bool visible = false;
    std::shared_ptr<TabViews> views;
    {
        std::lock_guard lock(mutex_);
        ids.reserve(inner_.tabs.size());
        for (const auto& tab : inner_.tabs) ids.push_back(tab.id);
        active = inner_.active;
        bounds = inner_.bounds;
        visible = inner_.visible;
        views = views_;
    }
    if (!views) return;
    Placement at{0, 0, 1, 1, false};
    if (bounds) {
        at = Placement{whole(bounds->x), whole(bounds->y), whole(std::max(bounds->width, 1.0)),
                       whole(std::max(bounds->height, 1.0)), false};
    }
    for (const auto& id : ids) {
        auto label = label_of(id);
        // No placement is recorded for a tab without a view, so a later pass treats it as new.
        if (!views->has_view(label)) continue;
        Placement next = at;
        // A view is shown only if the panel is visible, its bounds are known and the tab is
        // active, so at most one view is shown per pass.
        next.shown = visible && bounds.has_value() && active == id;
        {
            std::lock_guard lock(mutex_);
            auto found = inner_.placements.find(id);
            if (found != inner_.placements.end()) {
                const Placement& last = found->second;
                bool same_spot = last.x == next.x && last.y == next.y && last.width == next.width &&
                                 last.height == next.height;
                // A hidden view that stays hidden is skipped even if the bounds moved, since
                // showing it later counts as a change. For a shown view, x going from 100.2 to
                // 100.4 rounds to 100 both times and is skipped, while 100.6 rounds to 101 and
                // moves it.
                if (last.shown == next.shown && (!next.shown || same_spot)) continue;
                found->second = next;
            } else {
                // The first placement has nothing to compare with, so the view is always told to
                // show or hide once.
                inner_.placements.emplace(id, next);
            }
        }
        // The view gets the exact rectangle; the whole numbers only tell change apart.
        if (next.shown) {
            views->show_at(label, exact_rect(bounds));
        } else {
            views->hide(label);
        }
    }
}

// Only the fields present in the change are written. An unknown id alters no tab, though the list
// is still emitted.
void BrowserManager::update_tab(std::string_view id, const TabChange& change) {
    {
        std::lock_guard lock(mutex_);
        for (auto& tab : inner_.tabs) {
            if (tab.id != id) continue;
            if (change.url) tab.url = *change.url;
            if (change.title) tab.title = *change.title;
            if (change.loading) tab.loading = *change.loading;
            break;
        }
    }
    emit_tabs();
}

void BrowserManager::load_event(std::string_view id, const std::string& url, bool started) {
    {
        std::lock_guard lock(mutex_);
        for (auto& tab : inner_.tabs) {
            if (tab.id != id) continue;
            // The empty page a tab was made on, or is leaving, still reports its loads after the
            // tab was sent elsewhere; those say nothing of the load under way.
            if (!loads_something(url) && loads_something(tab.url)) return;
            tab.url = url;
            // A start sets the flag and a finish clears it; the blank page never counts as
            // loading.
            tab.loading = started && loads_something(url);
            break;
        }
    }
    emit_tabs();
}

// A given id must be in the list, while no id means the active tab. Having no active tab and
// naming a closed one give different messages.
TextResult BrowserManager::resolve_tab(std::optional<std::string_view> id) const {
    std::lock_guard lock(mutex_);
    auto exists = [&](std::string_view wanted) {
        return std::any_of(inner_.tabs.begin(), inner_.tabs.end(), [&](const Tab& t) { return t.id == wanted; });
    };
    if (id) {
        if (exists(*id)) return std::string(*id);
        return mivo::fail(std::string(kTabClosed));
    }
    if (!inner_.active) return mivo::fail(std::string(kNoPage));
    if (!exists(*inner_.active)) return mivo::fail(std::string(kTabClosed));
    return *inner_.active;
}

std::optional<TabInfo> BrowserManager::current_info(std::string_view id) const {
    std::lock_guard lock(mutex_);
    for (const auto& tab : inner_.tabs) {
        if (tab.id == id) return tab.info();
    }
    return std::nullopt;
}

// Asks the views and not the tab list, so success means a view exists at this moment. It may be
// closed before the caller uses the label.
TextResult BrowserManager::webview_of(std::string_view id) const {
    auto views = this->views();
    auto label = label_of(id);
    if (!views || !views->has_view(label)) return mivo::fail(std::string(kTabClosed));
    return label;
}

// An unknown id reads as not loading, so a caller polling a tab that gets closed does not wait on
// it.
bool BrowserManager::is_loading(std::string_view id) const {
    std::lock_guard lock(mutex_);
    for (const auto& tab : inner_.tabs) {
        if (tab.id == id) return tab.loading;
    }
    return false;
}

void BrowserManager::set_bounds(Bounds bounds, bool visible) {
    {
        std::lock_guard lock(mutex_);
        // The bounds are kept even when the panel is hidden, so a later pass has a place to put
        // the view.
        inner_.bounds = bounds;
        inner_.visible = visible;
    }
    apply_layout();
}

void BrowserManager::activate(std::string_view id) {
    {
        std::lock_guard lock(mutex_);
        // The check and the assignment share one lock, so the tab cannot be closed between them.
        if (std::any_of(inner_.tabs.begin(), inner_.tabs.end(), [&](const Tab& t) { return t.id == id; }))
            inner_.active = std::string(id);
    }
    apply_layout();
    emit_tabs();
}

void BrowserManager::close_tab(std::string_view id) {
    if (auto views = this->views(); views) {
        auto label = label_of(id);
        if (views->has_view(label)) views->close(label);
    }
    {
        std::lock_guard lock(mutex_);
        std::erase_if(inner_.tabs, [&](const Tab& t) { return t.id == id; });
        // Dropping the placement with the tab keeps the map from growing as tabs come and go.
        if (auto found = inner_.placements.find(id); found != inner_.placements.end()) inner_.placements.erase(found);
        if (inner_.active == id) {
            // The last tab in the list takes over, not the nearest: closing active t1 among t1, t2
            // and t3 activates t3. With none left, no tab is active.
            inner_.active = inner_.tabs.empty() ? std::nullopt : std::optional<std::string>(inner_.tabs.back().id);
        }
    }
    apply_layout();
    emit_tabs();
}

TabHandlers BrowserManager::handlers_for(const std::string& id) {
    // The manager holds the views, which are given these handlers, so a strong pointer here could
    // keep both alive forever. The manager must be owned by a shared_ptr by now, or the weak
    // pointer is empty and the handlers find no manager.
    std::weak_ptr<BrowserManager> weak = weak_from_this();
    TabHandlers h;
    h.decide_navigation = [weak, id](const std::string& url) {
        // The answer rests on the address alone, so it stays the same once the manager is gone. An
        // allowed address is stored at once, before the load reports begin.
        bool allowed = is_allowed(url);
        if (auto self = weak.lock(); self && allowed) self->update_tab(id, TabChange::address(url));
        return allowed;
    };
    h.load_changed = [weak, id](const std::string& url, bool started) {
        if (auto self = weak.lock()) self->load_event(id, url, started);
    };
    h.load_failed = [weak, id](const std::string& url, const std::string& reason) {
        if (auto self = weak.lock())
            self->emit(kLoadFailedEvent, nlohmann::json{{"id", id}, {"url", url}, {"reason", reason}}.dump());
    };
    h.title_changed = [weak, id](const std::string& title) {
        if (auto self = weak.lock()) self->update_tab(id, TabChange::named(title));
    };
    // On the GTK thread: the tab is opened from a run-time task, and any failure (the tab
    // limit among them) is dropped.
    h.new_window = [weak](const std::string& url) {
        if (!is_allowed(url)) return;
        auto self = weak.lock();
        if (!self) return;
        // The task captures the weak pointer again, because the manager may be destroyed before
        // the task runs.
        boost::asio::post(self->runtime_.executor(), [weak, url] {
            if (auto manager = weak.lock()) manager->open_tab(url, true).ignore();
        });
    };
    h.download = [](const std::string&) { return false; };
    return h;
}

}  // namespace desktop::browser
