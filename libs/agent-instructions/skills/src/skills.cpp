/*
 * Turns skill folders on disk into a ranked list, a run's loaded set and readable text. discover
 * walks the sources in order of precedence and gives each folder with a readable SKILL.md one
 * status; resolve keeps the loaded items and sorts them by name. SkillCatalog::read later looks a
 * skill up in that set and goes back to the disk for its text, so a folder may have changed or
 * vanished in between. Counting and listing companions share one walker, which skips links and
 * limits depth.
 */
#include "agent_instructions/skills.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "agent_instructions/frontmatter.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions {

namespace fs = std::filesystem;
using platform::text::trim;

std::string_view status_text(ItemStatus status) {
    switch (status) {
    case ItemStatus::Loaded: return "loaded";
    case ItemStatus::Disabled: return "disabled";
    case ItemStatus::Untrusted: return "untrusted";
    case ItemStatus::Shadowed: return "shadowed";
    case ItemStatus::Invalid: return "invalid";
    case ItemStatus::OverLimit: return "over_limit";
    }
    // Reached just for a value outside the enumerators; the switch has no default, so compilers
    // can warn when a new status is not handled.
    return "invalid";
}

std::string_view scope_text(SkillScope scope) {
    switch (scope) {
    case SkillScope::User: return "user";
    case SkillScope::Project: return "project";
    case SkillScope::Imported: return "imported";
    case SkillScope::Org: return "org";
    }
    return "user";
}

void write_json(platform::json::JsonWriter& out, const SkillItem& item) {
    out.begin_object()
        .field("id", item.id)
        .field("name", item.name)
        .field("description", item.description)
        .field("scope", scope_text(item.scope))
        .field("status", status_text(item.status))
        .field("path", item.path)
        .field("approxTokens", item.approx_tokens)
        .field("fileCount", item.file_count)
        .key("allowedTools")
        .begin_array();
    for (const auto& tool : item.allowed_tools) out.string(tool);
    out.end_array().field("source", item.source).end_object();
}

std::string to_json(const std::vector<SkillItem>& items) {
    platform::json::JsonWriter out;
    out.begin_array();
    for (const auto& item : items) write_json(out, item);
    out.end_array();
    return out.take();
}

const std::string& message(const SkillError& error) { return error.message; }

namespace skills {

namespace {

struct Source {
    fs::path folder;
    // Handed to read_capped with the SKILL.md path; set for organisation and project sources,
    // empty for the user's own and external ones.
    std::optional<fs::path> root;
    std::string label;
    SkillScope scope;
};

// The order of the pushes is the precedence: the first source to load a name keeps it, and later
// ones are shadowed. A source whose base directory is not set in `env` is left out, and the
// external folders also need import_external.
std::vector<Source> sources(const InstructionsEnv& env) {
    std::vector<Source> out;
    if (env.org_dir) out.push_back({*env.org_dir / "skills", *env.org_dir, "Organization", SkillScope::Org});
    if (env.project_root) {
        for (const char* place : {".mivo/skills", ".agents/skills", ".claude/skills"})
            out.push_back({*env.project_root / place, *env.project_root, place, SkillScope::Project});
    }
    if (env.user_dir) out.push_back({*env.user_dir / "skills", std::nullopt, "~/.mivo/skills", SkillScope::User});
    if (env.import_external && env.home_dir) {
        out.push_back({*env.home_dir / ".claude/skills", std::nullopt, "~/.claude/skills", SkillScope::Imported});
        out.push_back({*env.home_dir / ".agents/skills", std::nullopt, "~/.agents/skills", SkillScope::Imported});
    }
    return out;
}

// Sub-folders (links to folders count), sorted by name.
std::vector<fs::path> skill_folders(const fs::path& folder) {
    std::vector<fs::path> found;
    paths::for_each_entry(folder, [&](const fs::directory_entry& entry) {
        std::error_code kind_ec;
        // is_directory follows links, so a linked skill folder counts. With the error code a
        // broken link answers false instead of throwing.
        if (fs::is_directory(entry.path(), kind_ec)) found.push_back(entry.path());
        return true;
    });
    // Directory order is unspecified, and discover's shadowing and load limit depend on who comes
    // first, so the sort keeps results repeatable. The comparison is by bytes: `Bad` comes before
    // `deploy`.
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    return found;
}

// SkillCatalog::read, outside this namespace, reaches this and kLeftOut through the `skills::`
// prefix.
SkillError error(SkillError::Kind kind, std::string text) { return SkillError{kind, std::move(text)}; }

constexpr std::string_view kLeftOut = "\n…[the rest of this file was left out]";

}  // namespace

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    // Plain ranges rather than isalnum keep the answer independent of the locale and reject the
    // bytes of letters such as `é`.
    const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(name.front())) return false;
    // Starting at the second character is valid because an empty name was turned away above.
    return std::all_of(name.begin() + 1, name.end(),
                       [&](char c) { return lower_or_digit(c) || c == '-' || c == '_'; });
}

