/*
 * Turns hook files into entries that carry their own errors, hashes the usable entries and answers
 * which of them may run. discover() sends each path through read_file(), which hands the text to
 * parse(); the plugin paths it takes can come from plugin_hook_files(). active_hooks(),
 * waiting_for_approval() and items() then work on the resulting files and compare each fingerprint
 * with the approved one. Faults in a file become error texts in the result. Nothing is kept
 * between calls, so an edit on disk shows only after reading again.
 */
#include "agent_instructions/hooks.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/crypto/hash.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions {

namespace fs = std::filesystem;
using platform::text::trim;

// The return after the switch is reached only by a value outside the enumerators.
std::string_view source_text(HookSource source) {
    switch (source) {
    case HookSource::User: return "user";
    case HookSource::Project: return "project";
    case HookSource::Plugin: return "plugin";
    }
    return "user";
}

// These spellings are also the keys that parse() accepts and part of what fingerprint() and
// item_id() hash. Changing one alters the fingerprint of files that use the event, so approvals
// given at the old one stop matching.
std::string_view event_text(HookEvent event) {
    switch (event) {
    case HookEvent::PreToolUse: return "PreToolUse";
    case HookEvent::PostToolUse: return "PostToolUse";
    case HookEvent::RunStart: return "RunStart";
    case HookEvent::RunEnd: return "RunEnd";
    }
    return "PreToolUse";
}

std::string_view status_text(HookStatus status) {
    switch (status) {
    case HookStatus::Active: return "active";
    case HookStatus::NeedsTrust: return "needs_trust";
    case HookStatus::UntrustedWorkspace: return "untrusted_workspace";
    case HookStatus::Invalid: return "invalid";
    }
    return "invalid";
}

// The match is exact, including case: "pretooluse" gives nullopt. A new event has to join this
// list as well, or parse() reports it as unknown.
std::optional<HookEvent> event_from_text(std::string_view text) {
    for (auto event : {HookEvent::PreToolUse, HookEvent::PostToolUse, HookEvent::RunStart, HookEvent::RunEnd})
        if (event_text(event) == text) return event;
    return std::nullopt;
}

void write_json(platform::json::JsonWriter& out, const HookItem& item) {
    out.begin_object()
        .field("id", item.id)
        .field("source", source_text(item.source))
        .field("file", item.file)
        .field("event", event_text(item.event))
        .field("matcher", item.matcher)
        .field("command", item.command)
        .field("timeoutSec", item.timeout_secs)
        .field("status", status_text(item.status))
        .field("changed", item.changed)
        .field("fingerprint", item.fingerprint);
    // The key is left out, not written as null, when there is no error.
    if (item.error) out.field("error", *item.error);
    out.end_object();
}

std::string to_json(const std::vector<HookItem>& items) {
    platform::json::JsonWriter out;
    out.begin_array();
    for (const auto& item : items) write_json(out, item);
    out.end_array();
    return out.take();
}

// The header only declares this type, which shared_ptr permits; copies of a Matcher share the
// compiled globs.
struct Matcher::Compiled {
    platform::fs::Glob glob;
};

// An empty text, or one of bars and blanks only, leaves no pieces and so gives a matcher for any
// tool. Otherwise the first piece that does not compile fails the whole matcher.
mivo::Result<Matcher, std::string> Matcher::create(std::string_view text) {
    Matcher matcher;
    std::vector<std::string_view> pieces;
    const auto whole = trim(text);
    std::size_t start = 0;
    while (start <= whole.size()) {
        auto bar = whole.find('|', start);
        if (bar == std::string_view::npos) bar = whole.size();
        const auto piece = trim(whole.substr(start, bar - start));
        if (!piece.empty()) pieces.push_back(piece);
        start = bar + 1;
    }
    // One "*" makes the other pieces irrelevant, so "Read|*" returns the still empty matcher,
    // which means any tool. Since this runs before compiling, a malformed glob beside "*" raises
    // no error.
    for (const auto piece : pieces)
        if (piece == "*") return matcher;
    for (const auto piece : pieces) {
        auto glob = cached_glob(piece);
        if (!glob.has_value()) return std::unexpected(fmt::format("bad matcher `{}`: {}", piece, glob.error().reason));
        matcher.patterns_.push_back(std::make_shared<const Compiled>(Compiled{std::move(glob).value()}));
    }
    return matcher;
}

