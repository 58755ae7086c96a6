/*
 * Turns a plugin into files below a base folder, and deletes them again from the record of what
 * was written. An installation validates the plugin, loads the registry, opens the base folder,
 * clears an earlier installation of the same plugin, writes the items and saves the new record.
 * Removal finds the record, deletes what it names and saves the list without it. Both go through
 * remove_with and an fd for the base folder, and base_for must succeed before open_base, which
 * dereferences the folders that base_for checked. MCP servers get no file here, only ids in the
 * record and the results.
 */
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "agent_instructions/commands.hpp"
#include "agent_instructions/hooks.hpp"
#include "agent_instructions/marketplace_install.hpp"
#include "agent_instructions/skills.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/file.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions::marketplace {

namespace fs = std::filesystem;
using platform::fs::FileType;

// Keeps ASCII letters, digits and '-', and turns every other character into '_', so no '/' or '.'
// can reach a file name: "acme/tools v1" becomes "acme_tools_v1".
std::string sanitize(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // isalnum is undefined for negative values, which is why the byte was made unsigned
            // first.
            out += std::isalnum(c) || c == '-' ? static_cast<char>(c) : '_';
            ++i;
        } else {
            out += '_';  // one per character, not per byte
            i += platform::text::decode_char(text, i).length;
        }
    }
    return out;
}

// Only the marketplace is sanitised: "acme/tools" with slug "lint" gives "acme_tools--lint.json".
// The slug goes in as it stands, so it must have passed valid_name, as validate ensures for an
// installation.
std::string hook_file_name(std::string_view marketplace, std::string_view slug) {
    return sanitize(marketplace) + "--" + std::string(slug) + ".json";
}

// Each ':' becomes a folder level: "git:commit" gives "git/commit.md". The result is relative to
// "commands/", and it is the form stored in the record.
std::string command_rel(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), ':', '/');
    return out + ".md";
}

std::string rule_text(const PluginRule& rule) {
    const std::string_view content = rule.content;
    const auto first = content.find_first_not_of(" \t\r\n\f\v");
    const bool has_block = first != std::string_view::npos && content.substr(first).starts_with("---");
    if (rule.paths.empty() || has_block) return rule.content;
    platform::json::JsonWriter paths;
    paths.begin_array();
    for (const std::string& p : rule.paths) paths.string(p);
    paths.end_array();
    return "---\npaths: " + paths.take() + "\n---\n" + rule.content;
}

std::string to_json(const InstallReport& r) {
    platform::json::JsonWriter out;
    auto list = [&](std::string_view key, const std::vector<std::string>& items) {
        out.key(key).begin_array();
        for (const std::string& s : items) out.string(s);
        out.end_array();
    };
    out.begin_object();
    list("installedSkills", r.installed_skills);
    list("installedRules", r.installed_rules);
    list("installedCommands", r.installed_commands);
    out.field("installedHooks", r.installed_hooks);
    list("hookFiles", r.hook_files);
    list("installedMcp", r.installed_mcp);
    list("mcpIds", r.mcp_ids);
    list("staleMcpIds", r.stale_mcp_ids);
    list("staleHookFiles", r.stale_hook_files);
    list("skipped", r.skipped);
    out.field("unsupported", r.unsupported).field("updated", r.updated).end_object();
    return out.take();
}

// Builds {"hooks": {...}} from the supported events and runs it through the hook parser before
// anything is written, so a hook the parser rejects fails the installation while the disk is still
// untouched. Unsupported events are counted and dropped, not treated as errors. With one supported
// and two unsupported events, the text holds one event and unsupported is 2.
mivo::Result<HookText, MarketError> hook_file_text(const PluginDetail& plugin) {
    HookText out;
    nlohmann::ordered_json events = nlohmann::ordered_json::object();
    for (const auto& [event, value] : plugin.hooks) {
        if (supported_hook_event(event))
            events[event] = nlohmann::ordered_json::parse(value.dump());
        else
            ++out.unsupported;
    }
    // No supported event is a success without text; the unsupported count still reaches the
    // caller.
    if (events.empty()) return out;
    std::string text;
    try {
        text = nlohmann::ordered_json{{"hooks", events}}.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return mivo::fail(MarketError::invalid(std::string("hooks: ") + e.what()));
    }
    const HookFile parsed = hooks::parse(HookSource::Plugin, "plugin-hooks.json", text);
    if (!parsed.errors.empty()) return mivo::fail(MarketError::invalid("hooks: " + parsed.errors.front()));
    // Errors come in two places: those of the file as a whole, checked above, and those tied to a
    // single entry. Either kind rejects the plugin.
    for (const HookEntry& entry : parsed.entries)
        if (entry.error) return mivo::fail(MarketError::invalid("hooks: " + *entry.error));
    // Events may be present and still hold no entry; then no hook file is wanted, and text stays
    // unset.
    if (parsed.entries.empty()) return out;
    out.text = std::move(text);
    out.entries = parsed.entries.size();
    return out;
}

