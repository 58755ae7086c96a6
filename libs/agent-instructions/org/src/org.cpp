#include "agent_instructions/org.hpp"

#include "agent_types/record.hpp"
#include "platform/fs/file.hpp"
#include "platform/text/utf8.hpp"

namespace agent_instructions::org {

namespace record = agent_types::record;

// The index is written by the organisation services and small; a larger file is not ours.
constexpr std::size_t kMaxIndexBytes = 4 << 20;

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

const record::Schema<StoredOrg>& record_schema(record::Tag<StoredOrg>) {
    static const auto schema = record::Schema<StoredOrg>("StoredOrg", 4)
                                   .required("organization", &StoredOrg::organization)
                                   .required("etag", &StoredOrg::etag)
                                   .required("rules", &StoredOrg::rules)
                                   .required("skillCount", &StoredOrg::skill_count);
    return schema;
}

std::optional<StoredOrg> load(const std::filesystem::path& org_dir) {
    auto text = platform::fs::read_file(org_dir / "bundle.json", kMaxIndexBytes);
    if (!text.has_value() || !platform::text::is_valid_utf8(*text)) return std::nullopt;
    auto stored = record::read_json_text<StoredOrg>(*text);
    if (!stored.has_value()) return std::nullopt;
    return std::move(stored).value();
}

}  // namespace agent_instructions::org
