/*
 * Installs a skill as a new folder holding SKILL.md and, for an imported SKILL.md, the files
 * beside it. `import_skill` and `save_skill_text` both pass their text through `check_text` and
 * hand the result to `install`, so the two ways in share the same naming and folder rules.
 * `install` does all its checks and lists the companions before its first write, then claims the
 * folder with `mkdir`; any later failure removes that folder. Errors travel back as values, and
 * `message` turns them into text for the user.
 */
#include "agent_instructions/skill_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "agent_instructions/frontmatter.hpp"
#include "agent_instructions/skills.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions {

namespace fs = std::filesystem;

// `detail` is shown for two kinds only, and an Authoring error uses the text of the error it
// wraps. The 512 KB and 64 characters are written out in the strings, so they must be kept in step
// with the limits in code.
std::string message(const ImportError& error) {
    using Kind = ImportError::Kind;
    switch (error.kind) {
    case Kind::NotMarkdown: return "Can't import this: a skill is a Markdown (.md) file, usually named SKILL.md.";
    case Kind::Unreadable: return fmt::format("Can't import this: the file could not be read ({}).", error.detail);
    case Kind::TooLarge: return "Can't import this: the file is larger than 512 KB, too big for a skill.";
    case Kind::NotText: return "Can't import this: the file is not text, so it is not a skill.";
    case Kind::NoFrontmatter:
        return "Not recognized as a skill: the file must start with a `---` block holding at least a `name`.";
    case Kind::NoName: return "Not recognized as a skill: the `---` block has no `name`.";
    case Kind::BadName:
        return fmt::format("Not supported: the skill name \"{}\" must use lowercase letters, digits, `-` and `_`, start "
                           "with a letter or digit, and be at most 64 characters.",
                           error.detail);
    case Kind::NoInstructions: return "Not recognized as a skill: there are no instructions after the `---` block.";
    case Kind::Companions:
        return "Can't import this: the folder beside SKILL.md holds too many or too large files. Move the skill into "
               "a folder of its own.";
    case Kind::Authoring: return message(error.author);
    }
    return "Can't import this.";
}

namespace skill_import {

namespace {

std::unexpected<ImportError> fail(ImportError::Kind kind, std::string detail = {}) {
    return std::unexpected(ImportError(kind, std::move(detail)));
}

std::string os_text(int code) { return std::strerror(code); }

// Looks at the last extension, ignoring case: "SKILL.MD" passes, "notes.md.txt" does not, and
// neither does a bare ".md", whose only dot comes first.
bool is_markdown(const fs::path& source) {
    const std::string name = source.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot + 1);
    // The cast to unsigned char is needed because `tolower` is undefined for negative values,
    // which bytes above 127 can be.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == "md" || ext == "markdown";
}

std::unexpected<ImportError> write_failed(std::string detail) {
    return std::unexpected(ImportError(AuthorError{AuthorError::Kind::WriteFailed, std::move(detail)}));
}

// Copies content only: the new file gets default permissions reduced by the umask, so an
// executable bit on the source is lost. On failure a partly written target may remain; `install`
// removes it with the folder.
mivo::Result<void, std::string> copy_regular_file(const fs::path& from, const fs::path& to) {
    // O_NOFOLLOW refuses a final symbolic link, and O_NONBLOCK keeps the open from waiting on a
    // pipe before its type is known.
    const int in_raw = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in_raw < 0) return std::unexpected(os_text(errno));
    const platform::fs::UniqueFd in(in_raw);
    struct stat st {};
    // Asks about the open descriptor, not the path, so the type checked belongs to the very file
    // that is read below.
    if (::fstat(in.get(), &st) != 0) return std::unexpected(os_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    // O_EXCL makes this fail if the target already exists, so no file is overwritten.
    const int out_raw = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out_raw < 0) return std::unexpected(os_text(errno));
    const platform::fs::UniqueFd out(out_raw);
    char buffer[65536];
    while (true) {
        const auto n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data came; trying again loses nothing.
            if (errno == EINTR) continue;
            return std::unexpected(os_text(errno));
        }
        if (n == 0) break;
        if (auto written = platform::fs::write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n)));
            !written.has_value())
            return std::unexpected(os_text(written.error().code));
    }
    return {};
}

}  // namespace

