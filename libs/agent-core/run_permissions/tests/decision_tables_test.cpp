// Runs the decision tables in tests/data (see decisions.table for the form of a case).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_core/run_permissions/run_permissions.hpp"
#include "agent_tools/builtin_metadata.hpp"

namespace agent_core::run_permissions {
namespace {

using nlohmann::json;

std::string unescape(std::string text) {
    for (std::size_t at; (at = text.find("⟨lf⟩")) != std::string::npos;) text.replace(at, std::string("⟨lf⟩").size(), "\n");
    return text;
}

struct Snapshot {
    PermissionSnapshot snapshot;
    bool trusted = true;
};

std::optional<Snapshot> read_snapshot(std::string_view text) {
    Snapshot s;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = std::min(text.find('+', begin), text.size());
        std::string_view word = text.substr(begin, end - begin);
        if (word == "auto") s.snapshot.approval_level = agent_types::ApprovalLevel::Auto;
        else if (word == "net") s.snapshot.allow_network = true;
        else if (word == "noshell") s.snapshot.session_allow_common_shell = false;
        else if (word == "nodiff") s.snapshot.require_diff_approval = false;
        else if (word == "noreads") s.snapshot.auto_approve_reads = false;
        else if (word == "untrusted") s.trusted = false;
        else if (word != "manual") return std::nullopt;
        begin = end + 1;
    }
    return s;
}

ToolClass class_of(std::string_view tool) {
    if (const agent_tools::ToolMetadata* meta = agent_tools::find_builtin_metadata(tool)) return meta->tool_class;
    return ToolClass::Mcp;
}

TEST(DecisionTables, EveryCaseHolds) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(RUN_PERMISSIONS_TEST_DATA))
        if (entry.path().extension() == ".table") files.push_back(entry.path());
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        std::ifstream in(file);
        std::string raw;
        int line_no = 0;
        while (std::getline(in, raw)) {
            ++line_no;
            if (raw.empty() || raw.starts_with('#')) continue;
            std::string where = file.filename().string() + ":" + std::to_string(line_no);
            SCOPED_TRACE(where);
            std::size_t sep = raw.rfind(" ---- ");
            ASSERT_NE(sep, std::string::npos);
            std::string left = raw.substr(0, sep);
            std::string right = raw.substr(sep + 6);
            std::size_t a = left.find(' ');
            std::size_t b = left.find(' ', a + 1);
            ASSERT_TRUE(a != std::string::npos && b != std::string::npos);
            std::string tool = left.substr(0, a);
            auto snap = read_snapshot(left.substr(a + 1, b - a - 1));
            ASSERT_TRUE(snap) << "bad snapshot";
            std::string arg_text = unescape(left.substr(b + 1));
            json args;
            if (arg_text.starts_with("$ ")) args = json{{"command", arg_text.substr(2)}};
            else if (arg_text.starts_with("> ")) args = json{{"input", arg_text.substr(2)}};
            else args = json::parse(arg_text);
            std::size_t space = right.find(' ');
            ASSERT_NE(space, std::string::npos);
            auto want_risk = agent_policy::risk_from_string(right.substr(0, space));
            auto want_decision = agent_policy::decision_from_string(right.substr(space + 1));
            ASSERT_TRUE(want_risk && want_decision) << "bad expectation";

            auto engine = policy_for_run(&snap->snapshot);
            ASSERT_TRUE(engine.has_value());
            WorkspaceContext ws{"/w", platform::crypto::Uuid::v4(),
                                snap->trusted ? agent_sandbox::WorkspaceTrust::Trusted
                                              : agent_sandbox::WorkspaceTrust::Untrusted};
            ToolClass cls = class_of(tool);
            json canonical = canonical_args(cls, args, &ws);
            EXPECT_EQ(to_string((*engine)->classify_risk(cls, tool, canonical, &ws)), to_string(*want_risk)) << raw;
            EXPECT_EQ(to_string(decide(**engine, &snap->snapshot, cls, tool, args, &ws, "run-1")),
                      to_string(*want_decision))
                << raw;
        }
    }
}

}  // namespace
}  // namespace agent_core::run_permissions
