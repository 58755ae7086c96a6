#pragma once
// The in-app browser's tab views over the window shell's child web views: every call is
// queued to the GTK thread in call order; the label table answers `has_view` at once.
// Made on the GTK thread once the main window exists; the shell must outlive it.

#include <memory>

#include "desktop/browser_views.hpp"

namespace platform::shell {
class Shell;
}

namespace desktop::browser {

std::shared_ptr<TabViews> shell_tab_views(platform::shell::Shell& shell);

}  // namespace desktop::browser
