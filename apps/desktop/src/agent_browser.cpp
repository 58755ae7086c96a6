/*
 * Carries out an agent's browser actions on the tabs of a BrowserManager, mostly by running
 * scripts in the page and reading back their JSON. AgentBrowser::call looks the manager up, picks
 * the action by name, and each action resolves its tab, waits for loading and goes through
 * run_script. That function turns an answer arriving on the GTK thread into something a coroutine
 * can await with a time limit. The loading flag kept by the manager is the shared state: history
 * sets and clears it, wait_loaded polls it. Failures travel back as plain text for the agent.
 */
#include "desktop/agent_browser.hpp"

#include <mutex>

#include <fmt/format.h>
#include <glib.h>

#include "desktop/browser_scripts.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/race.hpp"
#include "platform/url/url.hpp"

namespace desktop::browser {
namespace {

using agent_tools::BrowserResult;
using Clock = std::chrono::steady_clock;

// A script called with one JSON argument. Text the page cannot read as UTF-8 is replaced.
std::string call_with(std::string_view script, const nlohmann::json& argument) {
    // The script text has to be a callable expression, because the argument is simply put in
    // parentheses after it: a script F with the argument "area" becomes F("area"). The replace
    // handler matters since dump throws on invalid UTF-8 by default.
    std::string text(script);
    text += '(';
    text += argument.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += ')';
    return text;
}

// A missing key, a value of another type and an empty string all come back as nullopt, so a caller
// treats {"tab": ""} just like no tab at all.
std::optional<std::string> str_arg(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    auto found = args.find(key);
    if (found == args.end() || !found->is_string()) return std::nullopt;
    const auto& text = found->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
}

// The outcome of the sleep is dropped on purpose: callers check their own condition or deadline
// afterwards.
boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
    auto slept = co_await platform::runtime::sleep_for(d);
    slept.ignore();
}

// GLib allocates the lowered copy, so it is freed with g_free once its text has been copied out.
std::string lower_unicode(std::string_view text) {
    gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out(lowered);
    g_free(lowered);
    return out;
}

// Looked for as substrings of a message already put through lower_unicode, so a new marker has to
// be written in lower case or it will not match.
constexpr std::string_view kNoiseMarkers[] = {"favicon", "chrome-extension", "moz-extension",
                                              "resizeobserver loop", "downloadable font", "third-party cookie",
                                              "feature policy"};
// Limits the events kept in one report, counted after filtering.
constexpr std::size_t kMaxEvents = 20;

}  // namespace

// ---- Script runner ----------------------------------------------------------------------

boost::asio::awaitable<ScriptResult> run_script(BrowserManager& manager, std::string tab, std::string script) {
    // The tab and the script are taken by value so that they live in the coroutine's frame across
    // the wait; the manager is a reference and the caller must keep it alive until the end.
    auto label = manager.webview_of(tab);
    if (!label.has_value()) co_return mivo::fail(std::move(label.error()));
    auto views = manager.views();
    if (!views) co_return mivo::fail(std::string(kTabClosed));

    using Channel = platform::runtime::Oneshot<ScriptAnswer>;
    auto [sender, receiver] = Channel::create();
    // The callback may be copied and is dropped on the GTK thread: the sending end lives in
    // one shared slot, and goes with the last copy, which the waiting side reads as closed.
    struct Slot {
        std::mutex mutex;
        std::optional<Channel::Sender> sender;
    };
    auto slot = std::make_shared<Slot>();
    slot->sender.emplace(std::move(sender));
    AnswerCallback answer = [slot](ScriptAnswer value) {
        // The sender is swapped out under the lock and used after it is released, so a second call
        // of the callback finds the slot empty and sends nothing.
        std::optional<Channel::Sender> taken;
        {
            std::lock_guard lock(slot->mutex);
            taken.swap(slot->sender);
        }
        if (taken) taken->send(std::move(value)).ignore();
    };
    // A failure here means the script was not handed to the view; what the script itself produced
    // comes later through the callback.
    auto submitted = views->evaluate(*label, std::move(script), std::move(answer));
    if (!submitted.has_value()) co_return mivo::fail(fmt::format("Could not reach the page: {}", submitted.error()));
    // This coroutine must give up its own share of the slot before waiting. Otherwise the sender
    // would outlive the dropped callback, and a closed page would show up as a timeout instead of
    // a closed channel.
    slot.reset();
    views.reset();

    auto limit = manager.timings().script_answer;
    // Two layers come back: no outer value means the time ran out, an outer value with an empty
    // inner one means the sender went without sending, and both present means an answer.
    auto got = co_await platform::runtime::with_timeout(receiver.receive(), limit);
    if (!got.has_value()) co_return mivo::fail(std::string("The page did not respond. It may still be loading."));
    if (!got->has_value()) co_return mivo::fail(std::string("The page closed before it answered."));
    ScriptAnswer value = std::move(**got);
    if (value.kind != ScriptAnswer::Kind::Value) co_return mivo::fail(std::string("The page returned something unreadable."));
    // With exceptions turned off, bad JSON gives a discarded value, which is tested below, instead
    // of throwing through the coroutine.
    auto parsed = nlohmann::json::parse(value.text, nullptr, false);
    if (parsed.is_discarded()) co_return mivo::fail(std::string("The page returned something unreadable."));
    co_return parsed;
}

