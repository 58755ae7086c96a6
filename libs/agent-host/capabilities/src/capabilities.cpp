/*
 * Builds the capabilities report from the sandbox probe and the build's own details, then writes
 * it as JSON. from_probe fills in what varies and leaves the rest, such as the limits and the
 * offline flags, at the defaults of the structs; body() then turns the finished value into the
 * reply without changing it.
 */
#include "agent_host/capabilities/capabilities.hpp"

#include "platform/json/json.hpp"

namespace agent_host::capabilities {

// Chosen by the preprocessor, so it names the target of the build and not the machine it runs on.
// A 32-bit RISC-V build falls through to "unknown".
std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

// The match is exact: a missing mechanism and an unfamiliar name both give "none". The views point
// at string literals and stay valid for the whole program.
std::string_view sandbox_kind(const std::optional<std::string>& mechanism) {
    if (!mechanism) return "none";
    if (*mechanism == "landlock_seccomp") return "landlock";
    if (*mechanism == "seatbelt") return "seatbelt";
    if (*mechanism == "restricted_token_job_object") return "job_object";
    return "none";
}

Capabilities from_probe(const agent_sandbox::SandboxCapabilities& probe, std::string app_version, std::string build_sha,
                        std::string channel) {
    Capabilities caps;
    caps.app_version = std::move(app_version);
    caps.build_sha = std::move(build_sha);
    caps.channel = std::move(channel);
    caps.platform.arch = std::string(build_arch());
    // Without a kernel version from the probe the default "unknown" stays.
    if (probe.kernel) caps.platform.os_version = *probe.kernel;
    // A list of pairs and not a map, so the features appear in the reply in this order.
    caps.features = {{"mcp", true}, {"hooks", true}, {"index", false}, {"subagents", false}, {"sync", false}, {"terminal", true}};
    // Availability and kind are set independently: a mechanism that is known but not fully
    // enforced gives available false beside a kind such as "landlock".
    caps.sandbox.available = probe.fully_enforced;
    caps.sandbox.kind = std::string(sandbox_kind(probe.mechanism));
    return caps;
}

std::string Capabilities::body() const {
    // The order of the calls is the order of the keys in the reply, and each begin_object needs
    // its end_object for the nesting to come out right.
    platform::json::JsonWriter out;
    out.begin_object()
        .field("ipcApiVersion", ipc_api_version)
        .field("eventSpecVersion", event_spec_version)
        .field("appVersion", app_version)
        .field("buildSha", build_sha)
        .field("channel", channel)
        .key("platform")
        .begin_object()
        .field("os", platform.os)
        .field("arch", platform.arch)
        .field("osVersion", platform.os_version)
        .end_object()
        .key("features")
        .begin_object();
    for (const auto& [name, on] : features) out.field(name, on);
    out.end_object()
        .key("sandbox")
        .begin_object()
        .field("available", sandbox.available)
        .field("kind", sandbox.kind)
        .end_object()
        .key("limits")
        .begin_object()
        .field("maxFileSizeMb", limits.max_file_size_mb)
        .field("maxTerminals", limits.max_terminals)
        .field("maxParallelTools", limits.max_parallel_tools)
        .end_object()
        .field("offline", offline)
        .field("airGapped", air_gapped)
        .end_object();
    return out.take();
}

}  // namespace agent_host::capabilities