// Tests run from cheap to specific, and the first failure decides the message. The name is
// trimmed, since it becomes the folder name, while the text is kept as given apart from a leading
// byte order mark.
mivo::Result<Checked, ImportError> check_text(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // `import_skill` has already limited the size of files; for pasted text this is the only size
    // test.
    if (text.size() > kMaxSkillBytes) return fail(ImportError::Kind::TooLarge);
    const auto parsed = frontmatter::parse(text);
    if (parsed.keys.empty()) return fail(ImportError::Kind::NoFrontmatter);
    const auto* name = parsed.text("name");
    if (name == nullptr || platform::text::trim(*name).empty()) return fail(ImportError::Kind::NoName);
    const std::string trimmed(platform::text::trim(*name));
    if (!skills::valid_name(trimmed)) return fail(ImportError::Kind::BadName, trimmed);
    if (platform::text::trim(parsed.body).empty()) return fail(ImportError::Kind::NoInstructions);
    return Checked{trimmed, std::string(text)};
}

namespace companions {

// The top folder is depth 1, so files in the top folder, `a/` and `a/b/` are listed, while those
// in `a/b/c/` are left out without an error. `out` is shared by the whole recursion, which makes
// the file count a limit on the whole tree.
mivo::Result<void, ImportError> walk(const fs::path& top, const fs::path& folder, int depth, List& out) {
    if (depth >= 4) return {};
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(ImportError::Kind::Unreadable, ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const auto name = platform::text::lossy_utf8(it->path().filename().native());
        // Leaves out hidden files and, because the name is tested before the type, whole hidden
        // folders such as `.git`.
        if (name.starts_with('.')) continue;
        std::error_code kind_ec;
        // Asks about the entry itself and not a link's target, so links are skipped and cannot
        // lead the walk out of the folder or into a loop.
        const auto status = it->symlink_status(kind_ec);
        if (kind_ec || fs::is_symlink(status)) continue;
        if (fs::is_regular_file(status)) {
            // Only the top SKILL.md is left out, as `install` writes it from the checked text; one
            // in a subfolder is an ordinary companion.
            if (depth == 1 && name == "SKILL.md") continue;
            std::error_code size_ec;
            const auto size = fs::file_size(it->path(), size_ec);
            // Stored relative to the top folder, so `install` can rebuild the same layout under
            // the new one.
            out.emplace_back(it->path().lexically_relative(top), size_ec ? 0 : size);
            // Stops at the 101st file, without listing the rest of a huge folder.
            if (out.size() > kMaxCompanions) return fail(ImportError::Kind::Companions);
        } else if (fs::is_directory(status)) {
            MIVO_TRY_OK(walk(top, it->path(), depth + 1, out));
        }
    }
    return {};
}

}  // namespace companions

