/*
 * Collects rule files from the organization, user and project folders, expands their imports, and
 * sorts them by status into what a run may use. `candidates` fixes the order of the files, and
 * `discover` walks it once, keeping running character totals and the texts loaded so far, so an
 * earlier file wins over a later duplicate and takes its budget first. `resolve` then keeps the
 * loaded and scoped items and reports untrusted ones in a notice. All state lives inside one call,
 * so each call reads the disk again.
 */
#include "agent_instructions/rules.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent_instructions/frontmatter.hpp"
#include "agent_instructions/org.hpp"
#include "agent_instructions/skills.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions {

namespace fs = std::filesystem;
using platform::text::trim;

std::string_view status_text(RuleStatus status) {
    switch (status) {
    case RuleStatus::Loaded: return "loaded";
    case RuleStatus::Disabled: return "disabled";
    case RuleStatus::Untrusted: return "untrusted";
    case RuleStatus::Duplicate: return "duplicate";
    case RuleStatus::Scoped: return "scoped";
    case RuleStatus::Empty: return "empty";
    case RuleStatus::OverBudget: return "over_budget";
    }
    return "empty";
}

std::string_view scope_text(RuleScope scope) {
    switch (scope) {
    case RuleScope::User: return "user";
    case RuleScope::Project: return "project";
    case RuleScope::Org: return "org";
    }
    return "user";
}

// Leaves out the rule's text and its codex-native flag; scope and status are written as words, so
// those words are part of the JSON format.
void write_json(platform::json::JsonWriter& out, const RuleItem& item) {
    out.begin_object()
        .field("id", item.id)
        .field("scope", scope_text(item.scope))
        .field("label", item.label)
        .field("path", item.path)
        .field("bytes", item.bytes)
        .field("approxTokens", item.approx_tokens)
        .field("truncated", item.truncated)
        .field("status", status_text(item.status))
        .key("globs")
        .begin_array();
    for (const auto& glob : item.globs) out.string(glob);
    out.end_array().end_object();
}

std::string to_json(const std::vector<RuleItem>& items) {
    platform::json::JsonWriter out;
    out.begin_array();
    for (const auto& item : items) write_json(out, item);
    out.end_array();
    return out.take();
}

