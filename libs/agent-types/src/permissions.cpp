/*
 * Gives the record reader its tables for permission data: names for the approval levels, and JSON
 * keys tied to struct members. PermissionSnapshot holds the other records under its standingGrants
 * and sessionGrants keys. A table is built on the first call for its type and the same object is
 * returned afterwards.
 */
#include "agent_types/permissions.hpp"

namespace agent_types {

using record::EnumSpec;
using record::Schema;
using record::Tag;

const EnumSpec<ApprovalLevel>& enum_spec(Tag<ApprovalLevel>) {
    static const EnumSpec<ApprovalLevel> spec{{"auto", ApprovalLevel::Auto}, {"manual", ApprovalLevel::Manual}};
    return spec;
}

// A grant is complete only with all three keys, because each is declared with required().
const Schema<StandingGrant>& record_schema(Tag<StandingGrant>) {
    static const auto schema = Schema<StandingGrant>("StandingGrant", 3)
                                   .required("id", &StandingGrant::id)
                                   .required("command", &StandingGrant::command)
                                   .required("scope", &StandingGrant::scope);
    return schema;
}

const Schema<SessionGrants>& record_schema(Tag<SessionGrants>) {
    static const auto schema = Schema<SessionGrants>("SessionGrants", 0)
                                   .field("execute", &SessionGrants::execute)
                                   .field("writePaths", &SessionGrants::write_paths);
    return schema;
}

// All seven keys are optional, and camelCase keys map to snake_case members, as in allowNetwork to
// allow_network.
const Schema<PermissionSnapshot>& record_schema(Tag<PermissionSnapshot>) {
    using R = PermissionSnapshot;
    static const auto schema = Schema<R>("PermissionSnapshot", 0)
                                   .field("approvalLevel", &R::approval_level)
                                   .field("autoApproveReads", &R::auto_approve_reads)
                                   .field("requireDiffApproval", &R::require_diff_approval)
                                   .field("allowNetwork", &R::allow_network)
                                   .field("sessionAllowCommonShell", &R::session_allow_common_shell)
                                   .field("standingGrants", &R::standing_grants)
                                   .field("sessionGrants", &R::session_grants);
    return schema;
}

}  // namespace agent_types
