// The plugin folder reader: everything is read beneath one fd of the plugin folder, so no link
// inside it is followed except a skill folder's, and that one only to a place inside it.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "agent_instructions/commands.hpp"
#include "agent_instructions/frontmatter.hpp"
#include "agent_instructions/marketplace_plugin.hpp"
#include "agent_instructions/skills.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/file.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions::marketplace {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::fs::FileType;

// Names, descriptions and whole bodies pass through this one test, so a text of nothing but
// whitespace counts as missing throughout the reader.
bool blank(std::string_view text) { return platform::text::trim(text).empty(); }

// One directory entry as `list` saw it. The name holds the raw bytes from the file system and need
// not be UTF-8, so code that shows or stores it must check or convert it first.
struct Entry {
    std::string name;
    FileType type = FileType::Other;
};

// Holds the plugin folder open for the whole read, so that every path given to its methods is
// relative to the same directory. `root` must be canonical, because `resolve_inside` compares it
// component by component with other canonical paths. The descriptor is owned here and closed with
// the object.
class PluginFolder {
public:
    PluginFolder(fs::path root, platform::fs::UniqueFd fd) : root_(std::move(root)), fd_(std::move(fd)) {}

    const fs::path& root() const { return root_; }

    // A regular file at `rel` (no link anywhere below the root) of at most `limit` bytes that
    // is UTF-8 without a NUL.
    std::optional<std::string> read_text(const std::string& rel, std::size_t limit) const {
        // Without O_NONBLOCK, opening a FIFO that has no writer would hang here before the type
        // check below could reject it.
        auto fd = platform::fs::open_beneath(fd_.get(), rel, O_RDONLY | O_NONBLOCK);
        if (!fd.has_value()) return std::nullopt;
        struct stat st {};
        // The check runs on the opened descriptor, not on the path, so it describes the very file
        // that is read next even if the name is replaced meanwhile. A size equal to `limit` still
        // passes. The limit goes to the read as well, because a file can grow after fstat.
        if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit)
            return std::nullopt;
        auto text = platform::fs::read_all(fd->get(), limit);
        if (!text.has_value()) return std::nullopt;
        // NUL is a valid UTF-8 character, so the encoding check alone would let it through.
        if (text->find('\0') != std::string::npos || !platform::text::is_valid_utf8(*text)) return std::nullopt;
        return std::move(text).value();
    }

    // An absent, oversized, non-UTF-8 or unparsable file all give none, so callers treat a broken
    // JSON file just like one that is not there.
    std::optional<json> json_file(const std::string& rel) const {
        auto text = read_text(rel, kMaxJsonFileBytes);
        if (!text) return std::nullopt;
        auto doc = platform::json::parse(*text);
        if (!doc.has_value()) return std::nullopt;
        return std::move(doc).value();
    }

    // The folder's entries by name, each typed without following a link; empty when `rel` is
    // not a folder reachable without links.
    std::vector<Entry> list(const std::string& rel) const {
        std::vector<Entry> out;
        auto dir = platform::fs::open_beneath(fd_.get(), rel, O_RDONLY | O_DIRECTORY);
        if (!dir.has_value()) return out;
        // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate
        // keeps `dir` valid for the fstatat calls and for its own cleanup; passing `dir` itself
        // would close one descriptor twice.
        const int dup_fd = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
        if (dup_fd < 0) return out;
        DIR* d = ::fdopendir(dup_fd);
        // A failed fdopendir has not taken the descriptor, so it must be closed by hand.
        if (!d) {
            ::close(dup_fd);
            return out;
        }
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            // AT_SYMLINK_NOFOLLOW reports a link as a link, which is what lets `read_skills` and
            // `collect_skill_files` treat links apart. An entry that vanished since readdir is
            // passed over.
            if (::fstatat(dir->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            FileType type = S_ISREG(st.st_mode)   ? FileType::Regular
                            : S_ISDIR(st.st_mode) ? FileType::Directory
                            : S_ISLNK(st.st_mode) ? FileType::Symlink
                                                  : FileType::Other;
            out.push_back({std::string(name), type});
        }
        ::closedir(d);
        // readdir gives no fixed order. Sorting makes the caps applied by the callers keep the
        // same entries on each run. The order is by byte, so "B.md" comes before "a.md".
        std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
        return out;
    }

    // A linked folder at `rel`, as a path relative to the root, when it resolves to a folder
    // inside the plugin folder.
    std::optional<std::string> resolve_inside(const std::string& rel) const {
        // canonical follows every link on the way, and only then is the result compared with the
        // root. With root /p and skills/x linking to ../shared/x, the target is /p/shared/x and
        // the result "shared/x". Returning a relative path sends later reads through `read_text`
        // and `list` again, which open it beneath the root without following links.
        std::error_code ec;
        const fs::path target = fs::canonical(root_ / rel, ec);
        if (ec || !fs::is_directory(target, ec) || !lies_within(root_, target)) return std::nullopt;
        const fs::path inside = target.lexically_relative(root_);
        if (inside.empty() || inside == ".") return std::nullopt;  // the plugin folder itself
        return inside.string();
    }

private:
    fs::path root_;
    platform::fs::UniqueFd fd_;
};

