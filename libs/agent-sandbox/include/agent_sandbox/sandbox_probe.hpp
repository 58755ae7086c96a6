#pragma once
// The sandbox self-test: does the kernel really block what the program relies on it to
// block? Each check starts the separate probe program tessik with one subcommand; tessik
// restricts itself, tries the forbidden action and answers through its exit status. Nothing
// fails here: every problem becomes a check that did not pass, with a reason.
//
// Blocking: up to six runs of the probe, each waited for without a time limit (the egress
// check may wait as long as the system's connect time-out). Call it off any thread that must
// stay responsive.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.hpp"

namespace agent_sandbox {

struct SandboxProbe {
    std::string name;
    std::optional<std::string> reason;  // present exactly when the check did not pass
    bool passed = false;
};

struct SandboxCapabilities {
    std::string platform = "linux";
    std::string checked_at;  // RFC 3339, UTC written +00:00
    std::vector<SandboxProbe> probes;  // read, write, process tree, privilege, egress
    std::optional<std::string> kernel;
    std::optional<std::string> mechanism;
    std::optional<std::vector<std::string>> reasons;  // sorted, unique; absent when all passed
    bool filesystem_confined = false;
    bool process_tree_contained = false;
    bool egress_denied = false;
    bool fully_enforced = false;
};

struct ProbeSettings {
    // The probe program; unset: probe_binary() is asked afresh for every check.
    std::optional<std::filesystem::path> program;
    // Where the checks' files go; unset: TMPDIR, else /tmp.
    std::optional<std::filesystem::path> temp_dir;
};

SandboxCapabilities probe(const ProbeSettings& settings = {});

// The first existing regular file of: $TESSIK, "tessik" beside our own executable,
// "tessik" in $MIVO_BIN_DIR (development builds), "tessik" in this build's output folder.
std::optional<std::filesystem::path> probe_binary();

// How a run of the probe ended: not started, or its wait status.
using ProbeOutcome = std::optional<platform::process::ExitStatus>;

SandboxProbe interpret_probe_status(std::string_view name, const ProbeOutcome& outcome, std::string_view reason_on_1);
SandboxProbe failed(std::string_view name, std::string_view reason);

}  // namespace agent_sandbox
