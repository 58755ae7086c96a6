#pragma once
// The marketplaces the user added ("marketplace/sources.json" in the user folder): folders on
// disk, GitHub repositories downloaded into "marketplace/cache/<id>", and marketplaces this
// program created under "marketplaces"; reading a marketplace folder into its plugins; and
// the preparation and registration around a GitHub download (the download is the caller's).
//
// Every change loads the whole list, changes it and writes it back atomically; no lock is taken
// here, so callers keep to one change at a time. A list that cannot be read counts as empty and
// is set aside first. Only an id of the form github-{slug}-{slug} ever names a cache folder.
// Synchronous file work on the caller's thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_instructions/files.hpp"
#include "agent_instructions/marketplace_plugin.hpp"
#include "mivo/result.hpp"

namespace agent_instructions::marketplace {

enum class SourceKind : std::uint8_t { Disk, Github, Created };
std::string_view kind_text(SourceKind kind);

struct Source {
    std::string id;
    SourceKind kind = SourceKind::Disk;
    std::string name;
    std::string location;
    std::optional<std::string> reference;
    bool operator==(const Source&) const = default;

    // The compact reply of the commands that return a source.
    std::string body() const;
};
void write_json(platform::json::JsonWriter& out, const Source& source);

struct SourceListing {
    std::string name;
    std::vector<PluginDetail> plugins;
    std::vector<std::string> unavailable;
};

struct GithubRepo {
    std::string owner;
    std::string repo;
    std::optional<std::string> reference;
    bool operator==(const GithubRepo&) const = default;
};

struct GithubTarget {
    std::string id;
    std::string owner;
    std::string repo;
    std::string archive_url;
    std::filesystem::path staging_dir;
    std::filesystem::path cache_dir;
    std::optional<std::string> reference;
};

// Where GitHub lives: the web host of the links users paste, and the archive service's base.
struct GithubSettings {
    std::string web_host = "github.com";
    std::string archive_base = "https://codeload.github.com";
};

const agent_types::record::EnumSpec<SourceKind>& enum_spec(agent_types::record::Tag<SourceKind>);
const agent_types::record::Schema<Source>& record_schema(agent_types::record::Tag<Source>);

namespace sources {

inline constexpr std::size_t kMaxEntries = 500;

mivo::Result<std::filesystem::path, MarketError> marketplace_dir(const InstructionsEnv& env);
mivo::Result<std::vector<Source>, MarketError> load(const InstructionsEnv& env);
mivo::Result<void, MarketError> save(const InstructionsEnv& env, const std::vector<Source>& list);
// A GitHub source's cache folder (its id must be github-{slug}-{slug}); another kind's location.
mivo::Result<std::filesystem::path, MarketError> source_dir(const InstructionsEnv& env, const Source& source);
std::string slug_of(std::string_view text);
std::string unique_id(const std::vector<Source>& list, std::string_view base);
// Whether `id` is one this program makes for a GitHub source (and so may name a cache folder).
bool github_id(std::string_view id);

struct Added {
    Source source;
    SourceListing listing;
};
mivo::Result<Added, MarketError> add_disk_source(const InstructionsEnv& env, const std::filesystem::path& folder);
mivo::Result<void, MarketError> remove_source(const InstructionsEnv& env, std::string_view id);
// Looks a source up in the loaded list (an unreadable list counts as empty).
mivo::Result<Source, MarketError> find(const InstructionsEnv& env, std::string_view id);

mivo::Result<SourceListing, MarketError> read_source(const std::filesystem::path& folder);

bool github_part(std::string_view text);
std::optional<GithubRepo> parse_github(std::string_view text, const GithubSettings& settings = {});
mivo::Result<GithubTarget, MarketError> prepare_github(const InstructionsEnv& env, std::string_view text,
                                                       const GithubSettings& settings = {});
mivo::Result<Added, MarketError> register_github_source(const InstructionsEnv& env, const GithubTarget& target);

mivo::Result<Source, MarketError> create_marketplace(const InstructionsEnv& env, std::string_view name);

}  // namespace sources

}  // namespace agent_instructions::marketplace
