/*
 * Keeps the list of added marketplaces in sources.json under the user's marketplace folder, and
 * turns names into ids. Nothing is cached in memory: an operation loads the list, changes its copy
 * and saves the whole of it again. Folders on disk are recorded by path, while GitHub sources live
 * in a cache folder named by their id, so an id is checked before it becomes part of a path.
 * Adding and creating write the record last, once the folder has been read or made.
 */
#include <algorithm>
#include <system_error>

#include "agent_instructions/marketplace_sources.hpp"
#include "agent_instructions/skills.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions::marketplace {

namespace record = agent_types::record;
namespace fs = std::filesystem;

constexpr std::size_t kMaxSourcesBytes = 16 << 20;

// These words are stored in sources.json and read back through enum_spec, so both tables must
// agree. The return after the switch serves a value outside the enum.
std::string_view kind_text(SourceKind kind) {
    switch (kind) {
        case SourceKind::Disk: return "disk";
        case SourceKind::Github: return "github";
        case SourceKind::Created: return "created";
    }
    return "disk";
}

const record::EnumSpec<SourceKind>& enum_spec(record::Tag<SourceKind>) {
    static const record::EnumSpec<SourceKind> spec{
        {"disk", SourceKind::Disk}, {"github", SourceKind::Github}, {"created", SourceKind::Created}};
    return spec;
}

// The names here must match the keys that save writes, or a saved list would not load again. Only
// the reference may be absent.
const record::Schema<Source>& record_schema(record::Tag<Source>) {
    static const auto schema = record::Schema<Source>("Source", 4)
                                   .required("id", &Source::id)
                                   .required("kind", &Source::kind)
                                   .required("name", &Source::name)
                                   .required("location", &Source::location)
                                   .field("reference", &Source::reference);
    return schema;
}

void write_json(platform::json::JsonWriter& out, const Source& s) {
    out.begin_object()
        .field("id", s.id)
        .field("kind", kind_text(s.kind))
        .field("name", s.name)
        .field("location", s.location)
        .key("reference");
    // Without a reference the key is still written, with null, so the object has the same five
    // keys for each source.
    if (s.reference)
        out.string(*s.reference);
    else
        out.null();
    out.end_object();
}

std::string Source::body() const {
    platform::json::JsonWriter out;
    write_json(out, *this);
    return out.take();
}

namespace {

// The outer object of sources.json, which holds the list under one key.
struct Registry {
    std::vector<Source> sources;
};
const record::Schema<Registry>& record_schema(record::Tag<Registry>) {
    static const auto schema = record::Schema<Registry>("Registry", 0).field("sources", &Registry::sources);
    return schema;
}

MarketError no_home() { return MarketError{MarketError::Kind::NoHome, {}}; }

}  // namespace

