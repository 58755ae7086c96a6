/*
 * Makes an adapter usable as an agent_host::ExternalEngine by passing each virtual call to the
 * member of the same name, so an adapter needs matching signatures but no common base class.
 */
#pragma once
// The host's view of an external engine: its adapter, with the program path and the late-bound
// slots the host fills.

#include <memory>

#include "agent_host/state/host_state.hpp"

namespace desktop {

template <class Adapter>
class AdapterEngine final : public agent_host::ExternalEngine {
public:
    explicit AdapterEngine(std::shared_ptr<Adapter> adapter) : adapter_(std::move(adapter)) {}

    agent_core::engine::RunTask run_stream(agent_core::engine::RunRequest request, agent_core::engine::EventSender events,
                                           platform::runtime::CancellationToken cancel) override {
        return adapter_->run_stream(std::move(request), std::move(events), std::move(cancel));
    }
    std::vector<agent_types::ToolDefinition> tool_definitions() override { return adapter_->tool_definitions(); }
    boost::asio::awaitable<std::optional<agent_core::context_snapshot::ContextPreview>> context_preview(
        const agent_core::engine::RunRequest& request) override {
        // The adapter's awaitable is handed back as it is, with no coroutine frame here to keep a
        // copy: request stays the caller's object and has to live until the awaiting is over.
        return adapter_->context_preview(request);
    }
    agent_core::engine::EngineFlags capabilities() const override { return adapter_->capabilities(); }
    boost::asio::awaitable<mivo::Result<void, agent_types::AgentError>> ready_to_run(
        const agent_core::engine::RunRequest& request) override {
        return adapter_->ready_to_run(request);
    }
    void set_binary(std::filesystem::path program) override { adapter_->set_binary(std::move(program)); }
    agent_core::engine::ProcessHostSlot process_host_slot() override { return adapter_->process_host_slot(); }
    agent_core::mcp_glue::McpSlot mcp_slot() override { return adapter_->mcp_slot(); }
    agent_core::hooks::HooksSlot hooks_slot() override { return adapter_->hooks_slot(); }

private:
    // Must not be null, since the calls above dereference it directly. Shared ownership keeps the
    // adapter alive at least as long as this engine.
    std::shared_ptr<Adapter> adapter_;
};

}  // namespace desktop
