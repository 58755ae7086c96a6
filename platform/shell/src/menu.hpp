#pragma once
// The application menu the page describes: a list of entries, each an item
// {"id", "label", "accelerator"?}, a submenu {"label", "items": [...]} or {"separator": true}.
// Every item activates the application action "menu" with its id.

#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "mivo/result.hpp"

namespace platform::shell {

struct BuiltMenu {
    GMenu* model = nullptr;  // owned reference
    std::vector<std::pair<std::string, std::string>> accelerators;  // (id, accelerator)
};

mivo::Result<BuiltMenu, std::string> build_menu(const nlohmann::json& items);

}  // namespace platform::shell