namespace rules {

namespace {

// A file waiting to be read. `root` limits where the file itself may lie and is empty for user
// files, while `base` is always set and limits where its imports may lie.
struct Candidate {
    std::string label;
    fs::path path;
    fs::path base;
    std::optional<fs::path> root;
    bool codex_native = false;
    RuleScope scope = RuleScope::User;
};

// Uses "rule.md" in place of the file name when `utf8_name` yields none, so the label always has a
// name part.
std::string folder_label(std::string_view folder, const fs::path& file) {
    return fmt::format("{}/{}", folder, paths::utf8_name(file).value_or("rule.md"));
}

void add_folder(std::vector<Candidate>& out, const fs::path& folder, std::string_view label, const fs::path& base,
                const std::optional<fs::path>& root, RuleScope scope) {
    for (const auto& file : markdown_files_in(folder))
        out.push_back({folder_label(label, file), file, base, root, false, scope});
}

// The order here is a rule, not a convenience: organization, user, project, then the external user
// folder. `discover` lets the first of two equal texts load and spends the budgets in this order.
std::vector<Candidate> candidates(const InstructionsEnv& env) {
    std::vector<Candidate> out;
    if (env.org_dir) {
        if (const auto bundle = org::load(*env.org_dir)) {
            for (const auto& rule : bundle->rules)
                out.push_back({rule.name, *env.org_dir / "rules" / fmt::format("{}.md", rule.id), *env.org_dir,
                               *env.org_dir, false, RuleScope::Org});
        }
    }
    if (env.user_dir) {
        out.push_back({"AGENTS.md", *env.user_dir / "AGENTS.md", *env.user_dir, std::nullopt, false, RuleScope::User});
        add_folder(out, *env.user_dir / "rules", "rules", *env.user_dir, std::nullopt, RuleScope::User);
    }
    if (env.project_root) {
        const auto& root = *env.project_root;
        // The only candidate flagged codex-native, which lets the renderer leave it out on
        // request.
        out.push_back({"AGENTS.md", root / "AGENTS.md", root, root, true, RuleScope::Project});
        out.push_back({"CLAUDE.md", root / "CLAUDE.md", root, root, false, RuleScope::Project});
        add_folder(out, root / ".mivo/rules", ".mivo/rules", root, root, RuleScope::Project);
        if (env.import_external) add_folder(out, root / ".claude/rules", ".claude/rules", root, root, RuleScope::Project);
    }
    if (env.import_external && env.home_dir) {
        const auto base = *env.home_dir / ".claude";
        // The base is the whole `.claude` folder, so rules in it may import files from beside the
        // `rules` folder as well.
        add_folder(out, base / "rules", "~/.claude/rules", base, std::nullopt, RuleScope::User);
    }
    return out;
}

// Accepts "@docs/a.md" and "@b.md", but not "@someone" (no slash, no ".md") or "@a.md please"
// (white space inside). `rest` may be set even when the result is false, so use it only after
// true.
bool is_import_line(std::string_view line, std::string_view& rest) {
    const auto trimmed = trim(line);
    if (!trimmed.starts_with('@')) return false;
    rest = trimmed.substr(1);
    if (rest.empty()) return false;
    for (std::size_t i = 0; i < rest.size();) {
        const auto c = platform::text::decode_char(rest, i);
        if (platform::text::is_white_space(c.code_point)) return false;
        i += c.length;
    }
    if (rest.find('/') != std::string_view::npos) return true;
    // Guards the subtraction below, which would wrap around for a shorter text.
    if (rest.size() < 3) return false;
    const auto tail = rest.substr(rest.size() - 3);
    // Setting bit 0x20 folds ASCII case, so 'M' (0x4D) becomes 'm' (0x6D) and ".MD" matches too.
    return tail[0] == '.' && (tail[1] | 0x20) == 'm' && (tail[2] | 0x20) == 'd';
}

// Counts characters, not bytes. The marker comes on top of the limit: 5000 characters with a limit
// of 4000 keep 4000 and add a 33-character marker that says 1000 were left out. `truncated` is
// only ever set to true, so the caller must start it as false.
std::string cut(std::string text, std::size_t limit, bool& truncated) {
    const auto count = platform::text::char_count(text);
    if (count <= limit) return text;
    truncated = true;
    return fmt::format("{}\n…[{} more characters left out]",
                       platform::text::trim_end(platform::text::take_chars(text, limit)), count - limit);
}

}  // namespace

// Works line by line and calls itself for each accepted import. `chain` is the stack of files now
// being expanded and is back to its starting content on return. Each line written ends in a
// newline, even if the source's last line had none, so callers trim the result.
std::string expand_imports(std::string_view text, const fs::path& base, const std::optional<fs::path>& root, int depth,
                           std::vector<fs::path>& chain) {
    std::string out;
    bool in_fence = false;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Drops the carriage return, so CRLF files come out with plain newlines and `rest` has no
        // stray ending.
        if (line.ends_with('\r')) line.remove_suffix(1);
        start = end + 1;

        std::string_view rest;
        bool replaced = false;
        // The rule file itself is depth 0, so imports are expanded inside depths 0, 1 and 2; text
        // at depth 3 keeps its import lines as they are.
        if (depth != kMaxImportDepth && !in_fence && is_import_line(line, rest)) {
            const fs::path target = base / fs::path(std::string(rest));  // an absolute rest replaces the base
            auto read = read_capped(target, root);
            auto resolved = read ? paths::resolve_fully(target) : std::nullopt;
            // A file found in the chain is a cycle; refusing it here is what ends the recursion
            // early for files that import each other.
            if (read && resolved && std::find(chain.begin(), chain.end(), *resolved) == chain.end()) {
                chain.push_back(*resolved);
                const auto parsed = frontmatter::parse(read->text);
                // Nested imports are relative to the imported file's own folder, while `root`
                // stays the same all the way down.
                const auto parent = resolved->has_parent_path() ? resolved->parent_path() : base;
                std::string expanded = expand_imports(trim(parsed.body), parent, root, depth + 1, chain);
                while (expanded.ends_with('\n')) expanded.pop_back();
                out += expanded;
                out.push_back('\n');
                // Popping allows the same file to be imported again on a later line; only a file
                // that is still open is refused.
                chain.pop_back();
                replaced = true;
            }
        }
        if (!replaced) {
            out.append(line);
            out.push_back('\n');
        }
        // Toggled after the line is handled. The flag is local to this call, so an unclosed fence
        // in an imported file does not affect the importing one.
        if (trim(line).starts_with("```")) in_fence = !in_fence;
    }
    return out;
}