// Reports nothing to the caller: a page still loading at the deadline is worked on as it is. The
// flag is tested before the first pause, so a tab that has finished loading costs no delay.
boost::asio::awaitable<void> wait_loaded(BrowserManager& manager, std::string tab) {
    auto timings = manager.timings();
    auto deadline = Clock::now() + timings.load_limit;
    while (manager.is_loading(tab) && Clock::now() < deadline) co_await pause(timings.load_poll);
}

// ---- Diagnose report ----------------------------------------------------------------------

nlohmann::json diagnosis_result(std::string_view tab, const nlohmann::json& answer, const nlohmann::json& args) {
    bool include_warnings = false;
    if (args.is_object()) {
        auto w = args.find("include_warnings");
        if (w != args.end() && w->is_boolean()) include_warnings = w->get<bool>();
    }
    // A missing key, or an answer that is not an object, reads as null, so the report keeps the
    // same fields whatever the page returned.
    auto member = [&](std::string_view key) -> nlohmann::json {
        if (!answer.is_object()) return nullptr;
        auto found = answer.find(key);
        return found == answer.end() ? nlohmann::json(nullptr) : *found;
    };

    nlohmann::json kept = nlohmann::json::array();
    std::size_t seen = 0;
    std::size_t errors = 0;
    std::size_t warnings = 0;
    auto events = member("events");
    if (events.is_array()) {
        seen = events.size();
        for (const auto& entry : events) {
            // Stops the scan, so later entries are neither kept nor counted. With 30 plain errors
            // the summary says 20 error(s) and 0 warning(s).
            if (kept.size() >= kMaxEvents) break;
            if (!entry.is_object()) continue;
            auto level = entry.find("level");
            if (level == entry.end() || !level->is_string()) continue;
            const auto& name = level->get_ref<const std::string&>();
            // Errors pass, "warn" passes when the caller asked for warnings, and other levels are
            // dropped.
            if (name != "error" && !(name == "warn" && include_warnings)) continue;
            auto message = entry.find("message");
            // An entry without a text message gets an empty string, which contains no marker, so
            // it is kept.
            std::string text = message != entry.end() && message->is_string()
                                   ? lower_unicode(message->get_ref<const std::string&>())
                                   : std::string();
            bool noise = false;
            for (auto marker : kNoiseMarkers) noise = noise || text.find(marker) != std::string::npos;
            if (noise) continue;
            (name == "error" ? errors : warnings) += 1;
            // The entry is stored as the page gave it; the lowered text serves the comparison
            // alone.
            kept.push_back(entry);
        }
    }

    nlohmann::json report;
    report["tab"] = tab;
    report["url"] = member("url");
    report["title"] = member("title");
    report["checks"] = member("checks");
    report["ready_state"] = member("readyState");
    report["summary"] = errors > 0 || warnings > 0
                            ? fmt::format("{} error(s), {} warning(s) (filtered).", errors, warnings)
                            : std::string("No console errors captured.");
    // Compared with the number the page sent, so filtered entries count as well as those past the
    // cap: 5 events of which 2 are kept gives true.
    report["truncated"] = seen > kept.size();
    report["events"] = std::move(kept);
    bool include_network = false;
    if (args.is_object()) {
        auto n = args.find("include_network");
        include_network = n != args.end() && n->is_boolean() && n->get<bool>();
    }
    if (include_network) {
        report["network"] = member("network");
        report["network_scope"] =
            "Resource Timing for this document. Only recorded, completed fetch/XHR requests, sorted by start time. "
            "May miss requests; query strings and fragments are omitted.";
    }
    return report;
}

// ---- Picker -------------------------------------------------------------------------------

