#pragma once
// A run under limits as the window starts one, and what its events say of the limit.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agent_core/engine/agent_engine.hpp"
#include "agent_types/requests.hpp"

namespace mivo_testing {

// An Agent-mode run in `root` on `provider`'s `model` through the gateway at `base_url`.
inline agent_types::RunRequest limited_run(const std::filesystem::path& root, std::string provider, std::string model,
                                           std::string base_url, agent_types::RunLimits limits) {
    agent_types::RunRequest request;
    request.run_id = platform::crypto::Uuid::v4();
    request.conversation_id = platform::crypto::Uuid::v4();
    request.mode = agent_types::RunMode::Agent;
    request.prompt = "look around";
    request.workspace_root = root;
    request.model.provider = std::move(provider);
    request.model.model = std::move(model);
    request.proxy_base_url = std::move(base_url);
    request.limits = limits;
    return request;
}

// Reads the run's events to the end: the limit is reached once, and it is `kind`. The number of
// tool calls that ran: those whose result holds `ran_shows` (none without it).
inline std::size_t expect_one_limit_reached(agent_core::engine::EventSender& events, const std::string& kind,
                                            std::string_view ran_shows = {}) {
    std::size_t reached = 0;
    std::size_t ran = 0;
    for (auto e = events.try_receive(); e.has_value(); e = events.try_receive()) {
        if (const auto* limit = e->get_if<agent_types::events::LimitReached>()) {
            ++reached;
            EXPECT_EQ(limit->kind, kind);
        }
        if (const auto* end = e->get_if<agent_types::events::ToolEnd>();
            end && !ran_shows.empty() && end->result.dump().find(ran_shows) != std::string::npos)
            ++ran;
    }
    EXPECT_EQ(reached, 1u);
    return ran;
}

}  // namespace mivo_testing
