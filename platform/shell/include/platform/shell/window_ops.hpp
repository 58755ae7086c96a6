#pragma once
// Window-manager requests on a window, the desktop's clipboard, and clearing a view's website
// data. Main thread.
//
// GTK hands each change to the window manager, which applies it later or not at all (with no
// window manager running, maximize, fullscreen and minimize change nothing); the queries report
// the state the window manager last announced. A change fails only when the window is gone.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace platform::shell {

Result<bool> is_maximized(const Window& window);
// Fails while the window has no native window yet (not realized).
Result<bool> is_fullscreen(const Window& window);
Result<void> maximize(Window& window);
Result<void> unmaximize(Window& window);
Result<void> minimize(Window& window);
Result<void> set_fullscreen(Window& window, bool fullscreen);
// The toolkit's own parts of the window (a select's open list, menus, dialogs) drawn dark or light,
// as the page is.
Result<void> set_dark_theme(Window& window, bool dark);
// Puts UTF-8 `text` on the clipboard of the window's display (the window owns it until another
// program takes the clipboard, or the program ends).
Result<void> set_clipboard_text(Window& window, std::string_view text);
// The image on that clipboard as PNG bytes, or nothing when it holds none: `done` gets it on
// the main thread once the clipboard's owner (another program, say) has handed it over. No
// nested main loop runs meanwhile.
void clipboard_image_png(Window& window, std::function<void(Result<std::optional<std::string>>)> done);

// Clears every kind of website data (cookies, local storage, databases, caches) that `view`'s
// data manager keeps: shared by every view of its web context. `done` gets the outcome on the
// main thread.
void clear_website_data(WebKitWebView* view, std::function<void(Result<void>)> done);

}  // namespace platform::shell
