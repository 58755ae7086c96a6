/*
 * Walks a workspace folder within a time and file limit and turns the counts into a few lines of
 * text about its files, languages, top-level folders and key files. The walk only collects; the
 * text is built afterwards, so a walk cut short still gives an answer, marked "about".
 * workspace_summary() goes through one process-wide cache, which starts a walk when a root has no
 * entry younger than ten minutes.
 */
#include "agent_index/summary.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "agent_index/model.hpp"
#include "platform/fs/walker.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

namespace agent_index::summary {
namespace {

using namespace std::chrono_literals;

constexpr auto kFresh = 600s;
constexpr auto kWalkBudget = 120ms;
constexpr std::size_t kClockInterval = 128;
constexpr std::size_t kMaxFiles = 20'000;
constexpr std::size_t kLanguagesShown = 6;
constexpr std::size_t kFoldersShown = 12;

constexpr std::array<std::string_view, 15> kSkippedDirectories = {
    ".git",   ".venv",  ".next",   ".idea",    "dist",        "venv",        "Pods",        "target",
    "vendor", ".cache", ".gradle", "coverage", "third_party", "__pycache__", "node_modules"};

constexpr std::array<std::string_view, 11> kKeyFiles = {"README",    "README.md",    "README.rst",     "README.txt",
                                                        "AGENTS.md", "CLAUDE.md",    "Makefile",       "Cargo.toml",
                                                        "package.json", "pyproject.toml", "go.mod"};

struct LanguageExt {
    std::string_view ext;
    std::string_view language;
};
constexpr std::array<LanguageExt, 38> kLanguages = {{
    {"rs", "Rust"},        {"ts", "TypeScript"}, {"tsx", "TypeScript"}, {"mts", "TypeScript"}, {"cts", "TypeScript"},
    {"js", "JavaScript"},  {"jsx", "JavaScript"}, {"mjs", "JavaScript"}, {"cjs", "JavaScript"}, {"py", "Python"},
    {"pyi", "Python"},     {"go", "Go"},          {"java", "Java"},      {"kt", "Kotlin"},      {"kts", "Kotlin"},
    {"swift", "Swift"},    {"rb", "Ruby"},        {"php", "PHP"},        {"c", "C"},            {"h", "C"},
    {"cpp", "C++"},        {"cc", "C++"},         {"cxx", "C++"},        {"hpp", "C++"},        {"cs", "C#"},
    {"dart", "Dart"},      {"sh", "Shell"},       {"bash", "Shell"},     {"zsh", "Shell"},      {"html", "HTML"},
    {"css", "CSS"},        {"scss", "CSS"},       {"json", "JSON"},      {"yml", "YAML"},       {"yaml", "YAML"},
    {"toml", "TOML"},      {"md", "Markdown"},    {"mdx", "Markdown"},
}};

std::string_view language_of(std::string_view name) {
    const auto ext = lower_extension(name);
    if (!ext)
        return {};
    for (const LanguageExt& l : kLanguages)
        if (l.ext == *ext)
            return l.language;
    return {};
}

// Count descending, then name ascending; the first `most` as "{name}{sep}{count}".
template <class Format>
std::string ranked_list(const std::map<std::string, std::size_t>& counts, std::size_t most, Format format) {
    std::vector<std::pair<std::string_view, std::size_t>> sorted(counts.begin(), counts.end());
    // The map hands over its entries in name order and the stable sort keeps that order among
    // equal counts: C 2, Go 5, Rust 2 becomes Go, C, Rust.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string out;
    for (std::size_t i = 0; i < sorted.size() && i < most; ++i) {
        if (i > 0)
            out += ", ";
        out += format(sorted[i].first, sorted[i].second);
    }
    return out;
}

}  // namespace

std::string compute(const std::filesystem::path& root, std::chrono::steady_clock::time_point deadline) {
    std::size_t results = 0;
    std::size_t files = 0;
    bool cut = false;
    std::map<std::string, std::size_t> folders;
    std::map<std::string, std::size_t> languages;
    std::set<std::string> key_files;

    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec))
        return {};
    platform::fs::WalkSettings settings;
    settings.start = root;
    settings.ceiling = root.root_path();
    // Names are tested for directories alone: a regular file called `target` passes and is
    // counted.
    settings.filter = [](const platform::fs::WalkEntry& entry) {
        return entry.type != platform::fs::FileType::Directory ||
               std::find(kSkippedDirectories.begin(), kSkippedDirectories.end(), entry.name) ==
                   kSkippedDirectories.end();
    };
    platform::fs::walk(settings, [&](const platform::fs::WalkEntry& entry) {
        // The counter is tested before it grows, so the clock is read at results 0, 128, 256 and
        // so on. A deadline already past ends the walk at the first result, which leaves no files
        // and an empty text.
        if (results++ % kClockInterval == 0 && std::chrono::steady_clock::now() >= deadline) {
            cut = true;
            return platform::fs::WalkAction::Quit;
        }
        if (entry.type != platform::fs::FileType::Regular)
            return platform::fs::WalkAction::Continue;
        // Tested before counting, so a tree of exactly 20,000 files is still reported as exact;
        // one more regular file makes it "about 20000 files".
        if (files == kMaxFiles) {
            cut = true;
            return platform::fs::WalkAction::Quit;
        }
        ++files;
        // `src/a/b.rs` adds one to `src`, however deep the file lies. A path without a slash lies
        // in the root itself, so it counts for no folder but may be a key file.
        const std::size_t slash = entry.relative.find('/');
        if (slash != std::string_view::npos)
            ++folders[platform::text::lossy_utf8(entry.relative.substr(0, slash))];
        else if (std::find(kKeyFiles.begin(), kKeyFiles.end(), entry.relative) != kKeyFiles.end())
            key_files.emplace(entry.relative);
        if (const std::string_view language = language_of(entry.name); !language.empty())
            ++languages[std::string(language)];
        return platform::fs::WalkAction::Continue;
    });
    if (files == 0)
        return {};

    std::string out = fmt::format("{}{} files", cut ? "about " : "", files);
    if (!languages.empty()) {
        std::size_t total = 0;
        for (const auto& [name, count] : languages)
            total += count;
        out += "; languages: " + ranked_list(languages, kLanguagesShown, [&](std::string_view name, std::size_t n) {
                   // Adding half the total before dividing rounds to the nearest percent: 2 of 3
                   // gives (200 + 1) / 3 = 67. The total covers files with a known language,
                   // including languages past the six shown, so the listed shares need not add up
                   // to 100.
                   return fmt::format("{} {}%", name, (n * 100 + total / 2) / total);
               });
    }
    out += '\n';
    if (!folders.empty())
        out += "Top-level folders: " + ranked_list(folders, kFoldersShown, [](std::string_view name, std::size_t n) {
                   return fmt::format("{}/ ({})", name, n);
               }) + "\n";
    if (!key_files.empty()) {
        out += "Key files: ";
        bool first = true;
        for (const std::string& name : key_files) {
            if (!first)
                out += ", ";
            first = false;
            out += name;
        }
        out += '\n';
    }
    return out;
}

std::string compute(const std::filesystem::path& root) {
    return compute(root, std::chrono::steady_clock::now() + kWalkBudget);
}

std::string SummaryCache::get(const std::filesystem::path& root) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(root); it != entries_.end()) {
            const auto now = clock_();
            if (it->second.first > now || now - it->second.first < kFresh)
                return it->second.second;
        }
    }
    // The walk runs without the lock, so callers asking for other roots need not wait for it. Two
    // callers that miss on the same root both compute, and the later store replaces the earlier.
    std::string text = compute_(root);
    std::lock_guard lock(mutex_);
    // The clock is read after the walk, so the age counts from when the text was ready. Empty text
    // is stored as well.
    entries_.insert_or_assign(root, std::make_pair(clock_(), text));
    return text;
}

std::string workspace_summary(const std::filesystem::path& root) {
    // Built on the first call and shared by later ones. The second lambda picks the overload with
    // one argument, which gives each walk its 120 ms.
    static SummaryCache cache([] { return std::chrono::steady_clock::now(); },
                              [](const std::filesystem::path& r) { return compute(r); });
    return cache.get(root);
}

}  // namespace agent_index::summary
