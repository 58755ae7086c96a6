/*
 * Checks the report from a filled probe through to the parsed JSON, then the fallbacks for missing
 * or unfamiliar values.
 */
#include "agent_host/capabilities/capabilities.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace agent_host::capabilities {
namespace {

TEST(Capabilities, FromProbeAndBody) {
    agent_sandbox::SandboxCapabilities probe;
    probe.kernel = "6.1.0";
    probe.mechanism = "landlock_seccomp";
    probe.fully_enforced = true;
    const auto caps = from_probe(probe, "5.15.28", "abc", "dev");
    // ordered_json keeps the keys as they were written. The plain json type sorts them, which
    // would make the order check below meaningless.
    const auto json = nlohmann::ordered_json::parse(caps.body());
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    // The full list pins both the names and their order, so adding, dropping or moving a top-level
    // field fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"ipcApiVersion", "eventSpecVersion", "appVersion", "buildSha", "channel",
                                              "platform", "features", "sandbox", "limits", "offline", "airGapped"}));
    EXPECT_EQ(json["platform"]["osVersion"], "6.1.0");
    EXPECT_EQ(json["platform"]["arch"], std::string(build_arch()));
    EXPECT_EQ(json["features"].size(), 6u);
    EXPECT_EQ(json["sandbox"], nlohmann::ordered_json::parse(R"({"available":true,"kind":"landlock"})"));
    EXPECT_EQ(json["limits"], nlohmann::ordered_json::parse(R"({"maxFileSizeMb":25,"maxTerminals":20,"maxParallelTools":1})"));

    EXPECT_EQ(sandbox_kind(std::nullopt), "none");
    EXPECT_EQ(sandbox_kind("restricted_token_job_object"), "job_object");
    EXPECT_EQ(sandbox_kind("other"), "none");
    // An empty probe has no kernel version, so the struct's default must survive.
    EXPECT_EQ(from_probe({}, "", "", "").platform.os_version, "unknown");
}

}  // namespace
}  // namespace agent_host::capabilities
