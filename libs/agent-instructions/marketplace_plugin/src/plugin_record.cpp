/*
 * Converts plugin records to and from JSON, words the marketplace errors and supplies the name and
 * path checks that go with them. Reading runs through one schema per record type, with custom
 * readers for the version and the skill files, which accept several shapes. Writing is done by
 * hand on a JsonWriter, where the full record and its summary share the same helpers. The key
 * names therefore stand in the schemas, the writers and the list of plugin keys, and a change to
 * one must be made in the others. Separately, an unreadable list file can be moved out of the way.
 */
#include "agent_instructions/marketplace_plugin.hpp"

#include <algorithm>
#include <array>

#include "platform/text/ascii.hpp"

namespace agent_instructions::marketplace {

namespace record = agent_types::record;
using record::Node;
using record::Status;

std::string message(const MarketError& error) {
    using Kind = MarketError::Kind;
    // There is no default label, so a compiler that checks enum switches can report a new kind
    // that has no sentence. The return after the switch covers a value outside the enum.
    switch (error.kind) {
        case Kind::NoHome: return "The home folder could not be found.";
        case Kind::NoProject: return "Open a project first.";
        case Kind::UntrustedProject: return "Trust this project before adding things to it.";
        case Kind::NothingToAdd: return "This plugin has nothing Mivo can add yet.";
        case Kind::NotAdded: return "That plugin is not added.";
        case Kind::PluginInvalid: return "The plugin was not added: " + error.text;
        case Kind::FreeText: return error.text;
        case Kind::MarketplaceExists: return "That marketplace is already added.";
        case Kind::FileError: return "Could not use the files: " + error.text;
    }
    return error.text;
}

// Matches a word anywhere in the name, so "API_KEY" counts through "key" and "AUTHOR_NAME" through
// "auth". The words must stay lower-case, because they are compared with the lower-cased name.
// `server_of` relies on this to decide which environment values are left out of the record.
bool looks_secret(std::string_view name) {
    static constexpr std::array<std::string_view, 9> kWords = {"token", "secret", "key", "password", "passwd",
                                                              "credential", "auth", "cookie", "bearer"};
    const std::string lower = platform::text::ascii_lower(name);
    return std::any_of(kWords.begin(), kWords.end(),
                       [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::optional<std::string> safe_relative(std::string_view text) {
    // A backslash is refused anywhere in the text, because some systems treat it as a separator
    // and would split the path differently from the loop below.
    if (text.empty() || text.front() == '/' || text.find('\\') != std::string_view::npos) return std::nullopt;
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(start, end - start);
        // A ".." is refused outright, not resolved, so "a/../b" gives none although it would stay
        // inside. Only a whole component counts: "..a" is an ordinary name.
        if (part == "..") return std::nullopt;
        // Dropping empty and "." parts is what collapses doubled and trailing slashes: "./a//b/"
        // splits into ".", "a", "", "b" and "", of which "a" and "b" remain.
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// The comparison is exact and case-sensitive, so "pretooluse" is not supported. `read_hooks` and
// `has_code` both ask here, which keeps what is stored and what counts as code in agreement.
bool supported_hook_event(std::string_view name) {
    return std::find(std::begin(kHookEvents), std::end(kHookEvents), name) != std::end(kHookEvents);
}

// ---- Reading ----

namespace {

// Accepts a number because a version such as 2 or 1.5 is easily written without quotes. The field
// itself is text, so 2 is read as "2" and written back as a string. Null gives the empty version;
// the remaining kinds are errors.
Status read_version(const Node& n, PluginDetail& out) {
    switch (n.kind) {
        case Node::Kind::String: out.version = n.text; return {};
        case Node::Kind::Null: out.version.clear(); return {};
        case Node::Kind::Int: out.version = std::to_string(n.int_value); return {};
        case Node::Kind::UInt: out.version = std::to_string(n.uint_value); return {};
        case Node::Kind::Float: {
            // Going through the JsonWriter gives a float the same digits it would have in written
            // JSON, which std::to_string would not: that turns 1.5 into "1.500000".
            platform::json::JsonWriter w;
            w.number_f64(n.float_value);
            out.version = w.take();
            return {};
        }
        default:
            // The message quotes the rejected value and carries its position, so the user can find
            // it in the source text.
            return mivo::fail(record::ReadError{
                "version must be text or a number, not " + platform::json::dump(record::to_json(n)), n.where});
    }
}

// One skill file in the list form, which is also the form `write_members` produces. It exists only
// while reading; the record keeps a map.
struct OutEntry {
    std::string path;
    std::string content;
};
const record::Schema<OutEntry>& out_entry_schema() {
    static const auto schema = record::Schema<OutEntry>("OutEntry", 2)
                                   .required("path", &OutEntry::path)
                                   .required("content", &OutEntry::content);
    return schema;
}

// The skill files as an object of texts or a list of {path, content} (or [path, content]).
Status read_files(const Node& n, PluginSkill& out) {
    const record::ReadError no_variant{"data did not match any variant of untagged enum Wire", n.where};
    std::map<std::string, std::string> files;
    if (n.kind == Node::Kind::Object) {
        for (const auto& [path, value] : n.members) {
            if (value.kind != Node::Kind::String) return mivo::fail(no_variant);
            // In the object form a repeated path takes the later text, unlike the list form below,
            // where it is an error.
            files.insert_or_assign(path, value.text);
        }
    } else if (n.kind == Node::Kind::Array) {
        // All items are read before any is put in the map, so a malformed item is reported ahead
        // of a duplicate path, wherever the two stand in the list.
        std::vector<OutEntry> entries;
        for (const Node& item : n.items) {
            OutEntry entry;
            if (!out_entry_schema().read(item, entry).has_value()) return mivo::fail(no_variant);
            entries.push_back(std::move(entry));
        }
        // The path is copied into the map while the content is moved, because the path is still
        // needed for the message when the insertion fails. Two items with path "a.md" end in "file
        // `a.md` is listed twice".
        for (OutEntry& entry : entries)
            if (!files.emplace(entry.path, std::move(entry.content)).second)
                return mivo::fail(record::ReadError{"file `" + entry.path + "` is listed twice", n.where});
    } else {
        return mivo::fail(no_variant);
    }
    out.files = std::move(files);
    return {};
}

}  // namespace

// The schema is a function-local static, here and in the functions below: built on first use, with
// thread-safe initialisation, and alive until the program ends, so the returned reference stays
// valid.
const record::Schema<PluginSkill>& record_schema(record::Tag<PluginSkill>) {
    static const auto schema = record::Schema<PluginSkill>("PluginSkill", 3)
                                   .required("name", &PluginSkill::name)
                                   .field("description", &PluginSkill::description)
                                   .custom("files", true, read_files);
    return schema;
}

const record::Schema<PluginRule>& record_schema(record::Tag<PluginRule>) {
    static const auto schema = record::Schema<PluginRule>("PluginRule", 2)
                                   .required("name", &PluginRule::name)
                                   .required("content", &PluginRule::content, "text")
                                   .field("paths", &PluginRule::paths);
    return schema;
}

const record::Schema<PluginCommand>& record_schema(record::Tag<PluginCommand>) {
    static const auto schema = record::Schema<PluginCommand>("PluginCommand", 2)
                                   .required("name", &PluginCommand::name)
                                   .required("content", &PluginCommand::content);
    return schema;
}

// The JSON keys are camel case while the members are not, so the link between "secretEnvNames" and
// `secret_env_names` exists only here and in `write_members`. The calls follow the declaration
// order of the struct; as records can also be read by position, a field inserted in the middle
// would shift the ones after it.
const record::Schema<PluginMcpServer>& record_schema(record::Tag<PluginMcpServer>) {
    static const auto schema = record::Schema<PluginMcpServer>("PluginMcpServer", 2)
                                   .required("name", &PluginMcpServer::name)
                                   .required("transport", &PluginMcpServer::transport)
                                   .field("command", &PluginMcpServer::command)
                                   .field("args", &PluginMcpServer::args)
                                   .field("url", &PluginMcpServer::url)
                                   .field("env", &PluginMcpServer::env)
                                   .field("secretEnvNames", &PluginMcpServer::secret_env_names)
                                   .field("headerNames", &PluginMcpServer::header_names);
    return schema;
}

const record::Schema<PluginItem>& record_schema(record::Tag<PluginItem>) {
    static const auto schema = record::Schema<PluginItem>("PluginItem", 1)
                                   .required("name", &PluginItem::name)
                                   .field("description", &PluginItem::description);
    return schema;
}

// No list is required, so a record may carry any part of the extras. `PluginDetail::summary` fills
// in some of the lists that stay empty.
const record::Schema<PluginExtras>& record_schema(record::Tag<PluginExtras>) {
    static const auto schema = record::Schema<PluginExtras>("PluginExtras", 0)
                                   .field("mcps", &PluginExtras::mcps)
                                   .field("subagents", &PluginExtras::subagents)
                                   .field("commands", &PluginExtras::commands)
                                   .field("hooks", &PluginExtras::hooks);
    return schema;
}

// Only the slug and the name are declared as required. A record without a category can thus be
// read, and `summary` supplies the default when it is shown.
const record::Schema<PluginDetail>& record_schema(record::Tag<PluginDetail>) {
    static const auto schema = record::Schema<PluginDetail>("PluginDetail", 2)
                                   .required("slug", &PluginDetail::slug)
                                   .required("name", &PluginDetail::name)
                                   .field("description", &PluginDetail::description)
                                   .field("category", &PluginDetail::category)
                                   .field("author", &PluginDetail::author)
                                   .custom("version", false, read_version)
                                   .field("homepageUrl", &PluginDetail::homepage_url)
                                   .field("iconUrl", &PluginDetail::icon_url)
                                   .field("isFeatured", &PluginDetail::is_featured)
                                   .field("skills", &PluginDetail::skills)
                                   .field("rules", &PluginDetail::rules)
                                   .field("commands", &PluginDetail::commands)
                                   .field("mcpServers", &PluginDetail::mcp_servers)
                                   .field("hooks", &PluginDetail::hooks)
                                   .field("extras", &PluginDetail::extras);
    return schema;
}

// Must hold the same keys as the PluginDetail schema. A field added there but not here would still
// work for a plain record, while `read_members` would drop it before the schema saw it.
bool is_plugin_key(std::string_view key) {
    static constexpr std::array<std::string_view, 15> kKeys = {
        "slug",   "name",  "description", "category", "author",     "version", "homepageUrl", "iconUrl",
        "isFeatured", "skills", "rules", "commands", "mcpServers", "hooks",   "extras"};
    return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

// Copies the plugin's members into a node of their own and reads that, so the schema does not meet
// the keys of the embedding record. The source node is left unchanged.
Status read_members(const Node& object, PluginDetail& out) {
    Node own;
    own.kind = Node::Kind::Object;
    // Keeps the position of the embedding object, so that an error about the plugin as a whole
    // still points to a place in the source.
    own.where = object.where;
    for (const auto& member : object.members)
        if (is_plugin_key(member.first)) own.members.push_back(member);
    return record_schema(record::Tag<PluginDetail>{}).read(own, out);
}

// ---- Writing ----

namespace {

using platform::json::JsonWriter;

// The key is written even without a value, as null. "paths" and "secretEnvNames" differ:
// `write_members` leaves them out when they are empty.
void optional_text(JsonWriter& out, std::string_view key, const std::optional<std::string>& text) {
    out.key(key);
    if (text)
        out.string(*text);
    else
        out.null();
}

void strings(JsonWriter& out, std::string_view key, const std::vector<std::string>& list) {
    out.key(key).begin_array();
    for (const std::string& s : list) out.string(s);
    out.end_array();
}

// Serves the extras of both record types and also the skills and rules of a summary. An empty
// description is still written, so every item has the same two keys.
void items(JsonWriter& out, std::string_view key, const std::vector<PluginItem>& list) {
    out.key(key).begin_array();
    for (const PluginItem& item : list)
        out.begin_object().field("name", item.name).field("description", item.description).end_object();
    out.end_array();
}

void extras(JsonWriter& out, const PluginExtras& e) {
    out.key("extras").begin_object();
    items(out, "mcps", e.mcps);
    items(out, "subagents", e.subagents);
    items(out, "commands", e.commands);
    items(out, "hooks", e.hooks);
    out.end_object();
}

// A template because PluginDetail and PluginSummary have these members in common but no shared
// base type. It writes the first nine keys, and the order of the calls is the order in the output.
template <class Record>
void head(JsonWriter& out, const Record& r, std::string_view category) {
    out.field("slug", r.slug).field("name", r.name).field("description", r.description).field("category", category);
    optional_text(out, "author", r.author);
    out.field("version", r.version);
    optional_text(out, "homepageUrl", r.homepage_url);
    optional_text(out, "iconUrl", r.icon_url);
    out.field("isFeatured", r.is_featured);
}

}  // namespace

// Writes no braces of its own: the caller must have opened an object and must close it afterwards,
// and can add its own members before or after. Those must not reuse one of the plugin's keys, or
// the object would hold that key twice.
void write_members(JsonWriter& out, const PluginDetail& p) {
    head(out, p, p.category);
    out.key("skills").begin_array();
    for (const PluginSkill& s : p.skills) {
        // The files are held as a map but written as a list of path and content, one of the forms
        // `read_files` accepts. The map yields them in path order, so equal records give equal
        // text.
        out.begin_object().field("name", s.name).field("description", s.description).key("files").begin_array();
        for (const auto& [path, content] : s.files)
            out.begin_object().field("path", path).field("content", content).end_object();
        out.end_array().end_object();
    }
    out.end_array().key("rules").begin_array();
    for (const PluginRule& r : p.rules) {
        out.begin_object().field("name", r.name).field("content", r.content);
        // Left out when empty, which loses nothing: the schema does not require "paths", and a new
        // PluginRule starts with none.
        if (!r.paths.empty()) strings(out, "paths", r.paths);
        out.end_object();
    }
    out.end_array().key("commands").begin_array();
    for (const PluginCommand& c : p.commands)
        out.begin_object().field("name", c.name).field("content", c.content).end_object();
    out.end_array().key("mcpServers").begin_array();
    for (const PluginMcpServer& m : p.mcp_servers) {
        out.begin_object().field("name", m.name).field("transport", m.transport);
        optional_text(out, "command", m.command);
        strings(out, "args", m.args);
        optional_text(out, "url", m.url);
        out.key("env").begin_object();
        for (const auto& [name, value] : m.env) out.field(name, value);
        out.end_object();
        // Carries only the names of the withheld variables. Their values are not in the record, so
        // they cannot be recovered from this JSON.
        if (!m.secret_env_names.empty()) strings(out, "secretEnvNames", m.secret_env_names);
        strings(out, "headerNames", m.header_names);
        out.end_object();
    }
    out.end_array().key("hooks").begin_object();
    // Each hook value is written as the JSON it was read as; its inner structure is not checked or
    // reshaped here.
    for (const auto& [event, value] : p.hooks) out.key(event).value(value);
    out.end_object();
    extras(out, p.extras);
}

void write_json(JsonWriter& out, const PluginDetail& plugin) {
    out.begin_object();
    write_members(out, plugin);
    out.end_object();
}

// A summary has no "commands", "mcpServers" or "hooks" of its own at the top level; they appear
// only as names and descriptions inside "extras". Skills and rules likewise shrink to items,
// without file texts or rule content.
void write_json(JsonWriter& out, const PluginSummary& s) {
    out.begin_object();
    head(out, s, s.category);
    items(out, "skills", s.skills);
    items(out, "rules", s.rules);
    extras(out, s.extras);
    out.end_object();
}

std::string to_json(const PluginDetail& plugin) {
    JsonWriter out;
    write_json(out, plugin);
    return out.take();
}

std::string to_json(const PluginSummary& summary) {
    JsonWriter out;
    write_json(out, summary);
    return out.take();
}

// ---- Views ----

PluginSummary PluginDetail::summary() const {
    // Builds an independent copy, so the defaults and filled-in lists below do not change the full
    // record.
    PluginSummary s;
    s.slug = slug;
    s.name = name;
    s.description = description;
    // The same default as in `read_plugin`, needed again here because a record read from JSON may
    // have no category.
    s.category = category.empty() ? "General" : category;
    s.author = author;
    s.version = version;
    s.homepage_url = homepage_url;
    s.icon_url = icon_url;
    s.is_featured = is_featured;
    for (const PluginSkill& skill : skills) s.skills.push_back({skill.name, skill.description});
    for (const PluginRule& rule : rules) s.rules.push_back({rule.name, {}});
    s.extras = extras;
    // Each list is judged separately and filled only when empty, for records that carry servers,
    // commands or hooks but no extras. A server is described by its command, else its URL, else an
    // empty text. Subagents have no such step, as the full record holds them nowhere but in the
    // extras.
    if (s.extras.mcps.empty())
        for (const PluginMcpServer& m : mcp_servers) s.extras.mcps.push_back({m.name, m.command.value_or(m.url.value_or(""))});
    if (s.extras.commands.empty())
        for (const PluginCommand& c : commands) s.extras.commands.push_back({c.name, {}});
    if (s.extras.hooks.empty())
        for (const auto& [event, value] : hooks) s.extras.hooks.push_back({event, {}});
    return s;
}

// The event names are checked again because a record read from JSON can hold hooks that
// `read_hooks` would not have stored. A hook of an unsupported event does not count as code, but a
// single MCP server is enough.
bool PluginDetail::has_code() const {
    if (!mcp_servers.empty()) return true;
    return std::any_of(hooks.begin(), hooks.end(), [](const auto& h) { return supported_hook_event(h.first); });
}

}  // namespace agent_instructions::marketplace

#include <cstdio>
#include <ctime>
#include <system_error>

namespace agent_instructions::marketplace {

void set_aside_unreadable(const std::filesystem::path& file) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link with a missing target still counts as
    // present and is moved. If the status cannot be determined, the function returns without a
    // message.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return;
    std::filesystem::path aside = file;
    // Appending with += extends the file name instead of adding a path component: at time 100,
    // "plugins.json" becomes "plugins.json.corrupt-100" in the same folder. The rename therefore
    // needs no copying between file systems.
    aside += ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
    // rename clears `ec` when it succeeds, so the test below reflects this call and not the status
    // query above.
    std::filesystem::rename(file, aside, ec);
    // A failed move is only reported on stderr. The caller gets no result, and the file is then
    // still at its old path.
    if (ec)
        std::fprintf(stderr, "mivo: %s could not be read and could not be moved aside: %s\n", file.c_str(),
                     ec.message().c_str());
    else
        std::fprintf(stderr, "mivo: %s could not be read; it was moved to %s\n", file.c_str(), aside.c_str());
}

}  // namespace agent_instructions::marketplace