namespace {

// The entries below `folder` that are not links, down to three levels; `visit` answers false to
// stop.
void walk_real_entries(const fs::path& folder, int depth,
                       const std::function<bool(const fs::directory_entry&, const fs::file_status&, int)>& visit) {
    if (depth > 3) return;
    paths::for_each_entry(folder, [&](const fs::directory_entry& entry) {
        std::error_code kind_ec;
        // symlink_status looks at the entry itself, so links can be skipped, which keeps the walk
        // inside the folder and free of loops. Answering true passes over the entry and goes on
        // with the next.
        const auto status = entry.symlink_status(kind_ec);
        if (kind_ec || fs::is_symlink(status)) return true;
        return visit(entry, status, depth);
    });
}

}  // namespace

void count_files(const fs::path& folder, int depth, std::uint64_t& counter) {
    if (counter > 99) return;
    walk_real_entries(folder, depth, [&](const fs::directory_entry& entry, const fs::file_status& status, int level) {
        if (fs::is_directory(status))
            count_files(entry.path(), level + 1, counter);
        else if (fs::is_regular_file(status))
            ++counter;
        // A false answer ends one folder's walk, so the same test after a nested call makes the
        // outer folders stop as well. The counter can reach 100 but not go beyond it when it
        // starts at 0.
        return counter <= 99;
    });
}

namespace {

void collect_files(const fs::path& top, const fs::path& folder, int depth, std::vector<std::string>& out) {
    // Checked on entering a folder, not per file, so a single large folder can push the list past
    // 100; list_files sorts first and then cuts it.
    if (out.size() >= 100) return;
    walk_real_entries(folder, depth, [&](const fs::directory_entry& entry, const fs::file_status& status, int level) {
        if (fs::is_regular_file(status)) {
            std::string relative;
            // Parts are joined with `/` and made valid UTF-8 one by one, so a name with broken
            // bytes is listed in altered form.
            for (const auto& part : entry.path().lexically_relative(top)) {
                if (!relative.empty()) relative.push_back('/');
                relative += platform::text::lossy_utf8(part.native());
            }
            // The comparison is with the whole relative path, so `ref/SKILL.md` stays in the list
            // as a companion.
            if (relative != "SKILL.md") out.push_back(std::move(relative));
        } else if (fs::is_directory(status)) {
            collect_files(top, entry.path(), level + 1, out);
        }
        return true;
    });
}

}  // namespace

std::vector<std::string> list_files(const fs::path& folder) {
    std::vector<std::string> out;
    collect_files(folder, folder, 1, out);
    std::sort(out.begin(), out.end());
    if (out.size() > 100) out.resize(100);
    return out;
}

std::vector<SkillItem> discover(const InstructionsEnv& env) {
    std::vector<SkillItem> items;
    // Names that won so far. Disabled, untrusted and invalid skills are not added, so a later
    // skill of the same name can still load.
    std::vector<std::string> loaded_names;
    for (const auto& source : sources(env)) {
        for (const auto& folder : skill_folders(source.folder)) {
            const auto skill_md = folder / "SKILL.md";
            auto read = rules::read_capped(skill_md, source.root);
            // A folder without a readable SKILL.md yields no item at all, rather than an invalid
            // one.
            if (!read) continue;
            const auto parsed = frontmatter::parse(read->text);
            const std::string_view body = trim(parsed.body);

            SkillItem item;
            // Without a `name` in the frontmatter the folder's name is used; if that gives
            // nothing, the empty string fails valid_name and the item becomes Invalid.
            if (const auto* name = parsed.text("name"))
                item.name = *name;
            else
                item.name = paths::utf8_name(folder).value_or("");
            item.description = frontmatter::describe(parsed, body);
            item.allowed_tools = frontmatter::tool_list(parsed);
            item.id = paths::text(folder);
            item.path = paths::text(skill_md);
            item.scope = source.scope;
            item.source = source.label;

            // The first matching case wins, so the order is part of the behaviour. An untrusted
            // project skill reports Untrusted even if its name is taken, and a duplicate reports
            // Shadowed even when 64 are loaded. Organisation skills cannot be disabled, and the
            // disabled check goes by folder path, not by name.
            if (!valid_name(item.name) || body.empty())
                item.status = ItemStatus::Invalid;
            else if (source.scope == SkillScope::Project && !env.project_trusted)
                item.status = ItemStatus::Untrusted;
            else if (source.scope != SkillScope::Org && env.is_disabled(item.id))
                item.status = ItemStatus::Disabled;
            else if (std::find(loaded_names.begin(), loaded_names.end(), item.name) != loaded_names.end())
                item.status = ItemStatus::Shadowed;
            else if (loaded_names.size() < kMaxLoaded) {
                item.status = ItemStatus::Loaded;
                loaded_names.push_back(item.name);
            } else
                item.status = ItemStatus::OverLimit;

            item.approx_tokens = approx_tokens(body);
            std::uint64_t counter = 0;
            count_files(folder, 1, counter);
            // The count includes SKILL.md, hence the minus one: with SKILL.md and 150 others it
            // stops at 100 and gives 99. The test for zero keeps the unsigned value from wrapping.
            item.file_count = counter > 0 ? counter - 1 : 0;
            items.push_back(std::move(item));
        }
    }
    return items;
}