boost::asio::awaitable<ScriptResult> browser_select(BrowserManager& manager, std::string tab, std::string_view mode) {
    // The mode is matched against a fixed list, and an unknown one is refused before anything
    // reaches the page. It is a view read before the first suspension inside the body, so its text
    // must live until the coroutine starts.
    std::string script;
    if (mode == "element" || mode == "area" || mode == "off") {
        script = call_with(SELECTOR_SCRIPT, nlohmann::json(std::string(mode)));
    } else if (mode == "poll") {
        script = std::string(SELECTION_POLL_SCRIPT);
    } else {
        co_return mivo::fail(std::string("Unknown selection mode."));
    }
    co_return co_await run_script(manager, std::move(tab), std::move(script));
}

// ---- AgentBrowser -------------------------------------------------------------------------

AgentBrowser::AgentBrowser(ManagerLookup manager) : manager_(std::move(manager)) {}

void AgentBrowser::show_panel(BrowserManager& m) { m.emit(kShowEvent, "null"); }

// Answers without waiting for a load, and turns each failure into nullopt: no manager, no matching
// tab, no information on it. An empty tab name counts as none given.
std::optional<std::string> AgentBrowser::page_url(std::optional<std::string> tab) {
    auto manager = manager_();
    if (!manager) return std::nullopt;
    auto& m = *manager;
    std::optional<std::string_view> wanted;
    if (tab && !tab->empty()) wanted = *tab;
    auto id = m.resolve_tab(wanted);
    if (!id.has_value()) return std::nullopt;
    auto info = m.current_info(*id);
    if (!info) return std::nullopt;
    return info->url;
}

boost::asio::awaitable<BrowserResult> AgentBrowser::call(std::string action, nlohmann::json args) {
    // This local owner keeps the manager alive across the awaits below. The actions take it, and
    // args from this frame, by reference, so they have to be awaited here and not detached.
    auto manager = manager_();
    if (!manager) co_return mivo::fail(std::string("The built-in browser is not available in this session."));
    auto& m = *manager;
    if (action == "act") co_return co_await act(m, args);
    if (action == "open") co_return co_await open(m, args);
    if (action == "read") co_return co_await read(m, args);
    if (action == "diagnose") co_return co_await diagnose_page(m, args);
    if (action == "screenshot") co_return co_await screenshot_page(m, args);
    co_return mivo::fail(fmt::format("Unknown browser action {}.", action));
}

namespace {

mivo::Result<std::string, std::string> resolve(BrowserManager& manager, const nlohmann::json& args) {
    // Has to stay in scope until resolve_tab returns, because wanted only points into its text.
    auto requested = str_arg(args, "tab");
    std::optional<std::string_view> wanted;
    if (requested) wanted = *requested;
    return manager.resolve_tab(wanted);
}

// An address that cannot be parsed gives nullopt, which open treats as no match.
std::optional<std::string> without_fragment(std::string_view url) {
    auto parsed = platform::url::parse(url);
    if (!parsed.has_value()) return std::nullopt;
    return parsed->href(false);
}

nlohmann::json tab_reply(const TabInfo& info) {
    return nlohmann::json{{"tab", info.id}, {"url", info.url}, {"title", info.title}};
}

}  // namespace

// Asked after the waiting is done, so the reply carries the address and title the tab has by then,
// and a tab closed meanwhile becomes a failure.
BrowserResult AgentBrowser::current_page(BrowserManager& m, const std::string& tab) {
    auto info = m.current_info(tab);
    if (!info) return mivo::fail(std::string(kTabClosed));
    return nlohmann::json{{"ok", true}, {"tab", info->id}, {"url", info->url}, {"title", info->title}};
}

boost::asio::awaitable<BrowserResult> AgentBrowser::open(BrowserManager& m, const nlohmann::json& args) {
    auto url = str_arg(args, "url");
    if (!url) co_return mivo::fail(std::string("A url is required."));

    // The page the active tab already shows (the fragment aside) is not loaded again.
    auto normalized = normalize_url(*url, m.search());
    // A url that fails to normalize is not reported at this point: the shortcut is skipped, and
    // open_tab gets the original text and gives the error.
    auto active = m.snapshot().active;
    if (normalized.has_value() && active && m.webview_of(*active).has_value()) {
        auto info = m.current_info(*active);
        auto shown = info ? without_fragment(info->url) : std::nullopt;
        auto wanted = without_fragment(*normalized);
        // Both sides must have parsed, so two unreadable addresses do not count as equal. A tab at
        // page#top matches a request for page#end and is left where it is.
        if (shown && wanted && *shown == *wanted) {
            show_panel(m);
            auto reply = tab_reply(*info);
            reply["note"] =
                "This page is already open in the current tab, so it was not reloaded. Continue on it with "
                "browser_read.";
            co_return reply;
        }
    }
    auto opened = m.open_tab(*url, false);
    if (!opened.has_value()) co_return mivo::fail(std::move(opened.error()));
    // Comes before the wait, so the panel is asked for while the page is still loading.
    show_panel(m);
    co_await wait_loaded(m, opened->id);
    auto now = m.current_info(opened->id);
    // The tab may have been closed during the wait; the information from its opening is then used.
    co_return tab_reply(now ? *now : *opened);
}

