/*
 * Puts an organisation's rules and skills on disk as a folder of files and reads back only its
 * index. The store path runs in one order: store() settles whether there is an organisation,
 * validate() vets the payload, write_staging() builds a complete tree, and only then is the live
 * folder touched. The writing helpers depend on that order, since they dereference the
 * organisation and the cleaned skill paths without testing them. summary() goes through load(),
 * and neither looks at the rule or skill files. The record schemas decide which JSON keys must be
 * present, in the payload and in the index.
 */
#include "agent_instructions/org.hpp"

#include <fcntl.h>

#include <system_error>

#include "agent_instructions/skills.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/file.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions::org {

namespace record = agent_types::record;
namespace fs = std::filesystem;

// The index is written by store() and small; a larger file is not ours.
constexpr std::size_t kMaxIndexBytes = 4 << 20;

// The local static is built once, on the first call and even when threads race for it, so the
// returned reference stays valid for later callers. The other schemas work the same way.
const record::Schema<OrgInfo>& record_schema(record::Tag<OrgInfo>) {
    static const auto schema = record::Schema<OrgInfo>("OrgInfo", 2)
                                   .required("id", &OrgInfo::id)
                                   .required("name", &OrgInfo::name);
    return schema;
}

const record::Schema<StoredRule>& record_schema(record::Tag<StoredRule>) {
    static const auto schema = record::Schema<StoredRule>("StoredRule", 2)
                                   .required("id", &StoredRule::id)
                                   .required("name", &StoredRule::name);
    return schema;
}

// A single missing key makes the index unreadable as a whole. That includes a rule entry without
// its name, because StoredRule requires both of its keys.
const record::Schema<StoredOrg>& record_schema(record::Tag<StoredOrg>) {
    static const auto schema = record::Schema<StoredOrg>("StoredOrg", 4)
                                   .required("organization", &StoredOrg::organization)
                                   .required("etag", &StoredOrg::etag)
                                   .required("rules", &StoredOrg::rules)
                                   .required("skillCount", &StoredOrg::skill_count);
    return schema;
}

// The version may be left out and then stays 0; store() never reads it.
const record::Schema<OrgRulePayload>& record_schema(record::Tag<OrgRulePayload>) {
    static const auto schema = record::Schema<OrgRulePayload>("OrgRulePayload", 3)
                                   .required("id", &OrgRulePayload::id)
                                   .required("name", &OrgRulePayload::name)
                                   .required("text", &OrgRulePayload::text)
                                   .field("version", &OrgRulePayload::version);
    return schema;
}

const record::Schema<OrgSkillPayload>& record_schema(record::Tag<OrgSkillPayload>) {
    static const auto schema = record::Schema<OrgSkillPayload>("OrgSkillPayload", 2)
                                   .required("name", &OrgSkillPayload::name)
                                   .required("files", &OrgSkillPayload::files)
                                   .field("version", &OrgSkillPayload::version);
    return schema;
}

// The etag is required even where the organisation is null, so a removal that arrives as JSON must
// still carry one.
const record::Schema<OrgPayload>& record_schema(record::Tag<OrgPayload>) {
    static const auto schema = record::Schema<OrgPayload>("OrgPayload", 4)
                                   .field("organization", &OrgPayload::organization)
                                   .field("rules", &OrgPayload::rules)
                                   .field("skills", &OrgPayload::skills)
                                   .required("etag", &OrgPayload::etag);
    return schema;
}

std::string message(const OrgError& error) {
    switch (error.kind) {
        case OrgError::Kind::Invalid: return "invalid organisation bundle: " + error.detail;
        case OrgError::Kind::TooLarge: return "the organisation bundle is too large";
        case OrgError::Kind::Io: return error.detail;
    }
    // Reached only if kind holds a value outside the enumerators, as each named case returns
    // above.
    return error.detail;
}

// Missing values are written as null rather than left out, so the four keys are present in every
// result.
std::string to_json(const OrgSummary& summary) {
    platform::json::JsonWriter out;
    out.begin_object().key("organization");
    if (summary.organization)
        out.begin_object().field("id", summary.organization->id).field("name", summary.organization->name).end_object();
    else
        out.null();
    out.key("etag");
    if (summary.etag)
        out.string(*summary.etag);
    else
        out.null();
    out.field("ruleCount", summary.rule_count).field("skillCount", summary.skill_count).end_object();
    return out.take();
}