namespace {

MarketError file_error(const platform::fs::Error& e) { return MarketError::file_error(platform::fs::message(e)); }


// Looks for code points 0x00-0x1F and 0x7F-0x9F. It has to decode characters: "À" is the bytes C3
// 80, and a test by byte would take the 80 for a control character although the code point is
// 0xC0.
bool has_control(std::string_view name) {
    for (std::size_t i = 0; i < name.size();) {
        const auto [cp, len] = platform::text::decode_char(name, i);
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
        i += len;
    }
    return false;
}

// A value that is absent and one of white space alone count the same.
bool blank(const std::optional<std::string>& s) { return !s || platform::text::trim(*s).empty(); }

// Checks every name and path that later becomes part of a file path. install_plugin_with runs it
// before touching the disk and relies on it afterwards: it dereferences safe_relative(path) for
// skill files without testing the result again.
mivo::Result<void, MarketError> validate(const PluginDetail& p) {
    if (!skills::valid_name(p.slug)) return mivo::fail(MarketError::invalid("plugin name `" + p.slug + "`"));
    for (const PluginSkill& s : p.skills) {
        if (!skills::valid_name(s.name) || s.files.empty() || !s.files.contains("SKILL.md"))
            return mivo::fail(MarketError::invalid("skill `" + s.name + "`"));
        for (const auto& [path, text] : s.files)
            if (!safe_relative(path))
                return mivo::fail(MarketError::invalid("path `" + path + "` in skill `" + s.name + "`"));
    }
    for (const PluginRule& r : p.rules)
        if (!skills::valid_name(r.name)) return mivo::fail(MarketError::invalid("rule `" + r.name + "`"));
    for (const PluginCommand& c : p.commands)
        if (!valid_command_name(c.name)) return mivo::fail(MarketError::invalid("command `" + c.name + "`"));
    // A server needs a name that is not blank, has at most 64 characters (not bytes) and holds no
    // control character. "stdio" also needs a command and "http" a url; any other transport is
    // refused.
    for (const PluginMcpServer& m : p.mcp_servers) {
        const bool name_ok =
            !platform::text::trim(m.name).empty() && platform::text::char_count(m.name) <= 64 && !has_control(m.name);
        const bool transport_ok = (m.transport == "stdio" && !blank(m.command)) || (m.transport == "http" && !blank(m.url));
        if (!name_ok || !transport_ok) return mivo::fail(MarketError::invalid("MCP server `" + m.name + "`"));
    }
    return {};
}

// The base folder opened for writing beneath: the user folder, or the project's ".mivo" made
// beneath the project root (a link there is refused).
enum class Create : bool { No, Yes };
// With Create::No a missing folder is an error, which uninstall_plugin_full then tells apart from
// a refused one. The caller owns the returned fd.
mivo::Result<platform::fs::UniqueFd, MarketError> open_base(const InstructionsEnv& env, InstallScope scope,
                                                            Create create) {
    if (scope == InstallScope::User) {
        std::error_code ec;
        if (create == Create::Yes) fs::create_directories(*env.user_dir, ec);
        // ec is still clear when nothing was to be created, so this can only fail after
        // create_directories.
        if (ec) return mivo::fail(MarketError::file_error(ec.message()));
        auto fd = platform::fs::open_dir(*env.user_dir);
        if (!fd.has_value()) return mivo::fail(file_error(fd.error()));
        return std::move(fd).value();
    }
    // ".mivo" is reached through the root's fd, not by a joined path, so that making and opening
    // it both start from the same open folder.
    auto root = platform::fs::open_dir(*env.project_root);
    if (!root.has_value()) return mivo::fail(file_error(root.error()));
    if (create == Create::Yes) {
        auto made = platform::fs::make_dirs_beneath(root->get(), ".mivo");
        if (!made.has_value()) return mivo::fail(file_error(made.error()));
    }
    auto fd = platform::fs::open_beneath(root->get(), ".mivo", O_RDONLY | O_DIRECTORY);
    if (!fd.has_value()) return mivo::fail(file_error(fd.error()));
    return std::move(fd).value();
}

// True means the place is taken: the installer then reports the item as skipped and leaves what is
// there alone.
bool exists_beneath(int base, const std::string& rel) {
    auto type = platform::fs::file_type_beneath(base, rel);
    // Something we cannot look at (a link above it, say) is in the way as much as a file.
    return !type.has_value() || *type != FileType::Missing;
}

// rel must hold a '/', as the callers' "skills/", "rules/", "commands/" and "plugin-hooks/"
// prefixes ensure. "skills/a/SKILL.md" splits into the folder "skills/a", made if needed, and the
// name "SKILL.md", which is written relative to that folder's fd.
mivo::Result<void, MarketError> write_beneath(int base, const std::string& rel, std::string_view text) {
    const auto slash = rel.rfind('/');
    const std::string dir = rel.substr(0, slash);
    auto made = platform::fs::make_dirs_beneath(base, dir);
    if (!made.has_value()) return mivo::fail(file_error(made.error()));
    auto dir_fd = platform::fs::open_beneath(base, dir, O_RDONLY | O_DIRECTORY);
    if (!dir_fd.has_value()) return mivo::fail(file_error(dir_fd.error()));
    auto written = platform::fs::write_file_atomic_at(dir_fd->get(), rel.substr(slash + 1), text);
    if (!written.has_value()) return mivo::fail(file_error(written.error()));
    return {};
}

// Accepts a name only if it stays directly in its folder: "lint.md" passes, "sub/lint.md" gives
// nullopt. Rule and hook names come back from the registry file, so they are checked again before
// use.
std::optional<std::string> one_component(std::string_view name) {
    auto rel = safe_relative(name);
    if (!rel || rel->find('/') != std::string::npos) return std::nullopt;
    return rel;
}

// Deletes what the record names and carries on past anything missing, refused or failing, so the
// count may be lower than the number of names. A skill folder counts as one however many files it
// holds. Names are checked here again because the record was read from disk.
std::uint64_t remove_with(int base, const InstalledPlugin& r) {
    std::uint64_t count = 0;
    // Never deletes a folder: a rule, command or hook name that now belongs to a directory is left
    // alone.
    auto unlink = [&](const std::string& rel) {
        auto type = platform::fs::file_type_beneath(base, rel);
        if (!type.has_value() || *type == FileType::Missing || *type == FileType::Directory) return false;
        if (!platform::fs::unlink_beneath(base, rel).has_value()) return false;
        ++count;
        return true;
    };
    for (const std::string& name : r.skills) {
        if (!skills::valid_name(name)) continue;
        const std::string rel = "skills/" + name;
        auto type = platform::fs::file_type_beneath(base, rel);
        if (!type.has_value()) continue;
        // The whole skill folder goes, including files added to it after the installation. A
        // regular file under that name matches neither branch and stays.
        if (*type == FileType::Directory) {
            if (platform::fs::remove_all_beneath(base, rel).has_value()) ++count;
        } else if (*type == FileType::Symlink) {
            unlink(rel);  // the link itself, never what it names
        }
    }
    for (const std::string& name : r.rules)
        if (auto one = one_component(name)) unlink("rules/" + *one);
    for (const std::string& path : r.commands) {
        auto rel = safe_relative(path);
        if (!rel || !unlink("commands/" + *rel)) continue;
        // For "git/commit.md" this tries to remove "commands/git". Only the immediate parent is
        // tried, and a command without a '/' leaves "commands" itself in place.
        if (const auto slash = rel->rfind('/'); slash != std::string::npos)
            platform::fs::remove_dir_beneath(base, "commands/" + rel->substr(0, slash)).ignore();  // kept when not empty
    }
    for (const std::string& name : r.hooks)
        if (auto one = one_component(name)) unlink("plugin-hooks/" + *one);
    return count;
}

// Compares the recorded text exactly, so "/w/app" and "/w/app/" are different projects. Two absent
// values are equal, which is how user installations match.
bool same_project(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

std::string path_text(const fs::path& p) { return platform::text::lossy_utf8(p.native()); }

}  // namespace

// Only joins text and does not look at the disk, so a path may name a file that is already gone.
// Names that one_component refuses are left out, and the result can be shorter than the input.
std::vector<std::string> hook_paths(const fs::path& base, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names)
        if (auto one = one_component(name)) out.push_back(path_text(base / "plugin-hooks" / *one));
    return out;
}