namespace sources {

// Holds both sources.json and the cache. Marketplaces made by create_marketplace go to a different
// folder, "marketplaces". The path is only built here; save creates the folder.
mivo::Result<fs::path, MarketError> marketplace_dir(const InstructionsEnv& env) {
    if (!env.user_dir) return mivo::fail(no_home());
    return *env.user_dir / "marketplace";
}

// Fails only when there is no user folder. A missing file is an empty list; a file that cannot be
// read, is not UTF-8 or does not fit the schema is set aside first and then also gives an empty
// list. Setting it aside matters because the next save writes to the same path and would replace
// its contents.
mivo::Result<std::vector<Source>, MarketError> load(const InstructionsEnv& env) {
    MIVO_TRY(const fs::path dir, marketplace_dir(env));
    const fs::path path = dir / "sources.json";
    auto text = platform::fs::read_file(path, kMaxSourcesBytes);
    if (!text.has_value()) {
        if (text.error().kind != platform::fs::ErrorKind::NotFound) set_aside_unreadable(path);
        return std::vector<Source>{};
    }
    if (!platform::text::is_valid_utf8(*text)) {
        set_aside_unreadable(path);
        return std::vector<Source>{};
    }
    auto doc = record::read_json_text<Registry>(*text);
    if (!doc.has_value()) {
        set_aside_unreadable(path);
        return std::vector<Source>{};
    }
    return std::move(doc->sources);
}

mivo::Result<void, MarketError> save(const InstructionsEnv& env, const std::vector<Source>& list) {
    MIVO_TRY(const fs::path dir, marketplace_dir(env));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return mivo::fail(MarketError::file_error(ec.message()));
    // The ordered type keeps the keys as inserted; the plain json type would sort them by name.
    nlohmann::ordered_json doc = {{"sources", nlohmann::ordered_json::array()}};
    for (const Source& s : list)
        doc["sources"].push_back({{"id", s.id},
                                  {"kind", kind_text(s.kind)},
                                  {"name", s.name},
                                  {"location", s.location},
                                  {"reference", s.reference ? nlohmann::ordered_json(*s.reference)
                                                            : nlohmann::ordered_json(nullptr)}});
    // With the replace handler, bytes that are not UTF-8 become replacement characters; the
    // default handler would throw from dump.
    const std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto written = platform::fs::write_file_atomic(dir / "sources.json", text);
    if (!written.has_value()) return mivo::fail(MarketError::file_error(platform::fs::message(written.error())));
    return {};
}

// Accepts "github-" (7 characters) followed by at least one lowercase letter, digit or dash.
// Neither "." nor "/" can occur, so an accepted id is a single folder name and cannot climb out of
// the cache.
bool github_id(std::string_view id) {
    if (!id.starts_with("github-") || id.size() == 7) return false;
    return std::all_of(id.begin() + 7, id.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// For disk and created sources the location is the folder itself. For GitHub it is not a path, so
// the folder is derived from the id.
mivo::Result<fs::path, MarketError> source_dir(const InstructionsEnv& env, const Source& source) {
    if (source.kind != SourceKind::Github) return fs::path(source.location);
    MIVO_TRY(const fs::path dir, marketplace_dir(env));
    // A damaged or edited id must not name a folder outside the cache ("../..").
    if (!github_id(source.id))
        return mivo::fail(MarketError::file_error("the source id `" + source.id + "` names no cache folder"));
    return dir / "cache" / source.id;
}

// Maps each character to a lowercase letter, digit or dash, then joins the non-empty pieces with
// single dashes. "My Team's Plugins!" becomes "my-team-s-plugins-" and, with the empty last piece
// gone, "my-team-s-plugins".
std::string slug_of(std::string_view text) {
    std::string mapped;
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, len] = platform::text::decode_char(text, i);
        // Advances by the whole decoded character, so "é" gives one dash and not one for each
        // byte.
        i += len;
        char c = cp < 0x80 ? static_cast<char>(cp) : '-';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = '-';
        mapped += c;
    }
    std::string out;
    std::size_t start = 0;
    while (start < mapped.size()) {
        auto end = mapped.find('-', start);
        if (end == std::string::npos) end = mapped.size();
        if (end > start) {
            if (!out.empty()) out += '-';
            out.append(mapped, start, end - start);
        }
        // After the last piece this is one past the end of the text, which the loop condition
        // takes as done.
        start = end + 1;
    }
    if (out.empty()) return "marketplace";
    // By now the text is plain ASCII, so the cut at 40 cannot split a character.
    return out.substr(0, 40);
}

// Tries the base itself, then "-2", "-3" and so on: with "tools" and "tools-2" taken, the result
// is "tools-3". The loop ends because the list is finite.
std::string unique_id(const std::vector<Source>& list, std::string_view base) {
    auto used = [&](std::string_view id) {
        return std::any_of(list.begin(), list.end(), [&](const Source& s) { return s.id == id; });
    };
    if (!used(base)) return std::string(base);
    for (std::size_t n = 2;; ++n) {
        std::string id = std::string(base) + "-" + std::to_string(n);
        if (!used(id)) return id;
    }
}

mivo::Result<Added, MarketError> add_disk_source(const InstructionsEnv& env, const fs::path& folder) {
    // Reading comes first, so a folder that is no marketplace fails before the list is touched.
    MIVO_TRY(SourceListing listing, read_source(folder));
    std::error_code ec;
    // The canonical path is what gets stored and compared, so the same folder reached through a
    // link counts as already added.
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec) return mivo::fail(MarketError::file_error(ec.message()));
    const std::string location = platform::text::lossy_utf8(canonical.native());
    MIVO_TRY(std::vector<Source> list, load(env));
    if (std::any_of(list.begin(), list.end(), [&](const Source& s) { return s.location == location; }))
        return mivo::fail(MarketError{MarketError::Kind::MarketplaceExists, {}});
    Source source{unique_id(list, slug_of(listing.name)), SourceKind::Disk, listing.name, location, std::nullopt};
    list.push_back(source);
    MIVO_TRY_OK(save(env, list));
    return Added{std::move(source), std::move(listing)};
}

