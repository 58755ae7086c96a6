/*
 * Checks the codes and texts made from agent errors, and the rounding and limits of the
 * millisecond conversion.
 */
#include "agent_host/api/api.hpp"

#include <gtest/gtest.h>

namespace agent_host {
namespace {

using agent_types::AgentError;

TEST(HostApi, ErrorCodesAndTexts) {
    EXPECT_EQ(api::error_code(AgentError::local_tools_misused("x")), "MIVO_LOCAL_TOOLS_MISUSED");
    EXPECT_EQ(api::host_error(AgentError::local_tools_misused("x")), HostError::internal("x"));
    EXPECT_EQ(api::host_error(AgentError::run_cancelled()), HostError::internal("Run cancelled by user"));
    EXPECT_EQ(api::error_code(AgentError::invalid_transition("busy")), "MIVO_RUN_INVALID_TRANSITION");

    const auto run_id = agent_types::Uuid::parse("6ba7b811-9dad-11d1-80b4-00c04fd430c8").value();
    const auto event = api::run_error_event(run_id, AgentError::invalid_transition("busy"));
    const auto json = event.to_json_value();
    EXPECT_EQ(json["type"], "run_error");
    EXPECT_EQ(json["payload"]["code"], "MIVO_RUN_INVALID_TRANSITION");
    EXPECT_EQ(json["payload"]["message"], "Invalid state transition: busy");
    // The default argument is evaluated where the call is written, so the event names this test's
    // file and not api.cpp.
    EXPECT_TRUE(json["payload"]["source_location"].get<std::string>().find("api_test.cpp:") != std::string::npos);
}

TEST(HostApi, Millis) {
    EXPECT_EQ(time::millis_from(-5, 0), 0);
    // Nanoseconds are cut, not rounded: 999999999 ns count as 999 ms.
    EXPECT_EQ(time::millis_from(1, 999'999'999), 1999);
    // The seconds pass the first bound and give 9223372036854775000 ms; adding 999 would exceed
    // the maximum, which ends in 807, so the second bound saturates.
    EXPECT_EQ(time::millis_from(std::numeric_limits<std::int64_t>::max() / 1000, 999'999'999),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_GT(time::now_millis(), 1'700'000'000'000);
}

}  // namespace
}  // namespace agent_host
