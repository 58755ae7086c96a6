#pragma once
// What this build supports, as the user interface reads it ("capabilities_get"): versions, the
// platform, feature flags, the sandbox's verdict and fixed limits.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent_sandbox/sandbox_probe.hpp"

namespace agent_host::capabilities {

struct PlatformInfo {
    std::string os = "linux";
    std::string arch;
    std::string os_version = "unknown";
};

struct SandboxInfo {
    bool available = false;
    std::string kind = "none";
};

struct LimitsInfo {
    std::uint32_t max_file_size_mb = 25;
    std::uint32_t max_terminals = 20;
    std::uint32_t max_parallel_tools = 1;
};

struct Capabilities {
    std::uint32_t ipc_api_version = 1;
    std::string event_spec_version = "1.0.0";
    std::string app_version;
    std::string build_sha;
    std::string channel;
    PlatformInfo platform;
    std::vector<std::pair<std::string, bool>> features;
    SandboxInfo sandbox;
    LimitsInfo limits;
    bool offline = false;
    bool air_gapped = false;

    // The IPC reply: compact JSON in declared member order.
    std::string body() const;
};

// The architecture this program was built for ("x86_64", "aarch64", ...).
std::string_view build_arch();
// "landlock_seccomp" -> "landlock", "seatbelt", "restricted_token_job_object" -> "job_object", else "none".
std::string_view sandbox_kind(const std::optional<std::string>& mechanism);
Capabilities from_probe(const agent_sandbox::SandboxCapabilities& probe, std::string app_version, std::string build_sha,
                        std::string channel);

}  // namespace agent_host::capabilities
