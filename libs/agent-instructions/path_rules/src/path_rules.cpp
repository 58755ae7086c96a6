/*
 * Collects the instruction texts that apply to one path and formats them for a reader. The path is
 * first reduced to a clean project-relative form, on which both the glob matching and the walk
 * through the parent folders depend; if that fails, the result is empty. Unusable globs and
 * unreadable files are skipped, so one bad entry does not hide the others.
 */
#include "agent_instructions/path_rules.hpp"

#include <fmt/format.h>

#include "agent_instructions/files.hpp"
#include "agent_instructions/frontmatter.hpp"
#include "agent_instructions/render.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions::path_rules {

namespace fs = std::filesystem;

namespace {

// Counted in characters, not bytes, and applied to nested files only; scoped rule texts are passed
// on whole.
constexpr std::size_t kMaxNestedChars = 4'000;

// The path relative to the project as "/"-joined text, or empty when it cannot be placed there.
std::string relative_text(const fs::path& root, std::string_view raw) {
    fs::path path{std::string(raw)};
    if (path.is_absolute()) {
        auto p = path.begin();
        // Compares whole components, so the root "/proj" does not match "/project/x". The
        // comparison is purely textual and follows no links. Empty components, as a trailing slash
        // on the root produces, are skipped.
        for (auto r = root.begin(); r != root.end(); ++r) {
            if (r->empty()) continue;
            if (p == path.end() || *p != *r) return {};
            ++p;
        }
        fs::path rest;
        for (; p != path.end(); ++p) rest /= *p;
        path = rest;
    }
    std::string out;
    for (const auto& part : path) {
        if (part == "." || part.empty()) continue;
        if (part == ".." || part.has_root_directory() || part.has_root_name()) return {};
        if (!out.empty()) out.push_back('/');
        out += platform::text::lossy_utf8(part.native());
    }
    return out;
}

}  // namespace

std::vector<PathRule> rules_for_path(const agent_types::ResolvedInstructions* instructions, const fs::path& root,
                                     Nested nested, std::string_view path) {
    std::vector<PathRule> out;
    const auto relative = relative_text(root, path);
    if (relative.empty()) return out;

    if (instructions != nullptr) {
        for (const auto& rule : instructions->scoped_rules) {
            for (std::string_view glob : rule.globs) {
                while (glob.starts_with("./")) glob.remove_prefix(2);
                // The relative path never starts with "./", so that prefix had to be stripped from
                // the glob first. A glob that does not compile is passed over and the rule's next
                // one is tried.
                const auto compiled = cached_glob(glob);
                if (!compiled.has_value() || !compiled->matches(relative)) continue;
                out.push_back({rule.id, fmt::format("{} ({})", rule.label, render::scope_display(rule.scope)), rule.text});
                break;
            }
        }
    }

    if (nested == Nested::Include) {
        std::string folder;
        // Each slash ends one parent folder: "a/b/x.ts" gives "a", then "a/b". The project root
        // itself is not visited.
        for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
            folder = relative.substr(0, slash);
            // Starts afresh for each folder, so equal texts are dropped only within the same
            // folder.
            std::vector<std::string> seen;
            for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
                const auto file = root / folder / name;
                const auto read = rules::read_capped(file, root);
                if (!read) continue;
                std::string body(platform::text::trim(frontmatter::parse(read->text).body));
                if (body.empty() || std::find(seen.begin(), seen.end(), body) != seen.end()) continue;
                // Stored before shortening, so two long files that differ only after the cut both
                // stay.
                seen.push_back(body);
                if (platform::text::char_count(body) > kMaxNestedChars)
                    body = fmt::format("{}\n…[the rest of this file was left out]",
                                       platform::text::trim_end(platform::text::take_chars(body, kMaxNestedChars)));
                out.push_back({paths::text(file), fmt::format("{}/{} (project)", folder, name), std::move(body)});
            }
        }
    }
    return out;
}

// The final trim removes the blank lines after the last section; with no rules only the heading
// line is left.
std::string format_path_rules(std::string_view path, const std::vector<PathRule>& rules) {
    std::string out = fmt::format("Rules that apply to `{}`:\n\n", path);
    for (const auto& rule : rules) out += fmt::format("### {}\n\n{}\n\n", rule.label, rule.text);
    return std::string(platform::text::trim_end(out));
}

}  // namespace agent_instructions::path_rules
