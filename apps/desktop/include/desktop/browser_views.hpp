#pragma once
// TabViews: where the in-app browser meets the window shell. BrowserManager owns the tab
// records; the views behind them (child web views of the main window, one per tab, found
// by label) live on the far side of this interface, so the manager is tested against a
// recording fake and the window shell's side is tested on its own against WebKit.
//
// Threads. Every member may be called from any thread and never waits for the GTK thread:
// the work is queued there and carried out in call order. `has_view` answers from the
// implementation's own label table, which `create` fills at once and `close` empties at
// once, so a label is known to exist (or not) the moment the call returns; a view whose
// creation later fails leaves the table again. The handlers and the answer callbacks run
// on the GTK thread; they must be quick and must not call back into the window shell
// synchronously while holding a lock of their own.
//
// Views are kept apart from the main page: a content manager of their own, no IPC bridge,
// no message handler, no app asset scheme; they share the main view's web context and
// website data. Sub-frames may load http(s), about:, data: and blob: but never file: or
// any other scheme; main-frame navigations ask `decide_navigation`. A view never opens a
// native window (`new_window` is told instead) and downloads only what `download` lets
// through (the browser lets nothing through); responses it cannot show are ignored.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mivo/result.hpp"

namespace desktop::browser {

// A rectangle in logical pixels inside the main window.
struct ViewRect {
    double x = 0;
    double y = 0;
    double width = 1;
    double height = 1;
};

// What a tab view tells the manager. All run on the GTK thread; any may be empty.
struct TabHandlers {
    // A navigation of the view's main frame to `url` (as WebKit serialises it): true lets it
    // happen, false makes the view ignore it.
    std::function<bool(const std::string& url)> decide_navigation;
    // A page load began (`started` true) or ended (false, also when it failed); `url` is the
    // view's address at that moment.
    std::function<void(const std::string& url, bool started)> load_changed;
    // The page at `url` could not be loaded (no server answers, an unknown name, ...): `reason`
    // is the engine's text. Loads stopped on purpose are not failures.
    std::function<void(const std::string& url, const std::string& reason)> load_failed;
    std::function<void(const std::string& title)> title_changed;
    // The page asked for a new window (window.open, a link with a target); the shell opens
    // none itself.
    std::function<void(const std::string& url)> new_window;
    // A download would start: true lets it go on; false, or no handler, cancels it.
    std::function<bool(const std::string& url)> download;
};

struct TabViewSpec {
    std::string label;        // "browser-t1"
    std::string url;          // first address to load
    ViewRect rect;            // where it sits; created hidden
    std::string init_script;  // runs at the start of every page the view loads
    TabHandlers handlers;
};

// The end of a script evaluation.
struct ScriptAnswer {
    enum class Kind {
        Value,  // `text` is the JSON text of the completion value ("null" for undefined)
        Threw,  // the script threw or its value cannot be written as JSON; `text` says why
    };
    Kind kind = Kind::Value;
    std::string text;
};
// Called at most once on the GTK thread. Destroyed uncalled when the view or its page went
// away first: the caller reads that as "closed before it answered".
using AnswerCallback = std::function<void(ScriptAnswer)>;

// A refusal is the shell's error text.
using ViewResult = mivo::Result<void, std::string>;

class TabViews {
public:
    virtual ~TabViews() = default;

    // Whether the main window exists, which every view is a child of.
    virtual bool window_available() const = 0;
    // Adds a child view, hidden, at `spec.rect`, and starts loading `spec.url`. Refused when
    // the window is gone or the label is taken.
    virtual ViewResult create(TabViewSpec spec) = 0;
    virtual bool has_view(std::string_view label) const = 0;
    // Destroys the view; unknown labels are ignored. Answer callbacks still pending are
    // destroyed uncalled.
    virtual void close(std::string_view label) = 0;
    // Moves and sizes the view, then shows it.
    virtual void show_at(std::string_view label, ViewRect rect) = 0;
    virtual void hide(std::string_view label) = 0;
    virtual ViewResult navigate(std::string_view label, std::string url) = 0;
    virtual ViewResult reload(std::string_view label) = 0;
    // Evaluates `script` in the view's main frame. With an empty callback nobody waits for
    // the value. Refused when there is no such view.
    virtual ViewResult evaluate(std::string_view label, std::string script, AnswerCallback answer = {}) = 0;
    // The engine's own picture of what the view shows, as a "data:image/png;base64," address
    // (text) or the engine's error text. Called once on the GTK thread, or destroyed uncalled
    // when the view went away.
    using SnapshotCallback = std::function<void(mivo::Result<std::string, std::string>)>;
    virtual ViewResult snapshot(std::string_view label, SnapshotCallback done) = 0;
};

}  // namespace desktop::browser
