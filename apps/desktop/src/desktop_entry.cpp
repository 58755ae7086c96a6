#include "desktop/desktop_entry.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/fs/atomic_write.hpp"
#include "platform/text/utf8.hpp"

namespace desktop::desktop_entry {
namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A path that an entry can name: absolute, UTF-8, no control character and no '=' (which an
// Exec program may not hold).
bool nameable(const std::string& path) {
    if (path.empty() || path.front() != '/' || !platform::text::is_valid_utf8(path)) return false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '=') return false;
    }
    return true;
}

// A string value's own escapes: a backslash is written doubled.
std::string escape_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Each line of `text`, in order, as [start, end of the line without its line break, start of
// the next line).
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        const std::size_t next = end < text.size() ? end + 1 : end;
        if (!visit(trim(text.substr(pos, end - pos)), next)) return;
        pos = next;
    }
}

constexpr std::string_view kDefaultGroup = "[Default Applications]";

// The first entry a mimeapps.list names as the default of `type` ("" when the key is empty),
// or none when it names none. Only the first group of that name counts, as xdg-mime reads it.
std::optional<std::string> default_of(std::string_view text, std::string_view type) {
    std::optional<std::string> found;
    int group = 0;  // 0 before the group, 1 in it, 2 after it
    for_each_line(text, [&](std::string_view line, std::size_t) {
        if (!line.empty() && line.front() == '[') {
            if (group == 1) group = 2;
            if (group == 0 && line == kDefaultGroup) group = 1;
            return group != 2;
        }
        if (group != 1 || line.empty() || line.front() == '#') return true;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || trim(line.substr(0, eq)) != type) return true;
        std::string_view value = trim(line.substr(eq + 1));
        found = std::string(trim(value.substr(0, value.find(';'))));
        return false;
    });
    return found;
}

// The file's text; none when it does not exist.
mivo::Result<std::optional<std::string>, std::string> read_text(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<std::string>{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return mivo::fail(fmt::format("cannot read {}", path.string()));
    std::ostringstream text;
    text << in.rdbuf();
    return std::optional<std::string>{text.str()};
}

// Writes `text` unless the file already holds it; whether it wrote.
mivo::Result<bool, std::string> write_if_changed(const fs::path& path, std::string_view text) {
    MIVO_TRY(auto current, read_text(path));
    if (current && *current == text) return false;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return mivo::fail(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
    if (auto written = platform::fs::write_file_atomic(path, text); !written) {
        return mivo::fail(platform::fs::message(written.error()));
    }
    return true;
}

}  // namespace

std::optional<Folders> user_folders(const std::function<const char*(const char*)>& getenv) {
    auto absolute = [&](const char* name) -> std::optional<fs::path> {
        const char* value = getenv(name);
        if (value != nullptr && value[0] == '/') return fs::path(value);
        return std::nullopt;
    };
    auto data = absolute("XDG_DATA_HOME");
    auto config = absolute("XDG_CONFIG_HOME");
    if (!data || !config) {
        const char* home = getenv("HOME");
        if (home == nullptr || home[0] != '/') return std::nullopt;
        if (!data) data = fs::path(home) / ".local" / "share";
        if (!config) config = fs::path(home) / ".config";
    }
    return Folders{*data, *config};
}

std::optional<std::string> exec_program(const fs::path& program) {
    const std::string path = program.string();
    if (!nameable(path)) return std::nullopt;
    // The characters that make an Exec argument need quotes, and those that need a backslash
    // inside them.
    constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";
    constexpr std::string_view escaped = "\"`$\\";
    std::string word;
    const bool quote = path.find_first_of(reserved) != std::string::npos;
    if (quote) word += '"';
    for (char c : path) {
        if (quote && escaped.find(c) != std::string_view::npos) word += '\\';
        if (c == '%') word += '%';  // a literal '%' is doubled: '%u' and the like are field codes
        word += c;
    }
    if (quote) word += '"';
    // The value's own escaping comes on top of the quoting.
    return escape_value(word);
}

std::optional<std::string> entry_for(const fs::path& program) {
    auto exec = exec_program(program);
    if (!exec) return std::nullopt;
    std::string out;
    bool in_entry = false;
    for_each_line(kShippedEntry, [&](std::string_view line, std::size_t) {
        if (!line.empty() && line.front() == '[') in_entry = line == "[Desktop Entry]";
        if (in_entry && line.starts_with("Exec=")) {
            out += fmt::format("Exec={} %u\n", *exec);
            // Menus leave the entry out once the program it names is gone.
            out += fmt::format("TryExec={}\n", escape_value(program.string()));
        } else {
            out.append(line);
            out += '\n';
        }
        return true;
    });
    return out;
}

std::string with_default(std::string_view mimeapps, std::string_view type, std::string_view id) {
    if (default_of(mimeapps, type)) return std::string(mimeapps);
    const std::string line = fmt::format("{}={}\n", type, id);
    std::optional<std::size_t> insert_at;  // after the last key of the group, or its heading
    int group = 0;
    for_each_line(mimeapps, [&](std::string_view text, std::size_t next) {
        if (!text.empty() && text.front() == '[') {
            if (group == 1) return false;
            if (text == kDefaultGroup) {
                group = 1;
                insert_at = next;
            }
        } else if (group == 1 && !text.empty() && text.front() != '#') {
            insert_at = next;
        }
        return true;
    });
    std::string out(mimeapps);
    const bool open_line = !out.empty() && out.back() != '\n';
    if (insert_at) {
        std::string inserted = (open_line && *insert_at == out.size() ? "\n" : "") + line;
        out.insert(*insert_at, inserted);
        return out;
    }
    if (open_line) out += '\n';
    if (!out.empty()) out += '\n';
    out += kDefaultGroup;
    out += '\n';
    out += line;
    return out;
}

mivo::Result<Registered, std::string> register_link_handler(const Folders& folders, const fs::path& program) {
    auto entry = entry_for(program);
    if (!entry) return mivo::fail(fmt::format("a desktop entry cannot name the program {}", program.string()));
    Registered done;
    // The entry first: the default must never name an entry that is not there.
    MIVO_TRY(done.entry_written, write_if_changed(folders.data_home / "applications" / kEntryId, *entry));
    const auto icon = folders.data_home / "icons" / "hicolor" / "scalable" / "apps" / fmt::format("{}.svg", kIconName);
    MIVO_TRY(done.icon_written, write_if_changed(icon, kShippedIcon));

    // A mimeapps.list that links elsewhere (a dotfiles folder) is written where it points.
    fs::path list = folders.config_home / "mimeapps.list";
    std::error_code ec;
    if (fs::is_symlink(list, ec)) {
        list = fs::canonical(list, ec);
        if (ec) return mivo::fail(fmt::format("cannot follow {}: {}", (folders.config_home / "mimeapps.list").string(), ec.message()));
    }
    MIVO_TRY(auto text, read_text(list));
    const std::string current = text.value_or("");
    if (auto named = default_of(current, kLinkType)) {
        done.default_elsewhere = *named != kEntryId;
        return done;
    }
    MIVO_TRY(done.default_written, write_if_changed(list, with_default(current, kLinkType, kEntryId)));
    return done;
}

}  // namespace desktop::desktop_entry
