// workspace_create_default_folder: a new empty project folder under Documents/Mivo (or ~/Mivo).
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <glib.h>

#include "desktop/app_state.hpp"
#include "desktop/commands.hpp"
#include "platform/text/utf8.hpp"

namespace desktop {

namespace fs = std::filesystem;

std::string clean_project_name(std::string_view wished) {
    const std::string trimmed(platform::text::trim(wished));
    std::string out;
    // Bounded by the text's length: a lead byte cut short at the end must not step past it.
    for (std::size_t at = 0; at < trimmed.size();) {
        const char* p = trimmed.data() + at;
        const gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(trimmed.size() - at));
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out += '-';  // not UTF-8: one byte at a time
            ++at;
            continue;
        }
        const auto length = static_cast<std::size_t>(g_utf8_next_char(p) - p);
        if (c != 0 && (g_unichar_isalnum(c) || c == ' ' || c == '-' || c == '.' || c == '_')) {
            out.append(p, length);
        } else {
            out += '-';
        }
        at += length;
    }
    auto edge = [](char c) { return c == '-' || c == '.' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t begin = 0, end = out.size();
    while (begin < end && edge(out[begin])) ++begin;
    while (end > begin && edge(out[end - 1])) --end;
    out = out.substr(begin, end - begin);
    return out.empty() ? "New project" : out;
}

namespace {

// The folder of `key` that a home has when its user-dirs.dirs does not name one (no such file on
// many desktops): the home's own folder of that name, when it is there.
std::optional<fs::path> default_user_dir(const char* home, std::string_view key) {
    if (home == nullptr || *home != '/') return std::nullopt;
    const std::string_view name = key == "XDG_DOCUMENTS_DIR" ? "Documents" : key == "XDG_DOWNLOAD_DIR" ? "Downloads" : "";
    if (name.empty()) return std::nullopt;
    std::error_code ec;
    fs::path folder = fs::path(home) / name;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

}  // namespace

std::optional<fs::path> documents_dir(std::string_view key) {
    const char* home = std::getenv("HOME");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path folder;
    if (config != nullptr && *config == '/') {
        folder = config;
    } else if (home != nullptr && *home != '\0') {
        folder = fs::path(home) / ".config";
    } else {
        return std::nullopt;
    }
    std::ifstream in(folder / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        std::string_view rest = platform::text::trim(line);
        if (!rest.starts_with(key) || rest.substr(key.size(), 1) != "=") continue;
        rest.remove_prefix(key.size() + 1);
        if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') continue;
        std::string value(rest.substr(1, rest.size() - 2));
        if (value.starts_with("$HOME")) {
            if (home == nullptr) continue;
            value = std::string(home) + value.substr(5);
        }
        if (value.empty() || value.front() != '/') continue;
        return fs::path(value);
    }
    return default_user_dir(home, key);
}

mivo::Result<fs::path, std::string> create_free_folder(const fs::path& base, const std::string& name) {
    std::error_code ec;
    fs::create_directories(base, ec);
    if (ec) return mivo::fail(fmt::format("could not create {}: {}", base.string(), ec.message()));
    for (int n = 1; n <= 1000; ++n) {
        const fs::path candidate = base / (n == 1 ? name : fmt::format("{} {}", name, n));
        // One folder, not its parents: a second caller with the same name gets "exists".
        if (fs::create_directory(candidate, ec)) return candidate;
        if (!ec || ec == std::errc::file_exists) continue;
        return mivo::fail(fmt::format("could not create {}: {}", candidate.string(), ec.message()));
    }
    return mivo::fail(std::string("could not find a free folder name"));
}

boost::asio::awaitable<Reply> workspace_create_default_folder(AppState& app, const Args& args) {
    MIVO_CO_TRY(auto wished, args.text("name"));
    const std::string name = clean_project_name(wished);
    // Documents/Mivo; on a desktop that names no Documents folder (and has none in the home
    // folder), the home folder's Mivo. The reply names the folder made.
    fs::path base;
    if (auto documents = documents_dir()) {
        base = *documents / "Mivo";
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        base = fs::path(home) / "Mivo";
    } else {
        co_return mivo::fail(reject(IpcError::internal(
            "could not find the Documents folder nor a home folder to make the project in: set HOME")));
    }
    auto create = [base = std::move(base), name] { return create_free_folder(base, name); };
    auto created = co_await app.runtime.run_blocking(std::move(create));
    if (!created) co_return mivo::fail(reject(IpcError::internal(created.error())));
    co_return reply_json(platform::text::lossy_utf8(created->native()));
}

}  // namespace desktop
