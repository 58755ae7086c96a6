#pragma once
// The organisation folder ("org" in the application data folder) as the readers see it: the
// index "bundle.json" naming the stored rules, whose texts lie in "rules/<id>.md", and the
// skills under "skills". Storing and clearing a bundle belong to the organisation services.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace agent_instructions::org {

struct OrgInfo {
    std::string id;
    std::string name;
    bool operator==(const OrgInfo&) const = default;
};

struct StoredRule {
    std::string id;
    std::string name;
    bool operator==(const StoredRule&) const = default;
};

struct StoredOrg {
    OrgInfo organization;
    std::string etag;
    std::vector<StoredRule> rules;
    std::uint64_t skill_count = 0;
    bool operator==(const StoredOrg&) const = default;
};

// The index, or nothing when "bundle.json" is missing, is not UTF-8 text or is not a complete
// index (all four keys are required). Never an error: a damaged bundle reads as no bundle.
std::optional<StoredOrg> load(const std::filesystem::path& org_dir);

}  // namespace agent_instructions::org