// "md" for "a.md"; none for "md", ".md" or "..".
std::optional<std::string> extension(std::string_view name) {
    // A leading dot marks a hidden file, not an extension. ".." needs its own test because its
    // last dot is at position 1. "a.tar.MD" gives "md", and "a." gives an empty text, which
    // matches none of the wanted extensions.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
    return platform::text::ascii_lower(name.substr(dot + 1));
}

// Uses the same tests as `extension`, so a name without an extension comes back whole. Only the
// last suffix is cut: "v1.2.md" gives "v1.2".
std::string stem(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return std::string(name);
    return std::string(name.substr(0, dot));
}

// A rule's or command's name from its file stem: UTF-8, lower-cased, " " and "." as "-".
std::optional<std::string> file_name_key(std::string_view name) {
    // "My Rule.v2.md" has the stem "My Rule.v2" and becomes "my-rule-v2". Different files can end
    // up with the same key, as "a b.md" and "a.b.md" both give "a-b". Validity is left to the
    // callers, since rules and commands have different name checks.
    const std::string s = stem(name);
    if (!platform::text::is_valid_utf8(s)) return std::nullopt;
    std::string out = platform::text::ascii_lower(s);
    std::replace_if(out.begin(), out.end(), [](char c) { return c == ' ' || c == '.'; }, '-');
    return out;
}

// Keeps the given order and stops at `most` matches, which must be at least 1. The cap counts
// matching file names before any is opened, so a file later rejected for its content still uses up
// a place. `wanted` must be lower-case, because `extension` returns lower-case text.
std::vector<Entry> with_extension(std::vector<Entry> entries, std::initializer_list<std::string_view> wanted,
                                  std::size_t most) {
    std::vector<Entry> out;
    for (Entry& e : entries) {
        const auto ext = extension(e.name);
        if (ext && std::find(wanted.begin(), wanted.end(), *ext) != wanted.end()) out.push_back(std::move(e));
        if (out.size() == most) break;
    }
    return out;
}

// A missing key, a value of another type and a parent that is not an object all give none, so a
// mistyped member is ignored instead of failing the plugin.
std::optional<std::string> string_at(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A string member that is not blank, trimmed.
std::optional<std::string> trimmed_at(const json* object, std::string_view key) {
    if (!object) return std::nullopt;
    auto s = string_at(*object, key);
    if (!s || blank(*s)) return std::nullopt;
    return std::string(platform::text::trim(*s));
}

// Accepts both "author": "X" and "author": {"name": "X"}. A blank author gives none, which lets
// `read_plugin` go on from the marketplace entry to the manifest.
std::optional<std::string> author_of(const json* object) {
    if (!object || !object->is_object()) return std::nullopt;
    const auto it = object->find("author");
    if (it == object->end()) return std::nullopt;
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        if (!blank(s)) return std::string(platform::text::trim(s));
        return std::nullopt;
    }
    return trimmed_at(&*it, "name");
}

const std::string* frontmatter_text(const frontmatter::Parsed& parsed, std::string_view key) {
    return parsed.text(key);
}