// Rebuilds the path from the components it keeps instead of editing the input, which is how
// doubled slashes, inner dots and a trailing slash drop out.
std::optional<std::string> safe_relative(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return std::nullopt;
    std::string out;
    bool first = true;
    std::size_t start = 0;
    // The bound includes path.size() so that the last component is handled when no slash follows
    // it. For "a//b" the parts are "a" at 0, an empty one at 2 and "b" at 3; start then becomes 5,
    // past the size of 4, and the loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") return std::nullopt;
        // Only a dot in first place is refused: "./x" gives none, while "a/./x" gives "a/x".
        if (part == "." && first) return std::nullopt;
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        first = false;
        start = end + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

namespace {

OrgError io_error(std::string text) { return OrgError{OrgError::Kind::Io, std::move(text)}; }
OrgError io_error(const platform::fs::Error& e) { return io_error(platform::fs::message(e)); }
OrgError io_error(const std::error_code& ec, std::string_view op, const fs::path& path) {
    return io_error(std::string(op) + " " + path.string() + ": " + ec.message());
}

// The id becomes a file name under "rules", so a slash must not get through, nor the two special
// directory names. Dots elsewhere are allowed: "a.b" is stored as "a.b.md".
bool valid_rule_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxRuleIdBytes || id == "." || id == "..") return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Stops at the first offending item, rules before skills. Only rule texts and skill file contents
// count towards the total, not ids, names or paths. Rules that share an id are accepted.
mivo::Result<void, OrgError> validate(const OrgPayload& payload) {
    std::size_t total = 0;
    for (const OrgRulePayload& rule : payload.rules) {
        if (!valid_rule_id(rule.id)) return mivo::fail(OrgError{OrgError::Kind::Invalid, "rule id `" + rule.id + "`"});
        if (rule.text.size() > kMaxRuleBytes) return mivo::fail(OrgError{OrgError::Kind::TooLarge, {}});
        total += rule.text.size();
    }
    for (const OrgSkillPayload& skill : payload.skills) {
        if (!skills::valid_name(skill.name))
            return mivo::fail(OrgError{OrgError::Kind::Invalid, "skill name `" + skill.name + "`"});
        // Looks for the exact key, before any path cleaning, so "docs/SKILL.md" does not satisfy
        // it.
        if (skill.files.empty() || skill.files.size() > kMaxSkillFiles || !skill.files.contains("SKILL.md"))
            return mivo::fail(OrgError{OrgError::Kind::Invalid, "skill `" + skill.name + "` files"});
        for (const auto& [path, content] : skill.files) {
            if (!safe_relative(path))
                return mivo::fail(OrgError{OrgError::Kind::Invalid, "path `" + path + "` in skill `" + skill.name + "`"});
            if (content.size() > kMaxSkillFileBytes || content.find('\0') != std::string::npos)
                return mivo::fail(OrgError{OrgError::Kind::TooLarge, {}});
            total += content.size();
        }
    }
    // A total equal to the limit passes. Forty skill files of 102,400 bytes make 4,096,000 and
    // fit; forty-one make 4,198,400 and do not.
    if (total > kMaxBundleBytes) return mivo::fail(OrgError{OrgError::Kind::TooLarge, {}});
    return {};
}

// Appends to the folder's own name, so "/data/org" gives "/data/org.incoming". Sharing the parent
// directory is what lets store() swap the folders by renaming instead of copying.
fs::path sibling(const fs::path& org_dir, std::string_view extension) {
    fs::path out = org_dir;
    out += ".";
    out += extension;
    return out;
}

// Removes `path` and what it holds, links as links; a missing path is fine.
mivo::Result<void, OrgError> remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return mivo::fail(io_error(ec, "remove", path));
    return {};
}

// Creates the parent folders first; a bare name such as "bundle.json" has none. Because of
// O_TRUNC, a second write to the same path replaces the first, so the last of several rules with
// one id supplies the text.
mivo::Result<void, OrgError> write_beneath(int root_fd, const std::string& relative, std::string_view contents) {
    if (const auto slash = relative.rfind('/'); slash != std::string::npos) {
        auto made = platform::fs::make_dirs_beneath(root_fd, relative.substr(0, slash));
        if (!made.has_value()) return mivo::fail(io_error(made.error()));
    }
    auto fd = platform::fs::open_beneath(root_fd, relative, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd.has_value()) return mivo::fail(io_error(fd.error()));
    auto written = platform::fs::write_all(fd->get(), contents);
    if (!written.has_value()) return mivo::fail(io_error(written.error()));
    return {};
}

