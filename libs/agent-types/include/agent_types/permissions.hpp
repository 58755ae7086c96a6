#pragma once
// The user's approval settings and earlier grants, carried into a run as the "permissions"
// member of the run request. Input records only: read, never written.

#include <cstdint>
#include <string>
#include <vector>

#include "agent_types/record.hpp"

namespace agent_types {

enum class ApprovalLevel : std::uint8_t { Auto, Manual };
const record::EnumSpec<ApprovalLevel>& enum_spec(record::Tag<ApprovalLevel>);

struct StandingGrant {
    std::string id;       // may be empty
    std::string command;  // a blank command grants nothing
    std::string scope;

    bool operator==(const StandingGrant&) const = default;
};
const record::Schema<StandingGrant>& record_schema(record::Tag<StandingGrant>);

struct SessionGrants {
    bool execute = false;
    std::vector<std::string> write_paths;

    bool operator==(const SessionGrants&) const = default;
};
const record::Schema<SessionGrants>& record_schema(record::Tag<SessionGrants>);

struct PermissionSnapshot {
    ApprovalLevel approval_level = ApprovalLevel::Manual;
    bool auto_approve_reads = true;
    bool require_diff_approval = true;
    bool allow_network = false;
    bool session_allow_common_shell = true;
    std::vector<StandingGrant> standing_grants;
    SessionGrants session_grants;

    bool operator==(const PermissionSnapshot&) const = default;
};
const record::Schema<PermissionSnapshot>& record_schema(record::Tag<PermissionSnapshot>);

}  // namespace agent_types
