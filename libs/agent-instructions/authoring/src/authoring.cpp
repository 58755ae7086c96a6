/*
 * Creates rule, skill and command files from templates. The three create functions share one path:
 * trim and check the name, resolve the folder for the chosen place, build the text, then hand both
 * to write_new, the only step that touches the disk. Project places go through project_root, which
 * demands an open and trusted project; user places need env.user_dir. Failures travel back as an
 * AuthorError, which message turns into text for the user.
 */
#include "agent_instructions/authoring.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "agent_instructions/skills.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions {

namespace fs = std::filesystem;
using agent_types::SkillScope;

std::string message(const AuthorError& error) {
    using Kind = AuthorError::Kind;
    switch (error.kind) {
    case Kind::BadName:
        return "A skill name uses lowercase letters, digits, `-` and `_`, and starts with a letter or digit.";
    case Kind::BadCommandName:
        return "A command name uses lowercase letters, digits, `-` and `_`, and starts with a letter or digit; up to "
               "three folder names may come before it, each followed by `:` (such as frontend:build).";
    case Kind::BadScope: return "Choose user or project.";
    case Kind::NoProject: return "Open a project first.";
    case Kind::UntrustedProject: return "Trust this project before adding files to it.";
    case Kind::NoUserFolder: return "The home folder could not be found.";
    case Kind::AlreadyExists: return fmt::format("{} already exists.", error.detail);
    case Kind::WriteFailed: return fmt::format("Could not write the file: {}", error.detail);
    }
    // Reached only if kind holds a value outside the enumerators.
    return "Could not write the file";
}

namespace authoring {

namespace {

// Returns a bare std::unexpected, so the same helper serves results with a path and results with
// no value.
std::unexpected<AuthorError> fail(AuthorError::Kind kind, std::string detail = {}) {
    return std::unexpected(AuthorError{kind, std::move(detail)});
}

// Callers pass errno as the argument of their return statement, so it is read before the
// descriptors' destructors run and could change it.
std::unexpected<AuthorError> write_failed(int code) { return fail(AuthorError::Kind::WriteFailed, std::strerror(code)); }

// The missing project is reported before the missing trust, so a user without an open project is
// not asked to trust one.
mivo::Result<fs::path, AuthorError> project_root(const InstructionsEnv& env) {
    if (!env.project_root) return fail(AuthorError::Kind::NoProject);
    if (!env.project_trusted) return fail(AuthorError::Kind::UntrustedProject);
    return *env.project_root;
}

// Setting bit 0x20 folds ASCII capitals to lowercase: 'A' (0x41) becomes 'a' (0x61). The same bit
// would also make '@' equal to '`', hence the letter check. As a result, texts holding a digit or
// a sign never compare equal, even to themselves.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20) || !std::isalpha(static_cast<unsigned char>(a[i]))) return false;
    return true;
}

}  // namespace