std::string index_text(const OrgPayload& payload) {
    // Two-space indentation, keys in declaration order.
    nlohmann::ordered_json index = nlohmann::ordered_json::object();
    // The caller must have made sure that an organisation is present. The nested braces become a
    // JSON object because each inner pair starts with a string.
    index["organization"] = {{"id", payload.organization->id}, {"name", payload.organization->name}};
    index["etag"] = payload.etag;
    // Set explicitly so that a bundle without rules still writes an empty array; load() requires
    // the key.
    index["rules"] = nlohmann::ordered_json::array();
    for (const OrgRulePayload& rule : payload.rules) index["rules"].push_back({{"id", rule.id}, {"name", rule.name}});
    index["skillCount"] = static_cast<std::uint64_t>(payload.skills.size());
    // With the replace handler, bytes that are not UTF-8 become the replacement character instead
    // of making dump() throw. load() refuses an index that is not valid UTF-8, so the bytes cannot
    // be passed through as they are.
    return index.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Begins by removing what an interrupted store may have left, so no stale file can slip into the
// new bundle. On failure the partial folder stays behind until the next call, and the live folder
// has not been touched.
mivo::Result<void, OrgError> write_staging(const fs::path& staging, const OrgPayload& payload) {
    MIVO_TRY_OK(remove_tree(staging));
    std::error_code ec;
    fs::create_directories(staging / "rules", ec);
    // Runs only if the first call succeeded: a successful call clears ec, which would hide the
    // earlier error.
    if (!ec) fs::create_directory(staging / "skills", ec);
    if (ec) return mivo::fail(io_error(ec, "create", staging));
    auto root = platform::fs::open_dir(staging);
    if (!root.has_value()) return mivo::fail(io_error(root.error()));
    for (const OrgRulePayload& rule : payload.rules) {
        MIVO_TRY_OK(write_beneath(root->get(), "rules/" + rule.id + ".md", rule.text));
    }
    for (const OrgSkillPayload& skill : payload.skills) {
        for (const auto& [path, content] : skill.files) {
            // The dereference relies on validate() having accepted this same path. The cleaned
            // form is what reaches the disk, so "a//b/./c" is written as "a/b/c".
            MIVO_TRY_OK(write_beneath(root->get(), "skills/" + skill.name + "/" + *safe_relative(path), content));
        }
    }
    std::string index;
    try {
        index = index_text(payload);
    } catch (const nlohmann::json::exception& e) {
        return mivo::fail(io_error(e.what()));
    }
    return write_beneath(root->get(), "bundle.json", index);
}

}  // namespace

mivo::Result<void, OrgError> store(const fs::path& org_dir, const OrgPayload& payload) {
    // Tested before validation, so a removal goes through even if the rest of the payload would be
    // refused.
    if (!payload.organization) return clear(org_dir);
    MIVO_TRY_OK(validate(payload));
    const fs::path staging = sibling(org_dir, "incoming");
    const fs::path previous = sibling(org_dir, "previous");
    MIVO_TRY_OK(write_staging(staging, payload));
    // A leftover here would make the rename below fail, since a directory cannot be renamed over
    // one that is not empty.
    MIVO_TRY_OK(remove_tree(previous));
    std::error_code ec;
    // On the first store there is no live folder to move aside.
    if (fs::exists(org_dir, ec)) {
        fs::rename(org_dir, previous, ec);
        if (ec) return mivo::fail(io_error(ec, "rename", org_dir));
    }
    fs::rename(staging, org_dir, ec);
    if (ec) {
        // The error text is built before the old bundle is put back, and the way back has its own
        // error code, so the caller learns why the swap failed. "previous" was emptied above, so
        // if it exists now it holds the bundle moved aside by this call.
        const OrgError failed = io_error(ec, "rename", staging);
        std::error_code back;
        if (fs::exists(previous, back)) fs::rename(previous, org_dir, back);
        return mivo::fail(failed);
    }
    fs::remove_all(previous, ec);  // the new bundle is in place; a leftover goes with the next store
    return {};
}

// Reads the index alone and does not check that the rule files it names exist.
std::optional<StoredOrg> load(const fs::path& org_dir) {
    auto text = platform::fs::read_file(org_dir / "bundle.json", kMaxIndexBytes);
    if (!text.has_value() || !platform::text::is_valid_utf8(*text)) return std::nullopt;
    auto stored = record::read_json_text<StoredOrg>(*text);
    if (!stored.has_value()) return std::nullopt;
    return std::move(stored).value();
}

mivo::Result<void, OrgError> clear(const fs::path& org_dir) { return remove_tree(org_dir); }

// Without a readable index the defaults remain: no organisation, no etag and zero counts.
// rule_count counts index entries, so two rules sharing an id count as two although they share one
// file.
OrgSummary summary(const fs::path& org_dir) {
    OrgSummary out;
    if (auto stored = load(org_dir)) {
        out.organization = stored->organization;
        out.etag = stored->etag;
        out.rule_count = stored->rules.size();
        out.skill_count = stored->skill_count;
    }
    return out;
}

}  // namespace agent_instructions::org