// Zero means either that the base could not be opened or that nothing was deleted. The registry is
// not changed.
std::uint64_t remove_recorded(const fs::path& base, const InstalledPlugin& record) {
    auto fd = platform::fs::open_dir(base);
    if (!fd.has_value()) return 0;
    return remove_with(fd->get(), record);
}

// The one place where project trust is checked: installing and uninstalling in a project both come
// through here before any file is written or deleted. The folder itself need not exist yet.
mivo::Result<fs::path, MarketError> base_for(const InstructionsEnv& env, InstallScope scope) {
    if (scope == InstallScope::User) {
        if (!env.user_dir) return mivo::fail(MarketError{MarketError::Kind::NoHome, {}});
        return *env.user_dir;
    }
    if (!env.project_root) return mivo::fail(MarketError{MarketError::Kind::NoProject, {}});
    if (!env.project_trusted) return mivo::fail(MarketError{MarketError::Kind::UntrustedProject, {}});
    return *env.project_root / ".mivo";
}

mivo::Result<InstallReport, MarketError> install_plugin_with(const InstructionsEnv& env, std::string_view marketplace,
                                                             const PluginDetail& plugin, InstallScope scope,
                                                             bool managed) {
    MIVO_TRY_OK(validate(plugin));
    MIVO_TRY_OK(hook_file_text(plugin));
    if (plugin.skills.empty() && plugin.rules.empty() && plugin.commands.empty() && plugin.hooks.empty() &&
        plugin.mcp_servers.empty())
        return mivo::fail(MarketError{MarketError::Kind::NothingToAdd, {}});
    MIVO_TRY(const HookText hook_text, hook_file_text(plugin));
    if (plugin.skills.empty() && plugin.rules.empty() && plugin.commands.empty() && plugin.mcp_servers.empty() &&
        !hook_text.text)
        return mivo::fail(MarketError{MarketError::Kind::NothingToAdd, {}});
    MIVO_TRY(const fs::path base, base_for(env, scope));
    std::optional<std::string> project;
    if (scope == InstallScope::Project) project = path_text(*env.project_root);
    // Loaded for both scopes, since the registry lives in the user folder: a project installation
    // fails here when there is no user folder.
    MIVO_TRY(std::vector<InstalledPlugin> records, load_registry(env));

    InstallReport report;
    // The id carries no scope or project: server "db" of plugin "lint" from "acme" is
    // "plugin:acme:lint:db" wherever it is installed. uninstall_plugin_full has to allow for two
    // installations listing the same id.
    for (const PluginMcpServer& m : plugin.mcp_servers)
        report.mcp_ids.push_back("plugin:" + std::string(marketplace) + ":" + plugin.slug + ":" + m.name);
    const PluginExtras& x = plugin.extras;
    // The sizes are unsigned, so a plain 2 - 5 would wrap to a huge number; this gives 0, and 5
    // against 2 gives 3.
    auto beyond = [](std::size_t items, std::size_t have) { return items > have ? items - have : 0; };
    report.unsupported = beyond(x.mcps.size(), plugin.mcp_servers.size()) + x.subagents.size() +
                         beyond(x.commands.size(), plugin.commands.size()) + beyond(x.hooks.size(), plugin.hooks.size());
    // With no hooks in the extras the hook term above is 0, and the events dropped by
    // hook_file_text are counted instead. Adding both at once could count a hook twice.
    if (x.hooks.empty()) report.unsupported += hook_text.unsupported;

    MIVO_TRY(const platform::fs::UniqueFd base_fd, open_base(env, scope, Create::Yes));
    // Marketplace, slug, scope and project together identify an installation, so the same plugin
    // may be recorded once for the user and once for each project.
    auto same = [&](const InstalledPlugin& r) {
        return r.marketplace == marketplace && r.slug == plugin.slug && r.scope == scope && same_project(r.project_root, project);
    };
    std::vector<std::string> earlier_hooks;
    // An update clears the earlier files before writing; otherwise exists_beneath would find them
    // and every unchanged item would be skipped. Paths and ids are taken from the record first,
    // because erase_if invalidates the iterator.
    if (auto it = std::find_if(records.begin(), records.end(), same); it != records.end()) {
        earlier_hooks = hook_paths(base, it->hooks);
        // Ids that the new version no longer has are reported as stale: with "db" and "fs"
        // recorded and only "db" left in the plugin, the "fs" id is stale.
        for (const std::string& id : it->mcp_servers)
            if (std::find(report.mcp_ids.begin(), report.mcp_ids.end(), id) == report.mcp_ids.end())
                report.stale_mcp_ids.push_back(id);
        remove_with(base_fd.get(), *it);
        std::erase_if(records, same);
        report.updated = true;
    }

    InstalledPlugin added;
    added.marketplace = marketplace;
    added.slug = plugin.slug;
    added.name = plugin.name;
    added.version = plugin.version;
    added.scope = scope;
    added.project_root = project;
    added.mcp_servers = report.mcp_ids;
    added.managed = managed;
    // An update whose writing fails has already removed the earlier files: the registry then
    // records what this one wrote, so nothing it lists is gone and nothing written is lost.
    auto failed = [&](MarketError error) -> mivo::Result<InstallReport, MarketError> {
        if (report.updated) {
            records.push_back(added);
            save_registry(env, records).ignore();
        }
        return mivo::fail(std::move(error));
    };

    // After the removal above, whatever still occupies a target was not cleared as part of this
    // installation, so it is kept and reported as skipped. It also stays out of the record, which
    // keeps a later uninstall from deleting it.
    for (const PluginSkill& skill : plugin.skills) {
        const std::string target = "skills/" + skill.name;
        if (exists_beneath(base_fd.get(), target)) {
            report.skipped.push_back("skill `" + skill.name + "` already exists");
            continue;
        }
        added.skills.push_back(skill.name);  // recorded as soon as its folder may exist
        for (const auto& [path, text] : skill.files) {
            auto written = write_beneath(base_fd.get(), target + "/" + *safe_relative(path), text);
            if (!written.has_value()) return failed(std::move(written).error());
        }
        report.installed_skills.push_back(skill.name);
    }
    for (const PluginRule& rule : plugin.rules) {
        // The slug keeps rules of different plugins apart: rule "style" of "lint" becomes
        // "lint-style.md". This full file name is recorded, not the rule's name.
        const std::string file = plugin.slug + "-" + rule.name + ".md";
        if (exists_beneath(base_fd.get(), "rules/" + file)) {
            report.skipped.push_back("rule `" + rule.name + "` already exists");
            continue;
        }
        auto written = write_beneath(base_fd.get(), "rules/" + file, rule_text(rule));
        if (!written.has_value()) return failed(std::move(written).error());
        // A rule is a single atomic write, so it can be recorded once it has succeeded; a skill
        // has several files and may be left half written, hence its earlier entry.
        added.rules.push_back(file);
        report.installed_rules.push_back(file);
    }
    for (const PluginCommand& command : plugin.commands) {
        const std::string rel = command_rel(command.name);
        if (exists_beneath(base_fd.get(), "commands/" + rel)) {
            report.skipped.push_back("command `/" + command.name + "` already exists");
            continue;
        }
        auto written = write_beneath(base_fd.get(), "commands/" + rel, command.content);
        if (!written.has_value()) return failed(std::move(written).error());
        added.commands.push_back(rel);
        report.installed_commands.push_back(rel);
    }
    // Unlike the items above, this has no check for an existing file: one under the same name is
    // replaced.
    if (hook_text.text) {
        const std::string name = hook_file_name(marketplace, plugin.slug);
        auto written = write_beneath(base_fd.get(), "plugin-hooks/" + name, *hook_text.text);
        if (!written.has_value()) return failed(std::move(written).error());
        report.hook_files.push_back(path_text(base / "plugin-hooks" / name));
        added.hooks.push_back(name);
        // Counts the parsed hook entries, not files; there is at most one hook file.
        added.hook_count = report.installed_hooks = hook_text.entries;
    }
    // The file name depends only on marketplace and slug, so an update that still has hooks writes
    // the same path and nothing is stale. If the new version has none, the earlier path is
    // reported.
    for (const std::string& earlier : earlier_hooks)
        if (std::find(report.hook_files.begin(), report.hook_files.end(), earlier) == report.hook_files.end())
            report.stale_hook_files.push_back(earlier);
    for (const PluginMcpServer& m : plugin.mcp_servers) report.installed_mcp.push_back(m.name);

    // A plugin whose every item was skipped gets no record, as there would be nothing to remove
    // later: a single rule whose file exists returns success with one skipped entry and leaves the
    // registry as it was.
    if (!added.skills.empty() || !added.rules.empty() || !added.commands.empty() || !added.hooks.empty() ||
        !added.mcp_servers.empty() || report.skipped.empty()) {
        records.push_back(std::move(added));
        MIVO_TRY_OK(save_registry(env, records));
    } else if (report.updated) {
        MIVO_TRY_OK(save_registry(env, records));  // the earlier installation is gone
    }
    return report;
}

