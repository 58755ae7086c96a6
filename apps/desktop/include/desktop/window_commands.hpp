#pragma once
// The commands on the page's own window: maximized or not, fullscreen, minimize, close, and the
// two window-state commands, which keep nothing (the window opens at its configured size); and
// the clipboard, which the page writes through the window; the theme of the window's own parts.
#include "desktop/dispatcher.hpp"

namespace desktop {

// window_is_maximized, window_toggle_fullscreen, window_toggle_maximize, window_minimize,
// window_close, window_set_theme, window_state_load, window_state_save, clipboard_write_text.
void add_window_commands(Dispatcher& dispatcher);

}  // namespace desktop
