/*
 * Gives access to instruction files only through what discovery lists at the time of the call.
 * Each operation passes through find_listed, which matches the given path against rules, then
 * skills, then commands, and refuses organisation items and those of an untrusted project. Reading
 * and writing go on with the fully resolved path from editable, while deletion keeps the path as
 * discovered so that a link can be removed without its target. No state is held between calls.
 */
#include "agent_instructions/editing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "agent_instructions/commands.hpp"
#include "agent_instructions/rules.hpp"
#include "agent_instructions/skills.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions::editing {

namespace fs = std::filesystem;

namespace {

std::unexpected<EditError> fail(EditError::Kind kind, std::string detail = {}) {
    return std::unexpected(EditError{kind, std::move(detail)});
}

// The listed item the path names. Every project item of an untrusted project is refused,
// whatever its listing status (an empty rule or an invalid skill too).
struct Listed {
    fs::path path;  // as discovered
    bool is_skill = false;
};

// The first match decides, so a refusal ends the search rather than trying the next kind of item.
// The scope tests come before the path is handed out, and callers get no path for a refused item.
mivo::Result<Listed, EditError> find_listed(const InstructionsEnv& env, const fs::path& path) {
    for (const auto& item : rules::discover(env)) {
        if (!same_file(item.path, path)) continue;
        if (item.scope == RuleScope::Org) return fail(EditError::Kind::OrgItem);
        if (item.scope == RuleScope::Project && !env.project_trusted) return fail(EditError::Kind::UntrustedProject);
        return Listed{fs::path(item.path), false};
    }
    for (const auto& item : skills::discover(env)) {
        if (!same_file(item.path, path)) continue;
        if (item.scope == agent_types::SkillScope::Org) return fail(EditError::Kind::OrgItem);
        if (item.scope == agent_types::SkillScope::Project && !env.project_trusted)
            return fail(EditError::Kind::UntrustedProject);
        return Listed{fs::path(item.path), true};
    }
    // A slash command is one file, as a rule is.
    for (const auto& item : commands::discover(env)) {
        if (!same_file(item.path, path)) continue;
        if (item.scope == CommandScope::Project && !env.project_trusted) return fail(EditError::Kind::UntrustedProject);
        return Listed{fs::path(item.path), false};
    }
    return fail(EditError::Kind::NotEditable);
}

}  // namespace

// Two spellings of one file compare equal, such as "rules/./style.md" and "rules/style.md", or a
// link and its target. A path that does not exist matches nothing, so a new file cannot be created
// through write_file.
bool same_file(const fs::path& a, const fs::path& b) {
    const auto ra = paths::resolve_fully(a);
    const auto rb = paths::resolve_fully(b);
    return ra && rb && *ra == *rb;
}

mivo::Result<fs::path, EditError> editable(const InstructionsEnv& env, const fs::path& path) {
    MIVO_TRY(Listed listed, find_listed(env, path));
    auto resolved = paths::resolve_fully(listed.path);
    if (!resolved) return fail(EditError::Kind::Io, "the file could not be resolved");
    return std::move(*resolved);
}

mivo::Result<std::string, EditError> read_file(const InstructionsEnv& env, const fs::path& path) {
    MIVO_TRY(fs::path resolved, editable(env, path));
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file test
    // below then refuses it. O_NOFOLLOW makes the open fail if the last component has become a
    // link since it was resolved.
    const int raw = ::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return fail(EditError::Kind::Io, std::error_code(errno, std::generic_category()).message());
    const platform::fs::UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(EditError::Kind::Io, std::error_code(errno, std::generic_category()).message());
    if (!S_ISREG(st.st_mode)) return fail(EditError::Kind::Io, "not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxBytes) return fail(EditError::Kind::TooLarge);
    // The limit is applied again while reading, because the file may have grown since fstat.
    // Exactly 262,144 bytes are accepted.
    auto text = platform::fs::read_all(fd.get(), kMaxBytes);
    if (!text.has_value()) {
        if (text.error().kind == platform::fs::ErrorKind::TooLarge) return fail(EditError::Kind::TooLarge);
        return fail(EditError::Kind::Io, platform::fs::message(text.error()));
    }
    // Bad bytes are refused here, not replaced as in read_capped: replacement characters would
    // otherwise reach the file when the text is saved back.
    if (!platform::text::is_valid_utf8(*text)) return fail(EditError::Kind::Io, "the file is not valid UTF-8");
    return std::move(text).value();
}

mivo::Result<void, EditError> write_file(const InstructionsEnv& env, const fs::path& path, std::string_view contents) {
    // Oversized contents are turned down before discovery runs, so this error comes first even for
    // a path that is not listed.
    if (contents.size() > kMaxBytes) return fail(EditError::Kind::TooLarge);
    MIVO_TRY(fs::path resolved, editable(env, path));
    if (auto written = platform::fs::write_file_atomic(resolved, contents); !written.has_value())
        return fail(EditError::Kind::Io, platform::fs::message(written.error()));
    return {};
}

mivo::Result<void, EditError> delete_item(const InstructionsEnv& env, const fs::path& path) {
    MIVO_TRY(Listed listed, find_listed(env, path));
    std::error_code ec;
    if (!listed.is_skill) {
        // Removing a symbolic link takes the link and leaves its target. A file that has vanished
        // in the meantime counts as deleted, since fs::remove reports no error for it.
        fs::remove(listed.path, ec);
        if (ec) return fail(EditError::Kind::Io, ec.message());
        return {};
    }
    // The parent folder is about to be removed with all its contents, so the path must really have
    // the shape of a skill's file.
    if (listed.path.filename() != "SKILL.md" || !listed.path.has_parent_path()) return fail(EditError::Kind::NotEditable);
    const auto folder = listed.path.parent_path();
    // symlink_status looks at the folder entry itself; status would follow a link and report the
    // directory behind it.
    const auto status = fs::symlink_status(folder, ec);
    if (ec) return fail(EditError::Kind::Io, ec.message());
    if (fs::is_symlink(status))
        fs::remove(folder, ec);
    else
        fs::remove_all(folder, ec);
    if (ec) return fail(EditError::Kind::Io, ec.message());
    return {};
}

}  // namespace agent_instructions::editing