mivo::Result<void, AuthorError> write_new(const fs::path& path, std::string_view text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(AuthorError::Kind::WriteFailed, ec.message());

    const auto parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // The later calls name the file relative to this descriptor, so they all act on the same
    // directory even if its path is renamed meanwhile.
    const int dir = ::open(parent.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (dir < 0) return write_failed(errno);
    const platform::fs::UniqueFd dir_fd(dir);
    const auto name = path.filename();

    // An unnamed file is filled, then linked under its name: linkat refuses an existing name,
    // and a write that fails half-way never becomes visible.
    int raw = ::openat(dir_fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    // EOPNOTSUPP comes from a file system without O_TMPFILE, EISDIR or EINVAL from a kernel that
    // does not know the flag. Other errors, such as a missing write permission, would hit the
    // second way as well and are reported further down.
    if (raw < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // File systems without unnamed files: exclusive creation, removed again on a failed write.
        raw = ::openat(dir_fd.get(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (raw < 0) {
            // O_EXCL makes the existence check and the creation one step, so of two callers racing
            // for a name one gets EEXIST. The path may hold invalid UTF-8, so it is converted
            // before it goes into the message.
            if (errno == EEXIST) return fail(AuthorError::Kind::AlreadyExists, platform::text::lossy_utf8(path.native()));
            return write_failed(errno);
        }
        const platform::fs::UniqueFd fd(raw);
        if (auto written = platform::fs::write_all(fd.get(), text); !written.has_value()) {
            ::unlinkat(dir_fd.get(), name.c_str(), 0);
            // Uses the code kept in the write result, because unlinkat may have changed errno.
            return write_failed(written.error().code);
        }
        return {};
    }
    if (raw < 0) return write_failed(errno);
    const platform::fs::UniqueFd fd(raw);
    // No clean-up is needed here: a file without a name disappears when its descriptor is closed.
    if (auto written = platform::fs::write_all(fd.get(), text); !written.has_value())
        return write_failed(written.error().code);
    // The /proc entry is a symbolic link to the open file, so AT_SYMLINK_FOLLOW is required;
    // without it linkat would try to link the /proc entry itself. Linking the descriptor directly
    // with AT_EMPTY_PATH can need an extra capability, which this way avoids.
    const auto proc = fmt::format("/proc/self/fd/{}", fd.get());
    if (::linkat(AT_FDCWD, proc.c_str(), dir_fd.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST) return fail(AuthorError::Kind::AlreadyExists, platform::text::lossy_utf8(path.native()));
        return write_failed(errno);
    }
    return {};
}

mivo::Result<fs::path, AuthorError> create_rule(const InstructionsEnv& env, RuleTarget target, std::string_view raw_name) {
    const auto name = platform::text::trim(raw_name);
    // Tested before valid_name, since "AGENTS" in capitals would fail the lowercase rule. In a
    // project, "Agents" leads to AGENTS.md in the root itself, while "style" leads to
    // .mivo/rules/style.md.
    const bool agents = iequals(name, "agents");
    if (!agents && !skills::valid_name(name)) return fail(AuthorError::Kind::BadName);
    fs::path folder;
    if (target == RuleTarget::Project) {
        MIVO_TRY(fs::path root, project_root(env));
        folder = agents ? root : root / ".mivo/rules";
    } else {
        if (!env.user_dir) return fail(AuthorError::Kind::NoUserFolder);
        folder = agents ? *env.user_dir : *env.user_dir / "rules";
    }
    const auto path = agents ? folder / "AGENTS.md" : folder / fmt::format("{}.md", name);
    // The heading is "AGENTS" however the user typed it, matching the file name.
    const auto text = fmt::format("# {}\n\nDescribe the instructions Agent should follow.\n", agents ? std::string_view("AGENTS") : name);
    MIVO_TRY_OK(write_new(path, text));
    return path;
}

mivo::Result<fs::path, AuthorError> skills_base(const InstructionsEnv& env, SkillScope scope) {
    switch (scope) {
    // Skills of these two scopes cannot be created here, so they are refused before the project or
    // user folder is looked at.
    case SkillScope::Imported:
    case SkillScope::Org: return fail(AuthorError::Kind::BadScope);
    case SkillScope::Project: {
        MIVO_TRY(fs::path root, project_root(env));
        return root / ".mivo/skills";
    }
    case SkillScope::User:
        if (!env.user_dir) return fail(AuthorError::Kind::NoUserFolder);
        return *env.user_dir / "skills";
    }
    return fail(AuthorError::Kind::BadScope);
}

// Joins the description's words with single spaces: "  Use\n for  PRs " becomes "Use for PRs". It
// must end up on one line, because it is written as an indented YAML block, and an unindented
// second line would end that block and be read as front matter. Colons and quotes need no escaping
// inside such a block.
std::string skill_template(std::string_view name, const std::optional<std::string>& description) {
    std::string joined;
    if (description) {
        std::string_view rest = *description;
        std::string word;
        // Runs one step past the end, where a made-up space flushes the last word; its length of 1
        // then ends the loop.
        for (std::size_t i = 0; i <= rest.size();) {
            const bool at_end = i == rest.size();
            const auto c = at_end ? platform::text::DecodedChar{U' ', 1} : platform::text::decode_char(rest, i);
            if (platform::text::is_white_space(c.code_point)) {
                if (!word.empty()) {
                    if (!joined.empty()) joined.push_back(' ');
                    joined += word;
                    word.clear();
                }
            } else {
                word.append(rest.substr(i, c.length));
            }
            i += c.length;
        }
    }
    // Covers a missing description as well as an empty or blank one.
    if (joined.empty()) joined = "Describe when Agent should use this skill.";
    return fmt::format("---\nname: {0}\ndescription: >-\n  {1}\n---\n\n# {0}\n\nDescribe the workflow and knowledge this skill provides.\n",
                       name, joined);
}

mivo::Result<fs::path, AuthorError> create_skill(const InstructionsEnv& env, SkillScope scope, std::string_view raw_name,
                                                 const std::optional<std::string>& description) {
    const auto name = platform::text::trim(raw_name);
    if (!skills::valid_name(name)) return fail(AuthorError::Kind::BadName);
    MIVO_TRY(fs::path base, skills_base(env, scope));
    // The skill's name becomes its folder, and the file inside is always SKILL.md.
    const auto path = base / std::string(name) / "SKILL.md";
    MIVO_TRY_OK(write_new(path, skill_template(name, description)));
    return path;
}

// The name keeps its colons here, so the text speaks of "/frontend:build" although the file is
// frontend/build.md.
std::string command_template(std::string_view name) {
    return fmt::format("---\ndescription: Describe what /{0} does.\n---\n\nWrite the prompt /{0} sends. "
                       "$ARGUMENTS stands for what is typed after the command, $1 to $9 for its words one by one.\n",
                       name);
}

mivo::Result<fs::path, AuthorError> create_command(const InstructionsEnv& env, CommandScope scope, std::string_view raw_name) {
    const auto name = platform::text::trim(raw_name);
    // Each colon adds one folder level, so the number of colons must stay below kMaxDepth.
    if (!commands::valid_name(name) || std::count(name.begin(), name.end(), ':') >= commands::kMaxDepth)
        return fail(AuthorError::Kind::BadCommandName);
    fs::path path;
    if (scope == CommandScope::Project) {
        MIVO_TRY(fs::path root, project_root(env));
        path = root / ".mivo/commands";
    } else {
        if (!env.user_dir) return fail(AuthorError::Kind::NoUserFolder);
        path = *env.user_dir / "commands";
    }
    // Checked segments only: no "..", no "/", nothing absolute.
    for (std::size_t start = 0;;) {
        // For "frontend:build" the first pass finds the colon at 8 and appends "frontend"; the
        // second starts at 9, finds none and appends "build.md". Appending an absolute path with
        // /= would replace everything before it, so the name check above must come first.
        const auto colon = name.find(':', start);
        if (colon == std::string_view::npos) {
            path /= fmt::format("{}.md", name.substr(start));
            break;
        }
        path /= std::string(name.substr(start, colon - start));
        start = colon + 1;
    }
    MIVO_TRY_OK(write_new(path, command_template(name)));
    return path;
}

}  // namespace authoring

}  // namespace agent_instructions