// Walks one skill folder. `dir` is the path below the plugin root used for opening, and `shown`
// the path below the skill used as the map key. The first call has depth 1, so "a/b/f.md" is read
// at depth 3, while the folder "a/b/c" would be depth 4 and is not listed.
void collect_skill_files(const PluginFolder& folder, const std::string& root, const std::string& dir,
                         const std::string& shown, int depth, std::map<std::string, std::string>& files) {
    if (depth > 3 || files.size() >= kMaxSkillFiles) return;
    for (const Entry& e : folder.list(dir)) {
        const std::string rel = dir + "/" + e.name;
        // Keys end up in JSON and must be UTF-8, hence the converted name; `rel` keeps the raw
        // bytes, since the converted name might not open the file.
        const std::string shown_rel = (shown.empty() ? "" : shown + "/") + platform::text::lossy_utf8(e.name);
        if (e.type == FileType::Directory) {
            collect_skill_files(folder, root, rel, shown_rel, depth + 1, files);
        } else if (e.type != FileType::Symlink) {
            // A FIFO or device also gets here, and `read_text` turns it away. Files that cannot be
            // read are left out and do not count towards the cap.
            if (auto text = folder.read_text(rel, kMaxSkillFileBytes)) files.insert_or_assign(shown_rel, std::move(*text));
        }
        // Checked after each entry because a nested call may just have filled the map.
        if (files.size() >= kMaxSkillFiles) return;
    }
}

// Picks the folders first and reads them second. The cap therefore applies to candidate folders:
// one without a usable SKILL.md takes a place but yields no skill.
std::vector<PluginSkill> read_skills(const PluginFolder& folder) {
    std::vector<std::pair<std::string, std::string>> dirs;  // (name, path below the root)
    for (const Entry& e : folder.list("skills")) {
        if (e.type == FileType::Directory) {
            dirs.emplace_back(e.name, "skills/" + e.name);
        } else if (e.type == FileType::Symlink) {
            // Keeps the link's own name as the fallback skill name, while the files are read from
            // the resolved place.
            if (auto inside = folder.resolve_inside("skills/" + e.name)) dirs.emplace_back(e.name, *inside);
        }
        if (dirs.size() == kMaxSkills) break;
    }
    std::vector<PluginSkill> out;
    for (const auto& [dir_name, rel] : dirs) {
        auto text = folder.read_text(rel + "/SKILL.md", kMaxSkillFileBytes);
        if (!text) continue;
        const frontmatter::Parsed parsed = frontmatter::parse(*text);
        std::string name;
        // The folder name serves only when the frontmatter has no name. A frontmatter name that is
        // present but invalid drops the skill instead of falling back.
        if (const std::string* n = frontmatter_text(parsed, "name"))
            name = *n;
        else if (platform::text::is_valid_utf8(dir_name))
            name = dir_name;
        if (!skills::valid_name(name) || blank(parsed.body)) continue;
        PluginSkill skill;
        skill.name = std::move(name);
        if (const std::string* d = frontmatter_text(parsed, "description")) skill.description = *d;
        // SKILL.md is found by this same walk, under the same file cap; it is not added
        // separately.
        collect_skill_files(folder, rel, rel, "", 1, skill.files);
        out.push_back(std::move(skill));
    }
    return out;
}

// The stored content is the whole file, frontmatter included; parsing serves only to drop a rule
// whose body is blank. `paths` is left empty here.
std::vector<PluginRule> read_rules(const PluginFolder& folder) {
    std::vector<PluginRule> out;
    for (const Entry& e : with_extension(folder.list("rules"), {"md", "mdc"}, kMaxRules)) {
        auto name = file_name_key(e.name);
        if (!name || !skills::valid_name(*name)) continue;
        auto text = folder.read_text("rules/" + e.name, kMaxRuleBytes);
        if (!text || blank(frontmatter::parse(*text).body)) continue;
        out.push_back({std::move(*name), std::move(*text), {}});
    }
    return out;
}


// `files` must come from listing "commands", as that folder is put before each name. A file
// refused here for its name or blank body can still appear in `extras.commands`, because
// `read_markdown_items` makes neither check.
std::vector<PluginCommand> read_commands(const PluginFolder& folder, const std::vector<Entry>& files) {
    std::vector<PluginCommand> out;
    for (const Entry& e : files) {
        auto name = file_name_key(e.name);
        if (!name || !valid_command_name(*name)) continue;
        auto text = folder.read_text("commands/" + e.name, kMaxSkillFileBytes);
        if (!text || blank(frontmatter::parse(*text).body)) continue;
        out.push_back({std::move(*name), std::move(*text)});
    }
    return out;
}

// Builds display entries, so the rules are looser than for skills and commands: the name is not
// validated or lower-cased, and a blank body is accepted.
std::vector<PluginItem> read_markdown_items(const PluginFolder& folder, const std::string& dir,
                                            const std::vector<Entry>& files) {
    std::vector<PluginItem> out;
    for (const Entry& e : files) {
        auto text = folder.read_text(dir + "/" + e.name, kMaxSkillFileBytes);
        if (!text) continue;
        const frontmatter::Parsed parsed = frontmatter::parse(*text);
        PluginItem item;
        const std::string* n = frontmatter_text(parsed, "name");
        item.name = n ? *n : platform::text::lossy_utf8(stem(e.name));
        if (const std::string* d = frontmatter_text(parsed, "description")) item.description = *d;
        out.push_back(std::move(item));
    }
    return out;
}