bool Matcher::matches(std::string_view tool_name) const {
    if (patterns_.empty()) return true;
    for (const auto& pattern : patterns_)
        if (pattern->glob.matches(tool_name)) return true;
    return false;
}

namespace hooks {

namespace {

bool is_tool_event(HookEvent event) { return event == HookEvent::PreToolUse || event == HookEvent::PostToolUse; }

// The length in bytes keeps neighbouring values apart: "ab" then "c" gives "2:ab\n1:c\n", while
// "a" then "bc" gives "1:a\n2:bc\n".
void field(std::string& out, std::string_view value) { out += fmt::format("{}:{}\n", value.size(), value); }

// A timeout value that decides: a non-negative integer clamped to 1..120; anything else 30.
std::uint32_t timeout_of(const nlohmann::json& value) {
    // Clamping comes before the narrowing to 32 bits, so a huge number becomes 120 instead of
    // wrapping; 0 becomes 1.
    if (value.is_number_unsigned()) return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(value.get<std::uint64_t>(), 1, 120));
    // is_number_integer() is also true for unsigned values, which is why those are handled first.
    // A negative number such as -5 falls through to 30, as do fractions and strings.
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 1, 120));
    }
    return 30;
}

std::string cut_chars(std::string_view text, std::size_t max) { return std::string(platform::text::take_chars(text, max)); }

}  // namespace

// Covers event, matcher, command and timeout of each entry without an error, in order; one entry
// may add "10:PreToolUse\n0:\n2:ls\n2:30\n". Reordering hooks within an event, or mending an
// invalid one, therefore changes the result and calls for a new approval. Changing the leading
// text would do so for every file.
std::string fingerprint(const std::vector<HookEntry>& entries) {
    std::string bytes = "mivo-hooks-v1\n";
    for (const auto& entry : entries) {
        if (entry.error) continue;
        field(bytes, event_text(entry.spec.event));
        field(bytes, entry.spec.matcher);
        field(bytes, entry.spec.command);
        field(bytes, std::to_string(entry.spec.timeout_secs));
    }
    return platform::crypto::sha256_hex(bytes);
}

HookFile empty_file(HookSource source, const fs::path& path, std::vector<std::string> errors) {
    HookFile file;
    file.source = source;
    file.path = path;
    file.errors = std::move(errors);
    // Even a file without entries gets a real hash, the same one for all such files.
    file.fingerprint = fingerprint({});
    return file;
}