std::vector<SkillMeta> resolve(const InstructionsEnv& env) {
    std::vector<SkillMeta> out;
    for (auto& item : discover(env)) {
        if (item.status != ItemStatus::Loaded) continue;
        // The item's id is its folder path, which the catalogue needs to find the skill's files
        // again.
        out.push_back(SkillMeta{std::move(item.name), std::move(item.description), item.scope, std::move(item.id),
                                std::move(item.allowed_tools)});
    }
    std::stable_sort(out.begin(), out.end(), [](const SkillMeta& a, const SkillMeta& b) { return a.name < b.name; });
    return out;
}

}  // namespace skills

mivo::Result<SkillContent, SkillError> SkillCatalog::read(std::string_view name,
                                                          const std::optional<std::string>& file) const {
    using Kind = SkillError::Kind;
    // At most one skill matches in a set built by resolve, because discover loads a name once.
    const auto found = std::find_if(skills_.begin(), skills_.end(), [&](const SkillMeta& s) { return s.name == name; });
    if (found == skills_.end()) {
        std::string names;
        for (const auto& skill : skills_) {
            if (!names.empty()) names += ", ";
            names += skill.name;
        }
        return std::unexpected(skills::error(Kind::NoSuchSkill, fmt::format("No skill named `{}`. Available: {}.", name, names)));
    }
    // The folder is resolved too, since it may itself be a link; the is_within check below then
    // compares two real paths.
    const auto folder = paths::resolve_fully(found->dir);
    if (!folder)
        return std::unexpected(skills::error(Kind::Io, fmt::format("The folder for skill `{}` is gone.", found->name)));

    std::string requested = "SKILL.md";
    if (file) {
        bool ok = !trim(*file).empty() && !file->starts_with('/');
        // Refuses `..` in any position, even where the path would end up inside the folder again.
        // `.` parts pass, so `./reference/notes.md` works.
        for (const auto& part : fs::path(*file)) {
            if (part == ".." || part.has_root_directory()) ok = false;
        }
        if (!ok)
            return std::unexpected(skills::error(
                Kind::BadRequest, "`file` must be a path inside the skill's folder, such as `reference/notes.md`."));
        requested = *file;
    }
    const auto target = paths::resolve_fully(*folder / requested);
    if (!target)
        return std::unexpected(skills::error(
            Kind::BadRequest, fmt::format("`{}` was not found in skill `{}`.", requested, found->name)));
    // The check on the text cannot see links: `leak.md` looks harmless but may resolve to a file
    // elsewhere, and is caught here.
    if (!paths::is_within(*target, *folder))
        return std::unexpected(skills::error(Kind::BadRequest, "That path is outside the skill's folder."));

    // Without O_NONBLOCK, opening a FIFO that has no writer would hang. The type is then checked
    // on the open descriptor, so it describes the very file that is read.
    const int raw = ::open(target->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) return std::unexpected(skills::error(Kind::Io, "The file could not be opened."));
    const platform::fs::UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(skills::error(Kind::BadRequest, "That path is not a file."));

    std::string bytes(skills::kMaxReadBytes, '\0');
    std::size_t got = 0;
    // One read may return fewer bytes than asked for, so the loop goes on until end of file or a
    // full buffer, and retries when a signal interrupts it.
    while (got < bytes.size()) {
        const auto n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(skills::error(Kind::Io, "The file could not be read."));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Has to come before the search for NUL, because the unused rest of the buffer is filled with
    // NULs and would make short files look binary.
    bytes.resize(got);
    if (bytes.find('\0') != std::string::npos)
        return std::unexpected(skills::error(Kind::BadRequest, "That file is not text."));
    std::string text = platform::text::lossy_utf8(bytes);
    // The frontmatter is dropped just when no file was named; asking for `SKILL.md` by name
    // returns it whole, and without the companion list.
    if (!file) text = frontmatter::parse(text).body;

    SkillContent content;
    content.name = found->name;
    content.scope = found->scope;
    content.file = file;
    // The limit counts characters, not bytes, and the marker is added on top of it: 70,000
    // characters become 60,000 plus the marker.
    if (platform::text::char_count(text) > skills::kMaxContentChars) {
        text = std::string(platform::text::trim_end(platform::text::take_chars(text, skills::kMaxContentChars)));
        text += skills::kLeftOut;
        content.truncated = true;
    }
    content.content = std::string(trim(text));
    if (!file) content.files = skills::list_files(*folder);
    return content;
}

}  // namespace agent_instructions