// `key`'s object when the document holds it, else the document itself.
const json* section(const std::optional<json>& doc, std::string_view key) {
    // Allows both {"mcpServers": {"a": {}}} and the bare {"a": {}}. If the key is present but its
    // value is not an object, the result is null and the outer document is not used instead. The
    // pointer refers into `doc`, which must outlive it.
    if (!doc) return nullptr;
    const json* map = &*doc;
    if (doc->is_object()) {
        const auto it = doc->find(key);
        if (it != doc->end()) map = &*it;
    }
    return map->is_object() ? map : nullptr;
}

// Turns one entry into a server that can be started or reached, or none. What counts is a
// transport together with the member it needs: a command for "stdio", a URL for "http".
std::optional<PluginMcpServer> server_of(const std::string& name, const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    std::optional<std::string> type;
    if (auto t = string_at(entry, "type")) type = platform::text::ascii_lower(*t);
    const auto command = trimmed_at(&entry, "command");
    const auto url = trimmed_at(&entry, "url");
    std::string transport;
    // Without a type the members decide, and a command wins over a URL. With a type the matching
    // member must be there: "stdio" with only a URL gives none, as does any type not named here.
    // "streamable-http" is stored as "http".
    if (!type) {
        if (command)
            transport = "stdio";
        else if (url)
            transport = "http";
    } else if (*type == "stdio" && command) {
        transport = "stdio";
    } else if ((*type == "http" || *type == "streamable-http") && url) {
        transport = "http";
    }
    if (transport.empty()) return std::nullopt;
    PluginMcpServer server;
    server.name = name;
    server.transport = transport;
    if (transport == "stdio") {
        server.command = command;
        if (const auto args = entry.find("args"); args != entry.end() && args->is_array())
            for (const json& a : *args)
                if (a.is_string()) server.args.push_back(a.get<std::string>());
        if (const auto env = entry.find("env"); env != entry.end() && env->is_object()) {
            for (const auto& [var, value] : env->items()) {
                // Secret-looking names and values containing "${" are recorded by name only.
                // {"API_KEY": "x", "DIR": "${HOME}", "MODE": "fast", "PORT": 80} puts API_KEY and
                // DIR in `secret_env_names`, and MODE as "fast" and PORT as an empty text in
                // `env`.
                const bool placeholder =
                    value.is_string() && value.get_ref<const std::string&>().find("${") != std::string::npos;
                if (looks_secret(var) || placeholder)
                    server.secret_env_names.push_back(var);
                else
                    server.env[var] = value.is_string() ? value.get<std::string>() : std::string();
            }
        }
    } else {
        server.url = url;
        // Only header names are kept, whatever they are called; no header value reaches the
        // record.
        if (const auto headers = entry.find("headers"); headers != entry.end() && headers->is_object())
            for (const auto& [header, value] : headers->items()) server.header_names.push_back(header);
    }
    return server;
}

// Every entry up to the cap is listed in `extras.mcps`, but only those accepted by `server_of`
// become servers. A plugin whose servers are all unusable thus still counts as having content in
// `read_plugin`.
void read_mcp_servers(const PluginFolder& folder, PluginDetail& out) {
    const auto doc = folder.json_file(".mcp.json");
    const json* servers = section(doc, "mcpServers");
    if (!servers) return;
    std::size_t n = 0;
    for (const auto& [name, entry] : servers->items()) {
        if (n++ == kMaxListed) break;
        PluginItem item{name, {}};
        if (entry.is_object()) {
            // The presence of "command" decides, not its type: a command that is not text gives an
            // empty description, and the URL is not tried.
            if (const auto c = entry.find("command"); c != entry.end())
                item.description = c->is_string() ? c->get<std::string>() : std::string();
            else if (auto u = string_at(entry, "url"))
                item.description = *u;
        }
        out.extras.mcps.push_back(std::move(item));
        if (auto server = server_of(name, entry)) out.mcp_servers.push_back(std::move(*server));
    }
}

