/*
 * Supplies what the folder-searching tools share: opening a folder through the guard, walk
 * settings that skip heavy directories, file globs by type name, and text shortening for output. A
 * resolved SearchFolder carries the path, the root and an open descriptor, and walker_builder
 * turns it into settings that only borrow that descriptor. Paths found by a walk are joined to the
 * folder's prefix and made valid UTF-8 before they are reported.
 */
#include "agent_tools/fs/search.hpp"

#include <sched.h>

#include <array>

#include "platform/text/utf8.hpp"

namespace agent_tools::fs::search {
namespace {

namespace text = platform::text;

// The span refers to one of the constexpr arrays below, which live for the whole program, so it
// can be handed out freely.
struct TypeGlobs {
    std::string_view name;
    std::span<const std::string_view> globs;
};

constexpr std::array<std::string_view, 1> kRs{"*.rs"};
constexpr std::array<std::string_view, 3> kTs{"*.ts", "*.mts", "*.cts"};
constexpr std::array<std::string_view, 1> kTsx{"*.tsx"};
constexpr std::array<std::string_view, 4> kJs{"*.js", "*.mjs", "*.cjs", "*.jsx"};
constexpr std::array<std::string_view, 2> kPy{"*.py", "*.pyi"};
constexpr std::array<std::string_view, 1> kGo{"*.go"};
constexpr std::array<std::string_view, 3> kMd{"*.md", "*.markdown", "*.mdx"};
constexpr std::array<std::string_view, 2> kJson{"*.json", "*.jsonc"};
constexpr std::array<std::string_view, 1> kToml{"*.toml"};
constexpr std::array<std::string_view, 2> kYaml{"*.yaml", "*.yml"};
constexpr std::array<std::string_view, 4> kCss{"*.css", "*.scss", "*.sass", "*.less"};
constexpr std::array<std::string_view, 2> kHtml{"*.html", "*.htm"};

// The size is written out: a row added without raising it fails to compile, and raising it without
// a row leaves an entry with an empty name.
constexpr std::array<TypeGlobs, 12> kTypes{{{"rs", kRs},
                                            {"ts", kTs},
                                            {"tsx", kTsx},
                                            {"js", kJs},
                                            {"py", kPy},
                                            {"go", kGo},
                                            {"md", kMd},
                                            {"json", kJson},
                                            {"toml", kToml},
                                            {"yaml", kYaml},
                                            {"css", kCss},
                                            {"html", kHtml}}};

// Compared with a whole directory name, case included, so "targets" or "Dist" is not skipped.
constexpr std::array<std::string_view, 9> kHeavy{".git", ".hg", ".svn", "node_modules", "target",
                                                 "dist", ".next", ".venv", "__pycache__"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

mivo::Result<SearchFolder, ToolError> resolve_folder(const agent_sandbox::PathGuard& guard, const std::string& folder) {
    auto opened = agent_sandbox::open_dir(guard, folder);
    if (!opened.has_value()) return mivo::fail(ToolError::execution(agent_sandbox::message(opened.error())));
    // Shared ownership lets a SearchFolder be copied into a job while the directory stays open
    // until the last copy is gone.
    return SearchFolder{std::move(opened->resolved), std::move(opened->root),
                        std::make_shared<const platform::fs::UniqueFd>(std::move(opened->fd))};
}

mivo::Result<SearchFolder, ToolError> resolve_search_dir(const agent_sandbox::PathGuard& guard,
                                                         const nlohmann::json& input) {
    std::string folder = ".";
    if (input.is_object()) {
        auto it = input.find("dir");
        // A `dir` of another type is ignored like a missing one, and the search starts at ".".
        if (it != input.end() && it->is_string()) folder = it->get<std::string>();
    }
    return resolve_folder(guard, folder);
}

bool is_heavy_dir(std::string_view name) {
    for (std::string_view heavy : kHeavy)
        if (name == heavy) return true;
    return false;
}

platform::fs::WalkSettings walker_builder(const SearchFolder& where, bool include_hidden) {
    platform::fs::WalkSettings settings;
    settings.start = where.folder;
    // Only the raw number is passed on, so `where` must outlive the walk; -1 stands for no
    // descriptor.
    settings.start_fd = where.fd ? where.fd->get() : -1;
    settings.ceiling = where.root;
    settings.hidden = include_hidden;
    settings.filter = [](const platform::fs::WalkEntry& entry) {
        // Only directories are dropped; a regular file named "target" still shows up.
        return !(entry.type == platform::fs::FileType::Directory && is_heavy_dir(entry.name));
    };
    return settings;
}

std::size_t thread_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs this thread may run on, which can be fewer than the machine has. The result
    // is at most 8, so 64 CPUs give 8 and 2 give 2; if the query fails, 4 is used.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 4;
    const int n = CPU_COUNT(&set);
    if (n <= 0) return 4;
    return std::min<std::size_t>(static_cast<std::size_t>(n), 8);
}

std::optional<std::span<const std::string_view>> globs_for_type(std::string_view name) {
    for (const TypeGlobs& type : kTypes)
        if (type.name == name) return type.globs;
    return std::nullopt;
}

std::string cap_path(std::string_view path) {
    if (text::char_count(path) <= kMaxPathChars) return std::string(path);
    // Keeps the tail, where the file name is. One character is given up for the ellipsis, so the
    // result is exactly kMaxPathChars characters long.
    return "…" + std::string(text::last_chars(path, kMaxPathChars - 1));
}

std::string clip_line(std::string_view bytes, std::size_t limit, bool centre, std::size_t match_start) {
    while (!bytes.empty() && is_blank(bytes.front())) bytes.remove_prefix(1);
    while (!bytes.empty() && is_blank(bytes.back())) bytes.remove_suffix(1);
    // A text never has more characters than bytes, so this line fits without counting.
    if (bytes.size() <= limit) return text::lossy_utf8(bytes);
    std::size_t start = 0;
    // Leaves up to 80 bytes of context before the match: a match at 500 starts the window at 420.
    // match_start is used as an offset into the trimmed bytes, and the min keeps substr in range.
    if (centre) start = std::min(match_start > 80 ? match_start - 80 : 0, bytes.size());
    while (start < bytes.size() && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) ++start;
    // Four bytes per character are enough for `limit` characters, so a very long line is not
    // decoded whole.
    const std::size_t end = std::min(bytes.size(), start + 4 * limit);
    const std::string window = text::lossy_utf8(bytes.substr(start, end - start));
    const std::string_view kept = text::take_chars(window, limit);
    std::string out;
    if (start != 0) out += "…";
    out += kept;
    // Either the character limit or the window's end may have cut text. The ellipses come on top
    // of `limit`, so the result can be two characters longer.
    if (kept.size() < window.size() || end < bytes.size()) out += "…";
    return out;
}

std::string folder_prefix(const std::filesystem::path& folder, const std::filesystem::path& root) {
    // Works on the path text alone, without touching the disk. The root itself gives ".", which
    // becomes empty so that its entries get no "./" in front.
    std::string prefix = folder.lexically_relative(root).generic_string();
    return prefix == "." ? std::string() : prefix;
}

std::string root_relative(std::string_view prefix, std::string_view relative) {
    std::string path(prefix);
    if (!path.empty()) path += '/';
    path += relative;
    // The result goes into JSON, which needs valid UTF-8. A name that had to be repaired no longer
    // matches the bytes on disk.
    return text::is_valid_utf8(path) ? path : text::lossy_utf8(path);
}

}  // namespace agent_tools::fs::search
