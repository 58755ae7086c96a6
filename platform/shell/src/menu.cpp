/*
 * Turns the JSON menu description into a GMenu by recursion, one call of add_entries for each
 * array of entries. Items between separators are gathered into a section, which is appended when a
 * separator or the end of the array is reached. Accelerators from all depths collect in one
 * BuiltMenu. The first malformed entry ends the build: each level drops the references it holds,
 * and build_menu drops the model.
 */
#include "menu.hpp"

namespace platform::shell {

namespace {

// Counted from 0 at the top, so nine levels of arrays pass and a tenth is refused.
constexpr int kMaxDepth = 8;

// The result points into entry and lasts only as long as that JSON does; null stands for a missing
// member as well as one that is not a string.
const std::string* text_member(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

mivo::Result<void, std::string> add_entries(GMenu* menu, const nlohmann::json& items, int depth, BuiltMenu& out) {
    if (!items.is_array())
        return mivo::fail(std::string("menu items must be an array"));
    if (depth > kMaxDepth)
        return mivo::fail(std::string("menus are nested too deeply"));
    GMenu* section = g_menu_new();
    // An empty section is dropped, so leading, trailing or doubled separators leave no trace. A
    // fresh section always replaces the old one, which is why one more unref follows the final
    // flush.
    auto flush_section = [&] {
        if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
            g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
    };
    for (const nlohmann::json& entry : items) {
        if (!entry.is_object()) {
            g_object_unref(section);
            return mivo::fail(std::string("a menu entry must be an object"));
        }
        if (entry.value("separator", false)) {
            flush_section();
            continue;
        }
        const std::string* label = text_member(entry, "label");
        const std::string* id = text_member(entry, "id");
        if (label == nullptr) {
            g_object_unref(section);
            return mivo::fail(std::string("a menu entry needs a label"));
        }
        // Tested before the id: an entry with both "items" and "id" becomes a submenu and its id
        // is ignored.
        if (entry.contains("items")) {
            GMenu* sub = g_menu_new();
            auto added = add_entries(sub, entry["items"], depth + 1, out);
            if (!added.has_value()) {
                g_object_unref(sub);
                g_object_unref(section);
                return added;
            }
            g_menu_append_submenu(section, label->c_str(), G_MENU_MODEL(sub));
            g_object_unref(sub);
        } else if (id != nullptr) {
            GMenuItem* item = g_menu_item_new(label->c_str(), nullptr);
            g_menu_item_set_action_and_target_value(item, "app.menu", g_variant_new_string(id->c_str()));
            if (const std::string* accel = text_member(entry, "accelerator")) {
                g_menu_item_set_attribute(item, "accel", "s", accel->c_str());
                out.accelerators.emplace_back(*id, *accel);
            }
            g_menu_append_item(section, item);
            g_object_unref(item);
        } else {
            g_object_unref(section);
            return mivo::fail(std::string("a menu item needs an id"));
        }
    }
    flush_section();
    g_object_unref(section);
    return {};
}

}  // namespace

mivo::Result<BuiltMenu, std::string> build_menu(const nlohmann::json& items) {
    BuiltMenu built;
    built.model = g_menu_new();
    auto added = add_entries(built.model, items, 0, built);
    if (!added.has_value()) {
        g_object_unref(built.model);
        return mivo::fail(std::move(added).error());
    }
    // The caller takes over the model's reference.
    return built;
}

}  // namespace platform::shell