// Faults come in three sizes: a text that is not a JSON object yields no entries at all, a bad
// event or group is skipped with an error on the file, and a bad hook stays in the list with its
// own error.
HookFile parse(HookSource source, const fs::path& path, std::string_view text) {
    auto parsed = platform::json::parse(text);
    if (!parsed.has_value())
        return empty_file(source, path, {fmt::format("the file is not valid JSON: {}", platform::json::message(parsed.error()))});
    const nlohmann::json root = std::move(parsed).value();
    if (!root.is_object()) return empty_file(source, path, {"the file must hold a JSON object"});
    // Starting from empty_file() means the early returns below already carry a valid fingerprint.
    HookFile file = empty_file(source, path, {});
    const auto hooks_it = root.find("hooks");
    // A missing "hooks" key is no error, just a file without hooks.
    if (hooks_it == root.end()) return file;
    if (!hooks_it->is_object()) {
        file.errors.push_back("`hooks` must be an object keyed by event");
        return file;
    }
    // nlohmann::json keeps object keys sorted by bytes, which is the order events are read in.
    for (const auto& [key, groups] : hooks_it->items()) {
        const auto event = event_from_text(key);
        if (!event) {
            file.errors.push_back(fmt::format(
                "`{}` is not a hook event (use PreToolUse, PostToolUse, RunStart or RunEnd); it is ignored", key));
            continue;
        }
        if (!groups.is_array()) {
            file.errors.push_back(fmt::format("`{}` must be a list", key));
            continue;
        }
        // Counts over all groups of one event, and invalid hooks take up places too.
        std::size_t listed = 0;
        for (const auto& group : groups) {
            if (!group.is_object()) {
                file.errors.push_back(fmt::format("an entry under `{}` is not an object", key));
                continue;
            }
            std::string matcher;
            // A missing matcher, or one that is not a string, leaves the text empty; for tool
            // events that means any tool.
            if (const auto m = group.find("matcher"); m != group.end() && m->is_string())
                matcher = std::string(trim(m->get_ref<const std::string&>()));
            matcher = cut_chars(matcher, kMaxMatcherChars);
            const auto list = group.find("hooks");
            if (list == group.end() || !list->is_array()) {
                file.errors.push_back(fmt::format("an entry under `{}` has no `hooks` list", key));
                continue;
            }
            for (const auto& element : *list) {
                HookEntry entry;
                entry.spec.event = *event;
                entry.spec.matcher = matcher;
                std::optional<std::string> type;
                // An element that is no object skips all of this, keeps an empty command and is
                // reported below as having none.
                if (element.is_object()) {
                    if (const auto c = element.find("command"); c != element.end() && c->is_string())
                        entry.spec.command = std::string(trim(c->get_ref<const std::string&>()));
                    // "timeoutSec" decides whenever it is present, even if malformed: "x" beside a
                    // "timeout" of 60 gives 30.
                    if (const auto t = element.find("timeoutSec"); t != element.end())
                        entry.spec.timeout_secs = timeout_of(*t);
                    else if (const auto t2 = element.find("timeout"); t2 != element.end())
                        entry.spec.timeout_secs = timeout_of(*t2);
                    if (const auto ty = element.find("type"); ty != element.end() && ty->is_string())
                        type = ty->get<std::string>();
                }
                const auto chars = platform::text::char_count(entry.spec.command);
                // `chars` was taken before the cut, so the length check below still judges the
                // full command; the entry stores at most 2001 characters of it.
                if (chars > kMaxCommandChars + 1) entry.spec.command = cut_chars(entry.spec.command, kMaxCommandChars + 1);
                ++listed;
                // The first failing check supplies the only error. A hook without "type", or with
                // one that is not a string, is treated as a command.
                if (type && *type != "command")
                    entry.error = fmt::format("hook type `{}` is not supported; only `command` is", *type);
                else if (entry.spec.command.empty())
                    entry.error = "the hook has no command";
                else if (chars > kMaxCommandChars)
                    entry.error = fmt::format("the command is longer than {} characters", kMaxCommandChars);
                else if (entry.spec.command.find('\0') != std::string::npos)
                    entry.error = "the command holds a NUL character";
                else if (is_tool_event(*event)) {
                    // Compiled only to test it; the entry keeps the matcher as text. For RunStart
                    // and RunEnd the matcher is not checked.
                    if (auto compiled = Matcher::create(entry.spec.matcher); !compiled.has_value())
                        entry.error = std::move(compiled).error();
                }
                // The 17th hook of an event gets this error, unless it already has a more specific
                // one.
                if (!entry.error && listed > kMaxHooksPerEvent)
                    entry.error = fmt::format("more than {} hooks for {}; this one is not loaded", kMaxHooksPerEvent, key);
                file.entries.push_back(std::move(entry));
            }
        }
    }
    // Must follow the loop, as the errors set there decide which entries are hashed.
    file.fingerprint = fingerprint(file.entries);
    return file;
}