std::vector<RuleItem> discover(const InstructionsEnv& env) {
    std::vector<RuleItem> items;
    // Holds the texts of Loaded items only, so a copy of a disabled, scoped or over-budget rule
    // does not count as a duplicate.
    std::vector<std::string> loaded_texts;
    std::size_t loaded_total = 0, scoped_total = 0, org_total = 0;
    const auto seen = [&](const std::string& text) {
        return std::find(loaded_texts.begin(), loaded_texts.end(), text) != loaded_texts.end();
    };

    for (const auto& candidate : candidates(env)) {
        auto read = read_capped(candidate.path, candidate.root);
        // A file that cannot be read yields no item at all, not an item with an error status.
        if (!read) continue;
        RuleItem item;
        item.id = paths::text(candidate.path);
        item.path = item.id;
        item.label = candidate.label;
        item.bytes = read->size;
        item.codex_native = candidate.codex_native;
        item.scope = candidate.scope;

        const auto parsed = frontmatter::parse(read->text);
        // `paths` wins whenever the key is present, even with no value; `globs` is then not looked
        // at, and an empty list means the rule applies everywhere.
        if (const auto* paths_value = parsed.find("paths"))
            item.globs = paths_value->as_list();
        else if (const auto* globs = parsed.find("globs"))
            item.globs = globs->as_list();

        const auto parent = candidate.path.has_parent_path() ? candidate.path.parent_path() : candidate.base;
        // Starts with the rule file itself, so a file that imports itself keeps that line
        // unexpanded.
        std::vector<fs::path> chain;
        if (auto self = paths::resolve_fully(candidate.path)) chain.push_back(std::move(*self));
        const std::string expanded = expand_imports(trim(parsed.body), parent, candidate.base, 0, chain);
        item.text = cut(std::string(trim(expanded)), candidate.scope == RuleScope::Org ? kMaxOrgChars : kMaxChars,
                        item.truncated);
        const auto chars = platform::text::char_count(item.text);

        const bool user_or_project = candidate.scope != RuleScope::Org;
        // The order of these tests matters. Trust comes before the switched-off list, so a
        // disabled rule of an untrusted project is still named in the notice. Organization rules
        // skip the switched-off list and ignore their globs, so they cannot be turned off or
        // narrowed here.
        if (item.text.empty()) {
            item.status = RuleStatus::Empty;
        } else if (candidate.scope == RuleScope::Project && !env.project_trusted) {
            item.status = RuleStatus::Untrusted;
        } else if (user_or_project && env.is_disabled(item.id)) {
            item.status = RuleStatus::Disabled;
        } else if (!user_or_project) {
            if (seen(item.text))
                item.status = RuleStatus::Duplicate;
            else if (org_total + chars > kOrgBudget)
                item.status = RuleStatus::OverBudget;
            else {
                item.status = RuleStatus::Loaded;
                org_total += chars;
            }
        } else if (!item.globs.empty()) {
            // An over-budget file adds nothing to the total, so a smaller one later can still fit.
            // Scoped texts are not compared for duplicates.
            if (scoped_total + chars > kScopedBudget)
                item.status = RuleStatus::OverBudget;
            else {
                item.status = RuleStatus::Scoped;
                scoped_total += chars;
            }
        } else if (seen(item.text)) {
            item.status = RuleStatus::Duplicate;
        } else if (loaded_total + chars > kLoadedBudget) {
            item.status = RuleStatus::OverBudget;
        } else {
            item.status = RuleStatus::Loaded;
            loaded_total += chars;
        }
        if (item.status == RuleStatus::Loaded) loaded_texts.push_back(item.text);
        // One token per four characters, rounded up: 4033 characters give 1009. It measures the
        // cut text with its marker, unlike `bytes`, which comes from the file.
        item.approx_tokens = (chars + 3) / 4;
        items.push_back(std::move(item));
    }
    return items;
}

// Moves strings out of the items, which is fine because the list from `discover` is a temporary
// used only by this loop. Empty, disabled, duplicate and over-budget items are dropped without a
// notice.
agent_types::ResolvedInstructions resolve(const InstructionsEnv& env) {
    agent_types::ResolvedInstructions out;
    std::string untrusted;
    for (auto& item : discover(env)) {
        switch (item.status) {
        case RuleStatus::Untrusted:
            if (!untrusted.empty()) untrusted += ", ";
            untrusted += item.label;
            break;
        case RuleStatus::Loaded:
            out.rules.push_back(agent_types::RuleText{std::move(item.id), item.scope, std::move(item.label),
                                                      std::move(item.text), item.truncated, item.codex_native});
            break;
        case RuleStatus::Scoped:
            out.scoped_rules.push_back(agent_types::ScopedRuleText{std::move(item.id), item.scope, std::move(item.label),
                                                                   std::move(item.globs), std::move(item.text)});
            break;
        default: break;
        }
    }
    if (!untrusted.empty())
        out.notices.push_back(
            fmt::format("This project has rules ({}) that were not loaded because the project is not trusted.", untrusted));
    out.skills = skills::resolve(env);
    return out;
}

}  // namespace rules

}  // namespace agent_instructions
