// The browser panel's commands and the element picker. Each is a thin body over the tab
// manager; failures reach the page as plain text (in the reply's "error", or as a rejection
// that is a JSON string), never as IpcError.
#include <fmt/format.h>

#include "agent_tools/browser_sites.hpp"
#include "desktop/agent_browser.hpp"
#include "desktop/app_state.hpp"
#include "desktop/browser.hpp"
#include "desktop/dispatcher.hpp"

namespace desktop {
namespace {

using boost::asio::awaitable;
using browser::BrowserManager;

// The replace handler swaps invalid UTF-8 for U+FFFD, where the default handler would throw on,
// say, a page title with broken bytes. Keys keep the order in which they were inserted.
Reply reply_ordered(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// {"tab": TabInfo or null, "error": text or null}.
Reply open_result(const browser::TabResult& result) {
    // Both keys are written on either path, so the page can test "error" without first checking
    // that it exists. A failed open is therefore still a successful reply.
    nlohmann::ordered_json reply;
    if (result.has_value()) {
        reply["tab"] = browser::to_json(*result);
        reply["error"] = nullptr;
    } else {
        reply["tab"] = nullptr;
        reply["error"] = result.error();
    }
    return reply_ordered(reply);
}

// An object with the four number members, or an array of exactly four numbers.
Args::Read<browser::Bounds> bounds_arg(const Args& args, std::string_view key) {
    MIVO_TRY(auto value, args.required(key));
    double v[4] = {};
    static constexpr std::string_view kNames[4] = {"x", "y", "width", "height"};
    // Array items are taken in the order of kNames: [0, 40, 800, 600] means x 0, y 40, width 800,
    // height 600. Integers are accepted and widened to double.
    if (value->is_array()) {
        if (value->size() != 4)
            return mivo::fail(args.invalid(key, fmt::format("invalid length {}, expected 4 numbers", value->size())));
        for (std::size_t i = 0; i < 4; ++i) {
            if (!(*value)[i].is_number()) return mivo::fail(args.invalid(key, "invalid type: expected a number"));
            v[i] = (*value)[i].get<double>();
        }
    } else if (value->is_object()) {
        // Members are looked up by name, so their order does not matter and extra ones are
        // ignored. Sizes are not range-checked here; the manager raises a width or height below 1
        // to 1 when it places a view.
        for (std::size_t i = 0; i < 4; ++i) {
            auto member = value->find(kNames[i]);
            if (member == value->end()) return mivo::fail(args.invalid(key, fmt::format("missing field `{}`", kNames[i])));
            if (!member->is_number())
                return mivo::fail(args.invalid(key, fmt::format("invalid type for `{}`: expected a number", kNames[i])));
            v[i] = member->get<double>();
        }
    } else {
        return mivo::fail(args.invalid(key, fmt::format("invalid type: {}, expected a struct Bounds", value->type_name())));
    }
    return browser::Bounds{v[0], v[1], v[2], v[3]};
}

// A single item that is not a string refuses the whole list, while an empty array is accepted and
// gives an empty list.
Args::Read<std::vector<std::string>> text_list(const Args& args, std::string_view key) {
    MIVO_TRY(auto value, args.required(key));
    if (!value->is_array())
        return mivo::fail(args.invalid(key, fmt::format("invalid type: {}, expected a sequence", value->type_name())));
    std::vector<std::string> out;
    out.reserve(value->size());
    for (const auto& item : *value) {
        if (!item.is_string())
            return mivo::fail(args.invalid(key, fmt::format("invalid type: {}, expected a string", item.type_name())));
        out.push_back(item.get<std::string>());
    }
    return out;
}

awaitable<Reply> browser_open(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto url, args.optional_text("url"));
    MIVO_CO_TRY(auto new_tab, args.optional_boolean("newTab"));
    // Without "url" the blank page is opened, which open_tab's address check passes unchanged.
    // Without "newTab" the active tab is reused if it still has a view.
    co_return open_result(app.browser->open_tab(url.value_or("about:blank"), new_tab.value_or(false)));
}

awaitable<Reply> browser_navigate(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.text("id"));
    MIVO_CO_TRY(auto text, args.text("url"));
    // navigate_tab takes its URL as given, so typed text has to be normalized first. A refused
    // address comes back as a reply with "error" set, in the same form as a failed navigation.
    auto url = browser::normalize_url(text, app.browser->search());
    if (!url.has_value()) co_return open_result(mivo::fail(std::move(url.error())));
    co_return open_result(app.browser->navigate_tab(id, *url));
}

awaitable<Reply> browser_go(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.text("id"));
    MIVO_CO_TRY(auto step, args.text("step"));
    auto label = app.browser->webview_of(id);
    auto views = app.browser->views();
    // The label and the views are fetched in two separate steps, so both are tested. This test
    // also comes before the one on the step, so a closed tab is reported even when the step is
    // unknown.
    if (!label.has_value() || !views) co_return mivo::fail(reject_text(browser::kTabClosed));
    // Without this test any unknown word would fall to the last branch below and act as "forward".
    if (step != "back" && step != "forward" && step != "reload") co_return mivo::fail(reject_text("Unknown step."));
    // The page's own load callbacks update and broadcast the tab.
    browser::ViewResult done = step == "reload" ? views->reload(*label)
                                                : views->evaluate(*label, step == "back" ? "history.back()" : "history.forward()");
    if (!done.has_value()) co_return mivo::fail(reject_text(done.error()));
    co_return reply_null();
}

awaitable<Reply> browser_set_bounds(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto bounds, bounds_arg(args, "bounds"));
    MIVO_CO_TRY(auto visible, args.boolean("visible"));
    app.browser->set_bounds(bounds, visible);
    co_return reply_null();
}

awaitable<Reply> browser_activate(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.text("id"));
    // An unknown id leaves the active tab as it was, and the reply is null all the same.
    app.browser->activate(id);
    co_return reply_null();
}

awaitable<Reply> browser_close(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.text("id"));
    // Closing an id that is already gone also succeeds, so a repeated close does no harm to the
    // caller.
    app.browser->close_tab(id);
    co_return reply_null();
}

awaitable<Reply> browser_select(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto id, args.text("id"));
    MIVO_CO_TRY(auto mode, args.text("mode"));
    // The picker answers later, so this coroutine is suspended until it has a result or a failure.
    auto answer = co_await browser::browser_select(*app.browser, id, mode);
    if (!answer.has_value()) co_return mivo::fail(reject_text(answer.error()));
    co_return reply_json(*answer);
}

}  // namespace

void add_browser_commands(Dispatcher& d) {
    d.add("browser_open", browser_open);
    d.add("browser_navigate", browser_navigate);
    d.add("browser_go", browser_go);
    d.add("browser_set_bounds", browser_set_bounds);
    d.add("browser_activate", browser_activate);
    d.add("browser_close", browser_close);
    d.add("browser_select", browser_select);
    // The add_sync handlers return their Reply directly instead of an awaitable, which suits work
    // that has nothing to wait for.
    d.add_sync("browser_state", [](AppState& app, const Args&) -> Reply {
        return reply_ordered(browser::to_json(app.browser->snapshot()));
    });
    d.add_sync("browser_set_allowed_sites", [](AppState&, const Args& args) -> Reply {
        // The list is read in full before set() runs, so a bad item leaves the earlier sites in
        // place. The list belongs to the program and not to the AppState.
        MIVO_TRY(auto sites, text_list(args, "sites"));
        agent_tools::SiteAllowList::program().set(std::move(sites));
        return reply_null();
    });
}

}  // namespace desktop