mivo::Result<void, MarketError> remove_source(const InstructionsEnv& env, std::string_view id) {
    MIVO_TRY(std::vector<Source> list, load(env));
    const auto it = std::find_if(list.begin(), list.end(), [&](const Source& s) { return s.id == id; });
    if (it == list.end()) return mivo::fail(MarketError::free_text("That marketplace is not added."));
    // A copy, because erase invalidates the iterator and the source is still needed below.
    const Source source = *it;
    list.erase(it);
    // An id that names no cache folder drops only its record.
    if (source.kind == SourceKind::Github && github_id(source.id)) {
        MIVO_TRY(const fs::path dir, source_dir(env, source));
        std::error_code ec;
        // A cache folder that is already gone is no error. If deletion fails, the function returns
        // before save, so the record stays and removal can be tried again.
        fs::remove_all(dir, ec);  // links inside are removed as links
        if (ec) return mivo::fail(MarketError::file_error(ec.message()));
    }
    return save(env, list);
}

mivo::Result<Source, MarketError> find(const InstructionsEnv& env, std::string_view id) {
    MIVO_TRY(const std::vector<Source> list, load(env));
    for (const Source& s : list)
        if (s.id == id) return s;
    return mivo::fail(MarketError::free_text("That marketplace is not added."));
}

// Makes a new folder with an empty catalogue and a readme, then records it. The name must pass
// valid_name before it is used as a folder name; the id is its slug, so "my_tools" gets the id
// "my-tools".
mivo::Result<Source, MarketError> create_marketplace(const InstructionsEnv& env, std::string_view requested) {
    const std::string name(platform::text::trim(requested));
    if (!skills::valid_name(name))
        return mivo::fail(MarketError::free_text(
            "A marketplace name uses lowercase letters, digits, - and _, starting with a letter or digit."));
    if (!env.user_dir) return mivo::fail(no_home());
    const fs::path folder = *env.user_dir / "marketplaces" / name;
    std::error_code ec;
    // symlink_status does not follow links, so even a link to nowhere counts as existing and is
    // not written through.
    if (fs::exists(fs::symlink_status(folder, ec)))
        return mivo::fail(MarketError::free_text(platform::text::lossy_utf8(folder.native()) + " already exists."));
    fs::create_directories(folder / ".claude-plugin", ec);
    // Runs only if the first call succeeded; otherwise its own result would overwrite the earlier
    // error in ec.
    if (!ec) fs::create_directory(folder / "plugins", ec);
    if (ec) return mivo::fail(MarketError::file_error(ec.message()));
    std::string quoted;
    platform::json::append_quoted(quoted, name);
    const std::string manifest = "{\n  \"name\": " + quoted + ",\n  \"plugins\": []\n}";
    const std::string readme =
        "# " + name +
        "\n\nA marketplace of plugins for Mivo.\n\nAdd a plugin by making a folder under `plugins/` with a `skills/` "
        "folder (each skill a folder with a `SKILL.md`) and a `rules/` folder of markdown files, then list it in "
        "`.claude-plugin/marketplace.json`:\n\n```json\n{ \"name\": \"" +
        name +
        "\", \"plugins\": [ { \"name\": \"my-plugin\", \"source\": \"./plugins/my-plugin\", \"description\": \"What it "
        "does\" } ] }\n```\n";
    // The pairs hold pointers to the two texts, which outlive the loop, so the texts are not
    // copied.
    for (const auto& [path, text] : {std::pair{folder / ".claude-plugin/marketplace.json", &manifest},
                                     std::pair{folder / "README.md", &readme}}) {
        auto written = platform::fs::write_file_atomic(path, *text);
        if (!written.has_value()) return mivo::fail(MarketError::file_error(platform::fs::message(written.error())));
    }
    MIVO_TRY(std::vector<Source> list, load(env));
    Source source{unique_id(list, slug_of(name)), SourceKind::Created, name, platform::text::lossy_utf8(folder.native()),
                  std::nullopt};
    list.push_back(source);
    MIVO_TRY_OK(save(env, list));
    return source;
}

}  // namespace sources

}  // namespace agent_instructions::marketplace
