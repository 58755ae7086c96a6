/*
 * Turns a folder on disk into a listing of the plugins it offers. read_source resolves the folder
 * to its real path, reads the catalogue there and hands the entries one by one to read_entry. An
 * entry that yields no plugin is kept by name as unavailable, so one bad entry does not fail the
 * listing. Without a readable catalogue, the folder itself is tried as a single plugin.
 */
#include <system_error>

#include "agent_instructions/marketplace_sources.hpp"
#include "platform/fs/file.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions::marketplace::sources {

namespace fs = std::filesystem;
using nlohmann::json;

// A marketplace file lists at most 500 plugins; far below this.
constexpr std::size_t kMaxMarketplaceBytes = 16 << 20;

namespace {


std::string display_name(const json& entry) {
    if (entry.is_object())
        if (const auto it = entry.find("name"); it != entry.end() && it->is_string()) return it->get<std::string>();
    return "(unnamed)";
}

std::optional<PluginDetail> read_entry(const fs::path& root, const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto it = entry.find("source");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    // A leading "./" is dropped as often as it occurs: "././plugins/tools" is checked as
    // "plugins/tools".
    std::string_view source = it->get_ref<const std::string&>();
    while (source.starts_with("./")) source.remove_prefix(2);
    const auto rel = safe_relative(source);
    if (!rel) return std::nullopt;
    std::error_code ec;
    // Links are resolved before the containment check, so a link inside the root that leads
    // outside is refused. The root must be canonical too, or the two paths would not compare.
    const fs::path folder = fs::canonical(root / *rel, ec);
    if (ec || !lies_within(root, folder)) return std::nullopt;
    return read_plugin(folder, &entry);
}

}  // namespace

mivo::Result<SourceListing, MarketError> read_source(const fs::path& folder) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return mivo::fail(MarketError::free_text("That folder could not be opened."));
    auto text = platform::fs::read_file(root / ".claude-plugin" / "marketplace.json", kMaxMarketplaceBytes);
    // Text that is not UTF-8 counts as a file that could not be read and takes the same fallback.
    if (!text.has_value() || !platform::text::is_valid_utf8(*text)) {
        if (!fs::is_regular_file(root / ".claude-plugin" / "plugin.json", ec))
            return mivo::fail(MarketError::free_text("No .claude-plugin/marketplace.json was found in that folder."));
        auto plugin = read_plugin(root);
        if (!plugin) return mivo::fail(MarketError::free_text("That plugin has no skills, rules or other contents."));
        SourceListing listing;
        listing.name = plugin->name;
        listing.plugins.push_back(std::move(*plugin));
        return listing;
    }
    auto doc = platform::json::parse(*text);
    if (!doc.has_value()) return mivo::fail(MarketError::free_text("marketplace.json is not valid JSON."));
    SourceListing listing;
    if (doc->is_object())
        if (const auto it = doc->find("name"); it != doc->end() && it->is_string())
            listing.name = std::string(platform::text::trim(it->get_ref<const std::string&>()));
    // A missing, non-string or blank name falls back to the folder's own; the root "/" has none,
    // hence the fixed word.
    if (listing.name.empty()) {
        const std::string last = root.filename().string();
        listing.name = !last.empty() && platform::text::is_valid_utf8(last) ? last : "marketplace";
    }
    // A document such as [] parses but holds no catalogue: the result is an empty listing, not an
    // error.
    if (!doc->is_object()) return listing;
    const auto plugins = doc->find("plugins");
    if (plugins == doc->end() || !plugins->is_array()) return listing;
    std::size_t n = 0;
    for (const json& entry : *plugins) {
        // Refused entries use up the limit as well, since the count rises before an entry is read.
        if (n++ == kMaxEntries) break;
        if (auto plugin = read_entry(root, entry))
            listing.plugins.push_back(std::move(*plugin));
        else
            listing.unavailable.push_back(display_name(entry));
    }
    return listing;
}

}  // namespace agent_instructions::marketplace::sources