mivo::Result<ImportedSkill, ImportError> install(const InstructionsEnv& env, agent_types::SkillScope scope,
                                                 const Checked& checked, const std::optional<fs::path>& companion_dir) {
    auto base = authoring::skills_base(env, scope);
    if (!base.has_value()) return std::unexpected(ImportError(base.error()));
    const auto folder = *base / checked.name;
    const auto skill_md = folder / "SKILL.md";
    const auto exists = [&] {
        return std::unexpected(
            ImportError(AuthorError{AuthorError::Kind::AlreadyExists, platform::text::lossy_utf8(skill_md.native())}));
    };
    std::error_code ec;
    // `symlink_status` does not follow links, so even a link with a missing target counts as an
    // existing skill.
    if (fs::exists(fs::symlink_status(folder, ec))) return exists();

    std::vector<fs::path> files;
    if (companion_dir) {
        const auto abs_base = fs::absolute(*base, ec);
        const auto abs_companions = fs::absolute(*companion_dir, ec);
        // When this containment test holds, companions are skipped without an error: only SKILL.md
        // is installed and the count is 0. The paths are compared as text, with ".." folded but
        // links not resolved.
        if (!paths::is_within(abs_base.lexically_normal(), abs_companions.lexically_normal())) {
            companions::List list;
            MIVO_TRY_OK(companions::walk(*companion_dir, *companion_dir, 1, list));
            std::uint64_t total = 0;
            for (const auto& [path, size] : list) total += size;
            if (total > kMaxCompanionBytes) return fail(ImportError::Kind::Companions);
            for (auto& entry : list) files.push_back(std::move(entry.first));
            // Directory iteration has no fixed order, so sorting makes the copy order, and thus
            // which failure comes first, repeatable.
            std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
        }
    }

    fs::create_directories(*base, ec);
    if (ec) return write_failed(ec.message());
    // Creating the folder is the real claim on the name: if another process made it since the
    // check above, EEXIST is reported as already existing. Only after success does the folder
    // belong to this call.
    if (::mkdir(folder.c_str(), 0777) != 0) {
        if (errno == EEXIST) return exists();
        return write_failed(os_text(errno));
    }
    // Use only once `mkdir` has succeeded, as it deletes the whole folder. A base folder created
    // above is left in place.
    const auto undo = [&](std::string detail) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return write_failed(std::move(detail));
    };
    {
        const int raw = ::open(skill_md.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (raw < 0) return undo(os_text(errno));
        const platform::fs::UniqueFd fd(raw);
        if (auto written = platform::fs::write_all(fd.get(), checked.text); !written.has_value())
            return undo(os_text(written.error().code));
    }
    for (const auto& relative : files) {
        const auto destination = folder / relative;
        // Creates the subfolders that files need, so source folders without listed files do not
        // appear in the new skill.
        fs::create_directories(destination.parent_path(), ec);
        if (ec) return undo(ec.message());
        if (auto copied = copy_regular_file(*companion_dir / relative, destination); !copied.has_value())
            return undo(copied.error());
    }
    return ImportedSkill{checked.name, skill_md, files.size()};
}

mivo::Result<ImportedSkill, ImportError> import_skill(const InstructionsEnv& env, agent_types::SkillScope scope,
                                                      const fs::path& source) {
    if (!is_markdown(source)) return fail(ImportError::Kind::NotMarkdown);
    struct stat st {};
    // Follows links, so picking a link to a Markdown file works, unlike links among the
    // companions.
    if (::stat(source.c_str(), &st) != 0) return fail(ImportError::Kind::Unreadable, os_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(ImportError::Kind::Unreadable, "it is not a file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSkillBytes) return fail(ImportError::Kind::TooLarge);
    const int raw = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) return fail(ImportError::Kind::Unreadable, os_text(errno));
    const platform::fs::UniqueFd fd(raw);
    // The limit is applied again while reading, because the file may have grown since `stat`.
    auto bytes = platform::fs::read_all(fd.get(), kMaxSkillBytes);
    if (!bytes.has_value()) {
        if (bytes.error().kind == platform::fs::ErrorKind::TooLarge) return fail(ImportError::Kind::TooLarge);
        return fail(ImportError::Kind::Unreadable, os_text(bytes.error().code));
    }
    if (!platform::text::is_valid_utf8(*bytes)) return fail(ImportError::Kind::NotText);
    MIVO_TRY(Checked checked, check_text(*bytes));
    std::optional<fs::path> companion_dir;
    // Only this exact name brings companions; "notes.md" is imported alone, so the unrelated files
    // around it are not copied. A bare "SKILL.md" has no parent path, hence the ".".
    if (source.filename() == "SKILL.md") companion_dir = source.has_parent_path() ? source.parent_path() : fs::path(".");
    return install(env, scope, checked, companion_dir);
}

mivo::Result<ImportedSkill, ImportError> save_skill_text(const InstructionsEnv& env, agent_types::SkillScope scope,
                                                         std::string_view text) {
    MIVO_TRY(Checked checked, check_text(text));
    // Pasted text has no folder of its own, so no companions are looked for.
    return install(env, scope, checked, std::nullopt);
}

}  // namespace skill_import

}  // namespace agent_instructions
