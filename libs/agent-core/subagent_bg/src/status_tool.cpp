/*
 * Answers a model's question about the background agents of one run as a JSON text. answer() reads
 * an optional id from the input, asks the manager for the run's agents, turns each chosen one into
 * an object with entry() and wraps the list under "agents". A successful answer also carries away
 * the notices pending for the run. execute() only adapts answer() to the asynchronous tool
 * interface.
 */
#include "agent_core/subagent_bg/status_tool.hpp"

#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace agent_core::subagent_bg {

namespace {

nlohmann::json entry(const AgentStatus& a) {
    // nlohmann::json keeps members in ascending key order, which is the order the model sees.
    nlohmann::json out = nlohmann::json::object();
    out["agent_id"] = a.id.to_string();
    out["title"] = a.title;
    out["state"] = a.state;
    out["cost_usd"] = static_cast<double>(a.cost_usd_micros) / 1000000.0;
    out["steps"] = a.steps;
    // An absent value is written as null rather than left out, so each entry has the same set of
    // keys.
    out["last_note"] = a.last_note ? nlohmann::json(*a.last_note) : nlohmann::json(nullptr);
    out["limit_kind"] = a.limit_kind ? nlohmann::json(*a.limit_kind) : nlohmann::json(nullptr);
    out["error"] = a.error ? nlohmann::json(*a.error) : nlohmann::json(nullptr);
    return out;
}

}  // namespace

std::string BgStatusTool::description() const {
    return "Check on background agents you started with `agent` and `run_in_background`: state, cost, steps, its last "
           "progress note and any error. Pass `agent_id` for one, or nothing to list all of yours. Read-only: it cannot "
           "start or stop anything.";
}

nlohmann::json BgStatusTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"agent_id",
               {{"type", "string"},
                {"description",
                 "The agent_id `agent` returned for a background run. Omit to list every background agent you "
                 "started."}}}}}};
}

quarle_tools::ToolResult BgStatusTool::answer(const nlohmann::json& input) const {
    // Stays empty for an input that is no object, an id that is no string and an id that is blank
    // after trimming. All of these mean "list everything" and are not errors.
    std::optional<std::string> wanted;
    if (input.is_object()) {
        if (auto it = input.find("agent_id"); it != input.end() && it->is_string()) {
            auto trimmed = platform::text::trim(it->get_ref<const std::string&>());
            if (!trimmed.empty()) wanted = std::string(trimmed);
        }
    }
    const auto agents = manager_->agents_of_run(run_id_);
    nlohmann::json list = nlohmann::json::array();
    if (!wanted) {
        for (const auto& a : agents) list.push_back(entry(a));
    } else {
        const auto id = Uuid::parse_any(*wanted);
        if (!id) return quarle_tools::ToolResult::error("agent_id is not a valid id; use the one `agent` returned.");
        // Only this run's agents are searched, so the valid id of another run's agent gets the
        // same error as an unknown one.
        auto it = std::find_if(agents.begin(), agents.end(), [&](const AgentStatus& a) { return a.id == *id; });
        if (it == agents.end())
            return quarle_tools::ToolResult::error("No background agent with that id was started by this run.");
        list.push_back(entry(*it));
    }
    nlohmann::json out = {{"agents", std::move(list)}};
    // The error paths have returned by now, so a failed lookup leaves the notices pending for a
    // later answer. `out` is an object, which attach() needs before it takes anything.
    if (auto book = manager_->notices()) book->attach(run_id_, out);
    return quarle_tools::ToolResult::success(platform::json::dump(out));
}

// Nothing in the body suspends, so the answer is computed in one go once the coroutine runs.
boost::asio::awaitable<quarle_tools::ToolResult> BgStatusTool::execute(nlohmann::json input,
                                                                       const quarle_tools::ToolContext&) {
    co_return answer(input);
}

}  // namespace agent_core::subagent_bg