boost::asio::awaitable<BrowserResult> AgentBrowser::read(BrowserManager& m, const nlohmann::json& args) {
    auto tab = resolve(m, args);
    if (!tab.has_value()) co_return mivo::fail(std::move(tab.error()));
    co_await wait_loaded(m, *tab);
    auto answer = co_await run_script(m, *tab, std::string(SNAPSHOT_SCRIPT));
    if (!answer.has_value()) co_return mivo::fail(std::move(answer.error()));
    nlohmann::json page = std::move(*answer);
    // Setting a key on a JSON string or array would throw, so any other answer is passed on
    // without the tab.
    if (page.is_object()) page["tab"] = *tab;
    co_return page;
}

boost::asio::awaitable<BrowserResult> AgentBrowser::history(BrowserManager& m, const std::string& tab, const std::string& action) {
    auto label = m.webview_of(tab);
    if (!label.has_value()) co_return mivo::fail(std::move(label.error()));
    auto views = m.views();
    if (!views) co_return mivo::fail(std::string(kTabClosed));
    // Set before the request goes out, so that the tab already counts as loading for anyone who
    // polls it meanwhile.
    m.update_tab(tab, TabChange::load_state(true));
    ViewResult asked = action == "reload" ? views->reload(*label)
                                          : views->evaluate(*label, action == "back" ? "history.back()" : "history.forward()");
    views.reset();
    if (!asked.has_value()) {
        // Nothing will load: a flag left set would hold every later operation for the whole
        // load limit.
        m.update_tab(tab, TabChange::load_state(false));
        co_return mivo::fail(std::move(asked.error()));
    }
    co_await pause(m.timings().history_settle);
    // Cleared by hand, since history.back() with no earlier entry starts no load whose end could
    // clear it. wait_loaded then holds only if the tab is marked as loading again.
    m.update_tab(tab, TabChange::load_state(false));
    co_await wait_loaded(m, tab);
    co_return current_page(m, tab);
}

boost::asio::awaitable<BrowserResult> AgentBrowser::act(BrowserManager& m, const nlohmann::json& args) {
    auto tab = resolve(m, args);
    if (!tab.has_value()) co_return mivo::fail(std::move(tab.error()));
    auto action = str_arg(args, "action");
    if (!action) co_return mivo::fail(std::string("An action is required."));
    // These three go through the view and the loading flag, so they have to branch off before the
    // scripts below.
    if (*action == "back" || *action == "forward" || *action == "reload") co_return co_await history(m, *tab, *action);
    auto timings = m.timings();
    if (*action == "wait") {
        co_await pause(timings.wait_action);
        co_await wait_loaded(m, *tab);
        co_return current_page(m, *tab);
    }
    // Moves the pointer for show before the real action. A failure of this script is not returned:
    // the action runs anyway, just without the glide pause.
    if ((*action == "click" || *action == "type" || *action == "press") && str_arg(args, "ref")) {
        auto moved = co_await run_script(m, *tab, call_with(CURSOR_SCRIPT, args));
        if (moved.has_value() && moved->is_object() && moved->value("moved", false) == true)
            co_await pause(timings.pointer_glide);
    }
    auto answer = co_await run_script(m, *tab, call_with(ACTION_SCRIPT, args));
    if (!answer.has_value()) co_return mivo::fail(std::move(answer.error()));
    if (answer->is_object()) {
        auto ok = answer->find("ok");
        if (ok != answer->end() && ok->is_boolean() && ok->get<bool>()) {
            // Gives a click or key press time to start a navigation. Without it wait_loaded could
            // find the flag still clear and the reply would describe the old page.
            co_await pause(timings.after_action);
            co_await wait_loaded(m, *tab);
            co_return current_page(m, *tab);
        }
        // The page's own explanation is preferred; an answer without one, or one that is not an
        // object, ends in the general text below.
        auto error = answer->find("error");
        if (error != answer->end() && error->is_string()) co_return mivo::fail(error->get<std::string>());
    }
    co_return mivo::fail(std::string("The action failed."));
}