void read_hooks(const PluginFolder& folder, PluginDetail& out) {
    const auto doc = folder.json_file("hooks/hooks.json");
    const json* hooks = section(doc, "hooks");
    if (!hooks) return;
    std::size_t n = 0;
    for (const auto& [name, value] : hooks->items()) {
        // The cap limits only the displayed names. The loop runs on, so a supported event that
        // comes after the first 50 keys is still stored below.
        if (n++ < kMaxListed) out.extras.hooks.push_back({name, {}});
        if (supported_hook_event(name) && value.is_array() && !value.empty()) out.hooks[name] = value;
    }
}

}  // namespace

bool valid_command_name(std::string_view name) {
    if (name.empty() || name.size() > 200) return false;
    std::size_t start = 0;
    while (true) {
        const auto colon = name.find(':', start);
        // With no colon left, npos as the length takes the rest of the text. For "a:" the second
        // round starts at the end and tests an empty segment, so a trailing colon is not
        // overlooked.
        if (!commands::valid_segment(name.substr(start, colon == std::string_view::npos ? colon : colon - start)))
            return false;
        if (colon == std::string_view::npos) return true;
        start = colon + 1;
    }
}

// Comparing components instead of characters keeps "/p/plugin" from counting as inside "/p/plug".
// A path equal to the root does count as within it.
bool lies_within(const fs::path& root, const fs::path& path) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p)
        if (p == path.end() || *p != *r) return false;
    return true;
}

// Settles the slug before reading any content, so a folder without a valid name costs only the
// manifest read. Unreadable parts are left out one by one; only an unusable folder, an invalid
// slug or a lack of content gives none.
std::optional<PluginDetail> read_plugin(const fs::path& folder, const json* entry) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    auto fd = platform::fs::open_dir(root);
    if (!fd.has_value()) return std::nullopt;
    const PluginFolder plugin(root, std::move(fd).value());

    std::optional<json> manifest = plugin.json_file(".claude-plugin/plugin.json");
    const json* manifest_ptr = manifest ? &*manifest : nullptr;
    const json* entry_ptr = entry && entry->is_object() ? entry : nullptr;
    // Chosen key by key: the marketplace entry wins, and a missing, blank or non-text value there
    // falls back to the manifest. An entry can thus override the description and leave the version
    // to the plugin.
    auto lookup = [&](std::string_view key) {
        auto v = trimmed_at(entry_ptr, key);
        return v ? v : trimmed_at(manifest_ptr, key);
    };

    std::string slug;
    if (auto name = lookup("name")) {
        slug = std::move(*name);
    } else {
        // Uses the path as the caller gave it, not the canonical root, so a folder reached through
        // a link is named after the link. "/x/plug/" has an empty last component after
        // normalising, hence the step to the parent, which gives "plug".
        fs::path own = folder.lexically_normal();
        if (own.filename().empty()) own = own.parent_path();
        const std::string last = own.filename().string();
        if (last != "." && last != ".." && platform::text::is_valid_utf8(last)) slug = last;
    }
    if (!skills::valid_name(slug)) return std::nullopt;

    PluginDetail p;
    p.slug = slug;
    p.author = author_of(entry_ptr);
    if (!p.author) p.author = author_of(manifest_ptr);
    p.skills = read_skills(plugin);
    p.rules = read_rules(plugin);
    read_mcp_servers(plugin, p);
    read_hooks(plugin, p);
    // Listed once and used twice, so that the displayed commands and the usable ones are drawn
    // from the same capped set of files.
    const auto command_files = with_extension(plugin.list("commands"), {"md"}, kMaxListed);
    p.extras.commands = read_markdown_items(plugin, "commands", command_files);
    p.extras.subagents = read_markdown_items(plugin, "agents", with_extension(plugin.list("agents"), {"md"}, kMaxListed));
    p.commands = read_commands(plugin, command_files);

    // Servers, stored hooks and commands need no test of their own: each server and stored hook
    // comes from a document whose names are also listed in `extras`, and each usable command has
    // its entry there too.
    const PluginExtras& x = p.extras;
    if (p.skills.empty() && p.rules.empty() && x.mcps.empty() && x.subagents.empty() && x.commands.empty() &&
        x.hooks.empty())
        return std::nullopt;

    // These values do not affect whether the plugin is usable, so each has a fallback: with no
    // "displayName" the slug is shown.
    p.name = lookup("displayName").value_or(slug);
    p.description = lookup("description").value_or("");
    p.category = lookup("category").value_or("General");
    p.version = lookup("version").value_or("");
    p.homepage_url = lookup("homepage");
    return p;
}

}  // namespace agent_instructions::marketplace