// project must be the text stored at installation, and nullopt for the user scope; otherwise the
// record is not found and the result is NotAdded.
mivo::Result<Removal, MarketError> uninstall_plugin_full(const InstructionsEnv& env, std::string_view marketplace,
                                                         std::string_view slug, InstallScope scope,
                                                         const std::optional<std::string>& project) {
    MIVO_TRY(std::vector<InstalledPlugin> records, load_registry(env));
    auto same = [&](const InstalledPlugin& r) {
        return r.marketplace == marketplace && r.slug == slug && r.scope == scope && same_project(r.project_root, project);
    };
    const auto it = std::find_if(records.begin(), records.end(), same);
    if (it == records.end()) return mivo::fail(MarketError{MarketError::Kind::NotAdded, {}});
    // A copy, because the record is still needed after erase_if has removed it from the list.
    const InstalledPlugin record = *it;
    // Files are deleted below env.project_root, not below the recorded path. Without this check,
    // the record of one project could delete files of the same names in another.
    if (scope == InstallScope::Project &&
        (!env.project_root || !project || path_text(*env.project_root) != *project))
        return mivo::fail(MarketError{MarketError::Kind::NoProject, {}});
    MIVO_TRY(const fs::path base, base_for(env, scope));
    Removal removal;
    removal.hook_files = hook_paths(base, record.hooks);
    {
        // A base that is gone has nothing left to delete; a link in its place is refused.
        auto base_fd = open_base(env, scope, Create::No);
        if (base_fd.has_value())
            removal.removed_count = remove_with(base_fd->get(), record);
        else if (platform::fs::file_type(base).value_or(FileType::Missing) != FileType::Missing)
            return mivo::fail(std::move(base_fd).error());
    }
    // The record is dropped only after the deletion step; a refused base returns above and leaves
    // it in the registry for another attempt.
    std::erase_if(records, same);
    MIVO_TRY_OK(save_registry(env, records));
    // Runs after the erase, or the record would find its own ids. If a plugin is installed for
    // both user and project, removing one leaves its ids listed by the other, so they are not
    // returned.
    for (const std::string& id : record.mcp_servers) {
        const bool listed = std::any_of(records.begin(), records.end(), [&](const InstalledPlugin& r) {
            return std::find(r.mcp_servers.begin(), r.mcp_servers.end(), id) != r.mcp_servers.end();
        });
        if (!listed) removal.mcp_ids.push_back(id);
    }
    return removal;
}

}  // namespace agent_instructions::marketplace
