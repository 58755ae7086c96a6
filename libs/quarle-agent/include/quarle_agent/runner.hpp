#pragma once
// The turn loop: one run of the built-in engine. Builds a request per turn, streams the
// model's reply with retries, accounts usage and cost, asks the hooks, runs the reply's tool
// calls, keeps the context small enough and ends with the run's output or its error.
//
// Every event goes to `events` (waiting while it is full; a closed queue is skipped) and, as
// its route says, to Agent::emit. `control` is never read. The agent is borrowed for the whole
// run. The history, usage totals and cost tracker are appended to as the run goes and never
// rolled back.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/runtime/channel.hpp"
#include "quarle_agent/agent.hpp"

namespace quarle_agent {

boost::asio::awaitable<Result<AgentOutput>> run_agent_streaming(Agent& agent, std::string prompt,
                                                                platform::runtime::Channel<AgentEvent> events,
                                                                platform::runtime::Channel<AgentControl> control);

}  // namespace quarle_agent
