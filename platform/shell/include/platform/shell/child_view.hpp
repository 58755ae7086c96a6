#pragma once
// Child web views of the main window: web pages shown over the app page at a rectangle the
// page chooses (the in-app browser's tabs). Each has a label, its own user content manager
// (no bridge, no message handler), its own web process, and shares the main view's web
// context and so its cookies and storage. The app's embedded files and allowed asset files
// answer the main view only.
//
// Threads: everything here, the handlers included, runs on the main thread. The shell owns
// each view; a `ChildView*` stays valid until `close` or until the main window goes.

#include <functional>
#include <string>

#include "platform/shell/shell.hpp"

namespace platform::shell {

// A rectangle in logical (device-independent) pixels, relative to the window's content.
struct ViewRect {
    double x = 0;
    double y = 0;
    double width = 1;
    double height = 1;
};

enum class LoadEvent { Started, Finished };

// Called on the main thread; any handler may be left empty.
struct ChildViewHandlers {
    // A main-frame navigation to `url` (after redirects, before its page replaces the current
    // one): true lets it happen. Without a handler every main-frame navigation happens.
    // Frames inside the page load http(s), about:, data: and blob: addresses and nothing else.
    std::function<bool(const std::string& url)> navigation;
    // The main frame began or ended loading (ended also when the load failed or was refused).
    std::function<void(const std::string& url, LoadEvent event)> load;
    // The main frame's load of `url` failed (no server answers, the name is unknown, ...):
    // `reason` is the engine's own text. A load stopped on purpose (another navigation, a
    // refusal, a download) is no failure. The load's end follows as usual.
    std::function<void(const std::string& url, const std::string& reason)> failed;
    std::function<void(const std::string& title)> title;
    // The page asked for a new window (window.open, a link with a target). No native window
    // is ever made: what to do with the address is the handler's.
    std::function<void(const std::string& url)> new_window;
    // A download the page started: true lets it go on; false, or no handler, cancels it.
    // Responses the view cannot show are never turned into downloads: they are ignored.
    std::function<bool(const std::string& url)> download;
};

struct ChildViewOptions {
    std::string label;
    std::string url;  // the first address loaded; empty: none
    ViewRect rect;
    // Runs at the start of every document of the top frame, before the page's own scripts.
    std::string init_script;
    ChildViewHandlers handlers;
};

// The end of a script: the JSON text of its completion value ("null" for undefined), or
// Failed when the script threw or its value has no JSON form (the message says why). When
// the page or the view goes away before the script ends, the callback is destroyed without
// being called.
using ScriptDone = std::function<void(Result<std::string> json_text)>;

class ChildView {
public:
    virtual ~ChildView() = default;
    virtual const std::string& label() const = 0;
    // Starts hidden; `show` puts it at its rectangle above the app page.
    virtual void set_rect(ViewRect rect) = 0;
    virtual ViewRect rect() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual bool is_shown() const = 0;
    // Removes the view and forgets its handlers; `this` is gone when it returns.
    virtual void close() = 0;
    // Fails (Failed) for a text that is no absolute address.
    virtual Result<void> navigate(const std::string& url) = 0;
    virtual void reload() = 0;
    // Runs `script` in the page's top frame (page world); `done`, when given, gets its value.
    virtual void evaluate(const std::string& script, ScriptDone done = {}) = 0;
    // The engine's own picture of the visible part of the page, as a
    // "data:image/png;base64,..." address, or Failed with the engine's error text. Destroyed
    // uncalled when the view goes away first.
    virtual void snapshot(std::function<void(Result<std::string> data_url)> done) = 0;
    virtual std::string url() const = 0;
    virtual WebKitWebView* web_view() const = 0;
};

}  // namespace platform::shell