boost::asio::awaitable<BrowserResult> AgentBrowser::diagnose_page(BrowserManager& m, const nlohmann::json& args) {
    auto tab = resolve(m, args);
    if (!tab.has_value()) co_return mivo::fail(std::move(tab.error()));
    co_await wait_loaded(m, *tab);
    // Stays true when the argument is missing or not a boolean; a caller must pass false
    // explicitly to change it.
    bool clear = true;
    bool include_network = false;
    if (args.is_object()) {
        auto c = args.find("clear");
        if (c != args.end() && c->is_boolean()) clear = c->get<bool>();
        auto n = args.find("include_network");
        include_network = n != args.end() && n->is_boolean() && n->get<bool>();
    }
    // The page gets these two settings alone, while the full args go to diagnosis_result, which
    // applies include_warnings on this side.
    nlohmann::json options{{"clear", clear}, {"include_network", include_network}};
    auto answer = co_await run_script(m, *tab, call_with(DRAIN_SCRIPT, options));
    if (!answer.has_value()) co_return mivo::fail(std::move(answer.error()));
    co_return diagnosis_result(*tab, *answer, args);
}

boost::asio::awaitable<BrowserResult> AgentBrowser::screenshot_page(BrowserManager& m, const nlohmann::json& args) {
    auto tab = resolve(m, args);
    if (!tab.has_value()) co_return mivo::fail(std::move(tab.error()));
    co_await wait_loaded(m, *tab);
    // Read without str_arg because an empty caption is valid here and is passed on and returned as
    // it is.
    std::string caption;
    if (args.is_object()) {
        auto c = args.find("caption");
        if (c != args.end() && c->is_string()) caption = c->get<std::string>();
    }
    auto label = m.webview_of(*tab);
    if (!label.has_value()) co_return mivo::fail(std::move(label.error()));
    auto views = m.views();
    if (!views) co_return mivo::fail(std::string(kTabClosed));
    // Only starts the capture. No callback is given, so success means the script was submitted,
    // and the picture is fetched by the polling below.
    auto started = views->evaluate(*label, call_with(CAPTURE_SCRIPT, nlohmann::json{{"caption", caption}}));
    views.reset();
    if (!started.has_value()) co_return mivo::fail(std::move(started.error()));

    auto timings = m.timings();
    auto deadline = Clock::now() + timings.capture_limit;
    nlohmann::json state;
    for (;;) {
        // Each poll is a full run_script with its own answer limit, so one slow poll can run past
        // the capture deadline before it is checked.
        auto polled = co_await run_script(m, *tab, std::string(CAPTURE_POLL_SCRIPT));
        if (!polled.has_value()) co_return mivo::fail(std::move(polled.error()));
        state = std::move(*polled);
        if (!(state.is_object() && state.value("pending", false) == true)) break;
        // Tested after the poll, so a capture that finished during the last pause is still
        // accepted and there is at least one poll however short the limit.
        if (Clock::now() >= deadline)
            co_return mivo::fail(std::string("Screenshot timed out while the page was still painting."));
        co_await pause(timings.capture_poll);
    }
    // A non-object state gets its end iterator here, and the next condition tests is_object again
    // before the iterator is used.
    auto ok = state.is_object() ? state.find("ok") : state.end();
    if (state.is_object() && ok != state.end() && ok->is_boolean() && ok->get<bool>()) {
        auto info = m.current_info(*tab);
        // A field the page left out becomes null instead of failing the whole screenshot.
        auto copied = [&](std::string_view key) {
            auto found = state.find(key);
            return found == state.end() ? nlohmann::json(nullptr) : *found;
        };
        nlohmann::json reply;
        reply["tab"] = *tab;
        // The address and title come from the manager and not from the captured state; if the tab
        // has gone by now they are null and the picture is still returned.
        reply["url"] = info ? nlohmann::json(info->url) : nlohmann::json(nullptr);
        reply["title"] = info ? nlohmann::json(info->title) : nlohmann::json(nullptr);
        reply["width"] = copied("width");
        reply["height"] = copied("height");
        reply["image_data_url"] = copied("image_data_url");
        reply["caption"] = caption;
        co_return reply;
    }
    if (state.is_object()) {
        auto error = state.find("error");
        if (error != state.end() && error->is_string()) co_return mivo::fail(error->get<std::string>());
    }
    co_return mivo::fail(std::string("Screenshot failed."));
}

}  // namespace desktop::browser