std::optional<HookFile> read_file(HookSource source, const fs::path& path, const std::optional<fs::path>& root) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and goes on to
    // the read, whereas a missing path gives nullopt and no entry in the list.
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    const auto read = rules::read_capped(path, root);
    if (!read) return empty_file(source, path, {"the file could not be read, or it is not inside the project"});
    // A file of exactly 65,536 bytes is still loaded; the message shows the limit as 64 KiB.
    if (read->size > kMaxFileBytes)
        return empty_file(source, path, {fmt::format("the file is larger than {} KiB, so none of it is loaded", kMaxFileBytes / 1024)});
    return parse(source, path, read->text);
}

std::vector<fs::path> plugin_hook_files(const InstructionsEnv& env) {
    std::vector<fs::path> out;
    // Lists one folder without descending into it. A folder that cannot be opened adds nothing,
    // and a listing that breaks off keeps what it had found.
    const auto add = [&](const fs::path& folder) {
        std::vector<fs::path> found;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return;
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code kind_ec;
            // is_regular_file() follows links, so links to regular files need the second test to
            // be left out.
            if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
            const std::string name = it->path().filename().native();
            const auto dot = name.rfind('.');
            if (dot == std::string::npos) continue;
            // Only the part after the last dot counts, in any case: "a.b.JSON" is taken.
            std::string ext = name.substr(dot + 1);
            for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (ext == "json") found.push_back(it->path());
        }
        // Directory order is unspecified; sorting gives the same order on each run, within each
        // folder.
        std::sort(found.begin(), found.end());
        out.insert(out.end(), found.begin(), found.end());
    };
    if (env.user_dir) add(*env.user_dir / "plugin-hooks");
    if (env.project_root) {
        // The project's folder only where it lies inside the project (a link to elsewhere is
        // not listed); its files are then read beneath the project, as hooks.json is.
        const fs::path folder = *env.project_root / ".mivo/plugin-hooks";
        // Both sides are resolved because the project root may itself be reached through a link,
        // and a resolved path would not lie within an unresolved one.
        const auto real = paths::resolve_fully(folder);
        const auto real_root = paths::resolve_fully(*env.project_root);
        if (real && real_root && paths::is_within(*real, *real_root)) add(folder);
    }
    return out;
}

// The order is user, project, then plugin files as passed in, and the functions below keep it.
std::vector<HookFile> discover(const InstructionsEnv& env, const std::vector<fs::path>& plugin_files) {
    std::vector<HookFile> files;
    if (env.user_dir)
        if (auto file = read_file(HookSource::User, *env.user_dir / "hooks.json")) files.push_back(std::move(*file));
    if (env.project_root)
        if (auto file = read_file(HookSource::Project, *env.project_root / ".mivo/hooks.json", env.project_root))
            files.push_back(std::move(*file));
    for (const auto& path : plugin_files) {
        // Files under the project's plugin folder are read with the project as root, others
        // without one. Normalising first resolves ".." in the text, so "plugin-hooks/../x.json"
        // does not count as inside the folder.
        std::optional<fs::path> root;
        if (env.project_root &&
            paths::is_within(path.lexically_normal(), (*env.project_root / ".mivo/plugin-hooks").lexically_normal()))
            root = env.project_root;
        if (auto file = read_file(HookSource::Plugin, path, root)) files.push_back(std::move(*file));
    }
    return files;
}

namespace {

// `at` receives the approved fingerprint even when it does not match, which lets items() tell a
// changed file from one never approved. An empty lookup counts as no approval, since calling it
// would throw.
bool approved_now(const HookFile& file, const ApprovedLookup& approved, std::optional<std::string>& at) {
    at = approved ? approved(file.path) : std::nullopt;
    return at && *at == file.fingerprint;
}

}  // namespace

std::vector<ActiveHook> active_hooks(const std::vector<HookFile>& files, bool project_trusted, const ApprovedLookup& approved) {
    std::vector<ActiveHook> out;
    for (const auto& file : files) {
        std::optional<std::string> at;
        // The short circuit means approvals are not looked up for user files or in an untrusted
        // project.
        const bool taken = file.source == HookSource::User || (project_trusted && approved_now(file, approved, at));
        if (!taken) continue;
        for (const auto& entry : file.entries) {
            if (entry.error) continue;
            out.push_back(ActiveHook{file.path, entry.spec.matcher, entry.spec.command, entry.spec.timeout_secs,
                                     entry.spec.event, file.source});
        }
    }
    return out;
}

// Counts hooks, not files: an unapproved file with three entries, one of them invalid, adds 2. In
// an untrusted project the answer is 0, as approval alone would not let a hook run there.
std::size_t waiting_for_approval(const std::vector<HookFile>& files, bool project_trusted, const ApprovedLookup& approved) {
    if (!project_trusted) return 0;
    std::size_t waiting = 0;
    for (const auto& file : files) {
        std::optional<std::string> at;
        if (file.source == HookSource::User || approved_now(file, approved, at)) continue;
        waiting += static_cast<std::size_t>(std::count_if(file.entries.begin(), file.entries.end(),
                                                          [](const HookEntry& e) { return !e.error; }));
    }
    return waiting;
}

// The position keeps two identical hooks in a file apart, but also means that a hook gets a new id
// when it moves. The timeout is not part of the id.
std::string item_id(const fs::path& path, const HookSpec& spec, std::uint64_t index) {
    std::string bytes = paths::text(path);
    bytes.push_back('\0');
    bytes += event_text(spec.event);
    bytes.push_back('\0');
    bytes += spec.matcher;
    bytes.push_back('\0');
    bytes += spec.command;
    bytes.push_back('\0');
    bytes += std::to_string(index);
    bytes.push_back('\0');
    return platform::crypto::sha256_hex(bytes);
}

// Unlike active_hooks(), this lists everything, including invalid hooks and faults of whole files.
std::vector<HookItem> items(const std::vector<HookFile>& files, bool project_trusted, const ApprovedLookup& approved) {
    std::vector<HookItem> out;
    for (const auto& file : files) {
        HookStatus status = HookStatus::Active;
        bool changed = false;
        if (file.source != HookSource::User) {
            std::optional<std::string> at;
            const bool current = approved_now(file, approved, at);
            // True only if some approval exists at another fingerprint; a file never approved is
            // not "changed".
            changed = at && !current;
            // Trust is tested first, so even an approved file shows as untrusted_workspace while
            // the project is not trusted.
            status = !project_trusted ? HookStatus::UntrustedWorkspace : current ? HookStatus::Active : HookStatus::NeedsTrust;
        }
        const auto file_text = paths::text(file.path);
        for (std::size_t i = 0; i < file.entries.size(); ++i) {
            const auto& entry = file.entries[i];
            // An entry's own error overrides the status of its file.
            out.push_back(HookItem{item_id(file.path, entry.spec, i), file.source, file_text, entry.spec.event,
                                   entry.spec.matcher, entry.spec.command, entry.spec.timeout_secs,
                                   entry.error ? HookStatus::Invalid : status, changed, file.fingerprint, entry.error});
        }
        // All faults of the file share one row, placed after its entries and joined with "; ".
        if (!file.errors.empty()) {
            std::string joined;
            for (const auto& error : file.errors) {
                if (!joined.empty()) joined += "; ";
                joined += error;
            }
            const HookSpec blank{};
            // The largest index cannot be that of a real entry, so this id differs from theirs; it
            // does not depend on the error texts and stays the same when they change.
            out.push_back(HookItem{item_id(file.path, blank, std::numeric_limits<std::uint64_t>::max()), file.source,
                                   file_text, HookEvent::PreToolUse, "", "", 30, HookStatus::Invalid, false,
                                   file.fingerprint, std::move(joined)});
        }
    }
    return out;
}

}  // namespace hooks

}  // namespace agent_instructions
